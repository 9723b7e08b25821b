// The behaviour report against a scripted pair of servers on loopback: the server check, and the
// whole run with each kind of NAT the responder plays, with loss, wrong sources, silent and closed
// servers, cancels, concurrent runs and the lifetime test.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "natreport.h"
#include "report/report.h"
#include "report_responder.h"
#include "runtime/runtime.h"
#include "test_support.h"

// While set, every allocation that may fail (new (std::nothrow)) fails: the library's records are
// allocated that way.
std::atomic<bool> g_failNothrowNew{false};

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    if (g_failNothrowNew.load())
        return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a run cannot stretch or shrink the
// measured durations that the tests bound.
double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One server check as the tests see it: return code, the two server records and the time the call
// took. The records start zeroed, so after an early error a test reads defaults and not leftover
// stack contents. Index 0 is server 1 and index 1 is server 2.
struct CheckRun {
    int result = 0;
    NatReportServerCheck checks[2] = {};
    double seconds = 0;
};

// Times only the library call, so starting the responder does not count against the bounds. The
// defaults suit a responder that answers at once: one second of budget, sent from 127.0.0.1. Tests
// that wait out a silence pass a shorter budget to stay quick.
CheckRun Check(const char *server1, int port1, const char *server2, int port2,
               uint32_t budgetMs = 1000, const char *local = "127.0.0.1")
{
    CheckRun run;
    const Clock::time_point start = Clock::now();
    run.result =
        NatReport_CheckServers(local, server1, port1, server2, port2, budgetMs, run.checks);
    run.seconds = SecondsSince(start);
    return run;
}

TEST(CheckServers, ReportsMappingAndOtherAddressOfEachServer)
{
    // Both captures start before the responder and the check, so that anything the library prints
    // or logs during the call is caught. A library call must leave standard output and the debug
    // hook untouched when all goes well.
    DebugCapture debug;
    StdoutCapture out;
    ReportResponder responder{ReportScript()};
    const CheckRun run = Check(responder.server1Host(), responder.server1Port(),
                               responder.server2Host(), responder.server2Port());
    EXPECT_EQ(out.stop(), "");
    EXPECT_TRUE(debug.texts().empty()) << debug.joined();
    ASSERT_EQ(run.result, NATREPORT_OK);
    const NatReportServerCheck &first = run.checks[0];
    EXPECT_TRUE(first.server.known);
    EXPECT_STREQ(first.server.address, "127.0.0.2");
    EXPECT_EQ(first.server.port, responder.server1Port());
    EXPECT_TRUE(first.answered);
    EXPECT_FALSE(first.refused);
    EXPECT_TRUE(first.mapped.known);
    EXPECT_STREQ(first.mapped.address, "127.0.0.1");
    EXPECT_TRUE(first.toldOther);
    // Fatal, because the address and port compared next mean nothing when no other address was
    // told.
    ASSERT_TRUE(first.other.known);
    EXPECT_STREQ(first.other.address, "127.0.0.3");
    // Asked on A:P, the responder names B's address together with Q's port. B:Q is bound to the
    // same port number as A:Q, so the port of kAQ serves for both sockets.
    EXPECT_EQ(first.other.port, responder.port(ReportResponder::kAQ));
    EXPECT_TRUE(run.checks[1].answered);
    EXPECT_STREQ(run.checks[1].server.address, "127.0.0.4");
    // Both answers came at once: one copy of each request, well within the budget.
    responder.Stop();
    // Stop() has joined the responder's thread, so the counts are final. Requests are counted on
    // arrival, before the script decides about silence or loss, so exactly 1 also means that no
    // needless second copy was sent.
    EXPECT_EQ(responder.received(ReportResponder::kAP, NAT_CMD_MAP_REQ), 1);
    EXPECT_EQ(responder.received(ReportResponder::kAP, NAT_CMD_MAP_INFO_REQ), 1);
    EXPECT_EQ(responder.received(ReportResponder::kC, NAT_CMD_MAP_INFO_REQ), 1);
    // The budget is 1000 ms; a time under 0.9 s shows that the check returned on the answers and
    // did not sleep until the budget ran out.
    EXPECT_LT(run.seconds, 0.9);
}

TEST(CheckServers, OlderServerAndServerWithoutAlternate)
{
    // The last three members are expectations: toldOther says that the server described its other
    // endpoint at all, otherKnown that this included an address, and otherPort that a port came
    // with it.
    struct Case {
        const char *name;
        bool knowsExtended;
        bool alternate;
        bool toldOther;
        bool otherKnown;
        bool otherPort;
    };
    // The older server drops the map-info request, so nothing is told although it has an address
    // B. The server without B answers with a port and no address, giving toldOther true, known
    // false and the port of A:Q.
    const Case cases[] = {{"older server", false, true, false, false, false},
                          {"no alternate address", true, false, true, false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReportScript script;
        script.knowsExtended = c.knowsExtended;
        script.alternate = c.alternate;
        ReportResponder responder(script);
        const CheckRun run = Check(responder.server1Host(), responder.server1Port(),
                                   responder.server2Host(), responder.server2Port(), 500);
        // A failed ASSERT leaves the whole test and so skips the remaining cases, while a failed
        // EXPECT lets the case go on. The return code is fatal here because the records are only
        // worth comparing after a successful check.
        ASSERT_EQ(run.result, NATREPORT_OK);
        EXPECT_TRUE(run.checks[0].answered);
        EXPECT_EQ(run.checks[0].toldOther, c.toldOther);
        EXPECT_EQ(run.checks[0].other.known, c.otherKnown);
        // A server that told nothing leaves the port at 0, which no real endpoint has, so a caller
        // can tell the two cases apart by the port as well.
        EXPECT_EQ(run.checks[0].other.port, c.otherPort ? responder.port(ReportResponder::kAQ) : 0);
        // Without the extended kinds the map-info request goes unanswered until the budget ends.
        EXPECT_LT(run.seconds, 0.5 + 1.0);
    }
}

// Three ways to get no usable answer, which the check must keep apart: a refusal is known at once,
// a silence only when the budget ends, and an answer from the wrong socket must count as silence.
TEST(CheckServers, SilentClosedAndImpostorServers)
{
    {
        SCOPED_TRACE("closed port");
        ReportResponder responder{ReportScript()};
        // The responder already holds its sockets when ClosedPort picks a port, so the released
        // port cannot be one of them, nor can the responder take it afterwards. Server 2 is
        // healthy, which shows that one server's refusal does not spoil the other's result.
        const CheckRun run = Check("127.0.0.2", ClosedPort("127.0.0.2"), responder.server2Host(),
                                   responder.server2Port(), 2000);
        ASSERT_EQ(run.result, NATREPORT_OK);
        EXPECT_FALSE(run.checks[0].answered);
        EXPECT_TRUE(run.checks[0].refused);
        EXPECT_TRUE(run.checks[1].answered);
        // The refusal ends the wait for server 1 long before the budget.
        EXPECT_LT(run.seconds, 1.5);
    }
    {
        SCOPED_TRACE("silent");
        ReportScript script;
        // Silences server 1's four sockets only; server 2 has a switch of its own and keeps
        // answering, so the run must end on the budget because of server 1 alone.
        script.server1Silent = true;
        ReportResponder responder(script);
        const CheckRun run = Check(responder.server1Host(), responder.server1Port(),
                                   responder.server2Host(), responder.server2Port(), 400);
        ASSERT_EQ(run.result, NATREPORT_OK);
        EXPECT_FALSE(run.checks[0].answered);
        EXPECT_FALSE(run.checks[0].refused);
        EXPECT_TRUE(run.checks[1].answered);
        // The lower bound sits 10 ms below the 400 ms budget to allow for clock rounding.
        // Returning sooner would mean that the silence was declared before the budget had been
        // used.
        EXPECT_GE(run.seconds, 0.39);
        EXPECT_LT(run.seconds, 0.4 + 1.0);
        responder.Stop();
        // Retransmitted on a backed-off timer within the budget (its start follows the round
        // trip that server 2's answers measured), never more than the copy limit.
        EXPECT_GE(responder.received(ReportResponder::kAP, NAT_CMD_MAP_REQ), 2);
        EXPECT_LE(responder.received(ReportResponder::kAP, NAT_CMD_MAP_REQ),
                  int(REPORT_PRESENCE_COPIES));
    }
    {
        SCOPED_TRACE("answers from a stranger");
        ReportScript script;
        script.mapFrom = ReportScript::From::Stranger;
        ReportResponder responder(script);
        const CheckRun run = Check(responder.server1Host(), responder.server1Port(),
                                   responder.server2Host(), responder.server2Port(), 300);
        ASSERT_EQ(run.result, NATREPORT_OK);
        EXPECT_FALSE(run.checks[0].answered);
        EXPECT_FALSE(run.checks[1].answered);
        responder.Stop();
        // Answers are counted under the socket that got the request, not the one they left
        // through. A count of at least 1 on A:P proves that answers were sent and then refused by
        // the check; without it the test would also pass if the responder had sent nothing.
        EXPECT_GE(responder.answered(ReportResponder::kAP, NAT_CMD_MAP_REQ), 1);
    }
}

// Asked both ways, each server is found out by the protocol it answered in; asked one way, a
// server of the other protocol is silent. Something that answers in neither is no silence.
TEST(CheckServers, FindsTheProtocolEachServerSpeaks)
{
    using Protocol = ReportScript::Protocol;
    struct Case {
        const char *name;
        Protocol speaks;
        bool otherIsSelf;
        int wanted;
        int found;
        bool answered;
        bool toldOther;
        const char *other; // server 1's other address as the check keeps it, null: none
    };
    const Case cases[] = {
        {"natprobed", Protocol::Natprobe, false, NATREPORT_PROTOCOL_UNKNOWN,
         NATREPORT_PROTOCOL_NATPROBE, true, true, "127.0.0.3"},
        {"rfc 5780 server", Protocol::Stun, false, NATREPORT_PROTOCOL_UNKNOWN,
         NATREPORT_PROTOCOL_STUN, true, true, "127.0.0.3"},
        {"forced stun", Protocol::Stun, false, NATREPORT_PROTOCOL_STUN, NATREPORT_PROTOCOL_STUN,
         true, true, "127.0.0.3"},
        // It refuses PADDING: asked again without it.
        {"plain binding server", Protocol::StunPlain, false, NATREPORT_PROTOCOL_UNKNOWN,
         NATREPORT_PROTOCOL_STUN, true, false, nullptr},
        {"names itself as other", Protocol::Stun, true, NATREPORT_PROTOCOL_UNKNOWN,
         NATREPORT_PROTOCOL_STUN, true, true, nullptr},
        {"neither protocol", Protocol::Foreign, false, NATREPORT_PROTOCOL_UNKNOWN,
         NATREPORT_PROTOCOL_OTHER, false, false, nullptr},
        {"stun asked as natprobed", Protocol::Stun, false, NATREPORT_PROTOCOL_NATPROBE,
         NATREPORT_PROTOCOL_UNKNOWN, false, false, nullptr},
        {"natprobed asked as stun", Protocol::Natprobe, false, NATREPORT_PROTOCOL_STUN,
         NATREPORT_PROTOCOL_UNKNOWN, false, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReportScript script;
        script.protocol = c.speaks;
        script.otherIsSelf = c.otherIsSelf;
        ReportResponder responder{script};
        NatReportServerCheck checks[2];
        int protocols[2] = {c.wanted, c.wanted};
        const Clock::time_point start = Clock::now();
        ASSERT_EQ(NatReport_CheckServerProtocols("127.0.0.1", responder.server1Host(),
                                                 responder.server1Port(), responder.server2Host(),
                                                 responder.server2Port(), 600, checks, protocols),
                  NATREPORT_OK);
        EXPECT_LT(SecondsSince(start), 0.6 + 0.5);
        EXPECT_EQ(protocols[0], c.found);
        EXPECT_EQ(protocols[1], c.found);
        EXPECT_EQ(checks[0].answered, c.answered);
        EXPECT_EQ(checks[1].answered, c.answered);
        if (c.answered) {
            EXPECT_STREQ(checks[0].mapped.address, "127.0.0.1");
            EXPECT_STREQ(checks[1].mapped.address, "127.0.0.1");
        }
        EXPECT_EQ(checks[0].toldOther, c.toldOther);
        EXPECT_EQ(checks[0].other.known, c.other != nullptr);
        if (c.other != nullptr) {
            EXPECT_STREQ(checks[0].other.address, c.other);
        }
    }
    NatReportServerCheck checks[2];
    int bad[2] = {NATREPORT_PROTOCOL_OTHER, NATREPORT_PROTOCOL_UNKNOWN};
    EXPECT_EQ(NatReport_CheckServerProtocols("127.0.0.1", "127.0.0.2", 3478, "127.0.0.4", 3478, 100,
                                             checks, bad),
              NATREPORT_ERR_MISSING_ARG);
    EXPECT_EQ(NatReport_CheckServerProtocols("127.0.0.1", "127.0.0.2", 3478, "127.0.0.4", 3478, 100,
                                             checks, nullptr),
              NATREPORT_ERR_MISSING_ARG);
}

// Server 2 has to be a different machine for its view of the mapping to add anything, so each of
// server 1's four endpoints must be rejected in that role.
TEST(CheckServers, ServerTwoMustBeAnotherServer)
{
    ReportResponder responder{ReportScript()};
    struct Case {
        const char *name;
        const char *host;
        int port;
        int result;
    };
    const Case cases[] = {
        {"server 1 itself", "127.0.0.2", responder.server1Port(), NATREPORT_ERR_SAME_SERVER},
        {"server 1's other port", "127.0.0.2", responder.port(ReportResponder::kAQ),
         NATREPORT_ERR_SAME_SERVER},
        {"server 1's other address", "127.0.0.3", responder.server1Port(),
         NATREPORT_ERR_SAME_SERVER},
        {"server 1's other address and port", "127.0.0.3", responder.port(ReportResponder::kAQ),
         NATREPORT_ERR_SAME_SERVER},
        {"another server", responder.server2Host(), responder.server2Port(), NATREPORT_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CheckRun run =
            Check(responder.server1Host(), responder.server1Port(), c.host, c.port);
        EXPECT_EQ(run.result, c.result);
        // Server 1's own endpoint is filled in even when the call returns an error, so a caller
        // can still show which server was meant.
        EXPECT_TRUE(run.checks[0].server.known);
    }
}

// Each row breaks one argument and keeps the rest valid, so the code returned can only stem from
// that argument.
TEST(CheckServers, BadArguments)
{
    NatReportServerCheck checks[2];
    struct Case {
        const char *name;
        const char *local;
        const char *server1;
        int port1;
        const char *server2;
        int port2;
        int result;
    };
    // The ports just outside the range, 0 and 65536, are both tried, one on each server. Names
    // under .invalid are reserved and never resolve, so these rows need no network. "localhost" is
    // refused as a local address because that has to be numeric. In the last row no local address
    // is given, so the clash is between the two servers.
    const Case cases[] = {
        {"no server 1", "127.0.0.1", nullptr, 3478, "127.0.0.4", 3478, NATREPORT_ERR_MISSING_ARG},
        {"no server 2", "127.0.0.1", "127.0.0.2", 3478, nullptr, 3478, NATREPORT_ERR_MISSING_ARG},
        {"port 0", "127.0.0.1", "127.0.0.2", 0, "127.0.0.4", 3478, NATREPORT_ERR_PORT},
        {"port 65536", "127.0.0.1", "127.0.0.2", 3478, "127.0.0.4", 65536, NATREPORT_ERR_PORT},
        {"local name", "localhost", "127.0.0.2", 3478, "127.0.0.4", 3478,
         NATREPORT_ERR_LOCAL_ADDRESS},
        {"server 1 unknown", "127.0.0.1", "server1.invalid", 3478, "127.0.0.4", 3478,
         NATREPORT_ERR_SERVER1_RESOLVE},
        {"server 2 unknown", "127.0.0.1", "127.0.0.2", 3478, "server2.invalid", 3478,
         NATREPORT_ERR_SERVER2_RESOLVE},
        {"IPv6 local, IPv4 server", "::1", "127.0.0.2", 3478, "127.0.0.4", 3478,
         NATREPORT_ERR_FAMILY},
        {"servers of two families", nullptr, "127.0.0.2", 3478, "::1", 3478, NATREPORT_ERR_FAMILY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            NatReport_CheckServers(c.local, c.server1, c.port1, c.server2, c.port2, 100, checks),
            c.result);
    }
    // A null result array is an error of its own, even though the other arguments are well formed.
    EXPECT_EQ(NatReport_CheckServers("127.0.0.1", "127.0.0.2", 1, "127.0.0.4", 1, 100, nullptr),
              NATREPORT_ERR_MISSING_ARG);
}

// ---------------------------------------------------------------------------------------------
// NatReport_Run.

struct Events {
    // What RecordEvent collects during one run. The lock guards the lists and counters while
    // events arrive. It is not recursive, so count() must not be called by code that already holds
    // it. The tests read the plain counters without the lock, which is sound only after
    // NatReport_Run has returned.
    std::mutex lock;
    std::vector<int> kinds;
    std::vector<int> tests;
    std::vector<std::string> texts;
    int answersWithEndpoints = 0;
    // Has to be set before the run starts, since RecordEvent compares against it at each answer.
    int cancelAtAnswer = 0; // cancel at this ANSWER event (1 = the first); 0 never
    int answers = 0;

    int count(int kind)
    {
        std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (int k : kinds)
            n += k == kind;
        return n;
    }
};

// The event callback, with the Events object passed through the context pointer. Returning nonzero
// asks the library to cancel the run, and 0 lets it go on. The text is copied into a std::string,
// so the record does not depend on how long the event's own text lives.
int RecordEvent(void *context, const NatReportEvent *event)
{
    Events *events = static_cast<Events *>(context);
    std::lock_guard<std::mutex> hold(events->lock);
    events->kinds.push_back(event->kind);
    events->tests.push_back(event->test);
    events->texts.push_back(event->text);
    if (event->kind == NATREPORT_EVENT_ANSWER) {
        ++events->answers;
        // Adds 0 or 1: an answer counts only if it carries both endpoints. EachKindOfNat compares
        // this sum with the number of answered probes, so a single answer without its endpoints
        // shows up as a difference.
        events->answersWithEndpoints += event->source != nullptr && event->destination != nullptr;
        // Compared with >= and not ==, so that if the library reported a further answer after the
        // request to cancel, the callback would ask again.
        if (events->cancelAtAnswer != 0 && events->answers >= events->cancelAtAnswer)
            return 1;
    }
    return 0;
}

// The report lives on the heap and is owned here, so a ReportRun can be moved but not copied.
// References and probe pointers taken from it stay valid only while the ReportRun is alive.
struct ReportRun {
    int result = 0;
    std::unique_ptr<NatReport> report{new NatReport()};
    double seconds = 0;
};

// Options for a run against the responder. They borrow what they point to: the host names are
// string literals, but events must outlive the run. Only the port numbers are taken from the
// responder, which must still be running when the options are used.
NatReportOptions Options(const ReportResponder &responder, Events *events = nullptr)
{
    NatReportOptions options;
    // Must come first: it fills the structure, and the assignments below then override single
    // fields.
    NatReport_DefaultOptions(&options);
    options.localAddr = "127.0.0.1";
    options.server1 = responder.server1Host();
    options.port1 = responder.server1Port();
    options.server2 = responder.server2Host();
    options.port2 = responder.server2Port();
    // The hop walk has a test of its own; here it would only cost time.
    options.hops = false;
    options.onEvent = events != nullptr ? &RecordEvent : nullptr;
    options.context = events;
    return options;
}

// The NatReport is allocated before the clock starts, so seconds covers the library call alone.
// The result is not checked here because some tests expect an error.
ReportRun Report(const NatReportOptions &options)
{
    ReportRun run;
    const Clock::time_point start = Clock::now();
    run.result = NatReport_Run(&options, run.report.get());
    run.seconds = SecondsSince(start);
    return run;
}

// Searches the codes and not the texts, so the wording of a warning may change without touching
// the tests.
bool HasWarning(const NatReport &report, int code)
{
    for (int i = 0; i < report.warningCount; ++i)
        if (report.warningCodes[i] == code)
            return true;
    return false;
}

// Returns the first match in probe order, or null if there is none, so callers must check before
// they dereference. The pointer leads into the report's own array and is not to be freed.
const NatReportProbe *FindProbe(const NatReport &report, uint32_t command, int test)
{
    for (int i = 0; i < report.probeCount; ++i)
        if (report.probes[i].command == command && report.probes[i].test == test)
            return &report.probes[i];
    return nullptr;
}

using Mapping = ReportScript::Mapping;

constexpr uint32_t kAllCapabilities = (1u << NATREPORT_CAP_COUNT) - 1;

// A scripted NAT and the verdicts it must lead to. The two flags stand for the responder's answers
// from B:Q and from A:Q; the later members are expected results, natType being the number of the
// classic classification.
struct ProfileCase {
    const char *name;
    Mapping mapping;
    bool answerChangeIpPort;
    bool answerChangePort;
    int expectMapping;
    int expectFiltering;
    int natType;
    int p2p;
    int hairpinning;
};

TEST(ReportRun, EachKindOfNat)
{
    const ProfileCase cases[] = {
        {"open", Mapping::None, true, true, NATREPORT_MAPPING_NO_NAT,
         NATREPORT_FILTERING_ENDPOINT_INDEPENDENT, 5, NATREPORT_P2P_DIRECT, NATREPORT_YES},
        {"firewall", Mapping::None, false, false, NATREPORT_MAPPING_NO_NAT,
         NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT, 6, NATREPORT_P2P_HOLE_PUNCHING,
         NATREPORT_YES},
        {"fullcone", Mapping::EndpointIndependent, true, true,
         NATREPORT_MAPPING_ENDPOINT_INDEPENDENT, NATREPORT_FILTERING_ENDPOINT_INDEPENDENT, 1,
         NATREPORT_P2P_HOLE_PUNCHING, NATREPORT_NO},
        {"restricted", Mapping::EndpointIndependent, false, true,
         NATREPORT_MAPPING_ENDPOINT_INDEPENDENT, NATREPORT_FILTERING_ADDRESS_DEPENDENT, 2,
         NATREPORT_P2P_HOLE_PUNCHING, NATREPORT_NO},
        {"portrestricted", Mapping::EndpointIndependent, false, false,
         NATREPORT_MAPPING_ENDPOINT_INDEPENDENT, NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT, 3,
         NATREPORT_P2P_HOLE_PUNCHING, NATREPORT_NO},
        {"symmetric", Mapping::AddressAndPortDependent, false, false,
         NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT,
         NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT, 4, NATREPORT_P2P_BIRTHDAY_PUNCHING,
         NATREPORT_NO},
        {"symmetric-adf", Mapping::AddressDependent, false, true,
         NATREPORT_MAPPING_ADDRESS_DEPENDENT, NATREPORT_FILTERING_ADDRESS_DEPENDENT, 4,
         NATREPORT_P2P_BIRTHDAY_PUNCHING, NATREPORT_NO},
    };
    for (const ProfileCase &c : cases) {
        SCOPED_TRACE(c.name);
        DebugCapture debug;
        StdoutCapture out;
        ReportScript script;
        script.mapping = c.mapping;
        script.answerChangeIpPort = c.answerChangeIpPort;
        script.answerChangePort = c.answerChangePort;
        ReportResponder responder(script);
        Events events;
        const ReportRun run = Report(Options(responder, &events));
        EXPECT_EQ(out.stop(), "");
        EXPECT_TRUE(debug.texts().empty()) << debug.joined();
        ASSERT_EQ(run.result, NATREPORT_OK);
        const NatReport &report = *run.report;
        EXPECT_EQ(report.mapping, c.expectMapping);
        EXPECT_EQ(report.filtering, c.expectFiltering);
        EXPECT_EQ(report.natType, c.natType);
        EXPECT_EQ(report.p2p, c.p2p);
        EXPECT_EQ(report.hairpinning, c.hairpinning);
        EXPECT_NE(report.p2pExplanation[0], '\0');
        EXPECT_EQ(report.warningCount, 0) << report.warnings[0];
        ASSERT_TRUE(report.publicEndpoint.known);
        EXPECT_STREQ(report.publicEndpoint.address,
                     c.mapping == Mapping::None ? "127.0.0.1" : kReportMappedAddress);
        EXPECT_STREQ(report.localEndpoint.address, "127.0.0.1");
        EXPECT_STREQ(report.server1Other.address, "127.0.0.3");
        EXPECT_EQ(report.server1Other.port, responder.port(ReportResponder::kAQ));
        // Not asked for: the lifetime and the layers stay unknown.
        EXPECT_EQ(report.lifetimeMinS, -1);
        EXPECT_EQ(report.keepaliveS, -1);
        EXPECT_EQ(report.doubleNat, NATREPORT_UNKNOWN);
        // Every copy that left was announced, and every answer came with its endpoints.
        uint32_t copies = 0;
        int answered = 0;
        for (int i = 0; i < report.probeCount; ++i) {
            copies += report.probes[i].copiesSent;
            answered += report.probes[i].answered;
        }
        EXPECT_EQ(events.count(NATREPORT_EVENT_SENT), int(copies));
        EXPECT_EQ(events.count(NATREPORT_EVENT_ANSWER), answered);
        EXPECT_EQ(events.answersWithEndpoints, answered);
        EXPECT_EQ(events.count(NATREPORT_EVENT_TEST_STARTED), 5);
        EXPECT_EQ(events.count(NATREPORT_EVENT_CONCLUDED), 5);
        // The waits for absent answers are timeouts; the rest is a few round trips.
        EXPECT_LT(run.seconds, 3.0);
    }
}

// The same NATs against a STUN server of RFC 5780 (server 2 a plain Binding server), found out or
// named: the same verdicts, and what each server showed it can do.
TEST(ReportRun, EachKindOfNatAgainstStunServers)
{
    const ProfileCase cases[] = {
        {"open", Mapping::None, true, true, NATREPORT_MAPPING_NO_NAT,
         NATREPORT_FILTERING_ENDPOINT_INDEPENDENT, 5, NATREPORT_P2P_DIRECT, NATREPORT_YES},
        {"fullcone", Mapping::EndpointIndependent, true, true,
         NATREPORT_MAPPING_ENDPOINT_INDEPENDENT, NATREPORT_FILTERING_ENDPOINT_INDEPENDENT, 1,
         NATREPORT_P2P_HOLE_PUNCHING, NATREPORT_NO},
        {"restricted", Mapping::EndpointIndependent, false, true,
         NATREPORT_MAPPING_ENDPOINT_INDEPENDENT, NATREPORT_FILTERING_ADDRESS_DEPENDENT, 2,
         NATREPORT_P2P_HOLE_PUNCHING, NATREPORT_NO},
        {"portrestricted", Mapping::EndpointIndependent, false, false,
         NATREPORT_MAPPING_ENDPOINT_INDEPENDENT, NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT, 3,
         NATREPORT_P2P_HOLE_PUNCHING, NATREPORT_NO},
        {"symmetric", Mapping::AddressAndPortDependent, false, false,
         NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT,
         NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT, 4, NATREPORT_P2P_BIRTHDAY_PUNCHING,
         NATREPORT_NO},
    };
    for (const ProfileCase &c : cases) {
        for (const bool named : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (named ? " stun:" : " found out"));
            ReportScript script;
            script.protocol = ReportScript::Protocol::Stun;
            script.mapping = c.mapping;
            script.answerChangeIpPort = c.answerChangeIpPort;
            script.answerChangePort = c.answerChangePort;
            ReportResponder responder(script);
            NatReportOptions options = Options(responder);
            if (named)
                options.protocol1 = options.protocol2 = NATREPORT_PROTOCOL_STUN;
            const ReportRun run = Report(options);
            ASSERT_EQ(run.result, NATREPORT_OK);
            const NatReport &report = *run.report;
            EXPECT_EQ(report.mapping, c.expectMapping);
            EXPECT_EQ(report.filtering, c.expectFiltering);
            EXPECT_EQ(report.natType, c.natType);
            EXPECT_EQ(report.p2p, c.p2p);
            EXPECT_EQ(report.hairpinning, c.hairpinning);
            EXPECT_EQ(report.warningCount, 0) << report.warnings[0];
            EXPECT_STREQ(report.server1Other.address, "127.0.0.3");
            EXPECT_EQ(report.server1Protocol, NATREPORT_PROTOCOL_STUN);
            EXPECT_EQ(report.server2Protocol, NATREPORT_PROTOCOL_STUN);
            const uint32_t always = NATREPORT_CAP_OTHER_ADDRESS | NATREPORT_CAP_RESPONSE_PORT |
                                    NATREPORT_CAP_RESPONSE_ORIGIN;
            const uint32_t shown = (c.answerChangeIpPort ? uint32_t(NATREPORT_CAP_CHANGE_IP) : 0u) |
                                   (c.answerChangePort ? uint32_t(NATREPORT_CAP_CHANGE_PORT) : 0u);
            EXPECT_EQ(report.server1Capabilities, always | shown);
            // A change answer that the NAT filtered out tells nothing of the server.
            EXPECT_EQ(report.server1CapabilitiesTested, always | shown);
            EXPECT_EQ(report.server2Capabilities, uint32_t(NATREPORT_CAP_RESPONSE_ORIGIN));
            // The plain server 2 named no other address: it has none to change to.
            EXPECT_EQ(report.server2CapabilitiesTested,
                      kAllCapabilities & ~uint32_t(NATREPORT_CAP_RESPONSE_PORT));
        }
    }
}

// A server named as STUN stays STUN when the detection of the other server's protocol hears
// nothing from it (its copies lost): asked as natprobed, a STUN server would be silent all run.
TEST(ReportRun, ANamedProtocolOutlivesADetectionThatHeardNothing)
{
    ReportScript script;
    script.protocol = ReportScript::Protocol::Stun;
    script.mapping = Mapping::EndpointIndependent;
    script.server1SilentAfterMs = 0;
    script.server1SilentForMs = 400;
    ReportResponder responder(script);
    NatReportOptions options = Options(responder);
    options.protocol1 = NATREPORT_PROTOCOL_STUN;
    options.protocol2 = NATREPORT_PROTOCOL_UNKNOWN;
    const ReportRun run = Report(options);
    ASSERT_EQ(run.result, NATREPORT_OK);
    EXPECT_EQ(run.report->server1Protocol, NATREPORT_PROTOCOL_STUN);
    EXPECT_EQ(run.report->server2Protocol, NATREPORT_PROTOCOL_STUN);
    EXPECT_EQ(run.report->mapping, NATREPORT_MAPPING_ENDPOINT_INDEPENDENT);
    ASSERT_TRUE(run.report->publicEndpoint.known);
    EXPECT_STREQ(run.report->publicEndpoint.address, kReportMappedAddress);
}

// Servers that cannot, or that lie: what they cannot back is unknown with a warning, never a
// wrong verdict; something in neither protocol is a setup fault, never a blocked network.
TEST(ReportRun, StunServersThatCannotOrLieGiveNoWrongVerdict)
{
    using Protocol = ReportScript::Protocol;
    struct Case {
        const char *name;
        Protocol protocol;
        bool changeFromSelf;
        bool otherIsSelf;
        bool changeFromStranger;
        int warning;
        uint32_t capabilities;
        uint32_t tested;
    };
    // Each one that answers showed what it lacks by its error answers, by what it names and by
    // its faults; the one that answered nothing readable showed nothing.
    const Case cases[] = {
        {"plain binding server", Protocol::StunPlain, false, false, false,
         NATREPORT_WARN_NO_ALTERNATE, NATREPORT_CAP_RESPONSE_ORIGIN, kAllCapabilities},
        {"change answers from the address asked", Protocol::Stun, true, false, false,
         NATREPORT_WARN_SERVER_FAULT,
         NATREPORT_CAP_OTHER_ADDRESS | NATREPORT_CAP_RESPONSE_PORT | NATREPORT_CAP_RESPONSE_ORIGIN,
         kAllCapabilities},
        {"names itself as its other address", Protocol::Stun, false, true, false,
         NATREPORT_WARN_SERVER_FAULT, NATREPORT_CAP_RESPONSE_PORT | NATREPORT_CAP_RESPONSE_ORIGIN,
         kAllCapabilities},
        // A change answer with the request's id from an address it never named: the server sent
        // it there, and a NAT that filters by address would have let it in.
        {"change answers from a stranger's address", Protocol::Stun, false, false, true,
         NATREPORT_WARN_SERVER_FAULT,
         NATREPORT_CAP_OTHER_ADDRESS | NATREPORT_CAP_RESPONSE_PORT | NATREPORT_CAP_RESPONSE_ORIGIN,
         kAllCapabilities},
        {"neither protocol", Protocol::Foreign, false, false, false, NATREPORT_WARN_SERVER1_FOREIGN,
         0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReportScript script;
        script.protocol = c.protocol;
        script.changeFromSelf = c.changeFromSelf;
        script.otherIsSelf = c.otherIsSelf;
        if (c.changeFromStranger)
            script.changeFrom = ReportScript::From::Stranger;
        // Address-dependent filtering: a liar would make it read as endpoint-independent.
        script.mapping = Mapping::EndpointIndependent;
        script.answerChangeIpPort = false;
        ReportResponder responder(script);
        const ReportRun run = Report(Options(responder));
        ASSERT_EQ(run.result, NATREPORT_OK);
        const NatReport &report = *run.report;
        std::string warnings;
        for (int i = 0; i < report.warningCount; ++i)
            warnings += std::string(report.warnings[i]) + "\n";
        EXPECT_TRUE(HasWarning(report, c.warning)) << warnings;
        EXPECT_EQ(report.filtering, NATREPORT_FILTERING_UNKNOWN) << warnings;
        EXPECT_EQ(report.natType, -1);
        EXPECT_EQ(report.server1Capabilities, c.capabilities);
        EXPECT_EQ(report.server1CapabilitiesTested, c.tested);
        if (c.protocol == Protocol::Foreign) {
            EXPECT_EQ(report.server1Protocol, NATREPORT_PROTOCOL_OTHER);
            EXPECT_FALSE(HasWarning(report, NATREPORT_WARN_SERVER1_SILENT)) << warnings;
            EXPECT_NE(report.p2p, NATREPORT_P2P_BLOCKED);
            EXPECT_NE(warnings.find("answers, but not in a protocol natprobe speaks"),
                      std::string::npos)
                << warnings;
            continue;
        }
        // What Binding answers alone tell is told.
        EXPECT_EQ(report.server1Protocol, NATREPORT_PROTOCOL_STUN);
        EXPECT_EQ(report.mapping, NATREPORT_MAPPING_ENDPOINT_INDEPENDENT) << warnings;
        ASSERT_TRUE(report.publicEndpoint.known);
        EXPECT_STREQ(report.publicEndpoint.address, kReportMappedAddress);
        EXPECT_NE(report.allocation, NATREPORT_ALLOCATION_UNKNOWN);
        EXPECT_EQ(report.hairpinning, NATREPORT_NO);
    }
}

// Each server natprobed, a STUN server of RFC 5780 or a plain Binding server, in either place:
// server 2's part (the mapping toward a second address, the classic code's second opinion, the
// public address the hairpin datagram needs both servers to agree on) works whatever it speaks.
// Only a plain server 1 leaves filtering, and what rests on it, unknown.
TEST(ReportRun, EitherServerMaySpeakEitherProtocol)
{
    using Protocol = ReportScript::Protocol;
    struct Servers {
        const char *name;
        Protocol server1, server2;
    };
    const Servers combinations[] = {
        {"natprobed, plain STUN", Protocol::Natprobe, Protocol::StunPlain},
        {"natprobed, STUN of RFC 5780", Protocol::Natprobe, Protocol::Stun},
        {"STUN of RFC 5780 twice", Protocol::Stun, Protocol::Stun},
        {"plain STUN twice", Protocol::StunPlain, Protocol::StunPlain},
        {"STUN of RFC 5780, natprobed", Protocol::Stun, Protocol::Natprobe},
    };
    struct Nat {
        const char *name;
        Mapping mapping;
        bool answerChangeIpPort, answerChangePort;
        bool server2MapsApart;
        // With server 1 able to change its address and port, then with a plain server 1.
        int mapping1, filtering1, natType1;
        int mappingPlain, natTypePlain;
        int hairpinning;
    };
    const Nat nats[] = {
        {"open", Mapping::None, true, true, false, NATREPORT_MAPPING_NO_NAT,
         NATREPORT_FILTERING_ENDPOINT_INDEPENDENT, 5, NATREPORT_MAPPING_NO_NAT, -1, NATREPORT_YES},
        {"portrestricted", Mapping::EndpointIndependent, false, false, false,
         NATREPORT_MAPPING_ENDPOINT_INDEPENDENT, NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT, 3,
         NATREPORT_MAPPING_ENDPOINT_INDEPENDENT, -1, NATREPORT_NO},
        {"symmetric", Mapping::AddressAndPortDependent, false, false, false,
         NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT,
         NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT, 4, NATREPORT_MAPPING_UNKNOWN, 4,
         NATREPORT_NO},
        // Only server 2 sees another public port: its answer alone makes the mapping dependent.
        {"restricted, server 2 mapped apart", Mapping::EndpointIndependent, false, true, true,
         NATREPORT_MAPPING_ADDRESS_DEPENDENT, NATREPORT_FILTERING_ADDRESS_DEPENDENT, 4,
         NATREPORT_MAPPING_UNKNOWN, 4, NATREPORT_NO},
    };
    int row = 0;
    for (const Servers &servers : combinations) {
        for (const Nat &nat : nats) {
            // Every other row names the protocols, the rest finds them out.
            const bool named = row++ % 2 == 1;
            SCOPED_TRACE(std::string(servers.name) + ", " + nat.name + (named ? ", named" : ""));
            ReportScript script;
            script.protocol = servers.server1;
            script.server2Protocol = servers.server2;
            script.mapping = nat.mapping;
            script.answerChangeIpPort = nat.answerChangeIpPort;
            script.answerChangePort = nat.answerChangePort;
            script.server2MapsApart = nat.server2MapsApart;
            ReportResponder responder(script);
            NatReportOptions options = Options(responder);
            const auto protocolOf = [](Protocol protocol) {
                return protocol == Protocol::Natprobe ? NATREPORT_PROTOCOL_NATPROBE
                                                      : NATREPORT_PROTOCOL_STUN;
            };
            if (named) {
                options.protocol1 = protocolOf(servers.server1);
                options.protocol2 = protocolOf(servers.server2);
            }
            const ReportRun run = Report(options);
            ASSERT_EQ(run.result, NATREPORT_OK);
            const NatReport &report = *run.report;
            std::string warnings;
            for (int i = 0; i < report.warningCount; ++i)
                warnings += std::string(report.warnings[i]) + "\n";
            const bool plain = servers.server1 == Protocol::StunPlain;
            EXPECT_EQ(report.server1Protocol, protocolOf(servers.server1));
            EXPECT_EQ(report.server2Protocol, protocolOf(servers.server2));
            EXPECT_EQ(report.mapping, plain ? nat.mappingPlain : nat.mapping1) << warnings;
            EXPECT_EQ(report.filtering, plain ? NATREPORT_FILTERING_UNKNOWN : nat.filtering1)
                << warnings;
            EXPECT_EQ(report.natType, plain ? nat.natTypePlain : nat.natType1) << warnings;
            EXPECT_EQ(report.hairpinning, nat.hairpinning) << warnings;
            ASSERT_TRUE(report.publicEndpoint.known);
            EXPECT_STREQ(report.publicEndpoint.address,
                         nat.mapping == Mapping::None ? "127.0.0.1" : kReportMappedAddress);
            // Server 2's answer came, whatever it speaks.
            bool server2Answered = false;
            for (int i = 0; i < report.probeCount; ++i)
                server2Answered |=
                    report.probes[i].test == NATREPORT_TEST_MAPPING && report.probes[i].answered &&
                    report.probes[i].destination.port == responder.server2Port() &&
                    strcmp(report.probes[i].destination.address, responder.server2Host()) == 0;
            EXPECT_TRUE(server2Answered);
            EXPECT_FALSE(HasWarning(report, NATREPORT_WARN_SERVER2_SILENT)) << warnings;
            if (plain)
                EXPECT_TRUE(HasWarning(report, NATREPORT_WARN_NO_ALTERNATE)) << warnings;
            else
                EXPECT_EQ(report.warningCount, 0) << warnings;
            EXPECT_EQ(report.server2Capabilities, servers.server2 == Protocol::Natprobe
                                                      ? 0u
                                                      : uint32_t(NATREPORT_CAP_RESPONSE_ORIGIN));
            // Server 2 is asked for its mapping alone: a plain one shows that it has no other
            // address, one of RFC 5780 names one that nobody asks; natprobed names its other
            // port alone (it has no other address) when it is asked both ways.
            const uint32_t server2Tested =
                servers.server2 == Protocol::StunPlain
                    ? kAllCapabilities & ~uint32_t(NATREPORT_CAP_RESPONSE_PORT)
                : servers.server2 == Protocol::Natprobe && !named
                    ? uint32_t(NATREPORT_CAP_OTHER_ADDRESS | NATREPORT_CAP_CHANGE_IP |
                               NATREPORT_CAP_RESPONSE_ORIGIN)
                    : uint32_t(NATREPORT_CAP_RESPONSE_ORIGIN);
            EXPECT_EQ(report.server2CapabilitiesTested, server2Tested);
            // Every run asks server 1 for the response-port capability, lifetime test or not,
            // with one request, unpadded, that needs one copy here.
            int responsePortRequests = 0;
            for (int i = 0; i < report.probeCount; ++i) {
                const NatReportProbe &probe = report.probes[i];
                if (probe.command != NAT_CMD_ANSWER_TO_PORT_REQ)
                    continue;
                ++responsePortRequests;
                EXPECT_EQ(probe.test, NATREPORT_TEST_SERVERS);
                EXPECT_EQ(probe.copiesSent, 1u);
                EXPECT_EQ(probe.answered, !plain);
            }
            EXPECT_EQ(responsePortRequests, 1);
            EXPECT_NE(report.server1CapabilitiesTested & NATREPORT_CAP_RESPONSE_PORT, 0u);
            EXPECT_EQ((report.server1Capabilities & NATREPORT_CAP_RESPONSE_PORT) != 0, !plain);
            EXPECT_STREQ(report.server1Other.address, plain ? "" : "127.0.0.3");
        }
    }
}

TEST(ReportRun, FilteringPerHostIsMeasuredBeforeAnySocketContactsTheOtherAddress)
{
    // A NAT that admits B:Q once any socket of the host sent to B: the mapping socket's request
    // to B:P must not leave before the filtering socket's change request has been judged.
    ReportScript script;
    script.mapping = Mapping::EndpointIndependent;
    // Makes the responder remember whether anything has reached B:P or B:Q. Until then it drops
    // the answer to the change request, and from then on it sends it from B:Q. Sent in the wrong
    // order, the requests would therefore make this NAT look endpoint-independent in its
    // filtering.
    script.hostWideAddressFilter = true;
    ReportResponder responder(script);
    const ReportRun run = Report(Options(responder));
    ASSERT_EQ(run.result, NATREPORT_OK);
    EXPECT_EQ(run.report->filtering, NATREPORT_FILTERING_ADDRESS_DEPENDENT);
    EXPECT_EQ(run.report->mapping, NATREPORT_MAPPING_ENDPOINT_INDEPENDENT);
    EXPECT_EQ(run.report->natType, 2);
    responder.Stop();
    // The mapping test did contact B in the end, so the filtering verdict comes from the order of
    // the requests and not from leaving B out altogether.
    EXPECT_GE(responder.received(ReportResponder::kBP, NAT_CMD_MAP_REQ), 1);
}

TEST(ReportRun, AnswersCountOnlyFromTheSocketTheRequestNames)
{
    ReportResponder responder{ReportScript()};
    const ReportRun run = Report(Options(responder));
    ASSERT_EQ(run.result, NATREPORT_OK);
    const NatReport &report = *run.report;
    const NatReportProbe *change =
        FindProbe(report, NAT_CMD_CHANGE_IP_PORT_REQ, NATREPORT_TEST_FILTERING);
    ASSERT_NE(change, nullptr);
    EXPECT_TRUE(change->answered);
    EXPECT_STREQ(change->source.address, "127.0.0.3");
    EXPECT_EQ(change->source.port, responder.port(ReportResponder::kBQ));
    // Here only the port changes: the request to A:P is answered from A:Q, on the same address.
    const NatReportProbe *otherPort =
        FindProbe(report, NAT_CMD_CHANGE_PORT_REQ, NATREPORT_TEST_FILTERING);
    ASSERT_NE(otherPort, nullptr);
    EXPECT_STREQ(otherPort->source.address, "127.0.0.2");
    EXPECT_EQ(otherPort->source.port, responder.port(ReportResponder::kAQ));
    for (int i = 0; i < report.probeCount; ++i) {
        const NatReportProbe &probe = report.probes[i];
        // Map requests must be answered by the very socket they were sent to. Unanswered probes
        // have no source to compare, and hairpin probes are exempt because they are addressed to
        // the report's own public endpoint and not to a server.
        if (probe.answered &&
            (probe.command == NAT_CMD_MAP_REQ || probe.command == NAT_CMD_MAP_INFO_REQ) &&
            probe.test != NATREPORT_TEST_HAIRPIN) {
            EXPECT_TRUE(probe.source.port == probe.destination.port &&
                        strcmp(probe.source.address, probe.destination.address) == 0)
                << "probe " << i;
        }
    }

    // The same answers from a stranger's socket are refused: to a map request that is silence,
    // to a change request an answer that did not get through.
    struct Case {
        const char *name;
        ReportScript::From mapFrom;
        ReportScript::From changeFrom;
        int filtering;
        int natType;
        int warning;
    };
    // With strangers answering the map requests, no server has been heard, so filtering is unknown
    // and the class is -1. With strangers answering only the change requests, the mapping is still
    // known to be no NAT while neither change got through, which is the firewall, 6. A warning of
    // 0 means that none is looked for.
    const Case cases[] = {
        // Nothing answered, but 1.5 s are too short to prove the silence of server 2.
        {"map answers", ReportScript::From::Stranger, ReportScript::From::Expected,
         NATREPORT_FILTERING_UNKNOWN, -1, NATREPORT_WARN_SERVER1_SILENT},
        {"change answers", ReportScript::From::Expected, ReportScript::From::Stranger,
         NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT, 6, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReportScript script;
        script.mapFrom = c.mapFrom;
        script.changeFrom = c.changeFrom;
        ReportResponder impostor(script);
        NatReportOptions options = Options(impostor);
        options.budgetMs = 1500;
        const ReportRun refused = Report(options);
        ASSERT_EQ(refused.result, NATREPORT_OK);
        EXPECT_EQ(refused.report->filtering, c.filtering);
        EXPECT_EQ(refused.report->natType, c.natType);
        if (c.warning != 0) {
            EXPECT_TRUE(HasWarning(*refused.report, c.warning));
        }
    }
}

TEST(ReportRun, PortAllocation)
{
    struct Case {
        const char *name;
        Mapping mapping;
        ReportScript::Ports ports;
        int allocation;
        int preserving;
        bool deltaKnown;
        int32_t delta;
    };
    // The offset mode has no effect without a NAT, as the responder then reports the client's real
    // port. The sequential NAT hands out 20000 to the first client port, 20002 to the second and
    // so on, which gives the delta of 2. Being endpoint-independent, it uses one entry per client
    // port however many servers are asked, so the step stays even.
    const Case cases[] = {
        {"no NAT", Mapping::None, ReportScript::Ports::Offset, NATREPORT_ALLOCATION_PRESERVING,
         NATREPORT_YES, false, 0},
        {"preserving NAT", Mapping::EndpointIndependent, ReportScript::Ports::Preserving,
         NATREPORT_ALLOCATION_PRESERVING, NATREPORT_YES, false, 0},
        {"sequential NAT", Mapping::EndpointIndependent, ReportScript::Ports::Sequential,
         NATREPORT_ALLOCATION_SEQUENTIAL, NATREPORT_NO, true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReportScript script;
        script.mapping = c.mapping;
        script.ports = c.ports;
        ReportResponder responder(script);
        const ReportRun run = Report(Options(responder));
        ASSERT_EQ(run.result, NATREPORT_OK);
        EXPECT_EQ(run.report->allocation, c.allocation);
        EXPECT_EQ(run.report->portPreserving, c.preserving);
        EXPECT_EQ(run.report->deltaKnown, c.deltaKnown);
        EXPECT_EQ(run.report->delta, c.delta);
    }
}

// A fault in the setup (a silent, closed, older or misnamed server): how the servers and the
// options are set up, and what the report must say. Unset expectations are not checked.
struct SetupFault {
    const char *name;
    std::function<void(ReportScript &)> script;
    std::function<void(NatReportOptions &, const ReportResponder &)> options;
    int result;
    std::vector<int> warnings;       // present
    std::vector<int> absentWarnings; // absent
    double secondsBelow;             // 0: not bounded
    std::optional<int> mapping;
    std::optional<int> filtering;
    std::optional<int> hairpinning;
    std::optional<int> natType;
    std::optional<int> p2p;
    std::optional<int32_t> lifetimeMinS;
    std::optional<int> hopCountAtLeast;
    std::optional<int> warningCountAtLeast;
    std::optional<bool> publicKnown;
    std::optional<bool> server1OtherKnown;
    bool server1OtherPortIsAQ;
};

void ExpectSetupFault(const SetupFault &fault)
{
    SCOPED_TRACE(fault.name);
    ReportScript script;
    if (fault.script)
        fault.script(script);
    ReportResponder responder(script);
    NatReportOptions options = Options(responder);
    if (fault.options)
        fault.options(options, responder);
    const ReportRun run = Report(options);
    if (fault.result == NATREPORT_OK) {
        ASSERT_EQ(run.result, NATREPORT_OK);
    } else {
        EXPECT_EQ(run.result, fault.result);
    }
    const NatReport &report = *run.report;
    for (int warning : fault.warnings) {
        EXPECT_TRUE(HasWarning(report, warning)) << "warning " << warning;
    }
    for (int warning : fault.absentWarnings) {
        EXPECT_FALSE(HasWarning(report, warning)) << "warning " << warning;
    }
    if (fault.secondsBelow > 0) {
        EXPECT_LT(run.seconds, fault.secondsBelow);
    }
    if (fault.mapping) {
        EXPECT_EQ(report.mapping, *fault.mapping);
    }
    if (fault.filtering) {
        EXPECT_EQ(report.filtering, *fault.filtering);
    }
    if (fault.hairpinning) {
        EXPECT_EQ(report.hairpinning, *fault.hairpinning);
    }
    if (fault.natType) {
        EXPECT_EQ(report.natType, *fault.natType);
    }
    if (fault.p2p) {
        EXPECT_EQ(report.p2p, *fault.p2p);
    }
    if (fault.lifetimeMinS) {
        EXPECT_EQ(report.lifetimeMinS, *fault.lifetimeMinS);
    }
    if (fault.hopCountAtLeast) {
        EXPECT_GE(report.hopCount, *fault.hopCountAtLeast);
    }
    if (fault.warningCountAtLeast) {
        EXPECT_GE(report.warningCount, *fault.warningCountAtLeast);
    }
    if (fault.publicKnown) {
        EXPECT_EQ(report.publicEndpoint.known, *fault.publicKnown);
    }
    if (fault.server1OtherKnown) {
        EXPECT_EQ(report.server1Other.known, *fault.server1OtherKnown);
    }
    if (fault.server1OtherPortIsAQ) {
        EXPECT_EQ(report.server1Other.port, responder.port(ReportResponder::kAQ));
    }
}

TEST(ReportRun, SetupFaultsAreWarningsNotNatProperties)
{
    const auto server1Silent = [](ReportScript &script) { script.server1Silent = true; };
    const auto bothSilent = [](ReportScript &script) {
        script.server1Silent = true;
        script.server2Silent = true;
    };
    const auto budget = [](uint32_t ms) {
        return [ms](NatReportOptions &options, const ReportResponder &) { options.budgetMs = ms; };
    };
    const int unknownMapping = NATREPORT_MAPPING_UNKNOWN;
    const int unknownFiltering = NATREPORT_FILTERING_UNKNOWN;
    const SetupFault faults[] = {
        // Server 2 answered, server 1 did not: the classic "undetermined", once A:P's silence is
        // proven by copies spread over time. The many requests that leave for A:P at once prove
        // nothing, and 800 ms is too short for the proof.
        {"server 1 silent, budget 800",
         server1Silent,
         budget(800),
         NATREPORT_OK,
         {NATREPORT_WARN_SERVER1_SILENT},
         {},
         0.8 + 1.0,
         unknownMapping,
         unknownFiltering,
         NATREPORT_UNKNOWN,
         -1,
         {},
         {},
         {},
         {},
         {},
         {},
         false},
        {"server 1 silent, default budget",
         server1Silent,
         budget(0),
         NATREPORT_OK,
         {NATREPORT_WARN_SERVER1_SILENT},
         {},
         3.0 + 1.0,
         unknownMapping,
         unknownFiltering,
         NATREPORT_UNKNOWN,
         0,
         {},
         {},
         {},
         {},
         {},
         {},
         false},
        // The silence says it all; no second warning about the lifetime.
        {"server 1 silent, with the lifetime test",
         server1Silent,
         [](NatReportOptions &options, const ReportResponder &) { options.lifetimeMaxS = 2; },
         NATREPORT_OK,
         {NATREPORT_WARN_SERVER1_SILENT},
         {NATREPORT_WARN_OTHER},
         3.0 + 1.0,
         {},
         {},
         {},
         {},
         {},
         -1,
         {},
         {},
         {},
         {},
         false},
        // The refusal settles it long before the budget.
        {"server 1 closed",
         nullptr,
         [](NatReportOptions &options, const ReportResponder &) {
             options.port1 = ClosedPort("127.0.0.2");
         },
         NATREPORT_OK,
         {NATREPORT_WARN_SERVER1_UNREACHABLE},
         {NATREPORT_WARN_SERVER1_SILENT},
         2.0,
         unknownMapping,
         {},
         {},
         {},
         {},
         {},
         {},
         {},
         {},
         {},
         false},
        // Within the default budget the silence is proven; half a second is too short for it,
        // and the verdicts that rest on it stay unknown.
        {"both silent, default budget",
         bothSilent,
         budget(0),
         NATREPORT_OK,
         {NATREPORT_WARN_SERVER2_SILENT, NATREPORT_WARN_BUDGET},
         {},
         3.0 + 1.0,
         {},
         {},
         {},
         7,
         NATREPORT_P2P_BLOCKED,
         {},
         {},
         {},
         {},
         {},
         false},
        {"both silent, budget 500",
         bothSilent,
         budget(500),
         NATREPORT_OK,
         {NATREPORT_WARN_SERVER2_SILENT, NATREPORT_WARN_BUDGET},
         {},
         0.5 + 1.0,
         {},
         {},
         {},
         -1,
         NATREPORT_P2P_UNKNOWN,
         {},
         {},
         {},
         {},
         {},
         false},
        {"server 2 silent: the layers still get their share of the budget",
         [](ReportScript &script) { script.server2Silent = true; },
         [](NatReportOptions &options, const ReportResponder &) { options.hops = true; },
         NATREPORT_OK,
         {NATREPORT_WARN_SERVER2_SILENT},
         {},
         3.0 + 1.0,
         {},
         {},
         {},
         {},
         {},
         {},
         1,
         {},
         {},
         {},
         false},
        // Every server saw the local endpoint; filtering needs the other address and port.
        {"older server",
         [](ReportScript &script) { script.knowsExtended = false; },
         nullptr,
         NATREPORT_OK,
         {NATREPORT_WARN_NO_ALTERNATE},
         {},
         0,
         NATREPORT_MAPPING_NO_NAT,
         unknownFiltering,
         {},
         {},
         {},
         {},
         {},
         {},
         true,
         {},
         false},
        // Server 2 stands in for the other address; the other port still tells filtering.
        {"no alternate address",
         [](ReportScript &script) {
             script.alternate = false;
             script.mapping = Mapping::AddressDependent;
             script.answerChangePort = false;
         },
         nullptr,
         NATREPORT_OK,
         {NATREPORT_WARN_NO_ALTERNATE},
         {},
         0,
         NATREPORT_MAPPING_ADDRESS_DEPENDENT,
         NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT,
         {},
         {},
         {},
         {},
         {},
         {},
         {},
         false,
         true},
        {"server 2 is server 1's other address",
         nullptr,
         [](NatReportOptions &options, const ReportResponder &responder) {
             options.server2 = "127.0.0.3";
             options.port2 = responder.server1Port();
         },
         NATREPORT_ERR_SAME_SERVER,
         {},
         {},
         0,
         unknownMapping,
         {},
         {},
         {},
         {},
         {},
         {},
         1,
         {},
         {},
         false},
    };
    for (const SetupFault &fault : faults)
        ExpectSetupFault(fault);
}

TEST(ReportRun, LossCostsTimeNotCorrectness)
{
    struct Case {
        Mapping mapping;
        bool answerChange;
        int mapping_;
        int filtering;
        int lossPercent;
    };
    // At 70% a change answer gets through one time in three: a filter read from too few copies
    // would call this open NAT filtering.
    const Case cases[] = {
        {Mapping::None, true, NATREPORT_MAPPING_NO_NAT, NATREPORT_FILTERING_ENDPOINT_INDEPENDENT,
         30},
        {Mapping::EndpointIndependent, true, NATREPORT_MAPPING_ENDPOINT_INDEPENDENT,
         NATREPORT_FILTERING_ENDPOINT_INDEPENDENT, 30},
        {Mapping::AddressAndPortDependent, false, NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT,
         NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT, 30},
        {Mapping::EndpointIndependent, true, NATREPORT_MAPPING_ENDPOINT_INDEPENDENT,
         NATREPORT_FILTERING_ENDPOINT_INDEPENDENT, 70},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.lossPercent) + "% loss, mapping " +
                     std::to_string(int(c.mapping)));
        ReportScript script;
        script.mapping = c.mapping;
        script.answerChangeIpPort = c.answerChange;
        script.answerChangePort = c.answerChange;
        script.lossPercent = c.lossPercent;
        ReportResponder responder(script);
        const ReportRun run = Report(Options(responder));
        ASSERT_EQ(run.result, NATREPORT_OK);
        // A verdict is right or unknown, never another one.
        const int mapping = run.report->mapping;
        EXPECT_TRUE(mapping == c.mapping_ || mapping == NATREPORT_MAPPING_UNKNOWN) << mapping;
        const int filtering = run.report->filtering;
        EXPECT_TRUE(filtering == c.filtering || filtering == NATREPORT_FILTERING_UNKNOWN)
            << filtering;
        EXPECT_LT(run.seconds, 3.0 + 1.0);
    }
}

TEST(ReportRun, ServersAtDifferentDistancesGiveTheVerdictsOfEqualOnes)
{
    // Each server's sockets have a round-trip estimate of their own: a server 2 close by must not
    // shrink server 1's timeout, nor server 1's answers cut server 2's wait short, within the
    // budget that docs/report.md gives: 2 s plus ten times the longest round trip, 3 s at least.
    struct Distance {
        int server1DelayMs;
        int server2DelayMs;
    };
    const Distance distances[] = {{300, 0}, {700, 0}, {0, 300}, {0, 700}};
    const ProfileCase profiles[] = {
        {"restricted", Mapping::EndpointIndependent, false, true,
         NATREPORT_MAPPING_ENDPOINT_INDEPENDENT, NATREPORT_FILTERING_ADDRESS_DEPENDENT, 2,
         NATREPORT_P2P_HOLE_PUNCHING, NATREPORT_NO},
        {"portrestricted", Mapping::EndpointIndependent, false, false,
         NATREPORT_MAPPING_ENDPOINT_INDEPENDENT, NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT, 3,
         NATREPORT_P2P_HOLE_PUNCHING, NATREPORT_NO},
    };
    for (const Distance &d : distances) {
        for (const ProfileCase &c : profiles) {
            SCOPED_TRACE(std::string(c.name) + ", server 1 +" + std::to_string(d.server1DelayMs) +
                         " ms, server 2 +" + std::to_string(d.server2DelayMs) + " ms");
            ReportScript script;
            script.mapping = c.mapping;
            script.answerChangeIpPort = c.answerChangeIpPort;
            script.answerChangePort = c.answerChangePort;
            script.server1DelayMs = d.server1DelayMs;
            script.server2DelayMs = d.server2DelayMs;
            ReportResponder responder(script);
            NatReportOptions options = Options(responder);
            const int longest = std::max(d.server1DelayMs, d.server2DelayMs);
            options.budgetMs = uint32_t(std::max(3000, 2000 + 10 * longest));
            const ReportRun run = Report(options);
            ASSERT_EQ(run.result, NATREPORT_OK);
            const NatReport &report = *run.report;
            EXPECT_EQ(report.mapping, c.expectMapping);
            EXPECT_EQ(report.filtering, c.expectFiltering);
            EXPECT_EQ(report.natType, c.natType);
            EXPECT_EQ(report.hairpinning, c.hairpinning);
            EXPECT_EQ(report.warningCount, 0) << report.warnings[0];
        }
    }
}

bool SentTo(const NatReport &report, const char *address)
{
    for (int i = 0; i < report.probeCount; ++i)
        if (report.probes[i].copiesSent > 0 &&
            strcmp(report.probes[i].destination.address, address) == 0)
            return true;
    return false;
}

bool WarningSays(const NatReport &report, int code, const char *words)
{
    for (int i = 0; i < report.warningCount; ++i)
        if (report.warningCodes[i] == code && strstr(report.warnings[i], words) != nullptr)
            return true;
    return false;
}

TEST(ReportRun, ServerOneCannotNameAnOtherAddressItCannotHave)
{
    struct Case {
        const char *other;
        const char *fault;
    };
    const Case cases[] = {
        {"2001:db8::1", "family"}, {"0.0.0.0", "unicast"}, {"224.0.0.1", "unicast"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.other);
        ReportScript script;
        script.mapping = Mapping::EndpointIndependent;
        script.otherAddress = c.other;
        ReportResponder responder(script);
        const ReportRun run = Report(Options(responder));
        ASSERT_EQ(run.result, NATREPORT_OK);
        const NatReport &report = *run.report;
        EXPECT_TRUE(WarningSays(report, NATREPORT_WARN_OTHER_ADDRESS_REFUSED, c.fault));
        EXPECT_FALSE(report.server1Other.known);
        EXPECT_FALSE(SentTo(report, c.other));
        // Server 1's other port still tells its part; address-dependent filtering cannot be
        // told from endpoint-independent without the other address.
        EXPECT_EQ(report.filtering, NATREPORT_FILTERING_UNKNOWN);
        EXPECT_EQ(FindProbe(report, NAT_CMD_CHANGE_IP_PORT_REQ, NATREPORT_TEST_FILTERING), nullptr);
        // Server 2 stands in for another address.
        EXPECT_EQ(report.mapping, NATREPORT_MAPPING_ENDPOINT_INDEPENDENT);
    }
}

TEST(ReportRun, HairpinGoesOnlyWhereBothServersSawThisHost)
{
    // Server 1 reports every client at an endpoint where a socket of the test listens, while
    // server 2 sees the NAT's real public address: nothing may go to the named endpoint.
    const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.99", &at.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    getsockname(listener, reinterpret_cast<sockaddr *>(&at), &length);

    ReportScript script;
    script.mapping = Mapping::EndpointIndependent;
    script.server1MapsTo = "127.0.0.99";
    script.server1MapsToPort = ntohs(at.sin_port);
    ReportResponder responder(script);
    const ReportRun run = Report(Options(responder));
    ASSERT_EQ(run.result, NATREPORT_OK);
    EXPECT_EQ(run.report->hairpinning, NATREPORT_UNKNOWN);
    EXPECT_TRUE(WarningSays(*run.report, NATREPORT_WARN_OTHER, "different public addresses"));
    // The hairpin socket's map request, and no hairpin datagram after it.
    int hairpinProbes = 0;
    for (int i = 0; i < run.report->probeCount; ++i)
        hairpinProbes += run.report->probes[i].test == NATREPORT_TEST_HAIRPIN;
    EXPECT_EQ(hairpinProbes, 1);
    char buffer[NAT_PACKET_SIZE];
    int datagrams = 0;
    while (recv(listener, buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
        ++datagrams;
    close(listener);
    EXPECT_EQ(datagrams, 0);
}

TEST(ReportRun, AHairpinDatagramLostOnceIsSentAgainAtServerOnesTimeout)
{
    // A hairpinning NAT that loses the first datagram: what reaches the public endpoint that
    // both servers name comes back from it. The datagram goes no farther than the NAT, so its
    // second copy follows server 1's timeout, not the 100 ms of a destination never measured,
    // which would leave a datagram sent late in the tests no time for a second copy.
    const int nat = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(nat, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, kReportMappedAddress, &at.sin_addr);
    ASSERT_EQ(bind(nat, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    getsockname(nat, reinterpret_cast<sockaddr *>(&at), &length);
    std::atomic<bool> stop{false};
    std::vector<Clock::time_point> arrivals;
    std::thread hairpin([&] {
        for (int polls = 0; polls < 1000 && !stop; ++polls) {
            pollfd readable = {nat, POLLIN, 0};
            if (poll(&readable, 1, 10) != 1)
                continue;
            uint8_t datagram[NAT_PACKET_SIZE];
            sockaddr_in from = {};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(nat, datagram, sizeof datagram, 0,
                                       reinterpret_cast<sockaddr *>(&from), &fromLength);
            if (n < 0)
                continue;
            arrivals.push_back(Clock::now());
            if (arrivals.size() > 1)
                sendto(nat, datagram, size_t(n), 0, reinterpret_cast<sockaddr *>(&from),
                       fromLength);
        }
    });

    ReportScript script;
    script.mapping = Mapping::EndpointIndependent;
    script.server1MapsTo = kReportMappedAddress;
    script.server1MapsToPort = ntohs(at.sin_port);
    ReportResponder responder(script);
    const ReportRun run = Report(Options(responder));
    stop = true;
    hairpin.join();
    close(nat);
    ASSERT_EQ(run.result, NATREPORT_OK);
    EXPECT_EQ(run.report->hairpinning, NATREPORT_YES);
    EXPECT_EQ(run.report->hairpinSource, NATREPORT_HAIRPIN_SOURCE_PUBLIC);
    ASSERT_EQ(arrivals.size(), 2u);
    // Server 1's timeout is 20 ms on loopback, more only when its round trips were slow; the
    // bound holds while they stayed well below it.
    uint32_t slowest = 0;
    for (int i = 0; i < run.report->probeCount; ++i) {
        const NatReportProbe &probe = run.report->probes[i];
        if (probe.answered && probe.copiesSent == 1 && probe.test != NATREPORT_TEST_HAIRPIN)
            slowest = std::max(slowest, probe.rttMs);
    }
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[1] - arrivals[0]);
    if (REPORT_MIN_RTO_MS + 5 * slowest < REPORT_INITIAL_RTO_MS / 2) {
        EXPECT_LT(gap.count(), REPORT_INITIAL_RTO_MS);
    }
}

TEST(ReportRun, AServerThatStopsAnsweringIsNoNatProperty)
{
    // The responder plays a full cone whose server 1 falls silent after N answers, as a rate
    // limit that a flood drained does: wherever the silence falls, a verdict is right or
    // unknown, and a silence after answers is named as such.
    const int limits[] = {4, 12, 16, 17, 18, 19, 40};
    for (int limit : limits) {
        SCOPED_TRACE("silent after " + std::to_string(limit) + " answers");
        ReportScript script;
        script.mapping = Mapping::EndpointIndependent;
        script.server1AnswerLimit = limit;
        ReportResponder responder(script);
        const ReportRun run = Report(Options(responder));
        ASSERT_EQ(run.result, NATREPORT_OK);
        const NatReport &report = *run.report;
        EXPECT_TRUE(report.mapping == NATREPORT_MAPPING_ENDPOINT_INDEPENDENT ||
                    report.mapping == NATREPORT_MAPPING_UNKNOWN)
            << report.mapping;
        EXPECT_TRUE(report.filtering == NATREPORT_FILTERING_ENDPOINT_INDEPENDENT ||
                    report.filtering == NATREPORT_FILTERING_UNKNOWN)
            << report.filtering;
        EXPECT_TRUE(report.natType == 1 || report.natType == -1) << report.natType;
        EXPECT_FALSE(HasWarning(report, NATREPORT_WARN_SERVER1_SILENT));
        responder.Stop();
        int received = 0;
        for (ReportResponder::Socket socket : {ReportResponder::kAP, ReportResponder::kAQ,
                                               ReportResponder::kBP, ReportResponder::kBQ})
            for (uint32_t cmd : {NAT_CMD_MAP_REQ, NAT_CMD_MAP_INFO_REQ, NAT_CMD_CHANGE_IP_PORT_REQ,
                                 NAT_CMD_CHANGE_PORT_REQ})
                received += responder.received(socket, cmd);
        // The silence is named whenever it fell within the run.
        EXPECT_EQ(HasWarning(report, NATREPORT_WARN_SERVER1_STOPPED), received > limit) << received;
    }
    // A limit that refills answers part of what comes, which reads as heavy loss: the absences
    // of change answers must not count then either.
    for (int perSecond : {5, 8, 10, 15, 20}) {
        SCOPED_TRACE(std::to_string(perSecond) + " answers a second");
        ReportScript script;
        script.mapping = Mapping::EndpointIndependent;
        script.server1AnswersPerSecond = perSecond;
        ReportResponder responder(script);
        const ReportRun run = Report(Options(responder));
        ASSERT_EQ(run.result, NATREPORT_OK);
        const NatReport &report = *run.report;
        EXPECT_TRUE(report.filtering == NATREPORT_FILTERING_ENDPOINT_INDEPENDENT ||
                    report.filtering == NATREPORT_FILTERING_UNKNOWN)
            << report.filtering;
        EXPECT_TRUE(report.natType == 1 || report.natType == -1) << report.natType;
        if (report.filtering == NATREPORT_FILTERING_UNKNOWN) {
            EXPECT_TRUE(HasWarning(report, NATREPORT_WARN_SERVER1_STOPPED));
        }
    }
}

TEST(ReportRun, APartlyMissingServerLeavesNoContradiction)
{
    struct Case {
        const char *name;
        bool server2Closed;
        bool alternate;
        int mapping;
        int filtering;
        int natType;
        int p2p;
        const char *says;
    };
    const Case cases[] = {
        // Server 1 saw the local endpoint and the answer from B:Q came: no NAT as far as the
        // answers go, but no classic "open internet" without server 2's word.
        {"server 2 on a closed port", true, true, NATREPORT_MAPPING_UNKNOWN,
         NATREPORT_FILTERING_ENDPOINT_INDEPENDENT, -1, NATREPORT_P2P_DIRECT,
         "Server 2 did not answer"},
        // Either filtering left open gives hole punching at least.
        {"server 1 without an alternate address", false, false, NATREPORT_MAPPING_NO_NAT,
         NATREPORT_FILTERING_UNKNOWN, -1, NATREPORT_P2P_HOLE_PUNCHING,
         "no usable alternate address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReportScript script;
        script.alternate = c.alternate;
        ReportResponder responder(script);
        NatReportOptions options = Options(responder);
        if (c.server2Closed)
            options.port2 = ClosedPort(responder.server2Host());
        const ReportRun run = Report(options);
        ASSERT_EQ(run.result, NATREPORT_OK);
        const NatReport &report = *run.report;
        EXPECT_EQ(report.mapping, c.mapping);
        EXPECT_EQ(report.filtering, c.filtering);
        EXPECT_EQ(report.natType, c.natType);
        EXPECT_EQ(report.p2p, c.p2p);
        EXPECT_NE(strstr(report.p2pExplanation, c.says), nullptr) << report.p2pExplanation;
    }
}

TEST(ReportRun, CancelStopsAtOnceWithAPartialRecord)
{
    ReportResponder responder{ReportScript()};
    Events events;
    // The callback asks to cancel at the first answer, when probes have been sent but the
    // filtering test cannot have its verdict yet.
    events.cancelAtAnswer = 1;
    NatReportOptions options = Options(responder, &events);
    // Sixty seconds of lifetime test would follow if the cancel went unheeded, which the bound of
    // one second below would catch.
    options.lifetimeMaxS = 60;
    const ReportRun run = Report(options);
    EXPECT_EQ(run.result, NATREPORT_ERR_CANCELLED);
    // Exactly one answer: no further answer may be reported once the callback has asked to stop.
    EXPECT_EQ(events.count(NATREPORT_EVENT_ANSWER), 1);
    EXPECT_GT(run.report->probeCount, 0);
    EXPECT_EQ(run.report->filtering, NATREPORT_FILTERING_UNKNOWN);
    EXPECT_LT(run.seconds, 1.0);
}

TEST(ReportRun, ConcurrentReportsOnSeveralThreads)
{
    ReportScript script;
    script.mapping = Mapping::EndpointIndependent;
    // Filtering is scripted with the plain flag, which holds for each request on its own. The
    // host-wide filter would not do here, since its memory of a contact with B is shared by all
    // clients of the responder and one thread's report would change another's verdict.
    script.answerChangeIpPort = false;
    ReportResponder responder(script);
    // Shared by all threads, which is fine as it is only read and has no callback: no Events
    // object is written from several runs at once.
    const NatReportOptions options = Options(responder);
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    int results[kThreads];
    int mappings[kThreads];
    int filterings[kThreads];
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::unique_ptr<NatReport> report(new NatReport());
            // Each thread has its own report and writes only its own array slots. The arrays are
            // read after the join, so they need no lock, and the checks run on the main thread.
            results[t] = NatReport_Run(&options, report.get());
            mappings[t] = report->mapping;
            filterings[t] = report->filtering;
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t], NATREPORT_OK);
        EXPECT_EQ(mappings[t], NATREPORT_MAPPING_ENDPOINT_INDEPENDENT);
        EXPECT_EQ(filterings[t], NATREPORT_FILTERING_ADDRESS_DEPENDENT);
    }
}

TEST(ReportRun, WildcardBindLearnsTheLocalAddress)
{
    ReportResponder responder{ReportScript()};
    NatReportOptions options = Options(responder);
    options.localAddr = nullptr;
    const ReportRun run = Report(options);
    ASSERT_EQ(run.result, NATREPORT_OK);
    EXPECT_STREQ(run.report->localEndpoint.address, "127.0.0.1");
    EXPECT_EQ(run.report->mapping, NATREPORT_MAPPING_NO_NAT);
    EXPECT_EQ(run.report->natType, 5);
}

TEST(ReportRun, BadArguments)
{
    std::unique_ptr<NatReport> report(new NatReport());
    // The options are built up step by step from here on: each call has one more fault removed, so
    // the error returned shows which argument is checked next.
    EXPECT_EQ(NatReport_Run(nullptr, report.get()), NATREPORT_ERR_MISSING_ARG);
    NatReportOptions options;
    NatReport_DefaultOptions(&options);
    EXPECT_EQ(options.budgetMs, uint32_t(NATREPORT_DEFAULT_BUDGET_MS));
    EXPECT_TRUE(options.hops);
    EXPECT_FALSE(options.gateway);
    EXPECT_EQ(NatReport_Run(&options, nullptr), NATREPORT_ERR_MISSING_ARG);
    EXPECT_EQ(NatReport_Run(&options, report.get()), NATREPORT_ERR_MISSING_ARG);
    options.server1 = "127.0.0.2";
    options.server2 = "127.0.0.4";
    options.port1 = 3478;
    options.port2 = 0;
    EXPECT_EQ(NatReport_Run(&options, report.get()), NATREPORT_ERR_PORT);
    options.port2 = 3478;
    options.localAddr = "not an address";
    EXPECT_EQ(NatReport_Run(&options, report.get()), NATREPORT_ERR_LOCAL_ADDRESS);
    // A refused run leaves the class at -1. It must not be 0, which is a result in its own right:
    // undetermined, as when server 2 answers and server 1 does not.
    EXPECT_EQ(report->natType, -1);
}

TEST(ReportRun, LifetimeOnLoopbackOutlivesTheLongestWait)
{
    ReportResponder responder{ReportScript()};
    Events events;
    NatReportOptions options = Options(responder, &events);
    options.lifetimeMaxS = 2;
    const ReportRun run = Report(options);
    ASSERT_EQ(run.result, NATREPORT_OK);
    EXPECT_EQ(run.report->lifetimeMinS, 2);
    EXPECT_EQ(run.report->lifetimeMaxS, -1);
    // The wait was the test's cap: no refresh interval from it.
    EXPECT_EQ(run.report->keepaliveS, -1);
    EXPECT_GE(events.count(NATREPORT_EVENT_WAITING), 1);
    // Less the millisecond that the library's whole-millisecond clock may end the wait early.
    EXPECT_GE(run.seconds, 2.0 - 0.001);
    EXPECT_LT(run.seconds, 2.0 + 3.0);
}

TEST(ReportRun, LifetimeBracketsAMappingThatExpires)
{
    // The responder stops answering to an idle socket 1.5 s after its last request: heard at
    // once, not after 3 s.
    ReportScript script;
    // The responder measures idleness from the last request that came from the named port, and
    // asks about that port do not refresh it. At the 3 s ask the socket has been idle for 3000 ms,
    // more than 1500, so the answer is withheld; the ask made at once falls inside the limit. The
    // bracket is therefore 0 to 3.
    script.answerToPortForMs = 1500;
    ReportResponder responder(script);
    NatReportOptions options = Options(responder);
    options.lifetimeMaxS = 3;
    const ReportRun run = Report(options);
    ASSERT_EQ(run.result, NATREPORT_OK);
    EXPECT_EQ(run.report->lifetimeMinS, 0);
    EXPECT_EQ(run.report->lifetimeMaxS, 3);
    EXPECT_EQ(run.report->keepaliveS, 1);

    // A server that never answers to another port: the lifetime cannot be measured.
    ReportScript older;
    // With a limit of 0, any time at all since the port's last request is too long, so even the
    // ask made at once goes unanswered. The server answers everything else, so only the lifetime
    // is lost.
    older.answerToPortForMs = 0;
    ReportResponder silent(older);
    // Replaces all the options, including the servers' ports, so the second run talks to the new
    // responder; the first one is idle from here on.
    options = Options(silent);
    options.lifetimeMaxS = 3;
    const ReportRun unknown = Report(options);
    ASSERT_EQ(unknown.result, NATREPORT_OK);
    EXPECT_EQ(unknown.report->lifetimeMinS, -1);
    EXPECT_EQ(unknown.report->lifetimeMaxS, -1);
    EXPECT_TRUE(HasWarning(*unknown.report, NATREPORT_WARN_OTHER));
    // Less than the longest wait of three seconds: once the immediate ask has failed, waiting
    // would prove nothing, so the run must end early.
    EXPECT_LT(unknown.seconds, 3.0);
}

// Against STUN servers the lifetime rests on RESPONSE-PORT: one that refuses it beside PADDING
// still measures it, as the ask goes without PADDING; one that refuses RESPONSE-PORT itself is
// named in a warning, its refusal read on the socket that asked.
TEST(ReportRun, LifetimeAgainstStunServers)
{
    using Protocol = ReportScript::Protocol;
    struct Case {
        const char *name;
        Protocol protocol;
        int minS;
        bool responsePort;
    };
    const Case cases[] = {
        {"rfc 5780 server, no padding beside response-port", Protocol::Stun, 2, true},
        {"plain binding server", Protocol::StunPlain, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReportScript script;
        script.protocol = c.protocol;
        ReportResponder responder(script);
        NatReportOptions options = Options(responder);
        options.protocol1 = options.protocol2 = NATREPORT_PROTOCOL_STUN;
        options.lifetimeMaxS = 2;
        const ReportRun run = Report(options);
        ASSERT_EQ(run.result, NATREPORT_OK);
        EXPECT_EQ(run.report->lifetimeMinS, c.minS);
        EXPECT_EQ(run.report->lifetimeMaxS, -1);
        EXPECT_EQ((run.report->server1Capabilities & NATREPORT_CAP_RESPONSE_PORT) != 0,
                  c.responsePort);
        std::string warnings;
        for (int i = 0; i < run.report->warningCount; ++i)
            warnings += std::string(run.report->warnings[i]) + "\n";
        EXPECT_EQ(warnings.find("needs the response-port capability") != std::string::npos,
                  !c.responsePort)
            << warnings;
        // A refusal ends its ask at once; only silence takes all its copies.
        for (int i = 0; i < run.report->probeCount; ++i) {
            const NatReportProbe &probe = run.report->probes[i];
            if (probe.command == NAT_CMD_ANSWER_TO_PORT_REQ && !c.responsePort) {
                EXPECT_LT(probe.copiesSent, 6u);
            }
        }
    }
}

TEST(ReportRun, LifetimeCountsAnExpiryOnlyOnEvidence)
{
    struct Case {
        const char *name;
        int loseFirstAsks;   // copies of each ask lost on the way in
        int answerToPortFor; // ms the mapping lives idle (-1: for ever)
        int silentAfterMs;   // server 1 falls silent (-1: never)
        int silentForMs;     // ... for this long (-1: for good)
        uint32_t maxS;
        int32_t minS, maxSeen;
        bool stopped; // server 1 is named as having stopped answering
    };
    const Case cases[] = {
        // Four copies used to be all an ask had: their loss read as an expired mapping.
        {"first copies of every ask lost, mapping lives", 4, -1, -1, -1, 2, 2, -1, false},
        {"first copies of every ask lost, mapping expires", 4, 1500, -1, -1, 3, 0, 3, false},
        // Server 1 answers nobody by the time of the 3 s ask: that wait is unknown, and the
        // bracket rests on the control alone.
        {"asking path dead at the ask", 0, -1, 1500, -1, 3, 0, -1, true},
        // The control is asked once the filtering test has judged its absences, while server 1
        // is silent: the control is unknown and the later wait tells. The silence fell on the
        // main tests too, as a drained rate limit's does until it refills.
        {"asking path dead at the control", 0, -1, 50, 1000, 2, 2, -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReportScript script;
        script.loseFirstAnswerToPort = c.loseFirstAsks;
        script.answerToPortForMs = c.answerToPortFor;
        script.server1SilentAfterMs = c.silentAfterMs;
        script.server1SilentForMs = c.silentForMs;
        script.answerChangeIpPort = false;
        ReportResponder responder(script);
        NatReportOptions options = Options(responder);
        options.lifetimeMaxS = c.maxS;
        const ReportRun run = Report(options);
        ASSERT_EQ(run.result, NATREPORT_OK);
        EXPECT_EQ(run.report->lifetimeMinS, c.minS);
        EXPECT_EQ(run.report->lifetimeMaxS, c.maxSeen);
        EXPECT_EQ(HasWarning(*run.report, NATREPORT_WARN_SERVER1_STOPPED), c.stopped);
        // An ask that went unheard was sent at least six times.
        for (int i = 0; i < run.report->probeCount; ++i) {
            const NatReportProbe &probe = run.report->probes[i];
            if (probe.command == NAT_CMD_ANSWER_TO_PORT_REQ && !probe.answered) {
                EXPECT_GE(probe.copiesSent, 6u) << "probe " << i;
            }
        }
        // The longest wait, the test's two-second tail and the budget bound the run. The
        // library's clock counts whole milliseconds, so the wait may end up to one short of the
        // test's finer clock.
        EXPECT_GE(run.seconds, double(c.maxS) - 0.001);
        EXPECT_LT(run.seconds, c.maxS + 2.0 + NATREPORT_DEFAULT_BUDGET_MS / 1000.0);
    }
}

TEST(ReportRun, LifetimeKeepsItsScheduleWhenTheMainTestsAreCutShort)
{
    // The budget ends the main tests before the mapping socket's later requests leave: the
    // control ask, which waits for them, must still go, and the test end on its schedule.
    ReportScript script;
    // Both change answers are withheld, so the filtering test would keep waiting for them and the
    // 50 ms budget is sure to cut it off.
    script.answerChangeIpPort = false;
    script.answerChangePort = false;
    ReportResponder responder(script);
    NatReportOptions options = Options(responder);
    options.budgetMs = 50;
    options.lifetimeMaxS = 2;
    const ReportRun run = Report(options);
    ASSERT_EQ(run.result, NATREPORT_OK);
    // The lifetime test is not bound by the 50 ms: it still waits its two seconds and finds the
    // mapping alive.
    EXPECT_EQ(run.report->lifetimeMinS, 2);
    EXPECT_EQ(run.report->lifetimeMaxS, -1);
    EXPECT_LT(run.seconds, 2 + 2.0 + 1.0);
}

TEST(ReportRun, LifetimeAskFitsItsCopiesInTheTail)
{
    // A slow path that has lost copies: server 1 answers 200 ms late, and every socket's first
    // map request is lost, so that an absence asks for a dozen copies. One timeout apart they
    // would not fit in the two seconds after the longest wait, and the expired mapping would
    // read as unknown; closer together they do, and the bracket holds.
    ReportScript script;
    script.server1DelayMs = 200;
    script.loseFirstMaps = 1;
    script.answerToPortForMs = 2000;
    ReportResponder responder(script);
    NatReportOptions options = Options(responder);
    options.lifetimeMaxS = 3;
    const ReportRun run = Report(options);
    ASSERT_EQ(run.result, NATREPORT_OK);
    EXPECT_EQ(run.report->lifetimeMinS, 0);
    EXPECT_EQ(run.report->lifetimeMaxS, 3);
    for (int i = 0; i < run.report->probeCount; ++i) {
        const NatReportProbe &probe = run.report->probes[i];
        if (probe.command == NAT_CMD_ANSWER_TO_PORT_REQ && !probe.answered) {
            EXPECT_GE(probe.copiesSent, 10u) << "probe " << i;
        }
    }
    EXPECT_LT(run.seconds, 3 + 2.0 + 1.0);
}

TEST(ReportExchange, AnAnswerReadLateGivesNoRoundTripSample)
{
    // An answer that sat in its socket while the caller was busy elsewhere (the NAT layer tests
    // block) counts, but its delay is no round trip: it would stretch every later timeout.
    ReportResponder responder{ReportScript()};
    std::unique_ptr<ReportExchange> exchange(new ReportExchange);
    ExchangeInit(exchange.get(), AF_INET);
    ZEP_Inet_Addr local, server;
    ASSERT_TRUE(ReportNumericAddr(AF_INET, "127.0.0.1", 0, &local));
    ASSERT_TRUE(
        ReportNumericAddr(AF_INET, responder.server1Host(), responder.server1Port(), &server));
    const int socket =
        ExchangeAddSocket(exchange.get(), NATREPORT_TEST_MAPPING, local, false, server);
    ASSERT_GE(socket, 0);
    const NatReportEndpoint from = ReportEndpointOf(server);
    struct Case {
        const char *name;
        int busyMs;
        bool sampled;
    };
    const Case cases[] = {{"read late", 300, false}, {"read at once", 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int request = ExchangeStart(exchange.get(), NATREPORT_TEST_MAPPING, socket, socket,
                                          NAT_CMD_MAP_REQ, server, from, 0);
        ASSERT_GE(request, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.busyMs));
        for (int i = 0; i < 100 && !exchange->requests[request].answered; ++i)
            ExchangeWait(exchange.get(), ReportNowMs() + 20);
        EXPECT_TRUE(exchange->requests[request].answered);
        EXPECT_EQ(exchange->paths[exchange->requests[request].path].haveRtt, c.sampled);
        EXPECT_LE(ExchangeRto(*exchange, from), uint32_t(REPORT_INITIAL_RTO_MS));
    }
    ExchangeClose(exchange.get());
}

TEST(ReportRun, ResourceFaultsHaveResultsOfTheirOwn)
{
    // A random source that fails a few times is retried; one that keeps failing ends the run at
    // once rather than spinning, as does memory that cannot be had, each with its own result.
    struct Case {
        const char *name;
        int randomFailures; // -1: every draw
        bool noMemory;
        int result;
    };
    const Case cases[] = {
        {"random source fails a few times", REPORT_RANDOM_TRIES - 1, false, NATREPORT_OK},
        {"random source fails for good", -1, false, NATREPORT_ERR_RUNTIME},
        {"out of memory", 0, true, NATREPORT_ERR_NO_MEMORY},
    };
    struct Restore {
        ~Restore()
        {
            ZEP_TestFailRandom(0);
            g_failNothrowNew = false;
        }
    } restore;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReportResponder responder{ReportScript()};
        NatReportOptions options = Options(responder);
        options.budgetMs = 1000;
        ZEP_TestFailRandom(c.randomFailures);
        g_failNothrowNew = c.noMemory;
        const ReportRun run = Report(options);
        ZEP_TestFailRandom(c.randomFailures);
        const CheckRun check = Check(responder.server1Host(), responder.server1Port(),
                                     responder.server2Host(), responder.server2Port());
        ZEP_TestFailRandom(0);
        g_failNothrowNew = false;
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(check.result, c.result);
        EXPECT_LT(run.seconds, 1.0 + 1.0);
        if (c.result != NATREPORT_OK) {
            // Nothing left without a seq word that nobody can guess.
            responder.Stop();
            EXPECT_TRUE(responder.seqs().empty());
            EXPECT_EQ(run.report->mapping, NATREPORT_MAPPING_UNKNOWN);
            EXPECT_LT(run.seconds, 0.5);
        } else {
            EXPECT_EQ(run.report->mapping, NATREPORT_MAPPING_NO_NAT);
        }
    }
}

TEST(ReportRun, LeavesStartingAndStoppingTheRuntimeToItsCaller)
{
    // A runtime that does not count its starts is stopped by the first stop: the report, run
    // while libnatprobe (or the caller) has the runtime started, must not stop it.
    ZEP_TestResetCounts();
    ASSERT_EQ(ZEP_InitEx(), 0);
    ReportResponder responder{ReportScript()};
    const ReportRun run = Report(Options(responder));
    const CheckRun check = Check(responder.server1Host(), responder.server1Port(),
                                 responder.server2Host(), responder.server2Port());
    EXPECT_EQ(run.result, NATREPORT_OK);
    EXPECT_EQ(check.result, NATREPORT_OK);
    EXPECT_EQ(ZEP_TestInitCount(), 1);
    EXPECT_EQ(ZEP_TestFiniCount(), 0);
    ZEP_FiniEx();
}

TEST(ReportRun, SeqWordsCannotBeGuessed)
{
    // Each copy carries a fresh word from the random source: no two alike, and none a small step
    // from the one before, as a counter or a clock would give.
    ReportResponder responder{ReportScript()};
    const ReportRun run = Report(Options(responder));
    ASSERT_EQ(run.result, NATREPORT_OK);
    responder.Stop();
    const std::vector<uint32_t> seqs = responder.seqs();
    ASSERT_GE(seqs.size(), 20u);
    std::vector<uint32_t> sorted = seqs;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (size_t i = 1; i < seqs.size(); ++i) {
        const uint32_t step = seqs[i] - seqs[i - 1];
        EXPECT_TRUE(step > 256 && step < 0u - 256) << "seq " << seqs[i - 1] << " then " << seqs[i];
    }
}

TEST(ReportRun, ServerTwoIsCheckedBeforeAnythingIsSent)
{
    // Server 2 given as server 1 is refused before any datagram leaves, also when server 1 would
    // never tell its other address.
    struct Case {
        const char *name;
        bool server1Silent;
    };
    const Case cases[] = {{"server 1 answers", false}, {"server 1 silent", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReportScript script;
        script.server1Silent = c.server1Silent;
        ReportResponder responder(script);
        NatReportOptions options = Options(responder);
        options.server2 = responder.server1Host();
        options.port2 = responder.server1Port();
        const ReportRun run = Report(options);
        EXPECT_EQ(run.result, NATREPORT_ERR_SAME_SERVER);
        EXPECT_GE(run.report->warningCount, 1);
        responder.Stop();
        EXPECT_TRUE(responder.seqs().empty());
    }
}

TEST(ReportRun, ServerTwoOnTheOtherAddressCountsAsNoOtherAddress)
{
    // A NAT that maps the flow toward server 2 apart while A:P, A:Q and B:P share one mapping: a
    // server 2 of its own shows an address-dependent mapping, one on server 1's address B (on a
    // port of its own) a port-dependent difference on B, which no rule decides.
    struct Case {
        const char *name;
        bool server2OnB;
        int mapping;
    };
    const Case cases[] = {
        {"server 2 on its own address", false, NATREPORT_MAPPING_ADDRESS_DEPENDENT},
        {"server 2 on address B", true, NATREPORT_MAPPING_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReportScript script;
        script.mapping = Mapping::EndpointIndependent;
        script.server2MapsApart = true;
        script.server2OnB = c.server2OnB;
        ReportResponder responder(script);
        const ReportRun run = Report(Options(responder));
        ASSERT_EQ(run.result, NATREPORT_OK);
        EXPECT_EQ(run.report->mapping, c.mapping);
    }
}

struct HoldOnce {
    std::atomic<bool> held{false};
};

// Blocks the run once, for 1.5 s, when a lifetime wait is due within the second.
int HoldBeforeTheAsk(void *context, const NatReportEvent *event)
{
    HoldOnce *hold = static_cast<HoldOnce *>(context);
    if (event->kind == NATREPORT_EVENT_WAITING && strstr(event->text, "waiting 1 s more") &&
        !hold->held.exchange(true))
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return 0;
}

TEST(ReportRun, LifetimeBoundsAnExpiryByTheIdleTimeItHad)
{
    // A caller's callback holds the run past the 3 s wait: the ask leaves after some 4 s idle,
    // and its silence bounds the lifetime by those 4 s, not by the 3 s scheduled.
    ReportScript script;
    script.answerToPortForMs = 1500;
    ReportResponder responder(script);
    HoldOnce hold;
    NatReportOptions options = Options(responder);
    options.onEvent = &HoldBeforeTheAsk;
    options.context = &hold;
    options.lifetimeMaxS = 3;
    const ReportRun run = Report(options);
    ASSERT_EQ(run.result, NATREPORT_OK);
    EXPECT_TRUE(hold.held);
    EXPECT_EQ(run.report->lifetimeMinS, 0);
    EXPECT_GE(run.report->lifetimeMaxS, 4);
}

TEST(ReportExchange, ARefusalSpreadsToEveryRequestForItsDestination)
{
    // Nothing listens at a destination that refused one request: another socket's request there
    // is refused at the next step, before its own error is read.
    std::unique_ptr<ReportExchange> exchange(new ReportExchange);
    ExchangeInit(exchange.get(), AF_INET);
    ZEP_Inet_Addr local, closed;
    ASSERT_TRUE(ReportNumericAddr(AF_INET, "127.0.0.1", 0, &local));
    ASSERT_TRUE(ReportNumericAddr(AF_INET, "127.0.0.2", ClosedPort("127.0.0.2"), &closed));
    const NatReportEndpoint to = ReportEndpointOf(closed);
    const int first =
        ExchangeAddSocket(exchange.get(), NATREPORT_TEST_MAPPING, local, false, closed);
    const int second =
        ExchangeAddSocket(exchange.get(), NATREPORT_TEST_MAPPING, local, false, closed);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const int refused = ExchangeStart(exchange.get(), NATREPORT_TEST_MAPPING, first, first,
                                      NAT_CMD_MAP_REQ, closed, to, 0);
    ASSERT_GE(refused, 0);
    for (int i = 0; i < 100 && !exchange->requests[refused].refused; ++i)
        ExchangeWait(exchange.get(), ReportNowMs() + 20);
    ASSERT_TRUE(exchange->requests[refused].refused);
    const int later = ExchangeStart(exchange.get(), NATREPORT_TEST_MAPPING, second, second,
                                    NAT_CMD_MAP_REQ, closed, to, 0);
    ASSERT_GE(later, 0);
    const uint64_t now = ReportNowMs();
    EXPECT_EQ(ExchangeTick(exchange.get(), now), now);
    EXPECT_TRUE(exchange->requests[later].refused);
    ExchangeClose(exchange.get());
}

TEST(ReportExchange, ASilentDestinationKeepsItsOwnTimerAndIsGivenUpOnlyAfterSpreadCopies)
{
    // Server 1 answers at once, and its timer shrinks; a silent server elsewhere keeps a timer of
    // its own, and its request is given up only once its copies have spread over time.
    ReportResponder responder{ReportScript()};
    const int silentFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silentFd, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.6", &sa.sin_addr);
    socklen_t length = sizeof sa;
    ASSERT_EQ(bind(silentFd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(getsockname(silentFd, reinterpret_cast<sockaddr *>(&sa), &length), 0);
    struct Close {
        int fd;
        ~Close() { close(fd); }
    } closeSilent{silentFd};

    struct Case {
        const char *name;
        int absenceCopies;
        int copies;
    };
    const Case cases[] = {{"judged by its absence", REPORT_ABSENCE_COPIES,
                           AbsenceCopies(0, 12, REPORT_ABSENCE_COPIES)},
                          {"waiting for its answer", 0, REPORT_PRESENCE_COPIES}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ReportExchange> exchange(new ReportExchange);
        ExchangeInit(exchange.get(), AF_INET);
        ZEP_Inet_Addr local, server, silent;
        ASSERT_TRUE(ReportNumericAddr(AF_INET, "127.0.0.1", 0, &local));
        ASSERT_TRUE(
            ReportNumericAddr(AF_INET, responder.server1Host(), responder.server1Port(), &server));
        ASSERT_TRUE(ReportNumericAddr(AF_INET, "127.0.0.6", ntohs(sa.sin_port), &silent));
        const int socket =
            ExchangeAddSocket(exchange.get(), NATREPORT_TEST_MAPPING, local, false, server);
        ASSERT_GE(socket, 0);
        // A dozen quick answers: the loss seen is nil, so the absence needs its minimum only.
        for (int i = 0; i < 12; ++i) {
            const int near = ExchangeStart(exchange.get(), NATREPORT_TEST_MAPPING, socket, socket,
                                           NAT_CMD_MAP_REQ, server, ReportEndpointOf(server), 0);
            ASSERT_GE(near, 0);
            for (int w = 0; w < 100 && !exchange->requests[near].answered; ++w)
                ExchangeWait(exchange.get(), ReportNowMs() + 20);
            ASSERT_TRUE(exchange->requests[near].answered);
        }
        ASSERT_LT(ExchangeRto(*exchange, ReportEndpointOf(server)),
                  uint32_t(REPORT_INITIAL_RTO_MS));
        const int far =
            ExchangeStart(exchange.get(), NATREPORT_TEST_MAPPING, socket, socket, NAT_CMD_MAP_REQ,
                          silent, ReportEndpointOf(silent), c.absenceCopies);
        ASSERT_GE(far, 0);
        const ReportRequest &request = exchange->requests[far];
        uint64_t doneAt = 0;
        const uint64_t limit = ReportNowMs() + 10000;
        while (ReportNowMs() < limit) {
            const uint64_t now = ReportNowMs();
            const uint64_t next = ExchangeTick(exchange.get(), now);
            if (RequestDone(request)) {
                doneAt = now;
                break;
            }
            ExchangeWait(exchange.get(), next < now + 50 ? next : now + 50);
        }
        ASSERT_TRUE(request.absent);
        EXPECT_EQ(request.copies, c.copies);
        for (int i = 1; i < request.copies; ++i)
            EXPECT_GE(request.sentAtMs[i] - request.sentAtMs[i - 1],
                      uint64_t(REPORT_INITIAL_RTO_MS))
                << "copy " << i;
        EXPECT_GE(doneAt - request.sentAtMs[0], uint64_t(REPORT_UNMEASURED_SPREAD_MS));
        ExchangeClose(exchange.get());
    }
}

TEST(ReportRun, HopsOnLoopbackShowNoOtherLayer)
{
    ReportResponder responder{ReportScript()};
    NatReportOptions options = Options(responder);
    options.hops = true;
    const ReportRun run = Report(options);
    ASSERT_EQ(run.result, NATREPORT_OK);
    EXPECT_GE(run.report->hopCount, 1);
    // Compared with yes and not with no, since the walk over loopback may also leave the question
    // open. What it must never do is claim a second NAT.
    EXPECT_NE(run.report->doubleNat, NATREPORT_YES);
    EXPECT_NE(run.report->cgnat, NATREPORT_YES);
    EXPECT_EQ(run.report->natType, 5);
}

// The same report against the real server program, run as child processes. It guards against the
// responder and the server drifting apart: a test that passes only against the scripted responder
// would prove little.
TEST(ReportRun, AgainstNatprobed)
{
    ProbeServer server1;
    ASSERT_TRUE(server1.start(NATPROBED_PATH, {"-a", "127.0.0.2", "-b", "127.0.0.3", "-t", "1"}))
        << server1.process.err();
    ProbeServer server2;
    // Started with one address only, so server 2 has no alternate. That shows in the server check
    // at the end, where it tells a port but no address.
    ASSERT_TRUE(server2.start(NATPROBED_PATH, {"-a", "127.0.0.4", "-t", "1"}))
        << server2.process.err();
    NatReportOptions options;
    NatReport_DefaultOptions(&options);
    options.localAddr = "127.0.0.1";
    options.server1 = "127.0.0.2";
    options.port1 = server1.port;
    options.server2 = "127.0.0.4";
    options.port2 = server2.port;
    options.hops = false;
    // A single second keeps the test short and is enough to show that the real server answers to
    // another port when asked.
    options.lifetimeMaxS = 1;
    const ReportRun run = Report(options);
    ASSERT_EQ(run.result, NATREPORT_OK);
    const NatReport &report = *run.report;
    EXPECT_EQ(report.warningCount, 0) << report.warnings[0];
    EXPECT_STREQ(report.server1Other.address, "127.0.0.3");
    EXPECT_EQ(report.server1Other.port, server1.otherPort);
    EXPECT_EQ(report.mapping, NATREPORT_MAPPING_NO_NAT);
    EXPECT_EQ(report.filtering, NATREPORT_FILTERING_ENDPOINT_INDEPENDENT);
    EXPECT_EQ(report.allocation, NATREPORT_ALLOCATION_PRESERVING);
    EXPECT_EQ(report.hairpinning, NATREPORT_YES);
    // What the classic library says of loopback.
    EXPECT_EQ(report.natType, 5);
    EXPECT_EQ(report.p2p, NATREPORT_P2P_DIRECT);
    EXPECT_EQ(report.lifetimeMinS, 1);
    EXPECT_EQ(report.lifetimeMaxS, -1);

    NatReportServerCheck checks[2];
    ASSERT_EQ(NatReport_CheckServers("127.0.0.1", "127.0.0.2", server1.port, "127.0.0.4",
                                     server2.port, 1000, checks),
              NATREPORT_OK);
    EXPECT_TRUE(checks[0].toldOther);
    EXPECT_STREQ(checks[0].other.address, "127.0.0.3");
    EXPECT_TRUE(checks[1].toldOther);
    // Having told its other endpoint and having another address are separate facts: server 2 told
    // only the port.
    EXPECT_FALSE(checks[1].other.known);
    EXPECT_EQ(checks[1].other.port, server2.otherPort);
    // This is the alternate address with the other port, server 1's fourth socket, so here the
    // same-server verdict rests on what the real server tells about itself.
    EXPECT_EQ(NatReport_CheckServers("127.0.0.1", "127.0.0.2", server1.port, "127.0.0.3",
                                     server1.otherPort, 1000, checks),
              NATREPORT_ERR_SAME_SERVER);
    server1.process.stop();
    server2.process.stop();
}

TEST(ReportRun, AgainstNatprobedOverIpv6Loopback)
{
    // One loopback address: server 2 shares it, so it does not count as another address, and
    // server 1 has no alternate; every server still sees the local endpoint itself.
    ProbeServer server1;
    ASSERT_TRUE(server1.start(NATPROBED_PATH, {"-a", "::1", "-t", "1"})) << server1.process.err();
    ProbeServer server2;
    ASSERT_TRUE(server2.start(NATPROBED_PATH, {"-a", "::1", "-t", "1"})) << server2.process.err();
    NatReportOptions options;
    NatReport_DefaultOptions(&options);
    options.localAddr = "::1";
    options.server1 = "::1";
    options.port1 = server1.port;
    // Both servers have the address ::1 and differ by port alone. The run is still accepted,
    // because server 2's port is neither of the two that belong to server 1.
    options.server2 = "::1";
    options.port2 = server2.port;
    options.hops = false;
    const ReportRun run = Report(options);
    ASSERT_EQ(run.result, NATREPORT_OK);
    const NatReport &report = *run.report;
    EXPECT_STREQ(report.localEndpoint.address, "::1");
    EXPECT_STREQ(report.publicEndpoint.address, "::1");
    // Address and port both equal the local ones, which is what the no-NAT verdict below rests on,
    // even though all the views come from one address.
    EXPECT_EQ(report.publicEndpoint.port, report.localEndpoint.port);
    EXPECT_TRUE(HasWarning(report, NATREPORT_WARN_NO_ALTERNATE));
    EXPECT_EQ(report.server1Other.port, server1.otherPort);
    EXPECT_EQ(report.mapping, NATREPORT_MAPPING_NO_NAT);
    // With no other address to answer from, endpoint-independent and address-dependent filtering
    // cannot be told apart, so the report must not pick one.
    EXPECT_EQ(report.filtering, NATREPORT_FILTERING_UNKNOWN);
    EXPECT_EQ(report.hairpinning, NATREPORT_YES);
    server1.process.stop();
    server2.process.stop();
}

} // namespace
