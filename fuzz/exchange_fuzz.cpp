// The exchange's step for one received datagram: matching it to a probe and reading its body,
// against four probes of which any may already be answered. Checks: the datagram matches exactly
// the probe that the header's seq and cmd words name (the first unanswered one with that number),
// no other probe changes, every address text keeps its NUL, g_natIP and the NAT flag follow probe
// 0's answer, and the rules give a NatType of their range at every decision point.
#include <string.h>

#include "fuzz_support.h"
#include "nat/nat.h"

namespace {

const char kLocalAddress[] = "192.0.2.10";
const char kEarlierAddress[] = "198.51.100.20";

// The first bytes of an input: which probes are answered already (bits 0 to 3), whether the NAT
// flag is still set (bit 4), then the sequence number of probe 0, big-endian. The rest is the
// datagram, cut to what the exchange receives.
enum : size_t { kControl = 0, kSeqHigh = 1, kSeqLow = 2, kPreambleSize = 3 };
enum : uint8_t { kBehindNat = 1u << 4 };
enum : size_t { kReceiveLimit = NAT_PACKET_SIZE - 1 };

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
int ExpectedMatch(const uint8_t (&buffer)[NAT_PACKET_SIZE],
                  const NatProbe (&probes)[NAT_PROBE_COUNT])
{
    if (WordAt(buffer, NAT_OFFSET_CMD) != NAT_CMD_RSP)
        return -1;
    const uint16_t seq = uint16_t(WordAt(buffer, NAT_OFFSET_SEQ));
    for (int i = 0; i < NAT_PROBE_COUNT; ++i)
        if (probes[i].answered == 0 && probes[i].seq == seq)
            return i;
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSilenceDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kPreambleSize)
        return 0;
    const uint8_t control = data[kControl];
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
    const int expected = ExpectedMatch(buffer, before);
    const int matched = NatMatchAnswer(buffer, kLocalAddress, probes, &behindNat);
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
    FUZZ_CHECK(atDatagram == 0 || atDatagram == NAT_TYPE_FULL_CONE ||
               atDatagram == NAT_TYPE_SYMMETRIC || atDatagram == NAT_TYPE_OPEN_INTERNET);
    FUZZ_CHECK(NatDecide(answers, NatDecisionPoint::WaitEnded) < NAT_TYPE_COUNT);
    FUZZ_CHECK(NatDecide(answers, NatDecisionPoint::LastRound) < NAT_TYPE_COUNT);
    return 0;
}
