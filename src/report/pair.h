// natprobe pair (include/natpair.h): the plan from both sides' reports, the code, the key and the
// punch datagrams as pure functions, and the run that meets at the rendezvous and punches. Calls
// the report (report.h), the wire format (src/proto) and the runtime.
#ifndef NATPROBE_SRC_REPORT_PAIR_H
#define NATPROBE_SRC_REPORT_PAIR_H

#include <stddef.h>
#include <stdint.h>

#include "natpair.h"
#include "report/report.h"

// What one side tells the other through the rendezvous: its report's verdicts and the punch
// socket's own address (a candidate for peers on the same network).
struct PairSummary {
    int role; // 1: started the session; 2: joined it
    int mapping;
    int filtering;
    int allocation;
    bool deltaKnown;
    int32_t delta;
    NatReportEndpoint local;
};

// The data text of a registration ("v1,r1,m2,f1,a1,d0,k1,l192.0.2.10,p40000"); false when it
// does not fit in size bytes or the address holds characters the rendezvous refuses.
bool PairEncodeSummary(const PairSummary &summary, char *text, size_t size);
// Reads it back; false when a field is missing or out of range.
bool PairDecodeSummary(int family, const char *text, PairSummary *summary);

enum {
    // A birthday punch: the hard side's sockets, the easy side's tries, and what each side may
    // send besides (its first socket's openers and probes, acks, and the probes that finish the
    // path once found). With N random mappings among the 64,512 ports above 1023 and K distinct
    // tries, all miss with a chance of about e^-(NK / 64,512): 0.2 % for 600 and 680. Loss l at
    // each router keeps an opener with 1 - l and a try on its way across with (1 - l)^2, so at
    // 10 % the exponent shrinks by 0.73, to a miss of about 1 %. Every side stops at its cap, so
    // both together send fewer than 1,500 punch datagrams.
    PAIR_BIRTHDAY_SOCKETS = 600,
    PAIR_BIRTHDAY_TRIES = 680,
    PAIR_BIRTHDAY_SPARE = 100,
    // A hit comes back within some round trips of the last try (at about 400 ms): a run that has
    // none by then has missed, and ends here whatever the budget.
    PAIR_BIRTHDAY_MS = 1500,
    // The ports after the seen one that a prediction tries.
    PAIR_PREDICTION_WINDOW = 16,
};

struct PairPlan {
    int technique; // NatPairTechnique
    // The side the technique aims at (1 or 2): the open side for a direct path, the sequential
    // or random allocator for a prediction or a birthday punch; 0 for the others.
    int target;
    // A birthday punch's bounds: the target's sockets besides its first, the ports the other
    // side tries, the punch datagrams each side may send (by role - 1) and the punch's time
    // from the agreed start. 0 for the other techniques, which only the budget bounds.
    int sockets;
    int tries;
    uint32_t maxDatagrams[2];
    uint32_t maxMs;
    char why[NATPAIR_WHY_SIZE];
};
// The plan from the two sides' summaries, first the side that started the session: the same on
// both sides, since both decide from the same two records.
PairPlan PairDecide(const PairSummary &first, const PairSummary &second);

// The ports a prediction sends to toward a side whose socket the server saw at seenPort: the next
// PAIR_PREDICTION_WINDOW steps of delta (or the local port, for a preserving allocator). Returns
// their number.
int PairPredictPorts(const PairSummary &target, uint16_t seenPort, uint16_t *ports, int max);

// A session as the code carries it.
struct PairCode {
    uint64_t session; // never 0
    uint8_t secret[SIPHASH_KEY_SIZE];
    char server[NATREPORT_ADDRESS_SIZE]; // server 1's numeric address, as the first side used it
};
// "SESSION-SECRET@ADDRESS", hexadecimal; false when it does not fit.
bool PairFormatCode(const PairCode &code, char *text, size_t size);
bool PairParseCode(const char *text, PairCode *code);
// The punch datagrams' MAC key, from the secret and the session.
void PairDeriveKey(const PairCode &code, uint8_t key[SIPHASH_KEY_SIZE]);

// A punch datagram: a probe asks for an ack; an ack echoes the probe's number. done says the
// sender has had a round trip of its own.
enum : uint8_t { PAIR_PUNCH_PROBE = 1, PAIR_PUNCH_ACK = 2 };
enum : size_t { PAIR_PUNCH_SIZE = 32 };
struct PairPunch {
    uint8_t type;
    uint8_t role; // the sender's
    bool done;
    uint32_t seq;
    uint32_t echo;
};
// Writes the datagram: magic, type, role, flags, session, seq, echo, and the MAC over them.
void PairBuildPunch(const uint8_t key[SIPHASH_KEY_SIZE], uint64_t session, const PairPunch &punch,
                    uint8_t out[PAIR_PUNCH_SIZE]);
// Reads one; false unless it is a punch datagram of this session under this key.
bool PairReadPunch(const uint8_t key[SIPHASH_KEY_SIZE], uint64_t session, const uint8_t *data,
                   size_t length, PairPunch *punch);

// What tests change in a run: the summary this side tells, in place of its report's.
struct PairHooks {
    bool forceSummary;
    PairSummary summary;
};
int PairRun(const NatPairOptions &options, NatPairResult *result, const PairHooks *hooks);

#endif
