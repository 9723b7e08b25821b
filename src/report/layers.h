// NAT layers of the behaviour report: the hop walk toward server 1, the gateway's own view and the
// double-NAT and carrier-NAT verdicts. Calls the runtime, src/proto, libnatpmp and libminiupnpc.
#ifndef NATPROBE_SRC_REPORT_LAYERS_H
#define NATPROBE_SRC_REPORT_LAYERS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "natreport.h"
#include "zep.h"

// Copies of the hop walk's request that each hop limit gets by default, and at most: the walk
// stops sending to a hop as soon as it answered.
constexpr int kNatLayersHopCopies = 6;
constexpr int kNatLayersMaxHopCopies = 24;
// Copies of the UPnP search that must go unanswered before the gateway counts as not speaking
// UPnP, by default and at most.
constexpr int kNatLayersUpnpCopies = 8;
constexpr int kNatLayersMaxUpnpCopies = 20;
// NAT-PMP requests that must go unanswered before the gateway counts as not speaking NAT-PMP, by
// default and at most.
constexpr int kNatLayersNatPmpCopies = 6;
constexpr int kNatLayersMaxNatPmpCopies = 20;

struct NatLayersRequest {
    int family; // AF_INET or AF_INET6
    ZEP_Inet_Addr local;
    ZEP_Inet_Addr server1;
    NatReportEndpoint publicEndpoint; // the mapping as server 1 saw it
    int mapping;                      // NatReportMapping
    bool hops;
    bool gateway;
    uint64_t deadlineMs; // steady clock ms, NatLayersNowMs()
    NatReportEventFn onEvent;
    void *context;
    // Steady clock ms at which the run began, for the events' elapsed times; 0: when
    // NatLayersRun began.
    uint64_t startMs = 0;
    // Copies each hop limit gets before its hop counts as silent, taken as 1 to
    // kNatLayersMaxHopCopies: more on a path that lost datagrams.
    int hopCopies = kNatLayersHopCopies;
    // Copies of the UPnP search that must all go unanswered for a "no", taken as 1 to
    // kNatLayersMaxUpnpCopies: more on a path that lost datagrams.
    int upnpCopies = kNatLayersUpnpCopies;
    // The same for NAT-PMP, taken as 1 to kNatLayersMaxNatPmpCopies.
    int natPmpCopies = kNatLayersNatPmpCopies;
};

struct NatLayersResult {
    NatReportHop hops[NATREPORT_MAX_HOPS];
    int hopCount;
    NatReportEndpoint gatewayExternal;
    int natPmp;          // NatReportTristate
    int upnp;            // NatReportTristate
    int doubleNat;       // NatReportTristate
    int cgnat;           // NatReportTristate
    int warningCodes[4]; // NatReportWarning
    char warnings[4][NATREPORT_WARNING_SIZE];
    int warningCount;
    bool cancelled;
};

// Steady clock milliseconds.
uint64_t NatLayersNowMs();

// Walks the hops and asks the gateway as the request says, all before its deadline, then decides.
// Emits the hops and gateway tests' events on the caller's thread; a non-zero return of the
// callback stops the run with result->cancelled set, once the gateway queries saw it (within
// 50 ms, or once a UPnP device description being fetched has come).
void NatLayersRun(const NatLayersRequest &request, NatLayersResult *result);

// Where an address lies, as far as NAT layers go.
enum NatAddressScope {
    NAT_SCOPE_INVALID = 0,       // not a numeric address
    NAT_SCOPE_PUBLIC = 1,        // globally routed
    NAT_SCOPE_DOCUMENTATION = 2, // 192.0.2/24, 198.51.100/24, 203.0.113/24, 2001:db8::/32
    NAT_SCOPE_PRIVATE = 3,       // 10/8, 172.16/12, 192.168/16, fc00::/7
    NAT_SCOPE_SHARED = 4,        // 100.64/10, the carrier NAT's inside
    NAT_SCOPE_LOOPBACK = 5,      // 127/8, ::1
    NAT_SCOPE_LINK_LOCAL = 6,    // 169.254/16, fe80::/10
    NAT_SCOPE_OTHER = 7          // unspecified, multicast, reserved
};

// The scope of a numeric IPv4 or IPv6 address; an IPv4-mapped IPv6 address has its IPv4 scope.
NatAddressScope NatLayersAddressScope(const char *address);

// What the verdicts are drawn from: the servers' view, the hops and the gateway's own view.
struct NatLayersEvidence {
    int mapping;                      // NatReportMapping
    NatReportEndpoint publicEndpoint; // as the servers saw it
    const char *server1;              // server 1's address: a hop there is the destination
    const NatReportHop *hops;
    int hopCount;
    NatReportEndpoint gatewayExternal; // known false when the gateway did not tell
};

struct NatLayersVerdict {
    int doubleNat; // NatReportTristate
    int cgnat;     // NatReportTristate
};

// Double NAT: the gateway's external address, or a router after the first hop, is private or
// shared while the servers see a public address. Carrier NAT: that address, or any hop, is
// shared. Unknown whenever nothing shows either way.
NatLayersVerdict NatLayersDecide(const NatLayersEvidence &evidence);

// The parts of a run, for layers.cpp to put together.

// Emits one event of the hops or gateway test; true when the callback asks to cancel.
bool NatLayersEmit(const NatLayersRequest &request, int kind, int test,
                   const NatReportEndpoint *destination, const char *text);
// Adds a warning unless the result has no room left.
void NatLayersWarn(NatLayersResult *result, int code, const char *text);
// Writes an address record's address (port 0) into an endpoint; known false when it holds none.
void NatLayersEndpointOf(const ZEP_Inet_Addr &addr, NatReportEndpoint *endpoint);
// A request's count of copies, 1 to most.
int NatLayersClampCopies(int copies, int most);

// The hop walk toward server 1, each hop limit on a socket of its own bound to the local address,
// beside kNatLayersHopDecoys sockets that send nothing. Fills hops and hopCount; false when the
// event callback cancelled. When the random source fails, the walk stops with a warning and what
// it has not heard stays unknown.
bool NatLayersWalkHops(const NatLayersRequest &request, NatLayersResult *result);

// Sockets of the hop walk that send nothing: an ICMP error sent to one is forged, and the walk
// then believes none that quotes too little of a request to name its copy.
constexpr int kNatLayersHopDecoys = 4;

// What the walk sent at one hop limit: its socket's local port (0: none yet) and the seq word of
// each copy.
struct NatHopProbe {
    uint16_t port;
    int seqCount;
    uint32_t seqs[kNatLayersMaxHopCopies];
};

struct NatHopErrorMatch {
    int ttl;    // the hop whose probe the error quotes, 0: none, the error counts for nothing
    bool bySeq; // it quotes a seq word of the hop; else too little of the request to hold one
    int copy;   // the copy whose seq word it quotes, when bySeq
};

// Matches an ICMP error that came back to the local port with the hop that sent from that port:
// the error must quote server 1's address and port as the destination, and of the request either
// the magic, the fixed word and one of the hop's seq words, or as much of their start as the
// router kept (nothing at all when it quoted only the UDP header).
NatHopErrorMatch NatLayersMatchHopError(const NatHopProbe *probes, int count,
                                        const ZEP_Inet_Addr &server1, uint16_t port,
                                        const ZEP_SocketError &error);

// What the gateway said of itself.
struct NatGatewayView {
    int natPmp; // NatReportTristate
    int upnp;   // NatReportTristate
    NatReportEndpoint natPmpExternal;
    NatReportEndpoint upnpExternal;
};

// Whether the gateway libraries were built in.
bool NatLayersHaveNatPmp();
bool NatLayersHaveUpnp();
// Asks the default gateway for its external address through NAT-PMP, until the deadline or until
// stop is set; "no" on a refusal, or once silentCopies requests (clamped to 1 to
// kNatLayersMaxNatPmpCopies) went unanswered. Sets view->natPmp and view->natPmpExternal only.
// Safe to run off the caller's thread.
void NatLayersAskNatPmp(uint64_t deadlineMs, int silentCopies, const std::atomic<bool> *stop,
                        NatGatewayView *view);
// Looks for a UPnP internet gateway device and asks it for its external address, the search
// bounded by the deadline and by stop; "no" once silentCopies copies of the search (clamped to 1
// to kNatLayersMaxUpnpCopies) went unanswered by any gateway. Sets view->upnp and
// view->upnpExternal only. Safe to run off the caller's thread.
void NatLayersAskUpnp(uint64_t deadlineMs, int silentCopies, const std::atomic<bool> *stop,
                      NatGatewayView *view);

// The largest answer to a search that is read; a longer one is garbage.
constexpr size_t kNatLayersSsdpAnswerMax = 1500;
// Reads one answer to an SSDP search for searchType: a "HTTP/1.x 200" status line, then header
// lines (names in any case) holding exactly one ST equal to searchType and exactly one LOCATION
// with an http:// URL of at most locationSize - 1 characters, which is copied there. False for
// anything else: another type, no or two locations, another scheme, control characters, a NUL,
// or more than kNatLayersSsdpAnswerMax bytes.
bool NatLayersParseSsdpAnswer(const char *data, size_t length, const char *searchType,
                              char *location, size_t locationSize);

#endif
