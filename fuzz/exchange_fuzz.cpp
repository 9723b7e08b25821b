// The exchange's step for one received datagram: matching it to a probe and reading its body,
// against four probes of which any may already be answered. Checks: the datagram matches exactly
// the probe that the header's seq and cmd words name (the first unanswered one with that number),
// no other probe changes, every address text keeps its NUL, g_natIP and the NAT flag follow probe
// 0's answer, the sender is one that the matched probe's command allows, and the rules give a
// NatType of their range at every decision point.
#include <string.h>
#include <sys/socket.h>

#include "fuzz_support.h"
#include "nat/nat.h"

namespace {

const char kLocalAddress[] = "192.0.2.10";
const char kEarlierAddress[] = "198.51.100.20";

// The first bytes of an input: which probes are answered already (bits 0 to 3), whether the NAT
// flag is still set (bit 4), which of kSenders sent the datagram, then the sequence number of
// probe 0, big-endian. The rest is the datagram, cut to what the exchange receives.
enum : size_t { kControl = 0, kSender = 1, kSeqHigh = 2, kSeqLow = 3, kPreambleSize = 4 };
enum : uint8_t { kBehindNat = 1u << 4 };
enum : size_t { kReceiveLimit = NAT_PACKET_SIZE - 1 };

// Server 1 and server 2 listen on the same port number, so that a check of the port alone, or of
// the wrong server, lets a sender through.
const char kServer1[] = "192.0.2.1";
const char kServer2[] = "203.0.113.2";
const int kPort = 3478;
const int kOtherPort = 3479;

// Where a datagram may come from, and the probes (bits 0 to 3) whose answer it may be, worked out
// apart from the code under test.
struct Sender {
    const char *address; // null: a record that holds no address, as after a failed receive
    int family;
    int port;
    unsigned probes;
};
const Sender kSenders[] = {
    {kServer1, AF_INET, kPort, 1u << NAT_PROBE_MAP},
    {kServer1, AF_INET, kOtherPort, 1u << NAT_PROBE_CHANGE_PORT},
    {"192.0.2.2", AF_INET, kOtherPort, 1u << NAT_PROBE_CHANGE_IP_PORT},
    {"192.0.2.2", AF_INET, kPort, 0},
    {kServer2, AF_INET, kPort, 1u << NAT_PROBE_MAP_SERVER2},
    {kServer2, AF_INET, kOtherPort, 1u << NAT_PROBE_CHANGE_IP_PORT},
    {"2001:db8::1", AF_INET6, kOtherPort, 1u << NAT_PROBE_CHANGE_IP_PORT},
    {nullptr, AF_INET, kPort, 0},
};
enum : size_t { kSenderCount = sizeof kSenders / sizeof kSenders[0] };

ZEP_Inet_Addr g_server1;
ZEP_Inet_Addr g_server2;
ZEP_Inet_Addr g_senders[kSenderCount];

bool HasNul(const char (&text)[NAT_ADDRESS_SIZE])
{
    return memchr(text, '\0', sizeof text) != nullptr;
}

uint32_t WordAt(const uint8_t (&buffer)[NAT_PACKET_SIZE], size_t offset)
{
    return uint32_t(buffer[offset]) << 24 | uint32_t(buffer[offset + 1]) << 16 |
           uint32_t(buffer[offset + 2]) << 8 | uint32_t(buffer[offset + 3]);
}

// Which probe the datagram answers, worked out apart from the code under test.
int ExpectedMatch(const uint8_t (&buffer)[NAT_PACKET_SIZE], const Sender &sender,
                  const NatProbe (&probes)[NAT_PROBE_COUNT])
{
    if (WordAt(buffer, NAT_OFFSET_CMD) != NAT_CMD_RSP)
        return -1;
    const uint16_t seq = uint16_t(WordAt(buffer, NAT_OFFSET_SEQ));
    for (int i = 0; i < NAT_PROBE_COUNT; ++i)
        if (probes[i].answered == 0 && probes[i].seq == seq && (sender.probes >> i & 1u) != 0)
            return i;
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSilenceDebugOutput();
    FUZZ_CHECK(ZEP_MakeAddrByString(AF_INET, kServer1, kPort, &g_server1) == 0);
    FUZZ_CHECK(ZEP_MakeAddrByString(AF_INET, kServer2, kPort, &g_server2) == 0);
    for (size_t i = 0; i < kSenderCount; ++i)
        if (kSenders[i].address != nullptr)
            FUZZ_CHECK(ZEP_MakeAddrByString(kSenders[i].family, kSenders[i].address,
                                            kSenders[i].port, &g_senders[i]) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kPreambleSize)
        return 0;
    const uint8_t control = data[kControl];
    const size_t senderIndex = data[kSender] % kSenderCount;
    const uint16_t seq0 = uint16_t(data[kSeqHigh] << 8 | data[kSeqLow]);

    NatProbe probes[NAT_PROBE_COUNT] = {};
    uint16_t seq = seq0 == 0 ? 1 : seq0;
    for (int i = 0; i < NAT_PROBE_COUNT; ++i) {
        // Numbers as the counter hands them out, wrapping past 0xFFFF to 1.
        probes[i].seq = seq;
        seq = seq == 0xFFFF ? 1 : uint16_t(seq + 1);
        if (control & (1u << i)) {
            probes[i].answered = 1;
            memcpy(probes[i].clientAddr.address, kEarlierAddress, sizeof kEarlierAddress);
            probes[i].clientAddr.port = uint16_t(40000 + i);
        }
    }
    NatProbe before[NAT_PROBE_COUNT];
    memcpy(before, probes, sizeof probes);

    uint8_t buffer[NAT_PACKET_SIZE] = {};
    const size_t length =
        size - kPreambleSize < kReceiveLimit ? size - kPreambleSize : kReceiveLimit;
    memcpy(buffer, data + kPreambleSize, length);

    NatIpStore(kEarlierAddress);
    bool behindNat = (control & kBehindNat) != 0;
    const bool behindNatBefore = behindNat;
    const int expected = ExpectedMatch(buffer, kSenders[senderIndex], before);
    const int matched = NatMatchAnswer(buffer, g_senders[senderIndex], {&g_server1, &g_server2},
                                       kLocalAddress, probes, &behindNat);
    FUZZ_CHECK(matched == expected);

    for (int i = 0; i < NAT_PROBE_COUNT; ++i) {
        FUZZ_CHECK(HasNul(probes[i].clientAddr.address));
        if (i == matched)
            FUZZ_CHECK(probes[i].answered == 1);
        else
            FUZZ_CHECK(memcmp(&probes[i], &before[i], sizeof probes[i]) == 0);
    }
    FUZZ_CHECK(HasNul(g_natIP));
    if (matched == NAT_PROBE_MAP) {
        FUZZ_CHECK(strcmp(g_natIP, probes[NAT_PROBE_MAP].clientAddr.address) == 0);
        const bool local = strcmp(probes[NAT_PROBE_MAP].clientAddr.address, kLocalAddress) == 0;
        FUZZ_CHECK(behindNat == (behindNatBefore && !local));
    } else {
        FUZZ_CHECK(strcmp(g_natIP, kEarlierAddress) == 0);
        FUZZ_CHECK(behindNat == behindNatBefore);
    }

    NatAnswers answers = {};
    for (int i = 0; i < NAT_PROBE_COUNT; ++i)
        answers.answered[i] = probes[i].answered != 0;
    answers.behindNat = behindNat;
    answers.sameMapping =
        strcmp(probes[NAT_PROBE_MAP].clientAddr.address,
               probes[NAT_PROBE_MAP_SERVER2].clientAddr.address) == 0 &&
        probes[NAT_PROBE_MAP].clientAddr.port == probes[NAT_PROBE_MAP_SERVER2].clientAddr.port;
    const uint16_t atDatagram = NatDecide(answers, NatDecisionPoint::Datagram);
    FUZZ_CHECK(atDatagram == NAT_UNDECIDED || atDatagram == NAT_TYPE_FULL_CONE ||
               atDatagram == NAT_TYPE_SYMMETRIC || atDatagram == NAT_TYPE_OPEN_INTERNET);
    const uint16_t atWaitEnd = NatDecide(answers, NatDecisionPoint::WaitEnded);
    FUZZ_CHECK(atWaitEnd == NAT_UNDECIDED ||
               (atWaitEnd > NAT_TYPE_UNDETERMINED && atWaitEnd < NAT_TYPE_COUNT));
    FUZZ_CHECK(NatDecide(answers, NatDecisionPoint::LastRound) < NAT_TYPE_COUNT);
    return 0;
}
