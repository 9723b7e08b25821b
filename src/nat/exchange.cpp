// CheckNatType: sends the pending probes in bursts, waits for answers, matches them to the probes
// and leaves the verdict to NatDecide.
#include <stdio.h>
#include <string.h>

#include <chrono>

#include "nat/nat.h"

namespace {

using Clock = std::chrono::steady_clock;

// A round waits up to one second after each datagram for the next one.
constexpr std::chrono::microseconds NAT_WAIT_LIMIT = std::chrono::seconds(1);
// However many datagrams keep arriving, a round stops waiting this long after its burst, so that a
// stream of stray datagrams cannot hold the call forever.
constexpr std::chrono::microseconds NAT_ROUND_WAIT_BOUND = std::chrono::seconds(2);
// One byte short of the buffer, so that the body always ends with a zero byte inside it.
constexpr int NAT_RECEIVE_LIMIT = int(NAT_PACKET_SIZE) - 1;

enum : size_t { NAT_MESSAGE_SIZE = 128 };

// How a wait of a round ended.
enum class WaitResult { Data, TimedOut, Failed };

// Whether the whole text equals the address text of an answer, which may fill its field without a
// NUL.
bool SameAddressText(const char *text, const char (&address)[NAT_ADDRESS_SIZE])
{
    const size_t length = strnlen(address, NAT_ADDRESS_SIZE);
    return strlen(text) == length && memcmp(text, address, length) == 0;
}

bool SameMapping(const NatClientAddr &a, const NatClientAddr &b)
{
    return strncmp(a.address, b.address, NAT_ADDRESS_SIZE) == 0 && a.port == b.port;
}

NatAnswers Snapshot(const NatProbe probes[NAT_PROBE_COUNT], bool behindNat)
{
    NatAnswers answers = {};
    for (int i = 0; i < NAT_PROBE_COUNT; ++i)
        answers.answered[i] = probes[i].answered != 0;
    answers.behindNat = behindNat;
    answers.sameMapping =
        SameMapping(probes[NAT_PROBE_MAP].clientAddr, probes[NAT_PROBE_MAP_SERVER2].clientAddr);
    return answers;
}

bool IsPending(const NatProbe &probe, int index, bool behindNat)
{
    if (probe.answered != 0)
        return false;
    // Without a NAT the tests of the other port and of server 2 tell nothing more.
    return behindNat || index < NAT_PROBE_CHANGE_PORT;
}

void SendBurst(ZEP_SOCKET sock, const ZEP_Inet_Addr *server1, const ZEP_Inet_Addr *server2,
               const NatProbe probes[NAT_PROBE_COUNT], bool behindNat)
{
    for (int pass = 0; pass < NAT_PASSES_PER_BURST; ++pass) {
        for (int i = 0; i < NAT_PROBE_COUNT; ++i) {
            if (!IsPending(probes[i], i, behindNat))
                continue;
            // A lost datagram is sent again in the next pass or round, so the result is not
            // examined.
            ZEP_SendTo(sock, probes[i].packet, probes[i].sendLen,
                       i == NAT_PROBE_MAP_SERVER2 ? server2 : server1);
        }
    }
}

WaitResult WaitReadable(const ZEP_FdSet &watch, Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left <= std::chrono::microseconds::zero())
        return WaitResult::TimedOut;
    const std::chrono::microseconds limit = left < NAT_WAIT_LIMIT ? left : NAT_WAIT_LIMIT;
    const ZEP_TimeVal timeout = {int32_t(limit.count() / 1000000),
                                 int32_t(limit.count() % 1000000)};
    const int ready = ZEP_Select(0, &watch, nullptr, nullptr, &timeout);
    if (ready == 0)
        return WaitResult::TimedOut;
    return ready < 0 ? WaitResult::Failed : WaitResult::Data;
}

// Whether an answer from sender can be the one that the probe's command asks for. Without this,
// anyone who reaches the client's port could answer in a server's name, and an answer to the
// change-port probe sent from the primary port would pass for a filtering NAT's.
bool ComesFromWhereAsked(int probe, const ZEP_Inet_Addr &sender, const NatServers &servers)
{
    const ZEP_Inet_Addr *server =
        probe == NAT_PROBE_MAP_SERVER2 ? servers.server2 : servers.server1;
    int sameAddress = 0;
    int samePort = 0;
    if (ZEP_CompareAddr(&sender, server, &sameAddress, &samePort) != 0)
        return false;
    switch (probe) {
    case NAT_PROBE_MAP:
    case NAT_PROBE_MAP_SERVER2:
        return sameAddress != 0 && samePort != 0;
    case NAT_PROBE_CHANGE_IP_PORT:
        // Any other address of the server's will do; the client does not know which it has.
        return sameAddress == 0 && samePort == 0;
    case NAT_PROBE_CHANGE_PORT:
        return sameAddress != 0 && samePort == 0;
    default:
        return false;
    }
}

} // namespace

// Anything but an answer to an unanswered probe from where its command has it sent (another
// command, a late copy, a forged or misdirected answer, a failed receive) changes nothing.
int NatMatchAnswer(const uint8_t (&buffer)[NAT_PACKET_SIZE], const ZEP_Inet_Addr &sender,
                   const NatServers &servers, const char *localAddr,
                   NatProbe probes[NAT_PROBE_COUNT], bool *behindNat)
{
    const WireCursor cursor = {buffer, sizeof buffer};
    uint32_t seq = 0;
    uint32_t cmd = 0;
    if (!read_be32(cursor, NAT_OFFSET_SEQ, &seq) || !read_be32(cursor, NAT_OFFSET_CMD, &cmd) ||
        cmd != NAT_CMD_RSP)
        return -1;
    for (int i = 0; i < NAT_PROBE_COUNT; ++i) {
        NatProbe &probe = probes[i];
        if (probe.answered != 0 || probe.seq != uint16_t(seq))
            continue;
        if (!ComesFromWhereAsked(i, sender, servers))
            continue;
        probe.answered = 1;
        // The probe counts as answered even when its body cannot be read; the verdict then works
        // with whatever the parse left in clientAddr.
        PaserNatRsp(reinterpret_cast<const char *>(buffer) + NAT_HEADER_SIZE, &probe.clientAddr);
        if (i == NAT_PROBE_MAP) {
            NatIpStore(probe.clientAddr.address);
            if (SameAddressText(localAddr, probe.clientAddr.address))
                *behindNat = false;
        }
        return i;
    }
    return -1;
}

namespace {

// One round: the burst, then waits until one ends without data or a rule decides. Returns the
// NatType decided, or NAT_UNDECIDED.
uint16_t RunRound(int round, const char *localAddr, ZEP_SOCKET sock, const ZEP_Inet_Addr *server1,
                  const ZEP_Inet_Addr *server2, NatProbe probes[NAT_PROBE_COUNT], bool *behindNat)
{
    ZEP_FdSet watch;
    ZEP_FdZero(&watch);
    ZEP_FdAdd(&watch, sock);
    SendBurst(sock, server1, server2, probes, *behindNat);
    const Clock::time_point deadline = Clock::now() + NAT_ROUND_WAIT_BOUND;
    for (;;) {
        const WaitResult waited = WaitReadable(watch, deadline);
        if (waited != WaitResult::Data) {
            if (waited == WaitResult::TimedOut) {
                char message[NAT_MESSAGE_SIZE];
                snprintf(message, sizeof message, "tov: timeout for the %d times\n", round);
                ZEP_OutputDebugString(message);
            } else {
                ZEP_OutputDebugString("tov: sock error when it is receiving data\n");
            }
            return NatDecide(Snapshot(probes, *behindNat), NatDecisionPoint::WaitEnded);
        }
        uint8_t buffer[NAT_PACKET_SIZE] = {};
        ZEP_Inet_Addr sender;
        ZEP_RecvFrom(sock, buffer, NAT_RECEIVE_LIMIT, &sender);
        NatMatchAnswer(buffer, sender, {server1, server2}, localAddr, probes, behindNat);
        const uint16_t decided =
            NatDecide(Snapshot(probes, *behindNat), NatDecisionPoint::Datagram);
        if (decided != NAT_UNDECIDED)
            return decided;
    }
}

} // namespace

uint16_t CheckNatType(const char *localAddr, ZEP_SOCKET sock, const ZEP_Inet_Addr *server1,
                      const ZEP_Inet_Addr *server2, NatProbe probes[NAT_PROBE_COUNT])
{
    bool behindNat = true;
    for (int round = 1; round <= NAT_ROUNDS; ++round) {
        const uint16_t decided =
            RunRound(round, localAddr, sock, server1, server2, probes, &behindNat);
        if (decided != NAT_UNDECIDED)
            return decided;
    }
    return NatDecide(Snapshot(probes, behindNat), NatDecisionPoint::LastRound);
}
