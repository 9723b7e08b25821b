// The CPU cost of the wire format per probe: the body digest, a whole datagram, and the parse
// of a typical answer.
#include <string.h>

#include <benchmark/benchmark.h>

#include "proto/proto.h"

namespace {

const char kRequestBody[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request>\n"
                            "\t<DevSerial></DevSerial>\n</Request>\n";

// An answer as a server sends it, the digest trailer of its body behind the element.
const char kAnswer[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response>\n"
                       "\t<Client Address=\"198.51.100.20\" Port=\"40001\" />\n</Response>\n"
                       "0123456789abcdef0123456789abcdef";

void Md5OfRequestBody(benchmark::State &state)
{
    const size_t length = sizeof kRequestBody - 1;
    for (auto _ : state) {
        Md5Context context;
        Md5Init(&context);
        Md5Update(&context, kRequestBody, length);
        uint8_t digest[MD5_DIGEST_SIZE];
        Md5Final(&context, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(Md5OfRequestBody);

void BuildProbeDatagram(benchmark::State &state)
{
    NatProbe probe;
    memset(&probe, 0, sizeof probe);
    probe.cmd = NAT_CMD_MAP_REQ;
    probe.seq = 2;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildNatPacket(&probe));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BuildProbeDatagram);

void ParseTypicalAnswer(benchmark::State &state)
{
    NatClientAddr record;
    for (auto _ : state) {
        benchmark::DoNotOptimize(PaserNatRsp(kAnswer, &record));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(ParseTypicalAnswer);

} // namespace

BENCHMARK_MAIN();
