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
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "answer.h"
#include "metrics.h"
#include "options.h"
#include "rate_limit.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A probe as the library builds it, with the whole seq word set.
Bytes Probe(uint32_t cmd, uint32_t seqWord = 2)
{
    NatProbe probe = {};
    probe.cmd = cmd;
    probe.seq = 2;
    BuildNatPacket(&probe);
    Bytes data(probe.packet, probe.packet + probe.sendLen);
    write_be32(&data[NAT_OFFSET_SEQ], seqWord);
    return data;
}

// A request with the given body, its bodyLen and its digest trailer.
Bytes Request(uint32_t cmd, const std::string &body)
{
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

// The answer's body as text, and whether a correct digest trailer follows it.
std::string AnswerBody(const Bytes &answer, bool *hasTrailer)
{
    const uint32_t bodyLen = Word(answer, NAT_OFFSET_BODY_LEN);
    EXPECT_LE(NAT_HEADER_SIZE + bodyLen, answer.size());
    const std::string body(answer.begin() + NAT_HEADER_SIZE,
                           answer.begin() + NAT_HEADER_SIZE + bodyLen);
    *hasTrailer = false;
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
    for (size_t i = from; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(toupper(data[i]));
    return data;
}

Bytes Cut(Bytes data, size_t size)
{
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
        {"command 0x815", WithWord(map, NAT_OFFSET_CMD, 0x815), NATD_INVALID_COMMAND},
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
        {NAT_CMD_RSP, AP, true, -1},
    };
    for (const Row &row : rows)
        EXPECT_EQ(NatdAnswerSocket(row.cmd, row.on, row.haveAlternate), row.answerOn)
            << std::hex << row.cmd << " on " << row.on;
}

TEST(ServerAnswer, MatchesTheGoldenBytesAndParsesBack)
{
    uint8_t out[NATD_ANSWER_MAX];
    const char address[] = "198.51.100.20";
    const size_t length = NatdFormatAnswer(0x00010002, address, strlen(address), 40001, 149, out);
    const std::string body = "<Response><Client Address=\"198.51.100.20\" Port=\"40001\"/>"
                             "</Response>";
    Bytes expected = {0x9e, 0xba, 0xac, 0xe9, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x11, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x43, 0x00, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), body.begin(), body.end());
    const std::string digest = "47c13e715d0b477617f829f43b03d0d6";
    expected.insert(expected.end(), digest.begin(), digest.end());
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(Bytes(out, out + length), expected);

    // The library reads the body up to a NUL and skips the trailer.
    std::string text(reinterpret_cast<const char *>(out + NAT_HEADER_SIZE),
                     length - NAT_HEADER_SIZE);
    NatClientAddr parsed = {};
    ASSERT_EQ(PaserNatRsp(text.c_str(), &parsed), 1);
    EXPECT_STREQ(parsed.address, "198.51.100.20");
    EXPECT_EQ(parsed.port, 40001);
}

TEST(ServerAnswer, DropsTheTrailerOrRefusesRatherThanGrowBeyondTheRequest)
{
    const char address[] = "2001:db8:1234:5678:9abc:def0:1234:5678";
    const size_t bare = NAT_HEADER_SIZE + 49 + strlen(address) + 5;
    uint8_t out[NATD_ANSWER_MAX];
    // The library's 149-byte probe from a long IPv6 address: the answer fits only without trailer.
    EXPECT_EQ(NatdFormatAnswer(2, address, strlen(address), 65535, 149, out), bare);
    EXPECT_EQ(NatdFormatAnswer(2, address, strlen(address), 65535, bare, out), bare);
    EXPECT_EQ(NatdFormatAnswer(2, address, strlen(address), 65535, bare - 1, out), 0u);
    EXPECT_EQ(
        NatdFormatAnswer(2, address, strlen(address), 65535, bare + NAT_DIGEST_TEXT_SIZE, out),
        bare + NAT_DIGEST_TEXT_SIZE);
    // The longest text inet_ntop writes still fits the buffer.
    const char longest[] = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
    ASSERT_EQ(strlen(longest), NATD_ADDRESS_TEXT_SIZE - 1);
    EXPECT_EQ(NatdFormatAnswer(2, longest, strlen(longest), 65535, NAT_PACKET_SIZE, out),
              size_t(NATD_ANSWER_MAX));
}

TEST(ServerAnswer, NeverLargerThanTheRequest)
{
    const char *sources[] = {"127.0.0.1", "255.255.255.255", "::1",
                             "2001:db8:1234:5678:9abc:def0:1234:5678"};
    const uint16_t ports[] = {1, 65535};
    const NatdContext context = {true, nullptr, 0, nullptr};
    for (size_t bodySize = 0; bodySize <= 200; ++bodySize) {
        const Bytes request = Request(NAT_CMD_MAP_REQ, std::string(bodySize, 'b'));
        for (const char *address : sources) {
            for (uint16_t port : ports) {
                const sockaddr_storage source = Source(address, port);
                NatdCounters counters = {};
                uint8_t out[NATD_ANSWER_MAX];
                int answerOn = -1;
                const size_t length =
                    NatdHandleDatagram(context, request.data(), request.size(), NATD_SOCKET_PRIMARY,
                                       &source, out, &answerOn, &counters);
                EXPECT_LE(length, request.size()) << address << " body " << bodySize;
                EXPECT_EQ(length == 0, counters.tooLarge == 1) << address << " body " << bodySize;
            }
        }
    }
}

TEST(ServerAnswer, CountsEachOutcome)
{
    NatdRateLimiter limiter(1, 42);
    const NatdContext noAlternate = {false, &limiter, 1000, nullptr};
    const sockaddr_storage source = Source("192.0.2.10", 40000);
    NatdCounters counters = {};
    uint8_t out[NATD_ANSWER_MAX];
    int answerOn = -1;
    auto handle = [&](const Bytes &data) {
        return NatdHandleDatagram(noAlternate, data.data(), data.size(), NATD_SOCKET_PRIMARY,
                                  &source, out, &answerOn, &counters);
    };
    EXPECT_EQ(handle(Probe(NAT_CMD_CHANGE_IP_PORT_REQ)), 0u);
    EXPECT_GT(handle(Probe(NAT_CMD_CHANGE_PORT_REQ)), 0u);
    EXPECT_EQ(answerOn, NATD_SOCKET_OTHER_PORT);
    EXPECT_EQ(handle(Probe(NAT_CMD_MAP_REQ)), 0u) << "the one token per second is spent";
    EXPECT_EQ(handle(Request(NAT_CMD_MAP_REQ, "")), 0u) << "no answer fits in 64 bytes";
    EXPECT_EQ(handle(Cut(Probe(NAT_CMD_MAP_REQ), 10)), 0u);
    EXPECT_EQ(counters.requests[NATD_COMMAND_MAP], 2u);
    EXPECT_EQ(counters.requests[NATD_COMMAND_CHANGE_IP_PORT], 1u);
    EXPECT_EQ(counters.requests[NATD_COMMAND_CHANGE_PORT], 1u);
    EXPECT_EQ(counters.noAlternate, 1u);
    EXPECT_EQ(counters.rateLimited, 1u);
    EXPECT_EQ(counters.tooLarge, 1u);
    EXPECT_EQ(counters.invalid[NATD_INVALID_SHORT], 1u);
}

TEST(ServerRateLimit, BurstThenRefillPerSource)
{
    NatdRateLimiter limiter(3, 7);
    const sockaddr_storage a = Source("192.0.2.1", 1000);
    const sockaddr_storage aOtherPort = Source("192.0.2.1", 2000);
    const sockaddr_storage v6 = Source("2001:db8::1", 1000);
    int allowed = 0;
    for (int i = 0; i < 10; ++i)
        allowed += limiter.allow(i % 2 ? &a : &aOtherPort, 5000);
    EXPECT_EQ(allowed, 3) << "one bucket per address, whatever the port";
    EXPECT_TRUE(limiter.allow(&v6, 5000));
    EXPECT_FALSE(limiter.allow(&a, 5332)) << "a token takes 333.3 ms at 3 per second";
    EXPECT_TRUE(limiter.allow(&a, 5334));
    EXPECT_FALSE(limiter.allow(&a, 5334));
    EXPECT_FALSE(limiter.allow(&a, 5000)) << "an older time refills nothing";
    // A long pause refills to the burst size, no more, also across the clock's wrap.
    int afterPause = 0;
    for (int i = 0; i < 10; ++i)
        afterPause += limiter.allow(&a, 5334 + 60000);
    EXPECT_EQ(afterPause, 3);
    NatdRateLimiter wrapping(3, 7);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(wrapping.allow(&a, 0xFFFFFF00u));
    EXPECT_FALSE(wrapping.allow(&a, 0xFFFFFF00u));
    EXPECT_TRUE(wrapping.allow(&a, 0x00000200u));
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
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&m_bound), &length);
        char text[NATD_ADDRESS_TEXT_SIZE];
        m_text.assign(text, NatdSourceText(&m_bound, text, &m_port));
    }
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

// Checks one answer: from the expected socket, cmd and seq word, and the source it reports.
void ExpectAnswer(Client &client, uint32_t seqWord, const std::string &from)
{
    Bytes answer;
    std::string sender;
    ASSERT_TRUE(client.receive(&answer, &sender)) << "no answer, expected from " << from;
    EXPECT_EQ(sender, from);
    ASSERT_GE(answer.size(), NAT_HEADER_SIZE);
    EXPECT_EQ(Word(answer, NAT_OFFSET_MAGIC), NAT_PROBE_MAGIC);
    EXPECT_EQ(Word(answer, NAT_OFFSET_CMD), uint32_t(NAT_CMD_RSP));
    EXPECT_EQ(Word(answer, NAT_OFFSET_SEQ), seqWord);
    bool hasTrailer = false;
    const std::string body = AnswerBody(answer, &hasTrailer);
    EXPECT_TRUE(hasTrailer);
    NatClientAddr parsed = {};
    ASSERT_EQ(PaserNatRsp(body.c_str(), &parsed), 1) << body;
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
        seqWord += 0x00010001;
    }
    EXPECT_EQ(server.process.stop(), 0);
    const auto stats = server.lastStats();
    EXPECT_EQ(stats.at("map"), 4u);
    EXPECT_EQ(stats.at("change-port"), 4u);
    EXPECT_EQ(stats.at("change-ip-port"), 4u);
    EXPECT_EQ(stats.at("answers"), 12u);
    EXPECT_NE(server.process.err().find("stopped"), std::string::npos);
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
        client.send(Probe(NAT_CMD_CHANGE_IP_PORT_REQ, 2 * pair + 1), "127.0.0.1", server.port);
        client.send(Probe(NAT_CMD_CHANGE_PORT_REQ, 2 * pair + 2), "127.0.0.1", server.port);
    }
    std::map<uint32_t, size_t> position;
    Bytes answer;
    std::string sender;
    while (position.size() < 2 * kPairs && client.receive(&answer, &sender, 2000))
        position[Word(answer, NAT_OFFSET_SEQ)] = position.size();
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
        {"invalid-command", WithWord(map, NAT_OFFSET_CMD, 0x815)},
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

TEST(ServerDaemon, WithoutAlternateAddressChangeIpPortIsNotAnswered)
{
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-t", "1"}))
        << server.process.err();
    Client client("127.0.0.1");
    client.send(Probe(NAT_CMD_CHANGE_IP_PORT_REQ, 5), "127.0.0.1", server.port);
    client.send(Probe(NAT_CMD_CHANGE_PORT_REQ, 6), "127.0.0.1", server.port);
    ExpectAnswer(client, 6, At("127.0.0.1", server.otherPort));
    EXPECT_EQ(server.process.stop(), 0);
    EXPECT_NE(server.process.err().find("no alternate address"), std::string::npos);
    auto stats = server.lastStats();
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
    ExpectAnswer(client, 12, At("::1", server.otherPort));
    EXPECT_EQ(server.process.stop(SIGINT), 0);
}

TEST(ServerDaemon, SpreadsClientsOverWorkers)
{
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "4"}))
        << server.process.err();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 32; ++i)
        clients.emplace_back(new Client("127.0.0.1"));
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
    // Sources of their own, read after the flood by the one worker. Two of them, in case one
    // shares the flooder's bucket.
    Client second("127.0.0.9"), third("127.0.0.10");
    second.send(Probe(NAT_CMD_MAP_REQ, 50), "127.0.0.1", server.port);
    third.send(Probe(NAT_CMD_MAP_REQ, 51), "127.0.0.1", server.port);
    Bytes answer;
    std::string from;
    const bool secondAnswered = second.receive(&answer, &from, 2000);
    const bool thirdAnswered = third.receive(&answer, &from, secondAnswered ? 2000 : 5000);
    EXPECT_TRUE(secondAnswered || thirdAnswered);
    int flooderAnswers = 0;
    while (flooder.receive(&answer, &from, 0))
        ++flooderAnswers;
    // Three at once, and one more only if sending the flood took a third of a second.
    EXPECT_GE(flooderAnswers, 3);
    EXPECT_LE(flooderAnswers, 4);
    EXPECT_EQ(server.process.stop(), 0);
    EXPECT_NE(server.process.err().find("rate limit: 3 requests per second"), std::string::npos);
    auto stats = server.lastStats();
    EXPECT_EQ(stats["map"], 12u);
    EXPECT_EQ(stats["answers"] + stats["rate-limited"], 12u);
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
        EXPECT_EQ(process.wait(10000), 3) << process.err();
        EXPECT_NE(process.err().find("Address already in use"), std::string::npos) << process.err();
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
        {{"-a", "127.0.0.1", "-b", "::1"}, 2, "family"},
        {{"-a", "127.0.0.1", "-b", "127.0.0.1"}, 2, "is the primary"},
        {{"-p", "4000", "-q", "4000"}, 2, "alternate port is the primary"},
        {{"extra"}, 2, "unexpected argument"},
        {{"-a", "192.0.2.1", "-p", "0", "-q", "0"}, 3, "cannot bind 192.0.2.1"},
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
    std::vector<std::string> args = {"natprobed", "--rate-limit", "5",   "--config",
                                     path,        "-q",           "4001"};
    std::vector<char *> argv;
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
    EXPECT_EQ(options.threads, 3u);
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
        words >> value;
        parsed.samples[first] = value;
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
    metrics.rateLimitBuckets = NatdRateLimiter::BUCKETS;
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
        {"natprobed_rate_limit_buckets", double(NatdRateLimiter::BUCKETS)},
    };
    for (int i = 0; i < NATD_COMMANDS; ++i)
        expected[std::string("natprobed_requests_total{kind=\"") + NatdCommandName(i) + "\"}"] =
            double(c.requests[i]);
    for (int i = 0; i < NATD_INVALID_KINDS; ++i)
        expected[std::string("natprobed_invalid_total{reason=\"") + NatdInvalidName(i) + "\"}"] =
            double(c.invalid[i]);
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
    const std::string nowhere = dir.file("absent/natprobed.prom");
    EXPECT_FALSE(NatdWriteMetricsFile(nowhere, "x 1\n", &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(path), "second 2\n");
}

// The exposition that curl fetches from url, or an empty text when it failed.
std::string Scrape(const std::string &url)
{
    ChildProcess curl;
    if (!curl.start({"/usr/bin/curl", "-sS", "--fail", "--max-time", "5", url}) ||
        curl.wait(10000) != 0)
        return "";
    return curl.out();
}

TEST(ServerDaemon, MetricsOverHttpAndInTheFileAddUpWithTheTraffic)
{
    if (access("/usr/bin/curl", X_OK) != 0)
        GTEST_SKIP() << "curl is not installed";
    TempDir dir;
    const std::string file = dir.file("natprobed.prom");
    ProbeServer server;
    const bool started = server.start(
        NATPROBED_PATH, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "2", "--metrics-listen",
                         "127.0.0.1:0", "--metrics-file", file, "--metrics-interval", "1"});
    if (!started && server.process.err().find("without libmicrohttpd") != std::string::npos)
        GTEST_SKIP() << "natprobed was built without libmicrohttpd";
    ASSERT_TRUE(started) << server.process.err();
    ASSERT_TRUE(server.process.waitForErr("/metrics\n", 5000)) << server.process.err();
    const std::string &log = server.process.err();
    const size_t at = log.find("metrics: http://");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string url = log.substr(at + 9, log.find('\n', at) - at - 9);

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
    EXPECT_EQ(Scrape(url.substr(0, url.size() - 8) + "/other"), "") << "only /metrics is served";

    // The file, rewritten every second, catches up with the same figures.
    Exposition written;
    for (int attempt = 0; attempt < 50; ++attempt) {
        written = ParseExposition(ReadFile(file));
        if (written.samples["natprobed_invalid_total{reason=\"digest\"}"] == 4)
            break;
        usleep(100000);
    }
    EXPECT_EQ(written.samples["natprobed_answers_total"], 10);
    EXPECT_EQ(written.samples["natprobed_requests_total{kind=\"map\"}"], 5);

    EXPECT_EQ(server.process.stop(), 0);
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
    EXPECT_EQ(status, 3) << process.err();
    EXPECT_NE(process.err().find("cannot listen for metrics"), std::string::npos) << process.err();
}

// ---- The service manager ----

// A datagram socket at a path of its own that plays the service manager's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path) : m_path(path)
    {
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
        auto seen = [&](const std::string &prefix) {
            for (const std::string &message : messages)
                if (message.compare(0, prefix.size(), prefix) == 0)
                    return true;
            return false;
        };
        while (std::chrono::steady_clock::now() < deadline &&
               !std::all_of(wanted.begin(), wanted.end(), seen)) {
            pollfd ready = {m_fd, POLLIN, 0};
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
    EXPECT_EQ(process.stop(), 0);
    // The journal stamps each line itself.
    EXPECT_EQ(process.err().find("natprobed: natprobed "), 0u) << process.err();
}

TEST(ServerDaemon, WithoutAServiceManagerLogsItsOwnTimeStamps)
{
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-t", "1"}));
    EXPECT_EQ(server.process.stop(), 0);
    const std::string &log = server.process.err();
    const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z natprobed: natprobed )");
    EXPECT_TRUE(std::regex_search(log, stamped)) << log;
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
    EXPECT_EQ(server.process.stop(), 0);
}

} // namespace
