// Floods and faults: natprobed under a mix of valid requests and every malformed kind, paced so
// that every count can be checked exactly, and at the full rate of the sender; a detection under
// stray datagrams, garbage answers and duplicates of the real answers.
#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nat/nat.h"
#include "proto/stun.h"
#include "responder.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- natprobed under a flood ----

const char *const kServerAddress = "127.0.0.1";
const char *const kServerAlternate = "127.0.0.2";
const char *const kClientAddress = "127.0.0.1";

// The server's sockets as its workers number them: address * 2 + port.
enum : int { kServerSockets = 4, kOtherPortBit = 1, kOtherAddressBit = 2 };

// One kind of datagram in the mix: a valid request (cmd set) or a malformed one, and the counter
// that natprobed must move for it.
struct DatagramKind {
    const char *name;
    const char *counter;
    uint32_t cmd; // 0 for a datagram that must get no answer; kStunAnswered for STUN
    Bytes bytes;
    size_t answerSize = 0; // a STUN answer's size
};

// The cmd of a STUN request that gets an answer.
enum : uint32_t { kStunAnswered = 1 };

// A STUN Binding request; its transaction carries the index at the seq word's offset.
Bytes StunBytes(uint16_t type, bool classic, uint32_t change, bool responsePort, size_t padding,
                uint16_t unknown, bool fingerprint)
{
    uint8_t transaction[STUN_TRANSACTION_SIZE] = {};
    if (!classic)
        write_be32(transaction, STUN_MAGIC_COOKIE);
    uint8_t out[NAT_PACKET_SIZE];
    StunWriter writer;
    StunWriterStart(&writer, out, sizeof out, type, transaction);
    if (change != 0)
        StunWriteChangeRequest(&writer, change);
    // Its port is set when it is sent: the port of the next client.
    if (responsePort)
        StunWriteResponsePort(&writer, 1);
    if (unknown != 0)
        StunWriteAttribute(&writer, unknown, nullptr, 0);
    if (padding != 0)
        StunWritePadding(&writer, padding);
    const size_t length = StunWriterFinish(&writer, fingerprint);
    return Bytes(out, out + length);
}

// The offset of a RESPONSE-PORT value in a request with nothing before it.
constexpr size_t kStunResponsePortAt = STUN_HEADER_SIZE + STUN_ATTRIBUTE_HEADER_SIZE;

bool StunResponsePort(const Bytes &bytes)
{
    uint16_t type = 0;
    return read_be16(WireCursor{bytes.data(), bytes.size()}, STUN_HEADER_SIZE, &type) &&
           type == STUN_ATTR_RESPONSE_PORT;
}

Bytes ProbeBytes(uint32_t cmd, const char *serial = "")
{
    NatProbe probe = {};
    probe.cmd = cmd;
    probe.seq = 1;
    snprintf(probe.devSerial, sizeof probe.devSerial, "%s", serial);
    BuildNatPacket(&probe);
    return Bytes(probe.packet, probe.packet + probe.sendLen);
}

// A header with the seq word, the command and the body's length, then the body.
Bytes Datagram(uint32_t seqWord, uint32_t cmd, const std::string &body)
{
    Bytes bytes(NAT_HEADER_SIZE + body.size());
    write_be32(&bytes[NAT_OFFSET_MAGIC], NAT_PROBE_MAGIC);
    write_be32(&bytes[NAT_OFFSET_FIXED_WORD], NAT_PROBE_FIXED_WORD);
    write_be32(&bytes[NAT_OFFSET_SEQ], seqWord);
    write_be32(&bytes[NAT_OFFSET_CMD], cmd);
    write_be32(&bytes[NAT_OFFSET_BODY_LEN], uint32_t(body.size()));
    memcpy(bytes.data() + NAT_HEADER_SIZE, body.data(), body.size());
    return bytes;
}

// A request that is right in every field but larger than any probe.
Bytes OversizeBytes()
{
    constexpr size_t kLength = NAT_PACKET_SIZE + 76;
    const std::string body(kLength - NAT_HEADER_SIZE - NAT_DIGEST_TEXT_SIZE, 'x');
    Bytes bytes = Datagram(1, NAT_CMD_MAP_REQ, body);
    bytes.resize(kLength);
    AppendBodyDigest(body.data(), &bytes[NAT_HEADER_SIZE + body.size()], int32_t(body.size()));
    return bytes;
}

template <typename Change> Bytes Mutated(Bytes bytes, Change change)
{
    change(bytes);
    return bytes;
}

std::vector<DatagramKind> Mix()
{
    const Bytes map = ProbeBytes(NAT_CMD_MAP_REQ);
    const uint32_t bodyLen = uint32_t(map.size() - NAT_HEADER_SIZE - NAT_DIGEST_TEXT_SIZE);
    const auto word = [&](size_t offset, uint32_t value) {
        return Mutated(map, [=](Bytes &b) { write_be32(&b[offset], value); });
    };
    return {
        {"map", "map", NAT_CMD_MAP_REQ, map},
        {"change-port", "change-port", NAT_CMD_CHANGE_PORT_REQ,
         ProbeBytes(NAT_CMD_CHANGE_PORT_REQ)},
        {"change-ip-port", "change-ip-port", NAT_CMD_CHANGE_IP_PORT_REQ,
         ProbeBytes(NAT_CMD_CHANGE_IP_PORT_REQ)},
        {"map with a serial", "map", NAT_CMD_MAP_REQ, ProbeBytes(NAT_CMD_MAP_REQ, "SERIAL&<0001>")},
        // Padded with a long serial, so that the longer answer fits.
        {"map-info", "map-info", NAT_CMD_MAP_INFO_REQ,
         ProbeBytes(NAT_CMD_MAP_INFO_REQ, "PADDING-FOR-THE-OTHER-ELEMENT-0123456789")},
        // Its port word is set when it is sent: the port of the next client.
        {"answer-to-port", "answer-to-port", NAT_CMD_ANSWER_TO_PORT_REQ,
         ProbeBytes(NAT_CMD_ANSWER_TO_PORT_REQ)},
        {"answer-to-port 0", "invalid-answer-port", 0,
         word(NAT_OFFSET_CMD, NAT_CMD_ANSWER_TO_PORT_REQ)},
        {"answer-to-port high bits", "invalid-answer-port", 0,
         Mutated(ProbeBytes(NAT_CMD_ANSWER_TO_PORT_REQ),
                 [](Bytes &b) { write_be32(&b[NAT_OFFSET_ANSWER_PORT], 0x00010000 | 4000); })},
        {"empty", "invalid-short", 0, {}},
        {"header only", "invalid-short", 0, Bytes(map.begin(), map.begin() + NAT_HEADER_SIZE)},
        {"one byte short", "invalid-short", 0,
         Bytes(map.begin(), map.begin() + NAT_HEADER_SIZE + NAT_DIGEST_TEXT_SIZE - 1)},
        {"oversize", "invalid-oversize", 0, OversizeBytes()},
        {"magic", "invalid-magic", 0, word(NAT_OFFSET_MAGIC, NAT_PROBE_MAGIC ^ 1)},
        {"fixed word", "invalid-fixed-word", 0, word(NAT_OFFSET_FIXED_WORD, 0)},
        {"body length long", "invalid-body-length", 0, word(NAT_OFFSET_BODY_LEN, bodyLen + 1)},
        {"body length short", "invalid-body-length", 0, word(NAT_OFFSET_BODY_LEN, bodyLen - 1)},
        {"digest", "invalid-digest", 0, Mutated(map, [](Bytes &b) { b.back() ^= 1; })},
        {"digest in capitals", "invalid-digest", 0,
         Mutated(map,
                 [&](Bytes &b) {
                     for (size_t i = NAT_HEADER_SIZE + bodyLen; i < b.size(); ++i)
                         b[i] = uint8_t(toupper(b[i]));
                 })},
        {"answer command", "invalid-command", 0, word(NAT_OFFSET_CMD, NAT_CMD_RSP)},
        {"unknown command", "invalid-command", 0, word(NAT_OFFSET_CMD, NAT_CMD_PAIR_FETCH_REQ + 1)},
        {"stun binding", "stun-binding", kStunAnswered,
         StunBytes(STUN_BINDING_REQUEST, false, 0, false, 0, 0, false), 56},
        {"stun binding rfc 3489", "stun-binding-rfc3489", kStunAnswered,
         StunBytes(STUN_BINDING_REQUEST, true, 0, false, 0, 0, false), 44},
        {"stun change ip and port", "stun-change-request", kStunAnswered,
         StunBytes(STUN_BINDING_REQUEST, false, STUN_CHANGE_IP | STUN_CHANGE_PORT, false, 0, 0,
                   true),
         64},
        {"stun change port", "stun-change-request", kStunAnswered,
         StunBytes(STUN_BINDING_REQUEST, false, STUN_CHANGE_PORT, false, 0, 0, false), 56},
        {"stun response port", "stun-response-port", kStunAnswered,
         StunBytes(STUN_BINDING_REQUEST, false, 0, true, 0, 0, false), 56},
        {"stun padded", "stun-binding", kStunAnswered,
         StunBytes(STUN_BINDING_REQUEST, false, 0, false, 200, 0, true), 232},
        {"stun unknown attribute", "stun-unknown-attribute", kStunAnswered,
         StunBytes(STUN_BINDING_REQUEST, false, 0, false, 0, 0x7777, false), 56},
        {"stun fingerprint wrong", "stun-invalid-fingerprint", 0,
         Mutated(StunBytes(STUN_BINDING_REQUEST, false, 0, false, 0, 0, true),
                 [](Bytes &b) { b.back() ^= 1; })},
        {"stun attribute past the end", "stun-invalid-attribute", 0,
         Mutated(StunBytes(STUN_BINDING_REQUEST, false, STUN_CHANGE_PORT, false, 0, 0, false),
                 [](Bytes &b) { write_be16(&b[STUN_HEADER_SIZE + 2], 8); })},
        {"stun indication", "stun-invalid-type", 0,
         StunBytes(STUN_BINDING_INDICATION, false, 0, false, 0, 0, false)},
    };
}

sockaddr_in LoopbackAddress(const char *address, uint16_t port)
{
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

uint16_t BoundPort(int fd)
{
    sockaddr_in sa = {};
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length);
    return ntohs(sa.sin_port);
}

// The resident size of a process in kB, from /proc; 0 when it cannot be read.
long ResidentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// natprobed with both addresses and the sockets that flood it from the client address. Every
// datagram sent carries its index in the seq word, so that each answer is traced to its request.
class ServerFlood {
public:
    enum : int { kClients = 8, kWorkers = 2 };
    // A growth of the resident size that is still flat: allocator and stack noise.
    enum : long { kResidentSlackKb = 1024 };

    ServerFlood() : m_mix(Mix())
    {
        m_started = m_server.start(NATPROBED_PATH, {"-a", kServerAddress, "-b", kServerAlternate,
                                                    "-t", std::to_string(kWorkers)});
        const char *hosts[2] = {kServerAddress, kServerAlternate};
        const uint16_t ports[2] = {m_server.port, m_server.otherPort};
        for (int s = 0; s < kServerSockets; ++s)
            m_targets[s] = LoopbackAddress(hosts[s / 2], ports[s % 2]);
        for (int c = 0; c < kClients; ++c) {
            m_clients[c] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const sockaddr_in local = LoopbackAddress(kClientAddress, 0);
            if (bind(m_clients[c], reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
                m_started = false;
            // Room for every answer of a burst while the sender is busy sending.
            const int size = 4 << 20;
            setsockopt(m_clients[c], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            m_clientPorts[c] = BoundPort(m_clients[c]);
        }
    }
    ~ServerFlood()
    {
        for (int fd : m_clients)
            if (fd >= 0)
                close(fd);
    }
    ServerFlood(const ServerFlood &) = delete;
    ServerFlood &operator=(const ServerFlood &) = delete;

    bool started() const { return m_started; }
    ChildProcess &process() { return m_server.process; }
    std::map<std::string, uint64_t> stats() const { return m_server.lastStats(); }
    uint16_t port() const { return m_server.port; }
    uint16_t otherPort() const { return m_server.otherPort; }
    const std::vector<DatagramKind> &mix() const { return m_mix; }

    // Sends the next datagram of the plan: a kind, a client and a server socket that cycle
    // independently, so that every kind goes from every client to every socket.
    bool sendNext()
    {
        const size_t index = m_sent.size();
        const size_t kinds = m_mix.size();
        return send(index % kinds, index / kinds % kClients,
                    index / kinds / kClients % kServerSockets);
    }

    // Sends one datagram of the kind from the client to the server socket; its index in the seq
    // word.
    bool send(size_t kind, size_t client, size_t target)
    {
        const uint32_t index = uint32_t(m_sent.size());
        m_sent.push_back({uint16_t(kind), uint8_t(client), uint8_t(target)});
        Bytes bytes = m_mix[kind].bytes;
        if (bytes.size() >= NAT_OFFSET_SEQ + 4)
            write_be32(&bytes[NAT_OFFSET_SEQ], index);
        if (m_mix[kind].cmd == NAT_CMD_ANSWER_TO_PORT_REQ)
            write_be32(&bytes[NAT_OFFSET_ANSWER_PORT], m_clientPorts[AnsweredClient(kind, client)]);
        if (StunIdentify(bytes.data(), bytes.size())) {
            if (StunResponsePort(bytes))
                write_be16(&bytes[kStunResponsePortAt],
                           m_clientPorts[AnsweredClient(kind, client)]);
            // A FINGERPRINT that was right stays right over the new transaction.
            StunMessage unused;
            if (StunParse(m_mix[kind].bytes.data(), m_mix[kind].bytes.size(), &unused) ==
                    STUN_PARSE_OK &&
                (unused.present & STUN_HAS_FINGERPRINT) != 0) {
                const size_t at = bytes.size() - STUN_FINGERPRINT_ATTRIBUTE_SIZE;
                write_be32(&bytes[at + STUN_ATTRIBUTE_HEADER_SIZE],
                           StunCrc32(bytes.data(), at) ^ STUN_FINGERPRINT_XOR);
            }
        }
        const sockaddr_in &to = m_targets[target];
        while (sendto(m_clients[client], bytes.data(), bytes.size(), 0,
                      reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0) {
            if (errno != EAGAIN && errno != ENOBUFS)
                return false;
            // The socket's send buffer is full: read answers while it drains.
            receive(1);
        }
        ++m_sentByCounter[m_mix[kind].counter];
        if (m_mix[kind].cmd != 0)
            ++m_validSent;
        return true;
    }

    // Reads and checks the answers that arrive within timeoutMs; returns after the first wait
    // that brings nothing.
    void receive(int timeoutMs)
    {
        pollfd fds[kClients];
        for (int c = 0; c < kClients; ++c)
            fds[c] = {m_clients[c], POLLIN, 0};
        while (poll(fds, kClients, timeoutMs) > 0) {
            for (int c = 0; c < kClients; ++c) {
                uint8_t buffer[2048];
                sockaddr_in from = {};
                socklen_t fromLength = sizeof from;
                ssize_t n;
                while ((n = recvfrom(m_clients[c], buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr *>(&from), &fromLength)) >= 0) {
                    check(c, Bytes(buffer, buffer + n), from);
                    fromLength = sizeof from;
                }
            }
        }
    }

    // Reads answers until count of them have come, for timeoutMs at most.
    bool awaitAnswers(uint64_t count, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_answers < count && Clock::now() < deadline)
            receive(10);
        return m_answers >= count;
    }

    uint64_t answers() const { return m_answers; }
    uint64_t validSent() const { return m_validSent; }
    uint64_t sent() const { return m_sent.size(); }
    // What was sent, by the counter that it must move.
    const std::map<std::string, uint64_t> &sentByCounter() const { return m_sentByCounter; }
    // Answers that broke a rule, with the first few reasons.
    uint64_t faults() const { return m_faults; }
    const std::string &faultText() const { return m_faultText; }

private:
    struct Sent {
        uint16_t kind;
        uint8_t client;
        uint8_t target;
    };

    // The client that an answer to the kind sent by client goes to: the next one for
    // answer-to-port, which names that client's port at the same address.
    size_t AnsweredClient(size_t kind, size_t client) const
    {
        const bool otherPort =
            m_mix[kind].cmd == NAT_CMD_ANSWER_TO_PORT_REQ ||
            (m_mix[kind].cmd == kStunAnswered && StunResponsePort(m_mix[kind].bytes));
        return otherPort ? (client + 1) % kClients : client;
    }

    void fault(const std::string &what)
    {
        if (m_faults++ < 5)
            m_faultText += what + "\n";
    }

    void check(int client, const Bytes &answer, const sockaddr_in &from)
    {
        uint32_t index = 0;
        uint32_t cmd = 0;
        const WireCursor cursor = {answer.data(), answer.size()};
        if (!read_be32(cursor, NAT_OFFSET_SEQ, &index) ||
            !read_be32(cursor, NAT_OFFSET_CMD, &cmd) || index >= m_sent.size())
            return fault("an answer to nothing that was sent");
        const Sent &sent = m_sent[index];
        const DatagramKind &kind = m_mix[sent.kind];
        const std::string label = std::string(kind.name) + " #" + std::to_string(index);
        if (kind.cmd == 0)
            return fault("answered a malformed datagram: " + label);
        if (m_answered.size() <= index)
            m_answered.resize(index + 1);
        if (m_answered[index])
            return fault("answered twice: " + label);
        m_answered[index] = true;
        ++m_answers;

        if (kind.cmd == kStunAnswered)
            return checkStun(client, answer, from, sent, label);

        // The socket that the command asks for.
        int expected = sent.target;
        if (kind.cmd == NAT_CMD_CHANGE_PORT_REQ)
            expected ^= kOtherPortBit;
        if (kind.cmd == NAT_CMD_CHANGE_IP_PORT_REQ)
            expected ^= kOtherPortBit | kOtherAddressBit;
        const sockaddr_in &want = m_targets[expected];
        if (size_t(client) != AnsweredClient(sent.kind, sent.client) ||
            from.sin_addr.s_addr != want.sin_addr.s_addr || from.sin_port != want.sin_port)
            fault("answered from the wrong socket or to the wrong client: " + label);
        if (answer.size() > kind.bytes.size() || cmd != NAT_CMD_RSP)
            fault("an answer larger than its request, or not an answer: " + label);
        uint32_t bodyLen = 0;
        if (!read_be32(cursor, NAT_OFFSET_BODY_LEN, &bodyLen) ||
            NAT_HEADER_SIZE + size_t(bodyLen) > answer.size())
            return fault("an answer with a wrong body length: " + label);
        const std::string body(answer.begin() + NAT_HEADER_SIZE,
                               answer.begin() + NAT_HEADER_SIZE + bodyLen);
        NatClientAddr reported = {};
        if (PaserNatRsp(body.c_str(), &reported) != 1 ||
            strcmp(reported.address, kClientAddress) != 0 ||
            reported.port != m_clientPorts[sent.client])
            fault("an answer that does not report its client: " + label + " " + body);
        if (kind.cmd == NAT_CMD_MAP_INFO_REQ) {
            // The other address and the other port of the socket that received it.
            const sockaddr_in &otherAddress = m_targets[sent.target ^ kOtherAddressBit];
            const sockaddr_in &otherPort = m_targets[sent.target ^ kOtherPortBit];
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &otherAddress.sin_addr, text, sizeof text);
            const std::string other = std::string("<Other Address=\"") + text + "\" Port=\"" +
                                      std::to_string(ntohs(otherPort.sin_port)) + "\"/>";
            if (body.find(other) == std::string::npos)
                fault("a map-info answer that names the wrong other socket: " + label + " " + body);
        }
    }

    // A STUN answer: from the socket CHANGE-REQUEST asks for, to the right client, of the kind's
    // size, reporting the client as XOR-MAPPED-ADDRESS (MAPPED-ADDRESS for RFC 3489), or a 420.
    void checkStun(int client, const Bytes &answer, const sockaddr_in &from, const Sent &sent,
                   const std::string &label)
    {
        const DatagramKind &kind = m_mix[sent.kind];
        StunMessage request, parsed;
        if (StunParse(kind.bytes.data(), kind.bytes.size(), &request) != STUN_PARSE_OK ||
            StunParse(answer.data(), answer.size(), &parsed) != STUN_PARSE_OK)
            return fault("a STUN answer that does not parse: " + label);
        int expected = sent.target;
        if (request.notUnderstoodCount == 0 && (request.changeRequest & STUN_CHANGE_IP) != 0)
            expected ^= kOtherAddressBit;
        if (request.notUnderstoodCount == 0 && (request.changeRequest & STUN_CHANGE_PORT) != 0)
            expected ^= kOtherPortBit;
        const sockaddr_in &want = m_targets[expected];
        if (size_t(client) != AnsweredClient(sent.kind, sent.client) ||
            from.sin_addr.s_addr != want.sin_addr.s_addr || from.sin_port != want.sin_port)
            fault("a STUN answer from the wrong socket or to the wrong client: " + label);
        if (answer.size() != kind.answerSize)
            fault("a STUN answer of " + std::to_string(answer.size()) + " bytes: " + label);
        if (request.notUnderstoodCount != 0) {
            if (parsed.type != STUN_BINDING_ERROR || parsed.errorCode != 420)
                fault("not a 420: " + label);
            return;
        }
        const StunAddress &mapped =
            request.classic ? parsed.mappedAddress : parsed.xorMappedAddress;
        sockaddr_in own = LoopbackAddress(kClientAddress, 0);
        if (parsed.type != STUN_BINDING_SUCCESS || mapped.family != STUN_FAMILY_IPV4 ||
            memcmp(mapped.address, &own.sin_addr, 4) != 0 ||
            mapped.port != m_clientPorts[sent.client])
            fault("a STUN answer that does not report its client: " + label);
    }

    std::vector<DatagramKind> m_mix;
    ProbeServer m_server;
    bool m_started = false;
    sockaddr_in m_targets[kServerSockets] = {};
    int m_clients[kClients] = {};
    uint16_t m_clientPorts[kClients] = {};
    std::vector<Sent> m_sent;
    std::vector<bool> m_answered;
    std::map<std::string, uint64_t> m_sentByCounter;
    uint64_t m_validSent = 0;
    uint64_t m_answers = 0;
    uint64_t m_faults = 0;
    std::string m_faultText;
};

uint64_t Sum(const std::map<std::string, uint64_t> &stats, const std::vector<std::string> &names)
{
    uint64_t sum = 0;
    for (const std::string &name : names)
        sum += stats.count(name) ? stats.at(name) : 0;
    return sum;
}

const std::vector<std::string> kRequestCounters = {"map",
                                                   "change-port",
                                                   "change-ip-port",
                                                   "map-info",
                                                   "answer-to-port",
                                                   "stun-binding",
                                                   "stun-binding-rfc3489",
                                                   "stun-change-request",
                                                   "stun-response-port",
                                                   "stun-unknown-attribute"};
const std::vector<std::string> kInvalidCounters = {
    "invalid-short",       "invalid-oversize",       "invalid-magic",
    "invalid-fixed-word",  "invalid-body-length",    "invalid-digest",
    "invalid-command",     "invalid-answer-port",    "stun-invalid-oversize",
    "stun-invalid-length", "stun-invalid-attribute", "stun-invalid-fingerprint",
    "stun-invalid-type"};
const std::vector<std::string> kUnansweredCounters = {"no-alternate", "too-large", "rate-limited",
                                                      "send-failed"};

// In bursts that the server reads whole: every valid request is answered correctly, no malformed
// one is, and every counter is exactly what was sent. The resident size is checked under the
// full-rate flood, whose warm-up touches every slot of the workers' batch buffers.
TEST(ServerFloodTest, PacedMixIsAnsweredAndCountedExactly)
{
    constexpr uint32_t kBursts = 64;
    constexpr uint32_t kBurst = 128;
    ServerFlood flood;
    ASSERT_TRUE(flood.started()) << flood.process().err();

    for (uint32_t burst = 0; burst < kBursts; ++burst) {
        for (uint32_t i = 0; i < kBurst; ++i)
            ASSERT_TRUE(flood.sendNext()) << strerror(errno);
        ASSERT_TRUE(flood.awaitAnswers(flood.validSent(), 5000))
            << flood.answers() << " of " << flood.validSent() << " answered";
    }
    // A last request from every client to every socket, answered only once the server has read
    // everything that the client sent there before it.
    for (int client = 0; client < ServerFlood::kClients; ++client)
        for (int target = 0; target < kServerSockets; ++target)
            ASSERT_TRUE(flood.send(0, client, target));
    ASSERT_TRUE(flood.awaitAnswers(flood.validSent(), 5000));

    EXPECT_EQ(flood.faults(), 0u) << flood.faultText();
    ASSERT_EQ(flood.process().stop(), 0) << flood.process().err();

    const auto stats = flood.stats();
    for (const auto &counter : flood.sentByCounter())
        EXPECT_EQ(stats.count(counter.first) ? stats.at(counter.first) : 0, counter.second)
            << counter.first;
    EXPECT_EQ(Sum(stats, kRequestCounters) + Sum(stats, kInvalidCounters), flood.sent());
    EXPECT_EQ(stats.at("answers"), flood.validSent());
    EXPECT_EQ(Sum(stats, kUnansweredCounters), 0u);
}

// A number of the load generator's JSON summary; 0 when the key is missing.
uint64_t JsonNumber(const std::string &json, const std::string &key)
{
    const size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? 0 : std::stoull(json.substr(at + key.size() + 3));
}

// The mix at the full rate of one sending thread while the load generator, when it is built,
// sends valid requests at its own full rate from other sockets. Whatever the kernel drops, every
// answer that comes back is correct (the load generator checks its own and fails on a wrong one),
// no malformed datagram is answered, the counters agree with each other and with what was sent,
// the resident size stays flat, and the server still answers afterwards.
TEST(ServerFloodTest, FullRateMixGetsNoWrongAnswerAndCountsThatAddUp)
{
    constexpr uint32_t kDatagrams = 200000;
    constexpr uint32_t kWarmUp = 20000;
    constexpr uint32_t kReadEvery = 256;
    constexpr auto kSendLimit = std::chrono::seconds(30);
    const std::string loadgenPath = NATPROBE_LOADGEN_PATH;
    ServerFlood flood;
    ASSERT_TRUE(flood.started()) << flood.process().err();
    const pid_t pid = flood.process().pid();

    ChildProcess loadgen;
    if (!loadgenPath.empty()) {
        ASSERT_TRUE(loadgen.start({loadgenPath, "-s",
                                   std::string(kServerAddress) + ":" + std::to_string(flood.port()),
                                   "-q", std::to_string(flood.otherPort()), "-b", kServerAlternate,
                                   "-t", "2", "-c", "32", "-d", "2", "--json"}));
    }
    long warmKb = 0;
    const auto start = Clock::now();
    for (uint32_t i = 0; i < kDatagrams && Clock::now() - start < kSendLimit; ++i) {
        ASSERT_TRUE(flood.sendNext()) << strerror(errno);
        if (i % kReadEvery == kReadEvery - 1)
            flood.receive(0);
        if (i + 1 == kWarmUp)
            warmKb = ResidentKb(pid);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    flood.receive(500);
    uint64_t loadgenSent = 0;
    uint64_t loadgenAnswered = 0;
    if (!loadgenPath.empty()) {
        EXPECT_EQ(loadgen.wait(30000), 0) << loadgen.out() << loadgen.err();
        EXPECT_EQ(JsonNumber(loadgen.out(), "errors"), 0u) << loadgen.out();
        loadgenSent = JsonNumber(loadgen.out(), "sent");
        loadgenAnswered = JsonNumber(loadgen.out(), "answered");
    }
    const long endKb = ResidentKb(pid);

    // Still answering once the flood is over.
    const uint64_t answersBefore = flood.answers();
    ASSERT_TRUE(flood.send(0, 0, 0));
    ASSERT_TRUE(flood.awaitAnswers(answersBefore + 1, 5000));
    ASSERT_EQ(flood.process().stop(), 0) << flood.process().err();

    EXPECT_EQ(flood.faults(), 0u) << flood.faultText();
    EXPECT_GT(warmKb, 0);
    EXPECT_LE(endKb - warmKb, ServerFlood::kResidentSlackKb) << warmKb << " kB, then " << endKb;
    const auto stats = flood.stats();
    const uint64_t requests = Sum(stats, kRequestCounters);
    const uint64_t received = requests + Sum(stats, kInvalidCounters);
    EXPECT_LE(received, flood.sent() + loadgenSent);
    EXPECT_LE(requests, flood.validSent() + loadgenSent);
    EXPECT_EQ(requests, stats.at("answers") + Sum(stats, kUnansweredCounters));
    EXPECT_EQ(stats.at("no-alternate") + stats.at("too-large") + stats.at("rate-limited"), 0u);
    EXPECT_GE(stats.at("answers"), flood.answers() + loadgenAnswered);

    printf("flood: %llu datagrams of the mix in %.2f s (%.0f/s), %llu valid, %llu answered; "
           "load generator: %llu sent, %llu answered; the server read %llu and answered %llu; "
           "resident %ld kB, then %ld kB\n",
           static_cast<unsigned long long>(flood.sent()), seconds, flood.sent() / seconds,
           static_cast<unsigned long long>(flood.validSent()),
           static_cast<unsigned long long>(flood.answers()),
           static_cast<unsigned long long>(loadgenSent),
           static_cast<unsigned long long>(loadgenAnswered),
           static_cast<unsigned long long>(received),
           static_cast<unsigned long long>(stats.at("answers")), warmKb, endKb);
}

// ---- A detection under a flood ----

const char *const kStrayAddress = "203.0.113.66";
const char *const kFloodSource = "127.0.0.7";
const char *const kEarlierAddress = "192.0.2.99";
// How often the flood sends; faster than the one-second wait of a round by far.
constexpr std::chrono::microseconds kStrayInterval{100};
// The flood stops on its own after this long, whatever the test does.
constexpr std::chrono::seconds kFloodLifetime{60};

// Datagrams that a detection must ignore, sent to its socket from a stranger until it is
// destroyed: random bytes, answers to numbers that no probe carries, the probes' numbers with
// other commands or only in the high half of the seq word, oversize and malformed answers, empty
// datagrams and bare headers. The well-formed ones report another address, so that any of them
// taken for an answer would change the verdict or the public address.
class StrayFlood {
public:
    StrayFlood(uint16_t port, const NatProbe probes[NAT_PROBE_COUNT])
    {
        for (int i = 0; i < NAT_PROBE_COUNT; ++i)
            m_probeSeqs[i] = probes[i].seq;
        m_foreignSeq = uint16_t(m_probeSeqs[0] + 1000);
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in from = LoopbackAddress(kFloodSource, 0);
        bind(m_fd, reinterpret_cast<const sockaddr *>(&from), sizeof from);
        m_to = LoopbackAddress(kClientAddress, port);
        m_thread = std::thread([this] { run(); });
    }
    ~StrayFlood()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    StrayFlood(const StrayFlood &) = delete;
    StrayFlood &operator=(const StrayFlood &) = delete;

    uint64_t sent() const { return m_sent.load(); }

private:
    enum : size_t { kRandomMax = 1200, kOversize = 1400 };

    Bytes stray(uint64_t n)
    {
        const std::string reported = "<Response><Client Address=\"" + std::string(kStrayAddress) +
                                     "\" Port=\"1\"/></Response>";
        const uint16_t probeSeq = m_probeSeqs[n / 8 % NAT_PROBE_COUNT];
        const uint32_t otherCmds[] = {NAT_CMD_MAP_REQ, NAT_CMD_CHANGE_IP_PORT_REQ,
                                      NAT_CMD_CHANGE_PORT_REQ, 0, NAT_CMD_RSP | 0x10000};
        switch (n % 8) {
        case 0: {
            Bytes bytes(m_random() % kRandomMax);
            for (uint8_t &byte : bytes)
                byte = uint8_t(m_random());
            // Keep it from being an answer by chance.
            if (bytes.size() > NAT_OFFSET_CMD + 3)
                bytes[NAT_OFFSET_CMD + 3] = 0;
            return bytes;
        }
        case 1:
            return Datagram(m_foreignSeq, NAT_CMD_RSP, reported);
        case 2:
            return Datagram(probeSeq, otherCmds[n / 8 % 5], reported);
        case 3:
            return Datagram(uint32_t(probeSeq) << 16 | m_foreignSeq, NAT_CMD_RSP, reported);
        case 4: {
            std::string body = reported;
            body.resize(kOversize - NAT_HEADER_SIZE, 'f');
            return Datagram(m_foreignSeq, NAT_CMD_RSP, body);
        }
        case 5:
            return Datagram(m_foreignSeq, NAT_CMD_RSP, "<Response><Client Address=\"");
        case 6:
            return {};
        default:
            return Datagram(m_foreignSeq, NAT_CMD_RSP, "");
        }
    }

    void run()
    {
        const auto end = Clock::now() + kFloodLifetime;
        for (uint64_t n = 0; !m_stop && Clock::now() < end; ++n) {
            const Bytes bytes = stray(n);
            if (sendto(m_fd, bytes.data(), bytes.size(), 0,
                       reinterpret_cast<const sockaddr *>(&m_to), sizeof m_to) >= 0)
                ++m_sent;
            std::this_thread::sleep_for(kStrayInterval);
        }
    }

    uint16_t m_probeSeqs[NAT_PROBE_COUNT] = {};
    uint16_t m_foreignSeq = 0;
    std::minstd_rand m_random{20261222};
    int m_fd = -1;
    sockaddr_in m_to = {};
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_sent{0};
    std::thread m_thread;
};

ProbeScript Duplicated(ProbeScript script)
{
    script.copies = 3;
    return script;
}

struct DetectionFloodCase {
    const char *name;
    ProbeScripts scripts;
    int natType;
};

void PrintTo(const DetectionFloodCase &c, std::ostream *os)
{
    *os << c.name;
}

class DetectionFlood : public testing::TestWithParam<DetectionFloodCase> {};

// No round waits more than this long past its burst, however many datagrams arrive.
constexpr double kRoundBoundSeconds = 2.0;
constexpr double kMarginSeconds = 5.0;

TEST_P(DetectionFlood, VerdictIsWhatTheRealAnswersSay)
{
    const DetectionFloodCase &c = GetParam();
    ProbeResponder responder(c.scripts);
    ZEP_Inet_Addr local, server1, server2;
    ASSERT_EQ(ZEP_MakeAddrByString(AF_INET, kClientAddress, 0, &local), 0);
    ASSERT_EQ(
        ZEP_MakeAddrByString(AF_INET, responder.server1Host(), responder.server1Port(), &server1),
        0);
    ASSERT_EQ(
        ZEP_MakeAddrByString(AF_INET, responder.server2Host(), responder.server2Port(), &server2),
        0);
    const ZEP_SOCKET sock = ZEP_CreateSocket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(sock, ZEP_INVALID_SOCKET);
    ASSERT_EQ(ZEP_Bind(sock, &local), 0);

    NatProbe probes[NAT_PROBE_COUNT] = {};
    const uint32_t cmds[NAT_PROBE_COUNT] = {NAT_CMD_MAP_REQ, NAT_CMD_CHANGE_IP_PORT_REQ,
                                            NAT_CMD_CHANGE_PORT_REQ, NAT_CMD_MAP_REQ};
    for (int i = 0; i < NAT_PROBE_COUNT; ++i) {
        probes[i].seq = NatSeqNext();
        probes[i].cmd = cmds[i];
        BuildNatPacket(&probes[i]);
    }
    NatIpStore(kEarlierAddress);

    uint16_t natType = 0;
    double seconds = 0;
    uint64_t strays = 0;
    {
        StrayFlood flood(BoundPort(sock), probes);
        // Strays already queued when the exchange starts are read before any answer.
        while (flood.sent() < 100)
            std::this_thread::sleep_for(kStrayInterval);
        const auto start = Clock::now();
        natType = CheckNatType(kClientAddress, sock, &server1, &server2, probes);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        strays = flood.sent();
    }
    ZEP_CloseSocket(sock, 0);

    EXPECT_EQ(natType, c.natType);
    EXPECT_LT(seconds, NAT_ROUNDS * kRoundBoundSeconds + kMarginSeconds);
    EXPECT_STREQ(g_natIP, c.scripts[NAT_PROBE_MAP].answer ? kMappedAddress : kEarlierAddress);
    RecordProperty("strays", std::to_string(strays));
    RecordProperty("seconds", std::to_string(seconds));
}

INSTANTIATE_TEST_SUITE_P(
    Strays, DetectionFlood,
    testing::Values(
        DetectionFloodCase{"FullCone",
                           {Duplicated(Mapped()), Duplicated(Mapped()), Duplicated(Mapped()),
                            Duplicated(Mapped())},
                           NAT_TYPE_FULL_CONE},
        DetectionFloodCase{"Symmetric",
                           {Duplicated(Mapped()), Dropped(), Dropped(),
                            Duplicated(Reports(kMappedAddress, kMappedPort + 1))},
                           NAT_TYPE_SYMMETRIC},
        DetectionFloodCase{"RestrictedCone",
                           {Duplicated(Mapped()), Dropped(), Duplicated(Mapped()), Dropped()},
                           NAT_TYPE_RESTRICTED_CONE},
        DetectionFloodCase{"PortRestrictedCone",
                           {Duplicated(Mapped()), Dropped(), Dropped(), Duplicated(Mapped())},
                           NAT_TYPE_PORT_RESTRICTED_CONE},
        DetectionFloodCase{
            "UdpBlocked", {Dropped(), Dropped(), Dropped(), Dropped()}, NAT_TYPE_UDP_BLOCKED}),
    [](const testing::TestParamInfo<DetectionFloodCase> &info) {
        return std::string(info.param.name);
    });

} // namespace
