// Stun_Init, Stun_Finit and Stun_GetNATIP: the count, the runtime's starts and stops, the texts.
#include <atomic>
#include <thread>
#include <vector>

#include "api/api.h"
#include "nat/nat.h"
#include "responder.h"
#include "runtime/runtime.h"
#include "test_support.h"

namespace {

// Tests the counted start and stop of the runtime, first in one thread and then with many threads
// at once, and after that the stored public address. Stun_Init and Stun_Finit share g_initCount,
// and the tests compare it with the runtime's own counts of starts and stops. The fixture resets
// this process-wide state before each of its tests, because one test may leave it unbalanced. A
// thread that holds a count keeps the runtime up, which the threaded tests rely on.
class Lifecycle : public testing::Test {
protected:
    void SetUp() override
    {
        g_initCount = 0;
        ZEP_TestSetInitResult(0);
        ZEP_TestResetCounts();
    }
    void TearDown() override
    {
        // Takes back a forced failure, so that a test which stopped early cannot make later starts
        // fail.
        ZEP_TestSetInitResult(0);
        g_initCount = 0;
    }
    DebugCapture debug;
};

TEST_F(Lifecycle, NestedInitStartsAndStopsTheRuntimeOnce)
{
    EXPECT_TRUE(Stun_Init());
    EXPECT_TRUE(Stun_Init());
    // The second Init raised the count without starting the runtime again; likewise the first
    // Finit below must not stop it.
    EXPECT_EQ(ZEP_TestInitCount(), 1);
    EXPECT_TRUE(Stun_Finit());
    EXPECT_EQ(ZEP_TestFiniCount(), 0);
    EXPECT_TRUE(Stun_Finit());
    EXPECT_EQ(ZEP_TestFiniCount(), 1);
    EXPECT_EQ(g_initCount, 0);
    EXPECT_EQ(debug.texts(), std::vector<std::string>{"tov: quarnet Init Success"});
}

TEST_F(Lifecycle, FailedStartLeavesTheCountAndTheNextInitRetries)
{
    ZEP_TestSetInitResult(-1);
    EXPECT_FALSE(Stun_Init());
    EXPECT_EQ(g_initCount, 0);
    ZEP_TestSetInitResult(0);
    EXPECT_TRUE(Stun_Init());
    EXPECT_EQ(g_initCount, 1);
    // The failed attempt is counted as well: one start that failed and one that worked.
    EXPECT_EQ(ZEP_TestInitCount(), 2);
    EXPECT_EQ(debug.texts(),
              (std::vector<std::string>{"tov: ZEP Init Faile", "tov: quarnet Init Success"}));
}

TEST_F(Lifecycle, UnmatchedFinitGoesNegativeWithoutStoppingTheRuntime)
{
    EXPECT_TRUE(Stun_Finit());
    // An unmatched Finit still reports success and lowers the count from 0 to -1.
    EXPECT_EQ(g_initCount, -1);
    EXPECT_EQ(ZEP_TestFiniCount(), 0);
    // From below zero every Init starts the runtime again until the count is positive.
    EXPECT_TRUE(Stun_Init());
    EXPECT_EQ(g_initCount, 0);
    EXPECT_TRUE(Stun_Init());
    EXPECT_EQ(g_initCount, 1);
    EXPECT_EQ(ZEP_TestInitCount(), 2);
    EXPECT_TRUE(debug.texts().size() == 2);
}

TEST_F(Lifecycle, ConcurrentInitAndFinitKeepTheCountExact)
{
    constexpr int kThreads = 8;
    constexpr int kPairs = 2000;
    // This outer count keeps the total at 1 or more while the 8 threads run 16000 pairs, so none
    // of them may start or stop the runtime. A lost update would show in the final count or in an
    // extra start or stop.
    ASSERT_TRUE(Stun_Init());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kPairs; ++i) {
                Stun_Init();
                Stun_Finit();
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(g_initCount, 1);
    EXPECT_EQ(ZEP_TestInitCount(), 1);
    EXPECT_EQ(ZEP_TestFiniCount(), 0);
    EXPECT_TRUE(Stun_Finit());
    EXPECT_EQ(ZEP_TestFiniCount(), 1);
}

// While a thread holds a count, nobody can start or stop the runtime, so it must see exactly one
// start more than stops, however the other threads come and go around its detections.
TEST_F(Lifecycle, DetectionsBetweenInitAndFinitWhileOtherThreadsComeAndGo)
{
    constexpr int kDetectingThreads = 6;
    constexpr int kDetectionsPerThread = 8;
    constexpr int kChurningThreads = 4;
    // The churning threads go on until the detections are over, within this bound.
    constexpr int kMaxChurnPairs = 1000000;
    const ProbeResponder responder({ProbeScript(), ProbeScript(), ProbeScript(), ProbeScript()});
    // Meaningful only while the caller holds a count; otherwise another thread could start or stop
    // the runtime between the two reads.
    const auto startedOnce = [] { return ZEP_TestInitCount() - ZEP_TestFiniCount() == 1; };

    std::atomic<int> detecting{kDetectingThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kDetectingThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kDetectionsPerThread; ++i) {
                // A failed ASSERT leaves this thread's function before the decrement below; the
                // churning threads then end at their own bound.
                ASSERT_TRUE(Stun_Init());
                EXPECT_TRUE(startedOnce());
                const Detection detection = Detect(responder);
                EXPECT_EQ(detection.result, 0);
                EXPECT_EQ(detection.natType, NAT_TYPE_OPEN_INTERNET);
                EXPECT_TRUE(startedOnce());
                EXPECT_TRUE(Stun_Finit());
            }
            --detecting;
        });
    for (int t = 0; t < kChurningThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kMaxChurnPairs && detecting.load() > 0; ++i) {
                EXPECT_TRUE(Stun_Init());
                EXPECT_TRUE(startedOnce());
                EXPECT_TRUE(Stun_Finit());
            }
        });
    for (std::thread &thread : threads)
        thread.join();

    EXPECT_EQ(g_initCount, 0);
    // How often the runtime restarts depends on scheduling, so the test asks for at least one
    // start and as many stops as starts.
    EXPECT_GE(ZEP_TestInitCount(), 1);
    EXPECT_EQ(ZEP_TestInitCount(), ZEP_TestFiniCount());
}

TEST(PublicAddress, EmptyStableAndNullSafe)
{
    char *first = nullptr;
    char *second = nullptr;
    NatIpStore("");
    EXPECT_TRUE(Stun_GetNATIP(&first));
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "");
    NatIpStore("198.51.100.20");
    EXPECT_TRUE(Stun_GetNATIP(&second));
    // Both calls return the same buffer, so the pointer obtained first now shows the new address
    // too.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "198.51.100.20");
    EXPECT_FALSE(Stun_GetNATIP(nullptr));
}

} // namespace
