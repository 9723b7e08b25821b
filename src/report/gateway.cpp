// The default gateway's own view: its external address through NAT-PMP and through UPnP-IGD.
// Only queries: nothing here asks for a mapping. Each protocol is built in when its library was
// found (NATPROBE_HAVE_NATPMP, NATPROBE_HAVE_MINIUPNPC). Both ask the default gateway alone and
// take answers only from its address: any host on the local network can answer a search or send
// a datagram. The UPnP description and control exchanges go through the bounded HTTP client
// below, on non-blocking sockets that wait in short slices; libminiupnpc only parses what it read.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proto/proto.h"
#include "report/layers.h"

#if NATPROBE_HAVE_NATPMP
#    include <natpmp.h>
#endif
#if NATPROBE_HAVE_MINIUPNPC
#    include <miniupnpc/miniupnpc.h>
#    include <miniupnpc/upnpreplyparse.h>
#endif

namespace {

// The longest single wait of either query, so that a stop request is seen soon.
constexpr uint64_t kSliceMs = 20;
// Lines of the routing table read at most.
constexpr int kRouteLinesMax = 4096;
// Route flags of the kernel's table: up, and through a gateway.
constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kRouteGateway = 0x2;

[[maybe_unused]] uint64_t LeftMs(uint64_t deadlineMs)
{
    const uint64_t now = ReportNowMs();
    return deadlineMs > now ? deadlineMs - now : 0;
}

// Waits until fd has one of events, waitMs (at most kSliceMs) at most; what poll returned.
[[maybe_unused]] int WaitReady(int fd, short events, uint64_t waitMs)
{
    pollfd wait = {fd, events, 0};
    return poll(&wait, 1, static_cast<int>(waitMs < kSliceMs ? waitMs : kSliceMs));
}

[[maybe_unused]] uint64_t Smaller(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

struct SocketGuard {
    ZEP_SOCKET sock;
    ~SocketGuard()
    {
        if (sock != ZEP_INVALID_SOCKET)
            ZEP_CloseSocket(sock, 0);
    }
};

// Waits until the datagram socket is readable, waitMs (at most kSliceMs) at most; what
// ZEP_Select returned.
[[maybe_unused]] int WaitReadable(ZEP_SOCKET sock, uint64_t waitMs)
{
    const uint64_t sliceMs = waitMs < kSliceMs ? waitMs : kSliceMs;
    ZEP_FdSet set;
    ZEP_FdZero(&set);
    if (ZEP_FdAdd(&set, sock) != 0)
        return -1;
    const ZEP_TimeVal limit = {0, int32_t(sliceMs * 1000)};
    return ZEP_Select(0, &set, nullptr, nullptr, &limit);
}

struct FdGuard {
    int fd;
    ~FdGuard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Writes an IPv4 address, held as its word in network byte order, as text; false when it fails.
[[maybe_unused]] bool Ipv4Text(uint32_t address, char *text, size_t size)
{
    ZEP_Inet_Addr addr;
    return ZEP_MakeAddrByBytes(AF_INET, &address, 0, &addr) == 0 &&
           ZEP_AddrToString(&addr, text, int(size), nullptr) == 0;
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

// A gateway worth asking: not a loopback, link-local or otherwise special address, and none of
// this host's own (a bind to it succeeds only then).
[[maybe_unused]] bool UsableGateway(uint32_t gateway)
{
    char text[INET_ADDRSTRLEN] = "";
    if (!Ipv4Text(gateway, text, sizeof text))
        return false;
    const NatAddressScope scope = NatLayersAddressScope(text);
    if (scope == NAT_SCOPE_INVALID || scope == NAT_SCOPE_LOOPBACK ||
        scope == NAT_SCOPE_LINK_LOCAL || scope == NAT_SCOPE_OTHER)
        return false;
    SocketGuard probe{ZEP_CreateSocket(AF_INET, SOCK_DGRAM, 0)};
    ZEP_Inet_Addr at;
    if (probe.sock == ZEP_INVALID_SOCKET || ZEP_MakeAddrByBytes(AF_INET, &gateway, 0, &at) != 0)
        return false;
    return ZEP_Bind(probe.sock, &at) != 0 && ZEP_GetLastSocketError() == EADDRNOTAVAIL;
}

#if NATPROBE_HAVE_NATPMP
// The request is sent again this often, ahead of the library's own first retry (250 ms), so that
// a lost request or answer costs little. A gateway on the local network answers within
// milliseconds; it counts as not speaking NAT-PMP only when the caller's count of requests in a
// row went unanswered, each for a whole interval (six by default; at 30% loss each way all six
// are lost in 2% of runs, so the report asks for as many as its absences need).
constexpr uint64_t kNatPmpRetryMs = 100;
// Datagrams read per wake, so that a flood cannot hold the query past its deadline.
constexpr int kNatPmpReadsPerWake = 16;
// One more than the longest answer, so that a longer one is seen as such.
constexpr size_t kNatPmpReadSize = 13;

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

// "HTTP/1.0 200" or "HTTP/1.1 200", any reason phrase.
bool IsHttpOkStatus(const char *line, size_t length)
{
    return length >= 12 && SameTextIgnoringCase(line, 7, "HTTP/1.") &&
           (line[7] == '0' || line[7] == '1') && memcmp(line + 8, " 200", 4) == 0 &&
           (length == 12 || line[12] == ' ');
}

// A header line NAME: VALUE, the value without the blanks around it; false without a colon.
struct HttpHeader {
    const char *name;
    size_t nameLength;
    const char *value;
    size_t valueLength;
};

bool SplitHttpHeader(const char *line, const char *lineEnd, HttpHeader *header)
{
    const char *colon = static_cast<const char *>(memchr(line, ':', size_t(lineEnd - line)));
    if (colon == nullptr)
        return false;
    const char *value = colon + 1;
    while (value < lineEnd && IsBlank(*value))
        ++value;
    const char *valueEnd = lineEnd;
    while (valueEnd > value && IsBlank(valueEnd[-1]))
        --valueEnd;
    *header = {line, size_t(colon - line), value, size_t(valueEnd - value)};
    return true;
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
// Room left after the search for the description and the external address request, which take a
// few milliseconds from a gateway on the local network.
constexpr uint64_t kUpnpRequestReserveMs = 100;
// Descriptions fetched, at most: a gateway names the same one again and again, one per copy.
constexpr int kUpnpMaxDevices = 4;
// Answers read per wake, so that a flood of them cannot hold the search past its deadline.
constexpr int kUpnpReadsPerWake = 16;
// The search stays on the local network.
constexpr int kUpnpMulticastHops = 2;
// Longer description URLs are not taken.
constexpr size_t kUpnpLocationSize = 256;
constexpr uint16_t kSsdpPort = 1900;
constexpr const char *kSsdpGroup = "239.255.255.250";

// The record starts zeroed, and freeing a zeroed one is harmless.
struct UpnpUrlsGuard {
    UPNPUrls *urls;
    ~UpnpUrlsGuard() { FreeUPNPUrls(urls); }
};
struct NameValueGuard {
    NameValueParserData *data;
    ~NameValueGuard() { ClearNameValueList(data); }
};

// A device that answered the search, by its description's URL.
struct UpnpDevice {
    char location[kUpnpLocationSize];
};

enum UpnpDescription { UPNP_GATEWAY, UPNP_NOT_A_GATEWAY, UPNP_UNREADABLE };

// Where an HTTP answer's body lies in the buffer it was read into.
struct HttpBody {
    size_t offset;
    size_t length;
};

// One HTTP exchange: the request sent whole and the answer read into buffer, both before the
// deadline and while stop is unset. True with the body of a whole 200 answer that fits; anything
// slower, larger or otherwise is given up, with the socket closed.
bool HttpExchange(const NatHttpUrl &url, const char *request, size_t requestLength,
                  uint64_t deadlineMs, const std::atomic<bool> *stop, char *buffer, size_t capacity,
                  HttpBody *body)
{
    FdGuard sock{socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0)
        return false;
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(url.port);
    to.sin_addr.s_addr = url.address;
    if (connect(sock.fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS)
        return false;
    bool connected = false;
    size_t sent = 0;
    size_t received = 0;
    for (;;) {
        if (stop->load())
            return false;
        const uint64_t left = LeftMs(deadlineMs);
        if (left == 0)
            return false;
        const bool sending = sent < requestLength;
        const int ready = WaitReady(sock.fd, sending ? POLLOUT : POLLIN, left);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        if (sending) {
            if (!connected) {
                int error = 0;
                socklen_t length = sizeof error;
                if (getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
                    return false;
                connected = true;
            }
            const ssize_t n = send(sock.fd, request + sent, requestLength - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            sent += n > 0 ? size_t(n) : 0;
            continue;
        }
        const ssize_t n = recv(sock.fd, buffer + received, capacity - received, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return false;
        }
        received += size_t(n);
        switch (NatLayersParseHttpAnswer(buffer, received, capacity, n == 0, &body->offset,
                                         &body->length)) {
        case NAT_HTTP_COMPLETE:
            return true;
        case NAT_HTTP_REFUSED:
            return false;
        case NAT_HTTP_INCOMPLETE:
            // A full buffer that holds no whole answer is too large.
            if (received == capacity)
                return false;
            break;
        }
    }
}

// Text fit to stand inside a quoted header value and an XML attribute of our own requests.
bool IsPlainText(const char *text)
{
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c <= ' ' || *c > '~' || *c == '"' || *c == '<' || *c == '>' || *c == '&')
            return false;
    }
    return text[0] != '\0';
}

// Asks the gateway for its external address at its control URL.
void AskExternalAddress(const NatHttpUrl &control, const char *serviceType, uint64_t deadlineMs,
                        const std::atomic<bool> *stop, char *buffer, NatGatewayView *view)
{
    char body[768];
    const int bodyLength =
        snprintf(body, sizeof body,
                 "<?xml version=\"1.0\"?>\r\n"
                 "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                 "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                 "<u:GetExternalIPAddress xmlns:u=\"%s\"></u:GetExternalIPAddress>"
                 "</s:Body></s:Envelope>\r\n",
                 serviceType);
    char host[INET_ADDRSTRLEN] = "";
    if (bodyLength <= 0 || size_t(bodyLength) >= sizeof body ||
        !Ipv4Text(control.address, host, sizeof host))
        return;
    char request[1536];
    const int requestLength =
        snprintf(request, sizeof request,
                 "POST %s HTTP/1.0\r\nHost: %s:%u\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                 "SOAPAction: \"%s#GetExternalIPAddress\"\r\nContent-Length: %d\r\n"
                 "Connection: close\r\n\r\n%s",
                 control.path, host, unsigned(control.port), serviceType, bodyLength, body);
    if (requestLength <= 0 || size_t(requestLength) >= sizeof request)
        return;
    HttpBody answer = {0, 0};
    if (!HttpExchange(control, request, size_t(requestLength), deadlineMs, stop, buffer,
                      kNatLayersHttpAnswerMax, &answer))
        return;
    NameValueParserData values;
    memset(&values, 0, sizeof values);
    ParseNameValue(buffer + answer.offset, int(answer.length), &values);
    NameValueGuard valuesGuard{&values};
    const char *external = GetValueFromNameValueList(&values, "NewExternalIPAddress");
    if (external != nullptr)
        SetExternal(external, &view->upnpExternal);
}

// Fetches a device's description on the gateway, and from a gateway its external address; the
// control URL must be on the gateway too.
UpnpDescription AskUpnpDevice(const char *location, const NatHttpUrl &url, uint64_t deadlineMs,
                              const std::atomic<bool> *stop, NatGatewayView *view)
{
    char host[INET_ADDRSTRLEN] = "";
    if (!Ipv4Text(url.address, host, sizeof host))
        return UPNP_UNREADABLE;
    char request[512];
    const int requestLength = snprintf(
        request, sizeof request, "GET %s HTTP/1.0\r\nHost: %s:%u\r\nConnection: close\r\n\r\n",
        url.path, host, unsigned(url.port));
    if (requestLength <= 0 || size_t(requestLength) >= sizeof request)
        return UPNP_UNREADABLE;
    // Read whole, then parsed: the buffer bounds the answer, whatever its Content-Length says.
    static_assert(kNatLayersHttpAnswerMax <= 64 * 1024, "the answer buffer lives on the stack");
    char buffer[kNatLayersHttpAnswerMax];
    HttpBody description = {0, 0};
    if (!HttpExchange(url, request, size_t(requestLength), deadlineMs, stop, buffer, sizeof buffer,
                      &description))
        return UPNP_UNREADABLE;

    IGDdatas data;
    memset(&data, 0, sizeof data);
    parserootdesc(buffer + description.offset, int(description.length), &data);
    // A device without a WAN connection service has no external address to tell.
    if (data.first.servicetype[0] == '\0')
        return UPNP_NOT_A_GATEWAY;
    UPNPUrls urls;
    memset(&urls, 0, sizeof urls);
    GetUPNPUrls(&urls, &data, location, 0);
    UpnpUrlsGuard urlsGuard{&urls};
    NatHttpUrl control;
    if (urls.controlURL == nullptr || !NatLayersParseHttpUrl(urls.controlURL, &control) ||
        control.address != url.address || !IsPlainText(data.first.servicetype))
        return UPNP_UNREADABLE;
    AskExternalAddress(control, data.first.servicetype, deadlineMs, stop, buffer, view);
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

bool NatLayersParseRouteLine(const char *line, uint32_t *gateway, uint32_t *metric)
{
    char name[64];
    unsigned destination = 0, via = 0, flags = 0, references = 0, use = 0, cost = 0, mask = 0;
    if (line == nullptr || sscanf(line, "%63s %x %x %x %u %u %u %x", name, &destination, &via,
                                  &flags, &references, &use, &cost, &mask) != 8)
        return false;
    if (destination != 0 || mask != 0 || via == 0 || (flags & kRouteUp) == 0 ||
        (flags & kRouteGateway) == 0)
        return false;
    // The table prints each address as the word it holds in memory, network byte order.
    *gateway = via;
    *metric = cost;
    return true;
}

bool NatLayersDefaultGateway(uint32_t *gateway)
{
    FILE *table = fopen("/proc/net/route", "re");
    if (table == nullptr)
        return false;
    bool found = false;
    uint32_t best = 0;
    char line[256];
    for (int lines = 0; lines < kRouteLinesMax && fgets(line, sizeof line, table) != nullptr;
         ++lines) {
        uint32_t via = 0, metric = 0;
        if (NatLayersParseRouteLine(line, &via, &metric) && (!found || metric < best)) {
            found = true;
            best = metric;
            *gateway = via;
        }
    }
    fclose(table);
    return found;
}

NatPmpAnswer NatLayersParseNatPmpAnswer(const uint8_t *data, size_t length, uint32_t *address)
{
    constexpr uint32_t kVersion = 0;
    // The answer's opcode: the request's (0, public address) plus 128.
    constexpr uint32_t kPublicAddressAnswer = 128;
    constexpr uint32_t kSuccess = 0;
    constexpr uint32_t kUnsupportedVersion = 1;
    // Version, opcode, result code and the gateway's seconds since its start; then the address.
    constexpr size_t kHeaderLength = 8;
    constexpr size_t kAddressLength = 12;
    constexpr size_t kAddressOffset = 8;
    *address = 0;
    const WireCursor cursor = {data, length};
    uint32_t head = 0;
    if (data == nullptr || length < kHeaderLength || length > kAddressLength ||
        !read_be32(cursor, 0, &head))
        return NATPMP_ANSWER_INVALID;
    const uint32_t version = head >> 24;
    const uint32_t opcode = head >> 16 & 0xFFu;
    const uint32_t result = head & 0xFFFFu;
    if (version != kVersion || opcode != kPublicAddressAnswer)
        return NATPMP_ANSWER_INVALID;
    if (result == kUnsupportedVersion)
        return NATPMP_ANSWER_OTHER_VERSION;
    if (result != kSuccess)
        return NATPMP_ANSWER_REFUSED;
    if (length != kAddressLength || !read_be32(cursor, kAddressOffset, address))
        return NATPMP_ANSWER_INVALID;
    return NATPMP_ANSWER_ADDRESS;
}

void NatLayersAskNatPmp([[maybe_unused]] uint64_t deadlineMs, [[maybe_unused]] int silentCopies,
                        [[maybe_unused]] const std::atomic<bool> *stop, NatGatewayView *view)
{
    view->natPmp = NATREPORT_UNKNOWN;
    view->natPmpExternal = NatReportEndpoint();
#if NATPROBE_HAVE_NATPMP
    // Without a default gateway (or a socket) nothing was asked. The gateway is the one the UPnP
    // search trusts; libnatpmp connects its socket to the gateway's port 5351, so that the
    // kernel passes no datagram from another address or port.
    uint32_t gateway = 0;
    if (!NatLayersDefaultGateway(&gateway) || !UsableGateway(gateway))
        return;
    natpmp_t p;
    memset(&p, 0, sizeof p);
    if (initnatpmp(&p, 1, gateway) != 0)
        return;
    NatPmpGuard guard{&p};
    // Non-blocking: a wake drains what is queued and no more.
    if (ZEP_SetNonBlocking(p.s, 1) != 0 || sendpublicaddressrequest(&p) < 0)
        return;
    const int silentTries = NatLayersClampCopies(silentCopies, kNatLayersMaxNatPmpCopies);
    int tries = 1;
    uint64_t sentMs = ReportNowMs();
    for (;;) {
        if (stop->load())
            return;
        const uint64_t now = ReportNowMs();
        if (now >= deadlineMs)
            break;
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
            continue;
        }
        const int ready =
            WaitReadable(p.s, Smaller(deadlineMs - now, sentMs + kNatPmpRetryMs - now));
        if (ready < 0)
            return;
        if (ready <= 0)
            continue;
        for (int reads = 0; reads < kNatPmpReadsPerWake; ++reads) {
            uint8_t answer[kNatPmpReadSize];
            // A longer datagram fills the buffer, one byte more than any answer, and is seen as
            // too long.
            const int got = ZEP_RecvFrom(p.s, answer, int(sizeof answer), nullptr);
            if (got < 0) {
                // Port unreachable from the gateway, on the connected socket.
                if (ZEP_GetLastSocketError() == ECONNREFUSED) {
                    view->natPmp = NATREPORT_NO;
                    return;
                }
                break;
            }
            uint32_t address = 0;
            switch (NatLayersParseNatPmpAnswer(answer, Smaller(uint64_t(got), sizeof answer),
                                               &address)) {
            case NATPMP_ANSWER_INVALID:
                // Ignore it and continue waiting.
                break;
            case NATPMP_ANSWER_ADDRESS: {
                view->natPmp = NATREPORT_YES;
                char text[INET_ADDRSTRLEN] = "";
                if (Ipv4Text(ZEP_Htonl(address), text, sizeof text))
                    SetExternal(text, &view->natPmpExternal);
                return;
            }
            case NATPMP_ANSWER_REFUSED:
                // The gateway speaks NAT-PMP but gave no address.
                view->natPmp = NATREPORT_YES;
                return;
            case NATPMP_ANSWER_OTHER_VERSION:
                view->natPmp = NATREPORT_NO;
                return;
            }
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
            if (!IsHttpOkStatus(line, lineLength))
                return false;
            statusSeen = true;
            line = next;
            continue;
        }
        // The blank line ends the headers.
        if (lineLength == 0)
            break;
        HttpHeader header;
        if (!SplitHttpHeader(line, lineEnd, &header))
            return false;
        if (SameTextIgnoringCase(header.name, header.nameLength, "ST")) {
            if (typeSeen)
                return false;
            typeSeen = true;
            typeMatches = header.valueLength == strlen(searchType) &&
                          memcmp(header.value, searchType, header.valueLength) == 0;
        } else if (SameTextIgnoringCase(header.name, header.nameLength, "LOCATION")) {
            if (found != nullptr)
                return false;
            found = header.value;
            foundLength = header.valueLength;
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

bool NatLayersParseHttpUrl(const char *url, NatHttpUrl *parsed)
{
    constexpr size_t kScheme = 7;
    constexpr uint16_t kHttpPort = 80;
    if (url == nullptr || parsed == nullptr)
        return false;
    const size_t length = strlen(url);
    if (!IsHttpUrl(url, length))
        return false;
    const char *host = url + kScheme;
    const char *hostEnd = host;
    while (*hostEnd != '\0' && *hostEnd != ':' && *hostEnd != '/')
        ++hostEnd;
    char hostText[INET_ADDRSTRLEN];
    const size_t hostLength = size_t(hostEnd - host);
    if (hostLength == 0 || hostLength >= sizeof hostText)
        return false;
    memcpy(hostText, host, hostLength);
    hostText[hostLength] = '\0';
    ZEP_Inet_Addr hostAddr;
    uint32_t address = 0;
    if (ZEP_ParseNumericAddr(AF_INET, hostText, 0, &hostAddr) != 0 ||
        ZEP_GetAddrBytes(&hostAddr, &address, sizeof address, nullptr) != int(sizeof address))
        return false;
    const char *path = hostEnd;
    uint32_t port = kHttpPort;
    if (*path == ':') {
        port = 0;
        ++path;
        const char *digits = path;
        while (*path >= '0' && *path <= '9' && path - digits < 6) {
            port = port * 10 + uint32_t(*path - '0');
            ++path;
        }
        if (path == digits || port == 0 || port > 0xFFFF || (*path != '\0' && *path != '/'))
            return false;
    }
    if (*path == '\0')
        path = "/";
    if (strlen(path) >= sizeof parsed->path)
        return false;
    parsed->address = address;
    parsed->port = uint16_t(port);
    snprintf(parsed->path, sizeof parsed->path, "%s", path);
    return true;
}

NatHttpAnswer NatLayersParseHttpAnswer(const char *data, size_t length, size_t capacity,
                                       bool closed, size_t *bodyOffset, size_t *bodyLength)
{
    *bodyOffset = 0;
    *bodyLength = 0;
    if (data == nullptr || length > capacity)
        return NAT_HTTP_REFUSED;
    const char *const end = data + length;
    const char *line = data;
    bool statusSeen = false;
    bool lengthSeen = false;
    size_t contentLength = 0;
    for (;;) {
        const char *newline = static_cast<const char *>(memchr(line, '\n', size_t(end - line)));
        if (newline == nullptr)
            return closed ? NAT_HTTP_REFUSED : NAT_HTTP_INCOMPLETE;
        const char *lineEnd = newline > line && newline[-1] == '\r' ? newline - 1 : newline;
        const size_t lineLength = size_t(lineEnd - line);
        const char *next = newline + 1;
        if (!statusSeen) {
            if (!IsHttpOkStatus(line, lineLength))
                return NAT_HTTP_REFUSED;
            statusSeen = true;
            line = next;
            continue;
        }
        if (lineLength == 0) {
            line = next;
            break;
        }
        HttpHeader header;
        if (!SplitHttpHeader(line, lineEnd, &header))
            return NAT_HTTP_REFUSED;
        if (SameTextIgnoringCase(header.name, header.nameLength, "Transfer-Encoding"))
            return NAT_HTTP_REFUSED;
        if (SameTextIgnoringCase(header.name, header.nameLength, "Content-Length")) {
            if (lengthSeen || header.valueLength == 0)
                return NAT_HTTP_REFUSED;
            lengthSeen = true;
            // Digits only, and never more than the buffer holds: the length sizes nothing.
            const char *valueEnd = header.value + header.valueLength;
            for (const char *digit = header.value; digit < valueEnd; ++digit) {
                if (*digit < '0' || *digit > '9' || contentLength > capacity)
                    return NAT_HTTP_REFUSED;
                contentLength = contentLength * 10 + size_t(*digit - '0');
            }
        }
        line = next;
    }
    const size_t offset = size_t(line - data);
    const size_t held = length - offset;
    if (lengthSeen && contentLength > capacity - offset)
        return NAT_HTTP_REFUSED;
    if (lengthSeen && held >= contentLength) {
        *bodyOffset = offset;
        *bodyLength = contentLength;
        return NAT_HTTP_COMPLETE;
    }
    if (!closed)
        return NAT_HTTP_INCOMPLETE;
    if (lengthSeen)
        return NAT_HTTP_REFUSED;
    *bodyOffset = offset;
    *bodyLength = held;
    return NAT_HTTP_COMPLETE;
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
    if (ReportNowMs() >= searchEndMs)
        return;
    uint32_t gateway = 0;
    if (!NatLayersDefaultGateway(&gateway) || !UsableGateway(gateway))
        return;
    SocketGuard sock{ZEP_CreateSocket(AF_INET, SOCK_DGRAM, 0)};
    ZEP_Inet_Addr group;
    // Non-blocking: a wake drains what is queued and no more.
    if (sock.sock == ZEP_INVALID_SOCKET || ZEP_SetNonBlocking(sock.sock, 1) != 0 ||
        ZEP_SetMulticastHopLimit(sock.sock, kUpnpMulticastHops) != 0 ||
        ZEP_ParseNumericAddr(AF_INET, kSsdpGroup, kSsdpPort, &group) != 0)
        return;
    char search[256];
    const int searchLength = snprintf(search, sizeof search,
                                      "M-SEARCH * HTTP/1.1\r\n"
                                      "HOST: %s:%u\r\n"
                                      "MAN: \"ssdp:discover\"\r\n"
                                      "MX: 1\r\n"
                                      "ST: %s\r\n"
                                      "\r\n",
                                      kSsdpGroup, unsigned(kSsdpPort), kUpnpGatewayType);

    uint64_t sentAtMs[kNatLayersMaxUpnpCopies];
    int copies = 0;
    UpnpDevice devices[kUpnpMaxDevices];
    int deviceCount = 0;
    bool unreadable = false; // the gateway answered, but its description could not be had
    for (;;) {
        if (stop->load())
            return;
        uint64_t now = ReportNowMs();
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
            if (ZEP_SendTo(sock.sock, search, searchLength, &group) != searchLength)
                return;
            sentAtMs[copies++] = now;
        }

        uint64_t wakeMs = searchEndMs;
        if (copies < needed && sentAtMs[copies - 1] + kUpnpCopyGapMs < wakeMs)
            wakeMs = sentAtMs[copies - 1] + kUpnpCopyGapMs;
        if (silent < copies && sentAtMs[silent] + kUpnpAnswerMs < wakeMs)
            wakeMs = sentAtMs[silent] + kUpnpAnswerMs;
        const int ready = WaitReadable(sock.sock, wakeMs > now ? wakeMs - now : 0);
        if (ready < 0)
            return;
        if (ready <= 0)
            continue;
        for (int reads = 0; reads < kUpnpReadsPerWake; ++reads) {
            char answer[kNatLayersSsdpAnswerMax + 1];
            ZEP_Inet_Addr from;
            // A longer datagram fills the buffer, one byte more than any answer taken, and is
            // seen as too long.
            const int got = ZEP_RecvFrom(sock.sock, answer, int(sizeof answer), &from);
            if (got < 0)
                break;
            // Any host on the local network can answer: only the gateway counts.
            uint32_t sender = 0;
            if (ZEP_GetAddrBytes(&from, &sender, sizeof sender, nullptr) != int(sizeof sender) ||
                sender != gateway)
                continue;
            const size_t length = size_t(got) < sizeof answer ? size_t(got) : sizeof answer;
            char location[kUpnpLocationSize];
            if (!NatLayersParseSsdpAnswer(answer, length, kUpnpGatewayType, location,
                                          sizeof location))
                continue;
            // The description must be on the address that answered, never on this host's
            // loopback or on another host that the host would fetch it from for the sender.
            NatHttpUrl url;
            if (!NatLayersParseHttpUrl(location, &url) || url.address != gateway) {
                unreadable = true;
                continue;
            }
            bool known = false;
            for (int i = 0; i < deviceCount && !known; ++i)
                known = strcmp(devices[i].location, location) == 0;
            if (known || deviceCount >= kUpnpMaxDevices)
                continue;
            snprintf(devices[deviceCount].location, sizeof devices[deviceCount].location, "%s",
                     location);
            ++deviceCount;
            switch (AskUpnpDevice(location, url, deadlineMs, stop, view)) {
            case UPNP_GATEWAY:
                view->upnp = NATREPORT_YES;
                return;
            case UPNP_UNREADABLE:
                unreadable = true;
                break;
            case UPNP_NOT_A_GATEWAY:
                break;
            }
            if (stop->load())
                return;
        }
    }
#endif
}
