// NAT layers of the behaviour report: the hop walk toward server 1, the gateway's own view and the
// double-NAT and carrier-NAT verdicts. Calls the runtime, src/proto, libnatpmp and libminiupnpc.
#ifndef NATPROBE_SRC_REPORT_LAYERS_H
#define NATPROBE_SRC_REPORT_LAYERS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "natreport.h"
#include "report/clock.h"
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
    uint64_t deadlineMs; // steady clock ms, ReportNowMs()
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
    // Server 1 speaks STUN: the walk's requests are Binding requests, the seq word the first
    // word of their transaction id.
    bool stun = false;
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

// Walks the hops and asks the gateway as the request says, all before its deadline, then decides.
// Emits the hops and gateway tests' events on the caller's thread, and while only the gateway
// queries go on a WAITING event every 80 ms; a non-zero return of the callback stops the run with
// result->cancelled set, once the gateway queries saw it (within 20 ms, wherever they are).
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
    // The gateway named an external address of the path's family that neither the servers nor
    // the hops bear out, so it was not used.
    bool gatewayUnconfirmed;
};

// Double NAT: a router after the first hop is private or shared while the servers see a public
// address. Carrier NAT: such a router, or any hop, is shared. The gateway's external address is a
// claim that any device on the local network can forge: it counts only where the servers' view
// (the same public address: no NAT past the gateway) or the hops (a NAT past the gateway, for its
// carrier NAT part) agree with it. Unknown whenever nothing shows either way.
NatLayersVerdict NatLayersDecide(const NatLayersEvidence &evidence);

// The hop of this side's outermost NAT: the host's own router (hop 1), or the farthest router past
// it with a private or shared address, all before the first public router or server 1 itself.
// Without a NAT, 1: the host's own router, where a firewall stands. 0 when the hops do not show
// where the NATs end: a router before the first public one was silent or of another scope, or
// the walk ended before any public router.
int NatLayersOuterNatHop(const NatLayersEvidence &evidence);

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
// router kept (nothing at all when it quoted only the UDP header). requestStart is how the walk's
// requests begin (the seq word's place aside) when they are not natprobed's: STUN's type, length
// and magic cookie.
NatHopErrorMatch NatLayersMatchHopError(const NatHopProbe *probes, int count,
                                        const ZEP_Inet_Addr &server1, uint16_t port,
                                        const ZEP_SocketError &error,
                                        const uint8_t *requestStart = nullptr);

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
// stop is set (seen within 20 ms); "no" on a refusal, or once silentCopies requests (clamped to 1
// to kNatLayersMaxNatPmpCopies) went unanswered. Only answers from the gateway's port 5351 that
// NatLayersParseNatPmpAnswer takes count. Sets view->natPmp and view->natPmpExternal only. Safe to
// run off the caller's thread.
void NatLayersAskNatPmp(uint64_t deadlineMs, int silentCopies, const std::atomic<bool> *stop,
                        NatGatewayView *view);
// Looks for a UPnP internet gateway device at the default gateway's address and asks it for its
// external address, search, description and address request all bounded by the deadline and by
// stop (seen within 20 ms); "no" once silentCopies copies of the search (clamped to 1 to
// kNatLayersMaxUpnpCopies) went unanswered by the gateway. Answers from other hosts, and
// descriptions or control URLs on another host, count for nothing; a description over
// kNatLayersHttpAnswerMax is refused. Sets view->upnp and view->upnpExternal only. Safe to run off
// the caller's thread.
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

// The default IPv4 gateway, from one line of the kernel's routing table (/proc/net/route): true
// with the gateway (network byte order) and the route's metric when the line is an up default
// route through a gateway.
bool NatLayersParseRouteLine(const char *line, uint32_t *gateway, uint32_t *metric);
// The default IPv4 gateway of the lowest metric; false when there is none.
bool NatLayersDefaultGateway(uint32_t *gateway);

// What an answer to a NAT-PMP public address request says.
enum NatPmpAnswer {
    NATPMP_ANSWER_INVALID = 0,       // not an answer to the request: ignored
    NATPMP_ANSWER_ADDRESS = 1,       // success, with the external address
    NATPMP_ANSWER_REFUSED = 2,       // a result code other than success: NAT-PMP, no address
    NATPMP_ANSWER_OTHER_VERSION = 3, // the gateway speaks another version only
};
// Reads an answer: version 0, opcode 128, a result code; 8 to 12 bytes with an error result, and
// exactly 12 with success, whose address (host byte order) is set. Anything else is invalid.
NatPmpAnswer NatLayersParseNatPmpAnswer(const uint8_t *data, size_t length, uint32_t *address);

// A URL the gateway queries fetch: http:// with a numeric IPv4 host, an optional port (80 when
// absent) and a path ("/" when absent); no user part, no names to resolve.
constexpr size_t kNatLayersUrlPathSize = 256;
struct NatHttpUrl {
    uint32_t address; // network byte order
    uint16_t port;
    char path[kNatLayersUrlPathSize];
};
// False for anything else, for control characters or spaces, and for a longer path.
bool NatLayersParseHttpUrl(const char *url, NatHttpUrl *parsed);

// The largest HTTP answer (header and body) that the UPnP queries read; a description is a few
// kilobytes.
constexpr size_t kNatLayersHttpAnswerMax = 32 * 1024;
enum NatHttpAnswer {
    NAT_HTTP_INCOMPLETE = 0, // more is to come
    NAT_HTTP_COMPLETE = 1,   // the body is whole
    NAT_HTTP_REFUSED = 2,    // not a 200, a transfer coding, a length beyond capacity, or cut short
};
// Reads the first length bytes of an HTTP answer read into a buffer of capacity bytes; closed:
// the peer closed the connection after them. The body ends at Content-Length when there is one
// (digits only, once, fitting in the buffer), else at the close.
NatHttpAnswer NatLayersParseHttpAnswer(const char *data, size_t length, size_t capacity,
                                       bool closed, size_t *bodyOffset, size_t *bodyLength);

#endif
