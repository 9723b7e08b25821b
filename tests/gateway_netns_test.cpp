// The gateway queries against a hostile local network, in network namespaces (root): the host on
// 192.0.2.10 and, in the gateway's namespace, the gateway on 192.0.2.1 and another host of the
// LAN on 192.0.2.66. Fake devices of the test play both: they answer the search from either
// address, name descriptions on the loopback or another host, trickle bytes, send a huge
// Content-Length, forge external addresses and spray NAT-PMP answers from the wrong address or
// port. The queries must take nothing but the gateway's own answers, stay within the budget and
// the size bound, end soon after a cancel, and a claimed address alone must decide nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "report/layers.h"
#include "test_support.h"

namespace {

const std::string kPrefix = "natprobe-gw-";
const char *const kHost = "192.0.2.10";
const char *const kGateway = "192.0.2.1";
const char *const kOther = "192.0.2.66"; // another host on the LAN
// What the fake gateway claims as its external address, and what the servers see.
const char *const kForged = "100.64.7.7";
const char *const kTrue = "198.51.100.7";
const char *const kIgdType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
const char *const kWanService = "urn:schemas-upnp-org:service:WANIPConnection:1";

bool Sh(const std::string &command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Two namespaces on one link, removed on every exit path; a run that was killed outright leaves
// them to the next run, which removes those whose process is gone.
class GatewayLab {
public:
    ~GatewayLab()
    {
        for (const std::string &ns : m_names)
            Sh("ip netns del " + ns);
    }

    std::string Name(const char *role) const
    {
        return kPrefix + std::to_string(getpid()) + "-" + role;
    }

    // Empty when the lab stood, else what failed.
    std::string Build()
    {
        for (const char *role : {"host", "gw"}) {
            const std::string ns = Name(role);
            if (!Sh("ip netns add " + ns))
                return "cannot create namespace " + ns;
            m_names.push_back(ns);
            Sh("ip -n " + ns + " link set lo up");
        }
        const std::string host = Name("host"), gw = Name("gw");
        const std::vector<std::string> steps = {
            "ip -n " + host + " link add lan0 type veth peer name rlan netns " + gw,
            "ip -n " + host + " addr add " + kHost + "/24 dev lan0",
            "ip -n " + gw + " addr add " + kGateway + "/24 dev rlan",
            "ip -n " + gw + " addr add " + kOther + "/24 dev rlan",
            "ip -n " + host + " link set lan0 up",
            "ip -n " + gw + " link set rlan up",
            "ip -n " + host + " route add default via " + kGateway,
        };
        for (const std::string &step : steps) {
            if (!Sh(step))
                return "failed: " + step;
        }
        // Fixed neighbour entries: address resolution on a fresh link would hold the first
        // datagrams back.
        const std::string hostMac = "$(ip -n " + host +
                                    " -o link show dev lan0 | sed -n 's/.*link\\/ether "
                                    "\\([0-9a-f:]*\\).*/\\1/p')";
        const std::string gwMac = "$(ip -n " + gw +
                                  " -o link show dev rlan | sed -n 's/.*link\\/ether "
                                  "\\([0-9a-f:]*\\).*/\\1/p')";
        for (const char *address : {kGateway, kOther}) {
            if (!Sh("ip -n " + host + " neigh replace " + address + " lladdr " + gwMac +
                    " dev lan0 nud permanent"))
                return "cannot set the neighbour " + std::string(address);
        }
        if (!Sh("ip -n " + gw + " neigh replace " + kHost + " lladdr " + hostMac +
                " dev rlan nud permanent"))
            return "cannot set the host's neighbour entry";
        return "";
    }

private:
    std::vector<std::string> m_names;
};

uint64_t NowMs()
{
    return ReportNowMs();
}

// A socket of the given type bound to address:port (port 0: the kernel's choice); -1 on failure.
int BoundSocket(int type, const char *address, uint16_t port)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    const int on = 1;
    if (fd < 0 || inet_pton(AF_INET, address, &at.sin_addr) != 1 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        (type == SOCK_STREAM && listen(fd, 8) != 0)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

uint16_t PortOf(int fd)
{
    sockaddr_in at = {};
    socklen_t length = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr *>(&at), &length);
    return ntohs(at.sin_port);
}

using Bytes = std::vector<uint8_t>;

// A NAT-PMP public address answer.
Bytes NatPmpAnswer(uint8_t opcode, uint16_t result, const char *address, size_t length = 12)
{
    Bytes answer = {0, opcode, uint8_t(result >> 8), uint8_t(result), 0, 0, 0x01, 0x00};
    in_addr a = {};
    inet_pton(AF_INET, address, &a);
    const auto *b = reinterpret_cast<const uint8_t *>(&a.s_addr);
    answer.insert(answer.end(), b, b + 4);
    answer.resize(length, 0);
    return answer;
}

// How the fake gateway's HTTP server answers a description request.
enum class Description {
    kGateway,          // an IGD whose control URL is its own
    kControlElsewhere, // an IGD whose control URL is on the other host
    kTrickle,          // the header, then a byte every 200 ms
    kHugeLength,       // Content-Length 2000000000, then as many bytes as the client takes
    kOversized,        // a 40 kB description without a Content-Length
};
enum class SearchAnswer { kNone, kFromGateway, kFromOther };
enum class Location { kGateway, kOther, kLoopback };

// The devices of the local network, all served from one thread of the test: the SSDP answers, an
// HTTP server on the gateway and one on the other host (both with a real IGD description unless
// told otherwise), a loopback listener in the host's namespace that must never be reached, and
// NAT-PMP on the gateway's port 5351, with forged answers from the other host and from the
// gateway's port 5352.
class LanDevices {
public:
    SearchAnswer search = SearchAnswer::kNone;
    Location location = Location::kGateway;
    Description description = Description::kGateway;
    std::string external = kTrue; // what the control URL answers
    bool natPmpListens = true;    // else the gateway refuses NAT-PMP
    std::vector<Bytes> natPmpAnswers;
    std::vector<Bytes> sprayed; // from the other host's 5351 and the gateway's 5352
    // Bytes the huge answer wrote, and the loopback listener's connections.
    std::atomic<size_t> hugeSent{0};
    std::atomic<int> loopbackConnections{0};
    std::atomic<int> gatewayGets{0}, gatewayPosts{0}, otherGets{0}, otherPosts{0};

    ~LanDevices()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : m_fds) {
            if (fd >= 0)
                close(fd);
        }
    }

    bool Start(const GatewayLab &lab)
    {
        {
            InNamespace inside(lab.Name("host"));
            if (!inside.entered())
                return false;
            m_loopback = Keep(BoundSocket(SOCK_STREAM, "127.0.0.1", 0));
        }
        InNamespace inside(lab.Name("gw"));
        if (!inside.entered())
            return false;
        m_ssdp = Keep(BoundSocket(SOCK_DGRAM, "0.0.0.0", 1900));
        m_ssdpGateway = Keep(BoundSocket(SOCK_DGRAM, kGateway, 0));
        m_ssdpOther = Keep(BoundSocket(SOCK_DGRAM, kOther, 0));
        m_httpGateway = Keep(BoundSocket(SOCK_STREAM, kGateway, 0));
        m_httpOther = Keep(BoundSocket(SOCK_STREAM, kOther, 0));
        if (natPmpListens)
            m_natPmp = Keep(BoundSocket(SOCK_DGRAM, kGateway, 5351));
        m_sprayOther = Keep(BoundSocket(SOCK_DGRAM, kOther, 5351));
        m_sprayPort = Keep(BoundSocket(SOCK_DGRAM, kGateway, 5352));
        ip_mreq group = {};
        inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        inet_pton(AF_INET, kGateway, &group.imr_interface);
        for (int fd : m_fds) {
            if (fd < 0)
                return false;
        }
        if (setsockopt(m_ssdp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
            return false;
        m_thread = std::thread([this] { Serve(); });
        return true;
    }

    std::string Url(Location where, const char *path) const
    {
        const std::string host = where == Location::kGateway ? kGateway
                                 : where == Location::kOther ? kOther
                                                             : "127.0.0.1";
        const int fd = where == Location::kGateway ? m_httpGateway
                       : where == Location::kOther ? m_httpOther
                                                   : m_loopback;
        return "http://" + host + ":" + std::to_string(PortOf(fd)) + path;
    }

private:
    int Keep(int fd)
    {
        m_fds.push_back(fd);
        return fd;
    }

    std::string Page(const std::string &body, bool withLength = true) const
    {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n" +
               (withLength ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") +
               "Connection: close\r\n\r\n" + body;
    }

    std::string IgdDescription(const std::string &control) const
    {
        return std::string(
                   "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
                   "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
                   "<deviceType>") +
               kIgdType +
               "</deviceType><friendlyName>gateway</friendlyName><deviceList><device>"
               "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList>"
               "<device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1"
               "</deviceType><serviceList><service><serviceType>" +
               kWanService +
               "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
               "<controlURL>" +
               control +
               "</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/wan.xml</SCPDURL>"
               "</service></serviceList></device></deviceList></device></deviceList></device>"
               "</root>\n";
    }

    std::string SoapAnswer() const
    {
        return Page(std::string("<?xml version=\"1.0\"?><s:Envelope "
                                "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                                "<u:GetExternalIPAddressResponse xmlns:u=\"") +
                    kWanService + "\"><NewExternalIPAddress>" + external +
                    "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body>"
                    "</s:Envelope>");
    }

    // Sends until the client stops taking it, within bounds.
    bool SendSlowly(int client, const std::string &data)
    {
        return send(client, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
    }

    void AnswerHttp(int listener, bool gateway)
    {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        const std::string request = ReadHttpRequestHead(client);
        const bool post = request.compare(0, 5, "POST ") == 0;
        std::atomic<int> &count =
            gateway ? (post ? gatewayPosts : gatewayGets) : (post ? otherPosts : otherGets);
        ++count;
        if (post) {
            SendSlowly(client, SoapAnswer());
        } else if (!gateway || description == Description::kGateway) {
            SendSlowly(client, Page(IgdDescription("/ctl")));
        } else if (description == Description::kControlElsewhere) {
            SendSlowly(client, Page(IgdDescription(Url(Location::kOther, "/ctl"))));
        } else if (description == Description::kTrickle) {
            const std::string page = Page(IgdDescription("/ctl"));
            for (size_t i = 0; i < page.size() && i < 100 && !m_stop; ++i) {
                if (!SendSlowly(client, page.substr(i, 1)))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        } else if (description == Description::kHugeLength) {
            SendSlowly(client, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
                               "Content-Length: 2000000000\r\n\r\n");
            const std::string chunk(64 * 1024, '<');
            // 64 MB at most: a client that believed the length would hold all of it.
            for (int i = 0; i < 1024 && !m_stop; ++i) {
                pollfd out = {client, POLLOUT, 0};
                if (poll(&out, 1, 1000) <= 0 || !SendSlowly(client, chunk))
                    break;
                hugeSent += chunk.size();
            }
        } else if (description == Description::kOversized) {
            std::string body = IgdDescription("/ctl");
            body.insert(body.size() - 8, std::string(40 * 1024, ' '));
            SendSlowly(client, Page(body, false));
        }
        close(client);
    }

    void AnswerSearch()
    {
        char data[1024];
        sockaddr_in from = {};
        socklen_t length = sizeof from;
        const ssize_t got =
            recvfrom(m_ssdp, data, sizeof data, 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (got <= 0 || std::string(data, size_t(got)).compare(0, 8, "M-SEARCH") != 0 ||
            search == SearchAnswer::kNone)
            return;
        const std::string answer = std::string("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                                               "ST: ") +
                                   kIgdType + "\r\nUSN: uuid:9::" + kIgdType +
                                   "\r\nEXT:\r\nLOCATION: " + Url(location, "/secret?x=1") +
                                   "\r\n\r\n";
        const int fd = search == SearchAnswer::kFromGateway ? m_ssdpGateway : m_ssdpOther;
        sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), length);
    }

    void AnswerNatPmp()
    {
        uint8_t request[64];
        sockaddr_in from = {};
        socklen_t length = sizeof from;
        const ssize_t got = recvfrom(m_natPmp, request, sizeof request, 0,
                                     reinterpret_cast<sockaddr *>(&from), &length);
        if (got != 2)
            return;
        // The forged answers first, so that they arrive before any true one.
        for (const Bytes &forged : sprayed) {
            for (int fd : {m_sprayOther, m_sprayPort})
                sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&from),
                       length);
        }
        for (const Bytes &answer : natPmpAnswers)
            sendto(m_natPmp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from),
                   length);
    }

    void Serve()
    {
        // Bounded by the test, which stops the thread when it ends.
        while (!m_stop) {
            pollfd wait[5] = {{m_ssdp, POLLIN, 0},
                              {m_httpGateway, POLLIN, 0},
                              {m_httpOther, POLLIN, 0},
                              {m_natPmp, POLLIN, 0},
                              {m_loopback, POLLIN, 0}};
            if (poll(wait, 5, 50) <= 0)
                continue;
            if ((wait[0].revents & POLLIN) != 0)
                AnswerSearch();
            if ((wait[1].revents & POLLIN) != 0)
                AnswerHttp(m_httpGateway, true);
            if ((wait[2].revents & POLLIN) != 0)
                AnswerHttp(m_httpOther, false);
            if ((wait[3].revents & POLLIN) != 0)
                AnswerNatPmp();
            if ((wait[4].revents & POLLIN) != 0) {
                const int client = accept4(m_loopback, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    ++loopbackConnections;
                    close(client);
                }
            }
        }
    }

    int m_ssdp = -1, m_ssdpGateway = -1, m_ssdpOther = -1;
    int m_httpGateway = -1, m_httpOther = -1, m_loopback = -1;
    int m_natPmp = -1, m_sprayOther = -1, m_sprayPort = -1;
    std::vector<int> m_fds;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class GatewayNamespaceTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        if (!Sh("ip netns list"))
            GTEST_SKIP() << "ip netns (iproute2) is not usable";
        SweepStaleNamespaces(kPrefix);
        const std::string failure = m_lab.Build();
        if (failure.find("cannot create namespace") == 0)
            GTEST_SKIP() << "cannot create a network namespace here";
        ASSERT_EQ(failure, "");
    }

    // Runs a query from the host's namespace; how long it took.
    template <typename Query> uint64_t FromHost(Query query)
    {
        InNamespace inside(m_lab.Name("host"));
        EXPECT_TRUE(inside.entered());
        if (!inside.entered())
            return 0;
        const uint64_t start = NowMs();
        query();
        return NowMs() - start;
    }

    GatewayLab m_lab;
};

NatReportEndpoint Endpoint(const char *address)
{
    NatReportEndpoint endpoint = {};
    endpoint.known = address != nullptr;
    snprintf(endpoint.address, sizeof endpoint.address, "%s", address != nullptr ? address : "");
    return endpoint;
}

// Only the gateway's answer to the search counts, and only a description and a control URL on
// the gateway are fetched: an answer from another host, a description on this host's loopback
// or on another host, and a control URL elsewhere are never reached, and the gateway is "no" or
// unknown, never a gateway with the other host's address.
TEST_F(GatewayNamespaceTest, UpnpFetchesOnlyFromTheGatewaysOwnAddress)
{
    if (!NatLayersHaveUpnp())
        GTEST_SKIP() << "built without UPnP support";
    struct Case {
        const char *what;
        SearchAnswer search;
        Location location;
        Description description;
        int upnp;
        const char *external;
        int gatewayGets, gatewayPosts;
    };
    const Case cases[] = {
        {"the gateway itself", SearchAnswer::kFromGateway, Location::kGateway,
         Description::kGateway, NATREPORT_YES, kTrue, 1, 1},
        {"another host answers for itself", SearchAnswer::kFromOther, Location::kOther,
         Description::kGateway, NATREPORT_NO, nullptr, 0, 0},
        {"another host names the gateway", SearchAnswer::kFromOther, Location::kGateway,
         Description::kGateway, NATREPORT_NO, nullptr, 0, 0},
        {"the gateway names the loopback", SearchAnswer::kFromGateway, Location::kLoopback,
         Description::kGateway, NATREPORT_UNKNOWN, nullptr, 0, 0},
        {"the gateway names another host", SearchAnswer::kFromGateway, Location::kOther,
         Description::kGateway, NATREPORT_UNKNOWN, nullptr, 0, 0},
        {"a control URL on another host", SearchAnswer::kFromGateway, Location::kGateway,
         Description::kControlElsewhere, NATREPORT_UNKNOWN, nullptr, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LanDevices devices;
        devices.search = c.search;
        devices.location = c.location;
        devices.description = c.description;
        devices.external = kTrue;
        ASSERT_TRUE(devices.Start(m_lab));
        std::atomic<bool> stop{false};
        NatGatewayView view = {};
        FromHost([&] { NatLayersAskUpnp(NowMs() + 3000, kNatLayersUpnpCopies, &stop, &view); });
        EXPECT_EQ(view.upnp, c.upnp);
        EXPECT_EQ(view.upnpExternal.known, c.external != nullptr);
        if (c.external != nullptr) {
            EXPECT_STREQ(view.upnpExternal.address, c.external);
        }
        EXPECT_EQ(devices.gatewayGets, c.gatewayGets);
        EXPECT_EQ(devices.gatewayPosts, c.gatewayPosts);
        EXPECT_EQ(devices.otherGets, 0);
        EXPECT_EQ(devices.otherPosts, 0);
        EXPECT_EQ(devices.loopbackConnections, 0);
    }
}

// A gateway that trickles its description, or names a length of 2 GB and streams, or sends more
// than the size bound: the query ends within its budget (plus a wide margin), unknown, and the
// process does not grow by what the gateway sends.
TEST_F(GatewayNamespaceTest, UpnpDescriptionIsBoundedByTheBudgetAndBySize)
{
    if (!NatLayersHaveUpnp())
        GTEST_SKIP() << "built without UPnP support";
    constexpr uint64_t kBudgetMs = 2500;
    for (const Description description :
         {Description::kTrickle, Description::kHugeLength, Description::kOversized}) {
        SCOPED_TRACE(int(description));
        LanDevices devices;
        devices.search = SearchAnswer::kFromGateway;
        devices.description = description;
        ASSERT_TRUE(devices.Start(m_lab));
        rusage before = {};
        getrusage(RUSAGE_SELF, &before);
        std::atomic<bool> stop{false};
        NatGatewayView view = {};
        const uint64_t tookMs = FromHost(
            [&] { NatLayersAskUpnp(NowMs() + kBudgetMs, kNatLayersUpnpCopies, &stop, &view); });
        rusage after = {};
        getrusage(RUSAGE_SELF, &after);
        EXPECT_EQ(view.upnp, NATREPORT_UNKNOWN);
        EXPECT_FALSE(view.upnpExternal.known);
        EXPECT_LT(tookMs, kBudgetMs + 1000);
        RecordProperty("took_ms_" + std::to_string(int(description)), std::to_string(tookMs));
        EXPECT_EQ(devices.gatewayGets, 1);
        EXPECT_EQ(devices.gatewayPosts, 0);
        // Peak resident kilobytes: the huge answer offers 64 MB.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
        EXPECT_LT(devices.hugeSent.load(), size_t(16) << 20);
    }
}

// A cancel from the callback ends a run of only the gateway queries soon, while the search is
// heard out and while a description trickles in.
TEST_F(GatewayNamespaceTest, CancelEndsTheGatewayQueriesSoon)
{
    struct Case {
        const char *what;
        SearchAnswer search;
        uint64_t cancelAtMs;
    };
    const Case cases[] = {
        {"during the search", SearchAnswer::kNone, 300},
        {"while the description trickles", SearchAnswer::kFromGateway, 700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LanDevices devices;
        devices.search = c.search;
        devices.description = Description::kTrickle;
        ASSERT_TRUE(devices.Start(m_lab));
        struct Cancel {
            std::atomic<bool> asked{false};
            static int OnEvent(void *context, const NatReportEvent *)
            {
                return static_cast<Cancel *>(context)->asked ? 1 : 0;
            }
        } cancel;
        NatLayersRequest request = {};
        request.family = AF_INET;
        ZEP_MakeAddrByString(AF_INET, kHost, 0, &request.local);
        ZEP_MakeAddrByString(AF_INET, "203.0.113.10", 3478, &request.server1);
        request.mapping = NATREPORT_MAPPING_ENDPOINT_INDEPENDENT;
        request.publicEndpoint = Endpoint(kTrue);
        request.gateway = true;
        request.onEvent = &Cancel::OnEvent;
        request.context = &cancel;
        NatLayersResult result = {};
        uint64_t askedMs = 0;
        uint64_t endedMs = 0;
        FromHost([&] {
            request.deadlineMs = NowMs() + 10000;
            std::thread canceller([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.cancelAtMs));
                askedMs = NowMs();
                cancel.asked = true;
            });
            NatLayersRun(request, &result);
            endedMs = NowMs();
            canceller.join();
        });
        EXPECT_TRUE(result.cancelled);
        ASSERT_GT(askedMs, 0u);
        EXPECT_LT(endedMs - askedMs, 1000u);
        RecordProperty(std::string("cancel_ms_") +
                           (c.search == SearchAnswer::kNone ? "search" : "trickle"),
                       std::to_string(endedMs - askedMs));
    }
}

// NAT-PMP answers count only from the gateway's port 5351 and only in the answer's own shape:
// forged answers from another host or another port, and answers of the wrong opcode or length,
// leave the gateway silent ("no"); a true answer after forged ones gives the true address.
TEST_F(GatewayNamespaceTest, NatPmpTakesOnlyTheGatewaysWellFormedAnswers)
{
    if (!NatLayersHaveNatPmp())
        GTEST_SKIP() << "built without NAT-PMP support";
    const Bytes forged = NatPmpAnswer(128, 0, kForged);
    struct Case {
        const char *what;
        std::vector<Bytes> sprayed;
        std::vector<Bytes> answers;
        int natPmp;
        const char *external;
    };
    const Case cases[] = {
        {"forged from another host and port", {forged}, {}, NATREPORT_NO, nullptr},
        {"a mapping answer", {}, {NatPmpAnswer(129, 0, kForged)}, NATREPORT_NO, nullptr},
        {"a short answer", {}, {NatPmpAnswer(128, 0, kForged, 10)}, NATREPORT_NO, nullptr},
        {"a long answer", {}, {NatPmpAnswer(128, 0, kForged, 16)}, NATREPORT_NO, nullptr},
        {"the true answer after forged ones",
         {forged},
         {NatPmpAnswer(128, 0, kTrue)},
         NATREPORT_YES,
         kTrue},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LanDevices devices;
        devices.sprayed = c.sprayed;
        devices.natPmpAnswers = c.answers;
        ASSERT_TRUE(devices.Start(m_lab));
        std::atomic<bool> stop{false};
        NatGatewayView view = {};
        FromHost([&] { NatLayersAskNatPmp(NowMs() + 3000, kNatLayersNatPmpCopies, &stop, &view); });
        EXPECT_EQ(view.natPmp, c.natPmp);
        EXPECT_EQ(view.natPmpExternal.known, c.external != nullptr);
        if (c.external != nullptr) {
            EXPECT_STREQ(view.natPmpExternal.address, c.external);
        }
    }
}

// With more than 1024 descriptors open the query's socket lies past what an fd_set holds: the
// wait must still work (and be clean under AddressSanitizer).
TEST_F(GatewayNamespaceTest, NatPmpWaitsWithMoreThan1024FilesOpen)
{
    if (!NatLayersHaveNatPmp())
        GTEST_SKIP() << "built without NAT-PMP support";
    constexpr int kOpen = 1100;
    rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    if (limit.rlim_max < rlim_t(kOpen + 64))
        GTEST_SKIP() << "the descriptor limit is below " << kOpen + 64;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    LanDevices devices;
    devices.natPmpAnswers = {NatPmpAnswer(128, 0, kTrue)};
    ASSERT_TRUE(devices.Start(m_lab));
    std::vector<int> held;
    for (int i = 0; i < kOpen; ++i) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        held.push_back(fd);
    }
    std::atomic<bool> stop{false};
    NatGatewayView view = {};
    FromHost([&] { NatLayersAskNatPmp(NowMs() + 3000, kNatLayersNatPmpCopies, &stop, &view); });
    for (int fd : held)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(held.size(), size_t(kOpen));
    EXPECT_EQ(view.natPmp, NATREPORT_YES);
    EXPECT_STREQ(view.natPmpExternal.address, kTrue);
}

// A gateway that claims a carrier NAT's address through either protocol, which a device on the
// LAN can forge in NAT-PMP at will: the address is reported as the gateway's claim, and with no
// hop walk and the servers seeing a public address, double NAT and carrier NAT stay unknown with
// a warning.
TEST_F(GatewayNamespaceTest, ClaimedExternalAddressAloneDecidesNothing)
{
    struct Case {
        const char *what;
        bool natPmp; // else UPnP
    };
    for (const Case &c : {Case{"NAT-PMP", true}, Case{"UPnP", false}}) {
        SCOPED_TRACE(c.what);
        if ((c.natPmp && !NatLayersHaveNatPmp()) || (!c.natPmp && !NatLayersHaveUpnp()))
            continue;
        LanDevices devices;
        devices.natPmpListens = c.natPmp;
        devices.natPmpAnswers = {NatPmpAnswer(128, 0, kForged)};
        devices.search = c.natPmp ? SearchAnswer::kNone : SearchAnswer::kFromGateway;
        devices.external = kForged;
        ASSERT_TRUE(devices.Start(m_lab));
        NatLayersRequest request = {};
        request.family = AF_INET;
        ZEP_MakeAddrByString(AF_INET, kHost, 0, &request.local);
        ZEP_MakeAddrByString(AF_INET, "203.0.113.10", 3478, &request.server1);
        request.mapping = NATREPORT_MAPPING_ENDPOINT_INDEPENDENT;
        request.publicEndpoint = Endpoint(kTrue);
        request.gateway = true;
        NatLayersResult result = {};
        FromHost([&] {
            request.deadlineMs = NowMs() + 3000;
            NatLayersRun(request, &result);
        });
        EXPECT_EQ(c.natPmp ? result.natPmp : result.upnp, NATREPORT_YES);
        EXPECT_STREQ(result.gatewayExternal.address, kForged);
        EXPECT_EQ(result.doubleNat, NATREPORT_UNKNOWN);
        EXPECT_EQ(result.cgnat, NATREPORT_UNKNOWN);
        bool warned = false;
        for (int i = 0; i < result.warningCount; ++i)
            warned = warned || std::string(result.warnings[i]).find(kForged) != std::string::npos;
        EXPECT_TRUE(warned);
    }
}

} // namespace
