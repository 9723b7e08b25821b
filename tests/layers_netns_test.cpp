// NAT layers in network namespaces (root): host - router - router2 - server, both routers NATs
// with stateful filters and a carrier NAT's shared range (or, for IPv6, unique local addresses)
// on the middle link. The hop walk must list both routers, whose ICMP time exceeded comes back
// through the NATs, and the gateway queries must end as "no" against a router that speaks neither
// protocol.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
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

    static void SweepStale()
    {
        FILE *list = popen("ip netns list 2>/dev/null", "r");
        if (list == nullptr)
            return;
        char line[256];
        std::vector<std::string> stale;
        while (fgets(line, sizeof line, list) != nullptr) {
            std::string name(line);
            name = name.substr(0, name.find_first_of(" \n"));
            if (name.compare(0, kPrefix.size(), kPrefix) != 0)
                continue;
            const int owner = atoi(name.c_str() + kPrefix.size());
            if (owner > 0 && owner != getpid() && kill(owner, 0) != 0)
                stale.push_back(name);
        }
        pclose(list);
        for (const std::string &name : stale)
            Sh("ip netns del " + name);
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

// Moves the calling thread into a named namespace until it dies. Threads started meanwhile start
// there too, and /proc/net is the main thread's: the tests run on it.
class InNamespace {
public:
    explicit InNamespace(const std::string &name)
    {
        m_home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        m_entered = m_home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            close(target);
    }
    ~InNamespace()
    {
        if (m_entered && setns(m_home, CLONE_NEWNET) != 0)
            abort(); // Going on in the wrong namespace could reach the real network.
        if (m_home >= 0)
            close(m_home);
    }
    InNamespace(const InNamespace &) = delete;
    InNamespace &operator=(const InNamespace &) = delete;
    bool entered() const { return m_entered; }

private:
    int m_home = -1;
    bool m_entered = false;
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
        NamespaceLab::SweepStale();
    }
};

// Builds the lab, starts natprobed at the server (or leaves its port closed), and runs the layers
// from the host's namespace.
struct LabRun {
    const Topology &t;
    bool server = false;
    bool gateway = false;
    uint64_t budgetMs = 5000;
    std::string router1Rules; // loaded in router 1 after the lab's own

    NamespaceLab lab;
    ChildProcess natprobed;
    NatLayersResult result = {};
    uint64_t overMs = 0;  // how far past its deadline the run ended (0: before it)
    uint64_t leftMs = 0;  // how long before its deadline the run ended (0: after it)
    bool skipped = false; // namespaces cannot be made here

    explicit LabRun(const Topology &topology) : t(topology) {}

    void Run()
    {
        const std::string failure = lab.Build(t);
        if (failure.find("cannot create namespace") == 0) {
            skipped = true;
            return;
        }
        ASSERT_EQ(failure, "");
        if (!router1Rules.empty()) {
            ASSERT_TRUE(NamespaceLab::Nft(lab.Name("r1"), router1Rules));
        }
        int port = 1;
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
            request.deadlineMs = NatLayersNowMs() + budgetMs;
            NatLayersRun(request, &result);
            const uint64_t end = NatLayersNowMs();
            overMs = end > request.deadlineMs ? end - request.deadlineMs : 0;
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
        run.budgetMs = 2500;
        if (silent)
            run.router1Rules = drop;
        ASSERT_NO_FATAL_FAILURE(run.Run());
        if (run.skipped)
            GTEST_SKIP() << "cannot create a network namespace here";
        EXPECT_EQ(run.result.natPmp, NATREPORT_NO);
        EXPECT_EQ(run.result.upnp, NATREPORT_NO);
        EXPECT_FALSE(run.result.gatewayExternal.known);
        EXPECT_EQ(run.result.warningCount, 0);
        // The walk still ran beside the queries, and the queries kept to the deadline.
        ASSERT_NO_FATAL_FAILURE(run.ExpectPath());
        EXPECT_EQ(run.result.doubleNat, NATREPORT_YES);
        EXPECT_LT(run.overMs, 1000u);
    }
}

} // namespace
