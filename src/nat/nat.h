// The probe exchange and the classification: sends the four probes in rounds, matches answers,
// records the public address and decides the NatType. Calls the runtime and src/proto; the
// decision rules are pure functions without sockets or clocks.
#ifndef NATPROBE_SRC_NAT_NAT_H
#define NATPROBE_SRC_NAT_NAT_H

#include <stdint.h>

#include "natprobe.h"
#include "proto/proto.h"
#include "zep.h"

enum : int {
    NAT_PROBE_COUNT = 4,
    NAT_ROUNDS = 5,
    NAT_PASSES_PER_BURST = 5,
};

// The public address text that server 1 reported to the latest detection whose probe 0 was
// answered; empty at load.
extern char g_natIP[NAT_ADDRESS_SIZE];
// Replaces g_natIP. Writers are serialised, and byte 63 stays 0, so a reader always finds a NUL.
void NatIpStore(const char *address);

// The four probes, by their place in the array.
enum : int {
    NAT_PROBE_MAP = 0,            // server 1 reports the mapping
    NAT_PROBE_CHANGE_IP_PORT = 1, // answered from server 1's other address and port
    NAT_PROBE_CHANGE_PORT = 2,    // answered from server 1's other port
    NAT_PROBE_MAP_SERVER2 = 3,    // server 2 reports the mapping
};

// What the exchange knows when it tries to decide.
struct NatAnswers {
    bool answered[NAT_PROBE_COUNT];
    // Still set unless server 1 reported exactly the local address text to probe 0.
    bool behindNat;
    // The answers to probes 0 and 3 hold the same address text and port.
    bool sameMapping;
};

// The moments at which the exchange tries to decide.
enum class NatDecisionPoint {
    Datagram,  // after each received datagram
    WaitEnded, // a wait of a round ended without data
    LastRound, // the fifth round is over
};

// What NatDecide gives while the answers decide nothing yet; outside the NatType range, so that it
// is never mistaken for NAT_TYPE_UNDETERMINED.
constexpr uint16_t NAT_UNDECIDED = 0xFFFF;

// The NatType that the answers give at that point, or NAT_UNDECIDED while nothing is decided yet.
// After the last round the result is always a NatType.
uint16_t NatDecide(const NatAnswers &answers, NatDecisionPoint point);

// The socket addresses of the two servers, as the probes were sent to them.
struct NatServers {
    const ZEP_Inet_Addr *server1;
    const ZEP_Inet_Addr *server2;
};

// Matches one received datagram (a receive buffer whose last byte is zero) from sender to the
// first unanswered probe with its sequence number and the answer command, provided it comes from
// where that probe's command has the answer sent from: probe 0 from server 1's address and port,
// probe 1 from another address and another port, probe 2 from server 1's address and another
// port, probe 3 from server 2's address and port. Reads the address and port the answer reports,
// and for probe 0 stores the address in g_natIP and clears *behindNat when it is the local address
// text. Returns the index of the probe matched, or -1.
int NatMatchAnswer(const uint8_t (&buffer)[NAT_PACKET_SIZE], const ZEP_Inet_Addr &sender,
                   const NatServers &servers, const char *localAddr,
                   NatProbe probes[NAT_PROBE_COUNT], bool *behindNat);

// Runs the exchange on a bound socket and returns the NatType (0 to 8). Writes g_natIP when probe
// 0 is answered.
uint16_t CheckNatType(const char *localAddr, ZEP_SOCKET sock, const ZEP_Inet_Addr *server1,
                      const ZEP_Inet_Addr *server2, NatProbe probes[NAT_PROBE_COUNT]);

#endif
