// The behaviour report against a scripted pair of servers on loopback: the server check, and the
// whole run with each kind of NAT the responder plays, with loss, wrong sources, silent and closed
// servers, cancels, concurrent runs and the lifetime test.
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "natreport.h"
#include "report_responder.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct CheckRun {
    int result = 0;
    NatReportServerCheck checks[2] = {};
    double seconds = 0;
};

CheckRun Check(const char *server1, int port1, const char *server2, int port2,
               uint32_t budgetMs = 1000, const char *local = "127.0.0.1")
{
    CheckRun run;
    const Clock::time_point start = Clock::now();
    run.result = NatReport_CheckServers(local, server1, port1, server2, port2, budgetMs, run.checks);
    run.seconds = SecondsSince(start);
    return run;
}

TEST(CheckServers, ReportsMappingAndOtherAddressOfEachServer)
{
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
    ASSERT_TRUE(first.other.known);
    EXPECT_STREQ(first.other.address, "127.0.0.3");
    EXPECT_EQ(first.other.port, responder.port(ReportResponder::kAQ));
    EXPECT_TRUE(run.checks[1].answered);
    EXPECT_STREQ(run.checks[1].server.address, "127.0.0.4");
    // Both answers came at once: one copy of each request, well within the budget.
    responder.Stop();
    EXPECT_EQ(responder.received(ReportResponder::kAP, NAT_CMD_MAP_REQ), 1);
    EXPECT_EQ(responder.received(ReportResponder::kAP, NAT_CMD_MAP_INFO_REQ), 1);
    EXPECT_EQ(responder.received(ReportResponder::kC, NAT_CMD_MAP_INFO_REQ), 1);
    EXPECT_LT(run.seconds, 0.9);
}

TEST(CheckServers, OlderServerAndServerWithoutAlternate)
{
    struct Case {
        const char *name;
        bool knowsExtended;
        bool alternate;
        bool toldOther;
        bool otherKnown;
        bool otherPort;
    };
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
        ASSERT_EQ(run.result, NATREPORT_OK);
        EXPECT_TRUE(run.checks[0].answered);
        EXPECT_EQ(run.checks[0].toldOther, c.toldOther);
        EXPECT_EQ(run.checks[0].other.known, c.otherKnown);
        EXPECT_EQ(run.checks[0].other.port,
                  c.otherPort ? responder.port(ReportResponder::kAQ) : 0);
        // Without the extended kinds the map-info request goes unanswered until the budget ends.
        EXPECT_LT(run.seconds, 0.5 + 1.0);
    }
}

TEST(CheckServers, SilentClosedAndImpostorServers)
{
    {
        SCOPED_TRACE("closed port");
        ReportResponder responder{ReportScript()};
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
        script.server1Silent = true;
        ReportResponder responder(script);
        const CheckRun run = Check(responder.server1Host(), responder.server1Port(),
                                   responder.server2Host(), responder.server2Port(), 400);
        ASSERT_EQ(run.result, NATREPORT_OK);
        EXPECT_FALSE(run.checks[0].answered);
        EXPECT_FALSE(run.checks[0].refused);
        EXPECT_TRUE(run.checks[1].answered);
        EXPECT_GE(run.seconds, 0.39);
        EXPECT_LT(run.seconds, 0.4 + 1.0);
        responder.Stop();
        // Retransmitted on a backed-off timer within the budget (its start follows the round
        // trip that server 2's answers measured), never more than the copy limit.
        EXPECT_GE(responder.received(ReportResponder::kAP, NAT_CMD_MAP_REQ), 2);
        EXPECT_LE(responder.received(ReportResponder::kAP, NAT_CMD_MAP_REQ), 8);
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
        EXPECT_GE(responder.answered(ReportResponder::kAP, NAT_CMD_MAP_REQ), 1);
    }
}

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
        const CheckRun run = Check(responder.server1Host(), responder.server1Port(), c.host, c.port);
        EXPECT_EQ(run.result, c.result);
        EXPECT_TRUE(run.checks[0].server.known);
    }
}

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
        EXPECT_EQ(NatReport_CheckServers(c.local, c.server1, c.port1, c.server2, c.port2, 100,
                                         checks),
                  c.result);
    }
    EXPECT_EQ(NatReport_CheckServers("127.0.0.1", "127.0.0.2", 1, "127.0.0.4", 1, 100, nullptr),
              NATREPORT_ERR_MISSING_ARG);
}

} // namespace
