// The probe exchange and the classification: the decision rules from a table, then whole
// detections against the scripted responder on loopback.
#include <string.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

#include "nat/nat.h"
#include "responder.h"
#include "test_support.h"

namespace {

// --- The decision rules, without sockets ---------------------------------------------------

constexpr const char *kEarlierAddress = "203.0.113.9";

// Bit i stands for probe i, so a row can write the set of answered probes as one mask: P0 | P3 is
// 9 and means that probes 0 and 3 were answered and probes 1 and 2 were not.
enum : unsigned { P0 = 1u << 0, P1 = 1u << 1, P2 = 1u << 2, P3 = 1u << 3 };

// One row of the rule table: the facts that NatDecide is given, the moment at which it is asked,
// and the verdict that must come out. The same facts may stand in several rows with different
// moments, because the moment alone can change the verdict.
struct DecideCase {
    // Also becomes the last part of the test's name, so it must be unique within the table and
    // hold only letters and digits, or GoogleTest refuses the suite.
    const char *name;
    unsigned answered;
    bool behindNat;
    bool sameMapping;
    NatDecisionPoint point;
    uint16_t expected;
};

// GoogleTest finds this overload through the namespace of the argument, so it has to stay in the
// same namespace as the type. Without it a failing case would be shown as a dump of the struct's
// bytes.
void PrintTo(const DecideCase &c, std::ostream *os)
{
    *os << c.name;
}

class Decide : public testing::TestWithParam<DecideCase> {};

TEST_P(Decide, GivesTheVerdictOfTheFirstRuleThatApplies)
{
    const DecideCase &c = GetParam();
    NatAnswers answers = {};
    // Spreads the mask over the array, one bit for each probe. With P0 | P2, which is 5, the
    // entries become 1, 0, 1, 0.
    for (int i = 0; i < NAT_PROBE_COUNT; ++i)
        answers.answered[i] = (c.answered >> i) & 1u;
    answers.behindNat = c.behindNat;
    answers.sameMapping = c.sameMapping;
    EXPECT_EQ(NatDecide(answers, c.point), c.expected);
}

// The three moments at which a verdict can be asked for. Answers to probes 0 and 2 behind a NAT
// with the same mapping show the difference: they leave the matter undecided at a datagram, since
// a better answer may still be on its way, but give a restricted cone at the end of a wait and
// after the last round.
constexpr NatDecisionPoint AtDatagram = NatDecisionPoint::Datagram;
constexpr NatDecisionPoint AtWaitEnd = NatDecisionPoint::WaitEnded;
constexpr NatDecisionPoint AtLastRound = NatDecisionPoint::LastRound;

// Rows whose facts fit more than one rule pin down the order of the rules. With probes 0, 1 and 3
// answered and a differing mapping, the full cone wins over symmetric; with 0, 2 and 3 and a
// differing mapping, symmetric wins over restricted. After the last round every row has a verdict:
// nothing answered means blocked, and an answer to some other probe but none to probe 0 means
// undetermined.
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
        DecideCase{"SameMappingDecidesNothingYet", P0 | P3, true, true, AtDatagram, NAT_UNDECIDED},
        DecideCase{"DifferingMappingWithoutNat", P0 | P3, false, false, AtDatagram, NAT_UNDECIDED},
        DecideCase{"OtherPortNotDecidedAtDatagram", P0 | P2, true, true, AtDatagram, NAT_UNDECIDED},
        DecideCase{"RestrictedAtWaitEnd", P0 | P2, true, true, AtWaitEnd, NAT_TYPE_RESTRICTED_CONE},
        DecideCase{"RestrictedWithSameMapping", P0 | P2 | P3, true, true, AtWaitEnd,
                   NAT_TYPE_RESTRICTED_CONE},
        DecideCase{"RestrictedNeedsNat", P0 | P2, false, true, AtWaitEnd, NAT_UNDECIDED},
        DecideCase{"RestrictedNeedsProbe0", P2, true, true, AtWaitEnd, NAT_UNDECIDED},
        DecideCase{"WaitEndWithProbe0Only", P0, true, true, AtWaitEnd, NAT_UNDECIDED},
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

// --- Which sender an answer may come from ---------------------------------------------------

// Server 1 and server 2 listen on the same port number, so that a check of the port alone, or of
// the wrong server, lets a forged answer through.
constexpr const char *kServer1 = "192.0.2.1";
// Differs from server 1 in the address alone. An answer to probe 0 from here and one to probe 3
// from server 1 must both be refused, though the port number is right in each case.
constexpr const char *kServer2 = "203.0.113.2";
constexpr int kServerPort = 3478;
constexpr int kServerOtherPort = 3479;
// The probes get consecutive numbers from here, 0x4321 to 0x4324, so the number in an answer names
// exactly one of them.
constexpr uint16_t kFirstSeq = 0x4321;

// One sender tried against one probe. The type also serves for the list of genuine senders inside
// the test, where the name is left empty because those entries are never printed as cases.
struct SenderCase {
    const char *name;
    // Index into both the probes and the list of genuine senders, so it has to stay below
    // NAT_PROBE_COUNT.
    int probe;
    int family;
    const char *address; // null: a record without an address, as a failed receive leaves it
    // Not used when the address is null.
    int port;
    bool counted;
};

void PrintTo(const SenderCase &c, std::ostream *os)
{
    *os << c.name;
}

class AnswerSender : public testing::TestWithParam<SenderCase> {};

// An answer to the probe that reports kMappedAddress.
void AnswerTo(const NatProbe &probe, uint8_t (&buffer)[NAT_PACKET_SIZE])
{
    // The callers' buffer is uninitialised and the body is copied in without its terminator, so
    // clearing it first leaves zeros after the body instead of stray bytes.
    memset(buffer, 0, sizeof buffer);
    const std::string body = "<Response><Client Address=\"" + std::string(kMappedAddress) +
                             "\" Port=\"" + std::to_string(kMappedPort) + "\"/></Response>";
    NatProbeHeader header;
    // The length covers the body only, not the header, and the number is the probe's own. The
    // answer is therefore right in number and command, which leaves the sender as the one thing
    // that can make it fail.
    FillNatHeader(&header, probe.seq, NAT_CMD_RSP, int32_t(body.size()));
    memcpy(buffer, &header, sizeof header);
    memcpy(buffer + NAT_HEADER_SIZE, body.data(), body.size());
}

// Hands NatMatchAnswer an answer that fits the probe and varies only where it comes from. A
// counted answer returns the probe's index and marks that probe alone; a refused one returns -1
// and must leave no trace in the probes, the public address or the NAT flag.
TEST_P(AnswerSender, CountsOnlyFromWhereTheCommandHasItSent)
{
    const SenderCase &c = GetParam();
    ZEP_Inet_Addr server1, server2, sender, genuine;
    ASSERT_EQ(ZEP_MakeAddrByString(AF_INET, kServer1, kServerPort, &server1), 0);
    ASSERT_EQ(ZEP_MakeAddrByString(AF_INET, kServer2, kServerPort, &server2), 0);
    if (c.address != nullptr) {
        ASSERT_EQ(ZEP_MakeAddrByString(c.family, c.address, c.port, &sender), 0);
    }
    // The entry at index i is a sender that probe i must accept. Probe 0 expects server 1 itself,
    // probe 1 a socket that differs from server 1 in address and port, probe 2 server 1's address
    // with the other port, and probe 3 server 2.
    const SenderCase genuineSenders[NAT_PROBE_COUNT] = {
        {"", 0, AF_INET, kServer1, kServerPort, true},
        {"", 1, AF_INET, "192.0.2.2", kServerOtherPort, true},
        {"", 2, AF_INET, kServer1, kServerOtherPort, true},
        {"", 3, AF_INET, kServer2, kServerPort, true},
    };
    const SenderCase &g = genuineSenders[c.probe];
    ASSERT_EQ(ZEP_MakeAddrByString(g.family, g.address, g.port, &genuine), 0);

    NatProbe probes[NAT_PROBE_COUNT] = {};
    for (int i = 0; i < NAT_PROBE_COUNT; ++i)
        probes[i].seq = uint16_t(kFirstSeq + i);
    uint8_t buffer[NAT_PACKET_SIZE];
    AnswerTo(probes[c.probe], buffer);
    // The public address is global state that outlives a test, so a known value is stored first.
    // Without it the later comparison could pass or fail on what an earlier case left behind.
    NatIpStore(kEarlierAddress);
    bool behindNat = true;
    const NatServers servers = {&server1, &server2};

    // The local address passed here is not the one that the answer reports, so even a counted
    // answer has to leave behindNat true.
    const int matched = NatMatchAnswer(buffer, sender, servers, "127.0.0.1", probes, &behindNat);
    EXPECT_EQ(matched, c.counted ? c.probe : -1);
    for (int i = 0; i < NAT_PROBE_COUNT; ++i)
        EXPECT_EQ(probes[i].answered, i == c.probe && c.counted ? 1 : 0) << "probe " << i;
    // Only the answer to the probe at NAT_PROBE_MAP may replace the public address. Counted
    // answers to the other probes report the same mapping and still leave the earlier address in
    // place.
    EXPECT_STREQ(g_natIP, c.counted && c.probe == NAT_PROBE_MAP ? kMappedAddress : kEarlierAddress);
    EXPECT_TRUE(behindNat);
    if (!c.counted) {
        // A forged answer changed nothing: the real one still counts when it comes.
        EXPECT_STREQ(probes[c.probe].clientAddr.address, "");
        // Uses the same buffer and the same probes again with only the sender exchanged. Had the
        // refused answer marked the probe as answered, this call could no longer match it.
        EXPECT_EQ(NatMatchAnswer(buffer, genuine, servers, "127.0.0.1", probes, &behindNat),
                  c.probe);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnswerSender,
    testing::Values(
        SenderCase{"MapFromServer1", 0, AF_INET, kServer1, kServerPort, true},
        SenderCase{"MapFromServer1OtherPort", 0, AF_INET, kServer1, kServerOtherPort, false},
        SenderCase{"MapFromServer2", 0, AF_INET, kServer2, kServerPort, false},
        SenderCase{"MapFromOtherAddressSamePort", 0, AF_INET, "192.0.2.2", kServerPort, false},
        SenderCase{"MapFromIpv6", 0, AF_INET6, "2001:db8::1", kServerPort, false},
        SenderCase{"MapFromNoAddress", 0, AF_INET, nullptr, 0, false},
        SenderCase{"ChangeIpPortFromOtherAddressAndPort", 1, AF_INET, "192.0.2.2", kServerOtherPort,
                   true},
        SenderCase{"ChangeIpPortFromThirdAddress", 1, AF_INET, "198.51.100.7", 5000, true},
        SenderCase{"ChangeIpPortFromServer1OtherPort", 1, AF_INET, kServer1, kServerOtherPort,
                   false},
        SenderCase{"ChangeIpPortFromServer1", 1, AF_INET, kServer1, kServerPort, false},
        SenderCase{"ChangeIpPortFromServer1Port", 1, AF_INET, "192.0.2.2", kServerPort, false},
        SenderCase{"ChangeIpPortFromNoAddress", 1, AF_INET, nullptr, 0, false},
        SenderCase{"ChangePortFromServer1OtherPort", 2, AF_INET, kServer1, kServerOtherPort, true},
        SenderCase{"ChangePortFromPrimaryPort", 2, AF_INET, kServer1, kServerPort, false},
        SenderCase{"ChangePortFromOtherAddress", 2, AF_INET, "192.0.2.2", kServerOtherPort, false},
        SenderCase{"Server2MapFromServer2", 3, AF_INET, kServer2, kServerPort, true},
        SenderCase{"Server2MapFromServer1", 3, AF_INET, kServer1, kServerPort, false},
        SenderCase{"Server2MapFromServer2OtherPort", 3, AF_INET, kServer2, kServerOtherPort,
                   false}),
    [](const testing::TestParamInfo<SenderCase> &info) { return std::string(info.param.name); });

// --- The exchange on a socket whose every wait fails ---------------------------------------

TEST(Exchange, EveryWaitFailingEndsEachRoundWithItsMessage)
{
    // A descriptor that was closed makes every wait fail at once.
    const ZEP_SOCKET sock = ZEP_CreateSocket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(sock, ZEP_INVALID_SOCKET);
    ZEP_CloseSocket(sock, 0);
    NatProbe probes[NAT_PROBE_COUNT] = {};
    const ZEP_Inet_Addr nowhere;
    // Has to exist before the exchange starts, because the messages checked below are the ones it
    // collects while the exchange runs.
    DebugCapture debug;
    // No probe can be answered, so the verdict is the one for silence. The failure does not end
    // the exchange early: the check below wants one message for each of the NAT_ROUNDS rounds, and
    // none of the timeout messages.
    EXPECT_EQ(CheckNatType("127.0.0.1", sock, &nowhere, &nowhere, probes), NAT_TYPE_UDP_BLOCKED);
    EXPECT_EQ(debug.texts(),
              std::vector<std::string>(NAT_ROUNDS, "tov: sock error when it is receiving data\n"));
}

// --- Whole detections against the responder ------------------------------------------------

std::vector<std::string> TimeoutMessages(int rounds)
{
    // The rounds are numbered from 1. For 2 this gives the messages for 1 and 2, and for 0 an
    // empty list, which is how a case states that no wait may have run out.
    std::vector<std::string> texts;
    for (int round = 1; round <= rounds; ++round)
        texts.push_back("tov: timeout for the " + std::to_string(round) + " times\n");
    return texts;
}

// The debug lines of a detection apart from its progress lines.
std::vector<std::string> ExchangeMessages(const DebugCapture &debug)
{
    std::vector<std::string> texts;
    // Searching backwards from position 0 can match only at the very start, so a line that has the
    // prefix further in is left out. The order of the lines is kept, because the callers compare
    // whole lists.
    for (const std::string &text : debug.texts())
        if (text.rfind("tov: ", 0) == 0)
            texts.push_back(text);
    return texts;
}

using Counts = std::array<int, NAT_PROBE_COUNT>;

// The datagrams the responder received per probe, once the detection is over.
Counts Received(ProbeResponder &responder)
{
    // The responder is stopped before its counters are read, so this belongs at the end of a test,
    // after the detection that needs its answers.
    responder.Stop();
    Counts counts;
    for (int i = 0; i < NAT_PROBE_COUNT; ++i)
        counts[i] = responder.received(i);
    return counts;
}

// The script comes in by value, so the shared constants such as kMapped can be passed without
// being changed. The table uses 200 ms, which puts the answer behind the undelayed ones but well
// inside the one-second wait of a round.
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

// The answer carries a request command instead of the answer command, so it must not count even
// though everything else about it is as in a good answer.
ProbeScript WrongCommand()
{
    ProbeScript script = Mapped();
    script.cmd = NAT_CMD_MAP_REQ;
    return script;
}

// The extra bit lies above the 16 bits that a probe's number uses, and the case built on this
// script still expects the answer to count, so only the low half may be compared. A stranger as
// the sender suits probe 1 alone, since the other probes demand a particular socket.
ProbeScript FromStrangerWithHighSeqBits()
{
    ProbeScript script = Mapped();
    script.from = ProbeScript::From::Stranger;
    script.seqHighBits = 0x00010000;
    return script;
}

// The case built on this wants the same verdict and the same number of sent datagrams as with
// single answers, so a second copy must change nothing.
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
    // One burst sends each probe this many times. With that many copies skipped, the first one to
    // be answered is the first copy of the second round, so the probe is sent ten times in all.
    script.skipCopies = NAT_PASSES_PER_BURST;
    return script;
}

const ProbeScript kSeen;              // answers with the address and port it saw
const ProbeScript kDrop = Dropped();  // answers nothing
const ProbeScript kMapped = Mapped(); // answers with the NAT's mapping
// Has the same address as kMapped and differs in the port alone. As server 2's answer it shows
// that a changed port is enough to make the mappings differ and the NAT symmetric.
const ProbeScript kOtherPort = Reports(kMappedAddress, kMappedPort + 1);

// One whole detection: how the responder treats each probe, and what must be seen afterwards. The
// waits and the send counts are checked besides the verdict, because a right verdict reached too
// early or too late would otherwise pass.
struct VerdictCase {
    const char *name;
    // In the order of the probes: mapping from server 1, other address and port, other port,
    // mapping from server 2.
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

// The earlier public address is stored and the capture is opened before the detection, so that
// both show only what this detection did. The send counts are compared last, since reading them
// stops the responder.
TEST_P(Verdict, ComesFromTheAnswersAtTheRightMoment)
{
    const VerdictCase &c = GetParam();
    ProbeResponder responder(c.scripts);
    NatIpStore(kEarlierAddress);
    DebugCapture debug;
    const Detection detection = Detect(responder);
    EXPECT_EQ(detection.result, STUN_OK);
    EXPECT_EQ(detection.natType, c.natType);
    // Compares the number of waits and their numbering at once. For a symmetric NAT the list must
    // be empty, for a restricted cone it holds the first message only, and for a port-restricted
    // cone all five.
    EXPECT_EQ(ExchangeMessages(debug), TimeoutMessages(c.endedWaits));
    EXPECT_STREQ(g_natIP, c.natIP != nullptr ? c.natIP : kEarlierAddress);
    EXPECT_EQ(Received(responder), c.sent);
}

// Five copies of each probe for one round. The cases decided by a datagram expect the full five as
// well, so a burst is sent to its end even when its first answer would settle the verdict.
constexpr Counts kOneRound = {5, 5, 5, 5};
constexpr Counts kFiveRounds = {25, 25, 25, 25};

// An answered probe is not sent again, which gives the uneven counts. For the port-restricted
// cone, probes 0 and 3 are answered in the first round and stay at 5, while 1 and 2 go through
// five rounds and reach 25. In the undetermined case probe 2 does report a mapping, but the
// earlier public address stays because probe 0 never got an answer.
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

// Forged answers from anywhere but the socket that a probe's command has answer: the verdict and
// the public address stay those of the real answers. A forged answer to probe 1 from another
// host, and one to probe 2 from server 1's other port, are exactly what the real ones look like;
// only a NAT that filters them keeps them away, so those sprays are tried where the real answer
// comes as well.
struct SprayCase {
    const char *name;
    // Where the forged answers come from while the real ones follow the scripts.
    ProbeResponder::SprayFrom from;
    ProbeScripts scripts;
    int natType;
    // Compared as it stands, so unlike in VerdictCase it may not be null.
    const char *natIP;
};

void PrintTo(const SprayCase &c, std::ostream *os)
{
    *os << c.name;
}

class Spray : public testing::TestWithParam<SprayCase> {};

TEST_P(Spray, ForgedAnswersLeaveTheVerdictAndThePublicAddress)
{
    const SprayCase &c = GetParam();
    ProbeResponder responder(c.scripts);
    // Started before the detection, so that forged answers can reach it from the first round on.
    responder.Spray(c.from);
    NatIpStore(kEarlierAddress);
    DebugCapture debug;
    const Detection detection = Detect(responder);
    EXPECT_EQ(detection.result, STUN_OK);
    EXPECT_EQ(detection.natType, c.natType);
    EXPECT_STREQ(g_natIP, c.natIP);
    // The public address is read a second time through the function that callers use, which must
    // succeed and agree with the global text.
    char *ip = nullptr;
    ASSERT_TRUE(Stun_GetNATIP(&ip));
    EXPECT_STREQ(ip, c.natIP);
}

using From = ProbeResponder::SprayFrom;

// In the rows for server 1's other port, probe 1 gets no real answer. If a forged one were counted
// for it, probes 0 and 1 would both be answered and the verdict would turn into a full cone, so
// the expected verdicts would expose the mistake.
INSTANTIATE_TEST_SUITE_P(Responder, Spray,
                         testing::Values(SprayCase{"StrangerAgainstFullCone",
                                                   From::Stranger,
                                                   {kMapped, kMapped, kMapped, kMapped},
                                                   NAT_TYPE_FULL_CONE,
                                                   kMappedAddress},
                                         SprayCase{"StrangerAgainstOpenInternet",
                                                   From::Stranger,
                                                   {kSeen, kSeen, kSeen, kSeen},
                                                   NAT_TYPE_OPEN_INTERNET,
                                                   "127.0.0.1"},
                                         SprayCase{"Server1OtherPortAgainstRestrictedCone",
                                                   From::Server1OtherPort,
                                                   {kMapped, kDrop, kMapped, kMapped},
                                                   NAT_TYPE_RESTRICTED_CONE,
                                                   kMappedAddress},
                                         SprayCase{"Server1OtherPortAgainstSymmetric",
                                                   From::Server1OtherPort,
                                                   {kMapped, kDrop, kDrop, kOtherPort},
                                                   NAT_TYPE_SYMMETRIC,
                                                   kMappedAddress},
                                         SprayCase{"Server1OtherPortAgainstPortRestrictedCone",
                                                   From::Server1OtherPort,
                                                   {kMapped, kDrop, kDrop, kMapped},
                                                   NAT_TYPE_PORT_RESTRICTED_CONE,
                                                   kMappedAddress}),
                         [](const testing::TestParamInfo<SprayCase> &info) {
                             return std::string(info.param.name);
                         });

// A stray datagram every 20 ms would keep a wait of one second from ever passing; the bound of
// two seconds after the burst ends the round all the same.
constexpr std::chrono::milliseconds kFloodInterval{20};
constexpr double kRoundBoundSeconds = 2.0;
// Added once per detection, not once per round, for the bursts and a slow machine. One bounded
// round must therefore finish in under 5 seconds and five rounds in under 13.
constexpr double kMarginSeconds = 3.0;

// A detection under steady stray traffic, where no wait can end by silence. The number of rounds
// sets both the time limit and the messages expected.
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

// A round cut off by the bound must look just like one that ended in silence: the same timeout
// message, the same rule applied to the answers so far, and the same probes sent again. The
// elapsed time shows that the bound worked, and the counts show that the strays caused no extra
// sending.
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

// The first row has answers to probes 0 and 2, which settle the verdict as soon as the first round
// is cut off. The second has none, so every round runs up to its bound, which is the longest that
// a detection can be held.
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
