// Stun_GetNATType and get_ipFromAddrInfo: the failures before the exchange with their messages,
// the sequence numbers, the public address, IPv6 and concurrent detections.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "nat/nat.h"
#include "responder.h"
#include "test_support.h"

namespace {

// Counts the entries of the descriptor directory, including ".", ".." and the descriptor that
// opendir itself holds. That surplus is the same on every call, so only a comparison of two
// results means anything. Returns -1 if the directory cannot be opened.
int OpenDescriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count;
}

// A resolver that answers kOtherFamilyHost with a family that is neither IPv4 nor IPv6, passes
// every other name to the platform, and counts the answers not yet released.
constexpr const char *kOtherFamilyHost = "other-family.test";
// CountingRelease also uses this value to recognise the answers that were made here, so it must be
// a family that getaddrinfo does not return for the names in these tests.
constexpr int kOtherFamily = AF_UNIX;
// A scoped IPv6 address whose interface does not exist fails to resolve without any lookup.
constexpr const char *kUnresolvable = "::1%nosuchif0";
// A documentation address that no local interface holds.
constexpr const char *kForeignAddress = "203.0.113.10";

// Atomic because the concurrent test resolves and releases from several threads at once.
std::atomic<int> g_outstandingAnswers{0};

// Only successful answers are counted: a failed getaddrinfo gives the caller no list to release,
// so counting it would leave the balance above zero.
int CountingResolve(const char *node, const char *service, const addrinfo *hints, addrinfo **res)
{
    if (node != nullptr && strcmp(node, kOtherFamilyHost) == 0) {
        // Value-initialised, so the address and next pointers are null and the family is the only
        // information in the answer. It comes from new and must not reach freeaddrinfo.
        auto *answer = new addrinfo();
        answer->ai_family = kOtherFamily;
        *res = answer;
        ++g_outstandingAnswers;
        return 0;
    }
    const int error = getaddrinfo(node, service, hints, res);
    if (error == 0)
        ++g_outstandingAnswers;
    return error;
}

void CountingRelease(addrinfo *res)
{
    --g_outstandingAnswers;
    // The family tells which allocator made the answer, so each one goes back the way it came.
    if (res->ai_family == kOtherFamily)
        delete res;
    else
        freeaddrinfo(res);
}

// Fixture that swaps in the counting resolver for each test and checks afterwards that the answers
// handed out were all released. The library is initialised once per suite, so DetectFailure, being
// a suite of its own, gets its own Stun_Init and Stun_Finit pair.
class DetectCall : public testing::Test {
protected:
    static void SetUpTestSuite() { Stun_Init(); }
    static void TearDownTestSuite() { Stun_Finit(); }
    void SetUp() override
    {
        m_saved = g_resolver;
        // Both functions are replaced together, because an answer from CountingResolve needs
        // CountingRelease both for the count and for the right deallocation.
        g_resolver = {CountingResolve, CountingRelease};
        g_outstandingAnswers = 0;
    }
    void TearDown() override
    {
        // Detections must have finished by now, including those on other threads; one still
        // running could hold an answer and make the count nonzero.
        EXPECT_EQ(g_outstandingAnswers.load(), 0) << "a resolver answer was not released";
        g_resolver = m_saved;
    }

private:
    NatResolver m_saved = {};
};

// --- Failures before the exchange -----------------------------------------------------------

struct FailureCase {
    // Becomes the suffix of the generated test name, so it has to be unique and made of letters
    // and digits.
    const char *name;
    const char *localAddr;
    const char *server1;
    const char *server2;
    // False passes a null result pointer to the call.
    bool resultPointer;
    int expected;
    // Exact text expected on standard output; empty means that nothing may be printed.
    std::string standardOutput;
    // Debug messages in the expected order. The whole list is compared, so an empty one also rules
    // out unexpected messages.
    std::vector<std::string> debug;
};

// GoogleTest finds this through the argument's namespace and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class DetectFailure : public DetectCall, public testing::WithParamInterface<FailureCase> {};

TEST_P(DetectFailure, ReturnsItsCodeAndMessageAndReleasesEverything)
{
    const FailureCase &c = GetParam();
    const int descriptors = OpenDescriptors();
    const uint16_t seq = g_natSeq.load();
    // A marker value: finding 77 afterwards shows that the failing call wrote nothing through the
    // result pointer.
    int natType = 77;
    DebugCapture debug;
    StdoutCapture out;
    const int result = Stun_GetNATType(c.localAddr, c.server1, 3478, c.server2, 3479,
                                       c.resultPointer ? &natType : nullptr);
    // The captured text is taken before the other checks, since GoogleTest reports failed
    // expectations on standard output as well.
    EXPECT_EQ(out.stop(), c.standardOutput);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(debug.texts(), c.debug);
    EXPECT_EQ(natType, 77);
    // A call that fails this early must not use up sequence numbers.
    EXPECT_EQ(g_natSeq.load(), seq);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// The reason text comes from the C library at run time, so the expectation follows the platform's
// wording. The space before the newline is part of the message.
std::string Unresolved(const char *name)
{
    return std::string("getaddrinfo failed, srv ip.") + name + " errinfo." +
           gai_strerror(EAI_NONAME) + " \n";
}

std::string OtherFamily()
{
    return "answer->ai_family(" + std::to_string(kOtherFamily) + ") is not AF_INET or AF_INET6 \n";
}

// Binding to an address that no interface holds gives EADDRNOTAVAIL, which is 99 on Linux, so the
// message there ends in "error num:99".
std::string BindFailed()
{
    return "tov: bind failed, error num:" + std::to_string(EADDRNOTAVAIL) + "\n";
}

const char *const kLocal = "127.0.0.1";

// Each case spoils one argument and keeps the others usable, so the code returned points at that
// argument. Resolver and family messages are expected on standard output, the bind message in the
// debug log, and missing arguments are silent in both. The family message for the local address
// has no space before its newline, while those for the servers do.
INSTANTIATE_TEST_SUITE_P(
    BeforeTheExchange, DetectFailure,
    testing::Values(
        FailureCase{"NoLocalAddress", nullptr, kLocal, kLocal, true, STUN_ERR_MISSING_ARG, "", {}},
        FailureCase{"NoServer1", kLocal, nullptr, kLocal, true, STUN_ERR_MISSING_ARG, "", {}},
        FailureCase{"NoServer2", kLocal, kLocal, nullptr, true, STUN_ERR_MISSING_ARG, "", {}},
        FailureCase{"NoResultPointer", kLocal, kLocal, kLocal, false, STUN_ERR_MISSING_ARG, "", {}},
        FailureCase{"LocalUnresolved",
                    kUnresolvable,
                    kLocal,
                    kLocal,
                    true,
                    STUN_ERR_LOCAL_RESOLVE,
                    Unresolved(kUnresolvable),
                    {}},
        FailureCase{"LocalOtherFamily",
                    kOtherFamilyHost,
                    kLocal,
                    kLocal,
                    true,
                    STUN_ERR_LOCAL_FAMILY,
                    OtherFamily() + "get_ipFromAddrInfo fail\n",
                    {}},
        FailureCase{
            "BindFails", kForeignAddress, kLocal, kLocal, true, STUN_ERR_BIND, "", {BindFailed()}},
        FailureCase{"Server1Unresolved",
                    kLocal,
                    kUnresolvable,
                    kLocal,
                    true,
                    STUN_ERR_SERVER1_RESOLVE,
                    Unresolved(kUnresolvable),
                    {}},
        FailureCase{"Server1OtherFamily",
                    kLocal,
                    kOtherFamilyHost,
                    kLocal,
                    true,
                    STUN_ERR_SERVER1_FAMILY,
                    OtherFamily() + "get_ipFromAddrInfo fail \n",
                    {}},
        FailureCase{"Server2Unresolved",
                    kLocal,
                    kLocal,
                    kUnresolvable,
                    true,
                    STUN_ERR_SERVER2_RESOLVE,
                    Unresolved(kUnresolvable),
                    {}},
        FailureCase{"Server2OtherFamily",
                    kLocal,
                    kLocal,
                    kOtherFamilyHost,
                    true,
                    STUN_ERR_SERVER2_FAMILY,
                    OtherFamily() + "get_ipFromAddrInfo fail \n",
                    {}}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// Lowers the limit on open descriptors so that the next one cannot be created, for its lifetime.
class DescriptorLimit {
public:
    DescriptorLimit()
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        // POSIX hands out the lowest free descriptor number, so opening and closing a file reveals
        // which number comes next.
        const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowestFree < 0)
            return;
        close(lowestFree);
        rlimit lowered = m_saved;
        // The limit is one more than the highest number allowed. If the lowest free number is 7, a
        // limit of 7 permits 0 to 6, which are all taken, and the next open or socket call fails.
        // The hard limit stays as it was, so the destructor can raise the soft one again.
        lowered.rlim_cur = rlim_t(lowestFree);
        m_lowered = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &m_saved); }
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;
    bool lowered() const { return m_lowered; }

private:
    rlimit m_saved = {};
    bool m_lowered = false;
};

TEST_F(DetectCall, SocketThatCannotBeCreated)
{
    const uint16_t seq = g_natSeq.load();
    int natType = 77;
    DebugCapture debug;
    int result;
    {
        // The inner scope restores the limit before the expectations run. The addresses are
        // numeric, so resolving them needs no descriptor and the socket is the first thing to
        // fail.
        DescriptorLimit limit;
        if (!limit.lowered())
            GTEST_SKIP() << "cannot lower the descriptor limit here";
        result = Stun_GetNATType(kLocal, kLocal, 3478, kLocal, 3479, &natType);
    }
    EXPECT_EQ(result, STUN_ERR_SOCKET);
    EXPECT_EQ(debug.texts(), std::vector<std::string>{"tov: Create Socket Failed\n"});
    EXPECT_EQ(natType, 77);
    EXPECT_EQ(g_natSeq.load(), seq);
}

// --- get_ipFromAddrInfo -------------------------------------------------------------------

TEST(GetIpFromAddrInfo, WritesIpv4TextAcceptsIpv6AndRefusesTheRest)
{
    addrinfo *answer = nullptr;
    ASSERT_EQ(getaddrinfo("192.0.2.10", nullptr, nullptr, &answer), 0);
    char dest[NAT_ADDRESS_SIZE];
    // The filler makes untouched bytes visible, both after the IPv4 text and in the IPv6 case
    // below.
    memset(dest, 'x', sizeof dest);
    EXPECT_TRUE(get_ipFromAddrInfo(dest, answer));
    freeaddrinfo(answer);
    EXPECT_STREQ(dest, "192.0.2.10");
    // The text has 10 characters, so the remaining bytes of the buffer must all be zero, not just
    // a single terminator.
    EXPECT_EQ(std::count(dest, dest + sizeof dest, '\0'), long(sizeof dest - strlen("192.0.2.10")));

    // The address pointer is null here, so acceptance has to rest on the family alone, and the
    // buffer keeps its filler.
    addrinfo ipv6 = {};
    ipv6.ai_family = AF_INET6;
    memset(dest, 'x', sizeof dest);
    EXPECT_TRUE(get_ipFromAddrInfo(dest, &ipv6));
    EXPECT_EQ(dest[0], 'x');

    addrinfo other = {};
    other.ai_family = kOtherFamily;
    StdoutCapture out;
    EXPECT_FALSE(get_ipFromAddrInfo(dest, &other));
    // The family is an accepted one, so the refusal can only come from the null destination.
    EXPECT_FALSE(get_ipFromAddrInfo(nullptr, &ipv6));
    EXPECT_EQ(out.stop(), OtherFamily() + "in params is NULL \n");
}

// --- Detections that run the exchange -----------------------------------------------------

const ProbeScripts kFullCone = {Mapped(), Mapped(), Mapped(), Mapped()};

TEST_F(DetectCall, SuccessWritesTheTypeLogsItAndClosesTheSocket)
{
    ProbeResponder responder(kFullCone);
    // Counted once the responder exists, and compared while it is still alive, so its own
    // descriptors cancel out.
    const int descriptors = OpenDescriptors();
    DebugCapture debug;
    const Detection detection = Detect(responder);
    EXPECT_EQ(detection.result, STUN_OK);
    EXPECT_EQ(detection.natType, NAT_TYPE_FULL_CONE);
    EXPECT_EQ(debug.texts(),
              (std::vector<std::string>{"Start NAT Type checking: \n", "your NAT Type is: 1\n"}));
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// The count numbers that the counter hands out after n: 0 is never used, and 1 follows 0xFFFF.
std::vector<uint16_t> SeqsAfter(uint16_t n, int count)
{
    std::vector<uint16_t> seqs;
    for (int i = 0; i < count; ++i) {
        n = n == 0xffff ? 1 : uint16_t(n + 1);
        seqs.push_back(n);
    }
    return seqs;
}

TEST_F(DetectCall, TwoDetectionsNumberTheirProbesConsecutivelyAcrossTheWrap)
{
    struct Start {
        uint16_t counter;
        std::vector<uint16_t> drawn; // by the two calls, probe 0 to 3 of each
    };
    // Wherever the counter stands (at first the random start of this process), each call draws
    // the next four numbers.
    const uint16_t atStart = g_natSeq.load();
    // In the second row the wrap falls inside the first call, which draws 0xfffe, 0xffff, 1 and 2;
    // the second call goes on with 3 to 6.
    const Start starts[] = {
        {atStart, SeqsAfter(atStart, 2 * NAT_PROBE_COUNT)},
        {0xfffd, {0xfffe, 0xffff, 1, 2, 3, 4, 5, 6}},
    };
    for (const Start &start : starts) {
        SCOPED_TRACE(start.counter);
        g_natSeq.store(start.counter);
        ProbeResponder responder(kFullCone);
        ASSERT_EQ(Detect(responder).natType, NAT_TYPE_FULL_CONE);
        ASSERT_EQ(Detect(responder).natType, NAT_TYPE_FULL_CONE);
        responder.Stop();
        // Probe i takes element i from the first call and element NAT_PROBE_COUNT + i from the
        // second. For the start 0xfffd, probe 1 must have carried 0xffff and then 4. An extra or
        // repeated probe would also fail the comparison.
        for (size_t i = 0; i < NAT_PROBE_COUNT; ++i)
            EXPECT_EQ(responder.seqs(int(i)),
                      (std::vector<uint16_t>{start.drawn[i], start.drawn[NAT_PROBE_COUNT + i]}))
                << "probe " << i;
    }
}

TEST_F(DetectCall, PublicAddressIsKeptWhenProbe0GoesUnanswered)
{
    // Replaces whatever address an earlier test stored, so the one read below has to come from
    // this test's first detection.
    NatIpStore("");
    char *ip = nullptr;
    {
        ProbeResponder responder(kFullCone);
        ASSERT_EQ(Detect(responder).natType, NAT_TYPE_FULL_CONE);
    }
    ASSERT_TRUE(Stun_GetNATIP(&ip));
    EXPECT_STREQ(ip, kMappedAddress);
    {
        // Only probe 2 is answered, and with a different address. That answer must neither settle
        // the NAT type nor replace the stored public address.
        ProbeResponder responder({Dropped(), Dropped(), Reports("192.0.2.99", 1), Dropped()});
        ASSERT_EQ(Detect(responder).natType, NAT_TYPE_UNDETERMINED);
    }
    char *again = nullptr;
    ASSERT_TRUE(Stun_GetNATIP(&again));
    // The pointer itself is compared, not just the text: a second query must return the same
    // storage.
    EXPECT_EQ(again, ip);
    EXPECT_STREQ(again, kMappedAddress);
}

TEST_F(DetectCall, Ipv6LocalAddressAndServers)
{
    // The same four default scripts give NAT_TYPE_OPEN_INTERNET over IPv4 in the concurrent test;
    // the different verdict here comes from the single IPv6 loopback address.
    ProbeResponder responder({ProbeScript(), ProbeScript(), ProbeScript(), ProbeScript()},
                             AF_INET6);
    const Detection detection = Detect(responder, "::1");
    EXPECT_EQ(detection.result, STUN_OK);
    // Server 1 reports ::1, exactly the local address text: no NAT. Loopback has one IPv6
    // address, so the answer to probe 1 comes from server 1's own address and does not count.
    EXPECT_EQ(detection.natType, NAT_TYPE_SYMMETRIC_UDP_FIREWALL);
    char *ip = nullptr;
    Stun_GetNATIP(&ip);
    EXPECT_STREQ(ip, "::1");
}

TEST_F(DetectCall, ConcurrentDetectionsEachGetTheirOwnVerdict)
{
    struct Profile {
        ProbeScripts scripts;
        int natType;
    };
    // Same address but a port one higher. Used for probe 3, it is the only difference between the
    // symmetric and the restricted cone profile below.
    const ProbeScript other = Reports(kMappedAddress, kMappedPort + 1);
    const std::vector<Profile> profiles = {
        {kFullCone, NAT_TYPE_FULL_CONE},
        {{Mapped(), Dropped(), Mapped(), other}, NAT_TYPE_SYMMETRIC},
        {{ProbeScript(), ProbeScript(), ProbeScript(), ProbeScript()}, NAT_TYPE_OPEN_INTERNET},
        {{Mapped(), Dropped(), Mapped(), Mapped()}, NAT_TYPE_RESTRICTED_CONE},
    };
    // Twice the number of profiles, so each runs on two threads: threads 0 and 4 share the full
    // cone scripts, each with its own responder.
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<ProbeResponder>> responders;
    for (int t = 0; t < kThreads; ++t)
        responders.push_back(
            std::make_unique<ProbeResponder>(profiles[t % profiles.size()].scripts));
    // Sized before the threads start, so each one writes its own element and needs no lock.
    std::vector<Detection> detections(kThreads);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while threads are running; the
    // rest is captured by reference and outlives the joins below.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { detections[t] = Detect(*responders[t]); });
    for (std::thread &thread : threads)
        thread.join();

    std::set<uint16_t> drawn;
    size_t probesSeen = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(detections[t].result, STUN_OK);
        EXPECT_EQ(detections[t].natType, profiles[t % profiles.size()].natType) << "thread " << t;
        responders[t]->Stop();
        for (int i = 0; i < NAT_PROBE_COUNT; ++i)
            for (uint16_t seq : responders[t]->seqs(i)) {
                drawn.insert(seq);
                ++probesSeen;
            }
    }
    // 8 detections with 4 probes each make 32. Probes whose script drops the answer are included,
    // since the responder still records their numbers.
    EXPECT_EQ(probesSeen, size_t(kThreads * NAT_PROBE_COUNT));
    // The set discards duplicates, so it is smaller than the count if two probes shared a number.
    EXPECT_EQ(drawn.size(), probesSeen) << "a sequence number was drawn twice";
    char *ip = nullptr;
    Stun_GetNATIP(&ip);
    // Which detection stores its address last is not determined, so either complete address is
    // accepted; a mixture of the two texts would fail.
    EXPECT_TRUE(strcmp(ip, kMappedAddress) == 0 || strcmp(ip, kLocal) == 0) << ip;
}

} // namespace
