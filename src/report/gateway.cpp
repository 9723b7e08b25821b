// The default gateway's own view: its external address through NAT-PMP and through UPnP-IGD.
// Only queries: nothing here asks for a mapping. Each protocol is built in when its library was
// found (NATPROBE_HAVE_NATPMP, NATPROBE_HAVE_MINIUPNPC).
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Waits until fd is readable, waitMs at most; what select returned.
[[maybe_unused]] int WaitReadable(int fd, uint64_t waitMs)
{
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    timeval limit = {static_cast<time_t>(waitMs / 1000),
                     static_cast<suseconds_t>(waitMs % 1000 * 1000)};
    return select(fd + 1, &fds, nullptr, nullptr, &limit);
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
// milliseconds; it counts as not speaking NAT-PMP only when the caller's count of requests in a
// row went unanswered, each for a whole interval (six by default; at 30% loss each way all six
// are lost in 2% of runs, so the report asks for as many as its absences need).
constexpr uint64_t kNatPmpRetryMs = 100;

struct NatPmpGuard {
    natpmp_t *p;
    ~NatPmpGuard() { closenatpmp(p); }
};
#endif

// The answer parser's pieces, built with or without libminiupnpc.

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameTextIgnoringCase(const char *a, size_t length, const char *b)
{
    size_t i = 0;
    for (; i < length && b[i] != '\0'; ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return i == length && b[i] == '\0';
}

// An http:// URL with a host and nothing but printable characters other than a space.
bool IsHttpUrl(const char *value, size_t length)
{
    constexpr size_t kScheme = 7;
    if (length <= kScheme || !SameTextIgnoringCase(value, kScheme, "http://"))
        return false;
    if (value[kScheme] == '/' || value[kScheme] == ':')
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (value[i] <= ' ' || value[i] > '~')
            return false;
    }
    return true;
}

#if NATPROBE_HAVE_MINIUPNPC
// The search is for internet gateway devices alone; a gateway of a later version answers a search
// for the first.
constexpr const char *kUpnpGatewayType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// A device answers within MX seconds, at a random moment so that devices do not answer at once;
// a copy of the search counts as unanswered once that and a margin have passed.
constexpr uint64_t kUpnpAnswerMs = 1000 + 100;
// The search goes out again this often, up to the copies that would show the gateway silent (the
// request's upnpCopies: eight, more after loss), since a search and its answer both get through
// at 30% loss each way only 49% of the time: eight copies all fail in 0.5% of runs (0.51^8), at
// 10% in 2 of a million. A gateway that answers at once is thus found within a few hundred
// milliseconds even at 30%, and a silent one is "no" after 1.8 s (the last copy, 700 ms in, heard
// out), while the copies add up to about a kilobyte on the local network.
constexpr uint64_t kUpnpCopyGapMs = 100;
// The longest single wait, so that a stop request is seen soon.
constexpr uint64_t kUpnpSliceMs = 50;
// Room left after the search for the description and the external address request, which take a
// few milliseconds from a gateway on the local network.
constexpr uint64_t kUpnpRequestReserveMs = 100;
// Devices whose description is fetched, at most: answers come from the same few devices again and
// again, one per copy.
constexpr int kUpnpMaxDevices = 4;
// Answers read per wake, so that a flood of them cannot hold the search past its deadline.
constexpr int kUpnpReadsPerWake = 16;
// The search stays on the local network.
constexpr int kUpnpMulticastHops = 2;
// Longer description URLs are not taken.
constexpr size_t kUpnpLocationSize = 256;

struct FdGuard {
    int fd;
    ~FdGuard()
    {
        if (fd >= 0)
            close(fd);
    }
};
// The record starts zeroed, and freeing a zeroed one is harmless.
struct UpnpUrlsGuard {
    UPNPUrls *urls;
    ~UpnpUrlsGuard() { FreeUPNPUrls(urls); }
};

// A device that answered the search, by its description's URL.
struct UpnpDevice {
    char location[kUpnpLocationSize];
};

enum UpnpDescription { UPNP_GATEWAY, UPNP_NOT_A_GATEWAY, UPNP_UNREADABLE };

// Fetches a device's description, and from a gateway its external address.
UpnpDescription AskUpnpDevice(const char *location, NatGatewayView *view)
{
    UPNPUrls urls;
    IGDdatas data;
    memset(&urls, 0, sizeof urls);
    memset(&data, 0, sizeof data);
    char lanAddress[64] = "";
    const int fetched = UPNP_GetIGDFromUrl(location, &urls, &data, lanAddress, sizeof lanAddress);
    UpnpUrlsGuard urlsGuard{&urls};
    if (fetched != 1)
        return UPNP_UNREADABLE;
    // A device without a WAN connection service has no external address to tell.
    if (data.first.servicetype[0] == '\0')
        return UPNP_NOT_A_GATEWAY;
    char external[64] = "";
    if (UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, external) == 0)
        SetExternal(external, &view->upnpExternal);
    return UPNP_GATEWAY;
}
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

void NatLayersAskNatPmp([[maybe_unused]] uint64_t deadlineMs, [[maybe_unused]] int silentCopies,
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
    const int silentTries = NatLayersClampCopies(silentCopies, kNatLayersMaxNatPmpCopies);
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
            if (tries >= silentTries) {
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
        if (WaitReadable(p.s, waitMs) < 0 && errno != EINTR)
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

bool NatLayersParseSsdpAnswer(const char *data, size_t length, const char *searchType,
                              char *location, size_t locationSize)
{
    if (data == nullptr || searchType == nullptr || location == nullptr || locationSize == 0 ||
        length > kNatLayersSsdpAnswerMax || memchr(data, '\0', length) != nullptr)
        return false;
    location[0] = '\0';
    const char *const end = data + length;
    const char *line = data;
    bool statusSeen = false;
    bool typeSeen = false;
    bool typeMatches = false;
    const char *found = nullptr;
    size_t foundLength = 0;
    while (line < end) {
        const char *newline = static_cast<const char *>(memchr(line, '\n', size_t(end - line)));
        const char *lineEnd = newline != nullptr ? newline : end;
        const char *next = newline != nullptr ? newline + 1 : end;
        if (lineEnd > line && lineEnd[-1] == '\r')
            --lineEnd;
        const size_t lineLength = size_t(lineEnd - line);
        if (!statusSeen) {
            // "HTTP/1.0 200" or "HTTP/1.1 200", any reason phrase.
            if (lineLength < 12 || !SameTextIgnoringCase(line, 7, "HTTP/1.") ||
                (line[7] != '0' && line[7] != '1') || memcmp(line + 8, " 200", 4) != 0 ||
                (lineLength > 12 && line[12] != ' '))
                return false;
            statusSeen = true;
            line = next;
            continue;
        }
        // The blank line ends the headers.
        if (lineLength == 0)
            break;
        const char *colon = static_cast<const char *>(memchr(line, ':', lineLength));
        if (colon == nullptr)
            return false;
        const char *value = colon + 1;
        while (value < lineEnd && IsBlank(*value))
            ++value;
        const char *valueEnd = lineEnd;
        while (valueEnd > value && IsBlank(valueEnd[-1]))
            --valueEnd;
        const size_t valueLength = size_t(valueEnd - value);
        const size_t nameLength = size_t(colon - line);
        if (SameTextIgnoringCase(line, nameLength, "ST")) {
            if (typeSeen)
                return false;
            typeSeen = true;
            typeMatches =
                valueLength == strlen(searchType) && memcmp(value, searchType, valueLength) == 0;
        } else if (SameTextIgnoringCase(line, nameLength, "LOCATION")) {
            if (found != nullptr)
                return false;
            found = value;
            foundLength = valueLength;
        }
        line = next;
    }
    if (!typeMatches || found == nullptr || foundLength >= locationSize ||
        !IsHttpUrl(found, foundLength))
        return false;
    memcpy(location, found, foundLength);
    location[foundLength] = '\0';
    return true;
}

void NatLayersAskUpnp([[maybe_unused]] uint64_t deadlineMs, [[maybe_unused]] int silentCopies,
                      [[maybe_unused]] const std::atomic<bool> *stop, NatGatewayView *view)
{
    view->upnp = NATREPORT_UNKNOWN;
    view->upnpExternal = NatReportEndpoint();
#if NATPROBE_HAVE_MINIUPNPC
    const int needed = NatLayersClampCopies(silentCopies, kNatLayersMaxUpnpCopies);
    // The search ends in time for the description and the address request.
    const uint64_t searchEndMs =
        deadlineMs > kUpnpRequestReserveMs ? deadlineMs - kUpnpRequestReserveMs : 0;
    if (NatLayersNowMs() >= searchEndMs)
        return;
    FdGuard sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0)
        return;
    const int hops = kUpnpMulticastHops;
    sockaddr_in group;
    memset(&group, 0, sizeof group);
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    if (setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) != 0 ||
        inet_pton(AF_INET, "239.255.255.250", &group.sin_addr) != 1)
        return;
    char search[256];
    const int searchLength = snprintf(search, sizeof search,
                                      "M-SEARCH * HTTP/1.1\r\n"
                                      "HOST: 239.255.255.250:1900\r\n"
                                      "MAN: \"ssdp:discover\"\r\n"
                                      "MX: 1\r\n"
                                      "ST: %s\r\n"
                                      "\r\n",
                                      kUpnpGatewayType);

    uint64_t sentAtMs[kNatLayersMaxUpnpCopies];
    int copies = 0;
    UpnpDevice devices[kUpnpMaxDevices];
    int deviceCount = 0;
    bool unreadable = false; // a device answered whose description could not be had
    for (;;) {
        if (stop->load())
            return;
        uint64_t now = NatLayersNowMs();
        // Every copy that had its whole time to be answered went unanswered by a gateway.
        int silent = 0;
        while (silent < copies && sentAtMs[silent] + kUpnpAnswerMs <= now)
            ++silent;
        if (silent >= needed) {
            if (!unreadable)
                view->upnp = NATREPORT_NO;
            return;
        }
        if (now >= searchEndMs)
            return;
        if (copies < needed && (copies == 0 || now >= sentAtMs[copies - 1] + kUpnpCopyGapMs)) {
            // A search that could not be sent shows nothing.
            if (sendto(sock.fd, search, size_t(searchLength), 0,
                       reinterpret_cast<const sockaddr *>(&group), sizeof group) != searchLength)
                return;
            sentAtMs[copies++] = now;
        }

        uint64_t wakeMs = searchEndMs;
        if (copies < needed && sentAtMs[copies - 1] + kUpnpCopyGapMs < wakeMs)
            wakeMs = sentAtMs[copies - 1] + kUpnpCopyGapMs;
        if (silent < copies && sentAtMs[silent] + kUpnpAnswerMs < wakeMs)
            wakeMs = sentAtMs[silent] + kUpnpAnswerMs;
        uint64_t waitMs = wakeMs > now ? wakeMs - now : 0;
        waitMs = waitMs < kUpnpSliceMs ? waitMs : kUpnpSliceMs;
        const int ready = WaitReadable(sock.fd, waitMs);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0)
            continue;
        for (int reads = 0; reads < kUpnpReadsPerWake; ++reads) {
            char answer[kNatLayersSsdpAnswerMax + 1];
            // MSG_TRUNC: the length of the whole datagram, so that a longer one is seen as such.
            const ssize_t got = recv(sock.fd, answer, sizeof answer, MSG_DONTWAIT | MSG_TRUNC);
            if (got < 0)
                break;
            const size_t length = size_t(got) < sizeof answer ? size_t(got) : sizeof answer;
            char location[kUpnpLocationSize];
            if (!NatLayersParseSsdpAnswer(answer, length, kUpnpGatewayType, location,
                                          sizeof location))
                continue;
            bool known = false;
            for (int i = 0; i < deviceCount && !known; ++i)
                known = strcmp(devices[i].location, location) == 0;
            if (known || deviceCount >= kUpnpMaxDevices)
                continue;
            snprintf(devices[deviceCount].location, sizeof devices[deviceCount].location, "%s",
                     location);
            ++deviceCount;
            switch (AskUpnpDevice(location, view)) {
            case UPNP_GATEWAY:
                view->upnp = NATREPORT_YES;
                return;
            case UPNP_UNREADABLE:
                unreadable = true;
                break;
            case UPNP_NOT_A_GATEWAY:
                break;
            }
        }
    }
#endif
}
