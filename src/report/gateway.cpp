// The default gateway's own view: its external address through NAT-PMP and through UPnP-IGD.
// Only queries: nothing here asks for a mapping. Each protocol is built in when its library was
// found (NATPROBE_HAVE_NATPMP, NATPROBE_HAVE_MINIUPNPC).
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>

#include "report/layers.h"

#if NATPROBE_HAVE_NATPMP
#    include <natpmp.h>
#endif
#if NATPROBE_HAVE_MINIUPNPC
#    include <miniupnpc/miniupnpc.h>
#    include <miniupnpc/upnpcommands.h>
#endif

namespace {

[[maybe_unused]] uint64_t LeftMs(uint64_t deadlineMs)
{
    const uint64_t now = NatLayersNowMs();
    return deadlineMs > now ? deadlineMs - now : 0;
}

// Writes an IPv4 or IPv6 address text into the endpoint unless it is empty or unspecified.
[[maybe_unused]] void SetExternal(const char *text, NatReportEndpoint *endpoint)
{
    *endpoint = NatReportEndpoint();
    const NatAddressScope scope = NatLayersAddressScope(text);
    if (scope == NAT_SCOPE_INVALID || strcmp(text, "0.0.0.0") == 0 || strcmp(text, "::") == 0)
        return;
    snprintf(endpoint->address, sizeof endpoint->address, "%s", text);
    endpoint->known = true;
}

#if NATPROBE_HAVE_NATPMP
// The longest single wait, so that a stop request is seen soon.
constexpr uint64_t kNatPmpSliceMs = 50;
// The request is sent again this often, ahead of the library's own first retry (250 ms), so that
// a lost request or answer costs little. A gateway on the local network answers within
// milliseconds; it counts as not speaking NAT-PMP only when this many requests in a row went
// unanswered, each for a whole interval: at 30% loss each way all six are lost in 2% of runs.
constexpr uint64_t kNatPmpRetryMs = 200;
constexpr int kNatPmpSilentTries = 6;

struct NatPmpGuard {
    natpmp_t *p;
    ~NatPmpGuard() { closenatpmp(p); }
};
#endif

#if NATPROBE_HAVE_MINIUPNPC
// The search is for internet gateway devices alone: the library waits at least a second for each
// kind of device it searches for, so its default list of four kinds would take four. A gateway of
// a later version answers a search for the first. The wait is the library's shortest.
constexpr const char *kUpnpGatewayType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr uint64_t kUpnpDelayMs = 1000;
// Room left after discovery for the description and the external address request, which take a
// few milliseconds from a gateway on the local network; kept small so that a search lost to the
// loss of one datagram can still be made again within the default budget.
constexpr uint64_t kUpnpRequestReserveMs = 100;
// A search, or its answer, lost on the way finds nobody; the search is made again while the
// deadline leaves room, and only this many searches in a row that found nobody show that there
// is no gateway: at 30% loss each way all three are lost in 13% of runs, at 10% in under 1%.
// With fewer the protocol stays unknown.
constexpr int kUpnpSilentSearches = 3;

struct UpnpListGuard {
    UPNPDev *list;
    ~UpnpListGuard() { freeUPNPDevlist(list); }
};
// The record starts zeroed, and freeing a zeroed one is harmless.
struct UpnpUrlsGuard {
    UPNPUrls *urls;
    ~UpnpUrlsGuard() { FreeUPNPUrls(urls); }
};
#endif

} // namespace

bool NatLayersHaveNatPmp()
{
    return NATPROBE_HAVE_NATPMP != 0;
}

bool NatLayersHaveUpnp()
{
    return NATPROBE_HAVE_MINIUPNPC != 0;
}

void NatLayersAskNatPmp([[maybe_unused]] uint64_t deadlineMs,
                        [[maybe_unused]] const std::atomic<bool> *stop, NatGatewayView *view)
{
    view->natPmp = NATREPORT_UNKNOWN;
    view->natPmpExternal = NatReportEndpoint();
#if NATPROBE_HAVE_NATPMP
    natpmp_t p;
    memset(&p, 0, sizeof p);
    // Without a default gateway (or a socket) nothing was asked.
    if (initnatpmp(&p, 0, 0) != 0)
        return;
    NatPmpGuard guard{&p};
    if (sendpublicaddressrequest(&p) < 0)
        return;
    int tries = 1;
    uint64_t sentMs = NatLayersNowMs();
    for (;;) {
        if (stop->load())
            return;
        const uint64_t left = LeftMs(deadlineMs);
        if (left == 0)
            break;
        const uint64_t now = NatLayersNowMs();
        if (now >= sentMs + kNatPmpRetryMs) {
            if (tries >= kNatPmpSilentTries) {
                view->natPmp = NATREPORT_NO;
                return;
            }
            // The socket is connected to the gateway: a refusal of an earlier request can
            // also fail the send.
            if (sendpublicaddressrequest(&p) < 0) {
                if (errno == ECONNREFUSED)
                    view->natPmp = NATREPORT_NO;
                return;
            }
            ++tries;
            sentMs = now;
        }
        timeval timeout;
        if (getnatpmprequesttimeout(&p, &timeout) != 0)
            return;
        // A retry already due gives a negative timeout; a partial millisecond is waited whole,
        // so the wait does not spin just before a retry.
        uint64_t waitMs = timeout.tv_sec < 0 || timeout.tv_usec < 0
                              ? 0
                              : static_cast<uint64_t>(timeout.tv_sec) * 1000 +
                                    (static_cast<uint64_t>(timeout.tv_usec) + 999) / 1000;
        waitMs = waitMs < left ? waitMs : left;
        waitMs = waitMs < kNatPmpSliceMs ? waitMs : kNatPmpSliceMs;
        const uint64_t untilRetryMs = sentMs + kNatPmpRetryMs - now;
        waitMs = waitMs < untilRetryMs ? waitMs : untilRetryMs;
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(p.s, &fds);
        timeval limit = {static_cast<time_t>(waitMs / 1000),
                         static_cast<suseconds_t>(waitMs % 1000 * 1000)};
        if (select(p.s + 1, &fds, nullptr, nullptr, &limit) < 0 && errno != EINTR)
            return;
        natpmpresp_t response;
        const int r = readnatpmpresponseorretry(&p, &response);
        if (r == NATPMP_TRYAGAIN)
            continue;
        if (r == 0) {
            view->natPmp = NATREPORT_YES;
            char text[INET_ADDRSTRLEN] = "";
            if (response.type == NATPMP_RESPTYPE_PUBLICADDRESS &&
                inet_ntop(AF_INET, &response.pnu.publicaddress.addr, text, sizeof text) != nullptr)
                SetExternal(text, &view->natPmpExternal);
            return;
        }
        switch (r) {
        case NATPMP_ERR_NOGATEWAYSUPPORT:
        case NATPMP_ERR_UNSUPPORTEDVERSION:
            // libnatpmp reports port unreachable (a refused receive on its socket, which is
            // connected to the gateway) as no gateway support; or the gateway answered another
            // protocol version.
            view->natPmp = NATREPORT_NO;
            return;
        case NATPMP_ERR_UNSUPPORTEDOPCODE:
        case NATPMP_ERR_NOTAUTHORIZED:
        case NATPMP_ERR_NETWORKFAILURE:
        case NATPMP_ERR_OUTOFRESOURCES:
        case NATPMP_ERR_UNDEFINEDERROR:
            // An answer with an error code: the gateway speaks NAT-PMP but gave no address.
            view->natPmp = NATREPORT_YES;
            return;
        default:
            return;
        }
    }
    // The deadline came before the silence was long enough to tell.
#endif
}

void NatLayersAskUpnp([[maybe_unused]] uint64_t deadlineMs, NatGatewayView *view)
{
    view->upnp = NATREPORT_UNKNOWN;
    view->upnpExternal = NatReportEndpoint();
#if NATPROBE_HAVE_MINIUPNPC
    const char *const types[] = {kUpnpGatewayType, nullptr};
    UpnpListGuard list{nullptr};
    for (int searches = 0; list.list == nullptr; ++searches) {
        if (searches >= kUpnpSilentSearches) {
            view->upnp = NATREPORT_NO;
            return;
        }
        // A shorter search could not tell a slow gateway from none: not asked.
        if (LeftMs(deadlineMs) < kUpnpDelayMs + kUpnpRequestReserveMs)
            return;
        int error = 0;
        // The hop limit of 2 keeps the search on the local network.
        list.list = upnpDiscoverDevices(types, static_cast<int>(kUpnpDelayMs), nullptr, nullptr,
                                        UPNP_LOCAL_PORT_ANY, 0, 2, &error, 0);
        // A search that could not be sent shows nothing.
        if (list.list == nullptr && error != UPNPDISCOVER_SUCCESS)
            return;
    }
    UPNPUrls urls;
    IGDdatas data;
    memset(&urls, 0, sizeof urls);
    memset(&data, 0, sizeof data);
    char lanAddress[64] = "";
    const int igd = UPNP_GetValidIGD(list.list, &urls, &data, lanAddress, sizeof lanAddress);
    UpnpUrlsGuard urlsGuard{&urls};
    // 1: a connected gateway; 2: one that says it is not connected, as a gateway does whose
    // external address is a reserved one; 3: a UPnP device that is no gateway.
    if (igd != 1 && igd != 2) {
        view->upnp = NATREPORT_NO;
        return;
    }
    view->upnp = NATREPORT_YES;
    char external[64] = "";
    if (UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, external) == 0)
        SetExternal(external, &view->upnpExternal);
#endif
}
