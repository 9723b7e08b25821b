// A scriptable pair of probe servers on loopback for the behaviour report: server 1 with its four
// sockets A:P, A:Q (127.0.0.2) and B:P, B:Q (127.0.0.3), server 2 on 127.0.0.4 and a stranger on
// 127.0.0.5, all on kernel-picked ports. It speaks the five request kinds, or STUN Binding with the
// attributes that stand for them (a server of RFC 5780, a plain Binding server, two that lie, or
// one that answers in neither protocol), and plays a NAT by reporting mapped endpoints of the
// scripted kind, dropping answers by kind, losing requests and holding one server's answers back.
#ifndef NATPROBE_TESTS_REPORT_RESPONDER_H
#define NATPROBE_TESTS_REPORT_RESPONDER_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proto/proto.h"
#include "proto/stun.h"

// The public address the scripted NAT maps to: a loopback address no test binds, so that a
// datagram the report sends to its own public endpoint stays on this host.
constexpr const char *kReportMappedAddress = "127.0.0.9";

struct ReportScript {
    // Natprobe: natprobed's protocol. Stun: a server of RFC 5780 (server 2 a plain one);
    // StunPlain: plain Binding servers, which refuse CHANGE-REQUEST, RESPONSE-PORT and PADDING
    // with a 420; Foreign: an answer to everything in neither protocol.
    enum class Protocol { Natprobe, Stun, StunPlain, Foreign };
    enum class Mapping { None, EndpointIndependent, AddressDependent, AddressAndPortDependent };
    enum class Ports { Offset, Preserving, Sequential };
    enum class From { Expected, Stranger };

    Mapping mapping = Mapping::None;
    // How the NAT picks public ports: the local port plus an offset (and a step per destination
    // for the dependent mappings), the local port itself, or 20000, 20002, ... in order.
    Ports ports = Ports::Offset;
    bool answerChangeIpPort = true; // 0x813's answer from B:Q gets through
    bool answerChangePort = true;   // 0x814's answer from A:Q gets through
    bool knowsExtended = true;      // answers 0x815 and 0x816 (an older server ignores them)
    bool alternate = true;          // server 1 has the address B
    bool server1Silent = false;
    bool server2Silent = false;
    From mapFrom = From::Expected;    // where map and map-info answers come from
    From changeFrom = From::Expected; // where 0x813 and 0x814 answers come from
    int lossPercent = 0;              // requests lost on the way in
    // Filtering per host rather than per mapping: 0x813's answer from B:Q gets through once any
    // socket of the client's host has sent to B (answerChangeIpPort is then ignored).
    bool hostWideAddressFilter = false;
    // Stop answering 0x816 for a client port this long after that port's last request (-1:
    // never).
    int answerToPortForMs = -1;
    // Lose the first this many 0x816 requests for each port they name.
    int loseFirstAnswerToPort = 0;
    // Server 1 falls silent this long after the responder starts (-1: never), for this long
    // (-1: for good).
    int server1SilentAfterMs = -1;
    int server1SilentForMs = -1;
    // Every answer of server 1's sockets, or of server 2's, sent this long after its request: a
    // server farther away than the other.
    int server1DelayMs = 0;
    int server2DelayMs = 0;
    // Server 2 listens on server 1's other address B, on a port of its own.
    bool server2OnB = false;
    // The NAT gives the mapping toward server 2 another public port, whatever its kind.
    bool server2MapsApart = false;
    // A lying server 1: the other address its map-info answers name (null: its real one), and
    // the endpoint it reports every client at (null: the NAT's mapping).
    const char *otherAddress = nullptr;
    const char *server1MapsTo = nullptr;
    int server1MapsToPort = 0;
    // Server 1 falls silent for good after this many answers (-1: never), as a rate limit that
    // a flood keeps drained does; or answers at most this many requests a second, a bucket of
    // as many tokens that refills (0: no limit), as a rate limit that a client exceeds does.
    int server1AnswerLimit = -1;
    int server1AnswersPerSecond = 0;
    Protocol protocol = Protocol::Natprobe;
    // Two lying STUN servers: one that answers change requests from the socket asked, one whose
    // OTHER-ADDRESS names its own address (with the other port).
    bool changeFromSelf = false;
    bool otherIsSelf = false;
    // A STUN server 1 that refuses a request with both PADDING and RESPONSE-PORT with a 400 to
    // the socket that asked, as coturn does.
    bool refusePaddingWithResponsePort = false;
};

class ReportResponder {
public:
    enum Socket { kAP, kAQ, kBP, kBQ, kC, kStranger, kSocketCount };

    explicit ReportResponder(const ReportScript &script)
        : m_script(script), m_random(7), m_started(Clock::now())
    {
        // B's sockets take A's ports; another test may hold one of them on 127.0.0.3, so a few
        // tries.
        for (int attempt = 0; attempt < 20 && !Open(); ++attempt)
            CloseAll();
        if (m_sockets[kAP] < 0)
            ADD_FAILURE() << "responder cannot bind its sockets";
        m_thread = std::thread([this] { Run(); });
    }
    ~ReportResponder()
    {
        Stop();
        CloseAll();
    }
    ReportResponder(const ReportResponder &) = delete;
    ReportResponder &operator=(const ReportResponder &) = delete;

    const char *server1Host() const { return "127.0.0.2"; }
    const char *server2Host() const { return m_script.server2OnB ? "127.0.0.3" : "127.0.0.4"; }
    int port(Socket socket) const { return m_ports[socket]; }
    int server1Port() const { return m_ports[kAP]; }
    int server2Port() const { return m_ports[kC]; }

    void Stop()
    {
        if (!m_thread.joinable())
            return;
        m_stop = true;
        m_thread.join();
    }

    // Requests of a command received on a socket so far.
    int received(Socket socket, uint32_t cmd) const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_received.find({socket, cmd});
        return it == m_received.end() ? 0 : it->second;
    }
    int answered(Socket socket, uint32_t cmd) const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_answered.find({socket, cmd});
        return it == m_answered.end() ? 0 : it->second;
    }
    // The seq words of every request received, in the order they came.
    std::vector<uint32_t> seqs() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_seqs;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr int kPortOffset = 7;
    static constexpr int kDestinationStep = 100;
    static constexpr int kServer2Apart = 50;
    static constexpr std::chrono::seconds kLifetime{300};

    static int Bind(const char *host, int port)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, host, &sa.sin_addr);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        return -1;
    }
    static int PortOf(int fd)
    {
        sockaddr_in sa = {};
        socklen_t length = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length);
        return ntohs(sa.sin_port);
    }

    bool Open()
    {
        m_sockets.fill(-1);
        m_sockets[kAP] = Bind("127.0.0.2", 0);
        m_sockets[kAQ] = Bind("127.0.0.2", 0);
        m_sockets[kC] = Bind(server2Host(), 0);
        m_sockets[kStranger] = Bind("127.0.0.5", 0);
        if (m_sockets[kAP] < 0 || m_sockets[kAQ] < 0 || m_sockets[kC] < 0 ||
            m_sockets[kStranger] < 0)
            return false;
        m_ports[kAP] = PortOf(m_sockets[kAP]);
        m_ports[kAQ] = PortOf(m_sockets[kAQ]);
        m_ports[kC] = PortOf(m_sockets[kC]);
        m_ports[kStranger] = PortOf(m_sockets[kStranger]);
        if (m_script.alternate) {
            m_sockets[kBP] = Bind("127.0.0.3", m_ports[kAP]);
            m_sockets[kBQ] = Bind("127.0.0.3", m_ports[kAQ]);
            if (m_sockets[kBP] < 0 || m_sockets[kBQ] < 0)
                return false;
            m_ports[kBP] = m_ports[kAP];
            m_ports[kBQ] = m_ports[kAQ];
        }
        return true;
    }
    void CloseAll()
    {
        for (int &fd : m_sockets) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }

    // The public port the scripted NAT gives a client port toward a socket of the servers.
    uint16_t PublicPort(uint16_t clientPort, int socket)
    {
        const int apart = m_script.server2MapsApart && socket == kC ? kServer2Apart : 0;
        return uint16_t(MappedPort(clientPort, socket) + apart);
    }
    uint16_t MappedPort(uint16_t clientPort, int socket)
    {
        int key = 0;
        if (m_script.mapping == ReportScript::Mapping::AddressDependent)
            key = socket == kAP || socket == kAQ ? 0 : socket == kC ? 2 : 1;
        else if (m_script.mapping == ReportScript::Mapping::AddressAndPortDependent)
            key = socket;
        switch (m_script.ports) {
        case ReportScript::Ports::Preserving:
            return clientPort;
        case ReportScript::Ports::Sequential: {
            const auto found = m_sequential.find({clientPort, key});
            if (found != m_sequential.end())
                return found->second;
            const uint16_t next = uint16_t(20000 + 2 * m_sequential.size());
            m_sequential[{clientPort, key}] = next;
            return next;
        }
        default:
            return uint16_t(clientPort + kPortOffset + kDestinationStep * key);
        }
    }
    // The client port behind a public port that A:P gave (for 0x816), or 0.
    uint16_t ClientPortOf(uint16_t publicPort)
    {
        if (m_script.mapping == ReportScript::Mapping::None ||
            m_script.ports == ReportScript::Ports::Preserving)
            return publicPort;
        if (m_script.ports == ReportScript::Ports::Sequential) {
            for (const auto &entry : m_sequential)
                if (entry.second == publicPort && entry.first.second == 0)
                    return entry.first.first;
            return 0;
        }
        return uint16_t(publicPort - kPortOffset);
    }

    void Send(int socket, const sockaddr_in &to, uint32_t seq, const std::string &body,
              size_t requestSize)
    {
        std::vector<uint8_t> datagram(NAT_HEADER_SIZE + body.size());
        NatProbeHeader header;
        FillNatHeader(&header, 0, NAT_CMD_RSP, int32_t(body.size()));
        memcpy(datagram.data(), &header, sizeof header);
        write_be32(datagram.data() + NAT_OFFSET_SEQ, seq);
        memcpy(datagram.data() + NAT_HEADER_SIZE, body.data(), body.size());
        if (datagram.size() > requestSize)
            ADD_FAILURE() << "an answer larger than its request";
        Transmit(socket, to, std::move(datagram));
    }
    void Transmit(int socket, const sockaddr_in &to, std::vector<uint8_t> datagram)
    {
        const int delayMs = socket == kC ? m_script.server2DelayMs : m_script.server1DelayMs;
        if (delayMs > 0) {
            m_held.push_back({Clock::now() + std::chrono::milliseconds(delayMs), socket, to,
                              std::move(datagram)});
            return;
        }
        sendto(m_sockets[socket], datagram.data(), datagram.size(), 0,
               reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    // Sends the held answers whose time has come, in the order they were held.
    void SendHeld()
    {
        const Clock::time_point now = Clock::now();
        std::vector<Held> kept;
        for (Held &held : m_held) {
            if (held.due > now)
                kept.push_back(std::move(held));
            else
                sendto(m_sockets[held.socket], held.datagram.data(), held.datagram.size(), 0,
                       reinterpret_cast<const sockaddr *>(&held.to), sizeof held.to);
        }
        m_held.swap(kept);
    }

    void Handle(int socket)
    {
        uint8_t buffer[NAT_PACKET_SIZE];
        sockaddr_in from = {};
        socklen_t fromLength = sizeof from;
        const ssize_t length = recvfrom(m_sockets[socket], buffer, sizeof buffer, MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (length < 0)
            return;
        const WireCursor cursor = {buffer, size_t(length)};
        uint32_t seq = 0, cmd = 0, answerPort = 0;
        const bool stun = m_script.protocol == ReportScript::Protocol::Stun ||
                          m_script.protocol == ReportScript::Protocol::StunPlain;
        StunMessage request = {};
        if (m_script.protocol == ReportScript::Protocol::Foreign) {
            static const char kForeign[] = "HELLO, WHO IS THERE?";
            if (socket != kStranger)
                sendto(m_sockets[socket], kForeign, sizeof kForeign, 0,
                       reinterpret_cast<const sockaddr *>(&from), sizeof from);
            return;
        }
        if (stun) {
            if (!ReadStunRequest(socket, buffer, size_t(length), from, &request, &seq, &cmd,
                                 &answerPort))
                return;
        } else if (!read_be32(cursor, NAT_OFFSET_SEQ, &seq) ||
                   !read_be32(cursor, NAT_OFFSET_CMD, &cmd) ||
                   !read_be32(cursor, NAT_OFFSET_ANSWER_PORT, &answerPort)) {
            return;
        }
        const uint16_t clientPort = ntohs(from.sin_port);
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> hold(m_lock);
            ++m_received[{socket, cmd}];
            m_seqs.push_back(seq);
            if (socket == kBP || socket == kBQ)
                m_contactedB = true;
            if (cmd != NAT_CMD_ANSWER_TO_PORT_REQ)
                m_lastSeen[clientPort] = now;
        }
        bool silent = socket == kC ? m_script.server2Silent : m_script.server1Silent;
        if (socket != kC && m_script.server1SilentAfterMs >= 0) {
            const auto since = now - m_started;
            const int after = m_script.server1SilentAfterMs, length = m_script.server1SilentForMs;
            silent = since > std::chrono::milliseconds(after) &&
                     (length < 0 || since < std::chrono::milliseconds(after + length));
        }
        if (cmd == NAT_CMD_ANSWER_TO_PORT_REQ) {
            std::lock_guard<std::mutex> hold(m_lock);
            if (++m_asked[answerPort] <= m_script.loseFirstAnswerToPort)
                return;
        }
        if (socket != kC && m_script.server1AnswerLimit >= 0) {
            std::lock_guard<std::mutex> hold(m_lock);
            int answers = 0;
            for (const auto &entry : m_answered)
                answers += entry.first.first != kC ? entry.second : 0;
            silent = silent || answers >= m_script.server1AnswerLimit;
        }
        if (socket != kC && m_script.server1AnswersPerSecond > 0 && !silent) {
            std::lock_guard<std::mutex> hold(m_lock);
            const double rate = m_script.server1AnswersPerSecond;
            const double refill = std::chrono::duration<double>(now - m_refilled).count() * rate;
            m_tokens = m_tokens + refill < rate ? m_tokens + refill : rate;
            m_refilled = now;
            silent = m_tokens < 1;
            m_tokens -= silent ? 0 : 1;
        }
        if (silent || socket == kStranger ||
            (m_script.lossPercent > 0 && int(m_random() % 100) < m_script.lossPercent))
            return;
        const bool extended = cmd == NAT_CMD_MAP_INFO_REQ || cmd == NAT_CMD_ANSWER_TO_PORT_REQ;
        if (extended && !m_script.knowsExtended)
            return;

        char seen[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, seen, sizeof seen);
        const bool mapped = m_script.mapping != ReportScript::Mapping::None;
        std::string mappedAddress = mapped ? kReportMappedAddress : seen;
        int mappedPort = mapped ? PublicPort(clientPort, socket) : clientPort;
        if (socket != kC && m_script.server1MapsTo != nullptr) {
            mappedAddress = m_script.server1MapsTo;
            mappedPort = m_script.server1MapsToPort;
        }
        std::string client = "<Client Address=\"" + mappedAddress + "\" Port=\"" +
                             std::to_string(mappedPort) + "\"/>";
        int answerSocket = socket;
        sockaddr_in to = from;
        std::string body = "<Response>" + client + "</Response>";
        switch (cmd) {
        case NAT_CMD_MAP_REQ:
            break;
        case NAT_CMD_MAP_INFO_REQ: {
            const bool onA = socket == kAP || socket == kAQ;
            const int otherPort = socket == kAP || socket == kBP ? m_ports[kAQ] : m_ports[kAP];
            std::string other = "<Other ";
            const char *otherAddress = m_script.otherAddress != nullptr ? m_script.otherAddress
                                       : onA                            ? "127.0.0.3"
                                                                        : "127.0.0.2";
            if (socket != kC && m_script.alternate)
                other += std::string("Address=\"") + otherAddress + "\" ";
            other += "Port=\"" + std::to_string(socket == kC ? m_ports[kC] : otherPort) + "\"/>";
            body = "<Response>" + client + other + "</Response>";
            break;
        }
        case NAT_CMD_CHANGE_IP_PORT_REQ:
            if (m_script.hostWideAddressFilter) {
                std::lock_guard<std::mutex> hold(m_lock);
                if (!m_contactedB)
                    return;
            } else if (!m_script.answerChangeIpPort) {
                return;
            }
            if (!m_script.alternate || socket == kC)
                return;
            answerSocket = socket == kAP ? kBQ : socket == kAQ ? kBP : socket == kBP ? kAQ : kAP;
            break;
        case NAT_CMD_CHANGE_PORT_REQ:
            if (!m_script.answerChangePort || socket == kC)
                return;
            answerSocket = socket == kAP ? kAQ : socket == kAQ ? kAP : socket == kBP ? kBQ : kBP;
            break;
        case NAT_CMD_ANSWER_TO_PORT_REQ: {
            if (answerPort == 0 || answerPort > 0xFFFF)
                return;
            const uint16_t target = ClientPortOf(uint16_t(answerPort));
            if (target == 0)
                return;
            if (m_script.answerToPortForMs >= 0) {
                std::lock_guard<std::mutex> hold(m_lock);
                auto idle = m_lastSeen.find(target);
                if (idle != m_lastSeen.end() &&
                    now - idle->second > std::chrono::milliseconds(m_script.answerToPortForMs))
                    return;
            }
            to.sin_port = htons(target);
            break;
        }
        default:
            return;
        }
        const bool change = cmd == NAT_CMD_CHANGE_IP_PORT_REQ || cmd == NAT_CMD_CHANGE_PORT_REQ;
        const ReportScript::From sendFrom = change ? m_script.changeFrom : m_script.mapFrom;
        if (sendFrom == ReportScript::From::Stranger)
            answerSocket = kStranger;
        if (change && m_script.changeFromSelf)
            answerSocket = socket;
        if (m_sockets[answerSocket] < 0)
            return;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            ++m_answered[{socket, cmd}];
        }
        if (stun)
            SendStun(socket, answerSocket, to, request, mappedAddress, uint16_t(mappedPort),
                     size_t(length));
        else
            Send(answerSocket, to, seq, body, size_t(length));
    }

    static const char *HostOf(int socket, const char *server2)
    {
        switch (socket) {
        case kAP:
        case kAQ:
            return "127.0.0.2";
        case kBP:
        case kBQ:
            return "127.0.0.3";
        case kC:
            return server2;
        default:
            return "127.0.0.5";
        }
    }
    static StunAddress StunAddressOf(const char *host, uint16_t port)
    {
        StunAddress address = {STUN_FAMILY_IPV4, port, {}};
        inet_pton(AF_INET, host, address.address);
        return address;
    }

    // Reads a STUN Binding request into the request kind it stands for; a plain server refuses
    // the attributes of RFC 5780 with a 420 that lists them.
    bool ReadStunRequest(int socket, const uint8_t *data, size_t length, const sockaddr_in &from,
                         StunMessage *request, uint32_t *seq, uint32_t *cmd, uint32_t *answerPort)
    {
        if (StunParse(data, length, request) != STUN_PARSE_OK || request->classic ||
            request->type != STUN_BINDING_REQUEST)
            return false;
        memcpy(seq, request->transaction + 4, sizeof *seq);
        const bool plain = m_script.protocol == ReportScript::Protocol::StunPlain || socket == kC;
        uint16_t refused[3];
        size_t count = 0;
        const std::pair<uint32_t, uint16_t> discovery[] = {
            {STUN_HAS_CHANGE_REQUEST, STUN_ATTR_CHANGE_REQUEST},
            {STUN_HAS_RESPONSE_PORT, STUN_ATTR_RESPONSE_PORT},
            {STUN_HAS_PADDING, STUN_ATTR_PADDING}};
        for (const auto &attribute : discovery)
            if (plain && (request->present & attribute.first) != 0)
                refused[count++] = attribute.second;
        const uint32_t both = STUN_HAS_PADDING | STUN_HAS_RESPONSE_PORT;
        if (m_script.refusePaddingWithResponsePort && socket != kC &&
            (request->present & both) == both) {
            uint8_t out[128];
            StunWriter writer;
            StunWriterStart(&writer, out, sizeof out, STUN_BINDING_ERROR, request->transaction);
            StunWriteErrorCode(&writer, 400, "Bad Request", 11);
            const size_t written = StunWriterFinish(&writer, true);
            sendto(m_sockets[socket], out, written, 0, reinterpret_cast<const sockaddr *>(&from),
                   sizeof from);
            return false;
        }
        if (count > 0) {
            uint8_t out[128];
            StunWriter writer;
            StunWriterStart(&writer, out, sizeof out, STUN_BINDING_ERROR, request->transaction);
            StunWriteErrorCode(&writer, STUN_ERROR_UNKNOWN_ATTRIBUTE, "Unknown Attribute", 17);
            StunWriteUnknownAttributes(&writer, refused, count);
            const size_t written = StunWriterFinish(&writer, true);
            sendto(m_sockets[socket], out, written, 0, reinterpret_cast<const sockaddr *>(&from),
                   sizeof from);
            return false;
        }
        const uint32_t flags = request->changeRequest;
        *cmd = (flags & STUN_CHANGE_IP) != 0                      ? NAT_CMD_CHANGE_IP_PORT_REQ
               : (flags & STUN_CHANGE_PORT) != 0                  ? NAT_CMD_CHANGE_PORT_REQ
               : (request->present & STUN_HAS_RESPONSE_PORT) != 0 ? NAT_CMD_ANSWER_TO_PORT_REQ
                                                                  : NAT_CMD_MAP_INFO_REQ;
        *answerPort = request->responsePort;
        return true;
    }

    // A Binding answer: XOR-MAPPED-ADDRESS, RESPONSE-ORIGIN and, from server 1 with its alternate
    // address, OTHER-ADDRESS as the socket asked sees it, padded no further than the request.
    void SendStun(int asked, int socket, const sockaddr_in &to, const StunMessage &request,
                  const std::string &mapped, uint16_t mappedPort, size_t requestSize)
    {
        std::vector<uint8_t> datagram(256);
        StunWriter writer;
        StunWriterStart(&writer, datagram.data(), datagram.size(), STUN_BINDING_SUCCESS,
                        request.transaction);
        StunWriteAddress(&writer, STUN_ATTR_XOR_MAPPED_ADDRESS,
                         StunAddressOf(mapped.c_str(), mappedPort));
        StunWriteAddress(&writer, STUN_ATTR_RESPONSE_ORIGIN,
                         StunAddressOf(HostOf(socket, server2Host()), uint16_t(m_ports[socket])));
        if (asked != kC && m_script.alternate &&
            m_script.protocol == ReportScript::Protocol::Stun) {
            const bool onA = asked == kAP || asked == kAQ;
            const bool onP = asked == kAP || asked == kBP;
            const char *host = m_script.otherIsSelf ? HostOf(asked, server2Host())
                               : onA                ? "127.0.0.3"
                                                    : "127.0.0.2";
            StunWriteAddress(&writer, STUN_ATTR_OTHER_ADDRESS,
                             StunAddressOf(host, uint16_t(m_ports[onP ? kAQ : kAP])));
        }
        datagram.resize(StunWriterFinish(&writer, true));
        if ((request.present & STUN_HAS_PADDING) != 0 && datagram.size() > requestSize)
            ADD_FAILURE() << "a STUN answer larger than its padded request";
        Transmit(socket, to, std::move(datagram));
    }

    void Run()
    {
        const Clock::time_point end = Clock::now() + kLifetime;
        while (!m_stop && Clock::now() < end) {
            pollfd fds[kSocketCount];
            for (int i = 0; i < kSocketCount; ++i)
                fds[i] = {m_sockets[i], POLLIN, 0};
            poll(fds, kSocketCount, m_held.empty() ? 5 : 1);
            for (int i = 0; i < kSocketCount; ++i)
                if (m_sockets[i] >= 0 && (fds[i].revents & POLLIN))
                    Handle(i);
            SendHeld();
        }
    }

    struct Held {
        Clock::time_point due;
        int socket;
        sockaddr_in to;
        std::vector<uint8_t> datagram;
    };

    const ReportScript m_script;
    std::array<int, kSocketCount> m_sockets{};
    std::array<int, kSocketCount> m_ports{};
    std::mt19937 m_random;
    const Clock::time_point m_started;
    std::map<uint32_t, int> m_asked;
    std::map<std::pair<uint16_t, int>, uint16_t> m_sequential;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    std::map<std::pair<int, uint32_t>, int> m_received;
    std::map<std::pair<int, uint32_t>, int> m_answered;
    std::vector<uint32_t> m_seqs;
    // Answers held back; the responder's thread alone touches them.
    std::vector<Held> m_held;
    std::map<uint16_t, Clock::time_point> m_lastSeen;
    bool m_contactedB = false;
    double m_tokens = m_script.server1AnswersPerSecond;
    Clock::time_point m_refilled = m_started;
    std::thread m_thread;
};

// A port on the host where nothing listens: bound, read back and released.
inline int ClosedPort(const char *host)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, host, &sa.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length);
    close(fd);
    return ntohs(sa.sin_port);
}

#endif
