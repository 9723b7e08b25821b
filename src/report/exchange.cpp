// The report's exchange: requests on many sockets, each copy with a fresh random seq word (in
// STUN, a fresh 96-bit transaction id), retransmitted on a timer that follows the round trip
// measured toward each destination, and one wait over all sockets. An answer counts only on the
// socket its request names, with one of its seq words or ids and the answer's type, from the
// source the request expects.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "report/report.h"

namespace {

// Datagrams read from one socket per wait, so that a flood cannot hold the loop.
constexpr int kReadsPerSocket = 64;
constexpr int kErrorsPerSocket = 16;
// With more sockets than one wait can watch, the wait is cut short and every socket is read.
constexpr uint64_t kSweepMs = 5;
// Longer than this outside the wait, and what waits in the sockets gives no round-trip sample.
constexpr uint64_t kStaleAfterMs = 50;

bool Numeric(int family, const char *text, unsigned char raw[16])
{
    return text != nullptr && (family == AF_INET || family == AF_INET6) &&
           inet_pton(family, text, raw) == 1;
}

void SetText(char *dest, const char *text)
{
    const size_t length = strnlen(text, NATREPORT_ADDRESS_SIZE - 1);
    memcpy(dest, text, length);
    dest[length] = '\0';
}

bool HasSeq(const ReportRequest &request, uint32_t seq, int *copy)
{
    for (int i = 0; i < request.copies; ++i) {
        if (request.seqs[i] == seq) {
            *copy = i;
            return true;
        }
    }
    return false;
}

bool HasStunId(const ReportRequest &request, const uint8_t *id, int *copy)
{
    for (int i = 0; i < request.copies; ++i) {
        if (memcmp(request.stunIds[i], id, STUN_ID_SIZE) == 0) {
            *copy = i;
            return true;
        }
    }
    return false;
}

// A fresh transaction id from the random source; false when it failed.
bool RandomStunId(uint8_t id[STUN_ID_SIZE])
{
    for (size_t at = 0; at < STUN_ID_SIZE; at += sizeof(uint32_t)) {
        uint32_t word = 0;
        if (!ReportRandom(&word))
            return false;
        memcpy(id + at, &word, sizeof word);
    }
    return true;
}

// The entry for a destination: its own, else its address's; -1 when it has none.
int ProtocolIndexOf(const ReportExchange &exchange, const NatReportEndpoint &destination)
{
    for (int i = 0; i < exchange.protocolCount; ++i)
        if (ReportSameEndpoint(exchange.protocols[i].server, destination))
            return i;
    for (int i = 0; i < exchange.protocolCount; ++i)
        if (exchange.protocols[i].server.port == 0 &&
            ReportSameAddress(exchange.protocols[i].server, destination))
            return i;
    return -1;
}

ReportProtocolEntry *ProtocolEntryOf(ReportExchange *exchange, const NatReportEndpoint &destination)
{
    const int index = ProtocolIndexOf(*exchange, destination);
    return index >= 0 ? &exchange->protocols[index] : nullptr;
}

// The CHANGE-REQUEST flags of a request kind.
uint32_t ChangeFlagsOf(uint32_t kind)
{
    switch (kind) {
    case NAT_CMD_CHANGE_IP_PORT_REQ:
        return STUN_CHANGE_IP | STUN_CHANGE_PORT;
    case NAT_CMD_CHANGE_PORT_REQ:
        return STUN_CHANGE_PORT;
    default:
        return 0;
    }
}

NatReportEndpoint EndpointOfStun(int family, const StunAddress &address)
{
    const int wanted = family == AF_INET6 ? STUN_FAMILY_IPV6 : STUN_FAMILY_IPV4;
    char text[NATREPORT_ADDRESS_SIZE];
    if (address.family != wanted ||
        inet_ntop(family, address.address, text, sizeof text) == nullptr)
        return NatReportEndpoint();
    return ReportEndpointFromText(family, text, address.port);
}

void SampleRtt(ReportPath *path, uint64_t sampleMs)
{
    // The smoothing of RFC 6298; each copy has its own seq word, so every sample is unambiguous.
    const double sample = double(sampleMs);
    if (!path->haveRtt) {
        path->srttMs = sample;
        path->rttvarMs = sample / 2;
        path->haveRtt = true;
    } else {
        const double delta = sample > path->srttMs ? sample - path->srttMs : path->srttMs - sample;
        path->rttvarMs = 0.75 * path->rttvarMs + 0.25 * delta;
        path->srttMs = 0.875 * path->srttMs + 0.125 * sample;
    }
    double rto = path->srttMs + 4 * path->rttvarMs;
    if (rto < REPORT_MIN_RTO_MS)
        rto = REPORT_MIN_RTO_MS;
    if (rto > REPORT_MAX_RTO_MS)
        rto = REPORT_MAX_RTO_MS;
    path->rtoMs = uint32_t(rto);
}

// A new path toward a destination: seeded from a measured path to the same address, as another
// port of one server lies as far away, else unmeasured.
ReportPath SeedPath(const ReportExchange &exchange, const NatReportEndpoint &destination)
{
    for (int i = 0; i < exchange.pathCount; ++i) {
        const ReportPath &path = exchange.paths[i];
        if (path.haveRtt && ReportSameAddress(path.destination, destination)) {
            ReportPath seeded = path;
            seeded.destination = destination;
            return seeded;
        }
    }
    ReportPath fresh = {};
    fresh.destination = destination;
    fresh.rtoMs = REPORT_INITIAL_RTO_MS;
    return fresh;
}

int FindPath(const ReportExchange &exchange, const NatReportEndpoint &destination)
{
    for (int i = 0; i < exchange.pathCount; ++i)
        if (ReportSameEndpoint(exchange.paths[i].destination, destination))
            return i;
    return -1;
}

int PathFor(ReportExchange *exchange, const NatReportEndpoint &destination)
{
    const int found = FindPath(*exchange, destination);
    if (found >= 0 || exchange->pathCount >= REPORT_MAX_PATHS)
        return found >= 0 ? found : 0;
    exchange->paths[exchange->pathCount] = SeedPath(*exchange, destination);
    return exchange->pathCount++;
}

bool Emit(ReportExchange *exchange, int kind, int request)
{
    if (exchange->onEvent != nullptr && !exchange->cancelled &&
        exchange->onEvent(exchange->context, kind, request) != 0)
        exchange->cancelled = true;
    return !exchange->cancelled;
}

void SendCopy(ReportExchange *exchange, int index, uint64_t nowMs)
{
    ReportRequest &request = exchange->requests[index];
    uint32_t seq = 0;
    if (!ReportRandom(&seq)) {
        // Without an unguessable seq word no answer could be told from a forgery.
        exchange->randomFailed = true;
        exchange->cancelled = true;
        return;
    }
    uint8_t packet[NAT_REPORT_PACKET_SIZE];
    int length = 0;
    if (request.protocol == NATREPORT_PROTOCOL_STUN) {
        if (!RandomStunId(request.stunIds[request.copies])) {
            exchange->randomFailed = true;
            exchange->cancelled = true;
            return;
        }
        const ReportProtocolEntry *entry = ProtocolEntryOf(exchange, request.destinationEndpoint);
        // An answer to another port is no answer to pad for, and servers refuse PADDING next to
        // RESPONSE-PORT (coturn with a 400).
        const bool pad =
            (entry == nullptr || !entry->noPadding) && request.kind != NAT_CMD_ANSWER_TO_PORT_REQ;
        length = int(StunBuildBindingRequest(
            packet, sizeof packet, request.stunIds[request.copies], ChangeFlagsOf(request.kind),
            request.kind == NAT_CMD_ANSWER_TO_PORT_REQ ? request.answerPort : uint16_t(0),
            pad ? size_t(REPORT_STUN_REQUEST_SIZE) : size_t(0)));
        request.padded[request.copies] = pad;
    } else {
        const uint32_t cmd = request.kind == REPORT_KIND_HAIRPIN ? NAT_CMD_MAP_REQ : request.kind;
        length = BuildNatReportPacket(packet, seq, cmd, request.answerPort);
    }
    if (request.copies == 0)
        request.order = exchange->sendOrder++;
    request.seqs[request.copies] = seq;
    request.sentAtMs[request.copies] = nowMs;
    ++request.copies;
    // A failed send is retried like a lost datagram.
    ZEP_SendTo(exchange->sockets[request.socket].sock, packet, length, &request.destination);
    Emit(exchange, NATREPORT_EVENT_SENT, index);
}

// The time from a request's last copy to its next, on the timer as it stands now, so that a
// round trip measured meanwhile takes effect at once. A request that waits for its answer backs
// off to twice the timeout; one judged by its absence keeps one timeout between copies, as its
// copies are the samples its verdict rests on and must fit in the budget.
uint32_t CopyInterval(const ReportExchange &exchange, const ReportRequest &request)
{
    if (request.gapMs != 0)
        return request.gapMs;
    const uint32_t rto = exchange.paths[request.path].rtoMs;
    return request.absenceCopies > 0 || request.copies < 2 ? rto : 2 * rto;
}

// Marks the requests to the destination of an ICMP port unreachable as refused, once the copy it
// quotes is one of theirs.
bool HandleError(ReportExchange *exchange, int socket, const ZEP_SocketError &error)
{
    if (error.kind != ZEP_SOCKET_ERROR_PORT_UNREACHABLE)
        return false;
    const WireCursor cursor = {error.payload, size_t(error.payloadLength)};
    uint32_t seq = 0;
    if (!read_be32(cursor, NAT_OFFSET_SEQ, &seq))
        return false;
    // The quoted copy's STUN transaction id, when it quotes that much.
    const bool quotesId = size_t(error.payloadLength) >= STUN_HEADER_SIZE;
    const uint8_t *id = error.payload + (STUN_HEADER_SIZE - STUN_ID_SIZE);
    const NatReportEndpoint destination = ReportEndpointOf(error.destination);
    bool changed = false;
    for (int i = 0; i < exchange->requestCount; ++i) {
        ReportRequest &request = exchange->requests[i];
        int copy = 0;
        const bool ours = request.protocol == NATREPORT_PROTOCOL_STUN
                              ? quotesId && HasStunId(request, id, &copy)
                              : HasSeq(request, seq, &copy);
        if (request.socket != socket || RequestDone(request) ||
            !ReportSameEndpoint(request.destinationEndpoint, destination) || !ours)
            continue;
        request.refused = true;
        changed = true;
    }
    return changed;
}

// The bookkeeping of an accepted answer.
void Accept(ReportExchange *exchange, int index, int copy, const NatReportEndpoint &source,
            uint64_t nowMs)
{
    ReportRequest &request = exchange->requests[index];
    request.answered = true;
    request.source = source;
    request.rttMs = uint32_t(nowMs - request.sentAtMs[0]);
    request.answeredCopy = copy;
    if (!exchange->staleReads)
        SampleRtt(&exchange->paths[request.path], nowMs - request.sentAtMs[copy]);
    exchange->copiesLost += uint32_t(copy);
    exchange->copiesAnswered += 1;
    Emit(exchange, NATREPORT_EVENT_ANSWER, index);
}

// Something from a request's destination that is no answer of either protocol: the requests that
// expect that source on this socket learn that whatever listens there speaks neither.
bool NoteForeign(ReportExchange *exchange, int socket, const NatReportEndpoint &source)
{
    bool changed = false;
    for (int i = 0; i < exchange->requestCount; ++i) {
        ReportRequest &request = exchange->requests[i];
        if (request.listenSocket != socket || request.foreign || RequestDone(request) ||
            !ReportSameEndpoint(source, request.expectFrom))
            continue;
        request.foreign = true;
        changed = true;
    }
    return changed;
}

bool ListsAttribute(const StunMessage &message, uint16_t type)
{
    for (size_t i = 0; i < message.unknownAttributeCount && i < STUN_MAX_LISTED; ++i)
        if (message.unknownAttributes[i] == type)
            return true;
    return false;
}

bool HandleStun(ReportExchange *exchange, int socket, const uint8_t *buffer, int length,
                const NatReportEndpoint &source, uint64_t nowMs)
{
    StunMessage message;
    if (StunParse(buffer, size_t(length), &message) != STUN_PARSE_OK)
        return NoteForeign(exchange, socket, source);
    if (message.classic ||
        (message.type != STUN_BINDING_SUCCESS && message.type != STUN_BINDING_ERROR))
        return false;
    const uint8_t *id = message.transaction + (STUN_TRANSACTION_SIZE - STUN_ID_SIZE);
    for (int i = 0; i < exchange->requestCount; ++i) {
        ReportRequest &request = exchange->requests[i];
        int copy = 0;
        // A refusal comes back to the socket that asked, also when the answer would have gone
        // to another one.
        const bool ours = request.listenSocket == socket ||
                          (message.type == STUN_BINDING_ERROR && request.socket == socket);
        if (request.protocol != NATREPORT_PROTOCOL_STUN || !ours || RequestDone(request) ||
            !HasStunId(request, id, &copy))
            continue;
        if (!ReportSameEndpoint(source, request.expectFrom)) {
            // Only the server knows the id: it answered from where it should not.
            request.misdirected = true;
            request.misdirectedFrom = source;
            return true;
        }
        if (message.type == STUN_BINDING_ERROR) {
            ReportProtocolEntry *entry = ProtocolEntryOf(exchange, request.destinationEndpoint);
            if (message.errorCode == STUN_ERROR_UNKNOWN_ATTRIBUTE &&
                ListsAttribute(message, STUN_ATTR_PADDING) && entry != nullptr &&
                request.padded[copy] && request.copies < REPORT_MAX_COPIES) {
                // Ask again at once, without PADDING, as this server wants it; so does every
                // request that left padded before the first refusal came back.
                entry->noPadding = true;
                SendCopy(exchange, i, nowMs);
                return false;
            }
            request.rejected = true;
            request.errorCode = message.errorCode;
            return true;
        }
        const StunAddress &seen = (message.present & STUN_HAS_XOR_MAPPED_ADDRESS) != 0
                                      ? message.xorMappedAddress
                                      : message.mappedAddress;
        const NatReportEndpoint mapped = EndpointOfStun(exchange->family, seen);
        if (!mapped.known)
            return NoteForeign(exchange, socket, source);
        NatAnswerInfo info = {};
        SetText(info.client.address, mapped.address);
        info.client.port = mapped.port;
        const StunAddress &other = (message.present & STUN_HAS_OTHER_ADDRESS) != 0
                                       ? message.otherAddress
                                       : message.changedAddress;
        const NatReportEndpoint otherEndpoint = EndpointOfStun(exchange->family, other);
        if ((message.present & (STUN_HAS_OTHER_ADDRESS | STUN_HAS_CHANGED_ADDRESS)) != 0 &&
            otherEndpoint.known && otherEndpoint.port != 0) {
            info.hasOther = true;
            info.otherHasAddress = true;
            SetText(info.other.address, otherEndpoint.address);
            info.other.port = otherEndpoint.port;
        }
        if ((message.present & STUN_HAS_RESPONSE_ORIGIN) != 0)
            request.origin = EndpointOfStun(exchange->family, message.responseOrigin);
        request.info = info;
        request.mapped = mapped;
        Accept(exchange, i, copy, source, nowMs);
        return true;
    }
    return false;
}

bool HandleDatagram(ReportExchange *exchange, int socket, uint8_t *buffer, int length,
                    const ZEP_Inet_Addr &from, uint64_t nowMs)
{
    const WireCursor cursor = {buffer, size_t(length)};
    const NatReportEndpoint source = ReportEndpointOf(from);
    if (StunIdentify(buffer, size_t(length)))
        return HandleStun(exchange, socket, buffer, length, source, nowMs);
    uint32_t seq = 0, cmd = 0;
    if (!NatReadHeaderWords(cursor, &seq, &cmd))
        return NoteForeign(exchange, socket, source);
    for (int i = 0; i < exchange->requestCount; ++i) {
        ReportRequest &request = exchange->requests[i];
        int copy = 0;
        if (request.protocol != NATREPORT_PROTOCOL_NATPROBE || request.listenSocket != socket ||
            request.answered || !HasSeq(request, seq, &copy))
            continue;
        if (request.kind == REPORT_KIND_HAIRPIN) {
            // The datagram itself comes back: whatever source the NAT gave it is the finding.
            if (cmd != NAT_CMD_MAP_REQ)
                return false;
        } else {
            if (cmd != NAT_CMD_RSP || !ReportSameEndpoint(source, request.expectFrom))
                return false;
            // The body ends at its first zero byte; the buffer always holds one behind it.
            buffer[length] = 0;
            NatAnswerInfo info;
            if (length <= int(NAT_HEADER_SIZE) ||
                ParseNatAnswerInfo(reinterpret_cast<const char *>(buffer + NAT_HEADER_SIZE),
                                   &info) != 1)
                return false;
            const NatReportEndpoint mapped =
                ReportEndpointFromText(exchange->family, info.client.address, info.client.port);
            if (!mapped.known)
                return false;
            request.info = info;
            request.mapped = mapped;
        }
        Accept(exchange, i, copy, source, nowMs);
        return true;
    }
    return false;
}

bool ReadSocket(ReportExchange *exchange, int socket)
{
    const ZEP_SOCKET sock = exchange->sockets[socket].sock;
    bool changed = false;
    for (int read = 0; read < kReadsPerSocket && !exchange->cancelled; ++read) {
        ZEP_SocketError error;
        for (int e = 0; e < kErrorsPerSocket && ZEP_RecvError(sock, &error) == 1; ++e)
            changed |= HandleError(exchange, socket, error);
        uint8_t buffer[REPORT_RECEIVE_SIZE + 1];
        ZEP_Inet_Addr from;
        const int length = ZEP_RecvFrom(sock, buffer, int(REPORT_RECEIVE_SIZE), &from);
        if (length < 0) {
            // A receive fails once for each queued ICMP error; anything else ends the reading.
            if (ZEP_GetLastSocketError() == ZEP_WouldBlockError())
                break;
            continue;
        }
        changed |= HandleDatagram(exchange, socket, buffer, length, from, ReportNowMs());
    }
    return changed;
}

// A destination that refused one request refuses them all: nothing listens there. The hairpin
// datagram goes to the host's own public endpoint, which no refusal of a server's says anything
// about. True when a request was newly refused.
bool SpreadRefusals(ReportExchange *exchange)
{
    bool changed = false;
    for (int i = 0; i < exchange->requestCount; ++i) {
        const ReportRequest &refused = exchange->requests[i];
        if (!refused.refused)
            continue;
        for (int j = 0; j < exchange->requestCount; ++j) {
            ReportRequest &other = exchange->requests[j];
            if (other.answered || other.refused || other.kind == REPORT_KIND_HAIRPIN ||
                !ReportSameEndpoint(other.destinationEndpoint, refused.destinationEndpoint))
                continue;
            other.refused = true;
            changed = true;
        }
    }
    return changed;
}

} // namespace

int ReportNumericFamily(const char *text)
{
    unsigned char raw[16];
    if (Numeric(AF_INET, text, raw))
        return AF_INET;
    if (Numeric(AF_INET6, text, raw))
        return AF_INET6;
    return 0;
}

bool ReportNumericAddr(int family, const char *text, int port, ZEP_Inet_Addr *addr)
{
    unsigned char raw[16];
    return Numeric(family, text, raw) && ZEP_MakeAddrByString(family, text, port, addr) == 0;
}

bool ReportResolve(const char *host, int port, int family, ZEP_Inet_Addr *addr, int *resolvedFamily)
{
    const int families[] = {AF_INET, AF_INET6};
    for (int candidate : families) {
        if (family != 0 && family != candidate)
            continue;
        if (ZEP_MakeAddrByString(candidate, host, port, addr) == 0) {
            *resolvedFamily = candidate;
            return true;
        }
    }
    return false;
}

NatReportEndpoint ReportEndpointOf(const ZEP_Inet_Addr &addr)
{
    NatReportEndpoint endpoint = {};
    int port = 0;
    if (ZEP_AddrToString(&addr, endpoint.address, sizeof endpoint.address, &port) != 0)
        return NatReportEndpoint();
    endpoint.known = true;
    endpoint.port = uint16_t(port);
    return endpoint;
}

NatReportEndpoint ReportEndpointFromText(int family, const char *text, uint16_t port)
{
    unsigned char raw[16];
    NatReportEndpoint endpoint = {};
    if (!Numeric(family, text, raw) ||
        inet_ntop(family, raw, endpoint.address, sizeof endpoint.address) == nullptr)
        return NatReportEndpoint();
    endpoint.known = true;
    endpoint.port = port;
    return endpoint;
}

bool ReportSameAddress(const NatReportEndpoint &a, const NatReportEndpoint &b)
{
    return a.known && b.known && strcmp(a.address, b.address) == 0;
}

bool ReportSameEndpoint(const NatReportEndpoint &a, const NatReportEndpoint &b)
{
    return ReportSameAddress(a, b) && a.port == b.port;
}

bool ReportAddrOf(int family, const NatReportEndpoint &endpoint, ZEP_Inet_Addr *addr)
{
    return endpoint.known && ReportNumericAddr(family, endpoint.address, endpoint.port, addr);
}

ZEP_SOCKET ReportOpenSocket(int family, const ZEP_Inet_Addr &local, bool wildcard,
                            const ZEP_Inet_Addr &server, NatReportEndpoint *bound)
{
    const ZEP_SOCKET sock = ZEP_CreateSocket(family, SOCK_DGRAM, 0);
    if (sock == ZEP_INVALID_SOCKET)
        return sock;
    ZEP_Inet_Addr name;
    if (ZEP_Bind(sock, &local) != 0 || ZEP_SetNonBlocking(sock, 1) != 0 ||
        ZEP_EnableErrorQueue(sock) != 0 || ZEP_GetSockName(sock, &name) != 0) {
        ZEP_CloseSocket(sock, 0);
        return ZEP_INVALID_SOCKET;
    }
    *bound = ReportEndpointOf(name);
    if (wildcard) {
        // The wildcard is no address a server can see: the address the system sends from is.
        ZEP_Inet_Addr source;
        if (ZEP_GetRouteSource(&server, &source) == 0) {
            const NatReportEndpoint route = ReportEndpointOf(source);
            if (route.known)
                SetText(bound->address, route.address);
        }
    }
    return sock;
}

void ExchangeInit(ReportExchange *exchange, int family)
{
    // Field by field: the arrays are filled as sockets and requests are added.
    exchange->family = family;
    exchange->socketCount = 0;
    exchange->requestCount = 0;
    exchange->sendOrder = 0;
    exchange->pathCount = 0;
    exchange->copiesLost = 0;
    exchange->copiesAnswered = 0;
    exchange->lastWaitEndMs = ReportNowMs();
    exchange->staleReads = false;
    exchange->protocolCount = 0;
    exchange->onEvent = nullptr;
    exchange->context = nullptr;
    exchange->cancelled = false;
    exchange->randomFailed = false;
    for (ReportSocket &socket : exchange->sockets)
        socket.sock = ZEP_INVALID_SOCKET;
}

void ExchangeClose(ReportExchange *exchange)
{
    for (int i = 0; i < exchange->socketCount; ++i)
        ExchangeCloseSocket(exchange, i);
}

int ExchangeAddSocket(ReportExchange *exchange, int test, const ZEP_Inet_Addr &local, bool wildcard,
                      const ZEP_Inet_Addr &server)
{
    if (exchange->socketCount >= REPORT_MAX_SOCKETS)
        return -1;
    ReportSocket &socket = exchange->sockets[exchange->socketCount];
    socket.test = test;
    socket.sock = ReportOpenSocket(exchange->family, local, wildcard, server, &socket.local);
    if (socket.sock == ZEP_INVALID_SOCKET)
        return -1;
    return exchange->socketCount++;
}

void ExchangeCloseSocket(ReportExchange *exchange, int socket)
{
    if (socket < 0 || socket >= exchange->socketCount)
        return;
    ReportSocket &entry = exchange->sockets[socket];
    if (entry.sock != ZEP_INVALID_SOCKET)
        ZEP_CloseSocket(entry.sock, 0);
    entry.sock = ZEP_INVALID_SOCKET;
}

bool ExchangeSetProtocol(ReportExchange *exchange, const NatReportEndpoint &server, int protocol)
{
    for (int i = 0; i < exchange->protocolCount; ++i) {
        ReportProtocolEntry &entry = exchange->protocols[i];
        if (ReportSameEndpoint(entry.server, server)) {
            entry.protocol = protocol;
            return true;
        }
    }
    if (exchange->protocolCount >= REPORT_MAX_PROTOCOLS || !server.known)
        return false;
    exchange->protocols[exchange->protocolCount++] = {server, protocol, false};
    return true;
}

int ExchangeProtocolOf(const ReportExchange &exchange, const NatReportEndpoint &destination)
{
    const int index = ProtocolIndexOf(exchange, destination);
    return index >= 0 ? exchange.protocols[index].protocol : int(NATREPORT_PROTOCOL_NATPROBE);
}

int ExchangeStart(ReportExchange *exchange, int test, int socket, int listenSocket, uint32_t kind,
                  const ZEP_Inet_Addr &destination, const NatReportEndpoint &expectFrom,
                  int absenceCopies, uint16_t answerPort, uint32_t gapMs)
{
    if (exchange->requestCount >= REPORT_MAX_REQUESTS || socket < 0 || listenSocket < 0 ||
        exchange->sockets[socket].sock == ZEP_INVALID_SOCKET)
        return -1;
    const int index = exchange->requestCount++;
    ReportRequest &request = exchange->requests[index];
    request = ReportRequest();
    request.test = test;
    request.path = PathFor(exchange, ReportEndpointOf(destination));
    request.socket = socket;
    request.listenSocket = listenSocket;
    request.kind = kind;
    request.answerPort = answerPort;
    request.destination = destination;
    request.destinationEndpoint = ReportEndpointOf(destination);
    request.protocol = kind == REPORT_KIND_HAIRPIN
                           ? int(NATREPORT_PROTOCOL_NATPROBE)
                           : ExchangeProtocolOf(*exchange, request.destinationEndpoint);
    request.expectFrom = expectFrom;
    request.absenceCopies = absenceCopies;
    request.maxCopies = absenceCopies > 0 ? REPORT_MAX_COPIES : REPORT_PRESENCE_COPIES;
    request.gapMs = gapMs;
    SendCopy(exchange, index, ReportNowMs());
    return index;
}

bool RequestDone(const ReportRequest &request)
{
    return request.answered || request.refused || request.absent || request.inconclusive ||
           request.misdirected || request.rejected;
}

int AbsenceCopies(uint32_t copiesLost, uint32_t copiesAnswered, int minimum)
{
    // The loss of a round trip as this exchange saw it: of the copies up to each answered one,
    // those that went without an answer, and one lost copy more, so that a few lucky answers do
    // not read as a path that never loses.
    const int blind = minimum > REPORT_BLIND_ABSENCE_COPIES ? minimum : REPORT_BLIND_ABSENCE_COPIES;
    if (copiesAnswered == 0)
        return blind;
    const double loss = double(copiesLost + 1) / double(copiesLost + copiesAnswered + 1);
    int needed = 0;
    double missed = 1;
    while ((needed < minimum || missed > REPORT_ABSENCE_ERROR) && needed <= REPORT_MAX_COPIES) {
        missed *= loss;
        ++needed;
    }
    // A path that has lost nothing yet needs no more than one that has shown nothing: with a
    // single answer, the lost copy counted against it would ask for more than the blind count.
    return copiesLost == 0 && needed > blind ? blind : needed;
}

uint32_t ExchangeRto(const ReportExchange &exchange, const NatReportEndpoint &destination)
{
    const int found = FindPath(exchange, destination);
    return found >= 0 ? exchange.paths[found].rtoMs : SeedPath(exchange, destination).rtoMs;
}

uint64_t ExchangeTick(ReportExchange *exchange, uint64_t nowMs)
{
    uint64_t next = SpreadRefusals(exchange) ? nowMs : UINT64_MAX;
    for (int i = 0; i < exchange->requestCount && !exchange->cancelled; ++i) {
        ReportRequest &request = exchange->requests[i];
        if (RequestDone(request) || exchange->sockets[request.socket].sock == ZEP_INVALID_SOCKET)
            continue;
        // An absence needs more copies on a path that loses them.
        const int needed = request.absenceCopies > 0
                               ? AbsenceCopies(exchange->copiesLost, exchange->copiesAnswered,
                                               request.absenceCopies)
                               : request.maxCopies;
        const int copies = needed < request.maxCopies ? needed : request.maxCopies;
        if (request.copies < copies) {
            uint64_t due = request.sentAtMs[request.copies - 1] + CopyInterval(*exchange, request);
            if (nowMs >= due) {
                SendCopy(exchange, i, nowMs);
                due = nowMs + CopyInterval(*exchange, request);
            }
            if (request.copies < copies) {
                next = due < next ? due : next;
                continue;
            }
        }
        // Given up once the last copy had a full timeout to come back, and the copies spread
        // over at least three round trips of their destination, or over
        // REPORT_UNMEASURED_SPREAD_MS toward one that never answered: absent when that many
        // copies prove it, else inconclusive.
        const ReportPath &path = exchange->paths[request.path];
        const uint64_t last = request.sentAtMs[request.copies - 1];
        uint64_t due = last + path.rtoMs;
        const uint64_t spread =
            request.sentAtMs[0] +
            (path.haveRtt ? uint64_t(3 * path.srttMs) : uint64_t(REPORT_UNMEASURED_SPREAD_MS));
        due = spread > due ? spread : due;
        if (nowMs >= due) {
            if (request.copies >= needed)
                request.absent = true;
            else
                request.inconclusive = true;
            // The caller looks at the news before it waits again.
            next = nowMs;
        } else
            next = due < next ? due : next;
    }
    return next;
}

bool ExchangeWait(ReportExchange *exchange, uint64_t untilMs)
{
    ZEP_FdSet set;
    ZEP_FdZero(&set);
    int open = 0;
    for (int i = 0; i < exchange->socketCount; ++i) {
        if (exchange->sockets[i].sock == ZEP_INVALID_SOCKET)
            continue;
        ++open;
        ZEP_FdAdd(&set, exchange->sockets[i].sock);
    }
    const uint64_t now = ReportNowMs();
    bool changed = false;
    if (now - exchange->lastWaitEndMs > kStaleAfterMs) {
        exchange->staleReads = true;
        for (int i = 0; i < exchange->socketCount && !exchange->cancelled; ++i)
            if (exchange->sockets[i].sock != ZEP_INVALID_SOCKET)
                changed |= ReadSocket(exchange, i);
        exchange->staleReads = false;
        // The caller looks at the news before it waits.
        exchange->lastWaitEndMs = ReportNowMs();
        if (changed)
            return true;
    }
    uint64_t waitMs = untilMs > now ? untilMs - now : 0;
    if (open > ZEP_FD_SETSIZE && waitMs > kSweepMs)
        waitMs = kSweepMs;
    const ZEP_TimeVal limit = {int32_t(waitMs / 1000), int32_t(waitMs % 1000) * 1000};
    // With no socket open, the wait is a plain sleep.
    ZEP_Select(0, &set, nullptr, nullptr, &limit);
    for (int i = 0; i < exchange->socketCount && !exchange->cancelled; ++i)
        if (exchange->sockets[i].sock != ZEP_INVALID_SOCKET)
            changed |= ReadSocket(exchange, i);
    exchange->lastWaitEndMs = ReportNowMs();
    return changed;
}
