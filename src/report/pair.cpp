// The run of natprobe pair: this side's report, the rendezvous at server 1 and the punch, on the
// caller's thread. The punch sockets are waited on with poll, since a birthday punch holds more of
// them than the runtime's select takes.
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "report/layers.h"
#include "report/pair.h"

namespace {

enum : uint32_t {
    kRegisterGapMs = 100, // between copies of a registration that went unanswered
    kFetchGapMs = 100,    // between fetches while the other side is awaited
    // From the moment the second side joined to the agreed start: time for the first side's
    // next fetch, for both to open their sockets, and for lost answers. A side that hears of
    // the other only after the other's first probes reached its NAT finds its port taken there
    // (the openers' reason below) and the punch misses for its whole budget: at 30 % loss at
    // each router, half the exchanges with the rendezvous fail, and the 400 ms this once was
    // (two copies of the registration 250 ms apart) left a side too late in about one pair in 10.
    kStartDelayMs = 800,
    kRoundMs = 25,         // between rounds of probes to the other side's candidates
    kPredictionRounds = 8, // rounds that also try the predicted ports
    // Rounds of a birthday punch that probe the candidates: as long as the spray lasts, so that
    // the datagrams after it go to the path that a hit found.
    kBirthdayCandidateRounds = 16,
    kSprayDelayMs = 30,  // the easy side starts trying ports once the hard side's are open
    kSprayPerRound = 64, // ports tried per round: 680 in 275 ms
    kDoneGapMs = 30,     // probes on the found path until the other side has its round trip
    // Answering the other side's probes after both are done, until it has seen this side done
    // too: on a lossy path its last acks may take many tries.
    kLingerMs = 1000,
    kCancelCheckMs = 50,
    // Each side first opens its own NATs toward the other with datagrams that die a hop past the
    // outermost one, as the hop walk shows it: a datagram that reached the other NAT before that
    // NAT's own host sent would leave an entry there that makes the NAT pick another port for its
    // host's flow, and the punch would miss. Where the walk cannot tell, one NAT one hop away,
    // the common home layout.
    kUnknownOpenerHops = 2,
    kDefaultHops = 64,
    kOpenerLeadMs = 100, // the probes that cross both NATs follow the openers this much later
    // Rounds of openers this far apart, all before the crossing starts: a lost opener would let
    // the other side's first probe spoil the port. At 30 % loss at the router three rounds all
    // went lost for 2.7 % of the ports opened, five for 0.2 %. The many sockets of a birthday
    // punch send one each: a lost one costs that socket alone (its port is random anyway), and a
    // second round would buy fewer hits than the same datagrams spent on more sockets and tries.
    kOpenerRounds = 5,
    kOpenerGapMs = 20,
    kBirthdayOpenerRounds = 1,
    // Sources the other side's probes came from, probed in turn until a round trip: the way
    // back to a mapping that neither report could predict.
    kMaxLearned = 8,
};

struct PunchSocket {
    ZEP_SOCKET sock;
    NatReportEndpoint local;
};

void SetText(char *dest, size_t size, const char *text)
{
    snprintf(dest, size, "%s", text);
}

class PairRunner {
public:
    PairRunner(const NatPairOptions &options, NatPairResult *result)
        : m_options(options), m_result(result), m_startMs(ReportNowMs())
    {
    }
    ~PairRunner()
    {
        for (const PunchSocket &socket : m_sockets)
            ZEP_CloseSocket(socket.sock, 0);
    }
    PairRunner(const PairRunner &) = delete;
    PairRunner &operator=(const PairRunner &) = delete;

    int run(const PairHooks *hooks);

private:
    bool cancelled() const { return ReportCancelRequested(m_options.cancel) || m_cancelled; }
    uint32_t elapsed() const { return uint32_t(ReportNowMs() - m_startMs); }
    // Sends the event; false when the caller cancelled.
    bool emit(int kind, const NatReportEndpoint *peer, const char *text);
    bool openSocket(const ZEP_Inet_Addr &toward);
    int runReport(PairSummary *summary);
    int meet(const ZEP_Inet_Addr &rendezvous, const PairSummary &mine, PairSummary *peer,
             uint64_t *startAt);
    void punch(const PairPlan &plan, const PairSummary &peer, uint64_t startAt);
    // Sends the datagram unless this side has sent all that the plan allows it.
    void send(int socket, const ZEP_Inet_Addr &to, const PairPunch &punch);
    void probe(int socket, const ZEP_Inet_Addr &to);
    // Probes the destinations from the socket with datagrams that go only m_openerHops far.
    void open(int socket, const std::vector<ZEP_Inet_Addr> &destinations);
    // Waits until untilMs at most and hands every datagram at the punch sockets to receive.
    void wait(uint64_t untilMs);
    void receive(int socket, const uint8_t *data, int length, const ZEP_Inet_Addr &from);

    const NatPairOptions &m_options;
    NatPairResult *m_result;
    const uint64_t m_startMs;
    ReportTargets m_targets = {};
    PairCode m_code = {};
    uint8_t m_key[SIPHASH_KEY_SIZE] = {};
    int m_role = 1;
    std::vector<PunchSocket> m_sockets;
    bool m_cancelled = false;
    int m_openerHops = kUnknownOpenerHops;

    // The rendezvous: the requests' seq words run from m_seqBase; the last answer read.
    uint32_t m_seqBase = 0;
    uint32_t m_seqCount = 0;
    bool m_answered = false;
    NatPairAnswer m_answer = {};
    uint64_t m_answeredAt = 0;

    // The punch: when each probe left, by its number; the path once a probe was acked.
    std::vector<uint64_t> m_sentAt;
    uint32_t m_maxDatagrams = 0; // 0: no cap
    struct Learned {
        int socket;
        ZEP_Inet_Addr from;
    };
    std::vector<Learned> m_learned;
    bool m_ownDone = false;
    bool m_peerDone = false;
    int m_pathSocket = -1;
    ZEP_Inet_Addr m_pathRemote;
};

bool PairRunner::emit(int kind, const NatReportEndpoint *peer, const char *text)
{
    if (m_options.onEvent == nullptr)
        return !cancelled();
    const NatPairEvent event = {kind, elapsed(), &m_result->local, peer, text};
    if (m_options.onEvent(m_options.context, &event) != 0)
        m_cancelled = true;
    return !cancelled();
}

bool PairRunner::openSocket(const ZEP_Inet_Addr &toward)
{
    NatReportEndpoint bound;
    const ZEP_SOCKET sock =
        ReportOpenSocket(m_targets.family, m_targets.local, m_targets.wildcard, toward, &bound);
    if (sock == ZEP_INVALID_SOCKET)
        return false;
    m_sockets.push_back({sock, bound});
    return true;
}

int PairRunner::runReport(PairSummary *summary)
{
    NatReportOptions options;
    NatReport_DefaultOptions(&options);
    options.localAddr = m_options.localAddr;
    options.server1 = m_options.server1;
    options.port1 = m_options.port1;
    options.server2 = m_options.server2;
    options.port2 = m_options.port2;
    options.cancel = m_options.cancel;
    // Only the quick parts: the punch needs the mapping, the filtering and the allocation, and
    // the hops to the outermost NAT for its openers.
    options.hops = true;
    options.gateway = false;
    options.lifetimeMaxS = 0;
    NatReport report;
    const int status = NatReport_Run(&options, &report);
    if (status != NATREPORT_OK)
        return status;
    // A STUN server serves the report but knows no rendezvous: waiting for one would only run
    // out the wait.
    if (report.server1Protocol == NATREPORT_PROTOCOL_STUN)
        return NATPAIR_ERR_STUN_SERVER1;
    summary->role = m_role;
    summary->mapping = report.mapping;
    summary->filtering = report.filtering;
    summary->allocation = report.allocation;
    summary->deltaKnown = report.deltaKnown;
    summary->delta = report.delta;
    summary->local = m_result->local;
    const NatLayersEvidence evidence = {report.mapping,         report.publicEndpoint,
                                        report.server1.address, report.hops,
                                        report.hopCount,        report.gatewayExternal};
    const int outer = NatLayersOuterNatHop(evidence);
    if (outer != 0)
        m_openerHops = outer + 1;
    char text[200];
    snprintf(text, sizeof text,
             "this side: mapping %s, filtering %s, allocation %s; openers with hop limit %d (%s)",
             NatReport_MappingName(report.mapping), NatReport_FilteringName(report.filtering),
             NatReport_AllocationName(report.allocation), m_openerHops,
             outer != 0 ? "one past the outermost NAT" : "the hops do not show the NATs' end");
    return emit(NATPAIR_EVENT_REPORT, nullptr, text) ? NATREPORT_OK : NATREPORT_ERR_CANCELLED;
}

void PairRunner::wait(uint64_t untilMs)
{
    pollfd fds[1 + PAIR_BIRTHDAY_SOCKETS];
    const size_t count = m_sockets.size();
    for (size_t i = 0; i < count; ++i)
        fds[i] = {m_sockets[i].sock, POLLIN, 0};
    const uint64_t now = ReportNowMs();
    uint64_t limit = untilMs > now ? untilMs - now : 0;
    if (limit > kCancelCheckMs)
        limit = kCancelCheckMs;
    if (poll(fds, nfds_t(count), int(limit)) <= 0)
        return;
    uint8_t buffer[NAT_PACKET_SIZE + 1];
    for (size_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0)
            continue;
        // Bounded, so that a flood at one socket cannot keep the run from its timers.
        for (int reads = 0; reads < 64; ++reads) {
            ZEP_Inet_Addr from;
            const int length =
                ZEP_RecvFrom(m_sockets[i].sock, buffer, int(sizeof buffer) - 1, &from);
            if (length < 0) {
                ZEP_SocketError error;
                if (ZEP_RecvError(m_sockets[i].sock, &error) == 1)
                    continue;
                break;
            }
            receive(int(i), buffer, length, from);
        }
    }
}

void PairRunner::receive(int socket, const uint8_t *data, int length, const ZEP_Inet_Addr &from)
{
    if (socket == 0 && !m_answered && length >= int(NAT_HEADER_SIZE)) {
        // A rendezvous answer: from server 1's socket, to one of this run's seq words.
        const WireCursor wire = {data, size_t(length)};
        uint32_t cmd = 0, seq = 0, bodyLen = 0;
        ZEP_Inet_Addr server;
        ReportNumericAddr(m_targets.family, m_code.server, m_options.port1, &server);
        int sameAddress = 0, samePort = 0;
        if (NatReadHeaderWords(wire, &seq, &cmd) && cmd == NAT_CMD_RSP &&
            seq - m_seqBase < m_seqCount && read_be32(wire, NAT_OFFSET_BODY_LEN, &bodyLen) &&
            bodyLen <= size_t(length) - NAT_HEADER_SIZE &&
            ZEP_CompareAddr(&from, &server, &sameAddress, &samePort) == 0 && sameAddress &&
            samePort) {
            char body[NAT_PACKET_SIZE + 1];
            memcpy(body, data + NAT_HEADER_SIZE, bodyLen);
            body[bodyLen] = '\0';
            NatPairAnswer answer;
            if (ParseNatPairAnswer(body, &answer) == 1) {
                m_answer = answer;
                m_answered = true;
                m_answeredAt = ReportNowMs();
            }
            return;
        }
    }
    PairPunch punch;
    if (!PairReadPunch(m_key, m_code.session, data, size_t(length), &punch) ||
        punch.role == m_role) {
        ++m_result->rejected;
        return;
    }
    if (punch.done)
        m_peerDone = true;
    if (punch.type == PAIR_PUNCH_PROBE) {
        PairPunch ack = {PAIR_PUNCH_ACK, uint8_t(m_role), m_ownDone, 0, punch.seq};
        send(socket, from, ack);
        bool known = false;
        for (const Learned &learned : m_learned) {
            int sameAddress = 0, samePort = 0;
            known |= learned.socket == socket &&
                     ZEP_CompareAddr(&learned.from, &from, &sameAddress, &samePort) == 0 &&
                     sameAddress && samePort;
        }
        if (!known && !m_ownDone && m_learned.size() < kMaxLearned) {
            m_learned.emplace_back();
            m_learned.back().socket = socket;
            m_learned.back().from = from;
        }
        return;
    }
    if (m_ownDone || punch.echo >= m_sentAt.size())
        return;
    m_ownDone = true;
    m_pathSocket = socket;
    m_pathRemote = from;
    m_result->rttMs = uint32_t(ReportNowMs() - m_sentAt[punch.echo]);
    m_result->pathLocal = m_sockets[size_t(socket)].local;
    m_result->pathRemote = ReportEndpointOf(from);
    char text[160];
    snprintf(text, sizeof text, "a round trip to %s port %u in %u ms", m_result->pathRemote.address,
             unsigned(m_result->pathRemote.port), unsigned(m_result->rttMs));
    emit(NATPAIR_EVENT_PATH, &m_result->pathRemote, text);
}

void PairRunner::send(int socket, const ZEP_Inet_Addr &to, const PairPunch &punch)
{
    if (m_maxDatagrams != 0 && m_result->datagrams >= m_maxDatagrams)
        return;
    uint8_t datagram[PAIR_PUNCH_SIZE];
    PairBuildPunch(m_key, m_code.session, punch, datagram);
    ZEP_SendTo(m_sockets[size_t(socket)].sock, datagram, int(sizeof datagram), &to);
    ++m_result->datagrams;
}

void PairRunner::probe(int socket, const ZEP_Inet_Addr &to)
{
    const PairPunch punch = {PAIR_PUNCH_PROBE, uint8_t(m_role), m_ownDone,
                             uint32_t(m_sentAt.size()), 0};
    m_sentAt.push_back(ReportNowMs());
    send(socket, to, punch);
}

void PairRunner::open(int socket, const std::vector<ZEP_Inet_Addr> &destinations)
{
    const ZEP_SOCKET sock = m_sockets[size_t(socket)].sock;
    if (ZEP_SetHopLimit(sock, m_openerHops) != 0)
        return;
    for (const ZEP_Inet_Addr &to : destinations)
        probe(socket, to);
    ZEP_SetHopLimit(sock, kDefaultHops);
}

int PairRunner::meet(const ZEP_Inet_Addr &rendezvous, const PairSummary &mine, PairSummary *peer,
                     uint64_t *startAt)
{
    char data[NAT_PAIR_DATA_MAX + 1];
    if (!PairEncodeSummary(mine, data, sizeof data))
        return NATPAIR_ERR_RENDEZVOUS;
    const uint32_t waitMs =
        m_options.waitMs != 0 ? m_options.waitMs : uint32_t(NATPAIR_DEFAULT_WAIT_MS);
    const uint64_t deadline = ReportNowMs() + waitMs;
    if (!ReportRandom(&m_seqBase))
        return NATREPORT_ERR_RUNTIME;
    bool registered = false;
    uint64_t nextSend = 0;
    for (;;) {
        const uint64_t now = ReportNowMs();
        if (cancelled())
            return NATREPORT_ERR_CANCELLED;
        if (now >= deadline)
            return registered ? NATPAIR_ERR_NO_PEER : NATPAIR_ERR_RENDEZVOUS;
        if (now >= nextSend) {
            uint8_t packet[NAT_PAIR_PACKET_SIZE];
            const uint32_t cmd = registered ? NAT_CMD_PAIR_FETCH_REQ : NAT_CMD_PAIR_REGISTER_REQ;
            const int length =
                BuildNatPairPacket(packet, m_seqBase + m_seqCount, cmd, m_code.session,
                                   registered ? nullptr : data, registered ? 0 : strlen(data));
            ++m_seqCount;
            ZEP_SendTo(m_sockets[0].sock, packet, length, &rendezvous);
            nextSend = now + (registered ? kFetchGapMs : kRegisterGapMs);
        }
        wait(nextSend < deadline ? nextSend : deadline);
        if (!m_answered)
            continue;
        m_answered = false;
        registered = true;
        m_result->publicSelf =
            ReportEndpointFromText(m_targets.family, m_answer.client.address, m_answer.client.port);
        if (!m_answer.hasPeer)
            continue;
        if (!PairDecodeSummary(m_targets.family, m_answer.data, peer) || peer->role == m_role)
            continue;
        m_result->peerPublic =
            ReportEndpointFromText(m_targets.family, m_answer.peer.address, m_answer.peer.port);
        m_result->peerLocal = peer->local;
        *startAt = m_answeredAt - m_answer.ageMs + kStartDelayMs;
        char text[200];
        snprintf(text, sizeof text, "the other side: %s port %u (mapping %s, filtering %s)",
                 m_result->peerPublic.address, unsigned(m_result->peerPublic.port),
                 NatReport_MappingName(peer->mapping), NatReport_FilteringName(peer->filtering));
        return emit(NATPAIR_EVENT_PEER, &m_result->peerPublic, text) ? NATREPORT_OK
                                                                     : NATREPORT_ERR_CANCELLED;
    }
}

void PairRunner::punch(const PairPlan &plan, const PairSummary &peer, uint64_t startAt)
{
    uint32_t budget =
        m_options.budgetMs != 0 ? m_options.budgetMs : uint32_t(NATPAIR_DEFAULT_BUDGET_MS);
    if (plan.maxMs != 0 && plan.maxMs < budget)
        budget = plan.maxMs;
    const uint64_t deadline = startAt + budget;
    m_maxDatagrams = plan.maxDatagrams[m_role - 1];
    const int candidateRounds =
        plan.technique == NATPAIR_TECHNIQUE_BIRTHDAY ? int(kBirthdayCandidateRounds) : INT_MAX;
    std::vector<ZEP_Inet_Addr> candidates;
    ZEP_Inet_Addr peerPublic;
    ReportAddrOf(m_targets.family, m_result->peerPublic, &peerPublic);
    candidates.push_back(peerPublic);
    ZEP_Inet_Addr peerLocal;
    if (peer.local.known && !ReportSameEndpoint(peer.local, m_result->peerPublic) &&
        ReportAddrOf(m_targets.family, peer.local, &peerLocal))
        candidates.push_back(peerLocal);

    const bool aimed = plan.target == m_role;
    std::vector<ZEP_Inet_Addr> predicted;
    std::vector<ZEP_Inet_Addr> spray;
    NatReportEndpoint at = m_result->peerPublic;
    if (plan.technique == NATPAIR_TECHNIQUE_PREDICTION && !aimed) {
        uint16_t ports[PAIR_PREDICTION_WINDOW];
        const int count = PairPredictPorts(peer, at.port, ports, PAIR_PREDICTION_WINDOW);
        for (int i = 0; i < count; ++i) {
            at.port = ports[i];
            predicted.emplace_back();
            ReportAddrOf(m_targets.family, at, &predicted.back());
        }
    }
    if (plan.technique == NATPAIR_TECHNIQUE_BIRTHDAY && !aimed) {
        std::vector<bool> taken(65536, false);
        enum : uint32_t { kLowestPort = 1024, kPorts = 65536 - kLowestPort };
        uint32_t word = 0;
        while (spray.size() < size_t(plan.tries) && ReportRandom(&word)) {
            const uint16_t port = uint16_t(kLowestPort + word % kPorts);
            if (taken[port])
                continue;
            taken[port] = true;
            at.port = port;
            spray.emplace_back();
            ReportAddrOf(m_targets.family, at, &spray.back());
        }
    }
    if (plan.technique == NATPAIR_TECHNIQUE_BIRTHDAY && aimed) {
        for (int i = 0; i < plan.sockets; ++i)
            if (!openSocket(peerPublic))
                break;
    }

    // How long after the agreed start this side could send its first datagram.
    const uint64_t readyAt = ReportNowMs();
    const uint64_t lateMs = readyAt > startAt ? readyAt - startAt : 0;
    // Answer what arrives early, but send nothing before the agreed start.
    while (ReportNowMs() < startAt && !cancelled())
        wait(startAt);
    const uint64_t crossAt = startAt + kOpenerLeadMs;
    uint64_t nextRound = crossAt, nextOpen = startAt, nextDone = 0, lingerUntil = 0;
    int rounds = 0, openRounds = 0;
    std::vector<ZEP_Inet_Addr> openers = candidates;
    openers.insert(openers.end(), predicted.begin(), predicted.end());
    const std::vector<ZEP_Inet_Addr> towardPeer(1, peerPublic);
    size_t sprayed = 0;
    uint64_t finishedAt = 0;
    while (!cancelled()) {
        const uint64_t now = ReportNowMs();
        if (now >= deadline || (lingerUntil != 0 && now >= lingerUntil))
            break;
        if (!m_ownDone && now >= nextRound) {
            ++rounds;
            if (rounds <= candidateRounds)
                for (const ZEP_Inet_Addr &to : candidates)
                    probe(0, to);
            for (const Learned &learned : m_learned)
                probe(learned.socket, learned.from);
            if (rounds <= int(kPredictionRounds))
                for (const ZEP_Inet_Addr &to : predicted)
                    probe(0, to);
            nextRound = now + kRoundMs;
        }
        if (!m_ownDone && openRounds < int(kOpenerRounds) && now >= nextOpen) {
            // The birthday punch's many sockets send only these: a datagram of theirs that
            // reached the other NAT would spoil the port it is tried at.
            ++openRounds;
            open(0, openers);
            for (size_t i = 1; i < m_sockets.size() && openRounds <= int(kBirthdayOpenerRounds);
                 ++i)
                open(int(i), towardPeer);
            nextOpen = now + kOpenerGapMs;
        }
        uint64_t nextSpray = UINT64_MAX;
        if (!m_ownDone && sprayed < spray.size() && now >= crossAt + kSprayDelayMs) {
            const uint64_t due = (now - crossAt - kSprayDelayMs) / kRoundMs + 1;
            while (sprayed < spray.size() && sprayed < due * kSprayPerRound)
                probe(0, spray[sprayed++]);
            nextSpray = crossAt + kSprayDelayMs + due * kRoundMs;
        }
        if (m_ownDone && !m_peerDone && now >= nextDone) {
            probe(m_pathSocket, m_pathRemote);
            nextDone = now + kDoneGapMs;
        }
        if (m_ownDone && m_peerDone && finishedAt == 0) {
            finishedAt = now;
            lingerUntil = now + kLingerMs;
        }
        uint64_t until = deadline;
        for (uint64_t next : {m_ownDone ? UINT64_MAX : nextRound, nextSpray,
                              !m_ownDone && openRounds < int(kOpenerRounds) ? nextOpen : UINT64_MAX,
                              m_ownDone && !m_peerDone ? nextDone : UINT64_MAX,
                              lingerUntil != 0 ? lingerUntil : UINT64_MAX})
            until = next < until ? next : until;
        wait(until);
    }
    if (finishedAt != 0) {
        m_result->outcome = NATPAIR_OUTCOME_DIRECT;
        m_result->timeMs = uint32_t(finishedAt - startAt);
        SetText(m_result->why, sizeof m_result->why, plan.why);
        return;
    }
    m_result->outcome = NATPAIR_OUTCOME_FAILED;
    // Late past the openers' lead, the other side's probes may have reached this side's NAT
    // first and taken the port that the other side aims at.
    char late[160] = "";
    if (lateMs > kOpenerLeadMs)
        snprintf(late, sizeof late,
                 "; this side began %u ms after the agreed start, so its NAT may have given its "
                 "probes another port",
                 unsigned(lateMs));
    snprintf(m_result->why, sizeof m_result->why, "%.280s; %s within %u ms, %u datagrams sent%s",
             plan.why,
             m_ownDone ? "the other side never confirmed its round trip"
                       : "no authenticated answer from the other side",
             unsigned(budget), unsigned(m_result->datagrams), late);
}

int PairRunner::run(const PairHooks *hooks)
{
    const NatPairOptions &o = m_options;
    int status =
        ReportResolveTargets(o.localAddr, o.server1, o.port1, o.server2, o.port2, &m_targets);
    if (status != NATREPORT_OK)
        return status;
    ZEP_Inet_Addr rendezvous;
    if (o.code != nullptr) {
        m_role = 2;
        if (!PairParseCode(o.code, &m_code))
            return NATPAIR_ERR_CODE;
        if (ReportNumericFamily(m_code.server) != m_targets.family)
            return NATREPORT_ERR_FAMILY;
    } else {
        // Random words are never 0, so neither is the session.
        uint32_t words[2 + SIPHASH_KEY_SIZE / 4];
        for (uint32_t &word : words)
            if (!ReportRandom(&word))
                return NATREPORT_ERR_RUNTIME;
        m_code.session = uint64_t(words[0]) << 32 | words[1];
        memcpy(m_code.secret, words + 2, SIPHASH_KEY_SIZE);
        SetText(m_code.server, sizeof m_code.server, m_targets.server1Endpoint.address);
    }
    if (!ReportNumericAddr(m_targets.family, m_code.server, o.port1, &rendezvous))
        return NATPAIR_ERR_CODE;
    PairDeriveKey(m_code, m_key);
    m_result->role = m_role;
    if (!PairFormatCode(m_code, m_result->code, sizeof m_result->code))
        return NATPAIR_ERR_CODE;
    if (!openSocket(rendezvous))
        return NATREPORT_ERR_SOCKET;
    m_result->local = m_sockets[0].local;
    if (m_role == 1 && !emit(NATPAIR_EVENT_CODE, nullptr, m_result->code))
        return NATREPORT_ERR_CANCELLED;

    PairSummary mine = {};
    status = runReport(&mine);
    if (status != NATREPORT_OK)
        return status;
    if (hooks != nullptr && hooks->forceSummary) {
        mine = hooks->summary;
        mine.role = m_role;
        mine.local = m_result->local;
    }
    m_result->mapping = mine.mapping;
    m_result->filtering = mine.filtering;
    m_result->allocation = mine.allocation;

    PairSummary peer = {};
    uint64_t startAt = 0;
    status = meet(rendezvous, mine, &peer, &startAt);
    if (status != NATREPORT_OK)
        return status;
    m_result->peerMapping = peer.mapping;
    m_result->peerFiltering = peer.filtering;
    m_result->peerAllocation = peer.allocation;

    const PairPlan plan = m_role == 1 ? PairDecide(mine, peer) : PairDecide(peer, mine);
    m_result->technique = plan.technique;
    char text[NATPAIR_WHY_SIZE + 32];
    snprintf(text, sizeof text, "%s: %s", NatPair_TechniqueName(plan.technique), plan.why);
    if (!emit(NATPAIR_EVENT_PLAN, nullptr, text))
        return NATREPORT_ERR_CANCELLED;
    if (plan.technique == NATPAIR_TECHNIQUE_RELAY) {
        m_result->outcome = NATPAIR_OUTCOME_RELAY_NEEDED;
        SetText(m_result->why, sizeof m_result->why, plan.why);
    } else {
        punch(plan, peer, startAt);
        if (cancelled())
            return NATREPORT_ERR_CANCELLED;
    }
    m_result->elapsedMs = elapsed();
    return emit(NATPAIR_EVENT_DONE, nullptr, m_result->why) ? NATREPORT_OK
                                                            : NATREPORT_ERR_CANCELLED;
}

} // namespace

int PairRun(const NatPairOptions &options, NatPairResult *result, const PairHooks *hooks)
{
    *result = NatPairResult();
    result->size = uint32_t(sizeof *result);
    int status = NATREPORT_OK;
    uint32_t elapsedMs = 0;
    {
        PairRunner runner(options, result);
        status = runner.run(hooks);
        elapsedMs = result->elapsedMs;
    }
    if (status != NATREPORT_OK && status != NATREPORT_ERR_CANCELLED) {
        char code[NATPAIR_CODE_SIZE];
        SetText(code, sizeof code, result->code);
        *result = NatPairResult();
        result->size = uint32_t(sizeof *result);
        SetText(result->code, sizeof result->code, code);
        SetText(result->why, sizeof result->why, NatPair_ErrorText(status));
    }
    result->elapsedMs = elapsedMs;
    return status;
}

int NatPair_InitOptions(NatPairOptions *options, size_t size)
{
    if (options == nullptr)
        return NATREPORT_ERR_MISSING_ARG;
    if (size != sizeof(NatPairOptions))
        return NATREPORT_ERR_SIZE;
    *options = NatPairOptions();
    options->size = uint32_t(size);
    return NATREPORT_OK;
}

int NatPair_RunSized(const NatPairOptions *options, NatPairResult *result, size_t resultSize)
{
    if (resultSize != sizeof(NatPairResult))
        return NATREPORT_ERR_SIZE;
    if (options == nullptr || result == nullptr)
        return NATREPORT_ERR_MISSING_ARG;
    if (options->size != sizeof(NatPairOptions)) {
        *result = NatPairResult();
        result->size = uint32_t(sizeof *result);
        return NATREPORT_ERR_SIZE;
    }
    return PairRun(*options, result, nullptr);
}

const char *NatPair_ErrorText(int result)
{
    switch (result) {
    case NATPAIR_ERR_CODE:
        return "the code is not one that the first side of a pair gives";
    case NATPAIR_ERR_NO_PEER:
        return "the other side did not come within the wait";
    case NATPAIR_ERR_RENDEZVOUS:
        return "server 1 did not answer the rendezvous, or refused the session";
    case NATPAIR_ERR_STUN_SERVER1:
        return "server 1 answers STUN only, and the rendezvous runs only on natprobed";
    default:
        return NatReport_ErrorText(result);
    }
}

const char *NatPair_TechniqueName(int technique)
{
    static const char *const names[] = {"none",       "direct",   "simultaneous",
                                        "prediction", "birthday", "relay"};
    return technique >= 0 && size_t(technique) < sizeof names / sizeof names[0] ? names[technique]
                                                                                : "unknown";
}

const char *NatPair_OutcomeName(int outcome)
{
    static const char *const names[] = {"unknown", "direct", "relay-needed", "failed"};
    return outcome >= 0 && size_t(outcome) < sizeof names / sizeof names[0] ? names[outcome]
                                                                            : "unknown";
}
