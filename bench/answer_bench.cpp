// The CPU cost of natprobed's answer path per request, without sockets: the validation of a probe
// (its digest included), the formatting of the answer, and both together as a worker runs them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <benchmark/benchmark.h>

#include "answer.h"

namespace {

// A probe as the library sends it: the empty serial, the body's digest behind it.
struct Probe {
    NatProbe record;
    explicit Probe(uint32_t cmd)
    {
        memset(&record, 0, sizeof record);
        record.cmd = cmd;
        record.seq = 2;
        BuildNatPacket(&record);
    }
    size_t length() const { return size_t(record.sendLen); }
};

sockaddr_storage Source()
{
    sockaddr_storage source = {};
    sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(40001);
    inet_pton(AF_INET, "198.51.100.20", &v4.sin_addr);
    memcpy(&source, &v4, sizeof v4);
    return source;
}

void CheckRequest(benchmark::State &state)
{
    const Probe probe(NAT_CMD_MAP_REQ);
    NatdRequest request;
    for (auto _ : state)
        benchmark::DoNotOptimize(NatdCheckRequest(probe.record.packet, probe.length(), &request));
}
BENCHMARK(CheckRequest);

// An answer no larger than the probe it answers, as the server sends it.
void FormatAnswer(benchmark::State &state)
{
    const Probe probe(NAT_CMD_MAP_REQ);
    const char address[] = "198.51.100.20";
    uint8_t out[NATD_ANSWER_MAX];
    for (auto _ : state) {
        benchmark::DoNotOptimize(NatdFormatAnswer(probe.record.seq, address, sizeof address - 1,
                                                  40001, probe.length(), out));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(FormatAnswer);

// The whole answer path of one request, for each command, on a server with an alternate address.
void HandleDatagram(benchmark::State &state, uint32_t cmd)
{
    const Probe probe(cmd);
    const sockaddr_storage source = Source();
    // A worker's memo, as natprobed runs: every request carries the same body.
    NatdDigestMemo memo = {};
    const NatdContext context = {true, nullptr, 0, &memo};
    NatdCounters counters = {};
    uint8_t out[NATD_ANSWER_MAX];
    int answerOn = -1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NatdHandleDatagram(context, probe.record.packet, probe.length(),
                                                    NATD_SOCKET_PRIMARY, &source, out, &answerOn,
                                                    &counters));
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(HandleDatagram, map, NAT_CMD_MAP_REQ);
BENCHMARK_CAPTURE(HandleDatagram, change_ip_port, NAT_CMD_CHANGE_IP_PORT_REQ);
BENCHMARK_CAPTURE(HandleDatagram, change_port, NAT_CMD_CHANGE_PORT_REQ);

} // namespace

BENCHMARK_MAIN();
