// The probe datagram: the worked example byte for byte, the failed body, the header words, the
// digest trailer and the sequence counter, wrap and concurrent draws included.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proto/proto.h"
#include "test_support.h"

namespace {

// The number that the counter hands out after n: 0 is never used, and 1 follows 0xFFFF.
uint16_t SeqAfter(uint16_t n)
{
    return n == 0xffff ? 1 : uint16_t(n + 1);
}

// Probe 0 of a detection with seq 2, NAT_CMD_MAP_REQ and the empty serial.
const uint8_t kFirstProbe[] = {
    0x9e, 0xba, 0xac, 0xe9, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x08, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x55, 0x00, 0x00,
    0x00, 0x00, 0x3c, 0x3f, 0x78, 0x6d, 0x6c, 0x20, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e,
    0x3d, 0x22, 0x31, 0x2e, 0x30, 0x22, 0x20, 0x65, 0x6e, 0x63, 0x6f, 0x64, 0x69, 0x6e, 0x67,
    0x3d, 0x22, 0x55, 0x54, 0x46, 0x2d, 0x38, 0x22, 0x3f, 0x3e, 0x0a, 0x3c, 0x52, 0x65, 0x71,
    0x75, 0x65, 0x73, 0x74, 0x3e, 0x0a, 0x09, 0x3c, 0x44, 0x65, 0x76, 0x53, 0x65, 0x72, 0x69,
    0x61, 0x6c, 0x3e, 0x3c, 0x2f, 0x44, 0x65, 0x76, 0x53, 0x65, 0x72, 0x69, 0x61, 0x6c, 0x3e,
    0x0a, 0x3c, 0x2f, 0x52, 0x65, 0x71, 0x75, 0x65, 0x73, 0x74, 0x3e, 0x0a, 0x63, 0x32, 0x35,
    0x38, 0x38, 0x63, 0x66, 0x36, 0x32, 0x38, 0x63, 0x32, 0x33, 0x35, 0x34, 0x66, 0x63, 0x30,
    0x65, 0x32, 0x62, 0x33, 0x31, 0x37, 0x39, 0x34, 0x34, 0x36, 0x38, 0x64, 0x64, 0x65,
};
// The parts add up to the length: 32 header bytes, a body of 85 bytes (0x55, the last byte of the
// word at offset 24) and 32 hex digits of digest text.
static_assert(sizeof kFirstProbe == 149, "the worked example is 149 bytes");

// Neither a hex digit nor a NUL has this value, so a byte that still holds it after a call was not
// written by the digest text or a terminator.
const uint8_t kUnwritten = 0xa5;

// A probe as the detection call prepares it, the packet filled with a marker instead of zeros
// so that every byte written shows.
NatProbe PreparedProbe(uint32_t cmd)
{
    // The order matters: the whole probe is zeroed first and the packet marked second, since the
    // other way round the zeros would wipe out the marker.
    NatProbe probe;
    memset(&probe, 0, sizeof probe);
    memset(probe.packet, kUnwritten, sizeof probe.packet);
    probe.sendLen = NAT_PACKET_SIZE;
    probe.cmd = cmd;
    // Each call draws from the shared counter, so a test that expects a certain seq stores
    // g_natSeq first; the probe then gets the number after the stored one.
    probe.seq = NatSeqNext();
    return probe;
}

// Vectors compare by length and content and are printed when a check fails, whereas raw arrays
// handed to EXPECT_EQ would compare as pointers.
std::vector<uint8_t> Bytes(const uint8_t *data, size_t size)
{
    return std::vector<uint8_t>(data, data + size);
}

uint32_t Word(const NatProbe &probe, size_t offset)
{
    uint32_t value = 0;
    // An ASSERT macro returns without a value and cannot stand in a function that returns one, so
    // a failed read is only recorded and the caller gets the 0 set above.
    EXPECT_TRUE(read_be32(WireCursor{probe.packet, sizeof probe.packet}, offset, &value));
    return value;
}

TEST(BuildNatPacket, FirstDetectionAfterLoadSendsTheWorkedExample)
{
    // CTest runs every test case in a process of its own, so nothing has drawn a number yet.
    const uint16_t atLoad = g_natSeq.load();
    ASSERT_NE(atLoad, 0);
    DebugCapture debug;

    const uint32_t cmds[] = {NAT_CMD_MAP_REQ, NAT_CMD_CHANGE_IP_PORT_REQ, NAT_CMD_CHANGE_PORT_REQ,
                             NAT_CMD_MAP_REQ};
    const std::vector<uint8_t> cmdBytes[] = {
        {0, 0, 0x08, 0x12}, {0, 0, 0x08, 0x13}, {0, 0, 0x08, 0x14}, {0, 0, 0x08, 0x12}};
    uint16_t seq = atLoad;
    for (int i = 0; i < 4; ++i) {
        NatProbe probe = PreparedProbe(cmds[i]);
        seq = SeqAfter(seq);
        EXPECT_EQ(probe.seq, seq) << "probe " << i;
        ASSERT_EQ(BuildNatPacket(&probe), 1);
        ASSERT_EQ(probe.sendLen, 149) << "probe " << i;

        // Every probe of the call is the worked example but for its seq and cmd words.
        std::vector<uint8_t> expected = Bytes(kFirstProbe, sizeof kFirstProbe);
        const std::vector<uint8_t> seqBytes = {0, 0, uint8_t(seq >> 8), uint8_t(seq)};
        std::copy(seqBytes.begin(), seqBytes.end(), expected.begin() + NAT_OFFSET_SEQ);
        std::copy(cmdBytes[i].begin(), cmdBytes[i].end(), expected.begin() + NAT_OFFSET_CMD);
        EXPECT_EQ(Bytes(probe.packet, sizeof kFirstProbe), expected) << "probe " << i;
        EXPECT_EQ(probe.packet[sizeof kFirstProbe], kUnwritten) << "probe " << i;
    }
    EXPECT_TRUE(debug.texts().empty());
}

TEST(BuildNatPacket, FailedBodyGivesHeaderAndEmptyInputDigest)
{
    DebugCapture debug;
    // The draw in PreparedProbe turns this into 0x1234, whose two bytes differ, so swapped bytes
    // would show.
    g_natSeq.store(0x1233);
    NatProbe probe = PreparedProbe(NAT_CMD_CHANGE_PORT_REQ);
    {
        // The inner braces end this object's life right after the build, so none of the checks
        // below run while it exists.
        XmlAllocationFailure noMemory;
        EXPECT_EQ(BuildNatPacket(&probe), 1);
    }
    // A failed body is not a failed build: the return value is still 1, and the datagram shrinks
    // to 32 header bytes plus 32 digest characters. A caller can tell only by the body length word
    // of 0 and the debug text.
    ASSERT_EQ(probe.sendLen, 64);
    EXPECT_EQ(Word(probe, NAT_OFFSET_SEQ), 0x1234u);
    EXPECT_EQ(Word(probe, NAT_OFFSET_CMD), NAT_CMD_CHANGE_PORT_REQ);
    EXPECT_EQ(Word(probe, NAT_OFFSET_BODY_LEN), 0u);
    // With no body the digest follows the header directly, and this is the well-known MD5 of empty
    // input.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(probe.packet) + NAT_HEADER_SIZE,
                          NAT_DIGEST_TEXT_SIZE),
              "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(probe.packet[64], kUnwritten);
    EXPECT_EQ(debug.texts(), std::vector<std::string>{"BuildNatReq add Request failed"});
}

TEST(BuildNatPacket, RefusesMissingProbe)
{
    EXPECT_EQ(BuildNatPacket(nullptr), 0);
}

TEST(FillNatHeader, WordsAreBigEndianOnAnyHost)
{
    NatProbeHeader header;
    // The marker proves that the words expected to be zero are really written, not just left over
    // from a zeroed struct.
    memset(&header, kUnwritten, sizeof header);
    FillNatHeader(&header, 0xabcd, NAT_CMD_CHANGE_IP_PORT_REQ, 400);
    uint8_t bytes[sizeof header];
    // The raw memory is compared, not the fields, because a field read as a number would depend on
    // the byte order of the host. The length 400 is 0x0190 and must appear as 00 00 01 90.
    memcpy(bytes, &header, sizeof header);
    const uint8_t expected[NAT_HEADER_SIZE] = {
        0x9e, 0xba, 0xac, 0xe9, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xab, 0xcd, 0, 0, 0, 0,
        0x00, 0x00, 0x08, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x90, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(bytes, sizeof bytes), Bytes(expected, sizeof expected));

    // There is no result to check here; the call only has to return when given a null header.
    FillNatHeader(nullptr, 1, NAT_CMD_MAP_REQ, 0);
}

TEST(AppendBodyDigest, CoversExactlyTheBodyAndWritesNoNul)
{
    const uint8_t *body = kFirstProbe + NAT_HEADER_SIZE;
    const int32_t bodyLen = 85;
    // The spare byte behind the 32 digest characters would catch a terminating NUL.
    uint8_t trailer[NAT_DIGEST_TEXT_SIZE + 1];
    memset(trailer, kUnwritten, sizeof trailer);
    ASSERT_EQ(AppendBodyDigest(body, trailer, bodyLen), 1);
    EXPECT_EQ(Bytes(trailer, NAT_DIGEST_TEXT_SIZE),
              Bytes(kFirstProbe + NAT_HEADER_SIZE + bodyLen, NAT_DIGEST_TEXT_SIZE));
    EXPECT_EQ(trailer[NAT_DIGEST_TEXT_SIZE], kUnwritten);

    // One body byte more or less, or one changed, changes the trailer.
    std::vector<uint8_t> changed = Bytes(body, bodyLen);
    changed[40] ^= 0x01;
    uint8_t other[NAT_DIGEST_TEXT_SIZE];
    // The longer variant reads one byte of the old trailer, which still lies inside kFirstProbe
    // (32 + 86 is below 149). The casts only give all three pairs the same type.
    for (const auto &variant : {std::make_pair(changed.data(), bodyLen),
                                std::make_pair(const_cast<uint8_t *>(body), bodyLen - 1),
                                std::make_pair(const_cast<uint8_t *>(body), bodyLen + 1)}) {
        ASSERT_EQ(AppendBodyDigest(variant.first, other, variant.second), 1);
        EXPECT_NE(Bytes(other, sizeof other), Bytes(trailer, NAT_DIGEST_TEXT_SIZE));
    }

    // A null output and a negative length are both refused with 0.
    EXPECT_EQ(AppendBodyDigest(body, nullptr, bodyLen), 0);
    EXPECT_EQ(AppendBodyDigest(body, other, -1), 0);
}

struct CursorCase {
    // This is the length the cursor claims, not that of the array, which has 8 bytes in every
    // case; a short claim must be obeyed even though more bytes exist.
    size_t size;
    size_t offset;
    bool ok;
};

TEST(ReadBe32, StaysInsideTheData)
{
    const uint8_t data[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // A read needs four bytes from the offset on: with 8 bytes, offset 4 is the last that fits.
    // The huge offsets guard against overflow: SIZE_MAX - 2 plus 4 wraps to 1, which a plain sum
    // check would accept.
    const CursorCase cases[] = {
        {8, 0, true}, {8, 4, true},  {8, 5, false}, {8, 8, false},        {8, 9, false},
        {4, 0, true}, {3, 0, false}, {0, 0, false}, {8, SIZE_MAX, false}, {8, SIZE_MAX - 2, false},
    };
    for (const CursorCase &c : cases) {
        uint32_t value = 0xdeadbeef;
        EXPECT_EQ(read_be32(WireCursor{data, c.size}, c.offset, &value), c.ok)
            << c.size << " bytes, offset " << c.offset;
        // A refused read must leave the output as it was.
        if (!c.ok) {
            EXPECT_EQ(value, 0xdeadbeefu);
        }
    }
    uint32_t value = 0;
    // Offset 3 is not a multiple of four, so the read must not depend on alignment.
    ASSERT_TRUE(read_be32(WireCursor{data, sizeof data}, 3, &value));
    EXPECT_EQ(value, 0x04050607u);

    uint8_t written[4];
    write_be32(written, 0x9ebaace9);
    EXPECT_EQ(Bytes(written, 4), (std::vector<uint8_t>{0x9e, 0xba, 0xac, 0xe9}));
}

TEST(NatSeqNext, WrapsFrom0xFFFFTo1)
{
    // The next draw is 0xffff, the last before the wrap. Zero is skipped, so 1 follows, and the
    // counter holds the number drawn last, not the one to come.
    g_natSeq.store(0xfffe);
    NatProbe probe = PreparedProbe(NAT_CMD_MAP_REQ);
    EXPECT_EQ(probe.seq, 0xffff);
    ASSERT_EQ(BuildNatPacket(&probe), 1);
    EXPECT_EQ(Bytes(probe.packet + NAT_OFFSET_SEQ, 4), (std::vector<uint8_t>{0, 0, 0xff, 0xff}));
    EXPECT_EQ(NatSeqNext(), 1);
    EXPECT_EQ(NatSeqNext(), 2);
    EXPECT_EQ(g_natSeq.load(), 2);
}

TEST(NatSeqNext, FreshProcessesStartAtRandomNumbers)
{
    // Each run of the helper is a freshly loaded library that prints the counter as it was
    // loaded and the first number it draws.
    std::set<uint16_t> starts;
    for (int run = 0; run < 3; ++run) {
        ChildProcess helper;
        ASSERT_TRUE(helper.start({NATPROBE_SEQ_AT_LOAD_PATH}));
        std::string line;
        ASSERT_TRUE(helper.readLine(&line, 10000));
        EXPECT_EQ(helper.wait(10000), 0);
        unsigned atLoad = 0, first = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%u %u", &atLoad, &first), 2) << line;
        ASSERT_GE(atLoad, 1u);
        ASSERT_LE(atLoad, 0xffffu);
        EXPECT_EQ(first, SeqAfter(uint16_t(atLoad))) << line;
        starts.insert(uint16_t(atLoad));
    }
    // Three draws from 65535 numbers all agree once in four thousand million runs.
    EXPECT_GT(starts.size(), 1u);
}

TEST(NatSeqNext, ConcurrentDrawsNeverRepeat)
{
    // Start close to the wrap so that the draws cross it.
    const uint16_t start = 0xffff - 1000;
    const int kThreads = 8;
    const int kDrawsPerThread = 4000;
    g_natSeq.store(start);

    std::vector<std::vector<uint16_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kDrawsPerThread; ++i)
                drawn[t].push_back(NatSeqNext());
        });
    for (std::thread &thread : threads)
        thread.join();

    // Together the threads drew the next kThreads * kDrawsPerThread numbers, each once.
    std::vector<uint16_t> all;
    for (const auto &numbers : drawn)
        all.insert(all.end(), numbers.begin(), numbers.end());
    std::vector<uint16_t> expected;
    uint16_t seq = start;
    for (size_t i = 0; i < all.size(); ++i) {
        seq = SeqAfter(seq);
        expected.push_back(seq);
    }
    EXPECT_EQ(g_natSeq.load(), seq);
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
}

TEST(BuildNatReportPacket, CarriesTheWholeSeqWordThePortAndAPaddedWellFormedBody)
{
    struct Case {
        uint32_t seq;
        uint32_t cmd;
        uint16_t answerPort;
    };
    // The seq values need all 32 bits, unlike the 16-bit counter of the probes, and port 65535
    // must fill just the lower half of its word.
    const Case cases[] = {{0xdeadbeef, NAT_CMD_MAP_INFO_REQ, 0},
                          {0x00000001, NAT_CMD_ANSWER_TO_PORT_REQ, 65535},
                          {0xffffffff, NAT_CMD_CHANGE_IP_PORT_REQ, 0}};
    for (const Case &c : cases) {
        uint8_t packet[NAT_REPORT_PACKET_SIZE + 1];
        memset(packet, kUnwritten, sizeof packet);
        // Success returns the packet size here, not 1 as BuildNatPacket does.
        ASSERT_EQ(BuildNatReportPacket(packet, c.seq, c.cmd, c.answerPort),
                  int(NAT_REPORT_PACKET_SIZE));
        EXPECT_EQ(packet[NAT_REPORT_PACKET_SIZE], kUnwritten);
        const WireCursor cursor = {packet, NAT_REPORT_PACKET_SIZE};
        const uint32_t expected[8] = {NAT_PROBE_MAGIC,
                                      NAT_PROBE_FIXED_WORD,
                                      c.seq,
                                      c.answerPort,
                                      c.cmd,
                                      0,
                                      uint32_t(NAT_REPORT_BODY_SIZE),
                                      0};
        for (size_t word = 0; word < 8; ++word) {
            uint32_t value = 0;
            ASSERT_TRUE(read_be32(cursor, word * 4, &value));
            EXPECT_EQ(value, expected[word]) << "word " << word;
        }
        const std::string body(reinterpret_cast<const char *>(packet) + NAT_HEADER_SIZE,
                               NAT_REPORT_BODY_SIZE);
        EXPECT_EQ(body.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request>\n"
                            "\t<DevSerial></DevSerial>\n"),
                  0u);
        // All NAT_REPORT_BODY_SIZE bytes go to the parser, so the padding has to leave the
        // document well formed.
        pugi::xml_document doc;
        EXPECT_EQ(doc.load_buffer(body.data(), body.size()).status, pugi::status_ok);
        EXPECT_TRUE(doc.child("Request").child("DevSerial"));
        uint8_t trailer[NAT_DIGEST_TEXT_SIZE];
        // The digest is computed again over the full body, padding included, and must match the
        // packet's trailer.
        ASSERT_EQ(AppendBodyDigest(body.data(), trailer, int32_t(body.size())), 1);
        EXPECT_EQ(Bytes(packet + NAT_HEADER_SIZE + NAT_REPORT_BODY_SIZE, NAT_DIGEST_TEXT_SIZE),
                  Bytes(trailer, sizeof trailer));
    }
}

// The whole datagram, byte for byte: an answer-to-port request with seq word 0x89abcdef and port
// 40001 (0x9c41). The body is the same for every request; its digest was worked out apart from
// the library.
TEST(BuildNatReportPacket, MatchesTheGoldenBytes)
{
    const uint8_t header[NAT_HEADER_SIZE] = {
        0x9e, 0xba, 0xac, 0xe9, 0x01, 0x00, 0x00, 0x00, 0x89, 0xab, 0xcd,
        0xef, 0x00, 0x00, 0x9c, 0x41, 0x00, 0x00, 0x08, 0x16, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request>\n"
                             "\t<DevSerial></DevSerial>\n\t<Pad>" +
                             std::string(158, 'x') + "</Pad>\n</Request>\n";
    const std::string digest = "a672a78ea2faebe25c48a2f67b5036e2";
    ASSERT_EQ(body.size(), size_t(NAT_REPORT_BODY_SIZE));
    std::vector<uint8_t> expected(header, header + sizeof header);
    expected.insert(expected.end(), body.begin(), body.end());
    expected.insert(expected.end(), digest.begin(), digest.end());

    uint8_t packet[NAT_REPORT_PACKET_SIZE + 1];
    memset(packet, kUnwritten, sizeof packet);
    ASSERT_EQ(BuildNatReportPacket(packet, 0x89abcdef, NAT_CMD_ANSWER_TO_PORT_REQ, 40001),
              int(NAT_REPORT_PACKET_SIZE));
    EXPECT_EQ(Bytes(packet, NAT_REPORT_PACKET_SIZE), expected);
    EXPECT_EQ(packet[NAT_REPORT_PACKET_SIZE], kUnwritten);
}

} // namespace

TEST(NatCommandName, NamesTheFiveRequestsAndNothingElse)
{
    const struct {
        uint32_t cmd;
        const char *name;
    } cases[] = {{NAT_CMD_MAP_REQ, "map"},
                 {NAT_CMD_CHANGE_IP_PORT_REQ, "change-ip-port"},
                 {NAT_CMD_CHANGE_PORT_REQ, "change-port"},
                 {NAT_CMD_MAP_INFO_REQ, "map-info"},
                 {NAT_CMD_ANSWER_TO_PORT_REQ, "answer-to-port"},
                 {NAT_CMD_RSP, nullptr},
                 {NAT_CMD_ANSWER_TO_PORT_REQ + 1, nullptr},
                 {0, nullptr},
                 {0xFFFFFFFF, nullptr}};
    for (const auto &c : cases) {
        if (c.name == nullptr)
            EXPECT_EQ(NatCommandName(c.cmd), nullptr) << std::hex << c.cmd;
        else
            EXPECT_STREQ(NatCommandName(c.cmd), c.name) << std::hex << c.cmd;
    }
}

// The header words that the report takes from a datagram: only one of this protocol, and whole.
TEST(NatReadHeaderWords, TakesOnlyAWholeHeaderOfThisProtocol)
{
    uint8_t good[NAT_HEADER_SIZE] = {};
    write_be32(good + NAT_OFFSET_MAGIC, NAT_PROBE_MAGIC);
    write_be32(good + NAT_OFFSET_FIXED_WORD, NAT_PROBE_FIXED_WORD);
    write_be32(good + NAT_OFFSET_SEQ, 0x12345678u);
    write_be32(good + NAT_OFFSET_CMD, NAT_CMD_RSP);
    struct Case {
        const char *name;
        size_t offset; // a word changed here, or none
        size_t length;
        bool taken;
    };
    const Case cases[] = {
        {"whole header", SIZE_MAX, sizeof good, true},
        {"cut before the cmd word ends", SIZE_MAX, NAT_OFFSET_CMD + 3, false},
        {"nothing", SIZE_MAX, 0, false},
        {"another magic", NAT_OFFSET_MAGIC, sizeof good, false},
        {"another fixed word", NAT_OFFSET_FIXED_WORD, sizeof good, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t datagram[sizeof good];
        memcpy(datagram, good, sizeof good);
        if (c.offset != SIZE_MAX)
            datagram[c.offset] ^= 0x01;
        uint32_t seq = 0, cmd = 0;
        EXPECT_EQ(NatReadHeaderWords({datagram, c.length}, &seq, &cmd), c.taken);
        if (c.taken) {
            EXPECT_EQ(seq, 0x12345678u);
            EXPECT_EQ(cmd, uint32_t(NAT_CMD_RSP));
        }
    }
}
