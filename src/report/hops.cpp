// The hop walk: map requests toward server 1 with the hop limit raised one step at a time. The
// routers that drop them answer with ICMP time exceeded, which the socket's error queue hands
// back with the start of the request, so each request's random seq word tells which hop it was.
// No privilege is needed.
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "proto/proto.h"
#include "report/layers.h"

namespace {

// Requests in flight at once: a few hops resolve per round trip, and each router still sees
// one expiry per round, well within the usual ICMP rate limits.
constexpr int kWindow = 5;
// Copies per hop (the request's hopCopies): under loss a copy or its error is lost now and then,
// and a hop stays silent only when every copy was. Each copy waits for its error twice the
// longest round trip seen so far (the longest wait before any was seen), within these bounds,
// before the next is sent (or before the hop counts as silent), so that all of them fit in the
// walk's deadline.
constexpr uint64_t kMinCopyWaitMs = 20;
constexpr uint64_t kMaxCopyWaitMs = 400;
// Once the destination answered, no hop is farther than its round trip: the last copy waits like
// the others, but this long at least, for a router slow to send its error.
constexpr uint64_t kMinLastCopyWaitMs = 100;
// After errors that carried too little of the request to say which hop they were for, the walk
// goes on one request at a time; it first waits this long so late errors of the parallel
// requests cannot be taken for the next one's.
constexpr uint64_t kQuietMs = kMaxCopyWaitMs;
// Datagrams and errors read per wake-up, so a flood cannot hold the walk past its deadline.
constexpr int kReadsPerWake = 64;

// Every seq word a hop sent: its copies, and those sent again after the walk went serial.
constexpr int kSeqsPerHop = kNatLayersMaxHopCopies * 2;

struct HopState {
    uint32_t seq[kSeqsPerHop];
    uint64_t seqSentMs[kSeqsPerHop];
    int seqCount;
    int copies;      // copies sent since the last reset
    uint64_t sentMs; // the last copy
    bool resolved;
};

struct Walk {
    Walk(const NatLayersRequest &walkRequest, NatLayersResult *walkResult)
        : request(walkRequest), result(walkResult)
    {
    }

    const NatLayersRequest &request;
    NatLayersResult *result;
    ZEP_SOCKET sock = ZEP_INVALID_SOCKET;
    HopState hops[NATREPORT_MAX_HOPS] = {};
    int destinationTtl = 0; // the lowest hop limit that reached the destination, 0: not yet
    bool serial = false;
    uint64_t quietUntilMs = 0;
    uint64_t longestRttMs = 0; // of the answers so far
    bool answered = false;     // any hop has answered
    NatReportEndpoint server = {};
    // A map request whose seq word is rewritten for each copy; the digest covers only the body.
    uint8_t packet[NAT_REPORT_PACKET_SIZE] = {};
    int packetLength = 0;
};

// Closes the walk's socket on every path.
struct SocketGuard {
    ZEP_SOCKET sock;
    ~SocketGuard()
    {
        if (sock != ZEP_INVALID_SOCKET)
            ZEP_CloseSocket(sock, 0);
    }
};

// The hop (1-based) that sent the seq word, 0 when none did; *sentMs is when.
int HopOfSeq(const Walk &walk, uint32_t seq, uint64_t *sentMs = nullptr)
{
    for (int i = 0; i < NATREPORT_MAX_HOPS; ++i) {
        for (int c = 0; c < walk.hops[i].seqCount; ++c) {
            if (walk.hops[i].seq[c] == seq) {
                if (sentMs != nullptr)
                    *sentMs = walk.hops[i].seqSentMs[c];
                return i + 1;
            }
        }
    }
    return 0;
}

uint32_t FreshSeq(Walk *walk)
{
    for (;;) {
        // From the system's source: the words must not be guessable from earlier ones.
        uint32_t seq = 0;
        ZEP_GetRandom(&seq, sizeof seq);
        if (seq != 0 && HopOfSeq(*walk, seq) == 0)
            return seq;
    }
}

// Sends one copy for the hop; false when the callback cancelled. A copy that could not be sent
// counts as sent, so the hop ends silent rather than being retried without end.
bool SendCopy(Walk *walk, int ttl, uint64_t now)
{
    HopState &hop = walk->hops[ttl - 1];
    const uint32_t seq = FreshSeq(walk);
    if (hop.seqCount < kSeqsPerHop) {
        hop.seq[hop.seqCount] = seq;
        hop.seqSentMs[hop.seqCount] = now;
        ++hop.seqCount;
    }
    write_be32(walk->packet + NAT_OFFSET_SEQ, seq);
    ++hop.copies;
    hop.sentMs = now;
    // An ICMP error that came back for an earlier request fails the next send once, with that
    // error (the error queue still keeps it), so a failed send is tried once more.
    if (ZEP_SetHopLimit(walk->sock, ttl) == 0 &&
        ZEP_SendTo(walk->sock, walk->packet, walk->packetLength, &walk->request.server1) < 0)
        ZEP_SendTo(walk->sock, walk->packet, walk->packetLength, &walk->request.server1);
    char text[64];
    snprintf(text, sizeof text, "hop limit %d", ttl);
    return !NatLayersEmit(walk->request, NATREPORT_EVENT_SENT, NATREPORT_TEST_HOPS, &walk->server,
                          text);
}

// How long a copy waits for its answer before the next is sent.
uint64_t CopyWaitMs(const Walk &walk)
{
    if (!walk.answered)
        return kMaxCopyWaitMs;
    const uint64_t wait = walk.longestRttMs * 2;
    return wait < kMinCopyWaitMs ? kMinCopyWaitMs : wait > kMaxCopyWaitMs ? kMaxCopyWaitMs : wait;
}

// How long the last copy for a hop waits before the hop counts as silent.
uint64_t LastCopyWaitMs(const Walk &walk)
{
    if (walk.destinationTtl == 0)
        return kMaxCopyWaitMs;
    const uint64_t wait = CopyWaitMs(walk);
    return wait > kMinLastCopyWaitMs ? wait : kMinLastCopyWaitMs;
}

// The hop answered: the router (or the destination) is who sent the error or the answer.
void Resolve(Walk *walk, int ttl, const ZEP_Inet_Addr &router, uint64_t sentMs, uint64_t now)
{
    NatReportHop &out = walk->result->hops[ttl - 1];
    if (!out.router.known) {
        NatLayersEndpointOf(router, &out.router);
        out.rttMs = static_cast<uint32_t>(now > sentMs ? now - sentMs : 0);
    }
    const uint64_t rtt = now > sentMs ? now - sentMs : 0;
    walk->longestRttMs = rtt > walk->longestRttMs ? rtt : walk->longestRttMs;
    walk->answered = true;
    walk->hops[ttl - 1].resolved = true;
}

void ReachedAt(Walk *walk, int ttl)
{
    if (walk->destinationTtl == 0 || ttl < walk->destinationTtl)
        walk->destinationTtl = ttl;
}

// The hop limits still to walk: up to the destination once it is known.
int Limit(const Walk &walk)
{
    return walk.destinationTtl != 0 ? walk.destinationTtl : NATREPORT_MAX_HOPS;
}

int Outstanding(const Walk &walk)
{
    int count = 0;
    for (int ttl = 1; ttl <= Limit(walk); ++ttl) {
        const HopState &hop = walk.hops[ttl - 1];
        count += hop.copies > 0 && !hop.resolved;
    }
    return count;
}

// Each hop still unanswered from the parallel phase is sent again, alone.
void GoSerial(Walk *walk, uint64_t now)
{
    walk->serial = true;
    walk->quietUntilMs = now + kQuietMs;
    for (HopState &hop : walk->hops) {
        if (hop.copies > 0 && !hop.resolved)
            hop.copies = 0;
    }
}

void OnError(Walk *walk, const ZEP_SocketError &error, uint64_t now)
{
    uint32_t magic = 0, seq = 0;
    const WireCursor quoted = {error.payload, static_cast<size_t>(error.payloadLength)};
    int ttl = 0;
    uint64_t sentMs = now;
    if (read_be32(quoted, NAT_OFFSET_MAGIC, &magic) && magic == NAT_PROBE_MAGIC &&
        read_be32(quoted, NAT_OFFSET_SEQ, &seq))
        ttl = HopOfSeq(*walk, seq, &sentMs);
    if (ttl == 0) {
        // Some routers quote only the UDP header. One request in flight is then the one it
        // was for; with several, the walk cannot tell and goes on one at a time.
        if (error.kind == ZEP_SOCKET_ERROR_OTHER || error.payloadLength >= int(NAT_OFFSET_SEQ) + 4)
            return;
        if (!walk->serial) {
            GoSerial(walk, now);
            return;
        }
        if (now < walk->quietUntilMs || Outstanding(*walk) != 1)
            return;
        for (int t = 1; t <= Limit(*walk) && ttl == 0; ++t) {
            if (walk->hops[t - 1].copies > 0 && !walk->hops[t - 1].resolved) {
                ttl = t;
                sentMs = walk->hops[t - 1].sentMs;
            }
        }
    }
    switch (error.kind) {
    case ZEP_SOCKET_ERROR_TIME_EXCEEDED:
        Resolve(walk, ttl, error.offender, sentMs, now);
        break;
    case ZEP_SOCKET_ERROR_PORT_UNREACHABLE:
    case ZEP_SOCKET_ERROR_UNREACHABLE:
        // The destination refused it, or a router cannot forward it further: either way the
        // path ends at that hop.
        Resolve(walk, ttl, error.offender, sentMs, now);
        ReachedAt(walk, ttl);
        break;
    default:
        break;
    }
}

void OnDatagram(Walk *walk, const uint8_t *data, int length, const ZEP_Inet_Addr &from,
                uint64_t now)
{
    const WireCursor wire = {data, static_cast<size_t>(length)};
    uint32_t magic = 0, fixedWord = 0, seq = 0, cmd = 0;
    if (!read_be32(wire, NAT_OFFSET_MAGIC, &magic) || magic != NAT_PROBE_MAGIC ||
        !read_be32(wire, NAT_OFFSET_FIXED_WORD, &fixedWord) || fixedWord != NAT_PROBE_FIXED_WORD ||
        !read_be32(wire, NAT_OFFSET_CMD, &cmd) || cmd != NAT_CMD_RSP ||
        !read_be32(wire, NAT_OFFSET_SEQ, &seq))
        return;
    uint64_t sentMs = now;
    const int ttl = HopOfSeq(*walk, seq, &sentMs);
    if (ttl == 0)
        return;
    Resolve(walk, ttl, from, sentMs, now);
    ReachedAt(walk, ttl);
}

void Drain(Walk *walk)
{
    const uint64_t now = NatLayersNowMs();
    for (int i = 0; i < kReadsPerWake; ++i) {
        ZEP_SocketError error;
        if (ZEP_RecvError(walk->sock, &error) != 1)
            break;
        OnError(walk, error, now);
    }
    for (int i = 0; i < kReadsPerWake; ++i) {
        uint8_t buffer[NAT_PACKET_SIZE];
        ZEP_Inet_Addr from;
        const int n = ZEP_RecvFrom(walk->sock, buffer, sizeof buffer, &from);
        if (n >= 0) {
            OnDatagram(walk, buffer, n, from, now);
            continue;
        }
        // With the error queue on, a receive also reports a queued error once; only an empty
        // queue ends the reads.
        if (ZEP_GetLastSocketError() == ZEP_WouldBlockError())
            break;
    }
}

// Sends what is due and marks hops silent whose last copy went unanswered; returns the time of
// the next timeout, or 0 when nothing is waiting. Sets *cancelled when the callback cancelled.
uint64_t Step(Walk *walk, uint64_t now, bool *cancelled)
{
    uint64_t next = 0;
    const auto wake = [&next](uint64_t at) {
        if (next == 0 || at < next)
            next = at;
    };
    if (walk->serial && now < walk->quietUntilMs) {
        wake(walk->quietUntilMs);
        return next;
    }
    const int window = walk->serial ? 1 : kWindow;
    const int copies = NatLayersClampCopies(walk->request.hopCopies, kNatLayersMaxHopCopies);
    const uint64_t copyWaitMs = CopyWaitMs(*walk);
    int outstanding = Outstanding(*walk);
    for (int ttl = 1; ttl <= Limit(*walk); ++ttl) {
        HopState &hop = walk->hops[ttl - 1];
        if (hop.resolved)
            continue;
        // The last copy waits the longest, so that a hop farther away than those that answered
        // first is still heard.
        const uint64_t waitMs = hop.copies < copies ? copyWaitMs : LastCopyWaitMs(*walk);
        if (hop.copies > 0 && now >= hop.sentMs + waitMs) {
            if (hop.copies >= copies) {
                hop.resolved = true;
                --outstanding;
                continue;
            }
            if (!SendCopy(walk, ttl, now)) {
                *cancelled = true;
                return 0;
            }
        } else if (hop.copies == 0 && outstanding < window) {
            if (!SendCopy(walk, ttl, now)) {
                *cancelled = true;
                return 0;
            }
            ++outstanding;
        }
        if (hop.copies > 0)
            wake(hop.sentMs + waitMs);
    }
    return next;
}

bool Done(const Walk &walk)
{
    for (int ttl = 1; ttl <= Limit(walk); ++ttl) {
        if (!walk.hops[ttl - 1].resolved)
            return false;
    }
    return true;
}

} // namespace

bool NatLayersWalkHops(const NatLayersRequest &request, NatLayersResult *result)
{
    Walk walk(request, result);
    int serverPort = 0;
    walk.server.known = ZEP_AddrToString(&request.server1, walk.server.address,
                                         sizeof walk.server.address, &serverPort) == 0;
    walk.server.port = static_cast<uint16_t>(serverPort);

    SocketGuard guard{ZEP_CreateSocket(request.family, SOCK_DGRAM, 0)};
    walk.sock = guard.sock;
    if (walk.sock == ZEP_INVALID_SOCKET || ZEP_Bind(walk.sock, &request.local) != 0 ||
        ZEP_EnableErrorQueue(walk.sock) != 0 || ZEP_SetNonBlocking(walk.sock, 1) != 0) {
        NatLayersWarn(result, NATREPORT_WARN_OTHER, "the hop walk could not open its socket");
        return true;
    }

    walk.packetLength = BuildNatReportPacket(walk.packet, 0, NAT_CMD_MAP_REQ, 0);
    bool cancelled = false;
    for (;;) {
        const uint64_t now = NatLayersNowMs();
        if (now >= request.deadlineMs)
            break;
        uint64_t next = Step(&walk, now, &cancelled);
        if (cancelled || Done(walk))
            break;
        if (next == 0 || next > request.deadlineMs)
            next = request.deadlineMs;
        const uint64_t waitMs = next > now ? next - now : 0;
        ZEP_FdSet set;
        ZEP_FdZero(&set);
        ZEP_FdAdd(&set, walk.sock);
        const ZEP_TimeVal limit = {static_cast<int32_t>(waitMs / 1000),
                                   static_cast<int32_t>(waitMs % 1000 * 1000)};
        if (ZEP_Select(0, &set, nullptr, nullptr, &limit) > 0)
            Drain(&walk);
    }

    // Hops past the destination reached it too and say nothing more; silent hops stay unknown.
    int highestSent = 0;
    for (int ttl = 1; ttl <= NATREPORT_MAX_HOPS; ++ttl) {
        if (walk.hops[ttl - 1].seqCount > 0)
            highestSent = ttl;
    }
    result->hopCount = walk.destinationTtl != 0 ? walk.destinationTtl : highestSent;
    for (int ttl = 1; ttl <= result->hopCount; ++ttl)
        result->hops[ttl - 1].ttl = ttl;
    for (int ttl = result->hopCount + 1; ttl <= NATREPORT_MAX_HOPS; ++ttl)
        result->hops[ttl - 1] = NatReportHop();
    return !cancelled;
}
