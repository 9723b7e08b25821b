// A scriptable probe server on loopback: server 1 (with its other port and its other address),
// server 2 and a stranger's socket, all on port 0. Each probe's answer follows a script, and the
// datagrams received are counted per probe.
#ifndef NATPROBE_TESTS_RESPONDER_H
#define NATPROBE_TESTS_RESPONDER_H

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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nat/nat.h"
#include "proto/proto.h"

// The address and port a scripted NAT maps the client to.
constexpr const char *kMappedAddress = "198.51.100.20";
constexpr int kMappedPort = 40001;
// What the forged answers of a spray report.
constexpr const char *kForgedAddress = "203.0.113.66";
constexpr int kForgedPort = 6666;

// What the responder does with the copies of one probe.
struct ProbeScript {
    // Unchecked: a well-formed body written by hand, with whatever address text it is given
    // (control characters too, which the answer builder refuses).
    enum class Body { Valid, Malformed, Oversize, Unchecked };
    enum class From { Expected, Stranger };

    bool answer = true;
    // Copies dropped before the first one answered (a round sends five of each pending probe).
    int skipCopies = 0;
    int delayMs = 0;
    // The reported address and port; empty and -1 report what the responder saw.
    std::string address;
    int port = -1;
    uint32_t cmd = NAT_CMD_RSP;
    // Set in the answer's seq word above the probe's 16-bit number.
    uint32_t seqHighBits = 0;
    // Datagrams sent for each answered copy.
    int copies = 1;
    Body body = Body::Valid;
    // Expected: probe 1 from server 1's other address and port, probe 2 from its other port,
    // probes 0 and 3 from the socket that received them.
    From from = From::Expected;
};

inline ProbeScript Dropped()
{
    ProbeScript script;
    script.answer = false;
    return script;
}

inline ProbeScript Reports(const char *address, int port)
{
    ProbeScript script;
    script.address = address;
    script.port = port;
    return script;
}

inline ProbeScript Mapped()
{
    return Reports(kMappedAddress, kMappedPort);
}

using ProbeScripts = std::array<ProbeScript, NAT_PROBE_COUNT>;

class ProbeResponder {
public:
    explicit ProbeResponder(const ProbeScripts &scripts, int family = AF_INET)
        : m_scripts(scripts), m_family(family)
    {
        const bool v6 = family == AF_INET6;
        m_server1Host = v6 ? "::1" : "127.0.0.2";
        m_server2Host = v6 ? "::1" : "127.0.0.4";
        m_sockets[kServer1] = Open(m_server1Host.c_str());
        m_sockets[kServer1OtherPort] = Open(m_server1Host.c_str());
        m_sockets[kServer1OtherAddr] = Open(v6 ? "::1" : "127.0.0.3");
        m_sockets[kServer2] = Open(m_server2Host.c_str());
        m_sockets[kStranger] = Open(v6 ? "::1" : "127.0.0.5");
        // Sockets on different addresses may get the same port from the kernel; the checks of
        // the sender need every other socket's port to differ from server 1's.
        for (int s : {kServer1OtherAddr, kStranger})
            for (int attempt = 0; attempt < 8 && PortOf(m_sockets[s]) == server1Port(); ++attempt) {
                const std::string host =
                    s == kStranger ? (v6 ? "::1" : "127.0.0.5") : (v6 ? "::1" : "127.0.0.3");
                close(m_sockets[s]);
                m_sockets[s] = Open(host.c_str());
            }
        m_thread = std::thread([this] { Run(); });
    }
    ~ProbeResponder()
    {
        Stop();
        for (int fd : m_sockets)
            if (fd >= 0)
                close(fd);
    }
    ProbeResponder(const ProbeResponder &) = delete;
    ProbeResponder &operator=(const ProbeResponder &) = delete;

    const char *server1Host() const { return m_server1Host.c_str(); }
    const char *server2Host() const { return m_server2Host.c_str(); }
    int server1Port() const { return PortOf(m_sockets[kServer1]); }
    int server2Port() const { return PortOf(m_sockets[kServer2]); }

    // From now on, sends a stray datagram to the client every interval.
    void Flood(std::chrono::milliseconds interval) { m_floodIntervalMs = int(interval.count()); }

    // Where the forged answers of a spray come from.
    enum class SprayFrom {
        None,
        // Another host: an answer to every sequence number, 1 to 0xFFFF.
        Stranger,
        // Server 1's own address on its other port: an answer to every sequence number but probe
        // 2's, whose real answer comes from there.
        Server1OtherPort,
    };
    // When the first probe 0 arrives, sends forged answers that report kForgedAddress before
    // answering anything. The sweep starts at probe 0's number, so the probes' own numbers come
    // first and reach the client before its receive buffer fills.
    void Spray(SprayFrom from) { m_spray = from; }

    // Stops answering and counts what is still queued, so that the counts are complete once the
    // detection has returned.
    void Stop()
    {
        if (!m_thread.joinable())
            return;
        m_stop = true;
        m_thread.join();
        for (int s : {kServer1, kServer2})
            while (ReceiveOne(s, false)) {
            }
    }

    int received(int probe) const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_received[probe];
    }
    // The distinct sequence numbers that arrived for a probe, first seen first.
    std::vector<uint16_t> seqs(int probe) const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_seqs[probe];
    }

private:
    enum { kServer1, kServer1OtherPort, kServer1OtherAddr, kServer2, kStranger, kSocketCount };
    using Clock = std::chrono::steady_clock;
    // The responder gives up on its own after this long, whatever the test does.
    static constexpr std::chrono::seconds kLifetime{60};
    enum : size_t { kOversizeLength = 1400 };

    struct Pending {
        Clock::time_point due;
        int from;
        sockaddr_storage to;
        socklen_t toLength;
        std::vector<uint8_t> datagram;
        int copies;
    };

    int Open(const char *host)
    {
        const int fd = socket(m_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage sa = {};
        socklen_t length = 0;
        if (m_family == AF_INET6) {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&sa);
            v6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, host, &v6->sin6_addr);
            length = sizeof *v6;
        } else {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&sa);
            v4->sin_family = AF_INET;
            inet_pton(AF_INET, host, &v4->sin_addr);
            length = sizeof *v4;
        }
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), length) != 0)
            ADD_FAILURE() << "responder cannot bind " << host;
        return fd;
    }

    static int PortOf(int fd)
    {
        sockaddr_storage sa = {};
        socklen_t length = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length);
        return sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
    }

    static std::string HostOf(const sockaddr_storage &sa, int *port)
    {
        char text[INET6_ADDRSTRLEN] = {};
        if (sa.ss_family == AF_INET6) {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&sa);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            *port = ntohs(v6->sin6_port);
        } else {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(&sa);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            *port = ntohs(v4->sin_port);
        }
        return text;
    }

    static std::vector<uint8_t> Answer(uint32_t seqWord, uint32_t cmd, const std::string &body)
    {
        std::vector<uint8_t> datagram(NAT_HEADER_SIZE + body.size());
        NatProbeHeader header;
        FillNatHeader(&header, uint16_t(seqWord), cmd, int32_t(body.size()));
        memcpy(datagram.data(), &header, sizeof header);
        write_be32(datagram.data() + NAT_OFFSET_SEQ, seqWord);
        memcpy(datagram.data() + NAT_HEADER_SIZE, body.data(), body.size());
        return datagram;
    }

    // The body natprobed writes, from the answer builder that it uses.
    static std::string ValidBody(const std::string &address, int port)
    {
        NatRspFields fields = {};
        fields.address = address.c_str();
        fields.addressLength = address.size();
        fields.port = uint16_t(port);
        uint8_t datagram[NAT_RSP_MAX_SIZE];
        const size_t length = BuildNatRsp(fields, false, datagram, sizeof datagram);
        if (length == 0)
            ADD_FAILURE() << "no answer body for " << address;
        return std::string(datagram + NAT_HEADER_SIZE, datagram + length);
    }

    static std::string Body(const ProbeScript &script, const std::string &address, int port)
    {
        if (script.body == ProbeScript::Body::Malformed)
            return "<Response><Client Address=\"" + address + "\" Port=\"" + std::to_string(port) +
                   "\"></Response>";
        if (script.body == ProbeScript::Body::Unchecked)
            return "<Response><Client Address=\"" + address + "\" Port=\"" + std::to_string(port) +
                   "\"/></Response>";
        std::string body = ValidBody(address, port);
        // Padding past the receive buffer, without a zero byte that would end the body early.
        if (script.body == ProbeScript::Body::Oversize)
            body.resize(kOversizeLength - NAT_HEADER_SIZE, 'f');
        return body;
    }

    // Which probe a datagram on this socket with this command is, or -1.
    static int ProbeOf(int socketIndex, uint32_t cmd)
    {
        if (socketIndex == kServer2)
            return cmd == NAT_CMD_MAP_REQ ? NAT_PROBE_MAP_SERVER2 : -1;
        switch (cmd) {
        case NAT_CMD_MAP_REQ:
            return NAT_PROBE_MAP;
        case NAT_CMD_CHANGE_IP_PORT_REQ:
            return NAT_PROBE_CHANGE_IP_PORT;
        case NAT_CMD_CHANGE_PORT_REQ:
            return NAT_PROBE_CHANGE_PORT;
        default:
            return -1;
        }
    }

    static int AnswerSocket(int probe, int receivedOn, const ProbeScript &script)
    {
        if (script.from == ProbeScript::From::Stranger)
            return kStranger;
        if (probe == NAT_PROBE_CHANGE_IP_PORT)
            return kServer1OtherAddr;
        if (probe == NAT_PROBE_CHANGE_PORT)
            return kServer1OtherPort;
        return receivedOn;
    }

    // Reads one datagram without waiting; answers it when answering is true. False when none was
    // queued.
    bool ReceiveOne(int socketIndex, bool answering)
    {
        uint8_t buffer[NAT_PACKET_SIZE];
        sockaddr_storage from = {};
        socklen_t fromLength = sizeof from;
        const ssize_t length = recvfrom(m_sockets[socketIndex], buffer, sizeof buffer, MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (length < 0)
            return false;
        const WireCursor cursor = {buffer, size_t(length)};
        uint32_t seq = 0;
        uint32_t cmd = 0;
        if (!read_be32(cursor, NAT_OFFSET_SEQ, &seq) || !read_be32(cursor, NAT_OFFSET_CMD, &cmd))
            return true;
        const int probe = ProbeOf(socketIndex, cmd);
        if (probe < 0)
            return true;
        int copy;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            copy = m_received[probe]++;
            std::vector<uint16_t> &seen = m_seqs[probe];
            if (seen.empty() || seen.back() != uint16_t(seq))
                seen.push_back(uint16_t(seq));
            m_client = from;
            m_clientLength = fromLength;
            m_haveClient = true;
        }
        if (answering && probe == NAT_PROBE_MAP && copy == 0 && m_spray != SprayFrom::None)
            SendSpray(uint16_t(seq), from, fromLength);
        const ProbeScript &script = m_scripts[probe];
        if (!answering || !script.answer || copy < script.skipCopies)
            return true;
        int seenPort = 0;
        const std::string seenHost = HostOf(from, &seenPort);
        const std::string body = Body(script, script.address.empty() ? seenHost : script.address,
                                      script.port < 0 ? seenPort : script.port);
        m_pending.push_back({Clock::now() + std::chrono::milliseconds(script.delayMs),
                             AnswerSocket(probe, socketIndex, script), from, fromLength,
                             Answer(script.seqHighBits | (seq & 0xFFFF), script.cmd, body),
                             script.copies});
        return true;
    }

    void SendDue(Clock::time_point now)
    {
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            for (int i = 0; i < it->copies; ++i)
                sendto(m_sockets[it->from], it->datagram.data(), it->datagram.size(), 0,
                       reinterpret_cast<const sockaddr *>(&it->to), it->toLength);
            it = m_pending.erase(it);
        }
    }

    void SendSpray(uint16_t seq0, const sockaddr_storage &to, socklen_t toLength)
    {
        const bool fromServer1 = m_spray == SprayFrom::Server1OtherPort;
        const int sock = m_sockets[fromServer1 ? kServer1OtherPort : kStranger];
        const std::string body = Body(ProbeScript(), kForgedAddress, kForgedPort);
        const uint16_t changePortSeq = uint16_t((seq0 + NAT_PROBE_CHANGE_PORT - 1) % 0xFFFF + 1);
        for (uint32_t k = 0; k < 0xFFFF; ++k) {
            const uint16_t seq = uint16_t((seq0 - 1 + k) % 0xFFFF + 1);
            if (fromServer1 && seq == changePortSeq)
                continue;
            const std::vector<uint8_t> forged = Answer(seq, NAT_CMD_RSP, body);
            sendto(sock, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                   toLength);
        }
    }

    void SendStray()
    {
        sockaddr_storage to;
        socklen_t toLength;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (!m_haveClient)
                return;
            to = m_client;
            toLength = m_clientLength;
        }
        // Sequence number 0 belongs to no probe.
        const std::vector<uint8_t> stray = Answer(0, NAT_CMD_RSP, "<Response/>");
        sendto(m_sockets[kStranger], stray.data(), stray.size(), 0,
               reinterpret_cast<const sockaddr *>(&to), toLength);
    }

    void Run()
    {
        const Clock::time_point end = Clock::now() + kLifetime;
        Clock::time_point nextStray = Clock::now();
        while (!m_stop && Clock::now() < end) {
            pollfd fds[2] = {{m_sockets[kServer1], POLLIN, 0}, {m_sockets[kServer2], POLLIN, 0}};
            poll(fds, 2, 1);
            while (ReceiveOne(kServer1, true)) {
            }
            while (ReceiveOne(kServer2, true)) {
            }
            const Clock::time_point now = Clock::now();
            SendDue(now);
            const int interval = m_floodIntervalMs.load();
            if (interval > 0 && now >= nextStray) {
                SendStray();
                nextStray = now + std::chrono::milliseconds(interval);
            }
        }
    }

    const ProbeScripts m_scripts;
    const int m_family;
    std::string m_server1Host;
    std::string m_server2Host;
    std::array<int, kSocketCount> m_sockets{};
    std::vector<Pending> m_pending;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_floodIntervalMs{0};
    std::atomic<SprayFrom> m_spray{SprayFrom::None};

    mutable std::mutex m_lock;
    std::array<int, NAT_PROBE_COUNT> m_received{};
    std::array<std::vector<uint16_t>, NAT_PROBE_COUNT> m_seqs;
    sockaddr_storage m_client = {};
    socklen_t m_clientLength = 0;
    bool m_haveClient = false;

    std::thread m_thread;
};

// One detection against the responder from the local address, timed.
struct Detection {
    int result = 0;
    int natType = -1;
    double seconds = 0;
};

inline Detection Detect(const ProbeResponder &responder, const char *localAddr = "127.0.0.1")
{
    Detection detection;
    const auto start = std::chrono::steady_clock::now();
    detection.result =
        Stun_GetNATType(localAddr, responder.server1Host(), responder.server1Port(),
                        responder.server2Host(), responder.server2Port(), &detection.natType);
    detection.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return detection;
}

#endif
