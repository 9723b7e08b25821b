// The hop walk: map requests toward server 1 with the hop limit raised one step at a time. The
// routers that drop them answer with ICMP time exceeded, which the socket's error queue hands
// back with the start of the request. Each hop limit sends from a socket of its own, so the port
// an error comes back to says which hop it is for, and the random seq word it quotes says which
// copy. No privilege is needed.
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "proto/proto.h"
#include "proto/stun.h"
#include "report/layers.h"

namespace {

// Requests in flight at once: a few hops resolve per round trip, and each router still sees
// one expiry per round, well within the usual ICMP rate limits.
constexpr int kWindow = 5;
// Each copy waits for its error twice the longest round trip seen so far (the longest wait before
// any was seen), within these bounds, before the next is sent (or before the hop counts as
// silent), so that all of them fit in the walk's deadline.
constexpr uint64_t kMinCopyWaitMs = 20;
constexpr uint64_t kMaxCopyWaitMs = 400;
// Once the destination answered, no hop is farther than its round trip: the last copy waits like
// the others, but this long at least, for a router slow to send its error.
constexpr uint64_t kMinLastCopyWaitMs = 100;
// Datagrams and errors read per socket and wake-up, so a flood cannot hold the walk past its
// deadline.
constexpr int kReadsPerWake = 64;
// Draws of the random source for one seq word before the walk gives up on the source.
constexpr int kRandomDraws = 8;
// The bytes of the request that an error must quote for its seq word to be read.
constexpr int kQuotedIdLength = NAT_OFFSET_SEQ + 4;

struct HopState {
    ZEP_SOCKET sock;                            // opened with the first copy
    uint64_t seqSentMs[kNatLayersMaxHopCopies]; // of each copy in probes[].seqs
    uint64_t sentMs;                            // the last copy
    bool resolved; // answered, or silent after its last copy: nothing more is sent
    bool proven;   // an error or answer quoted one of its seq words
    ZEP_Inet_Addr provenRouter;
    // Heard only through time exceeded that quoted too little of the request for its seq word:
    // believed at the end unless the walk saw forged errors.
    bool heardShort;
    ZEP_Inet_Addr shortRouter;
    uint32_t shortRttMs;
    bool shortConflict; // such errors named different routers, or one other than the proven one
};

struct Walk {
    Walk(const NatLayersRequest &walkRequest, NatLayersResult *walkResult)
        : request(walkRequest), result(walkResult)
    {
        for (HopState &hop : hops)
            hop.sock = ZEP_INVALID_SOCKET;
        for (ZEP_SOCKET &decoy : decoys)
            decoy = ZEP_INVALID_SOCKET;
    }
    ~Walk()
    {
        for (const HopState &hop : hops) {
            if (hop.sock != ZEP_INVALID_SOCKET)
                ZEP_CloseSocket(hop.sock, 0);
        }
        for (const ZEP_SOCKET decoy : decoys) {
            if (decoy != ZEP_INVALID_SOCKET)
                ZEP_CloseSocket(decoy, 0);
        }
    }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    const NatLayersRequest &request;
    NatLayersResult *result;
    NatHopProbe probes[NATREPORT_MAX_HOPS] = {};
    HopState hops[NATREPORT_MAX_HOPS] = {};
    // Sockets that send nothing: no router has a reason to send them an error.
    ZEP_SOCKET decoys[kNatLayersHopDecoys];
    bool forged = false;       // a decoy was sent an error
    int destinationTtl = 0;    // the lowest hop limit that reached the destination, 0: not yet
    uint64_t longestRttMs = 0; // of the proven answers so far
    bool answered = false;     // any hop has proven answered
    NatReportEndpoint server = {};
    // A map request whose seq word is rewritten for each copy; the digest covers only the body.
    uint8_t packet[NAT_REPORT_PACKET_SIZE] = {};
    int packetLength = 0;
    // In STUN, the rest of every copy's transaction id after its seq word, drawn once.
    uint8_t stunIdTail[STUN_ID_SIZE - sizeof(uint32_t)] = {};
};

// A socket bound to the walk's local address at a port of the system's choice, with its error
// queue on; ZEP_INVALID_SOCKET when it cannot be had. *port is the port.
ZEP_SOCKET OpenSocket(const NatLayersRequest &request, uint16_t *port)
{
    const ZEP_SOCKET sock = ZEP_CreateSocket(request.family, SOCK_DGRAM, 0);
    if (sock == ZEP_INVALID_SOCKET)
        return sock;
    ZEP_Inet_Addr bound;
    int boundPort = 0;
    char text[NATREPORT_ADDRESS_SIZE];
    if (ZEP_Bind(sock, &request.local) != 0 || ZEP_EnableErrorQueue(sock) != 0 ||
        ZEP_SetNonBlocking(sock, 1) != 0 || ZEP_GetSockName(sock, &bound) != 0 ||
        ZEP_AddrToString(&bound, text, sizeof text, &boundPort) != 0 || boundPort <= 0) {
        ZEP_CloseSocket(sock, 0);
        return ZEP_INVALID_SOCKET;
    }
    *port = static_cast<uint16_t>(boundPort);
    return sock;
}

bool SeqSent(const Walk &walk, uint32_t seq)
{
    for (const NatHopProbe &probe : walk.probes) {
        for (int c = 0; c < probe.seqCount; ++c) {
            if (probe.seqs[c] == seq)
                return true;
        }
    }
    return false;
}

// A seq word from the system's source, never 0 and never one sent before; false when the source
// failed every draw.
bool FreshSeq(const Walk &walk, uint32_t *seq)
{
    for (int draw = 0; draw < kRandomDraws; ++draw) {
        // The words must not be guessable from earlier ones.
        uint32_t drawn = 0;
        if (ReportRandom(&drawn) && !SeqSent(walk, drawn)) {
            *seq = drawn;
            return true;
        }
    }
    return false;
}

enum SendResult { SEND_DONE, SEND_CANCELLED, SEND_NO_RANDOM };

// Sends one copy for the hop. A copy that could not be sent counts as sent, so the hop ends
// silent rather than being retried without end; so does a hop whose socket cannot be opened.
SendResult SendCopy(Walk *walk, int ttl, int copies, uint64_t now)
{
    HopState &hop = walk->hops[ttl - 1];
    NatHopProbe &probe = walk->probes[ttl - 1];
    uint32_t seq = 0;
    if (!FreshSeq(*walk, &seq))
        return SEND_NO_RANDOM;
    hop.sentMs = now;
    if (hop.sock == ZEP_INVALID_SOCKET)
        hop.sock = OpenSocket(walk->request, &probe.port);
    if (hop.sock == ZEP_INVALID_SOCKET) {
        probe.seqCount = copies;
        return SEND_DONE;
    }
    hop.seqSentMs[probe.seqCount] = now;
    probe.seqs[probe.seqCount++] = seq;
    if (walk->request.stun) {
        // FINGERPRINT covers the id: the request is written anew.
        uint8_t id[STUN_ID_SIZE];
        write_be32(id, seq);
        memcpy(id + sizeof(uint32_t), walk->stunIdTail, sizeof walk->stunIdTail);
        walk->packetLength =
            int(StunBuildBindingRequest(walk->packet, sizeof walk->packet, id, 0, 0, 0));
    } else {
        write_be32(walk->packet + NAT_OFFSET_SEQ, seq);
    }
    // An ICMP error that came back for an earlier copy fails the next send once, with that
    // error (the error queue still keeps it), so a failed send is tried once more.
    if (ZEP_SetHopLimit(hop.sock, ttl) == 0 &&
        ZEP_SendTo(hop.sock, walk->packet, walk->packetLength, &walk->request.server1) < 0)
        ZEP_SendTo(hop.sock, walk->packet, walk->packetLength, &walk->request.server1);
    char text[64];
    snprintf(text, sizeof text, "hop limit %d", ttl);
    return NatLayersEmit(walk->request, NATREPORT_EVENT_SENT, NATREPORT_TEST_HOPS, &walk->server,
                         text)
               ? SEND_CANCELLED
               : SEND_DONE;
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

bool SameAddress(const ZEP_Inet_Addr &a, const ZEP_Inet_Addr &b)
{
    int sameAddress = 0, samePort = 0;
    return ZEP_CompareAddr(&a, &b, &sameAddress, &samePort) == 0 && sameAddress == 1;
}

// The hop answered with one of its seq words: the router (or the destination) is who sent the
// error or the answer. It outranks what short-quoted errors said.
void Prove(Walk *walk, int ttl, const ZEP_Inet_Addr &router, uint64_t sentMs, uint64_t now)
{
    HopState &hop = walk->hops[ttl - 1];
    NatReportHop &out = walk->result->hops[ttl - 1];
    const uint64_t rtt = now > sentMs ? now - sentMs : 0;
    if (!hop.proven) {
        NatLayersEndpointOf(router, &out.router);
        out.rttMs = static_cast<uint32_t>(rtt);
        hop.provenRouter = router;
    }
    if (hop.heardShort && !SameAddress(hop.shortRouter, router))
        hop.shortConflict = true;
    hop.proven = true;
    hop.resolved = true;
    walk->longestRttMs = rtt > walk->longestRttMs ? rtt : walk->longestRttMs;
    walk->answered = true;
}

// A time exceeded that quoted too little to name a copy: the hop sends no more copies, but its
// last one is still waited for, as an error that names it may yet come; what it said waits for
// the end of the walk. It moves no timer, so that a forger cannot shorten the waits.
void HearShort(Walk *walk, int ttl, const ZEP_Inet_Addr &router, uint64_t now)
{
    HopState &hop = walk->hops[ttl - 1];
    if (!hop.heardShort) {
        hop.heardShort = true;
        hop.shortRouter = router;
        hop.shortRttMs = static_cast<uint32_t>(now > hop.sentMs ? now - hop.sentMs : 0);
    } else if (!SameAddress(hop.shortRouter, router)) {
        hop.shortConflict = true;
    }
    if (hop.proven && !SameAddress(hop.provenRouter, router))
        hop.shortConflict = true;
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
        count += walk.probes[ttl - 1].seqCount > 0 && !hop.resolved;
    }
    return count;
}

void OnError(Walk *walk, uint16_t port, const ZEP_SocketError &error, uint64_t now)
{
    const NatHopErrorMatch match =
        NatLayersMatchHopError(walk->probes, NATREPORT_MAX_HOPS, walk->request.server1, port, error,
                               walk->request.stun ? walk->packet : nullptr);
    if (match.ttl == 0)
        return;
    if (!match.bySeq) {
        // Only a router's expiry is taken from so little: an unreachable could end the walk.
        if (error.kind == ZEP_SOCKET_ERROR_TIME_EXCEEDED)
            HearShort(walk, match.ttl, error.offender, now);
        return;
    }
    const uint64_t sentMs = walk->hops[match.ttl - 1].seqSentMs[match.copy];
    switch (error.kind) {
    case ZEP_SOCKET_ERROR_TIME_EXCEEDED:
        Prove(walk, match.ttl, error.offender, sentMs, now);
        break;
    case ZEP_SOCKET_ERROR_PORT_UNREACHABLE:
    case ZEP_SOCKET_ERROR_UNREACHABLE:
        // The destination refused it, or a router cannot forward it further: either way the
        // path ends at that hop.
        Prove(walk, match.ttl, error.offender, sentMs, now);
        ReachedAt(walk, match.ttl);
        break;
    default:
        break;
    }
}

void OnDatagram(Walk *walk, int ttl, const uint8_t *data, int length, const ZEP_Inet_Addr &from,
                uint64_t now)
{
    const WireCursor wire = {data, static_cast<size_t>(length)};
    uint32_t seq = 0, cmd = 0;
    if (walk->request.stun) {
        // The seq word is the first word of the transaction id, where natprobed's stands.
        StunMessage message;
        if (StunParse(data, size_t(length), &message) != STUN_PARSE_OK || message.classic ||
            message.type != STUN_BINDING_SUCCESS || !read_be32(wire, NAT_OFFSET_SEQ, &seq))
            return;
    } else if (!NatReadHeaderWords(wire, &seq, &cmd) || cmd != NAT_CMD_RSP) {
        return;
    }
    const NatHopProbe &probe = walk->probes[ttl - 1];
    for (int c = 0; c < probe.seqCount; ++c) {
        if (probe.seqs[c] == seq) {
            Prove(walk, ttl, from, walk->hops[ttl - 1].seqSentMs[c], now);
            ReachedAt(walk, ttl);
            return;
        }
    }
}

// Reads what a hop's socket holds.
void DrainHop(Walk *walk, int ttl, uint64_t now)
{
    const ZEP_SOCKET sock = walk->hops[ttl - 1].sock;
    for (int i = 0; i < kReadsPerWake; ++i) {
        ZEP_SocketError error;
        if (ZEP_RecvError(sock, &error) != 1)
            break;
        OnError(walk, walk->probes[ttl - 1].port, error, now);
    }
    for (int i = 0; i < kReadsPerWake; ++i) {
        uint8_t buffer[NAT_PACKET_SIZE];
        ZEP_Inet_Addr from;
        const int n = ZEP_RecvFrom(sock, buffer, sizeof buffer, &from);
        if (n >= 0) {
            OnDatagram(walk, ttl, buffer, n, from, now);
            continue;
        }
        // With the error queue on, a receive also reports a queued error once; only an empty
        // queue ends the reads.
        if (ZEP_GetLastSocketError() == ZEP_WouldBlockError())
            break;
    }
}

// Any error at all on a socket that sent nothing was forged.
void DrainDecoys(Walk *walk)
{
    for (const ZEP_SOCKET decoy : walk->decoys) {
        for (int i = 0; i < kReadsPerWake; ++i) {
            ZEP_SocketError error;
            if (ZEP_RecvError(decoy, &error) != 1)
                break;
            walk->forged = true;
        }
    }
}

void Drain(Walk *walk)
{
    const uint64_t now = ReportNowMs();
    for (int ttl = 1; ttl <= NATREPORT_MAX_HOPS; ++ttl) {
        if (walk->hops[ttl - 1].sock != ZEP_INVALID_SOCKET)
            DrainHop(walk, ttl, now);
    }
    DrainDecoys(walk);
}

// Sends what is due and marks hops silent whose last copy went unanswered; returns the time of
// the next timeout, or 0 when nothing is waiting. *stop says why the walk must end at once.
uint64_t Step(Walk *walk, uint64_t now, SendResult *stop)
{
    uint64_t next = 0;
    const auto wake = [&next](uint64_t at) {
        if (next == 0 || at < next)
            next = at;
    };
    const int copies = NatLayersClampCopies(walk->request.hopCopies, kNatLayersMaxHopCopies);
    const uint64_t copyWaitMs = CopyWaitMs(*walk);
    int outstanding = Outstanding(*walk);
    for (int ttl = 1; ttl <= Limit(*walk); ++ttl) {
        HopState &hop = walk->hops[ttl - 1];
        const int sent = walk->probes[ttl - 1].seqCount;
        if (hop.resolved)
            continue;
        // The last copy waits the longest, so that a hop farther away than those that answered
        // first is still heard.
        const bool last = sent >= copies || hop.heardShort;
        const uint64_t waitMs = last ? LastCopyWaitMs(*walk) : copyWaitMs;
        const bool due = sent > 0 ? now >= hop.sentMs + waitMs : outstanding < kWindow;
        if (sent > 0 && due && last) {
            hop.resolved = true;
            --outstanding;
            continue;
        }
        if (due) {
            outstanding += sent == 0;
            *stop = SendCopy(walk, ttl, copies, now);
            if (*stop != SEND_DONE)
                return 0;
        }
        if (walk->probes[ttl - 1].seqCount > 0)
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

// Whether the short-quoted errors can be believed: none came to a decoy, none named two routers
// for one hop, and none expired a copy at or past the destination, which its copies reached.
bool ShortErrorsHold(const Walk &walk)
{
    if (walk.forged)
        return false;
    for (int ttl = 1; ttl <= NATREPORT_MAX_HOPS; ++ttl) {
        const HopState &hop = walk.hops[ttl - 1];
        if (hop.heardShort &&
            (hop.shortConflict || (walk.destinationTtl != 0 && ttl >= walk.destinationTtl)))
            return false;
    }
    return true;
}

} // namespace

NatHopErrorMatch NatLayersMatchHopError(const NatHopProbe *probes, int count,
                                        const ZEP_Inet_Addr &server1, uint16_t port,
                                        const ZEP_SocketError &error, const uint8_t *requestStart)
{
    NatHopErrorMatch none = {0, false, 0};
    // Every probe went to server 1 at its port; an error quoting another destination is for none.
    int sameAddress = 0, samePort = 0;
    if (ZEP_CompareAddr(&error.destination, &server1, &sameAddress, &samePort) != 0 ||
        sameAddress != 1 || samePort != 1 || port == 0)
        return none;
    const int quoted = error.payloadLength < kQuotedIdLength
                           ? (error.payloadLength > 0 ? error.payloadLength : 0)
                           : kQuotedIdLength;
    for (int i = 0; i < count; ++i) {
        const NatHopProbe &probe = probes[i];
        if (probe.port != port)
            continue;
        // What the error quotes of the request must be what one of the hop's copies began with:
        // all of the seq word, or as much of the request as the router kept.
        for (int c = 0; c < probe.seqCount && c < kNatLayersMaxHopCopies; ++c) {
            uint8_t start[kQuotedIdLength];
            if (requestStart != nullptr) {
                memcpy(start, requestStart, NAT_OFFSET_SEQ);
            } else {
                write_be32(start + NAT_OFFSET_MAGIC, NAT_PROBE_MAGIC);
                write_be32(start + NAT_OFFSET_FIXED_WORD, NAT_PROBE_FIXED_WORD);
            }
            write_be32(start + NAT_OFFSET_SEQ, probe.seqs[c]);
            if (memcmp(error.payload, start, size_t(quoted)) == 0)
                return {i + 1, quoted == kQuotedIdLength, c};
        }
        return none;
    }
    return none;
}

bool NatLayersWalkHops(const NatLayersRequest &request, NatLayersResult *result)
{
    Walk walk(request, result);
    int serverPort = 0;
    walk.server.known = ZEP_AddrToString(&request.server1, walk.server.address,
                                         sizeof walk.server.address, &serverPort) == 0;
    walk.server.port = static_cast<uint16_t>(serverPort);
    for (ZEP_SOCKET &decoy : walk.decoys) {
        uint16_t port = 0;
        decoy = OpenSocket(request, &port);
        if (decoy == ZEP_INVALID_SOCKET) {
            NatLayersWarn(result, NATREPORT_WARN_OTHER, "the hop walk could not open its sockets");
            return true;
        }
    }

    if (request.stun) {
        if (ZEP_GetRandom(walk.stunIdTail, sizeof walk.stunIdTail) != 0) {
            NatLayersWarn(result, NATREPORT_WARN_OTHER, "the hop walk could not draw its ids");
            return true;
        }
        // Every copy has the same start: type, length and magic cookie.
        const uint8_t id[STUN_ID_SIZE] = {};
        walk.packetLength =
            int(StunBuildBindingRequest(walk.packet, sizeof walk.packet, id, 0, 0, 0));
    } else {
        walk.packetLength = BuildNatReportPacket(walk.packet, 0, NAT_CMD_MAP_REQ, 0);
    }
    SendResult stop = SEND_DONE;
    for (;;) {
        const uint64_t now = ReportNowMs();
        if (now >= request.deadlineMs)
            break;
        uint64_t next = Step(&walk, now, &stop);
        if (stop != SEND_DONE || Done(walk))
            break;
        if (next == 0 || next > request.deadlineMs)
            next = request.deadlineMs;
        const uint64_t waitMs = next > now ? next - now : 0;
        ZEP_FdSet set;
        ZEP_FdZero(&set);
        for (const HopState &hop : walk.hops) {
            if (hop.sock != ZEP_INVALID_SOCKET)
                ZEP_FdAdd(&set, hop.sock);
        }
        const ZEP_TimeVal limit = {static_cast<int32_t>(waitMs / 1000),
                                   static_cast<int32_t>(waitMs % 1000 * 1000)};
        if (ZEP_Select(0, &set, nullptr, nullptr, &limit) > 0)
            Drain(&walk);
    }
    // What came meanwhile still counts, the decoys' errors above all.
    Drain(&walk);
    if (stop == SEND_NO_RANDOM)
        NatLayersWarn(result, NATREPORT_WARN_OTHER,
                      "the system's random source failed: the hop walk stopped");

    const bool shortHold = ShortErrorsHold(walk);
    bool shortDropped = false;
    for (int ttl = 1; ttl <= NATREPORT_MAX_HOPS; ++ttl) {
        const HopState &hop = walk.hops[ttl - 1];
        if (!hop.heardShort || hop.proven)
            continue;
        if (!shortHold) {
            shortDropped = true;
            continue;
        }
        NatLayersEndpointOf(hop.shortRouter, &result->hops[ttl - 1].router);
        result->hops[ttl - 1].rttMs = hop.shortRttMs;
    }
    if (shortDropped)
        NatLayersWarn(result, NATREPORT_WARN_OTHER,
                      "ICMP errors came that no probe caused: hops heard only through errors "
                      "quoting too little of the request are left unknown");

    // Hops past the destination reached it too and say nothing more; silent hops stay unknown.
    int highestSent = 0;
    for (int ttl = 1; ttl <= NATREPORT_MAX_HOPS; ++ttl) {
        if (walk.probes[ttl - 1].seqCount > 0)
            highestSent = ttl;
    }
    result->hopCount = walk.destinationTtl != 0 ? walk.destinationTtl : highestSent;
    for (int ttl = 1; ttl <= result->hopCount; ++ttl)
        result->hops[ttl - 1].ttl = ttl;
    for (int ttl = result->hopCount + 1; ttl <= NATREPORT_MAX_HOPS; ++ttl)
        result->hops[ttl - 1] = NatReportHop();
    return stop != SEND_CANCELLED;
}
