// natprobed: the answer path without sockets (validation, the answering socket, the answer bytes,
// the rate limit), then the real server on loopback, started on port 0 and stopped by its PID;
// then its options and configuration file, its metrics, its messages to the service manager and
// its reload.
#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "answer.h"
#include "metrics.h"
#include "options.h"
#include "rate_limit.h"
#include "rendezvous.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A probe as the library builds it, with the whole seq word set.
Bytes WithWordAt(Bytes data, size_t offset, uint32_t value)
{
    // data is taken by value, so the caller's datagram stays as it was and one probe can serve as
    // the base of many variants. The digest trailer is not recomputed, which is right for header
    // words because the digest covers the body alone.
    write_be32(&data[offset], value);
    return data;
}

Bytes Probe(uint32_t cmd, uint32_t seqWord = 2)
{
    NatProbe probe = {};
    probe.cmd = cmd;
    probe.seq = 2;
    BuildNatPacket(&probe);
    Bytes data(probe.packet, probe.packet + probe.sendLen);
    // The word is overwritten after BuildNatPacket has finished, which lets a test choose its full
    // 32 bits. The trailer stays valid because it is computed from the body and not from the
    // header.
    write_be32(&data[NAT_OFFSET_SEQ], seqWord);
    return data;
}

// A request with the given body, its bodyLen and its digest trailer.
Bytes Request(uint32_t cmd, const std::string &body)
{
    // The vector starts zeroed, so header words that are not written below are 0, among them the
    // answer port that some tests fill in later. The size is the body plus 64: 32 for the header
    // and 32 for the digest text. An empty body therefore gives 64 bytes.
    Bytes data(NAT_HEADER_SIZE + body.size() + NAT_DIGEST_TEXT_SIZE);
    write_be32(&data[NAT_OFFSET_MAGIC], NAT_PROBE_MAGIC);
    write_be32(&data[NAT_OFFSET_FIXED_WORD], NAT_PROBE_FIXED_WORD);
    write_be32(&data[NAT_OFFSET_SEQ], 7);
    write_be32(&data[NAT_OFFSET_CMD], cmd);
    write_be32(&data[NAT_OFFSET_BODY_LEN], static_cast<uint32_t>(body.size()));
    memcpy(&data[NAT_HEADER_SIZE], body.data(), body.size());
    AppendBodyDigest(body.data(), &data[NAT_HEADER_SIZE + body.size()],
                     static_cast<int32_t>(body.size()));
    return data;
}

sockaddr_storage Source(const char *address, uint16_t port)
{
    sockaddr_storage source = {};
    // A colon marks the text as IPv6. The record is built in its own type and copied into zeroed
    // storage, so the bytes behind a shorter IPv4 record are 0. The text must be a numeric
    // address, as names are not looked up.
    if (strchr(address, ':') != nullptr) {
        sockaddr_in6 v6 = {};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        inet_pton(AF_INET6, address, &v6.sin6_addr);
        memcpy(&source, &v6, sizeof v6);
    } else {
        sockaddr_in v4 = {};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        inet_pton(AF_INET, address, &v4.sin_addr);
        memcpy(&source, &v4, sizeof v4);
    }
    return source;
}

uint32_t Word(const Bytes &data, size_t offset)
{
    uint32_t value = 0;
    EXPECT_TRUE(read_be32(WireCursor{data.data(), data.size()}, offset, &value));
    return value;
}

// An answer-to-port request for port word portWord.
Bytes AnswerToPort(uint32_t portWord, uint32_t seqWord = 2)
{
    return WithWordAt(Probe(NAT_CMD_ANSWER_TO_PORT_REQ, seqWord), NAT_OFFSET_ANSWER_PORT, portWord);
}

// A server at 203.0.113.10 and, with the alternate, 203.0.113.11, on ports 3478 and 3479.
struct ServerSide {
    NatdEndpoints endpoints = {};
    NatdDigestMemo memo = {};
    NatdContext context = {};
    NatdRendezvous rendezvous{0x5eed};
    explicit ServerSide(bool haveAlternate, bool answerDigest = true,
                        NatdRateLimiter *limiter = nullptr, uint32_t nowMs = 0,
                        uint32_t stunMaxAmplification = 0)
    {
        NatdSetEndpoints(&endpoints, "203.0.113.10", haveAlternate ? "203.0.113.11" : nullptr, 3478,
                         3479);
        context = {haveAlternate,        limiter,    nowMs, &memo, &endpoints, answerDigest, true,
                   stunMaxAmplification, &rendezvous};
    }
};

// One datagram through the answer path: the answer, the socket and the port it goes to.
struct Handled {
    Bytes answer;
    // -1 and port 0 are what a test sees when the answer path sets no socket and no destination
    // port.
    int on = -1;
    uint16_t port = 0;
};

Handled Handle(const NatdContext &context, const Bytes &request, const sockaddr_storage &source,
               NatdCounters *counters, int on = NATD_SOCKET_PRIMARY)
{
    Handled handled;
    uint8_t out[NATD_OUT_SIZE];
    const size_t length = NatdHandleDatagram(context, request.data(), request.size(), on, &source,
                                             out, &handled.on, &handled.port, counters);
    handled.answer.assign(out, out + length);
    return handled;
}

// The answer's body as text, and whether a correct digest trailer follows it.
std::string AnswerBody(const Bytes &answer, bool *hasTrailer)
{
    const uint32_t bodyLen = Word(answer, NAT_OFFSET_BODY_LEN);
    EXPECT_LE(NAT_HEADER_SIZE + bodyLen, answer.size());
    const std::string body(answer.begin() + NAT_HEADER_SIZE,
                           answer.begin() + NAT_HEADER_SIZE + bodyLen);
    *hasTrailer = false;
    // The total size decides which case applies: exactly 32 bytes behind the body are compared
    // with a freshly computed digest, and any other size must end at the body. A partial trailer
    // thus fails the test, while a whole but wrong one comes back as hasTrailer false.
    if (answer.size() == NAT_HEADER_SIZE + bodyLen + NAT_DIGEST_TEXT_SIZE) {
        uint8_t trailer[NAT_DIGEST_TEXT_SIZE];
        AppendBodyDigest(body.data(), trailer, static_cast<int32_t>(body.size()));
        *hasTrailer =
            memcmp(trailer, &answer[NAT_HEADER_SIZE + bodyLen], NAT_DIGEST_TEXT_SIZE) == 0;
    } else {
        EXPECT_EQ(answer.size(), NAT_HEADER_SIZE + bodyLen) << "a trailer is whole or absent";
    }
    return body;
}

// ---- The answer path without sockets ----

struct RequestCase {
    const char *name;
    Bytes data;
    int verdict;
};

Bytes Changed(Bytes data, size_t offset, uint8_t value)
{
    data[offset] = value;
    return data;
}

Bytes WithWord(Bytes data, size_t offset, uint32_t value)
{
    write_be32(&data[offset], value);
    return data;
}

Bytes Upper(Bytes data, size_t from)
{
    // toupper leaves digits alone and changes the letters of the hex text. The case built with it
    // has an effect because the digest text contains letters.
    for (size_t i = from; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(toupper(data[i]));
    return data;
}

Bytes Cut(Bytes data, size_t size)
{
    // The body length in the header keeps its old value, so a shortened datagram contradicts its
    // own header unless it is already too short for that to be checked.
    data.resize(size);
    return data;
}

TEST(ServerRequest, ValidatesEveryField)
{
    const Bytes map = Probe(NAT_CMD_MAP_REQ);
    const size_t bodyLen = map.size() - NAT_HEADER_SIZE - NAT_DIGEST_TEXT_SIZE;
    const size_t trailer = NAT_HEADER_SIZE + bodyLen;
    Bytes longest = Request(NAT_CMD_MAP_REQ, std::string(NAT_MAX_BODY_SIZE, 'x'));
    Bytes tooLong = longest;
    tooLong.push_back('x');
    const std::vector<RequestCase> cases = {
        {"map", map, NATD_VALID},
        {"change-ip-port", Probe(NAT_CMD_CHANGE_IP_PORT_REQ), NATD_VALID},
        {"change-port", Probe(NAT_CMD_CHANGE_PORT_REQ), NATD_VALID},
        {"map-info", Probe(NAT_CMD_MAP_INFO_REQ), NATD_VALID},
        {"map with a word after seq", WithWord(map, NAT_OFFSET_ANSWER_PORT, 0xFFFFFFFF),
         NATD_VALID},
        {"answer-to-port 1", AnswerToPort(1), NATD_VALID},
        {"answer-to-port 65535", AnswerToPort(65535), NATD_VALID},
        {"answer-to-port 0", AnswerToPort(0), NATD_INVALID_ANSWER_PORT},
        {"answer-to-port 65536", AnswerToPort(0x10000), NATD_INVALID_ANSWER_PORT},
        {"answer-to-port high bits", AnswerToPort(0x80000050), NATD_INVALID_ANSWER_PORT},
        {"answer-to-port bad digest first",
         Changed(AnswerToPort(0), trailer, map[trailer] == '0' ? '1' : '0'), NATD_INVALID_DIGEST},
        {"empty body, 64 bytes", Request(NAT_CMD_MAP_REQ, ""), NATD_VALID},
        {"largest, 1024 bytes", longest, NATD_VALID},
        {"empty datagram", Bytes(), NATD_INVALID_SHORT},
        {"header only", Cut(map, NAT_HEADER_SIZE), NATD_INVALID_SHORT},
        {"63 bytes", Cut(map, NAT_HEADER_SIZE + NAT_DIGEST_TEXT_SIZE - 1), NATD_INVALID_SHORT},
        {"1025 bytes", tooLong, NATD_INVALID_OVERSIZE},
        {"bad magic", Changed(map, NAT_OFFSET_MAGIC, 0x9F), NATD_INVALID_MAGIC},
        {"fixed word little-endian", WithWord(map, NAT_OFFSET_FIXED_WORD, 1),
         NATD_INVALID_FIXED_WORD},
        {"bodyLen one too long", WithWord(map, NAT_OFFSET_BODY_LEN, uint32_t(bodyLen + 1)),
         NATD_INVALID_BODY_LENGTH},
        {"bodyLen one too short", WithWord(map, NAT_OFFSET_BODY_LEN, uint32_t(bodyLen - 1)),
         NATD_INVALID_BODY_LENGTH},
        {"bodyLen huge", WithWord(map, NAT_OFFSET_BODY_LEN, 0xFFFFFFFF), NATD_INVALID_BODY_LENGTH},
        {"datagram cut in the trailer", Cut(map, map.size() - 1), NATD_INVALID_BODY_LENGTH},
        {"trailer changed", Changed(map, trailer, map[trailer] == '0' ? '1' : '0'),
         NATD_INVALID_DIGEST},
        {"trailer in upper case", Upper(map, trailer), NATD_INVALID_DIGEST},
        {"body changed", Changed(map, NAT_HEADER_SIZE + 3, 'X'), NATD_INVALID_DIGEST},
        {"answer command", WithWord(map, NAT_OFFSET_CMD, NAT_CMD_RSP), NATD_INVALID_COMMAND},
        {"command 0", WithWord(map, NAT_OFFSET_CMD, 0), NATD_INVALID_COMMAND},
        {"command 0x819", WithWord(map, NAT_OFFSET_CMD, 0x819), NATD_INVALID_COMMAND},
        {"command 0x810", WithWord(map, NAT_OFFSET_CMD, 0x810), NATD_INVALID_COMMAND},
        {"command with high bits", WithWord(map, NAT_OFFSET_CMD, 0x10812), NATD_INVALID_COMMAND},
    };
    // The same verdicts with a remembered digest: the valid map request comes first, so the
    // changed trailers of its body are checked against what was remembered.
    NatdDigestMemo memo = {};
    for (const RequestCase &c : cases) {
        NatdRequest request = {};
        EXPECT_EQ(NatdCheckRequest(c.data.data(), c.data.size(), &request), c.verdict) << c.name;
        EXPECT_EQ(NatdCheckRequest(c.data.data(), c.data.size(), &request, &memo), c.verdict)
            << c.name << ", digest remembered";
    }
}

TEST(ServerRequest, ReadsTheWholeSeqWordAndTheCommand)
{
    const Bytes probe = Probe(NAT_CMD_CHANGE_PORT_REQ, 0xABCD0002);
    NatdRequest request = {};
    ASSERT_EQ(NatdCheckRequest(probe.data(), probe.size(), &request), NATD_VALID);
    EXPECT_EQ(request.seqWord, 0xABCD0002u);
    EXPECT_EQ(request.cmd, uint32_t(NAT_CMD_CHANGE_PORT_REQ));
    // Commands other than answer-to-port report port 0, so a leftover word at that offset cannot
    // be taken for a destination. The same request record is then reused for the second probe,
    // which has to replace every value compared below.
    EXPECT_EQ(request.answerPort, 0);
    const Bytes toPort = AnswerToPort(40002, 0x12345678);
    ASSERT_EQ(NatdCheckRequest(toPort.data(), toPort.size(), &request), NATD_VALID);
    EXPECT_EQ(request.seqWord, 0x12345678u);
    EXPECT_EQ(request.cmd, uint32_t(NAT_CMD_ANSWER_TO_PORT_REQ));
    EXPECT_EQ(request.answerPort, 40002);
}

TEST(ServerAnswer, EachCommandIsAnsweredFromItsSocket)
{
    struct Row {
        uint32_t cmd;
        int on;
        bool haveAlternate;
        int answerOn;
    };
    const int AP = NATD_SOCKET_PRIMARY, AQ = NATD_SOCKET_OTHER_PORT, BP = NATD_SOCKET_OTHER_ADDRESS,
              BQ = NATD_SOCKET_OTHER_ADDRESS | NATD_SOCKET_OTHER_PORT;
    const Row rows[] = {
        {NAT_CMD_MAP_REQ, AP, true, AP},
        {NAT_CMD_MAP_REQ, BQ, true, BQ},
        {NAT_CMD_CHANGE_PORT_REQ, AP, true, AQ},
        {NAT_CMD_CHANGE_PORT_REQ, AQ, true, AP},
        {NAT_CMD_CHANGE_PORT_REQ, BP, true, BQ},
        {NAT_CMD_CHANGE_IP_PORT_REQ, AP, true, BQ},
        {NAT_CMD_CHANGE_IP_PORT_REQ, AQ, true, BP},
        {NAT_CMD_CHANGE_IP_PORT_REQ, BP, true, AQ},
        {NAT_CMD_CHANGE_IP_PORT_REQ, BQ, true, AP},
        {NAT_CMD_CHANGE_IP_PORT_REQ, AP, false, -1},
        {NAT_CMD_CHANGE_PORT_REQ, AQ, false, AP},
        {NAT_CMD_MAP_INFO_REQ, AP, true, AP},
        {NAT_CMD_MAP_INFO_REQ, AQ, true, AQ},
        {NAT_CMD_MAP_INFO_REQ, BP, true, BP},
        {NAT_CMD_MAP_INFO_REQ, BQ, false, BQ},
        {NAT_CMD_ANSWER_TO_PORT_REQ, AP, true, AP},
        {NAT_CMD_ANSWER_TO_PORT_REQ, AQ, false, AQ},
        {NAT_CMD_ANSWER_TO_PORT_REQ, BQ, true, BQ},
        {NAT_CMD_RSP, AP, true, -1},
        {NAT_CMD_PAIR_REGISTER_REQ, BQ, false, BQ},
        {NAT_CMD_PAIR_FETCH_REQ, AQ, true, AQ},
        {0x819, AP, true, -1},
    };
    for (const Row &row : rows)
        EXPECT_EQ(NatdAnswerSocket(row.cmd, row.on, row.haveAlternate), row.answerOn)
            << std::hex << row.cmd << " on " << row.on;
}

TEST(ServerAnswer, MatchesTheGoldenBytesAndParsesBack)
{
    const ServerSide server(true);
    NatdCounters counters = {};
    const sockaddr_storage source = Source("198.51.100.20", 40001);
    // The expected answer is 131 bytes: 32 of header, 67 of body and 32 of trailer. It comes out
    // whole because the map probe is at least that long; a shorter request would lose the trailer.
    const Handled handled =
        Handle(server.context, Probe(NAT_CMD_MAP_REQ, 0x00010002), source, &counters);
    const std::string body = "<Response><Client Address=\"198.51.100.20\" Port=\"40001\"/>"
                             "</Response>";
    Bytes expected = {0x9e, 0xba, 0xac, 0xe9, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x11, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x43, 0x00, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), body.begin(), body.end());
    const std::string digest = "47c13e715d0b477617f829f43b03d0d6";
    expected.insert(expected.end(), digest.begin(), digest.end());
    EXPECT_EQ(handled.answer, expected);
    EXPECT_EQ(handled.port, 40001);

    // The library reads the body up to a NUL and skips the trailer.
    std::string text(handled.answer.begin() + NAT_HEADER_SIZE, handled.answer.end());
    NatClientAddr parsed = {};
    ASSERT_EQ(PaserNatRsp(text.c_str(), &parsed), 1);
    EXPECT_STREQ(parsed.address, "198.51.100.20");
    EXPECT_EQ(parsed.port, 40001);

    // Without the digest option the same answer ends at the body.
    const ServerSide bare(true, false);
    const Handled withoutDigest =
        Handle(bare.context, Probe(NAT_CMD_MAP_REQ, 0x00010002), source, &counters);
    // Leaving the digest out changes nothing before it: the header and the body are the same
    // bytes, and the body length never counted the trailer.
    EXPECT_EQ(withoutDigest.answer, Bytes(expected.begin(), expected.end() - digest.size()));
}

TEST(ServerAnswer, MapInfoNamesTheOtherAddressAndPortOfTheReceivingSocket)
{
    const int AP = NATD_SOCKET_PRIMARY, AQ = NATD_SOCKET_OTHER_PORT, BP = NATD_SOCKET_OTHER_ADDRESS,
              BQ = NATD_SOCKET_OTHER_ADDRESS | NATD_SOCKET_OTHER_PORT;
    struct Row {
        int on;
        bool haveAlternate;
        const char *other;
    };
    // The other endpoint differs from the receiving socket in both address and port: AQ, the first
    // address on 3479, names the second address on 3478. Without an alternate address the element
    // keeps just the other port.
    const Row rows[] = {
        {AP, true, "<Other Address=\"203.0.113.11\" Port=\"3479\"/>"},
        {AQ, true, "<Other Address=\"203.0.113.11\" Port=\"3478\"/>"},
        {BP, true, "<Other Address=\"203.0.113.10\" Port=\"3479\"/>"},
        {BQ, true, "<Other Address=\"203.0.113.10\" Port=\"3478\"/>"},
        {AP, false, "<Other Port=\"3479\"/>"},
        {AQ, false, "<Other Port=\"3478\"/>"},
    };
    const sockaddr_storage source = Source("198.51.100.20", 40001);
    for (const Row &row : rows) {
        const ServerSide server(row.haveAlternate);
        NatdCounters counters = {};
        // Padded, as the report sends it, so that the longer answer has room for its trailer.
        const Handled handled =
            Handle(server.context, Request(NAT_CMD_MAP_INFO_REQ, std::string(120, ' ')), source,
                   &counters, row.on);
        EXPECT_EQ(handled.on, row.on);
        EXPECT_EQ(handled.port, 40001);
        bool hasTrailer = false;
        EXPECT_EQ(AnswerBody(handled.answer, &hasTrailer),
                  std::string("<Response><Client Address=\"198.51.100.20\" Port=\"40001\"/>") +
                      row.other + "</Response>")
            << "on " << row.on;
        EXPECT_TRUE(hasTrailer);
        EXPECT_EQ(counters.requests[NATD_COMMAND_MAP_INFO], 1u);
    }
}

TEST(ServerAnswer, AnswerToPortGoesToTheSourceAddressAtThePortNamed)
{
    const ServerSide server(true);
    NatdCounters counters = {};
    const sockaddr_storage source = Source("2001:db8::5", 40001);
    const Handled handled =
        Handle(server.context, AnswerToPort(50000), source, &counters, NATD_SOCKET_OTHER_PORT);
    EXPECT_EQ(handled.on, NATD_SOCKET_OTHER_PORT);
    // The two ports are kept apart: the datagram goes to the port named in the request, while the
    // body still reports port 40001, from which the request came.
    EXPECT_EQ(handled.port, 50000);
    bool hasTrailer = false;
    EXPECT_EQ(AnswerBody(handled.answer, &hasTrailer),
              "<Response><Client Address=\"2001:db8::5\" Port=\"40001\"/></Response>");
    EXPECT_EQ(counters.requests[NATD_COMMAND_ANSWER_TO_PORT], 1u);
}

TEST(ServerAnswer, DropsTheTrailerOrRefusesRatherThanGrowBeyondTheRequest)
{
    const char address[] = "2001:db8:1234:5678:9abc:def0:1234:5678";
    const sockaddr_storage source = Source(address, 65535);
    // This address has 38 characters and port 65535 has five, so with 49 characters of fixed
    // markup a bare answer takes 32 + 49 + 38 + 5 = 124 bytes. The Other element adds 43: 27 of
    // markup, 12 of address and 4 of port.
    const size_t bare = NAT_HEADER_SIZE + NAT_RSP_BODY_FIXED_SIZE + strlen(address) + 5;
    const size_t otherSize = NAT_RSP_OTHER_FIXED_SIZE + strlen("203.0.113.11") + 4;
    struct Row {
        uint32_t cmd;
        size_t requestSize;
        size_t answerSize;
    };
    // The request's size is the limit. For a map request, 123 bytes get no answer, 124 to 155 get
    // the bare 124, and 156 leave room for the trailer. A map-info request needs 167 bytes for its
    // bare answer. It does not fall back to an answer without the Other element.
    const Row rows[] = {
        {NAT_CMD_MAP_REQ, bare - 1, 0},
        {NAT_CMD_MAP_REQ, bare, bare},
        {NAT_CMD_MAP_REQ, bare + NAT_DIGEST_TEXT_SIZE - 1, bare},
        {NAT_CMD_MAP_REQ, bare + NAT_DIGEST_TEXT_SIZE, bare + NAT_DIGEST_TEXT_SIZE},
        {NAT_CMD_ANSWER_TO_PORT_REQ, bare - 1, 0},
        {NAT_CMD_ANSWER_TO_PORT_REQ, bare, bare},
        {NAT_CMD_MAP_INFO_REQ, bare + otherSize - 1, 0},
        {NAT_CMD_MAP_INFO_REQ, bare + otherSize, bare + otherSize},
        {NAT_CMD_MAP_INFO_REQ, NAT_PACKET_SIZE, bare + otherSize + NAT_DIGEST_TEXT_SIZE},
    };
    const ServerSide server(true);
    for (const Row &row : rows) {
        // 64 is the header and the trailer of the request, so the body is padded until the whole
        // datagram has the size of the row.
        Bytes request = Request(row.cmd, std::string(row.requestSize - 64, ' '));
        // Answer-to-port needs a port that is not 0 to pass validation. The other commands ignore
        // this word, so it is set for each row.
        write_be32(&request[NAT_OFFSET_ANSWER_PORT], 1);
        NatdCounters counters = {};
        const Handled handled = Handle(server.context, request, source, &counters);
        EXPECT_EQ(handled.answer.size(), row.answerSize)
            << std::hex << row.cmd << std::dec << " request " << row.requestSize;
        EXPECT_EQ(counters.tooLarge, row.answerSize == 0 ? 1u : 0u);
    }
}

// Every kind, from short and long sources, with bodies around every limit: one answer at most,
// never larger than the request, to the source's own port except where answer-to-port names one.
TEST(ServerAnswer, NeverLargerThanTheRequestAndOnlyToItsSource)
{
    const char *sources[] = {"127.0.0.1", "255.255.255.255", "::1",
                             "2001:db8:1234:5678:9abc:def0:1234:5678"};
    const uint16_t ports[] = {1, 65535};
    const uint32_t cmds[] = {NAT_CMD_MAP_REQ, NAT_CMD_CHANGE_IP_PORT_REQ, NAT_CMD_CHANGE_PORT_REQ,
                             NAT_CMD_MAP_INFO_REQ, NAT_CMD_ANSWER_TO_PORT_REQ};
    for (const bool haveAlternate : {true, false}) {
        const ServerSide server(haveAlternate);
        for (uint32_t cmd : cmds) {
            // Bodies of 0 to 200 bytes give requests of 64 to 264 bytes. That range runs from
            // sizes where no answer fits, through those where the trailer is dropped, to those
            // where the longest answer here fits whole.
            for (size_t bodySize = 0; bodySize <= 200; ++bodySize) {
                Bytes request = Request(cmd, std::string(bodySize, 'b'));
                write_be32(&request[NAT_OFFSET_ANSWER_PORT], 7);
                for (const char *address : sources) {
                    for (uint16_t port : ports) {
                        NatdCounters counters = {};
                        const Handled handled =
                            Handle(server.context, request, Source(address, port), &counters);
                        SCOPED_TRACE(std::string(address) + " cmd " + std::to_string(cmd) +
                                     " body " + std::to_string(bodySize));
                        EXPECT_LE(handled.answer.size(), request.size());
                        // An empty answer must have exactly one counted reason, too large or no
                        // alternate, and an answered request must have neither. A request dropped
                        // without a count, or counted twice, fails here.
                        EXPECT_EQ(handled.answer.empty(),
                                  counters.tooLarge + counters.noAlternate == 1);
                        if (!handled.answer.empty()) {
                            EXPECT_EQ(handled.port, cmd == NAT_CMD_ANSWER_TO_PORT_REQ ? 7 : port);
                        }
                    }
                }
            }
        }
    }
}

TEST(ServerAnswer, CountsEachOutcome)
{
    // At a rate of 1 the burst is a single token, so the first request that takes it leaves the
    // next ones from that address refused. The time stays at 1000 and nothing refills.
    NatdRateLimiter limiter(1, NatdRateLimiter::DEFAULT_IPV6_PREFIX, 42);
    const ServerSide server(false, true, &limiter, 1000);
    const sockaddr_storage source = Source("192.0.2.10", 40000);
    const sockaddr_storage second = Source("192.0.2.11", 40000);
    const sockaddr_storage third = Source("192.0.2.12", 40000);
    NatdCounters counters = {};
    // The default source has the same address as source and another port, so both draw on one
    // bucket. second and third differ in the address and have buckets of their own.
    auto handle = [&](const Bytes &data, const sockaddr_storage &from = Source("192.0.2.10", 1)) {
        return Handle(server.context, data, from, &counters);
    };
    // This request comes first and takes no token: the change-port request after it, from the same
    // address, is still answered. A missing alternate is thus found before the limiter is asked.
    EXPECT_TRUE(handle(Probe(NAT_CMD_CHANGE_IP_PORT_REQ)).answer.empty());
    const Handled changePort = handle(Probe(NAT_CMD_CHANGE_PORT_REQ), source);
    EXPECT_FALSE(changePort.answer.empty());
    EXPECT_EQ(changePort.on, NATD_SOCKET_OTHER_PORT);
    EXPECT_TRUE(handle(Probe(NAT_CMD_MAP_REQ)).answer.empty()) << "the one token is spent";
    EXPECT_TRUE(handle(Probe(NAT_CMD_MAP_INFO_REQ)).answer.empty()) << "map-info is limited";
    EXPECT_TRUE(handle(AnswerToPort(9)).answer.empty()) << "answer-to-port is limited";
    EXPECT_FALSE(handle(Probe(NAT_CMD_MAP_INFO_REQ), second).answer.empty());
    EXPECT_FALSE(handle(AnswerToPort(9), third).answer.empty());
    // The address has no token left, yet this counts as too large and not as rate limited: the
    // total below stays at 3. Whether an answer fits is settled before the limiter is asked.
    EXPECT_TRUE(handle(Request(NAT_CMD_MAP_REQ, "")).answer.empty())
        << "no answer fits in 64 bytes";
    EXPECT_TRUE(handle(Cut(Probe(NAT_CMD_MAP_REQ), 10)).answer.empty());
    EXPECT_TRUE(handle(AnswerToPort(0)).answer.empty());
    // The two map requests are the rate-limited one and the one too small to answer, so a
    // well-formed request is counted by kind whatever becomes of it. The answer-to-port request
    // with port 0 fails validation and is found only under invalid, which leaves that kind at 2.
    EXPECT_EQ(counters.requests[NATD_COMMAND_MAP], 2u);
    EXPECT_EQ(counters.requests[NATD_COMMAND_CHANGE_IP_PORT], 1u);
    EXPECT_EQ(counters.requests[NATD_COMMAND_CHANGE_PORT], 1u);
    EXPECT_EQ(counters.requests[NATD_COMMAND_MAP_INFO], 2u);
    EXPECT_EQ(counters.requests[NATD_COMMAND_ANSWER_TO_PORT], 2u);
    EXPECT_EQ(counters.noAlternate, 1u);
    EXPECT_EQ(counters.rateLimited, 3u);
    EXPECT_EQ(counters.tooLarge, 1u);
    EXPECT_EQ(counters.invalid[NATD_INVALID_SHORT], 1u);
    EXPECT_EQ(counters.invalid[NATD_INVALID_ANSWER_PORT], 1u);

    char text[512];
    NatdFormatCounters(counters, text, sizeof text);
    // The space before and after makes the match exact, so a count of 20 or a longer name that
    // ends in map-info would not pass.
    EXPECT_NE(strstr(text, " map-info=2 answer-to-port=2 "), nullptr) << text;
    EXPECT_NE(strstr(text, " invalid-answer-port=1"), nullptr) << text;
}

// ---- STUN on the answer path ----

// A STUN Binding request: RFC 8489 unless classic, with the attributes asked for.
struct StunAsk {
    bool classic = false;
    uint32_t change = 0;       // CHANGE-REQUEST flags; 0: no attribute
    uint16_t responsePort = 0; // 0: no RESPONSE-PORT
    size_t padding = 0;        // 0: no PADDING
    uint16_t unknown = 0;      // a comprehension-required type the server does not know; 0: none
    bool fingerprint = false;
};

const uint8_t kStunTransaction[STUN_TRANSACTION_SIZE] = {0x21, 0x12, 0xa4, 0x42, 1, 2,  3,  4,
                                                         5,    6,    7,    8,    9, 10, 11, 12};
const uint8_t kStunClassicTransaction[STUN_TRANSACTION_SIZE] = {0xa0, 1, 2,  3,  4,  5,  6,  7,
                                                                8,    9, 10, 11, 12, 13, 14, 15};

Bytes StunRequest(const StunAsk &ask)
{
    uint8_t out[2 * NATD_STUN_REQUEST_MAX];
    StunWriter writer;
    StunWriterStart(&writer, out, sizeof out, STUN_BINDING_REQUEST,
                    ask.classic ? kStunClassicTransaction : kStunTransaction);
    if (ask.change != 0)
        StunWriteChangeRequest(&writer, ask.change);
    if (ask.responsePort != 0)
        StunWriteResponsePort(&writer, ask.responsePort);
    if (ask.unknown != 0)
        StunWriteAttribute(&writer, ask.unknown, nullptr, 0);
    if (ask.padding != 0)
        StunWritePadding(&writer, ask.padding);
    const size_t length = StunWriterFinish(&writer, ask.fingerprint);
    EXPECT_NE(length, 0u);
    return Bytes(out, out + length);
}

StunAddress StunAt(const char *text, uint16_t port)
{
    StunAddress address = {};
    address.port = port;
    address.family = strchr(text, ':') != nullptr ? STUN_FAMILY_IPV6 : STUN_FAMILY_IPV4;
    inet_pton(address.family == STUN_FAMILY_IPV6 ? AF_INET6 : AF_INET, text, address.address);
    return address;
}

bool SameStunAddress(const StunAddress &a, const StunAddress &b)
{
    return a.family == b.family && a.port == b.port &&
           memcmp(a.address, b.address, sizeof a.address) == 0;
}

// Every STUN answer kind with its size: the amplification figures of docs/protocol.md, as
// datagram sizes. The server is at 203.0.113.10 and .11 (or 2001:db8::10 and ::11), ports 3478
// and 3479; the request arrives on the primary socket.
TEST(ServerStun, EachKindIsAnsweredFromItsSocketAtItsSize)
{
    enum : uint32_t { IP = STUN_CHANGE_IP, PORT = STUN_CHANGE_PORT };
    const uint32_t kXor = STUN_HAS_XOR_MAPPED_ADDRESS, kOther = STUN_HAS_OTHER_ADDRESS,
                   kOrigin = STUN_HAS_RESPONSE_ORIGIN, kFinger = STUN_HAS_FINGERPRINT,
                   kMapped = STUN_HAS_MAPPED_ADDRESS, kChanged = STUN_HAS_CHANGED_ADDRESS,
                   kError = STUN_HAS_ERROR_CODE | STUN_HAS_UNKNOWN_ATTRIBUTES,
                   kPad = STUN_HAS_PADDING;
    struct Row {
        const char *name;
        StunAsk ask;
        bool ipv6;
        bool haveAlternate;
        uint32_t cap; // hundredths; 0: none
        size_t requestSize;
        size_t answerSize; // 0: no answer
        int on;
        uint32_t present;
    };
    const Row rows[] = {
        {"bare", {}, false, true, 0, 20, 56, 0, kXor | kOther | kOrigin},
        {"bare ipv6", {}, true, true, 0, 20, 92, 0, kXor | kOther | kOrigin},
        {"fingerprint",
         {false, 0, 0, 0, 0, true},
         false,
         true,
         0,
         28,
         64,
         0,
         kXor | kOther | kOrigin | kFinger},
        {"fingerprint ipv6",
         {false, 0, 0, 0, 0, true},
         true,
         true,
         0,
         28,
         100,
         0,
         kXor | kOther | kOrigin | kFinger},
        {"rfc 3489", {true}, false, true, 0, 20, 44, 0, kMapped | kChanged},
        {"rfc 3489 ipv6", {true}, true, true, 0, 20, 68, 0, kMapped | kChanged},
        {"change ip and port",
         {false, IP | PORT},
         false,
         true,
         0,
         28,
         56,
         3,
         kXor | kOther | kOrigin},
        {"change ip", {false, IP}, false, true, 0, 28, 56, 2, kXor | kOther | kOrigin},
        {"change port", {false, PORT}, false, true, 0, 28, 56, 1, kXor | kOther | kOrigin},
        {"change port ipv6", {false, PORT}, true, true, 0, 28, 92, 1, kXor | kOther | kOrigin},
        {"rfc 3489 change ip", {true, IP}, false, true, 0, 28, 44, 2, kMapped | kChanged},
        {"response port", {false, 0, 40002}, false, true, 0, 28, 56, 0, kXor | kOther | kOrigin},
        {"response port ipv6",
         {false, 0, 40002},
         true,
         true,
         0,
         28,
         92,
         0,
         kXor | kOther | kOrigin},
        {"unknown attribute", {false, 0, 0, 0, 0x7777}, false, true, 0, 24, 56, 0, kError},
        {"unknown attribute ipv6", {false, 0, 0, 0, 0x7777}, true, true, 0, 24, 56, 0, kError},
        {"unknown attribute, change ignored",
         {false, IP, 0, 0, 0x7777},
         false,
         false,
         0,
         32,
         56,
         0,
         kError},
        // A padded request is answered up to its own size, padding included.
        {"padded", {false, 0, 0, 80}, false, true, 0, 104, 104, 0, kXor | kOther | kOrigin | kPad},
        {"padded ipv6",
         {false, 0, 0, 80, 0, true},
         true,
         true,
         0,
         112,
         112,
         0,
         kXor | kOther | kOrigin | kFinger | kPad},
        {"padded to the bare answer", {false, 0, 0, 12}, false, true, 0, 36, 32, 0, kXor},
        {"padded too little", {false, 0, 0, 4}, false, true, 0, 28, 0, 0, 0},
        // Without an alternate address: a plain Binding server.
        {"bare, no alternate", {}, false, false, 0, 20, 32, 0, kXor},
        {"bare ipv6, no alternate", {}, true, false, 0, 20, 44, 0, kXor},
        {"rfc 3489, no alternate", {true}, false, false, 0, 20, 32, 0, kMapped},
        {"change port, no alternate", {false, PORT}, false, false, 0, 28, 32, 1, kXor},
        {"change ip, no alternate", {false, IP}, false, false, 0, 28, 0, 0, 0},
        // The operator's cap drops RESPONSE-ORIGIN, then OTHER-ADDRESS, then FINGERPRINT.
        {"cap 2.8", {}, false, true, 280, 20, 56, 0, kXor | kOther | kOrigin},
        {"cap 2.5", {}, false, true, 250, 20, 44, 0, kXor | kOther},
        {"cap 2", {}, false, true, 200, 20, 32, 0, kXor},
        {"cap 2, fingerprint",
         {false, 0, 0, 0, 0, true},
         false,
         true,
         200,
         28,
         52,
         0,
         kXor | kOther | kFinger},
        {"cap 1.2, fingerprint", {false, 0, 0, 0, 0, true}, false, true, 120, 28, 32, 0, kXor},
        {"cap 1.5", {}, false, true, 150, 20, 0, 0, 0},
        {"cap 2, unknown attribute", {false, 0, 0, 0, 0x7777}, false, true, 200, 24, 36, 0, kError},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ServerSide server(row.haveAlternate, false, nullptr, 0, row.cap);
        if (row.ipv6)
            NatdSetEndpoints(&server.endpoints, "2001:db8::10",
                             row.haveAlternate ? "2001:db8::11" : nullptr, 3478, 3479);
        const Bytes request = StunRequest(row.ask);
        ASSERT_EQ(request.size(), row.requestSize);
        const char *client = row.ipv6 ? "2001:db8::20" : "198.51.100.20";
        NatdCounters counters = {};
        const Handled handled =
            Handle(server.context, request, Source(client, 40001), &counters, NATD_SOCKET_PRIMARY);
        ASSERT_EQ(handled.answer.size(), row.answerSize);
        if (row.answerSize == 0)
            continue;
        EXPECT_EQ(handled.on, row.on);
        EXPECT_EQ(handled.port,
                  row.ask.responsePort != 0 && row.ask.unknown == 0 ? row.ask.responsePort : 40001);
        StunMessage answer;
        ASSERT_EQ(StunParse(handled.answer.data(), handled.answer.size(), &answer), STUN_PARSE_OK);
        EXPECT_EQ(answer.present, row.present);
        EXPECT_EQ(memcmp(answer.transaction,
                         row.ask.classic ? kStunClassicTransaction : kStunTransaction,
                         STUN_TRANSACTION_SIZE),
                  0);
        const char *const server4[2] = {"203.0.113.10", "203.0.113.11"};
        const char *const server6[2] = {"2001:db8::10", "2001:db8::11"};
        const char *const *addresses = row.ipv6 ? server6 : server4;
        if (row.present & kXor) {
            EXPECT_TRUE(SameStunAddress(answer.xorMappedAddress, StunAt(client, 40001)));
        }
        if (row.present & kMapped) {
            EXPECT_TRUE(SameStunAddress(answer.mappedAddress, StunAt(client, 40001)));
        }
        // The other address is the diagonal of the receiving socket; the origin is the answering
        // socket.
        if (row.present & kOther) {
            EXPECT_TRUE(SameStunAddress(answer.otherAddress, StunAt(addresses[1], 3479)));
        }
        if (row.present & kChanged) {
            EXPECT_TRUE(SameStunAddress(answer.changedAddress, StunAt(addresses[1], 3479)));
        }
        if (row.present & kOrigin) {
            EXPECT_TRUE(SameStunAddress(answer.responseOrigin,
                                        StunAt(addresses[row.on >> 1], row.on & 1 ? 3479 : 3478)));
        }
        if (row.present & kError) {
            EXPECT_EQ(answer.type, STUN_BINDING_ERROR);
            EXPECT_EQ(answer.errorCode, STUN_ERROR_UNKNOWN_ATTRIBUTE);
            ASSERT_EQ(answer.unknownAttributeCount, 1u);
            EXPECT_EQ(answer.unknownAttributes[0], 0x7777);
        } else {
            EXPECT_EQ(answer.type, STUN_BINDING_SUCCESS);
        }
    }
}

TEST(ServerStun, OriginAndOtherAddressFollowTheReceivingSocket)
{
    ServerSide server(true);
    const int otherBoth = NATD_SOCKET_OTHER_ADDRESS | NATD_SOCKET_OTHER_PORT;
    const char *const addresses[2] = {"203.0.113.10", "203.0.113.11"};
    auto at = [&](int k) { return StunAt(addresses[k >> 1], k & 1 ? 3479 : 3478); };
    for (int on = 0; on < NATD_SOCKETS; ++on) {
        for (uint32_t change : {0u, uint32_t(STUN_CHANGE_PORT), uint32_t(STUN_CHANGE_IP),
                                uint32_t(STUN_CHANGE_IP | STUN_CHANGE_PORT)}) {
            SCOPED_TRACE("on " + std::to_string(on) + " change " + std::to_string(change));
            NatdCounters counters = {};
            const Handled handled = Handle(server.context, StunRequest({false, change}),
                                           Source("198.51.100.20", 40001), &counters, on);
            const int expected = on ^ (change & STUN_CHANGE_IP ? NATD_SOCKET_OTHER_ADDRESS : 0) ^
                                 (change & STUN_CHANGE_PORT ? NATD_SOCKET_OTHER_PORT : 0);
            EXPECT_EQ(handled.on, expected);
            StunMessage answer;
            ASSERT_EQ(StunParse(handled.answer.data(), handled.answer.size(), &answer),
                      STUN_PARSE_OK);
            EXPECT_TRUE(SameStunAddress(answer.responseOrigin, at(expected)));
            EXPECT_TRUE(SameStunAddress(answer.otherAddress, at(on ^ otherBoth)));
        }
    }
}

TEST(ServerStun, MalformedAndOtherMessagesGetNothingAndAreCounted)
{
    auto withType = [](Bytes data, uint16_t type) {
        write_be16(data.data(), type);
        return data;
    };
    Bytes badFingerprint = StunRequest({false, 0, 0, 0, 0, true});
    badFingerprint.back() ^= 1;
    Bytes pastTheEnd = StunRequest({false, STUN_CHANGE_PORT});
    write_be16(&pastTheEnd[STUN_HEADER_SIZE + 2], 8);
    Bytes lengthWrong = StunRequest({});
    write_be16(&lengthWrong[2], 4);
    const Bytes largest = StunRequest({false, 0, 0, NATD_STUN_REQUEST_MAX - 24});
    const Bytes oversize = StunRequest({false, 0, 0, NATD_STUN_REQUEST_MAX - 20});
    const Bytes responsePortZero = WithWordAt(StunRequest({false, 0, 40002}), 24, 0);
    const std::pair<const char *, Bytes> rows[] = {
        {"stun-invalid-fingerprint", badFingerprint},
        {"stun-invalid-attribute", pastTheEnd},
        {"stun-invalid-attribute", responsePortZero},
        {"stun-invalid-length", lengthWrong},
        {"stun-invalid-oversize", oversize},
        {"stun-invalid-type", withType(StunRequest({}), STUN_BINDING_SUCCESS)},
        {"stun-invalid-type", withType(StunRequest({}), STUN_BINDING_INDICATION)},
        {"stun-invalid-type", withType(StunRequest({}), 0x0002)},
    };
    ServerSide server(true);
    NatdCounters counters = {};
    std::map<std::string, uint64_t> expected;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first);
        EXPECT_TRUE(Handle(server.context, row.second, Source("198.51.100.20", 40001), &counters)
                        .answer.empty());
        ++expected[row.first];
    }
    char text[2048];
    NatdFormatCounters(counters, text, sizeof text);
    for (const auto &count : expected)
        EXPECT_NE(strstr(text, (count.first + "=" + std::to_string(count.second)).c_str()), nullptr)
            << count.first << " in " << text;
    EXPECT_EQ(counters.stunAnswered, 0u);

    // The largest request is answered, padded to its size.
    ASSERT_EQ(largest.size(), size_t(NATD_STUN_REQUEST_MAX));
    EXPECT_EQ(
        Handle(server.context, largest, Source("198.51.100.20", 40001), &counters).answer.size(),
        largest.size());

    // With STUN off a Binding request is a datagram that is not a probe.
    server.context.stun = false;
    counters = {};
    EXPECT_TRUE(Handle(server.context, StunRequest({}), Source("198.51.100.20", 40001), &counters)
                    .answer.empty());
    EXPECT_EQ(counters.invalid[NATD_INVALID_SHORT], 1u);
    EXPECT_EQ(counters.stunRequests[NATD_STUN_BINDING], 0u);
}

TEST(ServerStun, RateLimitCountsStunRequestsOfEveryKind)
{
    NatdRateLimiter limiter(3, NatdRateLimiter::DEFAULT_IPV6_PREFIX, 1);
    ServerSide server(true, false, &limiter, 1000);
    const StunAsk asks[] = {{},
                            {false, STUN_CHANGE_IP | STUN_CHANGE_PORT},
                            {false, 0, 40002},
                            {false, STUN_CHANGE_PORT}};
    NatdCounters counters = {};
    size_t answered = 0;
    for (const StunAsk &ask : asks)
        answered +=
            !Handle(server.context, StunRequest(ask), Source("198.51.100.20", 40001), &counters)
                 .answer.empty();
    // Probes share the bucket.
    answered +=
        !Handle(server.context, Probe(NAT_CMD_MAP_REQ), Source("198.51.100.20", 40001), &counters)
             .answer.empty();
    EXPECT_EQ(answered, 3u);
    EXPECT_EQ(counters.rateLimited, 2u);
}

TEST(ServerRateLimit, BurstThenRefillPerSource)
{
    NatdRateLimiter limiter(3, NatdRateLimiter::DEFAULT_IPV6_PREFIX, 7);
    const sockaddr_storage a = Source("192.0.2.1", 1000);
    const sockaddr_storage aOtherPort = Source("192.0.2.1", 2000);
    const sockaddr_storage v6 = Source("2001:db8::1", 1000);
    int allowed = 0;
    for (int i = 0; i < 10; ++i)
        allowed += limiter.allow(i % 2 ? &a : &aOtherPort, 5000);
    EXPECT_EQ(allowed, 3) << "one bucket per address, whatever the port";
    EXPECT_TRUE(limiter.allow(&v6, 5000));
    // At three tokens per second, 332 ms bring 0.996 of a token and 334 ms bring 1.002. The check
    // would fail if the fraction were rounded up, or if the clock of the bucket moved on at a
    // refusal without crediting the time passed.
    EXPECT_FALSE(limiter.allow(&a, 5332)) << "a token takes 333.3 ms at 3 per second";
    EXPECT_TRUE(limiter.allow(&a, 5334));
    EXPECT_FALSE(limiter.allow(&a, 5334));
    EXPECT_FALSE(limiter.allow(&a, 5000)) << "an older time refills nothing";
    // A long pause refills to the burst size, no more, also across the clock's wrap.
    int afterPause = 0;
    // A minute at this rate would bring 180 tokens; the bucket stops at three.
    for (int i = 0; i < 10; ++i)
        afterPause += limiter.allow(&a, 5334 + 60000);
    EXPECT_EQ(afterPause, 3);
    NatdRateLimiter wrapping(3, NatdRateLimiter::DEFAULT_IPV6_PREFIX, 7);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(wrapping.allow(&a, 0xFFFFFF00u));
    EXPECT_FALSE(wrapping.allow(&a, 0xFFFFFF00u));
    // From 0xFFFFFF00 to 0x00000200 the counter moves on by 0x300, or 768 ms, when the difference
    // is taken modulo 2^32. That is worth two tokens. Compared as plain numbers, the later time
    // would look far older and refill nothing.
    EXPECT_TRUE(wrapping.allow(&a, 0x00000200u));
    // A bucket left alone for longer than half the clock's period is full again.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(wrapping.allow(&a, 0x00000200u + 0x90000000u)) << i;
}

// Burst sizes of the table's sources after one source each: the number of requests of a burst
// that each source gets through.
std::vector<int> Bursts(NatdRateLimiter &limiter, const std::vector<sockaddr_storage> &sources,
                        uint32_t nowMs, int tries)
{
    // One time is used for each try, so no bucket refills during the burst. The counts come back
    // in the order of sources.
    std::vector<int> allowed;
    for (const sockaddr_storage &source : sources) {
        int count = 0;
        for (int i = 0; i < tries; ++i)
            count += limiter.allow(&source, nowMs);
        allowed.push_back(count);
    }
    return allowed;
}

TEST(ServerRateLimit, Ipv6SourcesAreCountedByTheirPrefix)
{
    struct Row {
        unsigned prefix;
        const char *first;
        const char *second;
        bool shared;
    };
    // The rows sit on both sides of the prefix boundary. At /33 the third group counts with its
    // top bit alone: 7fff shares the bucket of 0 and 8000 does not. At /127 the addresses ending
    // in 2 and 3 share one, and at /128 they do not. The last row has an IPv4 and an IPv6 address
    // whose bits are all 0, so the family has to be part of the key.
    const Row rows[] = {
        {64, "2001:db8::1", "2001:db8::ffff:1", true},
        {64, "2001:db8::1", "2001:db8:0:1::1", false},
        {48, "2001:db8::1", "2001:db8:0:ffff::1", true},
        {48, "2001:db8::1", "2001:db8:1::1", false},
        {32, "2001:db8::1", "2001:db8:ffff::1", true},
        {33, "2001:db8::1", "2001:db8:8000::1", false},
        {33, "2001:db8::1", "2001:db8:7fff::1", true},
        {96, "2001:db8::1:0:1", "2001:db8::1:0:ffff", true},
        {127, "2001:db8::2", "2001:db8::3", true},
        {128, "2001:db8::2", "2001:db8::3", false},
        // IPv4 sources are whole addresses, and apart from IPv6 ones of the same bits.
        {64, "192.0.2.1", "192.0.2.2", false},
        {64, "0.0.0.0", "::", false},
    };
    for (const Row &row : rows) {
        NatdRateLimiter limiter(1, row.prefix, 11);
        const sockaddr_storage first = Source(row.first, 1), second = Source(row.second, 2);
        EXPECT_TRUE(limiter.allow(&first, 100));
        // Each bucket holds one token and the time does not move, so the second source gets
        // through just when it has a bucket of its own. The number of buckets must agree: one if
        // shared, two if not.
        EXPECT_EQ(limiter.allow(&second, 100), !row.shared)
            << "/" << row.prefix << " " << row.first << " " << row.second;
        EXPECT_EQ(limiter.size(), row.shared ? 1u : 2u);
    }
}

TEST(ServerRateLimit, EverySourceHasABucketOfItsOwn)
{
    // Far more sources than a table of shared buckets could hold without collisions.
    std::vector<sockaddr_storage> sources;
    for (uint32_t i = 0; i < 20000; ++i) {
        char text[32];
        snprintf(text, sizeof text, "10.%u.%u.%u", i >> 16 & 0xFF, i >> 8 & 0xFF, i & 0xFF);
        sources.push_back(Source(text, 1));
    }
    NatdRateLimiter limiter(3, NatdRateLimiter::DEFAULT_IPV6_PREFIX, 5);
    const std::vector<int> allowed = Bursts(limiter, sources, 1000, 5);
    // Each source tries five times and must get exactly three through. Fewer would mean that two
    // sources share tokens, and more that a bucket was lost and started again during the burst.
    EXPECT_EQ(std::count(allowed.begin(), allowed.end(), 3), long(sources.size()));
    // A set that drew more sources than it has ways evicted some; no more than a few.
    EXPECT_LE(limiter.size(), sources.size());
    // Integer arithmetic gives 19800 of the 20000 sources as the least that must still be held.
    EXPECT_GE(limiter.size(), sources.size() * 99 / 100);
}

TEST(ServerRateLimit, AFloodOfOtherSourcesNeverStarvesAClient)
{
    // A client within its limit (one request every 500 ms at 3 per second) while, between any
    // two of its requests, more sources than the table holds send bursts: the client keeps its
    // bucket or comes back to a full one, and never loses a request. The table stays bounded.
    NatdRateLimiter limiter(3, NatdRateLimiter::DEFAULT_IPV6_PREFIX, 99);
    const sockaddr_storage client = Source("198.51.100.20", 40001);
    // One and a half times the capacity in each round, so the table cannot keep them all and has
    // to evict. next is not reset between rounds, so new sources keep arriving.
    const size_t floodSize = NatdRateLimiter::CAPACITY + NatdRateLimiter::CAPACITY / 2;
    uint32_t nowMs = 5000;
    uint32_t next = 0;
    for (int round = 0; round < 6; ++round, nowMs += 500) {
        EXPECT_TRUE(limiter.allow(&client, nowMs)) << "round " << round;
        int floodAllowed = 0;
        for (size_t i = 0; i < floodSize; ++i, ++next) {
            sockaddr_in6 v6 = {};
            v6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, "2001:db8::", &v6.sin6_addr);
            // A /64 of its own for each source of the flood.
            v6.sin6_addr.s6_addr[4] = uint8_t(next >> 16);
            v6.sin6_addr.s6_addr[5] = uint8_t(next >> 8);
            v6.sin6_addr.s6_addr[6] = uint8_t(next);
            v6.sin6_addr.s6_addr[7] = uint8_t(round);
            sockaddr_storage source = {};
            memcpy(&source, &v6, sizeof v6);
            floodAllowed += limiter.allow(&source, nowMs);
        }
        // A flood source sends once, so its new bucket must let it through even though another one
        // was evicted to make room. The table may not protect the client by refusing newcomers.
        EXPECT_EQ(floodAllowed, int(floodSize)) << "each flood source within its own limit";
        EXPECT_LE(limiter.size(), size_t(NatdRateLimiter::CAPACITY));
    }
    // The client's own excess is still refused: a full bucket holds three.
    int burst = 0;
    // The loop leaves nowMs 500 ms after the client's last request, enough for 1.5 tokens. Its
    // bucket holds at most three, and at least two requests must still pass.
    for (int i = 0; i < 10; ++i)
        burst += limiter.allow(&client, nowMs);
    EXPECT_LE(burst, 3);
    EXPECT_GE(burst, 2);
}

TEST(ServerRateLimit, RateChangesWhileInUse)
{
    const sockaddr_storage source = Source("192.0.2.1", 1);
    NatdRateLimiter limiter(0, NatdRateLimiter::DEFAULT_IPV6_PREFIX, 3);
    EXPECT_EQ(Bursts(limiter, {source}, 100, 50)[0], 50) << "0: no limit";
    EXPECT_EQ(limiter.size(), 0u) << "no state kept without a limit";
    limiter.setRate(5);
    EXPECT_EQ(limiter.rate(), 5u);
    // The source left no bucket behind while there was no limit, so it starts with a full one at
    // the new rate, five tokens.
    EXPECT_EQ(Bursts(limiter, {source}, 100, 50)[0], 5);
    limiter.setRate(2);
    // The ten seconds between 100 and 10100 would refill the bucket to five at the old rate. The
    // lower rate also caps what has been saved up, so two pass.
    EXPECT_EQ(Bursts(limiter, {source}, 10100, 50)[0], 2) << "a full bucket is cut to the burst";
    limiter.setRate(0);
    // The bucket was just emptied at this same time. A rate of 0 must let requests through without
    // looking at it.
    EXPECT_EQ(Bursts(limiter, {source}, 10100, 50)[0], 50);
}

TEST(ServerRateLimit, WorkersShareTheTableWithoutLosingCount)
{
    // Each thread has sources of its own but shares the shards with the others: every source
    // gets exactly its burst, whatever the interleaving.
    constexpr int kThreads = 4, kSources = 2000, kRate = 4;
    NatdRateLimiter limiter(kRate, NatdRateLimiter::DEFAULT_IPV6_PREFIX, 17);
    // Thread t writes only the elements from t * 2000 to t * 2000 + 1999, so the threads need no
    // lock for the counts.
    std::vector<int> allowed(kThreads * kSources);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread is running. The rest
        // is captured by reference and outlives the threads, which are joined before the results
        // are read.
        threads.emplace_back([&, t] {
            // Eight rounds are twice the burst of four. The time is fixed at 1000, so no token
            // comes back: a source with more than four lost an update between threads, and one
            // with fewer was charged for another.
            for (int round = 0; round < 2 * kRate; ++round) {
                for (int i = 0; i < kSources; ++i) {
                    char text[32];
                    snprintf(text, sizeof text, "10.%d.%d.%d", t, i >> 8, i & 0xFF);
                    const sockaddr_storage source = Source(text, 1);
                    allowed[t * kSources + i] += limiter.allow(&source, 1000);
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(std::count(allowed.begin(), allowed.end(), kRate), long(allowed.size()));
}

// ---- The rendezvous of natprobe pair ----

Bytes PairRequest(uint32_t cmd, uint64_t session, const std::string &data = "",
                  uint32_t seqWord = 7)
{
    Bytes packet(NAT_PAIR_PACKET_SIZE);
    EXPECT_EQ(BuildNatPairPacket(packet.data(), seqWord, cmd, session, data.data(), data.size()),
              int(NAT_PAIR_PACKET_SIZE));
    return packet;
}

// The datagram with its digest trailer computed again over its body.
Bytes Refreshed(Bytes data)
{
    const size_t bodyLength = data.size() - NAT_HEADER_SIZE - NAT_DIGEST_TEXT_SIZE;
    AppendBodyDigest(&data[NAT_HEADER_SIZE], &data[NAT_HEADER_SIZE + bodyLength],
                     static_cast<int32_t>(bodyLength));
    return data;
}

// The answer's pair view; hasPeer false without a Peer element.
NatPairAnswer PairAnswerOf(const Bytes &answer)
{
    NatPairAnswer parsed = {};
    bool hasTrailer = false;
    const std::string body = AnswerBody(answer, &hasTrailer);
    EXPECT_EQ(ParseNatPairAnswer(body.c_str(), &parsed), 1) << body;
    return parsed;
}

TEST(ServerPair, TwoMembersLearnEachOtherAndAThirdIsRefused)
{
    ServerSide side(true);
    NatdCounters counters = {};
    const uint64_t session = 0x0123456789abcdefULL;
    const sockaddr_storage a = Source("198.51.100.20", 40001);
    const sockaddr_storage b = Source("203.0.113.77", 50002);
    const sockaddr_storage c = Source("203.0.113.78", 50003);

    Handled first = Handle(side.context, PairRequest(NAT_CMD_PAIR_REGISTER_REQ, session, "v1,a"), a,
                           &counters, NATD_SOCKET_OTHER_PORT);
    ASSERT_FALSE(first.answer.empty());
    EXPECT_EQ(first.on, NATD_SOCKET_OTHER_PORT) << "answered from the receiving socket";
    EXPECT_EQ(first.port, 40001) << "to the source's own port";
    EXPECT_FALSE(PairAnswerOf(first.answer).hasPeer);

    Handled second =
        Handle(side.context, PairRequest(NAT_CMD_PAIR_REGISTER_REQ, session, "v1,b"), b, &counters);
    NatPairAnswer joined = PairAnswerOf(second.answer);
    ASSERT_TRUE(joined.hasPeer);
    EXPECT_STREQ(joined.client.address, "203.0.113.77");
    EXPECT_STREQ(joined.peer.address, "198.51.100.20");
    EXPECT_EQ(joined.peer.port, 40001);
    EXPECT_STREQ(joined.data, "v1,a");
    EXPECT_EQ(joined.ageMs, 0u);

    // The first side, fetching later, sees the second as the server saw it.
    side.context.nowMs = 250;
    NatPairAnswer fetched = PairAnswerOf(
        Handle(side.context, PairRequest(NAT_CMD_PAIR_FETCH_REQ, session), a, &counters).answer);
    ASSERT_TRUE(fetched.hasPeer);
    EXPECT_STREQ(fetched.peer.address, "203.0.113.77");
    EXPECT_EQ(fetched.peer.port, 50002);
    EXPECT_STREQ(fetched.data, "v1,b");
    EXPECT_EQ(fetched.ageMs, 250u);

    // A third host neither joins nor reads; a member's new data replaces its old.
    EXPECT_TRUE(
        Handle(side.context, PairRequest(NAT_CMD_PAIR_REGISTER_REQ, session, "v1,c"), c, &counters)
            .answer.empty());
    EXPECT_TRUE(Handle(side.context, PairRequest(NAT_CMD_PAIR_FETCH_REQ, session), c, &counters)
                    .answer.empty());
    EXPECT_TRUE(Handle(side.context, PairRequest(NAT_CMD_PAIR_FETCH_REQ, session + 1), a, &counters)
                    .answer.empty());
    Handle(side.context, PairRequest(NAT_CMD_PAIR_REGISTER_REQ, session, "v2,a"), a, &counters);
    EXPECT_STREQ(
        PairAnswerOf(
            Handle(side.context, PairRequest(NAT_CMD_PAIR_FETCH_REQ, session), b, &counters).answer)
            .data,
        "v2,a");
    EXPECT_EQ(counters.pairCreated, 1u);
    EXPECT_EQ(counters.pairJoined, 1u);
    EXPECT_EQ(counters.pairRefused, 1u);
    EXPECT_EQ(counters.pairUnknown, 2u);
    EXPECT_EQ(counters.requests[NATD_COMMAND_PAIR_REGISTER], 4u);
    EXPECT_EQ(counters.requests[NATD_COMMAND_PAIR_FETCH], 4u);
}

TEST(ServerPair, MalformedShortAndOverRateRequestsLeaveTheTableAlone)
{
    NatdRateLimiter limiter(1, NatdRateLimiter::DEFAULT_IPV6_PREFIX, 1);
    ServerSide side(true, false, &limiter, 1000);
    const sockaddr_storage a = Source("198.51.100.20", 40001);
    const uint64_t session = 42;
    const Bytes good = PairRequest(NAT_CMD_PAIR_REGISTER_REQ, session, "v1");
    Bytes badChar = good;
    badChar[NAT_HEADER_SIZE] = '<';
    Bytes longData =
        PairRequest(NAT_CMD_PAIR_REGISTER_REQ, session, std::string(NAT_PAIR_DATA_MAX, 'x'));
    longData[NAT_HEADER_SIZE + NAT_PAIR_DATA_MAX] = 'x';
    const std::string body(reinterpret_cast<const char *>(&good[NAT_HEADER_SIZE]), 300);
    const Bytes shortRequest = WithWordAt(WithWordAt(Request(NAT_CMD_PAIR_REGISTER_REQ, body),
                                                     NAT_OFFSET_SESSION_LOW, uint32_t(session)),
                                          NAT_OFFSET_SESSION_HIGH, 0);
    struct Row {
        const char *name;
        Bytes request;
        int invalid; // the invalid kind it moves; -1: too-large
    };
    const Row rows[] = {
        {"session 0", PairRequest(NAT_CMD_PAIR_REGISTER_REQ, 0, "v1"), NATD_INVALID_SESSION},
        {"a character not allowed", Refreshed(badChar), NATD_INVALID_PAIR_DATA},
        {"data one character too long", Refreshed(longData), NATD_INVALID_PAIR_DATA},
        {"shorter than a pair request", shortRequest, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        NatdCounters counters = {};
        EXPECT_TRUE(Handle(side.context, row.request, a, &counters).answer.empty());
        if (row.invalid >= 0)
            EXPECT_EQ(counters.invalid[row.invalid], 1u);
        else
            EXPECT_EQ(counters.tooLarge, 1u);
        EXPECT_EQ(side.rendezvous.live(1000), 0u);
    }
    NatdCounters counters = {};
    EXPECT_FALSE(Handle(side.context, good, a, &counters).answer.empty());
    EXPECT_TRUE(Handle(side.context, PairRequest(NAT_CMD_PAIR_REGISTER_REQ, session + 1, "v1"), a,
                       &counters)
                    .answer.empty());
    EXPECT_EQ(counters.rateLimited, 1u);
    EXPECT_EQ(side.rendezvous.live(1000), 1u) << "a request over its rate creates nothing";
}

TEST(ServerPair, AFloodOfNewSessionsStaysBoundedAndNeverAmplifies)
{
    ServerSide side(true, true);
    NatdCounters counters = {};
    const size_t flood = NatdRendezvous::CAPACITY * 3;
    size_t answered = 0;
    for (size_t i = 0; i < flood; ++i) {
        char address[32];
        snprintf(address, sizeof address, "198.51.100.%zu", i % 250 + 1);
        const sockaddr_storage source = Source(address, static_cast<uint16_t>(1024 + i % 60000));
        const Bytes request = PairRequest(NAT_CMD_PAIR_REGISTER_REQ, 0x1000 + i * 7919,
                                          std::string(NAT_PAIR_DATA_MAX, 'f'));
        const Handled handled = Handle(side.context, request, source, &counters);
        if (handled.answer.empty())
            continue;
        ++answered;
        EXPECT_LE(handled.answer.size(), request.size());
        EXPECT_EQ(handled.port, static_cast<uint16_t>(1024 + i % 60000));
    }
    EXPECT_LE(side.rendezvous.live(0), size_t(NatdRendezvous::CAPACITY));
    EXPECT_EQ(counters.pairCreated, answered);
    EXPECT_EQ(counters.pairCreated + counters.pairTableFull, flood);
    EXPECT_GE(counters.pairTableFull, flood - NatdRendezvous::CAPACITY);

    // Once the sessions expire, new ones find room again, and the longest answer (two members
    // with the longest data and IPv6 texts) still fits the request.
    side.context.nowMs = NatdRendezvous::LIFETIME_MS;
    EXPECT_EQ(side.rendezvous.live(side.context.nowMs), 0u);
    const std::string data(NAT_PAIR_DATA_MAX, 'z');
    const sockaddr_storage v6a = Source("2001:db8:ffff:ffff:ffff:ffff:ffff:fffe", 65535);
    const sockaddr_storage v6b = Source("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 65534);
    Handle(side.context, PairRequest(NAT_CMD_PAIR_REGISTER_REQ, 5, data), v6a, &counters);
    Handle(side.context, PairRequest(NAT_CMD_PAIR_REGISTER_REQ, 5, data), v6b, &counters);
    side.context.nowMs += NatdRendezvous::LIFETIME_MS - 1;
    const Handled longest =
        Handle(side.context, PairRequest(NAT_CMD_PAIR_FETCH_REQ, 5), v6a, &counters);
    ASSERT_FALSE(longest.answer.empty());
    EXPECT_LE(longest.answer.size(), size_t(NAT_PAIR_PACKET_SIZE));
    EXPECT_TRUE(PairAnswerOf(longest.answer).hasPeer);
}

// ---- The real server on loopback ----

// A UDP socket bound to a loopback address, port 0.
class Client {
public:
    explicit Client(const char *address)
    {
        m_bound = Source(address, 0);
        m_fd = socket(m_bound.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t length = sizeof m_bound;
        EXPECT_EQ(bind(m_fd, reinterpret_cast<const sockaddr *>(&m_bound),
                       m_bound.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)),
                  0)
            << address << ": " << strerror(errno);
        // The bind asked for port 0. This call writes the port that the system chose back into
        // m_bound, which the next lines turn into text.
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&m_bound), &length);
        char text[NATD_ADDRESS_TEXT_SIZE];
        // NatdSourceText returns the length of the text and stores the port. The client's address
        // is thus spelled by the server's own function, the form in which an answer is expected to
        // report it.
        m_text.assign(text, NatdSourceText(&m_bound, text, &m_port));
    }
    // The object owns its descriptor. Copying is ruled out below, since two objects would close
    // the same number and the second close could hit a descriptor opened in between.
    ~Client() { close(m_fd); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    const std::string &address() const { return m_text; }
    uint16_t port() const { return m_port; }

    void send(const Bytes &data, const char *address, uint16_t port)
    {
        const sockaddr_storage to = Source(address, port);
        ASSERT_EQ(sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                         to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)),
                  ssize_t(data.size()));
    }

    // The next datagram and the "address:port" it came from; false after timeoutMs.
    bool receive(Bytes *data, std::string *from, int timeoutMs = 5000)
    {
        // Waiting in poll puts a time limit on a lost datagram. With a timeout of 0 the call just
        // empties what has already arrived, which the rate limit test uses.
        pollfd ready = {m_fd, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1)
            return false;
        uint8_t buffer[2048];
        sockaddr_storage sender = {};
        socklen_t length = sizeof sender;
        const ssize_t n = recvfrom(m_fd, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr *>(&sender), &length);
        if (n < 0)
            return false;
        data->assign(buffer, buffer + n);
        char text[NATD_ADDRESS_TEXT_SIZE];
        uint16_t port = 0;
        NatdSourceText(&sender, text, &port);
        *from = std::string(text) + ":" + std::to_string(port);
        return true;
    }

private:
    int m_fd = -1;
    sockaddr_storage m_bound = {};
    std::string m_text;
    uint16_t m_port = 0;
};

std::string At(const char *address, uint16_t port)
{
    return std::string(address) + ":" + std::to_string(port);
}

// Checks one answer: from the expected socket, cmd and seq word, and the source it reports; it
// carries no trailer, as the server's default has it.
void ExpectAnswer(Client &client, uint32_t seqWord, const std::string &from)
{
    Bytes answer;
    std::string sender;
    // A failed ASSERT ends this function and not the test that called it. A missing answer is
    // reported once, with the socket it was expected from, and the caller goes on.
    ASSERT_TRUE(client.receive(&answer, &sender)) << "no answer, expected from " << from;
    EXPECT_EQ(sender, from);
    ASSERT_GE(answer.size(), NAT_HEADER_SIZE);
    EXPECT_EQ(Word(answer, NAT_OFFSET_MAGIC), NAT_PROBE_MAGIC);
    EXPECT_EQ(Word(answer, NAT_OFFSET_CMD), uint32_t(NAT_CMD_RSP));
    EXPECT_EQ(Word(answer, NAT_OFFSET_SEQ), seqWord);
    bool hasTrailer = true;
    const std::string body = AnswerBody(answer, &hasTrailer);
    EXPECT_FALSE(hasTrailer) << "answers end at the body by default";
    NatClientAddr parsed = {};
    ASSERT_EQ(PaserNatRsp(body.c_str(), &parsed), 1) << body;
    // Nothing translates addresses on loopback, so the source that the server saw must be the very
    // address and port this client is bound to.
    EXPECT_EQ(parsed.address, client.address());
    EXPECT_EQ(parsed.port, client.port());
}

TEST(ServerDaemon, AnswersEachCommandFromTheRightSocket)
{
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "2"}))
        << server.process.err();
    Client client("127.0.0.1");
    const char *A = "127.0.0.1", *B = "127.0.0.2";
    const uint16_t P = server.port, Q = server.otherPort;
    struct Row {
        const char *to;
        uint16_t toPort;
        uint32_t cmd;
        std::string from;
    };
    // The table covers the four sockets with three commands each. The expected sender follows the
    // rule of NatdAnswerSocket: a map request is answered from where it arrived, change-port flips
    // the port, and change-ip-port flips both.
    const Row rows[] = {
        {A, P, NAT_CMD_MAP_REQ, At(A, P)},
        {A, Q, NAT_CMD_MAP_REQ, At(A, Q)},
        {B, P, NAT_CMD_MAP_REQ, At(B, P)},
        {B, Q, NAT_CMD_MAP_REQ, At(B, Q)},
        {A, P, NAT_CMD_CHANGE_PORT_REQ, At(A, Q)},
        {A, Q, NAT_CMD_CHANGE_PORT_REQ, At(A, P)},
        {B, P, NAT_CMD_CHANGE_PORT_REQ, At(B, Q)},
        {B, Q, NAT_CMD_CHANGE_PORT_REQ, At(B, P)},
        {A, P, NAT_CMD_CHANGE_IP_PORT_REQ, At(B, Q)},
        {A, Q, NAT_CMD_CHANGE_IP_PORT_REQ, At(B, P)},
        {B, P, NAT_CMD_CHANGE_IP_PORT_REQ, At(A, Q)},
        {B, Q, NAT_CMD_CHANGE_IP_PORT_REQ, At(A, P)},
    };
    uint32_t seqWord = 0x00010002;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.to) + ":" + std::to_string(row.toPort) + " cmd " +
                     std::to_string(row.cmd));
        client.send(Probe(row.cmd, seqWord), row.to, row.toPort);
        ExpectAnswer(client, seqWord, row.from);
        // Both halves of the word change with each row, from 0x00010002 to 0x00020003 and on, so a
        // late answer to an earlier row is not mistaken for the current one.
        seqWord += 0x00010001;
    }
    EXPECT_EQ(server.process.stop(), 0);
    // The statistics are read after the server has stopped, when its last figures are out. at()
    // throws if a name is missing instead of adding it with a 0.
    const auto stats = server.lastStats();
    EXPECT_EQ(stats.at("map"), 4u);
    EXPECT_EQ(stats.at("change-port"), 4u);
    EXPECT_EQ(stats.at("change-ip-port"), 4u);
    EXPECT_EQ(stats.at("answers"), 12u);
    EXPECT_NE(server.process.err().find("stopped"), std::string::npos);
}

TEST(ServerDaemon, MapInfoAndAnswerToPortAreAnsweredFromTheReceivingSocket)
{
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "2",
                                              "--answer-digest", "yes"}))
        << server.process.err();
    // Two sockets on one address: client sends each request, and otherPort is the port that the
    // answer-to-port requests name.
    Client client("127.0.0.1"), otherPort("127.0.0.1");
    const char *A = "127.0.0.1", *B = "127.0.0.2";
    const uint16_t P = server.port, Q = server.otherPort;
    struct Row {
        const char *to;
        uint16_t toPort;
        std::string other; // what the map-info answer names
    };
    const Row rows[] = {
        {A, P, At(B, Q)},
        {A, Q, At(B, P)},
        {B, P, At(A, Q)},
        {B, Q, At(A, P)},
    };
    uint32_t seqWord = 0x00050001;
    for (const Row &row : rows) {
        SCOPED_TRACE(At(row.to, row.toPort));
        // Padded, so that the longer answer fits.
        Bytes mapInfo = Request(NAT_CMD_MAP_INFO_REQ, std::string(120, ' '));
        write_be32(&mapInfo[NAT_OFFSET_SEQ], seqWord);
        client.send(mapInfo, row.to, row.toPort);
        Bytes answer;
        std::string from;
        ASSERT_TRUE(client.receive(&answer, &from));
        EXPECT_EQ(from, At(row.to, row.toPort));
        EXPECT_EQ(Word(answer, NAT_OFFSET_SEQ), seqWord);
        EXPECT_LE(answer.size(), mapInfo.size());
        bool hasTrailer = false;
        // The first colon separates address and port. That works because the addresses in these
        // rows are IPv4.
        const std::string otherAddress = row.other.substr(0, row.other.find(':'));
        const std::string otherPortText = row.other.substr(row.other.find(':') + 1);
        EXPECT_EQ(AnswerBody(answer, &hasTrailer),
                  "<Response><Client Address=\"127.0.0.1\" Port=\"" +
                      std::to_string(client.port()) + "\"/><Other Address=\"" + otherAddress +
                      "\" Port=\"" + otherPortText + "\"/></Response>");
        EXPECT_TRUE(hasTrailer);

        // Sent by one socket, answered to another port of the same address, from the socket that
        // received it, reporting the sender.
        client.send(AnswerToPort(otherPort.port(), seqWord + 1), row.to, row.toPort);
        ASSERT_TRUE(otherPort.receive(&answer, &from));
        EXPECT_EQ(from, At(row.to, row.toPort));
        EXPECT_EQ(Word(answer, NAT_OFFSET_SEQ), seqWord + 1);
        NatClientAddr parsed = {};
        ASSERT_EQ(PaserNatRsp(AnswerBody(answer, &hasTrailer).c_str(), &parsed), 1);
        EXPECT_STREQ(parsed.address, "127.0.0.1");
        // The body has to name the port of client, which sent the request, and not that of
        // otherPort, where the answer arrived.
        EXPECT_EQ(parsed.port, client.port());
        // Each pass uses two sequence words, seqWord and seqWord + 1, so the step of 2 in the low
        // half keeps them from being used again.
        seqWord += 0x00010002;
    }
    // Nothing came back to the sender of the answer-to-port requests.
    Bytes stray;
    std::string from;
    // Waiting 200 ms gives a misdirected answer time to arrive. The map-info answers have been
    // read by now, so a datagram found here would be a stray.
    EXPECT_FALSE(client.receive(&stray, &from, 200));
    EXPECT_EQ(server.process.stop(), 0);
    auto stats = server.lastStats();
    EXPECT_EQ(stats["map-info"], 4u);
    EXPECT_EQ(stats["answer-to-port"], 4u);
    EXPECT_EQ(stats["answers"], 8u);
}

TEST(ServerDaemon, OtherAddressAnswersNeverTrailOtherPortAnswers)
{
    // A burst as the library sends it: each change-ip-port request before a change-port one.
    // However the server batches, the other port's answer must not overtake the other address's,
    // or a client takes a full cone for a restricted one.
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "1"}))
        << server.process.err();
    Client client("127.0.0.1");
    constexpr uint32_t kPairs = 20;
    for (uint32_t pair = 0; pair < kPairs; ++pair) {
        // Within a pair the change-ip-port request has the odd number and the change-port one the
        // even number that follows: pair 0 uses 1 and 2, pair 1 uses 3 and 4. The sequence word of
        // an answer thus tells which request it belongs to.
        client.send(Probe(NAT_CMD_CHANGE_IP_PORT_REQ, 2 * pair + 1), "127.0.0.1", server.port);
        client.send(Probe(NAT_CMD_CHANGE_PORT_REQ, 2 * pair + 2), "127.0.0.1", server.port);
    }
    std::map<uint32_t, size_t> position;
    Bytes answer;
    std::string sender;
    // The size of the map serves as arrival number. Whether it is read before or after the new
    // entry is added, the numbers rise with each new answer, and the comparison below needs no
    // more than that.
    while (position.size() < 2 * kPairs && client.receive(&answer, &sender, 2000))
        position[Word(answer, NAT_OFFSET_SEQ)] = position.size();
    // A missing answer must be caught before the comparison, because operator[] would put a 0 in
    // its place and make the order look right or wrong by accident.
    ASSERT_EQ(position.size(), 2 * kPairs);
    for (uint32_t pair = 0; pair < kPairs; ++pair)
        EXPECT_LT(position[2 * pair + 1], position[2 * pair + 2]) << "pair " << pair;
    EXPECT_EQ(server.process.stop(), 0);
}

TEST(ServerDaemon, InvalidRequestsGetNoAnswerAndAreCountedByKind)
{
    ProbeServer server;
    // One worker, so that the valid request sent last is read after all the others.
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "1"}))
        << server.process.err();
    Client client("127.0.0.1");
    const Bytes map = Probe(NAT_CMD_MAP_REQ);
    const size_t bodyLen = map.size() - NAT_HEADER_SIZE - NAT_DIGEST_TEXT_SIZE;
    Bytes tooLong = Request(NAT_CMD_MAP_REQ, std::string(NAT_MAX_BODY_SIZE, 'x'));
    tooLong.resize(1500, 'x');
    const std::pair<const char *, Bytes> invalid[] = {
        {"invalid-short", Cut(map, 40)},
        {"invalid-oversize", tooLong},
        {"invalid-magic", WithWord(map, NAT_OFFSET_MAGIC, 0)},
        {"invalid-fixed-word", WithWord(map, NAT_OFFSET_FIXED_WORD, 0x02000000)},
        {"invalid-body-length", WithWord(map, NAT_OFFSET_BODY_LEN, uint32_t(bodyLen + 1))},
        {"invalid-body-length", WithWord(map, NAT_OFFSET_BODY_LEN, uint32_t(bodyLen - 1))},
        {"invalid-digest", Changed(map, map.size() - 1, '#')},
        {"invalid-command", WithWord(map, NAT_OFFSET_CMD, 0x819)},
        {"invalid-answer-port", AnswerToPort(0)},
        {"invalid-answer-port", AnswerToPort(0x10000 | server.port)},
        {"invalid-command", WithWord(map, NAT_OFFSET_CMD, NAT_CMD_RSP)},
    };
    for (const auto &request : invalid)
        client.send(request.second, "127.0.0.1", server.port);
    client.send(Probe(NAT_CMD_MAP_REQ, 0x77), "127.0.0.1", server.port);
    // The first datagram to come back is the answer to the valid request.
    ExpectAnswer(client, 0x77, At("127.0.0.1", server.port));

    EXPECT_EQ(server.process.stop(), 0);
    auto stats = server.lastStats();
    std::map<std::string, uint64_t> expected;
    for (const auto &request : invalid)
        ++expected[request.first];
    for (const auto &kind : expected)
        EXPECT_EQ(stats[kind.first], kind.second) << kind.first;
    EXPECT_EQ(stats["answers"], 1u);
    EXPECT_EQ(stats["map"], 1u);
}

TEST(ServerDaemon, PairRendezvousBetweenTwoClients)
{
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-t", "2"}))
        << server.process.err();
    Client first("127.0.0.1"), second("127.0.0.1"), third("127.0.0.1");
    const uint64_t session = 0xfeedfacecafef00dULL;
    Bytes answer;
    std::string from;
    first.send(PairRequest(NAT_CMD_PAIR_REGISTER_REQ, session, "one"), "127.0.0.1", server.port);
    ASSERT_TRUE(first.receive(&answer, &from));
    EXPECT_FALSE(PairAnswerOf(answer).hasPeer);
    second.send(PairRequest(NAT_CMD_PAIR_REGISTER_REQ, session, "two"), "127.0.0.1", server.port);
    ASSERT_TRUE(second.receive(&answer, &from));
    EXPECT_EQ(from, At("127.0.0.1", server.port));
    NatPairAnswer seen = PairAnswerOf(answer);
    ASSERT_TRUE(seen.hasPeer);
    EXPECT_EQ(seen.peer.port, first.port());
    EXPECT_STREQ(seen.data, "one");
    first.send(PairRequest(NAT_CMD_PAIR_FETCH_REQ, session), "127.0.0.1", server.port);
    ASSERT_TRUE(first.receive(&answer, &from));
    seen = PairAnswerOf(answer);
    ASSERT_TRUE(seen.hasPeer);
    EXPECT_EQ(seen.peer.port, second.port());
    EXPECT_STREQ(seen.data, "two");
    third.send(PairRequest(NAT_CMD_PAIR_REGISTER_REQ, session, "three"), "127.0.0.1", server.port);
    EXPECT_FALSE(third.receive(&answer, &from, 300)) << "a third host is refused";
}

TEST(ServerDaemon, WithoutAlternateAddressChangeIpPortIsNotAnswered)
{
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-t", "1"}))
        << server.process.err();
    Client client("127.0.0.1");
    client.send(Probe(NAT_CMD_CHANGE_IP_PORT_REQ, 5), "127.0.0.1", server.port);
    client.send(Probe(NAT_CMD_CHANGE_PORT_REQ, 6), "127.0.0.1", server.port);
    // The answer with number 6 has to arrive first. The single worker reads number 5 earlier, so
    // an answer to it would have come ahead and failed this check.
    ExpectAnswer(client, 6, At("127.0.0.1", server.otherPort));
    EXPECT_EQ(server.process.stop(), 0);
    EXPECT_NE(server.process.err().find("no alternate address"), std::string::npos);
    auto stats = server.lastStats();
    // The refused request is counted twice over, by its kind and under no-alternate, but not as an
    // answer.
    EXPECT_EQ(stats["change-ip-port"], 1u);
    EXPECT_EQ(stats["no-alternate"], 1u);
    EXPECT_EQ(stats["answers"], 1u);
}

TEST(ServerDaemon, AnswersOverIpv6)
{
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "::1", "-t", "2"})) << server.process.err();
    Client client("::1");
    ASSERT_EQ(client.address(), "::1");
    client.send(Probe(NAT_CMD_MAP_REQ, 11), "::1", server.port);
    ExpectAnswer(client, 11, At("::1", server.port));
    client.send(Probe(NAT_CMD_CHANGE_PORT_REQ, 12), "::1", server.port);
    // No alternate address is given, yet the second port is still served, so change-port works
    // over IPv6 too.
    ExpectAnswer(client, 12, At("::1", server.otherPort));
    // SIGINT must end the server as cleanly as the default signal of stop, with status 0.
    EXPECT_EQ(server.process.stop(SIGINT), 0);
}

// A STUN answer received by client: from the expected socket, the request's transaction, and the
// client's own address as XOR-MAPPED-ADDRESS (MAPPED-ADDRESS for RFC 3489).
StunMessage ExpectStunAnswer(Client &client, const StunAsk &ask, const std::string &from,
                             uint16_t mappedPort)
{
    Bytes answer;
    std::string sender;
    StunMessage message = {};
    EXPECT_TRUE(client.receive(&answer, &sender)) << "no answer, expected from " << from;
    EXPECT_EQ(sender, from);
    EXPECT_EQ(StunParse(answer.data(), answer.size(), &message), STUN_PARSE_OK);
    EXPECT_EQ(memcmp(message.transaction, ask.classic ? kStunClassicTransaction : kStunTransaction,
                     STUN_TRANSACTION_SIZE),
              0);
    if (message.type == STUN_BINDING_SUCCESS) {
        const StunAddress &mapped = ask.classic ? message.mappedAddress : message.xorMappedAddress;
        EXPECT_TRUE(SameStunAddress(mapped, StunAt(client.address().c_str(), mappedPort))) << from;
    }
    return message;
}

TEST(ServerDaemon, AnswersStunFromTheRightSocketBesideProbes)
{
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "2"}))
        << server.process.err();
    Client client("127.0.0.1"), other("127.0.0.1");
    const char *A = "127.0.0.1", *B = "127.0.0.2";
    const uint16_t P = server.port, Q = server.otherPort;
    const uint32_t IP = STUN_CHANGE_IP, PORT = STUN_CHANGE_PORT;
    struct Row {
        const char *to;
        uint16_t toPort;
        StunAsk ask;
        std::string from;
        std::string other; // OTHER-ADDRESS, or CHANGED-ADDRESS for RFC 3489
    };
    const Row rows[] = {
        {A, P, {}, At(A, P), At(B, Q)},
        {B, Q, {}, At(B, Q), At(A, P)},
        {A, P, {true}, At(A, P), At(B, Q)},
        {A, Q, {false, IP | PORT}, At(B, P), At(B, P)},
        {A, P, {false, IP}, At(B, P), At(B, Q)},
        {B, P, {false, PORT}, At(B, Q), At(A, Q)},
        {A, P, {true, IP | PORT}, At(B, Q), At(B, Q)},
        {A, P, {false, 0, 0, 64, 0, true}, At(A, P), At(B, Q)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.to) + ":" + std::to_string(row.toPort) + " change " +
                     std::to_string(row.ask.change) + (row.ask.classic ? " rfc 3489" : ""));
        const Bytes request = StunRequest(row.ask);
        client.send(request, row.to, row.toPort);
        const StunMessage answer = ExpectStunAnswer(client, row.ask, row.from, client.port());
        const StunAddress &named = row.ask.classic ? answer.changedAddress : answer.otherAddress;
        char text[NATD_ADDRESS_TEXT_SIZE];
        inet_ntop(AF_INET, named.address, text, sizeof text);
        EXPECT_EQ(std::string(text) + ":" + std::to_string(named.port), row.other);
        if (!row.ask.classic) {
            inet_ntop(AF_INET, answer.responseOrigin.address, text, sizeof text);
            EXPECT_EQ(std::string(text) + ":" + std::to_string(answer.responseOrigin.port),
                      row.from);
        }
        if (row.ask.padding != 0) {
            EXPECT_EQ(answer.present & STUN_HAS_FINGERPRINT, uint32_t(STUN_HAS_FINGERPRINT));
        }
    }
    // RESPONSE-PORT: the answer goes to the named port of the request's own address.
    const StunAsk toOther = {false, 0, other.port()};
    client.send(StunRequest(toOther), A, P);
    ExpectStunAnswer(other, toOther, At(A, P), client.port());
    // A 420 names the attribute; a malformed message and a probe beside them.
    const StunAsk unknown = {false, IP, 0, 0, 0x7777};
    client.send(StunRequest(unknown), A, P);
    const StunMessage error = ExpectStunAnswer(client, unknown, At(A, P), client.port());
    EXPECT_EQ(error.type, STUN_BINDING_ERROR);
    EXPECT_EQ(error.errorCode, STUN_ERROR_UNKNOWN_ATTRIBUTE);
    EXPECT_EQ(error.unknownAttributes[0], 0x7777);
    Bytes malformed = StunRequest({false, 0, 0, 0, 0, true});
    malformed.back() ^= 1;
    client.send(malformed, A, P);
    client.send(Probe(NAT_CMD_MAP_REQ, 0x55), A, P);
    ExpectAnswer(client, 0x55, At(A, P));

    EXPECT_EQ(server.process.stop(), 0);
    auto stats = server.lastStats();
    EXPECT_EQ(stats["stun-binding"], 3u);
    EXPECT_EQ(stats["stun-binding-rfc3489"], 1u);
    EXPECT_EQ(stats["stun-change-request"], 4u);
    EXPECT_EQ(stats["stun-response-port"], 1u);
    EXPECT_EQ(stats["stun-unknown-attribute"], 1u);
    EXPECT_EQ(stats["stun-invalid-fingerprint"], 1u);
    EXPECT_EQ(stats["stun-answered"], 10u);
    EXPECT_EQ(stats["map"], 1u);
    EXPECT_EQ(stats["answers"], 11u);
}

TEST(ServerDaemon, StunWithoutAlternateAddressAndSwitchedOff)
{
    {
        ProbeServer server;
        ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "::1", "-t", "1"})) << server.process.err();
        Client client("::1");
        client.send(StunRequest({false, STUN_CHANGE_IP}), "::1", server.port);
        const StunAsk changePort = {false, STUN_CHANGE_PORT};
        client.send(StunRequest(changePort), "::1", server.port);
        // The change-IP request got nothing: the first answer is the change-port one, and it
        // names nothing of behaviour discovery.
        const StunMessage answer =
            ExpectStunAnswer(client, changePort, At("::1", server.otherPort), client.port());
        EXPECT_EQ(answer.present, uint32_t(STUN_HAS_XOR_MAPPED_ADDRESS));
        EXPECT_EQ(server.process.stop(), 0);
        auto stats = server.lastStats();
        EXPECT_EQ(stats["no-alternate"], 1u);
        EXPECT_EQ(stats["stun-change-request"], 2u);
    }
    {
        ProbeServer server;
        ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-t", "1", "--stun", "no"}))
            << server.process.err();
        Client client("127.0.0.1");
        client.send(StunRequest({}), "127.0.0.1", server.port);
        client.send(Probe(NAT_CMD_MAP_REQ, 0x66), "127.0.0.1", server.port);
        ExpectAnswer(client, 0x66, At("127.0.0.1", server.port));
        EXPECT_EQ(server.process.stop(), 0);
        auto stats = server.lastStats();
        EXPECT_EQ(stats["invalid-short"], 1u);
        EXPECT_EQ(stats["stun-binding"], 0u);
        EXPECT_NE(server.process.err().find("stun: off"), std::string::npos);
    }
}

// coturn's STUN client, when installed (package coturn), reads natprobed's answers to a plain
// Binding request, a change of address and port, and a padded one.
TEST(ServerDaemon, CoturnStunClientReadsTheAnswers)
{
    const char *client = "/usr/bin/turnutils_stunclient";
    if (access(client, X_OK) != 0)
        GTEST_SKIP() << client << " is not installed (package coturn)";
    // The client binds the port after its first one for a second socket; when another process
    // holds that port it gives up, and a fresh server and client try again.
    std::unique_ptr<ProbeServer> started;
    std::unique_ptr<ChildProcess> stunclient;
    for (int attempt = 0; attempt < 3; attempt++) {
        started = std::make_unique<ProbeServer>();
        ASSERT_TRUE(
            started->start(NATPROBED_PATH, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "1"}))
            << started->process.err();
        stunclient = std::make_unique<ChildProcess>();
        ASSERT_TRUE(stunclient->start({client, "-p", std::to_string(started->port), "127.0.0.1"}));
        const int exitCode = stunclient->wait(20000);
        if (exitCode == 0 ||
            stunclient->err().find("Address already in use") == std::string::npos) {
            EXPECT_EQ(exitCode, 0) << stunclient->err();
            break;
        }
    }
    ProbeServer &server = *started;
    const std::string &out = stunclient->out();
    const std::string primary = At("127.0.0.1", server.port);
    const std::string diagonal = At("127.0.0.2", server.otherPort);
    const size_t second = out.find("RFC 5780 response 2");
    ASSERT_NE(second, std::string::npos) << out;
    const std::string first = out.substr(0, second), changed = out.substr(second);
    EXPECT_NE(first.find("Response origin: : " + primary), std::string::npos) << out;
    EXPECT_NE(first.find("Other addr: : " + diagonal), std::string::npos) << out;
    EXPECT_NE(first.find("UDP reflexive addr: 127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(changed.find("Response origin: : " + diagonal), std::string::npos) << out;
    EXPECT_EQ(server.process.stop(), 0);
    auto stats = server.lastStats();
    // The third, padded to some 1500 bytes to test fragmentation, is answered too.
    EXPECT_NE(out.find("RFC 5780 response 3"), std::string::npos) << out;
    EXPECT_EQ(stats["stun-binding"], 1u);
    EXPECT_EQ(stats["stun-change-request"], 2u);
    EXPECT_EQ(stats["answers"], 3u);
}

TEST(ServerDaemon, StunAmplificationCapFromTheCommandLine)
{
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "1",
                                              "--stun-max-amplification", "2"}))
        << server.process.err();
    Client client("127.0.0.1");
    client.send(StunRequest({}), "127.0.0.1", server.port);
    Bytes answer;
    std::string from;
    ASSERT_TRUE(client.receive(&answer, &from));
    EXPECT_EQ(answer.size(), 32u) << "XOR-MAPPED-ADDRESS alone fits 2 x 20 bytes";
    EXPECT_EQ(server.process.stop(), 0);
    EXPECT_NE(server.process.err().find("at most 2.00 times its request"), std::string::npos)
        << server.process.err();
}

TEST(ServerDaemon, SpreadsClientsOverWorkers)
{
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "4"}))
        << server.process.err();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 32; ++i)
        clients.emplace_back(new Client("127.0.0.1"));
    // Each request goes out before the first answer is read, so the 32 source ports are pending
    // together. The sequence word, 100 plus the client's index, shows whether a worker answered
    // the wrong client.
    for (int i = 0; i < 32; ++i)
        clients[i]->send(Probe(NAT_CMD_CHANGE_IP_PORT_REQ, uint32_t(100 + i)), "127.0.0.1",
                         server.port);
    for (int i = 0; i < 32; ++i)
        ExpectAnswer(*clients[i], uint32_t(100 + i), At("127.0.0.2", server.otherPort));
    EXPECT_EQ(server.process.stop(), 0);
    EXPECT_EQ(server.lastStats()["answers"], 32u);
}

TEST(ServerDaemon, RateLimitPerSourceAddress)
{
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-t", "1", "--rate-limit", "3"}))
        << server.process.err();
    Client flooder("127.0.0.1");
    for (int i = 0; i < 10; ++i)
        flooder.send(Probe(NAT_CMD_MAP_REQ, uint32_t(i)), "127.0.0.1", server.port);
    // Sources of their own, read after the flood by the one worker: each has its own bucket.
    Client second("127.0.0.9"), third("127.0.0.10");
    second.send(Probe(NAT_CMD_MAP_REQ, 50), "127.0.0.1", server.port);
    third.send(Probe(NAT_CMD_MAP_REQ, 51), "127.0.0.1", server.port);
    Bytes answer;
    std::string from;
    EXPECT_TRUE(second.receive(&answer, &from, 5000));
    EXPECT_TRUE(third.receive(&answer, &from, 5000));
    int flooderAnswers = 0;
    // A timeout of 0 is enough here: one worker reads in order, and second and third already have
    // their answers, so the answers to the flood have been sent before.
    while (flooder.receive(&answer, &from, 0))
        ++flooderAnswers;
    // Three at once, and one more only if sending the flood took a third of a second.
    EXPECT_GE(flooderAnswers, 3);
    EXPECT_LE(flooderAnswers, 4);
    EXPECT_EQ(server.process.stop(), 0);
    EXPECT_NE(server.process.err().find("rate limit: 3 requests per second"), std::string::npos);
    auto stats = server.lastStats();
    // Ten from the flood and one from each of the other two. A limited request still counts as a
    // map request, and each one must end up as either an answer or a rate-limited count.
    EXPECT_EQ(stats["map"], 12u);
    EXPECT_EQ(stats["answers"] + stats["rate-limited"], 12u);
}

TEST(ServerDaemon, AnswerDigestAndIpv6PrefixOptions)
{
    ProbeServer server;
    // The last --answer-digest counts.
    ASSERT_TRUE(server.start(NATPROBED_PATH,
                             {"-a", "::1", "-t", "1", "--answer-digest", "yes", "--answer-digest",
                              "no", "--rate-limit", "2", "--rate-limit-ipv6-prefix", "128"}))
        << server.process.err();
    Client client("::1");
    client.send(Probe(NAT_CMD_MAP_REQ, 21), "::1", server.port);
    Bytes answer;
    std::string from;
    ASSERT_TRUE(client.receive(&answer, &from));
    bool hasTrailer = true;
    const std::string body = AnswerBody(answer, &hasTrailer);
    EXPECT_EQ(answer.size(), NAT_HEADER_SIZE + body.size()) << "no trailer";
    NatClientAddr parsed = {};
    ASSERT_EQ(PaserNatRsp(body.c_str(), &parsed), 1);
    EXPECT_EQ(parsed.port, client.port());
    EXPECT_EQ(server.process.stop(), 0);
    // The log line shows that both options reached the limiter: the rate of 2, and /128 in place
    // of the default prefix.
    EXPECT_NE(server.process.err().find("rate limit: 2 requests per second per source address "
                                        "(IPv6: per /128 prefix)"),
              std::string::npos)
        << server.process.err();
}

TEST(ServerDaemon, RefusesPortsAnotherProcessHolds)
{
    // Also a socket with SO_REUSEPORT: the server must not join its group.
    for (const int reusePort : {0, 1}) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reusePort, sizeof reusePort);
        sockaddr_storage address = Source("127.0.0.1", 0);
        socklen_t length = sizeof(sockaddr_in);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), length), 0);
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        char text[NATD_ADDRESS_TEXT_SIZE];
        uint16_t port = 0;
        NatdSourceText(&address, text, &port);
        ChildProcess process;
        ASSERT_TRUE(process.start(
            {NATPROBED_PATH, "-a", "127.0.0.1", "-p", std::to_string(port), "-q", "0"}));
        EXPECT_EQ(process.wait(10000), 4) << process.err();
        // The holder is named, so that the operator knows whom to ask: by the name the system
        // gives this process (under an emulator, the emulator's).
        std::ifstream comm("/proc/self/comm");
        std::string name;
        std::getline(comm, name);
        EXPECT_NE(process.err().find("Address already in use; pid " + std::to_string(getpid()) +
                                     " (" + name + ") holds it: stop that process"),
                  std::string::npos)
            << process.err();
        close(fd);
    }
}

TEST(ServerDaemon, CommandLineErrorsAndExitCodes)
{
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        const char *says;
    };
    const Row rows[] = {
        {{"--bogus"}, 2, "unknown option"},
        {{"-p"}, 2, "needs a value"},
        {{"-p", "65536"}, 2, "not a port"},
        {{"-q", "-1"}, 2, "not a port"},
        {{"-t", "0"}, 2, "not a thread count"},
        {{"--rate-limit", "x"}, 2, "not a rate"},
        {{"-a", "localhost"}, 2, "not a numeric"},
        {{"-a", "0.0.0.0"}, 2, "the wildcard address '0.0.0.0' cannot serve"},
        {{"-a", "::"}, 2, "the wildcard address '::' cannot serve"},
        {{"-a", "127.0.0.1", "-b", "0.0.0.0"}, 2, "the wildcard address '0.0.0.0' cannot serve"},
        {{"-a", "::1", "-b", "0::0"}, 2, "the wildcard address '0::0' cannot serve"},
        {{"--rate-limit-ipv6-prefix", "31"}, 2, "not an IPv6 prefix length (32 to 128)"},
        {{"--rate-limit-ipv6-prefix", "129"}, 2, "not an IPv6 prefix length"},
        {{"--rate-limit-ipv6-prefix", "/64"}, 2, "not an IPv6 prefix length"},
        {{"--answer-digest", "maybe"}, 2, "not yes or no"},
        {{"--answer-digest"}, 2, "needs a value"},
        {{"--stun", "maybe"}, 2, "not yes or no"},
        {{"--stun-max-amplification", "0.99"}, 2, "not an amplification factor"},
        {{"--stun-max-amplification", "100.01"}, 2, "not an amplification factor"},
        {{"--stun-max-amplification", "2.555"}, 2, "not an amplification factor"},
        {{"--stun-max-amplification", "2."}, 2, "not an amplification factor"},
        {{"--stun-max-amplification", "x"}, 2, "not an amplification factor"},
        {{"-a", "127.0.0.1", "-b", "::1"}, 2, "family"},
        {{"-a", "127.0.0.1", "-b", "127.0.0.1"}, 2, "is the primary"},
        {{"-p", "4000", "-q", "4000"}, 2, "alternate port is the primary"},
        {{"extra"}, 2, "unexpected argument"},
        {{"-a", "192.0.2.1", "-p", "0", "-q", "0"},
         5,
         "cannot bind 192.0.2.1:0: Cannot assign requested address: not an address of this host"},
        {{"-a", "127.0.0.1", "-p", "0", "-q", "0", "--metrics-file", "/nonexistent/dir/x.prom"},
         2,
         "cannot write the metrics file /nonexistent/dir/x.prom in /nonexistent/dir: No such file "
         "or directory"},
        {{"-a", "127.0.0.1", "-p", "0", "-q", "0", "--metrics-file", "/dev/null/x.prom"},
         2,
         "in /dev/null: Not a directory"},
        {{"-a", "127.0.0.1", "-p", "0", "-q", "0", "--metrics-file", "/tmp/"},
         2,
         "needs the path of a file"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> argv = {NATPROBED_PATH};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        ChildProcess process;
        ASSERT_TRUE(process.start(argv));
        EXPECT_EQ(process.wait(10000), row.exitCode) << row.args[0];
        EXPECT_NE(process.err().find(row.says), std::string::npos) << process.err();
    }
    ChildProcess version;
    ASSERT_TRUE(version.start({NATPROBED_PATH, "--version"}));
    EXPECT_EQ(version.wait(10000), 0);
    EXPECT_EQ(version.out(), std::string("natprobed ") + NATPROBE_VERSION + "\n");
}

// ---- Options, configuration file and reload ----

void WriteFile(const std::string &path, const std::string &text)
{
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    fputs(text.c_str(), file);
    fclose(file);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    // A file that cannot be opened gives an empty text and no error. Callers that wait for a file
    // to appear can therefore simply try again.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ServerOptions, ConfigFileLinesAndTheirErrors)
{
    struct Row {
        const char *text;
        const char *error; // null: the file is read
    };
    const Row rows[] = {
        {"# natprobed\n\naddress = 127.0.0.5\nrate-limit=20\n  stats-interval =  7 \n"
         "print-ports = yes\nmetrics-listen = [::1]:9100\n",
         nullptr},
        {"rate-limit = x\n", ":1: not a rate"},
        {"# first\nbogus = 1\n", ":2: unknown setting 'bogus'"},
        {"port = 1\naddress\n", ":2: not a line 'name = value'"},
        {"config = other.conf\n", ":1: unknown setting 'config'"},
        {"print-ports = maybe\n", ":1: print-ports takes yes or no"},
        {"metrics-listen = 127.0.0.1\n", ":1: not a numeric ADDR:PORT"},
        {"metrics-interval = 0\n", ":1: not a metrics interval"},
        {"threads = 2\nthreads = 0\n", ":2: not a thread count"},
    };
    TempDir dir;
    const std::string path = dir.file("natprobed.conf");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        WriteFile(path, row.text);
        NatdCommandLine commandLine;
        commandLine.configFile = path;
        NatdOptions options;
        // 99 is a marker that no row sets. A file that loads replaces it with 20. A refused file
        // must leave it, even if good lines came before the bad one.
        options.rateLimit = 99;
        std::string error;
        const bool loaded = NatdLoadOptions(commandLine, &options, &error);
        if (row.error == nullptr) {
            ASSERT_TRUE(loaded) << error;
            EXPECT_EQ(options.primaryText, "127.0.0.5");
            EXPECT_EQ(options.rateLimit, 20u);
            EXPECT_EQ(options.statsInterval, 7u);
            EXPECT_TRUE(options.printPorts);
            EXPECT_EQ(options.metricsListen, "[::1]:9100");
            EXPECT_EQ(options.port, 3478u) << "a setting the file leaves out keeps its default";
        } else {
            EXPECT_FALSE(loaded);
            // The message starts with the path of the file, followed by the line number and the
            // reason.
            EXPECT_EQ(error.find(path), 0u) << error;
            EXPECT_NE(error.find(row.error), std::string::npos) << error;
            EXPECT_EQ(options.rateLimit, 99u) << "a refused file changes nothing";
        }
    }
    NatdCommandLine missing;
    missing.configFile = dir.file("absent.conf");
    NatdOptions options;
    std::string error;
    EXPECT_FALSE(NatdLoadOptions(missing, &options, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

TEST(ServerOptions, CommandLineOverridesTheConfigFile)
{
    TempDir dir;
    const std::string path = dir.file("natprobed.conf");
    WriteFile(path, "rate-limit = 20\nthreads = 3\nalternate-port = 4000\n");
    // --config stands between two options that override the file. Both must win, so the place of
    // --config on the command line does not matter.
    std::vector<std::string> args = {"natprobed", "--rate-limit", "5",   "--config",
                                     path,        "-q",           "4001"};
    std::vector<char *> argv;
    // argv holds pointers into the strings of args, so that vector must not change after this
    // loop.
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    NatdCommandLine commandLine;
    std::string error;
    ASSERT_EQ(NatdParseCommandLine(int(argv.size()), argv.data(), &commandLine, &error), NATD_RUN)
        << error;
    EXPECT_EQ(commandLine.configFile, path);
    NatdOptions options;
    ASSERT_TRUE(NatdLoadOptions(commandLine, &options, &error)) << error;
    EXPECT_EQ(options.rateLimit, 5u);
    EXPECT_EQ(options.otherPort, 4001u);
    // The command line does not mention the thread count, so the value from the file remains.
    EXPECT_EQ(options.threads, 3u);
}

// The configuration file that the package ships: it parses, it turns the rate limit on and names
// no address (so that the unit does not start), and each of its commented settings parses too
// once uncommented, so that its examples stay right.
TEST(ServerOptions, TheShippedConfigFileAndEachOfItsExamplesParse)
{
    std::vector<NatdSetting> settings;
    std::string error;
    ASSERT_TRUE(NatdReadConfigFile(NATPROBED_CONF_PATH, &settings, &error)) << error;
    NatdCommandLine commandLine;
    commandLine.configFile = NATPROBED_CONF_PATH;
    NatdOptions options;
    ASSERT_TRUE(NatdLoadOptions(commandLine, &options, &error)) << error;
    EXPECT_EQ(options.rateLimit, 200u);
    for (const NatdSetting &setting : settings)
        EXPECT_NE(setting.name, "address");

    TempDir dir;
    const std::string examples = dir.file("examples.conf");
    std::ifstream shipped(NATPROBED_CONF_PATH);
    std::string line, uncommented;
    int count = 0;
    while (std::getline(shipped, line)) {
        // "#name = value", not a comment of words.
        if (line.size() > 1 && line[0] == '#' && islower(static_cast<unsigned char>(line[1])) &&
            line.find(" = ") != std::string::npos) {
            uncommented += line.substr(1) + "\n";
            ++count;
        }
    }
    EXPECT_GE(count, 10);
    WriteFile(examples, uncommented);
    EXPECT_TRUE(NatdReadConfigFile(examples, &settings, &error)) << error << "\n" << uncommented;
}

TEST(ServerOptions, StunSettingsFromTheConfigFileIntoTheConfiguration)
{
    TempDir dir;
    const std::string path = dir.file("natprobed.conf");
    WriteFile(path, "stun = no\nstun-max-amplification = 2.5\n");
    NatdCommandLine commandLine;
    commandLine.configFile = path;
    NatdOptions options;
    std::string error;
    ASSERT_TRUE(NatdLoadOptions(commandLine, &options, &error)) << error;
    NatdConfig config;
    sockaddr_storage listen;
    ASSERT_TRUE(NatdValidateOptions(options, &config, &listen, &error)) << error;
    EXPECT_FALSE(config.stun);
    EXPECT_EQ(config.stunMaxAmplification, 250u);
    const NatdOptions defaults;
    EXPECT_TRUE(defaults.stun);
    EXPECT_EQ(defaults.stunMaxAmplification, 0u);
    // Whole numbers, one decimal, two decimals, and 0 for no cap.
    const std::pair<const char *, uint32_t> factors[] = {
        {"1", 100}, {"1.5", 150}, {"2.80", 280}, {"100", 10000}, {"0", 0}};
    for (const auto &factor : factors) {
        WriteFile(path, std::string("stun-max-amplification = ") + factor.first + "\n");
        ASSERT_TRUE(NatdLoadOptions(commandLine, &options, &error)) << factor.first << error;
        EXPECT_EQ(options.stunMaxAmplification, factor.second) << factor.first;
    }
}

TEST(ServerOptions, OnlyTheRateLimitAndTheIntervalsChangeWhileRunning)
{
    struct Row {
        const char *setting;
        std::function<void(NatdOptions *)> change;
        const char *blocker; // empty: can be taken over
    };
    const Row rows[] = {
        {"rate-limit", [](NatdOptions *o) { o->rateLimit = 7; }, ""},
        {"stats-interval", [](NatdOptions *o) { o->statsInterval = 60; }, ""},
        {"metrics-interval", [](NatdOptions *o) { o->metricsInterval = 5; }, ""},
        {"address", [](NatdOptions *o) { o->primaryText = "127.0.0.2"; }, "address"},
        {"alternate-address", [](NatdOptions *o) { o->haveAlternate = true; }, "alternate-address"},
        {"port", [](NatdOptions *o) { o->port = 1; }, "port"},
        {"alternate-port", [](NatdOptions *o) { o->otherPort = 1; }, "alternate-port"},
        {"threads", [](NatdOptions *o) { o->threads = 2; }, "threads"},
        {"metrics-listen", [](NatdOptions *o) { o->metricsListen = "127.0.0.1:1"; },
         "metrics-listen"},
        {"metrics-file", [](NatdOptions *o) { o->metricsFile = "x.prom"; }, "metrics-file"},
        {"stun", [](NatdOptions *o) { o->stun = false; }, "stun"},
        {"stun-max-amplification", [](NatdOptions *o) { o->stunMaxAmplification = 150; },
         "stun-max-amplification"},
    };
    for (const Row &row : rows) {
        NatdOptions running, loaded;
        row.change(&loaded);
        EXPECT_EQ(NatdFixedSettingChanged(running, loaded), row.blocker) << row.setting;
    }
}

// ---- Metrics ----

// The samples of an exposition by their name with labels, and the families that have both a
// HELP and a TYPE line before their first sample.
struct Exposition {
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    std::vector<std::string> undeclared;
};

Exposition ParseExposition(const std::string &text)
{
    Exposition parsed;
    std::set<std::string> helped;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, name, type;
        words >> first;
        if (first == "#") {
            words >> type >> name;
            if (type == "HELP")
                helped.insert(name);
            else if (type == "TYPE" && helped.count(name) != 0)
                words >> parsed.types[name];
            continue;
        }
        double value = 0;
        // Words are split at white space, so the name with its labels must contain no space.
        words >> value;
        parsed.samples[first] = value;
        // The family is the part before the brace. Without labels find returns npos and substr
        // gives the whole name.
        const std::string family = first.substr(0, first.find('{'));
        if (parsed.types.count(family) == 0)
            parsed.undeclared.push_back(first);
    }
    return parsed;
}

TEST(ServerMetrics, EveryCounterWithItsHelpAndType)
{
    NatdMetrics metrics = {};
    uint64_t words[sizeof(NatdCounters) / sizeof(uint64_t)];
    for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i)
        words[i] = 1000 + i;
    memcpy(&metrics.counters, words, sizeof words);
    metrics.uptimeSeconds = 12.5;
    metrics.workers = 3;
    metrics.rateLimitSources = NatdRateLimiter::CAPACITY;
    metrics.pairSessions = 7;
    const Exposition parsed = ParseExposition(NatdFormatMetrics(metrics));
    EXPECT_TRUE(parsed.undeclared.empty()) << parsed.undeclared[0];
    const NatdCounters &c = metrics.counters;
    std::map<std::string, double> expected = {
        {"natprobed_answers_total", double(c.answers)},
        {"natprobed_no_alternate_total", double(c.noAlternate)},
        {"natprobed_too_large_total", double(c.tooLarge)},
        {"natprobed_rate_limited_total", double(c.rateLimited)},
        {"natprobed_send_failed_total", double(c.sendFailed)},
        {"natprobed_uptime_seconds", 12.5},
        {"natprobed_workers", 3},
        {std::string("natprobed_build_info{version=\"") + NATPROBE_VERSION + "\"}", 1},
        {"natprobed_rate_limit_sources", double(NatdRateLimiter::CAPACITY)},
        {"natprobed_pair_total{event=\"refused\"}", double(c.pairRefused)},
        {"natprobed_pair_total{event=\"table-full\"}", double(c.pairTableFull)},
        {"natprobed_pair_total{event=\"unknown\"}", double(c.pairUnknown)},
        {"natprobed_pair_total{event=\"created\"}", double(c.pairCreated)},
        {"natprobed_pair_total{event=\"joined\"}", double(c.pairJoined)},
        {"natprobed_pair_sessions", 7},
    };
    for (int i = 0; i < NATD_COMMANDS; ++i)
        expected[std::string("natprobed_requests_total{kind=\"") + NatdCommandName(i) + "\"}"] =
            double(c.requests[i]);
    for (int i = 0; i < NATD_INVALID_KINDS; ++i)
        expected[std::string("natprobed_invalid_total{reason=\"") + NatdInvalidName(i) + "\"}"] =
            double(c.invalid[i]);
    for (int i = 0; i < NATD_STUN_KINDS; ++i)
        expected[std::string("natprobed_stun_requests_total{kind=\"") + NatdStunKindName(i) +
                 "\"}"] = double(c.stunRequests[i]);
    for (int i = 0; i < NATD_STUN_INVALID_KINDS; ++i)
        expected[std::string("natprobed_stun_invalid_total{reason=\"") + NatdStunInvalidName(i) +
                 "\"}"] = double(c.stunInvalid[i]);
    expected["natprobed_stun_answered_total"] = double(c.stunAnswered);
    EXPECT_EQ(parsed.samples, expected);
    for (const auto &family : parsed.types) {
        const bool total = family.first.size() > 6 &&
                           family.first.compare(family.first.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(family.second, total ? "counter" : "gauge") << family.first;
    }
}

TEST(ServerMetrics, FileIsReplacedWholeOrNotAtAll)
{
    TempDir dir;
    const std::string path = dir.file("natprobed.prom");
    std::string error;
    ASSERT_TRUE(NatdWriteMetricsFile(path, "first 1\n", &error)) << error;
    ASSERT_TRUE(NatdWriteMetricsFile(path, "second 2\n", &error)) << error;
    EXPECT_EQ(ReadFile(path), "second 2\n");
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "no temporary file is left behind";
    // A link put where the temporary file goes never leads the write elsewhere, and the file is
    // readable by a collector of another user whatever the umask.
    const std::string victim = dir.file("victim");
    WriteFile(victim, "untouched\n");
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    const mode_t mask = umask(077);
    ASSERT_TRUE(NatdWriteMetricsFile(path, "third 3\n", &error)) << error;
    umask(mask);
    EXPECT_EQ(ReadFile(path), "third 3\n");
    EXPECT_EQ(ReadFile(victim), "untouched\n");
    struct stat status;
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    const std::string nowhere = dir.file("absent/natprobed.prom");
    EXPECT_FALSE(NatdWriteMetricsFile(nowhere, "x 1\n", &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(path), "third 3\n");
}

// The exposition that curl fetches from url, or an empty text when it failed.
std::string Scrape(const std::string &url)
{
    ChildProcess curl;
    // --fail turns an HTTP error status into a failing exit code, so an error page comes back as
    // an empty text and is not parsed as metrics.
    if (!curl.start({"/usr/bin/curl", "-sS", "--fail", "--max-time", "5", url}) ||
        curl.wait(10000) != 0)
        return "";
    return curl.out();
}

TEST(ServerDaemon, MetricsOverHttpAndInTheFileAddUpWithTheTraffic)
{
    TempDir dir;
    const std::string file = dir.file("natprobed.prom");
    const std::vector<std::string> args = {"-a", "127.0.0.1",      "-b", "127.0.0.2",          "-t",
                                           "2",  "--metrics-file", file, "--metrics-interval", "1"};
    // The HTTP listener where the build and the machine have it; the file in any case.
    bool http = access("/usr/bin/curl", X_OK) == 0;
    auto withListener = args;
    withListener.insert(withListener.end(), {"--metrics-listen", "127.0.0.1:0"});
    ProbeServer server;
    bool started = server.start(NATPROBED_PATH, http ? withListener : args);
    if (!started && http &&
        server.process.err().find("without libmicrohttpd") != std::string::npos) {
        http = false;
        server.process.wait(10000);
        started = server.start(NATPROBED_PATH, args);
    }
    ASSERT_TRUE(started) << server.process.err();
    std::string url;
    if (http) {
        ASSERT_TRUE(server.process.waitForErr("/metrics\n", 5000)) << server.process.err();
        const std::string &log = server.process.err();
        const size_t at = log.find("metrics: http://");
        ASSERT_NE(at, std::string::npos) << log;
        url = log.substr(at + 9, log.find('\n', at) - at - 9);
    }

    Client client("127.0.0.1");
    const std::pair<uint32_t, int> traffic[] = {
        {NAT_CMD_MAP_REQ, 5}, {NAT_CMD_CHANGE_PORT_REQ, 3}, {NAT_CMD_CHANGE_IP_PORT_REQ, 2}};
    uint32_t seqWord = 1;
    for (const auto &kind : traffic)
        for (int i = 0; i < kind.second; ++i)
            client.send(Probe(kind.first, seqWord++), "127.0.0.1", server.port);
    const Bytes map = Probe(NAT_CMD_MAP_REQ);
    for (int i = 0; i < 4; ++i)
        client.send(Changed(map, map.size() - 1, '#'), "127.0.0.1", server.port);
    Bytes answer;
    std::string from;
    int answers = 0;
    while (answers < 10 && client.receive(&answer, &from, 5000))
        ++answers;
    ASSERT_EQ(answers, 10);

    // The invalid datagrams may be read after the last answer went out: scrape until they show.
    if (http) {
        Exposition scraped;
        for (int attempt = 0; attempt < 50; ++attempt) {
            scraped = ParseExposition(Scrape(url));
            if (scraped.samples["natprobed_invalid_total{reason=\"digest\"}"] == 4)
                break;
            usleep(100000);
        }
        EXPECT_TRUE(scraped.undeclared.empty());
        EXPECT_EQ(scraped.samples["natprobed_requests_total{kind=\"map\"}"], 5);
        EXPECT_EQ(scraped.samples["natprobed_requests_total{kind=\"change-port\"}"], 3);
        EXPECT_EQ(scraped.samples["natprobed_requests_total{kind=\"change-ip-port\"}"], 2);
        EXPECT_EQ(scraped.samples["natprobed_answers_total"], 10);
        EXPECT_EQ(scraped.samples["natprobed_invalid_total{reason=\"digest\"}"], 4);
        EXPECT_EQ(scraped.samples["natprobed_workers"], 2);
        EXPECT_GT(scraped.samples["natprobed_uptime_seconds"], 0);
        EXPECT_EQ(Scrape(url.substr(0, url.size() - 8) + "/other"), "")
            << "only /metrics is served";
    }

    // The file, rewritten every second, catches up with the same figures.
    Exposition written;
    for (int attempt = 0; attempt < 50; ++attempt) {
        written = ParseExposition(ReadFile(file));
        if (written.samples["natprobed_invalid_total{reason=\"digest\"}"] == 4)
            break;
        usleep(100000);
    }
    EXPECT_TRUE(written.undeclared.empty());
    EXPECT_EQ(written.samples["natprobed_answers_total"], 10);
    EXPECT_EQ(written.samples["natprobed_requests_total{kind=\"map\"}"], 5);
    EXPECT_EQ(written.samples["natprobed_invalid_total{reason=\"digest\"}"], 4);

    EXPECT_EQ(server.process.stop(), 0) << server.process.err();
    EXPECT_EQ(server.lastStats()["answers"], 10u);
    EXPECT_EQ(ParseExposition(ReadFile(file)).samples["natprobed_answers_total"], 10)
        << "the file is written once more at exit";
}

TEST(ServerDaemon, RefusesMetricsListenerOnAnAddressInUse)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address = Source("127.0.0.1", 0);
    socklen_t length = sizeof(sockaddr_in);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), length), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    char text[NATD_ADDRESS_TEXT_SIZE];
    uint16_t port = 0;
    NatdSourceText(&address, text, &port);
    ChildProcess process;
    ASSERT_TRUE(process.start({NATPROBED_PATH, "-a", "127.0.0.1", "-p", "0", "-q", "0",
                               "--metrics-listen", "127.0.0.1:" + std::to_string(port)}));
    const int status = process.wait(10000);
    close(fd);
    if (process.err().find("without libmicrohttpd") != std::string::npos)
        GTEST_SKIP() << "natprobed was built without libmicrohttpd";
    EXPECT_EQ(status, 4) << process.err();
    EXPECT_NE(process.err().find("cannot listen for metrics: Address already in use; pid " +
                                 std::to_string(getpid())),
              std::string::npos)
        << process.err();
}

// A TCP connection to 127.0.0.1 at port from a loopback source address of its own, or -1.
int ConnectFrom(const char *source, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage from = Source(source, 0);
    const sockaddr_storage to = Source("127.0.0.1", port);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof(sockaddr_in)) == 0 &&
        connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(sockaddr_in)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Whether the server closed the connection (or reset it) within timeoutMs; what it sent is read
// and dropped.
bool ClosedWithin(int fd, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, int(left.count())) != 1)
            return false;
        char buffer[512];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

// GET /metrics from source; the answer's body, or an empty text when no whole answer came within
// timeoutMs.
std::string HttpGet(const char *source, uint16_t port, int timeoutMs)
{
    const int fd = ConnectFrom(source, port);
    if (fd < 0)
        return "";
    const char request[] = "GET /metrics HTTP/1.1\r\nHost: natprobed\r\n\r\n";
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1)) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready = {fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, int(left.count())) != 1)
                break;
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answer.append(buffer, size_t(n));
        }
    }
    close(fd);
    const size_t body = answer.find("\r\n\r\n");
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0 || body == std::string::npos)
        return "";
    return answer.substr(body + 4);
}

// The metrics listener's port from the start-up log, or 0 when the build has no listener.
uint16_t ListenerPort(ChildProcess &process)
{
    if (!process.waitForErr("/metrics\n", 5000))
        return 0;
    const std::string &log = process.err();
    const size_t at = log.find("metrics: http://127.0.0.1:");
    return at == std::string::npos ? 0 : uint16_t(atoi(log.c_str() + at + 26));
}

// Slots held by clients that send nothing and by clients that send a header byte at a time: a
// client address gets only a few, and each is closed a few seconds after its accept however
// slowly it sends, so that a scrape answers within that time even when every slot is held.
TEST(ServerDaemon, IdleAndSlowClientsNeverKeepAScrapeOut)
{
    ProbeServer server;
    bool started = server.start(NATPROBED_PATH,
                                {"-a", "127.0.0.1", "-t", "1", "--metrics-listen", "127.0.0.1:0"});
    if (!started && server.process.err().find("without libmicrohttpd") != std::string::npos)
        GTEST_SKIP() << "natprobed was built without libmicrohttpd";
    ASSERT_TRUE(started) << server.process.err();
    const uint16_t port = ListenerPort(server.process);
    ASSERT_NE(port, 0) << server.process.err();

    // Ten idle connections from one address: all but a few are closed at once.
    std::vector<int> idle;
    for (int i = 0; i < 10; ++i)
        idle.push_back(ConnectFrom("127.0.0.50", port));
    int refused = 0;
    for (int fd : idle)
        refused += fd < 0 || ClosedWithin(fd, 300) ? 1 : 0;
    EXPECT_GE(refused, 6) << "one address holds at most 4 connections";

    // Slow clients from sixteen more addresses, four each: with the idle ones, every slot.
    std::vector<int> slow;
    for (int a = 0; a < 16; ++a) {
        const std::string source = "127.0.0." + std::to_string(60 + a);
        for (int i = 0; i < 4; ++i)
            slow.push_back(ConnectFrom(source.c_str(), port));
    }
    const char header[] = "GET /metrics HTTP/1.1\r\nX-Slow: ";
    for (int fd : slow)
        if (fd >= 0)
            send(fd, header, sizeof header - 1, MSG_NOSIGNAL);

    // A header byte every 200 ms on every slow connection, while a scrape waits for its turn.
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int round = 0; round < 100 && !done.load(); ++round) {
            for (int fd : slow)
                if (fd >= 0)
                    send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            usleep(200000);
        }
    });
    const auto begin = std::chrono::steady_clock::now();
    const std::string body = HttpGet("127.0.0.1", port, 15000);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_NE(body.find("natprobed_answers_total"), std::string::npos)
        << "the scrape was not answered";
    EXPECT_LT(took, std::chrono::seconds(10)) << "the connection limit is 3 s from the accept";
    // Every slow connection is closed, although it never stopped sending.
    int closed = 0;
    for (int fd : slow)
        closed += fd < 0 || ClosedWithin(fd, 10000) ? 1 : 0;
    done.store(true);
    trickle.join();
    EXPECT_EQ(closed, int(slow.size()));
    for (int fd : idle)
        if (fd >= 0)
            close(fd);
    for (int fd : slow)
        if (fd >= 0)
            close(fd);
    EXPECT_EQ(server.process.stop(), 0) << server.process.err();
}

// SIGHUPs that turn the rate limit on and off while the workers answer a stream of requests and
// scrapes read the rate limit's table. Under ThreadSanitizer (the concurrency label) a race
// between them ends natprobed with a report and a non-zero exit status.
TEST(ServerDaemon, ReloadsThatToggleTheRateLimitUnderTrafficAndScrapes)
{
    TempDir dir;
    const std::string config = dir.file("natprobed.conf");
    WriteFile(config, "rate-limit = 0\n");
    // Without the order that ThreadSanitizer assumes between writes and reads of descriptors,
    // which hides a race whose two sides each touch a socket or a pipe.
    const char *given = getenv("TSAN_OPTIONS");
    const std::string kept = given != nullptr ? given : "";
    setenv("TSAN_OPTIONS", (kept + " io_sync=0").c_str(), 1);
    ProbeServer server;
    bool started = server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-t", "2", "--config", config,
                                                 "--metrics-listen", "127.0.0.1:0"});
    if (given != nullptr)
        setenv("TSAN_OPTIONS", kept.c_str(), 1);
    else
        unsetenv("TSAN_OPTIONS");
    if (!started && server.process.err().find("without libmicrohttpd") != std::string::npos)
        GTEST_SKIP() << "natprobed was built without libmicrohttpd";
    ASSERT_TRUE(started) << server.process.err();
    const uint16_t port = ListenerPort(server.process);
    ASSERT_NE(port, 0) << server.process.err();

    std::atomic<bool> done{false};
    std::atomic<int> scrapes{0};
    std::thread traffic([&] {
        Client client("127.0.0.30");
        for (uint32_t i = 0; i < 400000 && !done.load(); ++i) {
            client.send(Probe(NAT_CMD_MAP_REQ, i), "127.0.0.1", server.port);
            if (i % 32 == 0)
                usleep(1000);
        }
    });
    std::thread scraper([&] {
        for (int i = 0; i < 20000 && !done.load(); ++i)
            if (HttpGet("127.0.0.1", port, 5000).find("natprobed_rate_limit_sources") !=
                std::string::npos)
                scrapes.fetch_add(1);
    });
    int reloads = 0;
    for (int i = 0; i < 40; ++i) {
        WriteFile(config, i % 2 == 0 ? "rate-limit = 100\n" : "rate-limit = 0\n");
        const size_t mark = server.process.err().size();
        kill(server.process.pid(), SIGHUP);
        if (!server.process.waitForErr("reloaded " + config, 5000, mark))
            break;
        ++reloads;
        usleep(20000);
    }
    done.store(true);
    traffic.join();
    scraper.join();
    EXPECT_EQ(reloads, 40) << server.process.err();
    EXPECT_GT(scrapes.load(), 0);

    // The limiter still counts once on again.
    WriteFile(config, "rate-limit = 100\n");
    const size_t mark = server.process.err().size();
    kill(server.process.pid(), SIGHUP);
    ASSERT_TRUE(server.process.waitForErr("reloaded " + config, 5000, mark));
    Client client("127.0.0.31");
    client.send(Probe(NAT_CMD_MAP_REQ), "127.0.0.1", server.port);
    Bytes answer;
    std::string from;
    EXPECT_TRUE(client.receive(&answer, &from));
    EXPECT_GE(
        ParseExposition(HttpGet("127.0.0.1", port, 5000)).samples["natprobed_rate_limit_sources"],
        1);
    EXPECT_EQ(server.process.stop(), 0) << server.process.err();
    EXPECT_EQ(server.process.err().find("ThreadSanitizer"), std::string::npos)
        << server.process.err();
}

// ---- The service manager ----

// A datagram socket at a path of its own that plays the service manager's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path) : m_path(path)
    {
        // The socket has to be bound before the server starts, as the messages are sent to its
        // path.
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0)
            << strerror(errno);
    }
    ~NotifySocket() { close(m_fd); }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    // Collects messages until each of wanted (a prefix) has come, or the time is up.
    std::vector<std::string> receiveUntil(const std::vector<std::string> &wanted, int timeoutMs)
    {
        std::vector<std::string> messages;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The comparison covers the start of a message only, so a caller can wait for
        // "STATUS=map=" without knowing the counts behind it.
        auto seen = [&](const std::string &prefix) {
            for (const std::string &message : messages)
                if (message.compare(0, prefix.size(), prefix) == 0)
                    return true;
            return false;
        };
        while (std::chrono::steady_clock::now() < deadline &&
               !std::all_of(wanted.begin(), wanted.end(), seen)) {
            pollfd ready = {m_fd, POLLIN, 0};
            // Waiting in steps of 100 ms brings the loop back to the deadline check when nothing
            // arrives. If the time runs out, the messages collected so far are returned, and the
            // caller has to check what is missing.
            if (poll(&ready, 1, 100) != 1)
                continue;
            char buffer[4096];
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0)
                messages.emplace_back(buffer, size_t(n));
        }
        return messages;
    }

private:
    std::string m_path;
    int m_fd = -1;
};

TEST(ServerDaemon, TellsTheServiceManagerReadyStatusAndWatchdog)
{
    TempDir dir;
    const std::string path = dir.file("notify");
    NotifySocket notify(path);
    // Through a shell that becomes natprobed, so that WATCHDOG_PID names natprobed's PID, and
    // with JOURNAL_STREAM naming the pipe that is its standard error.
    const std::string command =
        "exec env NOTIFY_SOCKET='" + path +
        "' WATCHDOG_USEC=400000 WATCHDOG_PID=$$ JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) "
        "'" NATPROBED_PATH "' -a 127.0.0.1 -p 0 -q 0 -t 2 --stats-interval 1";
    ChildProcess process;
    ASSERT_TRUE(process.start({"/bin/sh", "-c", command}));
    const auto messages = notify.receiveUntil({"READY=1", "STATUS=map=", "WATCHDOG=1"}, 5000);
    std::string all;
    for (const std::string &message : messages)
        all += message + "|";
    if (messages.empty() && process.stop() == 0)
        GTEST_SKIP() << "natprobed was built without libsystemd";
    EXPECT_NE(all.find("READY=1"), std::string::npos) << all;
    EXPECT_NE(all.find("STATUS=map="), std::string::npos) << all;
    EXPECT_NE(all.find("WATCHDOG=1"), std::string::npos) << all;
    // Readiness comes once the sockets are bound, so the ports are printed before it.
    EXPECT_LT(all.find("STATUS=serving on ports"), all.find("STATUS=map=")) << all;
    EXPECT_EQ(process.stop(), 0) << process.err();
    // The journal stamps each line itself.
    EXPECT_EQ(process.err().find("natprobed: natprobed "), 0u) << process.err();
}

TEST(ServerDaemon, WithoutAServiceManagerLogsItsOwnTimeStamps)
{
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-t", "1"}));
    EXPECT_EQ(server.process.stop(), 0) << server.process.err();
    const std::string &log = server.process.err();
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0, end = 0;
    EXPECT_EQ(sscanf(log.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ natprobed: %n", &year, &month, &day,
                     &hour, &minute, &second, &ms, &end),
              7)
        << log;
    EXPECT_EQ(end, 36) << log;
}

TEST(ServerDaemon, ReloadsTheConfigFileOnSighup)
{
    TempDir dir;
    const std::string config = dir.file("natprobed.conf");
    WriteFile(config, "# a public server's limit\nrate-limit = 3\n");
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-t", "1", "--config", config}))
        << server.process.err();
    EXPECT_TRUE(server.process.waitForErr("rate limit: 3 requests per second", 5000));
    EXPECT_NE(server.process.err().find("1 worker thread, configuration file " + config),
              std::string::npos)
        << server.process.err();

    // Sends ten map requests from a source of its own and counts the answers.
    auto answered = [&](const char *source) {
        Client client(source);
        for (int i = 0; i < 10; ++i)
            client.send(Probe(NAT_CMD_MAP_REQ, uint32_t(i)), "127.0.0.1", server.port);
        Bytes answer;
        std::string from;
        int count = 0;
        while (client.receive(&answer, &from, count == 0 ? 2000 : 300))
            ++count;
        return count;
    };
    EXPECT_LE(answered("127.0.0.20"), 4);

    WriteFile(config, "rate-limit = 1000\nstats-interval = 600\n");
    size_t mark = server.process.err().size();
    kill(server.process.pid(), SIGHUP);
    ASSERT_TRUE(server.process.waitForErr("reloaded " + config, 5000, mark))
        << server.process.err();
    EXPECT_NE(server.process.err().find("rate limit 1000 per second, stats interval 600 s", mark),
              std::string::npos)
        << server.process.err();
    EXPECT_EQ(answered("127.0.0.21"), 10);

    // A change that needs new sockets is refused whole: the rate limit in the same file stays
    // as it was. (The ports and the threads are given on the command line, which overrides the
    // file, so the file cannot change them.)
    struct Row {
        const char *text;
        const char *says;
    };
    const Row refused[] = {
        {"rate-limit = 1\nalternate-address = 127.0.0.2\n",
         "alternate-address cannot change without a restart"},
        {"rate-limit = 1\nmetrics-file = natprobed.prom\n",
         "metrics-file cannot change without a restart"},
        {"rate-limit = 1\nmetrics-listen = 127.0.0.1:0\n",
         "metrics-listen cannot change without a restart"},
        {"rate-limit = 1\nrate-limit = fast\n", "not a rate"},
    };
    const char *sources[] = {"127.0.0.22", "127.0.0.23", "127.0.0.24", "127.0.0.25"};
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        SCOPED_TRACE(refused[i].text);
        WriteFile(config, refused[i].text);
        mark = server.process.err().size();
        kill(server.process.pid(), SIGHUP);
        ASSERT_TRUE(server.process.waitForErr("reload refused, nothing changed", 5000, mark))
            << server.process.err();
        EXPECT_NE(server.process.err().find(refused[i].says, mark), std::string::npos)
            << server.process.err();
        EXPECT_EQ(answered(sources[i]), 10);
    }
    EXPECT_EQ(server.process.stop(), 0) << server.process.err();
}

} // namespace
