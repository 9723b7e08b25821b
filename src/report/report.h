// The behaviour report (include/natreport.h): the decisions over what was observed, and the
// exchange that sends the report's requests on many sockets and waits for them in one loop. Calls
// the wire format (src/proto), the runtime (include/zep.h) and the NAT layers (layers.h).
#ifndef NATPROBE_SRC_REPORT_REPORT_H
#define NATPROBE_SRC_REPORT_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include "natreport.h"
#include "proto/proto.h"
#include "proto/stun.h"
#include "report/clock.h"
#include "zep.h"

// ---------------------------------------------------------------------------------------------
// Endpoints, names and numbers.

// Whether a caller's NatReport of size bytes is one that the run may fill.
bool ReportRecordSizeKnown(size_t size);
// Copies a caller's options into a record of the library's size, the fields past the caller's
// size at their defaults; NATREPORT_ERR_SIZE when the caller's size is not one the library knows.
int ReportAcceptOptions(const NatReportOptions &given, NatReportOptions *accepted);
// Whether NatReport_Cancel was called on the handle; false for null.
bool ReportCancelRequested(const NatReportCancel *cancel);

// The family (AF_INET or AF_INET6) of a numeric address text, or 0 when it is none.
int ReportNumericFamily(const char *text);
// Fills the record from a numeric address of the family and a port; false when the text is no
// numeric address of that family (a name is never looked up here).
bool ReportNumericAddr(int family, const char *text, int port, ZEP_Inet_Addr *addr);
// Resolves a host (name or numeric) in the family, or in IPv4 then IPv6 when family is 0, and
// sets *resolvedFamily. False when it does not resolve.
bool ReportResolve(const char *host, int port, int family, ZEP_Inet_Addr *addr,
                   int *resolvedFamily);
// The endpoint of an address record, its address in canonical text.
NatReportEndpoint ReportEndpointOf(const ZEP_Inet_Addr &addr);
// The endpoint of an address text reported by a server, canonical; known false when the text is
// not a numeric address of the family.
NatReportEndpoint ReportEndpointFromText(int family, const char *text, uint16_t port);
// Equal addresses (and ports), by value; false when either is unknown.
bool ReportSameAddress(const NatReportEndpoint &a, const NatReportEndpoint &b);
bool ReportSameEndpoint(const NatReportEndpoint &a, const NatReportEndpoint &b);
// The record for an endpoint (known, canonical text) with another port.
bool ReportAddrOf(int family, const NatReportEndpoint &endpoint, ZEP_Inet_Addr *addr);

// Opens a non-blocking datagram socket bound to local (port 0), with the ICMP error queue on, and
// sets *bound to the address and port it has: the bound address, or for a wildcard bind the one
// the system sends from toward server. ZEP_INVALID_SOCKET when it cannot.
ZEP_SOCKET ReportOpenSocket(int family, const ZEP_Inet_Addr &local, bool wildcard,
                            const ZEP_Inet_Addr &server, NatReportEndpoint *bound);

// The local address and the two servers of a run or a check, resolved.
struct ReportTargets {
    int family;
    bool wildcard; // no local address given: the wildcard of the servers' family
    ZEP_Inet_Addr local;
    ZEP_Inet_Addr server1;
    ZEP_Inet_Addr server2;
    NatReportEndpoint server1Endpoint;
    NatReportEndpoint server2Endpoint;
};
// NATREPORT_OK, or the NATREPORT_ERR_ code for a missing argument, a bad port, a local address
// that is not numeric, a server that does not resolve, or families that differ.
int ReportResolveTargets(const char *localAddr, const char *server1, int port1, const char *server2,
                         int port2, ReportTargets *targets);

// Asks each server once for the mapping and its other address: in the protocol wanted[i] names,
// or both ways for NATREPORT_PROTOCOL_UNKNOWN, with the protocol that answered in protocols[i].
// The results of NatReport_CheckServerProtocols.
int ReportCheckTargets(const ReportTargets &targets, uint32_t budgetMs, const int wanted[2],
                       NatReportServerCheck checks[2], int protocols[2]);
struct ReportExchange;
// The same in an exchange of the caller's, until deadline at most, on a socket per server that
// stays open (their indices in sockets, when not null); NATREPORT_ERR_CANCELLED once the handle
// or the exchange's event callback cancels.
int ReportCheckIn(ReportExchange *exchange, const ReportTargets &targets, uint64_t deadline,
                  const NatReportCancel *cancel, const int wanted[2],
                  NatReportServerCheck checks[2], int protocols[2], int sockets[2]);

// ---------------------------------------------------------------------------------------------
// Decisions: pure functions of what was observed, apart from any socket or clock.

// The mapped endpoints that the mapping socket's requests reported (known false when that
// request was not sent or not answered).
struct MappingObservation {
    NatReportEndpoint local;
    NatReportEndpoint viaPrimary;      // A:P
    NatReportEndpoint viaOtherPort;    // A:Q
    NatReportEndpoint viaOtherAddress; // B:P
    NatReportEndpoint viaServer2;      // C:P
    // Which of them were asked: a verdict needs the answers of every request that was sent.
    bool askedOtherPort;
    bool askedOtherAddress;
    bool askedServer2;
    // Server 2 has an address of its own (not A or B), so it counts as another address.
    bool server2Distinct;
};
int DecideMapping(const MappingObservation &observation);

// What the two filtering sockets saw. The change request's answer is absent only when the socket's
// own map answer proved its path and the change request went out often enough.
struct FilteringObservation {
    bool otherAddressPath;     // the socket asking for B:Q had its map answered
    bool otherAddressAnswered; // B:Q's answer got through
    bool otherAddressAbsent;   // ... and was given up after enough copies
    bool otherPortPath;
    bool otherPortAnswered; // A:Q's answer got through
    bool otherPortAbsent;
};
int DecideFiltering(const FilteringObservation &observation);

// Whether server 2 is one of server 1's sockets: A:P, and as far as server 1 told them, A:Q (Q is
// otherPort, 0 when unknown), B:P and B:Q (B is otherAddress, known false when unknown).
bool ReportSameServer(const NatReportEndpoint &server1, const NatReportEndpoint &otherAddress,
                      uint16_t otherPort, const NatReportEndpoint &server2);

// Why server 1 cannot have the other address it names, or null when it can: the other address
// must be a unicast address of server 1's family, of its scope or a wider one (loopback, then
// link-local, then private, then public), so that a server cannot steer the report's datagrams
// to this host's loopback or LAN.
const char *OtherAddressFault(int family, const char *server1, const char *other);

// What one server's answers did, each with the id or seq word of its request, so of its own
// doing: what it can do is learnt from this, never from what its answers claim.
struct CapabilityObservation {
    bool otherNamed;           // an answer named an other address and port
    bool otherOwn;             // ... on the server's own address
    bool otherRefused;         // ... one it cannot have (OtherAddressFault)
    bool otherAnswered;        // a request sent to that other address was answered
    bool changeIpAnswered;     // a change-address answer came from the other address
    bool changePortAnswered;   // a change-port answer came from the other port
    bool changeFromAsked;      // a change answer came from the very endpoint asked
    bool changeMisdirected;    // a change answer came from somewhere else again
    bool changeRejected;       // the server refused a change request with an error answer
    bool responsePortAnswered; // an answer came to the other port a request named
    bool originMatched;        // a RESPONSE-ORIGIN named the source its answer came from
    bool originMismatched;     // a RESPONSE-ORIGIN named another
};
struct CapabilityVerdict {
    uint32_t capabilities; // NATREPORT_CAP_ bits
    // Why its change answers and its other address are not used, or null.
    const char *fault;
    // Its change requests may back a filtering verdict: no fault, and none refused.
    bool changeUsable;
};
CapabilityVerdict DecideCapabilities(const CapabilityObservation &observation);

// The protocols of a run's servers: wanted[i] when it names one, else the one the server
// answered a check in (NATREPORT_PROTOCOL_UNKNOWN when silent, OTHER when it answered in
// neither), asked in the run's exchange (its requests stay among the run's probes) within a
// tenth of budgetMs and at most 300 ms. NATREPORT_OK, NATREPORT_ERR_CANCELLED, or the check's
// fault of the host (NATREPORT_ERR_SOCKET, NATREPORT_ERR_RUNTIME).
int ReportDetectProtocols(ReportExchange *exchange, const ReportTargets &targets,
                          const int wanted[2], uint32_t budgetMs, const NatReportCancel *cancel,
                          int protocols[2]);
// What a server's answers did in an exchange: the requests to primary and, when known, to every
// port of its own address and of its other address.
struct ReportExchange;
CapabilityObservation ObserveServer(const ReportExchange &exchange,
                                    const NatReportEndpoint &primary,
                                    const NatReportEndpoint &other);
// Something came from the server that no protocol of the report reads, and nothing it sent was
// an answer.
bool ServerForeign(const ReportExchange &exchange, const NatReportEndpoint &primary,
                   const NatReportEndpoint &other);

// One new mapping: the local port and the public port the NAT gave it, in the order the
// mappings were made.
struct AllocationSample {
    uint16_t localPort;
    uint16_t publicPort;
};
struct AllocationVerdict {
    int portPreserving; // NatReportTristate
    int portParity;     // NatReportTristate
    int allocation;     // NatReportAllocation
    bool deltaKnown;
    int32_t delta;
};
// Fewer than REPORT_MIN_ALLOCATION_SAMPLES mappings tell nothing.
enum { REPORT_MIN_ALLOCATION_SAMPLES = 3 };
// Ports spread over less than this are never called random.
enum { REPORT_RANDOM_ALLOCATION_SPAN = 1024 };
// Preserving when every public port is its local port; sequential by delta when the ports step by
// one constant delta in the order made, or when the distinct public ports, sorted, form a block
// whose gaps are all at most the flows the run made (flows, at least count), with the commonest
// gap as delta, negative when most steps in the order made go down; random when most gaps are
// wider and the ports span REPORT_RANDOM_ALLOCATION_SPAN or more; unknown otherwise.
AllocationVerdict DecideAllocation(const AllocationSample *samples, int count, int flows);

// What the classic NatType needs: the classic tests, read from the report's.
struct ClassicObservation {
    bool primaryAnswered; // A:P answered the mapping socket
    // A:P answered no socket, after REPORT_BLIND_ABSENCE_COPIES copies or more in all.
    bool primarySilent;
    bool anyAnswered; // any request of the run was answered
    bool behindNat;   // A:P saw another endpoint than the local one
    int mapping;      // NatReportMapping
    int filtering;    // NatReportFiltering
    bool server2Answered;
    bool server2Absent;  // server 2's answer was given up after copies enough to prove it
    bool server2Differs; // server 2 saw another endpoint than A:P
};
// The classic NatType (NAT_TYPE_ of natprobe.h), or REPORT_NAT_TYPE_NONE when the verdicts give
// none. A code that rests on a silence needs that silence proven: an answer that merely did not
// come in time gives -1.
constexpr int REPORT_NAT_TYPE_NONE = -1;
int DecideClassicType(const ClassicObservation &observation);

// What the peer-to-peer verdict is drawn from: the verdicts, and for a mapping not found out what
// the answers that came show, and which server left it open.
struct P2pObservation {
    int mapping;    // NatReportMapping
    int filtering;  // NatReportFiltering
    int allocation; // NatReportAllocation
    int doubleNat;  // NatReportTristate
    int cgnat;      // NatReportTristate
    bool blocked;   // no server answered, and that silence is proven
    // A:P saw the local endpoint and no answer showed another; or it saw another (a NAT).
    bool untranslated;
    bool behindNat;
    bool server2Missing;   // server 2 never answered
    bool alternateMissing; // server 1 named no alternate address it can have
};
// The peer-to-peer verdict and its one-paragraph explanation (written into explanation, size
// bytes, always terminated). A mapping not found out still gives what every mapping it may be
// gives at least, and the explanation says which server left it open.
int DecideP2p(const P2pObservation &observation, char *explanation, size_t size);

// The waits of the lifetime test: 5, 10, 20, 40, 80, 160 s below maxS, then maxS. Returns the
// count (at most REPORT_MAX_LIFETIME_WAITS).
enum { REPORT_MAX_LIFETIME_WAITS = 7 };
int LifetimeWaits(uint32_t maxS, uint32_t waits[REPORT_MAX_LIFETIME_WAITS]);
// The bracket from the waits heard (true) or not heard, in increasing order of wait: min is the
// longest heard wait, max the shortest unheard one (-1: none), keepalive the refresh interval
// below min, only when max is known. All -1 when no wait was heard.
struct LifetimeVerdict {
    int32_t minS;
    int32_t maxS;
    int32_t keepaliveS;
};
LifetimeVerdict DecideLifetime(const uint32_t *waitsS, const int *heard, int count);
// The refresh interval for a mapping that lived at least minS seconds: 80 % of it, rounded
// down, at least 1.
int32_t KeepaliveFor(int32_t minS);

// ---------------------------------------------------------------------------------------------
// The exchange: requests on sockets, retransmitted on a timer adapted to the round trip, and one
// wait over every socket.

enum {
    REPORT_MAX_SOCKETS = 24,
    REPORT_MAX_REQUESTS = NATREPORT_MAX_PROBES,
    REPORT_MAX_COPIES = 40,
    // Copies of a request that waits for its answer, before it is given up.
    REPORT_PRESENCE_COPIES = 16,
    // Before any round trip is measured, and the bounds on the adapted timer.
    REPORT_INITIAL_RTO_MS = 100,
    REPORT_MIN_RTO_MS = 20,
    REPORT_MAX_RTO_MS = 1000,
    // Copies of a request whose answer is judged by its absence, at least.
    REPORT_ABSENCE_COPIES = 4,
    // Toward a destination that has not answered yet, an absence waits this long after the first
    // copy at least: it may be farther than every destination measured so far.
    REPORT_UNMEASURED_SPREAD_MS = 1000,
    // ... and before any answer has shown what the path loses: all of them lost to a loss of 30 %
    // each way has a chance of 2e-5.
    REPORT_BLIND_ABSENCE_COPIES = 16,
};
// An absence is concluded only once every copy going unanswered by loss alone is this unlikely;
// a path that loses so much that REPORT_MAX_COPIES cannot get there leaves it inconclusive.
constexpr double REPORT_ABSENCE_ERROR = 1e-6;
// Server 1 answered only part of what came while an absence's copies went out once what it left
// unanswered meanwhile is this unlikely from the run's loss.
constexpr double REPORT_ABSENCE_SPELL_ERROR = 1e-3;

// A hairpin datagram is a map request that the host sends to itself; no server answers it.
enum : uint32_t { REPORT_KIND_HAIRPIN = 0x10000 | NAT_CMD_MAP_REQ };

struct ReportSocket {
    ZEP_SOCKET sock;
    NatReportEndpoint local;
    int test;
};

// The round-trip estimate toward one destination (a server socket, or the host's own public
// endpoint for the hairpin datagram): servers at different distances each get their own timer.
struct ReportPath {
    NatReportEndpoint destination;
    bool haveRtt; // measured, or taken from a measured path to the same address
    double srttMs;
    double rttvarMs;
    uint32_t rtoMs;
};
enum { REPORT_MAX_PATHS = REPORT_MAX_REQUESTS };

// The size every STUN request of the report is padded to: room for a whole IPv6 answer with
// XOR-MAPPED-ADDRESS, MAPPED-ADDRESS, RESPONSE-ORIGIN, OTHER-ADDRESS and FINGERPRINT, so that a
// server that bounds its answer by its request has no reason to leave any of them out.
enum { REPORT_STUN_REQUEST_SIZE = 128 };
// The largest datagram read: a STUN server may pad its answer to a whole Ethernet frame.
enum { REPORT_RECEIVE_SIZE = 2048 };

struct ReportRequest {
    int test;
    int protocol; // NatReportProtocol: NATPROBE or STUN; the hairpin datagram is always NATPROBE
    int path;     // the estimate its copies follow
    int socket;   // sends it
    int listenSocket; // receives the answer (another one for NAT_CMD_ANSWER_TO_PORT_REQ)
    uint32_t kind;    // the command, or REPORT_KIND_HAIRPIN
    uint16_t answerPort;
    ZEP_Inet_Addr destination;
    NatReportEndpoint destinationEndpoint;
    // The only source an answer is taken from; unknown for the hairpin datagram.
    NatReportEndpoint expectFrom;
    // 0: wait for an answer only; else the copies after which its absence may be concluded.
    int absenceCopies;
    int maxCopies;  // the most it sends
    uint32_t gapMs; // 0: the time between copies follows the timer; else that fixed time
    // Asked only for the loss its copies measure: no test waits for it.
    bool sample;

    uint32_t seqs[REPORT_MAX_COPIES];
    uint8_t stunIds[REPORT_MAX_COPIES][STUN_ID_SIZE]; // a STUN request's transaction ids
    uint64_t sentAtMs[REPORT_MAX_COPIES];
    bool padded[REPORT_MAX_COPIES]; // the STUN copies that carried PADDING
    int copies;
    uint64_t order; // when its first copy left, among all requests of the exchange

    bool answered;
    bool refused; // the system reported port unreachable for it
    bool absent;  // given up after all its copies; a verdict only for absenceCopies > 0
    // Given up after REPORT_MAX_COPIES while the loss seen left its absence unproven.
    bool inconclusive;
    NatReportEndpoint source;
    NatReportEndpoint mapped;
    NatAnswerInfo info;
    uint32_t rttMs;
    int answeredCopy; // the copy whose seq word the answer carried
    // A STUN answer with one of its ids came from another source than expectFrom (misdirectedFrom):
    // the server itself sent it there, as only it knows the id. The request is then done.
    bool misdirected;
    NatReportEndpoint misdirectedFrom;
    // A STUN error answer (errorCode) with one of its ids, from expectFrom: the server cannot.
    bool rejected;
    uint16_t errorCode;
    // The answer's RESPONSE-ORIGIN, when it had one.
    NatReportEndpoint origin;
    // From expectFrom on the listening socket came something that is no valid answer of either
    // protocol: whatever listens there speaks neither.
    bool foreign;
};

// The protocol spoken toward a server: by endpoint, or with port 0 toward every port of an
// address. A STUN server that refused PADDING is asked without it.
struct ReportProtocolEntry {
    NatReportEndpoint server;
    int protocol;
    bool noPadding;
};
enum { REPORT_MAX_PROTOCOLS = 8 };

// Receives the SENT and ANSWER events of the exchange; returns non-zero to cancel.
typedef int (*ReportExchangeEventFn)(void *context, int kind, int request);

struct ReportExchange {
    int family;
    ReportSocket sockets[REPORT_MAX_SOCKETS];
    int socketCount;
    ReportRequest requests[REPORT_MAX_REQUESTS];
    int requestCount;
    uint64_t sendOrder;

    // The round-trip estimate of each destination.
    ReportPath paths[REPORT_MAX_PATHS];
    int pathCount;
    // For each answered request, the copies that went unanswered before the answered one, and
    // the answered ones: the loss this exchange saw.
    uint32_t copiesLost;
    uint32_t copiesAnswered;
    // When the last wait ended. Answers read after a long spell outside the wait (the NAT layer
    // tests block) may have sat in the socket for most of it: they count, but are no round trip.
    uint64_t lastWaitEndMs;
    bool staleReads;

    ReportProtocolEntry protocols[REPORT_MAX_PROTOCOLS];
    int protocolCount;

    ReportExchangeEventFn onEvent;
    void *context;
    bool cancelled;
    // The random source failed: nothing more is sent and the exchange stops as if cancelled.
    bool randomFailed;
};

void ExchangeInit(ReportExchange *exchange, int family);
// Closes every socket.
void ExchangeClose(ReportExchange *exchange);
// Adds a socket; its index, or -1 when it cannot be opened or there is no room.
int ExchangeAddSocket(ReportExchange *exchange, int test, const ZEP_Inet_Addr &local, bool wildcard,
                      const ZEP_Inet_Addr &server);
void ExchangeCloseSocket(ReportExchange *exchange, int socket);
// Requests started after this toward server (every port of its address when server.port is 0)
// speak protocol; toward anything else, NATREPORT_PROTOCOL_NATPROBE. An endpoint's own entry
// comes before its address's. False when there is no room.
bool ExchangeSetProtocol(ReportExchange *exchange, const NatReportEndpoint &server, int protocol);
// The protocol requests toward destination speak.
int ExchangeProtocolOf(const ReportExchange &exchange, const NatReportEndpoint &destination);
// Adds a request and sends its first copy at once; its index, or -1 when there is no room. When
// the random source fails the request has no copy and the exchange is cancelled (randomFailed).
int ExchangeStart(ReportExchange *exchange, int test, int socket, int listenSocket, uint32_t kind,
                  const ZEP_Inet_Addr &destination, const NatReportEndpoint &expectFrom,
                  int absenceCopies, uint16_t answerPort = 0, uint32_t gapMs = 0);
// Spreads refusals (a destination that refused one request refuses them all: nothing listens
// there), sends what is due and concludes absences as of now; the earliest time something falls
// due next (UINT64_MAX when nothing will), or nowMs when it concluded an absence or a refusal.
uint64_t ExchangeTick(ReportExchange *exchange, uint64_t nowMs);
// Waits until untilMs at most and reads everything that arrived. True when some request was
// answered or refused.
bool ExchangeWait(ReportExchange *exchange, uint64_t untilMs);
// Whether a request has ended one way or another: answered, refused, given up or inconclusive,
// or, in STUN, answered from elsewhere or with an error.
bool RequestDone(const ReportRequest &request);
// The copies a request judged by its absence needs: at least minimum, and as many more as it
// takes for the loss seen so far, with one more lost copy counted against the path, to drop
// every one of them with a chance below REPORT_ABSENCE_ERROR; REPORT_BLIND_ABSENCE_COPIES when
// nothing was answered yet. More than REPORT_MAX_COPIES means it cannot be concluded.
int AbsenceCopies(uint32_t copiesLost, uint32_t copiesAnswered, int minimum);
// The current retransmission timeout toward a destination: its own estimate, else that of a
// measured destination on the same address, else REPORT_INITIAL_RTO_MS.
uint32_t ExchangeRto(const ReportExchange &exchange, const NatReportEndpoint &destination);

#endif
