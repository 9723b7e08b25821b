// natprobe pair: the plan from a table of both sides' reports, the code, the key and the punch
// datagrams, and whole runs of two sides against natprobed on loopback, with a forger spraying
// the punch sockets.
#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "report/pair.h"
#include "report_responder.h"
#include "test_support.h"

namespace {

enum Side {
    kOpen,
    kFullCone,
    kRestricted,
    kPortRestricted,
    kSequential,
    kRandom,
    kSymAdf,
    kUnknown
};

// A side's summary as its report would have it.
PairSummary SummaryOf(Side side)
{
    PairSummary s = {};
    s.allocation = NATREPORT_ALLOCATION_PRESERVING;
    switch (side) {
    case kOpen:
        s.mapping = NATREPORT_MAPPING_NO_NAT;
        s.filtering = NATREPORT_FILTERING_ENDPOINT_INDEPENDENT;
        break;
    case kFullCone:
        s.mapping = NATREPORT_MAPPING_ENDPOINT_INDEPENDENT;
        s.filtering = NATREPORT_FILTERING_ENDPOINT_INDEPENDENT;
        break;
    case kRestricted:
        s.mapping = NATREPORT_MAPPING_ENDPOINT_INDEPENDENT;
        s.filtering = NATREPORT_FILTERING_ADDRESS_DEPENDENT;
        break;
    case kPortRestricted:
        s.mapping = NATREPORT_MAPPING_ENDPOINT_INDEPENDENT;
        s.filtering = NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT;
        break;
    case kSequential:
        s.mapping = NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT;
        s.filtering = NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT;
        s.allocation = NATREPORT_ALLOCATION_SEQUENTIAL;
        s.deltaKnown = true;
        s.delta = 1;
        break;
    case kRandom:
        s.mapping = NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT;
        s.filtering = NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT;
        s.allocation = NATREPORT_ALLOCATION_RANDOM;
        break;
    case kSymAdf:
        s.mapping = NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT;
        s.filtering = NATREPORT_FILTERING_ADDRESS_DEPENDENT;
        s.allocation = NATREPORT_ALLOCATION_RANDOM;
        break;
    case kUnknown:
        s.allocation = NATREPORT_ALLOCATION_UNKNOWN;
        break;
    }
    return s;
}

struct PlanCase {
    Side first;
    Side second;
    int technique;
    int target;
    bool bounded; // the plan caps each side's datagrams and the punch's time
};

// The goal of a birthday punch: both sides' datagrams under 1,500 and the time under 2 s in
// every run, and a path in at least 95 % of runs at 0 % and 10 % loss at each router.
void ExpectBirthdayBounds(const PairPlan &plan)
{
    const int target = plan.target - 1;
    ASSERT_TRUE(target == 0 || target == 1);
    EXPECT_LT(plan.maxDatagrams[0] + plan.maxDatagrams[1], 1500u);
    EXPECT_GT(plan.maxMs, 0u);
    EXPECT_LT(plan.maxMs, 2000u);
    // Each side's cap leaves room past its openers or its tries for the probes and acks that
    // finish the path.
    EXPECT_GE(plan.maxDatagrams[target], uint32_t(plan.sockets) + 50);
    EXPECT_GE(plan.maxDatagrams[1 - target], uint32_t(plan.tries) + 50);
    for (double loss : {0.0, 0.10}) {
        // An opener passes one router, a try two; the tries are distinct ports above 1023.
        const double hits =
            plan.sockets * (1 - loss) * plan.tries * (1 - loss) * (1 - loss) / (65536 - 1024);
        EXPECT_LT(exp(-hits), 0.02) << "loss " << loss;
    }
}

TEST(PairPlan, FromBothReports)
{
    const PlanCase cases[] = {
        {kOpen, kRandom, NATPAIR_TECHNIQUE_DIRECT, 1, false},
        {kRandom, kFullCone, NATPAIR_TECHNIQUE_DIRECT, 2, false},
        {kFullCone, kFullCone, NATPAIR_TECHNIQUE_DIRECT, 1, false},
        {kSymAdf, kFullCone, NATPAIR_TECHNIQUE_DIRECT, 2, false},
        {kPortRestricted, kPortRestricted, NATPAIR_TECHNIQUE_SIMULTANEOUS, 0, false},
        {kRestricted, kPortRestricted, NATPAIR_TECHNIQUE_SIMULTANEOUS, 0, false},
        {kSequential, kPortRestricted, NATPAIR_TECHNIQUE_PREDICTION, 1, false},
        {kRestricted, kSequential, NATPAIR_TECHNIQUE_PREDICTION, 2, false},
        {kPortRestricted, kRandom, NATPAIR_TECHNIQUE_BIRTHDAY, 2, true},
        {kSymAdf, kRestricted, NATPAIR_TECHNIQUE_BIRTHDAY, 1, true},
        {kRandom, kRandom, NATPAIR_TECHNIQUE_RELAY, 0, false},
        {kSequential, kRandom, NATPAIR_TECHNIQUE_RELAY, 0, false},
        {kSequential, kSequential, NATPAIR_TECHNIQUE_RELAY, 0, false},
        {kUnknown, kPortRestricted, NATPAIR_TECHNIQUE_SIMULTANEOUS, 0, false},
        {kUnknown, kFullCone, NATPAIR_TECHNIQUE_DIRECT, 2, false},
    };
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "sides " << c.first << " and " << c.second);
        PairSummary first = SummaryOf(c.first), second = SummaryOf(c.second);
        first.role = 1;
        second.role = 2;
        const PairPlan plan = PairDecide(first, second);
        EXPECT_EQ(plan.technique, c.technique) << plan.why;
        EXPECT_EQ(plan.target, c.target) << plan.why;
        EXPECT_NE(plan.why[0], '\0');
        if (c.bounded) {
            ExpectBirthdayBounds(plan);
        } else {
            EXPECT_EQ(plan.sockets + plan.tries, 0);
            EXPECT_EQ(plan.maxDatagrams[0] + plan.maxDatagrams[1] + plan.maxMs, 0u);
        }
        // Swapping the sides swaps the target and the caps and nothing else (like sides keep the
        // first).
        const PairPlan swapped = PairDecide(second, first);
        EXPECT_EQ(swapped.technique, c.technique);
        EXPECT_EQ(swapped.maxMs, plan.maxMs);
        if (c.first != c.second) {
            EXPECT_EQ(swapped.target, c.target == 0 ? 0 : 3 - c.target);
            EXPECT_EQ(swapped.maxDatagrams[0], plan.maxDatagrams[1]);
            EXPECT_EQ(swapped.maxDatagrams[1], plan.maxDatagrams[0]);
        }
    }
    const PairPlan relay = PairDecide(SummaryOf(kRandom), SummaryOf(kRandom));
    EXPECT_STREQ(relay.why, "both NATs choose a random port per destination; use a relay");
}

TEST(PairPlan, PredictedPorts)
{
    PairSummary sequential = SummaryOf(kSequential);
    sequential.delta = 2;
    uint16_t ports[PAIR_PREDICTION_WINDOW];
    ASSERT_EQ(PairPredictPorts(sequential, 40000, ports, PAIR_PREDICTION_WINDOW),
              int(PAIR_PREDICTION_WINDOW));
    EXPECT_EQ(ports[0], 40002);
    EXPECT_EQ(ports[PAIR_PREDICTION_WINDOW - 1], 40000 + 2 * PAIR_PREDICTION_WINDOW);
    // Ports past the last one are left out, not wrapped.
    EXPECT_EQ(PairPredictPorts(sequential, 65530, ports, PAIR_PREDICTION_WINDOW), 2);
    PairSummary preserving = SummaryOf(kPortRestricted);
    preserving.local = ReportEndpointFromText(AF_INET, "192.0.2.10", 5555);
    ASSERT_EQ(PairPredictPorts(preserving, 40000, ports, PAIR_PREDICTION_WINDOW), 1);
    EXPECT_EQ(ports[0], 5555);
}

TEST(PairFormats, SummaryRoundTripsAndMalformedOnesAreRefused)
{
    for (const char *address : {"192.0.2.10", "2001:db8::1"}) {
        PairSummary summary = SummaryOf(kSequential);
        summary.role = 2;
        summary.delta = -3;
        const int family = ReportNumericFamily(address);
        summary.local = ReportEndpointFromText(family, address, 40001);
        char text[NAT_PAIR_DATA_MAX + 1];
        ASSERT_TRUE(PairEncodeSummary(summary, text, sizeof text));
        PairSummary back;
        ASSERT_TRUE(PairDecodeSummary(family, text, &back)) << text;
        EXPECT_EQ(back.role, 2);
        EXPECT_EQ(back.mapping, summary.mapping);
        EXPECT_EQ(back.filtering, summary.filtering);
        EXPECT_EQ(back.allocation, summary.allocation);
        EXPECT_TRUE(back.deltaKnown);
        EXPECT_EQ(back.delta, -3);
        EXPECT_TRUE(ReportSameEndpoint(back.local, summary.local)) << text;
    }
    for (const char *bad : {"", "v2,r1,m2,f1,a1,d0,k0,l-,p0", "v1,r3,m2,f1,a1,d0,k0,l-,p0",
                            "v1,r1,m9,f1,a1,d0,k0,l-,p0", "v1,r1,m2,f1,a1,d0,k0,p0",
                            "v1,r1,m2,f1,a1,d0,k0,l-,p70000", "v1,r1,m2x,f1,a1,d0,k0,l-,p0"}) {
        PairSummary back;
        EXPECT_FALSE(PairDecodeSummary(AF_INET, bad, &back)) << bad;
    }
}

TEST(PairFormats, CodeRoundTripsAndBadCodesAreRefused)
{
    PairCode code = {};
    code.session = 0x0123456789abcdefULL;
    for (size_t i = 0; i < sizeof code.secret; ++i)
        code.secret[i] = static_cast<uint8_t>(0xA0 + i);
    snprintf(code.server, sizeof code.server, "%s", "2001:db8::10");
    char text[NATPAIR_CODE_SIZE];
    ASSERT_TRUE(PairFormatCode(code, text, sizeof text));
    EXPECT_STREQ(text, "0123456789abcdef-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf@2001:db8::10");
    PairCode back;
    ASSERT_TRUE(PairParseCode(text, &back));
    EXPECT_EQ(back.session, code.session);
    EXPECT_EQ(memcmp(back.secret, code.secret, sizeof code.secret), 0);
    EXPECT_STREQ(back.server, "2001:db8::10");

    const std::string good = text;
    const std::string bad[] = {
        "",
        good.substr(0, 16),
        "0000000000000000" + good.substr(16),       // session 0
        "0123456789abcdeg" + good.substr(16),       // not hexadecimal
        good.substr(0, 49) + "#" + good.substr(50), // no @
        good.substr(0, 50) + "server.example",      // a name, not an address
        good.substr(0, 16) + "+" + good.substr(17),
    };
    for (const std::string &text : bad)
        EXPECT_FALSE(PairParseCode(text.c_str(), &back)) << text;

    // The key changes with the secret and with the session.
    uint8_t key[SIPHASH_KEY_SIZE], other[SIPHASH_KEY_SIZE];
    PairDeriveKey(code, key);
    PairCode changed = code;
    changed.secret[15] ^= 1;
    PairDeriveKey(changed, other);
    EXPECT_NE(memcmp(key, other, sizeof key), 0);
    changed = code;
    ++changed.session;
    PairDeriveKey(changed, other);
    EXPECT_NE(memcmp(key, other, sizeof key), 0);
}

TEST(PairFormats, EveryChangedBitOfAPunchDatagramIsRefused)
{
    uint8_t key[SIPHASH_KEY_SIZE] = {1, 2, 3};
    const uint64_t session = 77;
    const PairPunch sent = {PAIR_PUNCH_ACK, 2, true, 9, 4};
    uint8_t datagram[PAIR_PUNCH_SIZE];
    PairBuildPunch(key, session, sent, datagram);
    PairPunch read;
    ASSERT_TRUE(PairReadPunch(key, session, datagram, sizeof datagram, &read));
    EXPECT_EQ(read.type, PAIR_PUNCH_ACK);
    EXPECT_EQ(read.role, 2);
    EXPECT_TRUE(read.done);
    EXPECT_EQ(read.seq, 9u);
    EXPECT_EQ(read.echo, 4u);
    for (size_t bit = 0; bit < 8 * sizeof datagram; ++bit) {
        datagram[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(PairReadPunch(key, session, datagram, sizeof datagram, &read)) << bit;
        datagram[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    EXPECT_FALSE(PairReadPunch(key, session + 1, datagram, sizeof datagram, &read));
    EXPECT_FALSE(PairReadPunch(key, session, datagram, sizeof datagram - 1, &read));
    key[0] ^= 1;
    EXPECT_FALSE(PairReadPunch(key, session, datagram, sizeof datagram, &read));
}

// ---- Whole runs on loopback ----

// natprobed at 127.0.0.2 and 127.0.0.3 (server 1) and 127.0.0.4 (server 2), or at ::1.
struct Servers {
    ProbeServer server1;
    ProbeServer server2;
    const char *address1;
    const char *address2;
    explicit Servers(bool ipv6)
        : address1(ipv6 ? "::1" : "127.0.0.2"), address2(ipv6 ? "::1" : "127.0.0.4")
    {
        if (ipv6) {
            started = server1.start(NATPROBED_PATH, {"-a", "::1", "-t", "1"}) &&
                      server2.start(NATPROBED_PATH, {"-a", "::1", "-t", "1"});
        } else {
            started =
                server1.start(NATPROBED_PATH, {"-a", "127.0.0.2", "-b", "127.0.0.3", "-t", "1"}) &&
                server2.start(NATPROBED_PATH, {"-a", "127.0.0.4", "-t", "1"});
        }
    }
    bool started = false;
};

// Hands the first side's code to the second, and the punch sockets to a forger.
struct Meeting {
    std::mutex lock;
    std::condition_variable changed;
    std::string code;
    std::vector<uint16_t> punchPorts;
    std::atomic<int> paths{0};
    std::atomic<uint32_t> planMs{0};
    std::atomic<uint32_t> doneMs{0};

    static int OnEvent(void *context, const NatPairEvent *event)
    {
        Meeting *meeting = static_cast<Meeting *>(context);
        std::lock_guard<std::mutex> guard(meeting->lock);
        if (event->kind == NATPAIR_EVENT_CODE)
            meeting->code = event->text;
        if (event->kind == NATPAIR_EVENT_CODE || event->kind == NATPAIR_EVENT_PEER)
            meeting->punchPorts.push_back(event->local->port);
        if (event->kind == NATPAIR_EVENT_PATH)
            ++meeting->paths;
        if (event->kind == NATPAIR_EVENT_PLAN)
            meeting->planMs = event->elapsedMs;
        if (event->kind == NATPAIR_EVENT_DONE)
            meeting->doneMs = event->elapsedMs;
        meeting->changed.notify_all();
        return 0;
    }
    std::string awaitCode()
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [this] { return !code.empty(); });
        return code;
    }
};

struct PairRunResult {
    int status = -100;
    NatPairResult result = {};
};

NatPairOptions OptionsFor(const Servers &servers, const char *local, Meeting *meeting)
{
    NatPairOptions options;
    NatPair_DefaultOptions(&options);
    options.localAddr = local;
    options.server1 = servers.address1;
    options.port1 = servers.server1.port;
    options.server2 = servers.address2;
    options.port2 = servers.server2.port;
    options.waitMs = 15000;
    options.budgetMs = 3000;
    options.onEvent = &Meeting::OnEvent;
    options.context = meeting;
    return options;
}

// Both sides on threads of their own, each with the summary it tells forced when given.
void RunBoth(const Servers &servers, const char *local, const PairHooks *hooks1,
             const PairHooks *hooks2, PairRunResult *first, PairRunResult *second)
{
    Meeting meeting;
    std::thread one([&] {
        const NatPairOptions options = OptionsFor(servers, local, &meeting);
        first->status = PairRun(options, &first->result, hooks1);
    });
    const std::string code = meeting.awaitCode();
    NatPairOptions options = OptionsFor(servers, local, &meeting);
    options.code = code.c_str();
    second->status = PairRun(options, &second->result, hooks2);
    one.join();
}

TEST(PairRun, TwoSidesOnLoopbackFindTheDirectPath)
{
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        Servers servers(ipv6);
        ASSERT_TRUE(servers.started) << servers.server1.process.err();
        PairRunResult first, second;
        RunBoth(servers, ipv6 ? "::1" : "127.0.0.1", nullptr, nullptr, &first, &second);
        ASSERT_EQ(first.status, NATREPORT_OK) << first.result.why;
        ASSERT_EQ(second.status, NATREPORT_OK) << second.result.why;
        for (const PairRunResult *side : {&first, &second}) {
            const NatPairResult &r = side->result;
            EXPECT_EQ(r.outcome, NATPAIR_OUTCOME_DIRECT) << r.why;
            EXPECT_EQ(r.mapping, NATREPORT_MAPPING_NO_NAT);
            EXPECT_LE(r.timeMs, 3000u);
            EXPECT_GT(r.datagrams, 0u);
            EXPECT_LT(r.datagrams, 200u) << "a direct path takes a handful";
            EXPECT_EQ(r.rejected, 0u);
        }
        EXPECT_EQ(first.result.role, 1);
        EXPECT_EQ(second.result.role, 2);
        EXPECT_EQ(first.result.technique, second.result.technique);
        EXPECT_STREQ(first.result.code, second.result.code);
        EXPECT_TRUE(ReportSameEndpoint(first.result.pathRemote, second.result.local));
        EXPECT_TRUE(ReportSameEndpoint(second.result.pathRemote, first.result.local));
        EXPECT_TRUE(ReportSameEndpoint(first.result.peerPublic, second.result.publicSelf));
        servers.server1.process.stop();
        servers.server2.process.stop();
    }
}

TEST(PairRun, EachTechniqueRunsToItsEnd)
{
    Servers servers(false);
    ASSERT_TRUE(servers.started) << servers.server1.process.err();
    struct Row {
        Side first;
        Side second;
        int technique;
        int outcome;
    };
    const Row rows[] = {
        {kPortRestricted, kPortRestricted, NATPAIR_TECHNIQUE_SIMULTANEOUS, NATPAIR_OUTCOME_DIRECT},
        {kSequential, kPortRestricted, NATPAIR_TECHNIQUE_PREDICTION, NATPAIR_OUTCOME_DIRECT},
        {kPortRestricted, kRandom, NATPAIR_TECHNIQUE_BIRTHDAY, NATPAIR_OUTCOME_DIRECT},
        {kRandom, kRandom, NATPAIR_TECHNIQUE_RELAY, NATPAIR_OUTCOME_RELAY_NEEDED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(NatPair_TechniqueName(row.technique));
        PairHooks hooks1 = {true, SummaryOf(row.first)};
        PairHooks hooks2 = {true, SummaryOf(row.second)};
        PairRunResult first, second;
        RunBoth(servers, "127.0.0.1", &hooks1, &hooks2, &first, &second);
        ASSERT_EQ(first.status, NATREPORT_OK) << first.result.why;
        ASSERT_EQ(second.status, NATREPORT_OK) << second.result.why;
        uint32_t datagrams = 0;
        for (const PairRunResult *side : {&first, &second}) {
            EXPECT_EQ(side->result.technique, row.technique);
            EXPECT_EQ(side->result.outcome, row.outcome) << side->result.why;
            datagrams += side->result.datagrams;
        }
        if (row.outcome == NATPAIR_OUTCOME_RELAY_NEEDED)
            EXPECT_EQ(datagrams, 0u) << "said at once, not tried";
        else
            EXPECT_LE(datagrams, 1500u);
    }
}

// A third host that registered as the second side, as the server or anyone who saw the session
// number could, but has no secret: it answers every probe with forged acks and sprays the punch
// socket from sockets of its own. Against a first side that tells of a random allocator, the plan
// is a birthday punch, whose bounds hold when nothing answers.
struct ForgedRow {
    bool birthday;
    uint32_t budgetMs;
};

void RunAgainstForger(const ForgedRow &row)
{
    Servers servers(false);
    ASSERT_TRUE(servers.started) << servers.server1.process.err();
    Meeting meeting;
    PairRunResult first;
    std::atomic<bool> over{false};
    const PairHooks hooks = {true, SummaryOf(kRandom)};
    std::thread one([&] {
        NatPairOptions options = OptionsFor(servers, "127.0.0.1", &meeting);
        options.budgetMs = row.budgetMs;
        first.status = PairRun(options, &first.result, row.birthday ? &hooks : nullptr);
        over = true;
    });
    const std::string code = meeting.awaitCode();
    PairCode parsed;
    ASSERT_TRUE(PairParseCode(code.c_str(), &parsed));
    uint16_t target = 0;
    {
        std::lock_guard<std::mutex> guard(meeting.lock);
        target = meeting.punchPorts.at(0);
    }

    const int forger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound = {};
    bound.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &bound.sin_addr);
    ASSERT_EQ(bind(forger, reinterpret_cast<sockaddr *>(&bound), sizeof bound), 0);
    socklen_t length = sizeof bound;
    getsockname(forger, reinterpret_cast<sockaddr *>(&bound), &length);
    PairSummary claimed = SummaryOf(kPortRestricted);
    claimed.role = 2;
    claimed.local = ReportEndpointFromText(AF_INET, "127.0.0.1", ntohs(bound.sin_port));
    char data[NAT_PAIR_DATA_MAX + 1];
    ASSERT_TRUE(PairEncodeSummary(claimed, data, sizeof data));
    uint8_t packet[NAT_PAIR_PACKET_SIZE];
    BuildNatPairPacket(packet, 1, NAT_CMD_PAIR_REGISTER_REQ, parsed.session, data, strlen(data));
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(servers.server1.port);
    inet_pton(AF_INET, "127.0.0.2", &server.sin_addr);
    sockaddr_in victim = bound;
    victim.sin_port = htons(target);

    // Keyed with everything but the secret, which never left the first side.
    uint8_t guessed[SIPHASH_KEY_SIZE] = {};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint32_t forged = 0;
    bool registered = false;
    while (!over && std::chrono::steady_clock::now() < until) {
        if (!registered)
            sendto(forger, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&server),
                   sizeof server);
        pollfd ready = {forger, POLLIN, 0};
        if (poll(&ready, 1, 20) == 1) {
            uint8_t in[2048];
            if (recv(forger, in, sizeof in, 0) > 0)
                registered = true;
        }
        for (uint32_t echo = 0; echo < 32 && registered; ++echo, ++forged) {
            uint8_t datagram[PAIR_PUNCH_SIZE];
            const PairPunch ack = {PAIR_PUNCH_ACK, 2, true, forged, echo};
            PairBuildPunch(guessed, parsed.session, ack, datagram);
            datagram[PAIR_PUNCH_SIZE - 1] ^= static_cast<uint8_t>(forged);
            sendto(forger, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&victim),
                   sizeof victim);
        }
    }
    one.join();
    close(forger);
    ASSERT_EQ(first.status, NATREPORT_OK) << first.result.why;
    EXPECT_EQ(first.result.outcome, NATPAIR_OUTCOME_FAILED) << first.result.why;
    EXPECT_EQ(meeting.paths.load(), 0);
    EXPECT_GT(forged, 0u);
    EXPECT_GT(first.result.rejected, 0u);
    EXPECT_NE(strstr(first.result.why, "no authenticated answer"), nullptr) << first.result.why;
    if (row.birthday) {
        PairSummary mine = SummaryOf(kRandom);
        mine.role = 1;
        const PairPlan plan = PairDecide(mine, claimed);
        ASSERT_EQ(plan.technique, NATPAIR_TECHNIQUE_BIRTHDAY);
        EXPECT_EQ(first.result.technique, NATPAIR_TECHNIQUE_BIRTHDAY);
        EXPECT_GT(first.result.datagrams, uint32_t(plan.sockets)) << "every socket's opener";
        EXPECT_LE(first.result.datagrams, plan.maxDatagrams[0]);
        // The punch starts within 800 ms of the plan and ends at the plan's bound, well before
        // the budget; the rest is margin for a loaded machine.
        EXPECT_LT(meeting.doneMs - meeting.planMs, plan.maxMs + 800 + 1500);
    }
}

TEST(PairRun, ForgedDatagramsNeverReadAsASuccess)
{
    const ForgedRow rows[] = {{false, 1500}, {true, 5000}};
    for (const ForgedRow &row : rows) {
        SCOPED_TRACE(row.birthday ? "birthday" : "direct");
        RunAgainstForger(row);
    }
}

// Server 1 that answers STUN only serves the report but cannot hold the rendezvous: the run says so
// once the report found it out, on either side, and does not wait.
TEST(PairRun, AStunServer1EndsTheRunAtOnce)
{
    ReportScript script;
    script.protocol = ReportScript::Protocol::Stun;
    ReportResponder stun{script};
    for (bool join : {false, true}) {
        SCOPED_TRACE(join ? "second side" : "first side");
        NatPairOptions options;
        NatPair_DefaultOptions(&options);
        options.localAddr = "127.0.0.1";
        options.server1 = stun.server1Host();
        options.port1 = stun.server1Port();
        options.server2 = stun.server2Host();
        options.port2 = stun.server2Port();
        options.waitMs = 60000;
        const std::string code =
            "0123456789abcdef-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf@" + std::string(stun.server1Host());
        if (join)
            options.code = code.c_str();
        NatPairResult result;
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(NatPair_Run(&options, &result), NATPAIR_ERR_STUN_SERVER1) << result.why;
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
        EXPECT_STREQ(result.why, NatPair_ErrorText(NATPAIR_ERR_STUN_SERVER1));
        EXPECT_EQ(result.datagrams, 0u);
    }
}

TEST(PairRun, ACancelStopsTheWaitForTheOtherSide)
{
    Servers servers(false);
    ASSERT_TRUE(servers.started) << servers.server1.process.err();
    Meeting meeting;
    NatReportCancel *cancel = NatReport_CancelCreate();
    NatPairOptions options = OptionsFor(servers, "127.0.0.1", &meeting);
    options.cancel = cancel;
    PairRunResult first;
    std::thread one([&] { first.status = NatPair_Run(&options, &first.result); });
    meeting.awaitCode();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = std::chrono::steady_clock::now();
    NatReport_Cancel(cancel);
    one.join();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(first.status, NATREPORT_ERR_CANCELLED);
    // The report may still be running; it sees a cancel within 50 ms too.
    EXPECT_LT(took, std::chrono::seconds(2));
    NatReport_CancelDestroy(cancel);

    NatPairResult result;
    NatPair_DefaultOptions(&options);
    EXPECT_EQ(NatPair_Run(&options, &result), NATREPORT_ERR_MISSING_ARG);
    options.server1 = "127.0.0.2";
    options.server2 = "127.0.0.4";
    options.port1 = options.port2 = 3478;
    options.code = "not a code";
    EXPECT_EQ(NatPair_Run(&options, &result), NATPAIR_ERR_CODE);
    EXPECT_EQ(NatPair_RunSized(&options, &result, sizeof result - 4), NATREPORT_ERR_SIZE);
}

} // namespace
