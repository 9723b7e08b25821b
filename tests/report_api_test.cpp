// The library's surface besides the runs: version, result texts, names, the size guards of the
// callers' records, and the cancel handle, which another thread uses while a run waits.
#include <limits.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <set>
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

TEST(ReportApi, VersionOfHeaderAndLibraryIsTheProjectVersion)
{
    EXPECT_STREQ(NATREPORT_VERSION_STRING, NATPROBE_VERSION);
    EXPECT_STREQ(NatReport_VersionString(), NATPROBE_VERSION);
    EXPECT_EQ(NatReport_Version(), unsigned(NATREPORT_VERSION));
    const std::string parts = std::to_string(NATREPORT_VERSION >> 16) + "." +
                              std::to_string(NATREPORT_VERSION >> 8 & 0xFF) + "." +
                              std::to_string(NATREPORT_VERSION & 0xFF);
    EXPECT_EQ(parts, NATPROBE_VERSION);
}

TEST(ReportApi, EveryResultHasATextOfItsOwn)
{
    const int known[] = {NATREPORT_OK,
                         NATREPORT_ERR_MISSING_ARG,
                         NATREPORT_ERR_LOCAL_ADDRESS,
                         NATREPORT_ERR_SERVER1_RESOLVE,
                         NATREPORT_ERR_SERVER2_RESOLVE,
                         NATREPORT_ERR_FAMILY,
                         NATREPORT_ERR_SOCKET,
                         NATREPORT_ERR_SAME_SERVER,
                         NATREPORT_ERR_CANCELLED,
                         NATREPORT_ERR_RUNTIME,
                         NATREPORT_ERR_PORT,
                         NATREPORT_ERR_SIZE};
    std::set<std::string> texts;
    for (int result : known) {
        const char *text = NatReport_ErrorText(result);
        ASSERT_NE(text, nullptr) << result;
        EXPECT_STRNE(text, "unknown result") << result;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), sizeof known / sizeof known[0]);
    for (int result : {1, -11, -13, INT_MIN, INT_MAX})
        EXPECT_STREQ(NatReport_ErrorText(result), "unknown result") << result;
}

TEST(ReportApi, NamesOfEveryValueAndUnknownOutside)
{
    struct Case {
        const char *(*name)(int);
        int value;
        const char *expected;
    };
    const Case cases[] = {
        {NatReport_MappingName, NATREPORT_MAPPING_UNKNOWN, "unknown"},
        {NatReport_MappingName, NATREPORT_MAPPING_NO_NAT, "no-nat"},
        {NatReport_MappingName, NATREPORT_MAPPING_ENDPOINT_INDEPENDENT, "endpoint-independent"},
        {NatReport_MappingName, NATREPORT_MAPPING_ADDRESS_DEPENDENT, "address-dependent"},
        {NatReport_MappingName, NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT,
         "address-and-port-dependent"},
        {NatReport_MappingName, 5, "unknown"},
        {NatReport_MappingName, -1, "unknown"},
        {NatReport_FilteringName, NATREPORT_FILTERING_ENDPOINT_INDEPENDENT, "endpoint-independent"},
        {NatReport_FilteringName, NATREPORT_FILTERING_ADDRESS_DEPENDENT, "address-dependent"},
        {NatReport_FilteringName, NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT,
         "address-and-port-dependent"},
        {NatReport_FilteringName, 4, "unknown"},
        {NatReport_FilteringName, INT_MIN, "unknown"},
        {NatReport_AllocationName, NATREPORT_ALLOCATION_PRESERVING, "preserving"},
        {NatReport_AllocationName, NATREPORT_ALLOCATION_SEQUENTIAL, "sequential"},
        {NatReport_AllocationName, NATREPORT_ALLOCATION_RANDOM, "random"},
        {NatReport_AllocationName, 4, "unknown"},
        {NatReport_P2pName, NATREPORT_P2P_DIRECT, "direct"},
        {NatReport_P2pName, NATREPORT_P2P_HOLE_PUNCHING, "hole-punching"},
        {NatReport_P2pName, NATREPORT_P2P_PORT_PREDICTION, "port-prediction"},
        {NatReport_P2pName, NATREPORT_P2P_RELAY, "relay"},
        {NatReport_P2pName, NATREPORT_P2P_BIRTHDAY_PUNCHING, "birthday-punching"},
        {NatReport_P2pName, NATREPORT_P2P_BLOCKED, "blocked"},
        {NatReport_P2pName, 7, "unknown"},
        {NatReport_TestName, NATREPORT_TEST_SERVERS, "servers"},
        {NatReport_TestName, NATREPORT_TEST_GATEWAY, "gateway"},
        {NatReport_TestName, NATREPORT_TEST_COUNT, "unknown"},
        {NatReport_TestName, -1, "unknown"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(c.name(c.value), c.expected) << c.expected << " " << c.value;
    std::set<std::string> tests;
    for (int test = 0; test < NATREPORT_TEST_COUNT; ++test)
        tests.insert(NatReport_TestName(test));
    EXPECT_EQ(tests.size(), size_t(NATREPORT_TEST_COUNT));
    EXPECT_EQ(tests.count("unknown"), 0u);

    const struct {
        uint32_t command;
        const char *expected;
    } commands[] = {{NATREPORT_COMMAND_MAP, "map"},
                    {NATREPORT_COMMAND_CHANGE_IP_PORT, "change-ip-port"},
                    {NATREPORT_COMMAND_CHANGE_PORT, "change-port"},
                    {NATREPORT_COMMAND_MAP_INFO, "map-info"},
                    {NATREPORT_COMMAND_ANSWER_TO_PORT, "answer-to-port"},
                    {0x811, "unknown"},
                    {0x817, "unknown"},
                    {0, "unknown"}};
    for (const auto &c : commands)
        EXPECT_STREQ(NatReport_CommandName(c.command), c.expected) << std::hex << c.command;
}

// A record with a guard after it, so that a write past the size the caller gave shows.
template <typename Record> struct Guarded {
    static constexpr unsigned char kFill = 0xA5;
    unsigned char bytes[sizeof(Record) + 64];
    Guarded() { memset(bytes, kFill, sizeof bytes); }
    Record *record() { return reinterpret_cast<Record *>(bytes); }
    // Whether bytes from..end still hold the fill.
    bool untouchedFrom(size_t from) const
    {
        for (size_t i = from; i < sizeof bytes; ++i)
            if (bytes[i] != kFill)
                return false;
        return true;
    }
};

TEST(ReportApi, SizesTheLibraryDoesNotKnowAreRefusedWithNothingWritten)
{
    const size_t options = sizeof(NatReportOptions);
    const size_t report = sizeof(NatReport);
    const size_t badOptions[] = {0,           1,          sizeof(uint32_t), options - 1,
                                 options + 1, 0xDEADBEEF, SIZE_MAX};
    for (size_t size : badOptions) {
        Guarded<NatReportOptions> guarded;
        EXPECT_EQ(NatReport_InitOptions(guarded.record(), size), NATREPORT_ERR_SIZE) << size;
        EXPECT_TRUE(guarded.untouchedFrom(0)) << size;
    }
    const size_t badReports[] = {0, 1, report - 1, report + 1, 0xDEADBEEF, SIZE_MAX};
    NatReportOptions given;
    ASSERT_EQ(NatReport_DefaultOptions(&given), NATREPORT_OK);
    for (size_t size : badReports) {
        Guarded<NatReport> guarded;
        EXPECT_EQ(NatReport_RunSized(&given, guarded.record(), size), NATREPORT_ERR_SIZE) << size;
        EXPECT_TRUE(guarded.untouchedFrom(0)) << size;
    }
    EXPECT_EQ(NatReport_InitOptions(nullptr, options), NATREPORT_ERR_MISSING_ARG);

    // Options whose size was never set, or that come from a newer header, are refused before
    // anything is resolved; the record says unknown.
    for (uint32_t size : {0u, 3u, uint32_t(options - 1), uint32_t(options + 8), 0xA5A5A5A5u}) {
        NatReportOptions options;
        NatReport_DefaultOptions(&options);
        options.server1 = "127.0.0.2";
        options.port1 = 3478;
        options.server2 = "127.0.0.4";
        options.port2 = 3478;
        options.size = size;
        Guarded<NatReport> guarded;
        EXPECT_EQ(NatReport_RunSized(&options, guarded.record(), report), NATREPORT_ERR_SIZE)
            << size;
        EXPECT_EQ(guarded.record()->size, report);
        EXPECT_EQ(guarded.record()->natType, -1);
        EXPECT_EQ(guarded.record()->mapping, NATREPORT_MAPPING_UNKNOWN);
        EXPECT_TRUE(guarded.untouchedFrom(report)) << size;
    }
}

TEST(ReportApi, DefaultsAndAWholeRunStayWithinTheCallersRecord)
{
    Guarded<NatReportOptions> options;
    ASSERT_EQ(NatReport_DefaultOptions(options.record()), NATREPORT_OK);
    EXPECT_TRUE(options.untouchedFrom(sizeof(NatReportOptions)));
    EXPECT_EQ(options.record()->size, sizeof(NatReportOptions));
    EXPECT_EQ(options.record()->budgetMs, uint32_t(NATREPORT_DEFAULT_BUDGET_MS));
    EXPECT_TRUE(options.record()->hops);
    EXPECT_FALSE(options.record()->gateway);
    EXPECT_EQ(options.record()->cancel, nullptr);
    EXPECT_EQ(options.record()->onEvent, nullptr);

    ReportScript script;
    script.mapping = ReportScript::Mapping::EndpointIndependent;
    ReportResponder responder(script);
    NatReportOptions &run = *options.record();
    run.localAddr = "127.0.0.1";
    run.server1 = responder.server1Host();
    run.port1 = responder.server1Port();
    run.server2 = responder.server2Host();
    run.port2 = responder.server2Port();
    run.hops = false;
    auto report = std::make_unique<Guarded<NatReport>>();
    ASSERT_EQ(NatReport_Run(&run, report->record()), NATREPORT_OK);
    EXPECT_EQ(report->record()->size, sizeof(NatReport));
    EXPECT_EQ(report->record()->mapping, NATREPORT_MAPPING_ENDPOINT_INDEPENDENT);
    EXPECT_TRUE(report->untouchedFrom(sizeof(NatReport)));
}

// A run of the lifetime test that would last a minute and more, with no event callback.
struct CancelledRun {
    int result = 1;
    double seconds = 0;
    std::unique_ptr<NatReport> report{new NatReport()};
};

CancelledRun RunCancelledAfter(const ReportScript &script, int cancelAfterMs, uint32_t budgetMs)
{
    ReportResponder responder(script);
    NatReportCancel *cancel = NatReport_CancelCreate();
    EXPECT_NE(cancel, nullptr);
    NatReportOptions options;
    NatReport_DefaultOptions(&options);
    options.localAddr = "127.0.0.1";
    options.server1 = responder.server1Host();
    options.port1 = responder.server1Port();
    options.server2 = responder.server2Host();
    options.port2 = responder.server2Port();
    options.hops = false;
    options.budgetMs = budgetMs;
    options.lifetimeMaxS = 60;
    options.cancel = cancel;
    if (cancelAfterMs < 0)
        NatReport_Cancel(cancel);
    CancelledRun run;
    const Clock::time_point start = Clock::now();
    std::thread canceller;
    if (cancelAfterMs >= 0)
        canceller = std::thread([cancel, cancelAfterMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
            NatReport_Cancel(cancel);
        });
    run.result = NatReport_Run(&options, run.report.get());
    run.seconds = SecondsSince(start);
    if (canceller.joinable())
        canceller.join();
    NatReport_CancelDestroy(cancel);
    return run;
}

TEST(ReportApi, CancelFromAnotherThreadWithoutCallback)
{
    // While the lifetime test waits, after the main tests concluded: they stay in the record.
    {
        ReportScript script;
        script.mapping = ReportScript::Mapping::EndpointIndependent;
        const CancelledRun run = RunCancelledAfter(script, 1500, 3000);
        EXPECT_EQ(run.result, NATREPORT_ERR_CANCELLED);
        EXPECT_GE(run.seconds, 1.4);
        EXPECT_LT(run.seconds, 1.5 + 2.0);
        EXPECT_EQ(run.report->mapping, NATREPORT_MAPPING_ENDPOINT_INDEPENDENT);
        EXPECT_EQ(run.report->lifetimeMinS, -1);
    }
    // While server 1's silence keeps the main tests waiting through a long budget.
    {
        ReportScript script;
        script.server1Silent = true;
        const CancelledRun run = RunCancelledAfter(script, 300, 30000);
        EXPECT_EQ(run.result, NATREPORT_ERR_CANCELLED);
        EXPECT_LT(run.seconds, 0.3 + 2.0);
        EXPECT_EQ(run.report->mapping, NATREPORT_MAPPING_UNKNOWN);
        EXPECT_GT(run.report->probeCount, 0);
    }
    // A handle cancelled before the run: nothing is sent.
    {
        const CancelledRun run = RunCancelledAfter(ReportScript(), -1, 3000);
        EXPECT_EQ(run.result, NATREPORT_ERR_CANCELLED);
        EXPECT_LT(run.seconds, 1.0);
        EXPECT_EQ(run.report->probeCount, 0);
    }
}

TEST(ReportApi, OneHandleCancelsEveryRunThatHasIt)
{
    ReportScript script;
    script.server1Silent = true;
    ReportResponder responder(script);
    NatReportCancel *cancel = NatReport_CancelCreate();
    ASSERT_NE(cancel, nullptr);
    NatReportOptions options;
    NatReport_DefaultOptions(&options);
    options.localAddr = "127.0.0.1";
    options.server1 = responder.server1Host();
    options.port1 = responder.server1Port();
    options.server2 = responder.server2Host();
    options.port2 = responder.server2Port();
    options.hops = false;
    options.budgetMs = 30000;
    options.cancel = cancel;
    constexpr int kRuns = 3;
    int results[kRuns];
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kRuns; ++i)
        threads.emplace_back([&options, &results, i] {
            auto report = std::make_unique<NatReport>();
            results[i] = NatReport_Run(&options, report.get());
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    NatReport_Cancel(cancel);
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_LT(SecondsSince(start), 0.2 + 2.0);
    for (int result : results)
        EXPECT_EQ(result, NATREPORT_ERR_CANCELLED);
    NatReport_CancelDestroy(cancel);
    NatReport_CancelDestroy(nullptr);
    NatReport_Cancel(nullptr);
}

} // namespace
