// The CPU cost of natprobed's answer path per request, without sockets: the validation of a probe
// (its digest included), the building of the answer, both together as a worker runs them, the
// same for STUN Binding requests, and the rate limiter's check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <benchmark/benchmark.h>

#include "answer.h"
#include "rate_limit.h"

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
    // Adds extra bytes of padding to the body, and the new trailer.
    void pad(size_t extra)
    {
        size_t bodyLen = length() - NAT_HEADER_SIZE - NAT_DIGEST_TEXT_SIZE;
        memset(record.packet + NAT_HEADER_SIZE + bodyLen, ' ', extra);
        bodyLen += extra;
        write_be32(record.packet + NAT_OFFSET_BODY_LEN, uint32_t(bodyLen));
        AppendBodyDigest(record.packet + NAT_HEADER_SIZE, record.packet + NAT_HEADER_SIZE + bodyLen,
                         int32_t(bodyLen));
        record.sendLen = int32_t(NAT_HEADER_SIZE + bodyLen + NAT_DIGEST_TEXT_SIZE);
    }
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

// An answer no larger than the probe it answers, as the server writes it: with the digest trailer
// (argument 1) and without (0).
void BuildAnswer(benchmark::State &state)
{
    const Probe probe(NAT_CMD_MAP_REQ);
    const char address[] = "198.51.100.20";
    NatRspFields fields = {};
    fields.seqWord = probe.record.seq;
    fields.address = address;
    fields.addressLength = sizeof address - 1;
    fields.port = 40001;
    uint8_t out[NATD_ANSWER_MAX];
    const bool digest = state.range(0) != 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildNatRsp(fields, digest, out, probe.length()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BuildAnswer)->Arg(1)->Arg(0);

// The whole answer path of one request, for each command, on a server with an alternate address,
// with the answer digest (argument 1) and without (0). Map-info probes carry padding, as the
// report sends them, so that the longer answer fits.
void HandleDatagram(benchmark::State &state, uint32_t cmd)
{
    Probe probe(cmd);
    if (cmd == NAT_CMD_MAP_INFO_REQ)
        probe.pad(64);
    if (cmd == NAT_CMD_ANSWER_TO_PORT_REQ)
        write_be32(probe.record.packet + NAT_OFFSET_ANSWER_PORT, 40002);
    const sockaddr_storage source = Source();
    NatdEndpoints endpoints;
    NatdSetEndpoints(&endpoints, "203.0.113.10", "203.0.113.11", 3478, 3479);
    // A worker's memo, as natprobed runs: every request carries the same body.
    NatdDigestMemo memo = {};
    const NatdContext context = {true, nullptr, 0,      &memo, &endpoints, state.range(0) != 0,
                                 true, 0,       nullptr};
    NatdCounters counters = {};
    uint8_t out[NATD_OUT_SIZE];
    int answerOn = -1;
    uint16_t answerPort = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NatdHandleDatagram(context, probe.record.packet, probe.length(),
                                                    NATD_SOCKET_PRIMARY, &source, out, &answerOn,
                                                    &answerPort, &counters));
        benchmark::ClobberMemory();
    }
    if (counters.tooLarge + counters.noAlternate != 0 ||
        counters.requests[cmd - NAT_CMD_MAP_REQ] == 0)
        state.SkipWithError("the request was not answered");
}
BENCHMARK_CAPTURE(HandleDatagram, map, NAT_CMD_MAP_REQ)->Arg(1)->Arg(0);
BENCHMARK_CAPTURE(HandleDatagram, change_ip_port, NAT_CMD_CHANGE_IP_PORT_REQ)->Arg(1)->Arg(0);
BENCHMARK_CAPTURE(HandleDatagram, change_port, NAT_CMD_CHANGE_PORT_REQ)->Arg(1)->Arg(0);
BENCHMARK_CAPTURE(HandleDatagram, map_info, NAT_CMD_MAP_INFO_REQ)->Arg(1)->Arg(0);
BENCHMARK_CAPTURE(HandleDatagram, answer_to_port, NAT_CMD_ANSWER_TO_PORT_REQ)->Arg(1)->Arg(0);

// The whole answer path of one STUN Binding request next to the probes above, on a server with
// an alternate address: a bare RFC 8489 request, one with CHANGE-REQUEST and FINGERPRINT, an
// RFC 3489 one, one padded to 200 bytes and one with an unknown attribute (a 420).
void HandleStun(benchmark::State &state, int kind)
{
    uint8_t request[256];
    uint8_t transaction[STUN_TRANSACTION_SIZE] = {};
    if (kind != 2)
        write_be32(transaction, STUN_MAGIC_COOKIE);
    transaction[8] = 0x5A;
    StunWriter writer;
    StunWriterStart(&writer, request, sizeof request, STUN_BINDING_REQUEST, transaction);
    if (kind == 1)
        StunWriteChangeRequest(&writer, STUN_CHANGE_IP | STUN_CHANGE_PORT);
    if (kind == 3)
        StunWritePadding(&writer, 176);
    if (kind == 4)
        StunWriteAttribute(&writer, 0x7777, nullptr, 0);
    const size_t length = StunWriterFinish(&writer, kind == 1 || kind == 3);
    const sockaddr_storage source = Source();
    NatdEndpoints endpoints;
    NatdSetEndpoints(&endpoints, "203.0.113.10", "203.0.113.11", 3478, 3479);
    const NatdContext context = {true, nullptr, 0, nullptr, &endpoints, false, true, 0, nullptr};
    NatdCounters counters = {};
    uint8_t out[NATD_OUT_SIZE];
    int answerOn = -1;
    uint16_t answerPort = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NatdHandleDatagram(context, request, length, NATD_SOCKET_PRIMARY,
                                                    &source, out, &answerOn, &answerPort,
                                                    &counters));
        benchmark::ClobberMemory();
    }
    if (counters.stunAnswered == 0)
        state.SkipWithError("the request was not answered");
}
BENCHMARK_CAPTURE(HandleStun, binding, 0);
BENCHMARK_CAPTURE(HandleStun, change_ip_port_fingerprint, 1);
BENCHMARK_CAPTURE(HandleStun, rfc3489, 2);
BENCHMARK_CAPTURE(HandleStun, padded_200, 3);
BENCHMARK_CAPTURE(HandleStun, unknown_attribute, 4);

// The rate limiter's check for one request: one source again and again, and a new source each
// time, which finds its set full and evicts.
void RateLimit(benchmark::State &state)
{
    NatdRateLimiter limiter(NatdRateLimiter::MAX_RATE, NatdRateLimiter::DEFAULT_IPV6_PREFIX, 1);
    sockaddr_storage source = Source();
    sockaddr_in v4;
    memcpy(&v4, &source, sizeof v4);
    const bool newSources = state.range(0) != 0;
    uint32_t address = ntohl(v4.sin_addr.s_addr);
    uint32_t nowMs = 0;
    for (auto _ : state) {
        if (newSources) {
            v4.sin_addr.s_addr = htonl(++address);
            memcpy(&source, &v4, sizeof v4);
        }
        benchmark::DoNotOptimize(limiter.allow(&source, nowMs += 1));
    }
}
BENCHMARK(RateLimit)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
