// NAT layers in network namespaces (root): host - router - router2 - server, both routers NATs
// with stateful filters and a carrier NAT's shared range (or, for IPv6, unique local addresses)
// on the middle link. The hop walk must list both routers, whose ICMP time exceeded comes back
// through the NATs, also when router 2 quotes only the UDP header, and leave a silent router
// unknown, also while hosts on either side spray forged errors; the gateway queries must end as
// "no" against a router that speaks neither protocol, and as "yes" with the external address
// against the port-mapping daemon.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "report/layers.h"
#include "test_support.h"

namespace {

const std::string kPrefix = "natprobe-layers-";

bool Sh(const std::string &command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Addresses of one family's topology, documentation ranges but for the middle link.
struct Topology {
    int family;
    const char *ip; // "ip" or "ip6" in nft
    int plen;
    const char *host, *routerLan, *routerWan, *router2In, *router2Out, *server;
};

const Topology kIpv4 = {AF_INET,      "ip",          24,
                        "192.0.2.10", "192.0.2.1",   "100.64.0.1",
                        "100.64.0.2", "203.0.113.1", "203.0.113.10"};
const Topology kIpv6 = {AF_INET6,         "ip6",           64,
                        "2001:db8:1::10", "2001:db8:1::1", "fd00:64::1",
                        "fd00:64::2",     "2001:db8:3::1", "2001:db8:3::10"};

// Four namespaces and their links, removed on every exit path; a run that was killed outright
// leaves its namespaces to the next run, which removes those whose process is gone.
class NamespaceLab {
public:
    ~NamespaceLab() { Remove(); }

    std::string Name(const char *role) const
    {
        return kPrefix + std::to_string(getpid()) + "-" + role;
    }

    // Builds the topology; empty when it stood, else what failed.
    std::string Build(const Topology &t)
    {
        for (const char *role : {"host", "r1", "r2", "srv"}) {
            const std::string ns = Name(role);
            if (!Sh("ip netns add " + ns))
                return "cannot create namespace " + ns;
            m_names.push_back(ns);
            Sh("ip -n " + ns + " link set lo up");
            Sh("ip netns exec " + ns +
               " sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
        }
        const std::string host = Name("host"), r1 = Name("r1"), r2 = Name("r2"), srv = Name("srv");
        const std::string plen = "/" + std::to_string(t.plen);
        const std::string nodad = t.family == AF_INET6 ? " nodad" : "";
        const std::string forward =
            t.family == AF_INET6 ? "net.ipv6.conf.all.forwarding=1" : "net.ipv4.ip_forward=1";
        const std::vector<std::string> steps = {
            "ip -n " + host + " link add lan0 type veth peer name rlan netns " + r1,
            "ip -n " + r1 + " link add rwan type veth peer name rin netns " + r2,
            "ip -n " + r2 + " link add rout type veth peer name pwan netns " + srv,
            "ip -n " + host + " addr add " + t.host + plen + " dev lan0" + nodad,
            "ip -n " + r1 + " addr add " + t.routerLan + plen + " dev rlan" + nodad,
            "ip -n " + r1 + " addr add " + t.routerWan + plen + " dev rwan" + nodad,
            "ip -n " + r2 + " addr add " + t.router2In + plen + " dev rin" + nodad,
            "ip -n " + r2 + " addr add " + t.router2Out + plen + " dev rout" + nodad,
            "ip -n " + srv + " addr add " + t.server + plen + " dev pwan" + nodad,
            "ip -n " + host + " link set lan0 up",
            "ip -n " + r1 + " link set rlan up",
            "ip -n " + r1 + " link set rwan up",
            "ip -n " + r2 + " link set rin up",
            "ip -n " + r2 + " link set rout up",
            "ip -n " + srv + " link set pwan up",
            "ip -n " + host + " route add default via " + t.routerLan,
            "ip -n " + r1 + " route add default via " + t.router2In,
            "ip netns exec " + r1 + " sysctl -qw " + forward,
            "ip netns exec " + r2 + " sysctl -qw " + forward,
        };
        for (const std::string &step : steps) {
            if (!Sh(step))
                return "failed: " + step;
        }
        // Fixed neighbour entries: address resolution on fresh links would hold the first
        // datagrams and errors back for up to a second.
        struct Neighbour {
            std::string ns, dev, address, peerNs, peerDev;
        };
        const Neighbour neighbours[] = {
            {host, "lan0", t.routerLan, r1, "rlan"}, {r1, "rlan", t.host, host, "lan0"},
            {r1, "rwan", t.router2In, r2, "rin"},    {r2, "rin", t.routerWan, r1, "rwan"},
            {r2, "rout", t.server, srv, "pwan"},     {srv, "pwan", t.router2Out, r2, "rout"},
        };
        for (const Neighbour &n : neighbours) {
            const std::string mac = "$(ip -n " + n.peerNs + " -o link show dev " + n.peerDev +
                                    " | sed -n 's/.*link\\/ether \\([0-9a-f:]*\\).*/\\1/p')";
            if (!Sh("ip -n " + n.ns + " neigh replace " + n.address + " lladdr " + mac + " dev " +
                    n.dev + " nud permanent"))
                return "cannot set the neighbour " + n.address + " in " + n.ns;
        }
        // Each router masquerades out of its outside link and lets in only what belongs to a
        // flow it saw leave: the ICMP errors of those flows pass as related.
        const std::pair<std::string, std::string> routers[] = {{r1, "rwan"}, {r2, "rout"}};
        for (const auto &router : routers) {
            const std::string rules =
                std::string("table ") + t.ip + " lab {\n" +
                "    chain postrouting {\n"
                "        type nat hook postrouting priority srcnat; policy accept;\n"
                "        oifname \"" +
                router.second +
                "\" masquerade\n"
                "    }\n"
                "    chain forward {\n"
                "        type filter hook forward priority filter; policy drop;\n"
                "        ct state established,related accept\n"
                "        oifname \"" +
                router.second +
                "\" accept\n"
                "    }\n"
                "}\n";
            if (!Nft(router.first, rules))
                return "nft rejected the rules in " + router.first;
        }
        return "";
    }

    // Loads a rule set in a namespace; false when nft refused it.
    static bool Nft(const std::string &ns, const std::string &rules)
    {
        FILE *nft = popen(("ip netns exec " + ns + " nft -f - >/dev/null 2>&1").c_str(), "w");
        if (nft == nullptr)
            return false;
        fputs(rules.c_str(), nft);
        return pclose(nft) == 0;
    }

    void Remove()
    {
        for (const std::string &ns : m_names)
            Sh("ip netns del " + ns);
        m_names.clear();
    }

private:
    std::vector<std::string> m_names;
};

NatReportEndpoint Endpoint(const char *address)
{
    NatReportEndpoint endpoint = {};
    endpoint.known = true;
    snprintf(endpoint.address, sizeof endpoint.address, "%s", address);
    return endpoint;
}

class LayersNamespaceTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        if (!Sh("ip netns list") || !Sh("command -v nft"))
            GTEST_SKIP() << "ip netns (iproute2) or nft (nftables) is not usable";
        SweepStaleNamespaces(kPrefix);
    }
};

// Builds the lab, starts natprobed at the server (or leaves its port closed), and runs the layers
// from the host's namespace.
struct LabRun {
    const Topology &t;
    bool server = false;
    bool gateway = false;
    uint64_t budgetMs = 5000;
    // Rule sets loaded after the lab's own, by namespace role ("r1", "r2").
    std::vector<std::pair<std::string, std::string>> extraRules;

    NamespaceLab lab;
    ChildProcess natprobed;
    int port = 1; // natprobed's, or a closed one
    NatLayersResult result = {};
    uint64_t leftMs = 0;  // how long before its deadline the run ended (0: after it)
    bool skipped = false; // namespaces cannot be made here

    explicit LabRun(const Topology &topology) : t(topology) {}

    void Run()
    {
        ASSERT_NO_FATAL_FAILURE(Setup());
        if (!skipped) {
            ASSERT_NO_FATAL_FAILURE(Walk());
        }
    }

    // The namespaces, the extra rules and the server.
    void Setup()
    {
        const std::string failure = lab.Build(t);
        if (failure.find("cannot create namespace") == 0) {
            skipped = true;
            return;
        }
        ASSERT_EQ(failure, "");
        for (const auto &rules : extraRules) {
            ASSERT_TRUE(NamespaceLab::Nft(lab.Name(rules.first.c_str()), rules.second));
        }
        if (server) {
            ASSERT_TRUE(
                natprobed.start({"/usr/bin/env", "ip", "netns", "exec", lab.Name("srv"),
                                 NATPROBED_PATH, "-a", t.server, "-p", "0", "-q", "0", "-t", "1"}));
            std::string line;
            unsigned p = 0, q = 0;
            ASSERT_TRUE(natprobed.readLine(&line, 10000)) << natprobed.err();
            ASSERT_EQ(sscanf(line.c_str(), "ports %u %u", &p, &q), 2) << line;
            port = static_cast<int>(p);
        }
    }

    // The layers, run from the host's namespace.
    void Walk()
    {
        NatLayersRequest request = {};
        request.family = t.family;
        ASSERT_EQ(ZEP_MakeAddrByString(t.family, t.host, 0, &request.local), 0);
        ASSERT_EQ(ZEP_MakeAddrByString(t.family, t.server, port, &request.server1), 0);
        request.mapping = NATREPORT_MAPPING_ENDPOINT_INDEPENDENT;
        request.publicEndpoint = Endpoint(t.router2Out);
        request.hops = true;
        request.gateway = gateway;
        {
            InNamespace inside(lab.Name("host"));
            ASSERT_TRUE(inside.entered());
            request.deadlineMs = ReportNowMs() + budgetMs;
            NatLayersRun(request, &result);
            const uint64_t end = ReportNowMs();
            leftMs = end < request.deadlineMs ? request.deadlineMs - end : 0;
        }
        if (server) {
            EXPECT_EQ(natprobed.stop(), 0) << natprobed.err();
        }
    }

    // The three hops: router 1's inside, router 2's inside and the server.
    void ExpectPath() const
    {
        ASSERT_EQ(result.hopCount, 3);
        const char *expected[] = {t.routerLan, t.router2In, t.server};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(result.hops[i].ttl, i + 1);
            EXPECT_TRUE(result.hops[i].router.known) << "hop " << i + 1;
            EXPECT_STREQ(result.hops[i].router.address, expected[i]) << "hop " << i + 1;
        }
    }
};

TEST_F(LayersNamespaceTest, WalkListsBothRoutersThroughTwoNats)
{
    struct Case {
        const Topology *topology;
        bool server; // natprobed answers at the end; else its port is closed
        int cgnat;
    };
    const Case cases[] = {
        {&kIpv4, true, NATREPORT_YES},
        {&kIpv4, false, NATREPORT_YES},
        {&kIpv6, true, NATREPORT_NO},
        {&kIpv6, false, NATREPORT_NO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.topology->server) + (c.server ? " natprobed" : " closed port"));
        LabRun run(*c.topology);
        run.server = c.server;
        ASSERT_NO_FATAL_FAILURE(run.Run());
        if (run.skipped)
            GTEST_SKIP() << "cannot create a network namespace here";
        ASSERT_NO_FATAL_FAILURE(run.ExpectPath());
        // A shared (IPv4) or unique local (IPv6) router past the first: two NATs.
        EXPECT_EQ(run.result.doubleNat, NATREPORT_YES);
        EXPECT_EQ(run.result.cgnat, c.cgnat);
        // Every hop answered at once: the walk ended long before its deadline.
        EXPECT_GT(run.leftMs, run.budgetMs / 2);
        EXPECT_EQ(run.result.warningCount, 0);
        EXPECT_EQ(run.result.natPmp, NATREPORT_UNKNOWN);
        EXPECT_EQ(run.result.upnp, NATREPORT_UNKNOWN);
    }
}

// A router that sends no time exceeded stays an unknown hop, and the walk still reaches the
// server past it; with the middle of the path unseen, neither verdict can be drawn.
TEST_F(LayersNamespaceTest, SilentRouterIsAnUnknownHop)
{
    for (const Topology *t : {&kIpv4, &kIpv6}) {
        SCOPED_TRACE(t->server);
        LabRun run(*t);
        run.server = true;
        const std::string type = t->family == AF_INET6 ? "icmpv6" : "icmp";
        run.extraRules.emplace_back("r2", std::string("table inet quiet {\n"
                                                      "    chain output {\n"
                                                      "        type filter hook output priority "
                                                      "filter; policy accept;\n"
                                                      "        ") +
                                              type + " type time-exceeded drop\n    }\n}\n");
        ASSERT_NO_FATAL_FAILURE(run.Run());
        if (run.skipped)
            GTEST_SKIP() << "cannot create a network namespace here";
        ASSERT_EQ(run.result.hopCount, 3);
        EXPECT_STREQ(run.result.hops[0].router.address, t->routerLan);
        EXPECT_FALSE(run.result.hops[1].router.known);
        EXPECT_EQ(run.result.hops[1].ttl, 2);
        EXPECT_STREQ(run.result.hops[2].router.address, t->server);
        EXPECT_EQ(run.result.doubleNat, NATREPORT_UNKNOWN);
        EXPECT_EQ(run.result.cgnat, NATREPORT_UNKNOWN);
    }
}

// Forged time exceeded while the walk runs the path of a silent router 2, sprayed by udpcheck at
// every port the host's sockets can have (the test narrows the host's ephemeral range to
// kSprayPorts), one sweep each 10 ms: from the LAN (router 1's namespace, out of its LAN link
// and past its filters, as any host there could), claiming a router in the carrier NAT's range
// or a public one, quoting only the UDP header or the start of a probe with a guessed seq word;
// and off-path from the internet side (the server's namespace), at router 2's public address,
// quoting the flows that the prober's sockets hold there, which both NATs translate inward. The
// truth stands each time: hops 192.0.2.1, ?, 203.0.113.10, and neither verdict.
TEST_F(LayersNamespaceTest, ForgedErrorsLeaveTheSilentRouterUnknown)
{
    constexpr int kFirstPort = 40000, kLastPort = 40255;
    struct Case {
        const char *name;
        const char *from;   // the sprayer's namespace
        const char *router; // the router the errors claim
        const char *target; // where they go, the quoted datagram's source
        const char *quote;  // "udp": the UDP header only; "probe": and a probe's start
        // Forgeries that quote too little to be refuted by a seq word reach a socket whose
        // hop nothing proves. Off-path they reach only the sockets whose copies passed router
        // 2, which the server's answers prove.
        bool warned;
    };
    const Case cases[] = {
        {"LAN, a carrier NAT's router", "r1", "100.64.0.1", kIpv4.host, "udp", true},
        {"LAN, a public router", "r1", "198.51.100.77", kIpv4.host, "udp", true},
        {"LAN, a guessed seq word", "r1", "100.64.0.1", kIpv4.host, "probe", false},
        {"off-path at the NAT's public address", "srv", "100.64.0.77", kIpv4.router2Out, "udp",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LabRun run(kIpv4);
        run.server = true;
        run.extraRules.emplace_back("r2", "table ip quiet {\n"
                                          "    chain output {\n"
                                          "        type filter hook output priority filter; "
                                          "policy accept;\n"
                                          "        icmp type time-exceeded drop\n"
                                          "    }\n"
                                          "}\n");
        ASSERT_NO_FATAL_FAILURE(run.Setup());
        if (run.skipped)
            GTEST_SKIP() << "cannot create a network namespace here";
        ASSERT_TRUE(Sh("ip netns exec " + run.lab.Name("host") +
                       " sysctl -qw net.ipv4.ip_local_port_range='" + std::to_string(kFirstPort) +
                       " " + std::to_string(kLastPort) + "'"));
        const std::string destination = std::string(kIpv4.server) + ":" + std::to_string(run.port);
        ChildProcess sprayer;
        ASSERT_TRUE(sprayer.start({"/usr/bin/env", "ip", "netns", "exec", run.lab.Name(c.from),
                                   NATPROBE_UDPCHECK_PATH, "icmpspray", c.router, c.target,
                                   std::to_string(kFirstPort), std::to_string(kLastPort),
                                   destination, c.quote, std::to_string(run.budgetMs)}));
        ASSERT_NO_FATAL_FAILURE(run.Walk());
        // Still spraying when the walk ended.
        EXPECT_EQ(sprayer.stop(), 128 + SIGTERM) << sprayer.err();

        ASSERT_EQ(run.result.hopCount, 3);
        EXPECT_STREQ(run.result.hops[0].router.address, kIpv4.routerLan);
        EXPECT_FALSE(run.result.hops[1].router.known) << run.result.hops[1].router.address;
        EXPECT_STREQ(run.result.hops[2].router.address, kIpv4.server);
        EXPECT_EQ(run.result.doubleNat, NATREPORT_UNKNOWN);
        EXPECT_EQ(run.result.cgnat, NATREPORT_UNKNOWN);
        // Forgeries that left a hop unknown are reported.
        std::vector<std::string> warnings;
        for (int i = 0; i < run.result.warningCount; ++i)
            warnings.emplace_back(run.result.warnings[i]);
        const std::vector<std::string> expected = {
            "ICMP errors came that no probe caused: hops heard only through errors quoting too "
            "little of the request are left unknown"};
        EXPECT_EQ(warnings, c.warned ? expected : std::vector<std::string>());
    }
}

// Router 2 as a router that quotes only the UDP header in its time exceeded, as RFC 792 allows:
// its own errors are dropped, and a thread answers each datagram whose hop limit runs out there
// with an error that quotes the IP header and 8 bytes. Such errors do not tell which copy they
// were for, only, by the port they come back to, which hop.
class ShortQuotingRouter {
public:
    ~ShortQuotingRouter()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : {m_packets, m_icmp}) {
            if (fd >= 0)
                close(fd);
        }
    }

    bool Start(const std::string &ns, const char *device)
    {
        {
            InNamespace inside(ns);
            if (!inside.entered())
                return false;
            m_packets = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
            m_icmp = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
            sockaddr_ll link = {};
            link.sll_family = AF_PACKET;
            link.sll_protocol = htons(ETH_P_IP);
            link.sll_ifindex = static_cast<int>(if_nametoindex(device));
            if (m_packets < 0 || m_icmp < 0 || link.sll_ifindex == 0 ||
                bind(m_packets, reinterpret_cast<sockaddr *>(&link), sizeof link) != 0)
                return false;
        }
        m_thread = std::thread([this] { Serve(); });
        return true;
    }
    int answered() const { return m_answered; }

private:
    static constexpr size_t kIpHeader = 20;
    static constexpr size_t kQuoted = kIpHeader + 8;

    static uint16_t Checksum(const uint8_t *data, size_t length)
    {
        uint32_t sum = 0;
        for (size_t i = 0; i + 1 < length; i += 2)
            sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
        if (length % 2 != 0)
            sum += static_cast<uint32_t>(data[length - 1] << 8);
        while (sum >> 16 != 0)
            sum = (sum & 0xFFFF) + (sum >> 16);
        return static_cast<uint16_t>(~sum);
    }

    void Serve()
    {
        while (!m_stop) {
            pollfd wait = {m_packets, POLLIN, 0};
            if (poll(&wait, 1, 50) <= 0)
                continue;
            uint8_t packet[2048];
            const ssize_t got = recv(m_packets, packet, sizeof packet, 0);
            // An IPv4 UDP datagram without options whose hop limit runs out here.
            if (got < static_cast<ssize_t>(kQuoted) || packet[0] != 0x45 || packet[8] != 1 ||
                packet[9] != IPPROTO_UDP)
                continue;
            uint8_t error[8 + kQuoted] = {11, 0}; // time exceeded in transit
            memcpy(error + 8, packet, kQuoted);
            const uint16_t sum = Checksum(error, sizeof error);
            error[2] = static_cast<uint8_t>(sum >> 8);
            error[3] = static_cast<uint8_t>(sum);
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            memcpy(&to.sin_addr, packet + 12, 4); // the datagram's source
            if (sendto(m_icmp, error, sizeof error, 0, reinterpret_cast<sockaddr *>(&to),
                       sizeof to) == static_cast<ssize_t>(sizeof error))
                ++m_answered;
        }
    }

    int m_packets = -1;
    int m_icmp = -1;
    std::atomic<int> m_answered{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST_F(LayersNamespaceTest, ShortQuotedErrorsAreMatchedByTheirSocket)
{
    LabRun run(kIpv4);
    run.server = true;
    // The kernel's own errors quote the whole request; the short ones pass.
    run.extraRules.emplace_back("r2", "table ip quiet {\n"
                                      "    chain output {\n"
                                      "        type filter hook output priority filter; policy "
                                      "accept;\n"
                                      "        icmp type time-exceeded ip length > 100 drop\n"
                                      "    }\n"
                                      "}\n");
    ASSERT_NO_FATAL_FAILURE(run.Setup());
    if (run.skipped)
        GTEST_SKIP() << "cannot create a network namespace here";
    ShortQuotingRouter router;
    ASSERT_TRUE(router.Start(run.lab.Name("r2"), "rin"));
    ASSERT_NO_FATAL_FAILURE(run.Walk());
    // The error for hop 2's first copy came back to hop 2's socket, which names its hop: nothing
    // was sent again, and the walk waited for no quiet period.
    EXPECT_EQ(router.answered(), 1);
    ASSERT_NO_FATAL_FAILURE(run.ExpectPath());
    EXPECT_EQ(run.result.doubleNat, NATREPORT_YES);
    EXPECT_EQ(run.result.warningCount, 0);
    EXPECT_GT(run.leftMs, run.budgetMs / 2);
}

// A router that speaks neither gateway protocol: NAT-PMP is refused with port unreachable, or
// dropped without a word; the UPnP search finds nobody. Both are a no within the deadline.
TEST_F(LayersNamespaceTest, GatewaySpeakingNeitherProtocolIsNo)
{
    const std::string drop = "table ip gateway {\n"
                             "    chain input {\n"
                             "        type filter hook input priority filter; policy accept;\n"
                             "        udp dport 5351 drop\n"
                             "    }\n"
                             "}\n";
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "NAT-PMP dropped" : "NAT-PMP refused");
        LabRun run(kIpv4);
        run.gateway = true;
        // Room for the three searches that find nobody before UPnP is a no.
        run.budgetMs = 5000;
        if (silent)
            run.extraRules.emplace_back("r1", drop);
        ASSERT_NO_FATAL_FAILURE(run.Run());
        if (run.skipped)
            GTEST_SKIP() << "cannot create a network namespace here";
        // A build without a protocol's library leaves it unknown and says so.
        EXPECT_EQ(run.result.natPmp, NatLayersHaveNatPmp() ? NATREPORT_NO : NATREPORT_UNKNOWN);
        EXPECT_EQ(run.result.upnp, NatLayersHaveUpnp() ? NATREPORT_NO : NATREPORT_UNKNOWN);
        EXPECT_FALSE(run.result.gatewayExternal.known);
        std::vector<std::string> warnings;
        for (int i = 0; i < run.result.warningCount; ++i) {
            EXPECT_EQ(run.result.warningCodes[i], NATREPORT_WARN_GATEWAY_UNSUPPORTED);
            warnings.emplace_back(run.result.warnings[i]);
        }
        std::vector<std::string> expected;
        if (!NatLayersHaveNatPmp())
            expected.emplace_back("built without NAT-PMP support");
        if (!NatLayersHaveUpnp())
            expected.emplace_back("built without UPnP support");
        EXPECT_EQ(warnings, expected);
        // The walk still ran beside the queries, and both were decided well before the deadline:
        // a silent gateway does not hold the run to it.
        ASSERT_NO_FATAL_FAILURE(run.ExpectPath());
        EXPECT_EQ(run.result.doubleNat, NATREPORT_YES);
        EXPECT_GT(run.leftMs, run.budgetMs / 4);
    }
}

// Too short a budget to hear a silent gateway out: both protocols stay unknown, never no.
TEST_F(LayersNamespaceTest, GatewayUndecidedWithinAShortBudgetIsUnknown)
{
    LabRun run(kIpv4);
    run.gateway = true;
    run.budgetMs = 500;
    run.extraRules.emplace_back("r1", "table ip gateway {\n"
                                      "    chain input {\n"
                                      "        type filter hook input priority filter; policy "
                                      "accept;\n"
                                      "        udp dport 5351 drop\n"
                                      "    }\n"
                                      "}\n");
    ASSERT_NO_FATAL_FAILURE(run.Run());
    if (run.skipped)
        GTEST_SKIP() << "cannot create a network namespace here";
    EXPECT_EQ(run.result.natPmp, NATREPORT_UNKNOWN);
    EXPECT_EQ(run.result.upnp, NATREPORT_UNKNOWN);
    ASSERT_NO_FATAL_FAILURE(run.ExpectPath());
}

// A stop request ends the UPnP search within its wait slice, however much of it is left: neither
// a cancelled report nor a stopped walk waits for it, and what it did not hear out is unknown.
TEST_F(LayersNamespaceTest, UpnpSearchEndsSoonAfterStop)
{
    if (!NatLayersHaveUpnp())
        GTEST_SKIP() << "built without UPnP support";
    LabRun run(kIpv4);
    ASSERT_NO_FATAL_FAILURE(run.Setup());
    if (run.skipped)
        GTEST_SKIP() << "cannot create a network namespace here";
    std::atomic<bool> stop{false};
    NatGatewayView view = {};
    uint64_t tookMs = 0;
    {
        InNamespace inside(run.lab.Name("host"));
        ASSERT_TRUE(inside.entered());
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
        });
        const uint64_t start = ReportNowMs();
        NatLayersAskUpnp(start + 5000, kNatLayersUpnpCopies, &stop, &view);
        tookMs = ReportNowMs() - start;
        stopper.join();
    }
    EXPECT_EQ(view.upnp, NATREPORT_UNKNOWN);
    // Heard out, the silence would take 1.8 s.
    EXPECT_LT(tookMs, 1000u);
}

// A device on router 1 that answers every copy of the gateway search with noise, an answer too
// long to be one (naming another description) and a good answer naming its description, served
// over HTTP on port 0: the description of a media server, which has no WAN connection service.
// Every HTTP request counts as a fetch.
class MediaServerDevice {
public:
    ~MediaServerDevice()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : {m_ssdp, m_http}) {
            if (fd >= 0)
                close(fd);
        }
    }

    bool Start(const std::string &ns, const char *address)
    {
        {
            InNamespace inside(ns);
            if (!inside.entered())
                return false;
            m_ssdp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            m_http = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(1900); // the protocol's own port, inside the lab's namespace
        ip_mreq group = {};
        sockaddr_in web = {};
        web.sin_family = AF_INET;
        socklen_t length = sizeof web;
        if (m_ssdp < 0 || m_http < 0 ||
            inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr) != 1 ||
            inet_pton(AF_INET, address, &group.imr_interface) != 1 ||
            inet_pton(AF_INET, address, &web.sin_addr) != 1 ||
            bind(m_ssdp, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
            setsockopt(m_ssdp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 ||
            bind(m_http, reinterpret_cast<sockaddr *>(&web), sizeof web) != 0 ||
            listen(m_http, 4) != 0 ||
            getsockname(m_http, reinterpret_cast<sockaddr *>(&web), &length) != 0)
            return false;
        m_location = std::string("http://") + address + ":" + std::to_string(ntohs(web.sin_port)) +
                     "/desc.xml";
        m_thread = std::thread([this] { Serve(); });
        return true;
    }
    int searches() const { return m_searches; }
    int fetches() const { return m_fetches; }

private:
    void Serve()
    {
        const std::string type = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
        const std::string good = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + type +
                                 "\r\nUSN: uuid:5e1f::" + type +
                                 "\r\nEXT:\r\nLOCATION: " + m_location + "\r\n\r\n";
        std::string oversized = good;
        oversized.replace(oversized.find("desc.xml"), 8, "long.xml");
        oversized += std::string(kNatLayersSsdpAnswerMax, ' ');
        const std::string answers[] = {"\x01\x02noise\r\n\r\n", oversized, good};
        const std::string body =
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
            "<friendlyName>media</friendlyName><serviceList><service>"
            "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
            "<controlURL>/ctl</controlURL><eventSubURL>/evt</eventSubURL>"
            "<SCPDURL>/cd.xml</SCPDURL></service></serviceList></device></root>\n";
        const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body;
        while (!m_stop) {
            pollfd wait[2] = {{m_ssdp, POLLIN, 0}, {m_http, POLLIN, 0}};
            if (poll(wait, 2, 50) <= 0)
                continue;
            if ((wait[0].revents & POLLIN) != 0) {
                char search[1024];
                sockaddr_in from = {};
                socklen_t length = sizeof from;
                const ssize_t got = recvfrom(m_ssdp, search, sizeof search - 1, 0,
                                             reinterpret_cast<sockaddr *>(&from), &length);
                if (got > 0 && std::string(search, size_t(got)).find("M-SEARCH") == 0) {
                    ++m_searches;
                    for (const std::string &answer : answers)
                        sendto(m_ssdp, answer.data(), answer.size(), 0,
                               reinterpret_cast<sockaddr *>(&from), length);
                }
            }
            if ((wait[1].revents & POLLIN) != 0) {
                const int client = accept4(m_http, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                const std::string request = ReadHttpRequestHead(client);
                ++m_fetches;
                if (request.find("GET /desc.xml") == 0)
                    send(client, page.data(), page.size(), MSG_NOSIGNAL);
                close(client);
            }
        }
    }

    int m_ssdp = -1;
    int m_http = -1;
    std::string m_location;
    std::atomic<int> m_searches{0};
    std::atomic<int> m_fetches{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Noise and an oversized answer are passed over; the device behind the good answers is asked once
// however often it answers, and a device that is no gateway makes the search go on until every
// copy was heard out: no gateway, well before the deadline.
TEST_F(LayersNamespaceTest, UpnpDeviceThatIsNoGatewayIsAskedOnceAndIsNo)
{
    if (!NatLayersHaveUpnp())
        GTEST_SKIP() << "built without UPnP support";
    LabRun run(kIpv4);
    ASSERT_NO_FATAL_FAILURE(run.Setup());
    if (run.skipped)
        GTEST_SKIP() << "cannot create a network namespace here";
    MediaServerDevice device;
    ASSERT_TRUE(device.Start(run.lab.Name("r1"), kIpv4.routerLan));
    std::atomic<bool> stop{false};
    NatGatewayView view = {};
    uint64_t leftMs = 0;
    {
        InNamespace inside(run.lab.Name("host"));
        ASSERT_TRUE(inside.entered());
        const uint64_t deadline = ReportNowMs() + 5000;
        NatLayersAskUpnp(deadline, kNatLayersUpnpCopies, &stop, &view);
        const uint64_t end = ReportNowMs();
        leftMs = end < deadline ? deadline - end : 0;
    }
    EXPECT_EQ(view.upnp, NATREPORT_NO);
    EXPECT_FALSE(view.upnpExternal.known);
    EXPECT_EQ(device.searches(), kNatLayersUpnpCopies);
    EXPECT_EQ(device.fetches(), 1);
    EXPECT_GT(leftMs, 2000u);
}

// A STUN responder in a namespace, on port 0: it answers every Binding request with the source
// it saw, which is all that the port-mapping daemon asks of it.
class StunResponder {
public:
    ~StunResponder()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }

    // Opens the socket inside the namespace; false when it cannot.
    bool Start(const std::string &ns, const char *address)
    {
        {
            InNamespace inside(ns);
            if (!inside.entered())
                return false;
            m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        socklen_t length = sizeof at;
        if (m_fd < 0 || inet_pton(AF_INET, address, &at.sin_addr) != 1 ||
            bind(m_fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr *>(&at), &length) != 0)
            return false;
        m_port = ntohs(at.sin_port);
        m_thread = std::thread([this] { Serve(); });
        return true;
    }
    int port() const { return m_port; }

private:
    static constexpr uint32_t kCookie = 0x2112A442;
    static constexpr size_t kHeaderSize = 20;

    void Serve()
    {
        while (!m_stop) {
            pollfd wait = {m_fd, POLLIN, 0};
            if (poll(&wait, 1, 50) <= 0)
                continue;
            uint8_t request[548];
            sockaddr_in from = {};
            socklen_t length = sizeof from;
            const ssize_t got = recvfrom(m_fd, request, sizeof request, 0,
                                         reinterpret_cast<sockaddr *>(&from), &length);
            if (got < static_cast<ssize_t>(kHeaderSize) || request[0] != 0x00 || request[1] != 0x01)
                continue;
            uint8_t answer[kHeaderSize + 12] = {0x01, 0x01, 0x00, 12};
            memcpy(answer + 4, request + 4, 16); // the cookie and the transaction number
            const uint8_t attribute[4] = {0x00, 0x20, 0x00, 8}; // XOR-MAPPED-ADDRESS
            memcpy(answer + 20, attribute, sizeof attribute);
            answer[25] = 0x01; // IPv4
            const uint16_t port = ntohs(from.sin_port) ^ static_cast<uint16_t>(kCookie >> 16);
            const uint32_t address = ntohl(from.sin_addr.s_addr) ^ kCookie;
            const uint8_t xored[6] = {
                static_cast<uint8_t>(port >> 8),     static_cast<uint8_t>(port),
                static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                static_cast<uint8_t>(address >> 8),  static_cast<uint8_t>(address)};
            memcpy(answer + 26, xored, sizeof xored);
            sendto(m_fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr *>(&from), length);
        }
    }

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The port-mapping daemon on router 1, its external address learnt through STUN, since it
// refuses to serve with a reserved address on its outside link otherwise.
TEST_F(LayersNamespaceTest, PortMappingGatewayTellsItsExternalAddress)
{
    const char *daemon = "/usr/sbin/miniupnpd";
    if (!NatLayersHaveNatPmp() || !NatLayersHaveUpnp())
        GTEST_SKIP() << "built without NAT-PMP or UPnP support";
    if (access(daemon, X_OK) != 0)
        GTEST_SKIP() << "miniupnpd is not installed (apt-get install miniupnpd-nftables)";
    // The first NAT-PMP requests, the first UPnP search and the first copies for hop 1 are
    // dropped at router 1: each is sent again and still answered within the deadline.
    const std::string lossyRules =
        "table ip lossy {\n"
        "    chain input {\n"
        "        type filter hook input priority filter - 10; policy accept;\n"
        "        udp dport 5351 numgen inc mod 1000000 < 2 counter drop\n"
        "        udp dport 1900 numgen inc mod 1000000 < 1 counter drop\n"
        "    }\n"
        "    chain prerouting {\n"
        "        type filter hook prerouting priority raw; policy accept;\n"
        "        ip ttl 1 udp dport 1 numgen inc mod 1000000 < 2 counter drop\n"
        "    }\n"
        "}\n";
    // Counts the copies of the search that reach router 1, ahead of the drops.
    const std::string searchCounter =
        "table ip searches {\n"
        "    chain input {\n"
        "        type filter hook input priority filter - 20; policy accept;\n"
        "        udp dport 1900 counter\n"
        "    }\n"
        "}\n";
    for (const bool lossy : {false, true}) {
        SCOPED_TRACE(lossy ? "first requests dropped" : "no loss");
        NamespaceLab lab;
        const std::string failure = lab.Build(kIpv4);
        if (failure.find("cannot create namespace") == 0) {
            GTEST_SKIP() << failure;
        }
        ASSERT_EQ(failure, "");
        if (lossy) {
            ASSERT_TRUE(NamespaceLab::Nft(lab.Name("r1"), lossyRules));
        }
        ASSERT_TRUE(NamespaceLab::Nft(lab.Name("r1"), searchCounter));

        // The daemon adds its rules to these chains but does not create them.
        const std::string tables = "table inet miniupnpd {\n"
                                   "    chain forward {\n"
                                   "        type filter hook forward priority filter - 5;\n"
                                   "        jump miniupnpd\n"
                                   "    }\n"
                                   "    chain miniupnpd {\n"
                                   "    }\n"
                                   "    chain prerouting {\n"
                                   "        type nat hook prerouting priority dstnat - 5;\n"
                                   "        jump prerouting_miniupnpd\n"
                                   "    }\n"
                                   "    chain prerouting_miniupnpd {\n"
                                   "    }\n"
                                   "    chain postrouting {\n"
                                   "        type nat hook postrouting priority srcnat - 5;\n"
                                   "        jump postrouting_miniupnpd\n"
                                   "    }\n"
                                   "    chain postrouting_miniupnpd {\n"
                                   "    }\n"
                                   "}\n";
        ASSERT_TRUE(NamespaceLab::Nft(lab.Name("r1"), tables));
        StunResponder stun;
        ASSERT_TRUE(stun.Start(lab.Name("srv"), kIpv4.server));

        std::string dir = testing::TempDir() + "natprobe-layers-XXXXXX";
        ASSERT_NE(mkdtemp(&dir[0]), nullptr);
        struct DirGuard {
            std::string path;
            ~DirGuard() { Sh("rm -rf '" + path + "'"); }
        } dirGuard{dir};
        {
            std::ofstream conf(dir + "/miniupnpd.conf");
            conf << "ext_ifname=rwan\nlistening_ip=rlan\nhttp_port=0\nenable_natpmp=yes\n"
                    "enable_upnp=yes\next_perform_stun=yes\next_stun_host="
                 << kIpv4.server << "\next_stun_port=" << stun.port()
                 << "\nupnp_table_name=miniupnpd\nupnp_nat_table_name=miniupnpd\n"
                    "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
                    "upnp_nat_postrouting_chain=postrouting_miniupnpd\nlease_file="
                 << dir << "/leases\nsecure_mode=yes\nsystem_uptime=yes\n"
                 << "uuid=3f1c6e2a-5b7d-4c8e-9a0b-1d2e3f405162\n"
                    "allow 1024-65535 192.0.2.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        }
        ChildProcess gateway;
        ASSERT_TRUE(
            gateway.start({"/usr/bin/env", "ip", "netns", "exec", lab.Name("r1"), daemon, "-f",
                           dir + "/miniupnpd.conf", "-d", "-P", dir + "/miniupnpd.pid"}));
        std::string line;
        for (int i = 0; i < 100 && gateway.err().find("Listening for NAT-PMP") == std::string::npos;
             ++i)
            gateway.readLine(&line, 100);
        ASSERT_NE(gateway.err().find("Listening for NAT-PMP"), std::string::npos) << gateway.err();

        NatLayersRequest request = {};
        request.family = AF_INET;
        ASSERT_EQ(ZEP_MakeAddrByString(AF_INET, kIpv4.host, 0, &request.local), 0);
        ASSERT_EQ(ZEP_MakeAddrByString(AF_INET, kIpv4.server, 1, &request.server1), 0);
        request.mapping = NATREPORT_MAPPING_ENDPOINT_INDEPENDENT;
        request.publicEndpoint = Endpoint(kIpv4.router2Out);
        request.hops = true;
        request.gateway = true;
        NatLayersResult result;
        {
            InNamespace inside(lab.Name("host"));
            ASSERT_TRUE(inside.entered());
            request.deadlineMs = ReportNowMs() + 5000;
            NatLayersRun(request, &result);
        }
        EXPECT_EQ(result.natPmp, NATREPORT_YES);
        EXPECT_EQ(result.upnp, NATREPORT_YES);
        ASSERT_TRUE(result.gatewayExternal.known);
        EXPECT_STREQ(result.gatewayExternal.address, kIpv4.router2Out);
        // The gateway's view hides the carrier NAT behind it; the path shows it.
        EXPECT_EQ(result.doubleNat, NATREPORT_YES);
        EXPECT_EQ(result.cgnat, NATREPORT_YES);
        // Only queries: the daemon's chains hold no mapping afterwards.
        FILE *chain = popen(("ip netns exec " + lab.Name("r1") +
                             " nft list chain inet miniupnpd prerouting_miniupnpd 2>&1")
                                .c_str(),
                            "r");
        ASSERT_NE(chain, nullptr);
        std::string listing;
        char buffer[512];
        while (fgets(buffer, sizeof buffer, chain) != nullptr)
            listing += buffer;
        EXPECT_EQ(pclose(chain), 0) << listing;
        EXPECT_EQ(listing.find("dnat"), std::string::npos) << listing;
        if (lossy) {
            ASSERT_TRUE(result.hops[0].router.known);
            // Every drop rule took its datagrams: the answers came from the copies sent again.
            FILE *rules = popen(
                ("ip netns exec " + lab.Name("r1") + " nft list table ip lossy 2>&1").c_str(), "r");
            ASSERT_NE(rules, nullptr);
            std::string counted;
            while (fgets(buffer, sizeof buffer, rules) != nullptr)
                counted += buffer;
            EXPECT_EQ(pclose(rules), 0) << counted;
            EXPECT_EQ(counted.find("packets 0 "), std::string::npos) << counted;
        }
        // The search stopped once the gateway had answered, short of the copies that would
        // have shown it silent.
        FILE *counter = popen(
            ("ip netns exec " + lab.Name("r1") + " nft list table ip searches 2>&1").c_str(), "r");
        ASSERT_NE(counter, nullptr);
        std::string counted;
        while (fgets(buffer, sizeof buffer, counter) != nullptr)
            counted += buffer;
        EXPECT_EQ(pclose(counter), 0) << counted;
        unsigned searches = 0;
        const size_t at = counted.find("packets ");
        ASSERT_NE(at, std::string::npos) << counted;
        EXPECT_EQ(sscanf(counted.c_str() + at, "packets %u", &searches), 1) << counted;
        EXPECT_GE(searches, lossy ? 2u : 1u) << counted;
        EXPECT_LT(searches, unsigned(kNatLayersUpnpCopies)) << counted;
        EXPECT_GE(gateway.stop(), 0) << gateway.err();
    }
}

} // namespace
