// The probe exchange and the classification: the decision rules from a table, then whole
// detections against the scripted responder on loopback.
#include <array>
#include <string>
#include <vector>

#include "nat/nat.h"
#include "responder.h"
#include "test_support.h"

namespace {

// --- The decision rules, without sockets ---------------------------------------------------

enum : unsigned { P0 = 1u << 0, P1 = 1u << 1, P2 = 1u << 2, P3 = 1u << 3 };

struct DecideCase {
    const char *name;
    unsigned answered;
    bool behindNat;
    bool sameMapping;
    NatDecisionPoint point;
    uint16_t expected;
};

void PrintTo(const DecideCase &c, std::ostream *os)
{
    *os << c.name;
}

class Decide : public testing::TestWithParam<DecideCase> {};

TEST_P(Decide, GivesTheVerdictOfTheFirstRuleThatApplies)
{
    const DecideCase &c = GetParam();
    NatAnswers answers = {};
    for (int i = 0; i < NAT_PROBE_COUNT; ++i)
        answers.answered[i] = (c.answered >> i) & 1u;
    answers.behindNat = c.behindNat;
    answers.sameMapping = c.sameMapping;
    EXPECT_EQ(NatDecide(answers, c.point), c.expected);
}

constexpr NatDecisionPoint AtDatagram = NatDecisionPoint::Datagram;
constexpr NatDecisionPoint AtWaitEnd = NatDecisionPoint::WaitEnded;
constexpr NatDecisionPoint AtLastRound = NatDecisionPoint::LastRound;

INSTANTIATE_TEST_SUITE_P(
    Rules, Decide,
    testing::Values(
        DecideCase{"FullCone", P0 | P1, true, true, AtDatagram, NAT_TYPE_FULL_CONE},
        DecideCase{"OpenInternet", P0 | P1, false, true, AtDatagram, NAT_TYPE_OPEN_INTERNET},
        DecideCase{"OtherAddressBeatsDifferingMapping", P0 | P1 | P3, true, false, AtDatagram,
                   NAT_TYPE_FULL_CONE},
        DecideCase{"Symmetric", P0 | P3, true, false, AtDatagram, NAT_TYPE_SYMMETRIC},
        DecideCase{"SymmetricBeatsRestricted", P0 | P2 | P3, true, false, AtWaitEnd,
                   NAT_TYPE_SYMMETRIC},
        DecideCase{"SameMappingDecidesNothingYet", P0 | P3, true, true, AtDatagram, 0},
        DecideCase{"DifferingMappingWithoutNat", P0 | P3, false, false, AtDatagram, 0},
        DecideCase{"OtherPortNotDecidedAtDatagram", P0 | P2, true, true, AtDatagram, 0},
        DecideCase{"RestrictedAtWaitEnd", P0 | P2, true, true, AtWaitEnd, NAT_TYPE_RESTRICTED_CONE},
        DecideCase{"RestrictedWithSameMapping", P0 | P2 | P3, true, true, AtWaitEnd,
                   NAT_TYPE_RESTRICTED_CONE},
        DecideCase{"RestrictedNeedsNat", P0 | P2, false, true, AtWaitEnd, 0},
        DecideCase{"RestrictedNeedsProbe0", P2, true, true, AtWaitEnd, 0},
        DecideCase{"WaitEndWithProbe0Only", P0, true, true, AtWaitEnd, 0},
        DecideCase{"RestrictedAfterLastRound", P0 | P2, true, true, AtLastRound,
                   NAT_TYPE_RESTRICTED_CONE},
        DecideCase{"FirewallAfterLastRound", P0, false, true, AtLastRound,
                   NAT_TYPE_SYMMETRIC_UDP_FIREWALL},
        DecideCase{"FirewallIgnoresMapping", P0 | P3, false, false, AtLastRound,
                   NAT_TYPE_SYMMETRIC_UDP_FIREWALL},
        DecideCase{"PortRestricted", P0 | P3, true, true, AtLastRound,
                   NAT_TYPE_PORT_RESTRICTED_CONE},
        DecideCase{"Unclassified", P0, true, true, AtLastRound, NAT_TYPE_UNCLASSIFIED_NAT},
        DecideCase{"Blocked", 0, true, true, AtLastRound, NAT_TYPE_UDP_BLOCKED},
        DecideCase{"UndeterminedByProbe1", P1, true, true, AtLastRound, NAT_TYPE_UNDETERMINED},
        DecideCase{"UndeterminedByProbe2", P2, true, true, AtLastRound, NAT_TYPE_UNDETERMINED},
        DecideCase{"UndeterminedByProbe3", P3, true, false, AtLastRound, NAT_TYPE_UNDETERMINED}),
    [](const testing::TestParamInfo<DecideCase> &info) { return std::string(info.param.name); });

// --- The exchange on a socket whose every wait fails ---------------------------------------

TEST(Exchange, EveryWaitFailingEndsEachRoundWithItsMessage)
{
    // A descriptor that was closed makes every wait fail at once.
    const ZEP_SOCKET sock = ZEP_CreateSocket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(sock, ZEP_INVALID_SOCKET);
    ZEP_CloseSocket(sock, 0);
    NatProbe probes[NAT_PROBE_COUNT] = {};
    const ZEP_Inet_Addr nowhere;
    DebugCapture debug;
    EXPECT_EQ(CheckNatType("127.0.0.1", sock, &nowhere, &nowhere, probes), NAT_TYPE_UDP_BLOCKED);
    EXPECT_EQ(debug.texts(),
              std::vector<std::string>(NAT_ROUNDS, "tov: sock error when it is receiving data\n"));
}

// --- Whole detections against the responder ------------------------------------------------

std::vector<std::string> TimeoutMessages(int rounds)
{
    std::vector<std::string> texts;
    for (int round = 1; round <= rounds; ++round)
        texts.push_back("tov: timeout for the " + std::to_string(round) + " times\n");
    return texts;
}

// The debug lines of a detection apart from its progress lines.
std::vector<std::string> ExchangeMessages(const DebugCapture &debug)
{
    std::vector<std::string> texts;
    for (const std::string &text : debug.texts())
        if (text.rfind("tov: ", 0) == 0)
            texts.push_back(text);
    return texts;
}

using Counts = std::array<int, NAT_PROBE_COUNT>;

// The datagrams the responder received per probe, once the detection is over.
Counts Received(ProbeResponder &responder)
{
    responder.Stop();
    Counts counts;
    for (int i = 0; i < NAT_PROBE_COUNT; ++i)
        counts[i] = responder.received(i);
    return counts;
}

ProbeScript Delayed(ProbeScript script, int ms)
{
    script.delayMs = ms;
    return script;
}

ProbeScript WithBody(ProbeScript script, ProbeScript::Body body)
{
    script.body = body;
    return script;
}

ProbeScript WrongCommand()
{
    ProbeScript script = Mapped();
    script.cmd = NAT_CMD_MAP_REQ;
    return script;
}

ProbeScript FromStrangerWithHighSeqBits()
{
    ProbeScript script = Mapped();
    script.from = ProbeScript::From::Stranger;
    script.seqHighBits = 0x00010000;
    return script;
}

ProbeScript Duplicated()
{
    ProbeScript script = Mapped();
    script.copies = 2;
    return script;
}

// Every copy sent in the first round is lost.
ProbeScript LostInFirstRound()
{
    ProbeScript script = Mapped();
    script.skipCopies = NAT_PASSES_PER_BURST;
    return script;
}

const ProbeScript kSeen;              // answers with the address and port it saw
const ProbeScript kDrop = Dropped();  // answers nothing
const ProbeScript kMapped = Mapped(); // answers with the NAT's mapping
const ProbeScript kOtherPort = Reports(kMappedAddress, kMappedPort + 1);

constexpr const char *kEarlierAddress = "203.0.113.9";

struct VerdictCase {
    const char *name;
    ProbeScripts scripts;
    int natType;
    // Waits that ended without data before the verdict: 0 when a datagram decided, 1 for a
    // restricted cone in the first round, 5 when all rounds ran.
    int endedWaits;
    // The public address text afterwards; null when the earlier one must be kept.
    const char *natIP;
    // Datagrams sent per probe: five for each round in which the probe was pending.
    Counts sent;
};

void PrintTo(const VerdictCase &c, std::ostream *os)
{
    *os << c.name;
}

class Verdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, ComesFromTheAnswersAtTheRightMoment)
{
    const VerdictCase &c = GetParam();
    ProbeResponder responder(c.scripts);
    NatIpStore(kEarlierAddress);
    DebugCapture debug;
    const Detection detection = Detect(responder);
    EXPECT_EQ(detection.result, STUN_OK);
    EXPECT_EQ(detection.natType, c.natType);
    EXPECT_EQ(ExchangeMessages(debug), TimeoutMessages(c.endedWaits));
    EXPECT_STREQ(g_natIP, c.natIP != nullptr ? c.natIP : kEarlierAddress);
    EXPECT_EQ(Received(responder), c.sent);
}

constexpr Counts kOneRound = {5, 5, 5, 5};
constexpr Counts kFiveRounds = {25, 25, 25, 25};

INSTANTIATE_TEST_SUITE_P(
    Responder, Verdict,
    testing::Values(
        VerdictCase{"FullCone",
                    {kMapped, kMapped, kMapped, kMapped},
                    NAT_TYPE_FULL_CONE,
                    0,
                    kMappedAddress,
                    kOneRound},
        VerdictCase{"FullConeAnswerFromStrangerWithHighSeqBits",
                    {kMapped, FromStrangerWithHighSeqBits(), kDrop, kMapped},
                    NAT_TYPE_FULL_CONE,
                    0,
                    kMappedAddress,
                    kOneRound},
        VerdictCase{"FullConeWithDuplicates",
                    {Duplicated(), Duplicated(), kDrop, Duplicated()},
                    NAT_TYPE_FULL_CONE,
                    0,
                    kMappedAddress,
                    kOneRound},
        // The second round sends probe 0 again with probes 2 and 3, but not the answered probe 1.
        VerdictCase{"FullConeAfterProbe0LostInFirstRound",
                    {LostInFirstRound(), kMapped, kDrop, kDrop},
                    NAT_TYPE_FULL_CONE,
                    1,
                    kMappedAddress,
                    Counts{10, 5, 10, 10}},
        VerdictCase{"RestrictedCone",
                    {kMapped, kDrop, kMapped, kMapped},
                    NAT_TYPE_RESTRICTED_CONE,
                    1,
                    kMappedAddress,
                    kOneRound},
        VerdictCase{"PortRestrictedCone",
                    {kMapped, kDrop, kDrop, kMapped},
                    NAT_TYPE_PORT_RESTRICTED_CONE,
                    5,
                    kMappedAddress,
                    Counts{5, 25, 25, 5}},
        VerdictCase{"Symmetric",
                    {kMapped, kDrop, kMapped, kOtherPort},
                    NAT_TYPE_SYMMETRIC,
                    0,
                    kMappedAddress,
                    kOneRound},
        // Probe 0 counts as answered with the empty address, so server 2's mapping differs.
        VerdictCase{"SymmetricAfterMalformedProbe0",
                    {WithBody(kMapped, ProbeScript::Body::Malformed), kDrop, kDrop, kMapped},
                    NAT_TYPE_SYMMETRIC,
                    0,
                    "",
                    kOneRound},
        VerdictCase{"OpenInternet",
                    {kSeen, kSeen, kSeen, kSeen},
                    NAT_TYPE_OPEN_INTERNET,
                    0,
                    "127.0.0.1",
                    kOneRound},
        VerdictCase{"OpenInternetOversizeAnswer",
                    {kSeen, WithBody(kSeen, ProbeScript::Body::Oversize), kDrop, kDrop},
                    NAT_TYPE_OPEN_INTERNET,
                    0,
                    "127.0.0.1",
                    kOneRound},
        // Without a NAT the later rounds send probe 1 alone.
        VerdictCase{"SymmetricUdpFirewall",
                    {kSeen, kDrop, kSeen, kSeen},
                    NAT_TYPE_SYMMETRIC_UDP_FIREWALL,
                    5,
                    "127.0.0.1",
                    Counts{5, 25, 5, 5}},
        VerdictCase{"UdpBlocked",
                    {kDrop, kDrop, kDrop, kDrop},
                    NAT_TYPE_UDP_BLOCKED,
                    5,
                    nullptr,
                    kFiveRounds},
        VerdictCase{"UdpBlockedByWrongCommand",
                    {WrongCommand(), WrongCommand(), WrongCommand(), WrongCommand()},
                    NAT_TYPE_UDP_BLOCKED,
                    5,
                    nullptr,
                    kFiveRounds},
        VerdictCase{"UnclassifiedNat",
                    {kMapped, kDrop, kDrop, kDrop},
                    NAT_TYPE_UNCLASSIFIED_NAT,
                    5,
                    kMappedAddress,
                    Counts{5, 25, 25, 25}},
        VerdictCase{"Undetermined",
                    {kDrop, kDrop, kMapped, kDrop},
                    NAT_TYPE_UNDETERMINED,
                    5,
                    nullptr,
                    Counts{25, 25, 5, 25}},
        // The answer to probe 2 arriving first must not preempt the answers of the same burst.
        VerdictCase{"OtherPortBeforeDifferingServer2",
                    {kMapped, kDrop, kMapped, Delayed(kOtherPort, 200)},
                    NAT_TYPE_SYMMETRIC,
                    0,
                    kMappedAddress,
                    kOneRound},
        VerdictCase{"OtherPortBeforeOtherAddress",
                    {kMapped, Delayed(kMapped, 200), kMapped, kMapped},
                    NAT_TYPE_FULL_CONE,
                    0,
                    kMappedAddress,
                    kOneRound},
        VerdictCase{"OtherPortOnly",
                    {kMapped, kDrop, kMapped, kDrop},
                    NAT_TYPE_RESTRICTED_CONE,
                    1,
                    kMappedAddress,
                    kOneRound},
        VerdictCase{"OtherPortBeforeProbe0",
                    {Delayed(kMapped, 200), kDrop, kMapped, kDrop},
                    NAT_TYPE_RESTRICTED_CONE,
                    1,
                    kMappedAddress,
                    kOneRound}),
    [](const testing::TestParamInfo<VerdictCase> &info) { return std::string(info.param.name); });

// A stray datagram every 20 ms would keep a wait of one second from ever passing; the bound of
// two seconds after the burst ends the round all the same.
constexpr std::chrono::milliseconds kFloodInterval{20};
constexpr double kRoundBoundSeconds = 2.0;
constexpr double kMarginSeconds = 3.0;

struct FloodCase {
    const char *name;
    ProbeScripts scripts;
    int natType;
    // Rounds run, each ended by the bound.
    int rounds;
    Counts sent;
};

void PrintTo(const FloodCase &c, std::ostream *os)
{
    *os << c.name;
}

class Flood : public testing::TestWithParam<FloodCase> {};

TEST_P(Flood, StrayDatagramsCannotHoldARoundOpen)
{
    const FloodCase &c = GetParam();
    ProbeResponder responder(c.scripts);
    responder.Flood(kFloodInterval);
    DebugCapture debug;
    const Detection detection = Detect(responder);
    EXPECT_EQ(detection.natType, c.natType);
    EXPECT_LT(detection.seconds, c.rounds * kRoundBoundSeconds + kMarginSeconds);
    EXPECT_EQ(ExchangeMessages(debug), TimeoutMessages(c.rounds));
    EXPECT_EQ(Received(responder), c.sent);
}

INSTANTIATE_TEST_SUITE_P(Responder, Flood,
                         testing::Values(FloodCase{"RestrictedConeAtTheFirstBound",
                                                   {kMapped, kDrop, kMapped, kDrop},
                                                   NAT_TYPE_RESTRICTED_CONE,
                                                   1,
                                                   kOneRound},
                                         FloodCase{"EveryRoundBounded",
                                                   {kDrop, kDrop, kDrop, kDrop},
                                                   NAT_TYPE_UDP_BLOCKED,
                                                   NAT_ROUNDS,
                                                   kFiveRounds}),
                         [](const testing::TestParamInfo<FloodCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
