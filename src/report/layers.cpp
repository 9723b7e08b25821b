// NAT layers: the address scopes, the double-NAT and carrier-NAT verdicts, and the run that puts
// the hop walk and the gateway queries together.
#include <stdio.h>
#include <string.h>

#include "report/layers.h"

namespace {

struct Ipv4Range {
    uint32_t base;
    int prefix;
    NatAddressScope scope;
};

// Checked in order: the first range holding the address gives its scope.
constexpr Ipv4Range kIpv4Ranges[] = {
    {0x00000000u, 8, NAT_SCOPE_OTHER},          // 0.0.0.0/8, "this network"
    {0x0A000000u, 8, NAT_SCOPE_PRIVATE},        // 10.0.0.0/8
    {0x64400000u, 10, NAT_SCOPE_SHARED},        // 100.64.0.0/10
    {0x7F000000u, 8, NAT_SCOPE_LOOPBACK},       // 127.0.0.0/8
    {0xA9FE0000u, 16, NAT_SCOPE_LINK_LOCAL},    // 169.254.0.0/16
    {0xAC100000u, 12, NAT_SCOPE_PRIVATE},       // 172.16.0.0/12
    {0xC0000200u, 24, NAT_SCOPE_DOCUMENTATION}, // 192.0.2.0/24
    {0xC0A80000u, 16, NAT_SCOPE_PRIVATE},       // 192.168.0.0/16
    {0xC6336400u, 24, NAT_SCOPE_DOCUMENTATION}, // 198.51.100.0/24
    {0xCB007100u, 24, NAT_SCOPE_DOCUMENTATION}, // 203.0.113.0/24
    {0xE0000000u, 3, NAT_SCOPE_OTHER},          // 224.0.0.0/4 multicast and 240.0.0.0/4 reserved
};

NatAddressScope Ipv4Scope(uint32_t address)
{
    for (const Ipv4Range &range : kIpv4Ranges) {
        const uint32_t mask = 0xFFFFFFFFu << (32 - range.prefix);
        if ((address & mask) == range.base)
            return range.scope;
    }
    return NAT_SCOPE_PUBLIC;
}

NatAddressScope Ipv6Scope(const uint8_t a[16])
{
    static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(a, kMappedPrefix, sizeof kMappedPrefix) == 0)
        return Ipv4Scope(static_cast<uint32_t>(a[12]) << 24 | static_cast<uint32_t>(a[13]) << 16 |
                         static_cast<uint32_t>(a[14]) << 8 | a[15]);
    bool zeroUpTo15 = true;
    for (int i = 0; i < 15; ++i)
        zeroUpTo15 = zeroUpTo15 && a[i] == 0;
    if (zeroUpTo15 && a[15] == 1)
        return NAT_SCOPE_LOOPBACK;
    if (zeroUpTo15 && a[15] == 0)
        return NAT_SCOPE_OTHER;
    if ((a[0] & 0xFE) == 0xFC)
        return NAT_SCOPE_PRIVATE; // fc00::/7, unique local
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80)
        return NAT_SCOPE_LINK_LOCAL; // fe80::/10
    if (a[0] == 0xFF)
        return NAT_SCOPE_OTHER; // multicast
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8)
        return NAT_SCOPE_DOCUMENTATION; // 2001:db8::/32
    return NAT_SCOPE_PUBLIC;
}

// Public as far as a NAT's outside goes: the lab plays the public network on documentation
// addresses.
bool IsPublic(NatAddressScope scope)
{
    return scope == NAT_SCOPE_PUBLIC || scope == NAT_SCOPE_DOCUMENTATION;
}

// Behind a NAT: a private or a shared address.
bool IsInside(NatAddressScope scope)
{
    return scope == NAT_SCOPE_PRIVATE || scope == NAT_SCOPE_SHARED;
}

NatAddressScope ScopeOf(const NatReportEndpoint &endpoint)
{
    return endpoint.known ? NatLayersAddressScope(endpoint.address) : NAT_SCOPE_INVALID;
}

bool IsIpv6Text(const char *address)
{
    return strchr(address, ':') != nullptr;
}

const char *TristateText(int value)
{
    return value == NATREPORT_YES ? "yes" : value == NATREPORT_NO ? "no" : "unknown";
}

void EmitHopsConcluded(const NatLayersRequest &request, const NatLayersResult &result,
                       bool *cancelled)
{
    char text[NATREPORT_WARNING_SIZE];
    int used = snprintf(text, sizeof text, "%d %s:", result.hopCount,
                        result.hopCount == 1 ? "hop" : "hops");
    for (int i = 0; i < result.hopCount && used > 0 && used < int(sizeof text); ++i) {
        const NatReportEndpoint &router = result.hops[i].router;
        used += snprintf(text + used, sizeof text - size_t(used), " %s",
                         router.known ? router.address : "*");
    }
    if (NatLayersEmit(request, NATREPORT_EVENT_CONCLUDED, NATREPORT_TEST_HOPS, nullptr, text))
        *cancelled = true;
}

void EmitGatewayConcluded(const NatLayersRequest &request, const NatLayersResult &result,
                          bool *cancelled)
{
    char text[NATREPORT_WARNING_SIZE];
    snprintf(text, sizeof text, "NAT-PMP %s, UPnP-IGD %s, external address %s",
             TristateText(result.natPmp), TristateText(result.upnp),
             result.gatewayExternal.known ? result.gatewayExternal.address : "unknown");
    if (NatLayersEmit(request, NATREPORT_EVENT_CONCLUDED, NATREPORT_TEST_GATEWAY, nullptr, text))
        *cancelled = true;
}

// One gateway query on a thread of its own (the runtime's: the template instances of std::thread
// would be global names of a static libnatreport).
struct GatewayQuery {
    bool natPmp; // else UPnP
    uint64_t deadlineMs;
    int silentCopies; // before a silence is a "no"
    const std::atomic<bool> *stop;
    NatGatewayView view;
    ZEP_Thread thread;
    bool started;
    // Set once the query has ended, or when it never started.
    std::atomic<bool> done{true};
};

void RunGatewayQuery(void *argument)
{
    auto *query = static_cast<GatewayQuery *>(argument);
    if (query->natPmp)
        NatLayersAskNatPmp(query->deadlineMs, query->silentCopies, query->stop, &query->view);
    else
        NatLayersAskUpnp(query->deadlineMs, query->silentCopies, query->stop, &query->view);
    query->done = true;
}

// Without a thread to spare, the query runs at once on the caller's, still within the deadline.
void StartGatewayQuery(GatewayQuery *query)
{
    query->done = false;
    query->started = ZEP_StartThread(&query->thread, RunGatewayQuery, query) == 0;
    if (!query->started)
        RunGatewayQuery(query);
}

void JoinGatewayQuery(GatewayQuery *query)
{
    if (query->started)
        ZEP_JoinThread(&query->thread);
    query->started = false;
}

// While the gateway queries go on after the hops, the callback hears from the run this often,
// so that it can cancel: a cancel then ends the queries within their wait slice (20 ms).
constexpr uint64_t kGatewayWaitingEventMs = 80;
constexpr int kGatewayPollMs = 10;

// Waits until both queries ended; true when the callback cancelled meanwhile.
bool WaitForGatewayQueries(const NatLayersRequest &request, const GatewayQuery &natPmp,
                           const GatewayQuery &upnp)
{
    uint64_t lastEventMs = ReportNowMs();
    while (!natPmp.done || !upnp.done) {
        const uint64_t now = ReportNowMs();
        if (now - lastEventMs >= kGatewayWaitingEventMs) {
            lastEventMs = now;
            char text[NATREPORT_WARNING_SIZE];
            snprintf(text, sizeof text, "waiting for the gateway's answers, %u ms left",
                     unsigned(request.deadlineMs > now ? request.deadlineMs - now : 0));
            if (NatLayersEmit(request, NATREPORT_EVENT_WAITING, NATREPORT_TEST_GATEWAY, nullptr,
                              text))
                return true;
        }
        ZEP_Sleep(kGatewayPollMs);
    }
    return false;
}

} // namespace

NatAddressScope NatLayersAddressScope(const char *address)
{
    if (address == nullptr)
        return NAT_SCOPE_INVALID;
    ZEP_Inet_Addr parsed;
    unsigned char bytes[16];
    if (ZEP_ParseNumericAddr(0, address, 0, &parsed) != 0)
        return NAT_SCOPE_INVALID;
    switch (ZEP_GetAddrBytes(&parsed, bytes, sizeof bytes, nullptr)) {
    case 4:
        return Ipv4Scope(uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 |
                         uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]));
    case 16:
        return Ipv6Scope(bytes);
    default:
        return NAT_SCOPE_INVALID;
    }
}

NatLayersVerdict NatLayersDecide(const NatLayersEvidence &evidence)
{
    NatLayersVerdict verdict = {NATREPORT_UNKNOWN, NATREPORT_UNKNOWN, false};
    if (evidence.mapping == NATREPORT_MAPPING_NO_NAT) {
        verdict.doubleNat = NATREPORT_NO;
        verdict.cgnat = NATREPORT_NO;
        return verdict;
    }
    // Without a public address at the servers, the layers in between say nothing about the
    // path to the public network.
    const NatAddressScope seen = ScopeOf(evidence.publicEndpoint);
    if (!IsPublic(seen))
        return verdict;
    const bool ipv6 = IsIpv6Text(evidence.publicEndpoint.address);

    bool inside = false;  // an address behind a NAT past the host's own router
    bool shared = false;  // a carrier NAT's inside address
    bool outside = false; // a public address past the host's own router
    // The gateway's external address counts only in the family of the path, and only where the
    // servers or the hops agree with it: any device on the local network can claim one.
    const NatReportEndpoint &gateway = evidence.gatewayExternal;
    const bool claimed = gateway.known && IsIpv6Text(gateway.address) == ipv6;
    const NatAddressScope claimScope = claimed ? ScopeOf(gateway) : NAT_SCOPE_INVALID;
    const bool claimAgrees = claimed && IsPublic(claimScope) &&
                             strcmp(gateway.address, evidence.publicEndpoint.address) == 0;
    outside = claimAgrees;
    bool allAnswered = true; // every router between the host's own and this hop answered
    for (int i = 0; i < evidence.hopCount; ++i) {
        const NatReportHop &hop = evidence.hops[i];
        if (!hop.router.known) {
            allAnswered = allAnswered && hop.ttl <= 1;
            continue;
        }
        // The destination is server 1 itself, not a layer on the way to it; reached past routers
        // that all answered, it shows that none of them hides another NAT.
        if (evidence.server1 != nullptr && strcmp(hop.router.address, evidence.server1) == 0) {
            outside = outside || (allAnswered && hop.ttl > 1);
            continue;
        }
        const NatAddressScope scope = ScopeOf(hop.router);
        shared = shared || scope == NAT_SCOPE_SHARED;
        // The first hop is the host's own router, inside by nature.
        if (hop.ttl <= 1)
            continue;
        inside = inside || IsInside(scope);
        // A public router shows that no NAT hides before it only when every router before it
        // answered: a silent one may be a NAT's inside.
        outside = outside || (allAnswered && IsPublic(scope));
    }

    // An inside address that the gateway claims agrees with a NAT that the hops show past it,
    // and then tells whether that NAT is a carrier's.
    const bool claimInside = claimed && IsInside(claimScope) && inside;
    shared = shared || (claimInside && claimScope == NAT_SCOPE_SHARED);
    verdict.gatewayUnconfirmed = claimed && !claimAgrees && !claimInside;
    if (inside)
        verdict.doubleNat = NATREPORT_YES;
    else if (outside)
        verdict.doubleNat = NATREPORT_NO;
    if (shared)
        verdict.cgnat = NATREPORT_YES;
    else if (verdict.doubleNat != NATREPORT_UNKNOWN)
        verdict.cgnat = NATREPORT_NO;
    return verdict;
}

int NatLayersOuterNatHop(const NatLayersEvidence &evidence)
{
    if (evidence.mapping == NATREPORT_MAPPING_NO_NAT)
        return 1;
    int outer = 1;
    for (int i = 0; i < evidence.hopCount; ++i) {
        const NatReportHop &hop = evidence.hops[i];
        // The host's own router is a NAT by the mapping, whatever its address and even silent.
        if (hop.ttl <= 1)
            continue;
        if (!hop.router.known)
            return 0;
        if (evidence.server1 != nullptr && strcmp(hop.router.address, evidence.server1) == 0)
            return outer;
        const NatAddressScope scope = ScopeOf(hop.router);
        if (IsPublic(scope))
            return outer;
        if (!IsInside(scope))
            return 0;
        outer = hop.ttl;
    }
    return 0;
}

bool NatLayersEmit(const NatLayersRequest &request, int kind, int test,
                   const NatReportEndpoint *destination, const char *text)
{
    if (request.onEvent == nullptr)
        return false;
    NatReportEvent event;
    memset(&event, 0, sizeof event);
    event.kind = kind;
    event.test = test;
    event.probe = -1;
    event.destination = destination;
    const uint64_t now = ReportNowMs();
    event.elapsedMs = static_cast<uint32_t>(now > request.startMs ? now - request.startMs : 0);
    event.text = text != nullptr ? text : "";
    return request.onEvent(request.context, &event) != 0;
}

void NatLayersWarn(NatLayersResult *result, int code, const char *text)
{
    const int room = static_cast<int>(sizeof result->warningCodes / sizeof result->warningCodes[0]);
    if (result->warningCount >= room)
        return;
    result->warningCodes[result->warningCount] = code;
    snprintf(result->warnings[result->warningCount], NATREPORT_WARNING_SIZE, "%s", text);
    ++result->warningCount;
}

void NatLayersEndpointOf(const ZEP_Inet_Addr &addr, NatReportEndpoint *endpoint)
{
    *endpoint = NatReportEndpoint();
    endpoint->known =
        ZEP_AddrToString(&addr, endpoint->address, sizeof endpoint->address, nullptr) == 0;
    if (!endpoint->known)
        endpoint->address[0] = '\0';
}

int NatLayersClampCopies(int copies, int most)
{
    return copies < 1 ? 1 : copies > most ? most : copies;
}

void NatLayersRun(const NatLayersRequest &request, NatLayersResult *result)
{
    *result = NatLayersResult();
    result->natPmp = NATREPORT_UNKNOWN;
    result->upnp = NATREPORT_UNKNOWN;
    result->doubleNat = NATREPORT_UNKNOWN;
    result->cgnat = NATREPORT_UNKNOWN;
    NatLayersRequest run = request;
    if (run.startMs == 0)
        run.startMs = ReportNowMs();

    bool cancelled = false;
    if (run.hops)
        cancelled = NatLayersEmit(run, NATREPORT_EVENT_TEST_STARTED, NATREPORT_TEST_HOPS, nullptr,
                                  "walking the hops toward server 1");
    if (!cancelled && run.gateway)
        cancelled = NatLayersEmit(run, NATREPORT_EVENT_TEST_STARTED, NATREPORT_TEST_GATEWAY,
                                  nullptr, "asking the default gateway");
    if (cancelled) {
        result->cancelled = true;
        return;
    }

    // The gateway queries wait on their own threads, so that neither holds up the other or the
    // hop walk; only this thread emits events.
    const NatGatewayView unknown = {NATREPORT_UNKNOWN, NATREPORT_UNKNOWN, {}, {}};
    std::atomic<bool> stop{false};
    GatewayQuery natPmp = {true, run.deadlineMs, run.natPmpCopies, &stop, unknown, {}, false};
    GatewayQuery upnp = {false, run.deadlineMs, run.upnpCopies, &stop, unknown, {}, false};
    if (run.gateway) {
        if (NatLayersHaveNatPmp())
            StartGatewayQuery(&natPmp);
        else
            NatLayersWarn(result, NATREPORT_WARN_GATEWAY_UNSUPPORTED,
                          "built without NAT-PMP support");
        if (NatLayersHaveUpnp())
            StartGatewayQuery(&upnp);
        else
            NatLayersWarn(result, NATREPORT_WARN_GATEWAY_UNSUPPORTED, "built without UPnP support");
    }

    if (run.hops) {
        cancelled = !NatLayersWalkHops(run, result);
        if (!cancelled)
            EmitHopsConcluded(run, *result, &cancelled);
    }
    if (!cancelled)
        cancelled = WaitForGatewayQueries(run, natPmp, upnp);
    if (cancelled)
        stop = true;
    JoinGatewayQuery(&natPmp);
    JoinGatewayQuery(&upnp);

    if (run.gateway) {
        result->natPmp = natPmp.view.natPmp;
        result->upnp = upnp.view.upnp;
        result->gatewayExternal =
            natPmp.view.natPmpExternal.known ? natPmp.view.natPmpExternal : upnp.view.upnpExternal;
        if (!cancelled)
            EmitGatewayConcluded(run, *result, &cancelled);
    }
    if (cancelled) {
        result->cancelled = true;
        return;
    }

    char server1[NATREPORT_ADDRESS_SIZE] = "";
    ZEP_AddrToString(&run.server1, server1, sizeof server1, nullptr);
    NatLayersEvidence evidence = {run.mapping,  run.publicEndpoint, server1,
                                  result->hops, result->hopCount,   result->gatewayExternal};
    const NatLayersVerdict verdict = NatLayersDecide(evidence);
    result->doubleNat = verdict.doubleNat;
    result->cgnat = verdict.cgnat;
    if (verdict.gatewayUnconfirmed) {
        char text[NATREPORT_WARNING_SIZE];
        snprintf(text, sizeof text,
                 "gateway claims external address %.46s, which neither the servers nor the hops "
                 "bear out: double NAT does not rest on it",
                 result->gatewayExternal.address);
        NatLayersWarn(result, NATREPORT_WARN_OTHER, text);
    }
}
