// NAT layers: the address scopes, the double-NAT and carrier-NAT verdicts, the answers to the
// NAT layers: the address scopes, the double-NAT and carrier-NAT verdicts, the answers to the
// gateway search, the NAT-PMP answers, the routing table's default route, the UPnP URLs and HTTP
// answers, the rule that matches an ICMP error with a hop's probe, and the hop walk on loopback
// against natprobed, a closed port and a socket that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "report/layers.h"
#include "runtime/runtime.h"
#include "test_support.h"

namespace {

// Checks the NAT layer code from the bottom up: table tests call the address classifier, the
// verdict function and the search-answer parser directly, and then NatLayersRun walks hops over
// real UDP sockets on loopback. Each walk test builds its request with HopsRequest. The request
// carries an absolute deadline and a pointer to an EventLog, whose callback stores the events and
// can cancel the run by returning 1. The result is then compared with the log and, for silent
// destinations, with the number of datagrams left in the socket. A verdict is yes, no or unknown,
// and many rows exist to keep missing evidence from reading as no.
TEST(LayersAddressScope, ClassifiesBothSidesOfEveryRange)
{
    struct Case {
        const char *address;
        NatAddressScope scope;
    };
    const Case cases[] = {
        {"0.0.0.0", NAT_SCOPE_OTHER},
        {"0.255.255.255", NAT_SCOPE_OTHER},
        {"1.0.0.0", NAT_SCOPE_PUBLIC},
        {"9.255.255.255", NAT_SCOPE_PUBLIC},
        {"10.0.0.0", NAT_SCOPE_PRIVATE},
        {"10.255.255.255", NAT_SCOPE_PRIVATE},
        {"11.0.0.0", NAT_SCOPE_PUBLIC},
        {"100.63.255.255", NAT_SCOPE_PUBLIC},
        {"100.64.0.0", NAT_SCOPE_SHARED},
        {"100.127.255.255", NAT_SCOPE_SHARED},
        {"100.128.0.0", NAT_SCOPE_PUBLIC},
        {"126.255.255.255", NAT_SCOPE_PUBLIC},
        {"127.0.0.0", NAT_SCOPE_LOOPBACK},
        {"127.255.255.255", NAT_SCOPE_LOOPBACK},
        {"128.0.0.0", NAT_SCOPE_PUBLIC},
        {"169.253.255.255", NAT_SCOPE_PUBLIC},
        {"169.254.0.0", NAT_SCOPE_LINK_LOCAL},
        {"169.254.255.255", NAT_SCOPE_LINK_LOCAL},
        {"169.255.0.0", NAT_SCOPE_PUBLIC},
        {"172.15.255.255", NAT_SCOPE_PUBLIC},
        {"172.16.0.0", NAT_SCOPE_PRIVATE},
        {"172.31.255.255", NAT_SCOPE_PRIVATE},
        {"172.32.0.0", NAT_SCOPE_PUBLIC},
        {"192.0.1.255", NAT_SCOPE_PUBLIC},
        {"192.0.2.0", NAT_SCOPE_DOCUMENTATION},
        {"192.0.2.255", NAT_SCOPE_DOCUMENTATION},
        {"192.0.3.0", NAT_SCOPE_PUBLIC},
        {"192.167.255.255", NAT_SCOPE_PUBLIC},
        {"192.168.0.0", NAT_SCOPE_PRIVATE},
        {"192.168.255.255", NAT_SCOPE_PRIVATE},
        {"192.169.0.0", NAT_SCOPE_PUBLIC},
        {"198.51.99.255", NAT_SCOPE_PUBLIC},
        {"198.51.100.0", NAT_SCOPE_DOCUMENTATION},
        {"198.51.100.255", NAT_SCOPE_DOCUMENTATION},
        {"198.51.101.0", NAT_SCOPE_PUBLIC},
        {"203.0.112.255", NAT_SCOPE_PUBLIC},
        {"203.0.113.0", NAT_SCOPE_DOCUMENTATION},
        {"203.0.113.255", NAT_SCOPE_DOCUMENTATION},
        {"203.0.114.0", NAT_SCOPE_PUBLIC},
        {"223.255.255.255", NAT_SCOPE_PUBLIC},
        {"224.0.0.1", NAT_SCOPE_OTHER},
        {"255.255.255.255", NAT_SCOPE_OTHER},
        {"::", NAT_SCOPE_OTHER},
        {"::1", NAT_SCOPE_LOOPBACK},
        {"::2", NAT_SCOPE_PUBLIC},
        {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", NAT_SCOPE_PUBLIC},
        {"fc00::", NAT_SCOPE_PRIVATE},
        {"fd12:3456::1", NAT_SCOPE_PRIVATE},
        {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", NAT_SCOPE_PRIVATE},
        {"fe00::", NAT_SCOPE_PUBLIC},
        {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", NAT_SCOPE_PUBLIC},
        {"fe80::", NAT_SCOPE_LINK_LOCAL},
        {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", NAT_SCOPE_LINK_LOCAL},
        {"fec0::", NAT_SCOPE_PUBLIC},
        {"ff02::1", NAT_SCOPE_OTHER},
        {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", NAT_SCOPE_PUBLIC},
        {"2001:db8::", NAT_SCOPE_DOCUMENTATION},
        {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", NAT_SCOPE_DOCUMENTATION},
        {"2001:db9::", NAT_SCOPE_PUBLIC},
        {"2a00:1450::1", NAT_SCOPE_PUBLIC},
        {"::ffff:100.64.0.1", NAT_SCOPE_SHARED},
        {"::ffff:192.168.1.1", NAT_SCOPE_PRIVATE},
        {"::ffff:8.8.8.8", NAT_SCOPE_PUBLIC},
        {"", NAT_SCOPE_INVALID},
        {"192.168.1", NAT_SCOPE_INVALID},
        {"256.0.0.1", NAT_SCOPE_INVALID},
        {"[2001:db8::1]", NAT_SCOPE_INVALID},
        {"example.com", NAT_SCOPE_INVALID},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NatLayersAddressScope(c.address), c.scope) << c.address;
    // A null pointer gets the same answer as text that does not parse.
    EXPECT_EQ(NatLayersAddressScope(nullptr), NAT_SCOPE_INVALID);
}

// Builds an endpoint from address text, with null standing for an endpoint nobody learned. The
// text is copied without being parsed, so a row can hold whatever address it needs.
NatReportEndpoint Endpoint(const char *address)
{
    // Zeroing leaves known false and the address empty, which is the complete result for null.
    NatReportEndpoint endpoint = {};
    if (address != nullptr) {
        endpoint.known = true;
        // The size bound cuts text that is too long and still terminates it.
        snprintf(endpoint.address, sizeof endpoint.address, "%s", address);
    }
    return endpoint;
}

// The hops of a walk, from hop 1; a null router is a silent hop.
std::vector<NatReportHop> Hops(const std::vector<const char *> &routers)
{
    std::vector<NatReportHop> hops;
    for (size_t i = 0; i < routers.size(); ++i) {
        NatReportHop hop = {};
        hop.ttl = static_cast<int>(i) + 1;
        hop.router = Endpoint(routers[i]);
        hops.push_back(hop);
    }
    return hops;
}

// One-letter names keep the verdict columns of the table below readable. Unknown is a value of its
// own: it means that the evidence settles nothing, while no needs evidence against another layer.
constexpr int U = NATREPORT_UNKNOWN;
constexpr int N = NATREPORT_NO;
constexpr int Y = NATREPORT_YES;
// Stands for any path with a NAT on it in these tests; the silent-hop walk uses it too.
constexpr int kNat = NATREPORT_MAPPING_ENDPOINT_INDEPENDENT;

TEST(LayersDecide, TableOfPathsAndGatewayViews)
{
    // Hops are listed from hop 1; nullptr is a hop that stayed silent. The server is 203.0.113.10.
    struct Case {
        const char *name;
        int mapping;
        const char *seen;    // the servers' view of the mapping
        const char *gateway; // the gateway's external address
        std::vector<const char *> hops;
        int doubleNat;
        int cgnat;
        bool unconfirmed = false; // the gateway's address was not used
    };
    const Case cases[] = {
        {"no NAT", NATREPORT_MAPPING_NO_NAT, "203.0.113.50", nullptr, {}, N, N},
        {"no NAT whatever the path shows",
         NATREPORT_MAPPING_NO_NAT,
         "203.0.113.50",
         "10.0.0.1",
         {"192.0.2.1", "100.64.0.1"},
         N,
         N},
        {"nothing answered", kNat, "198.51.100.20", nullptr, {}, U, U},
        {"only silent hops", kNat, "198.51.100.20", nullptr, {nullptr, nullptr, nullptr}, U, U},
        {"only the first hop", kNat, "198.51.100.20", nullptr, {"192.168.1.1"}, U, U},
        {"public path after the first hop",
         kNat,
         "198.51.100.20",
         nullptr,
         {"192.168.1.1", "198.51.100.1", "8.8.4.4"},
         N,
         N},
        {"gateway reports a public address", kNat, "198.51.100.20", "198.51.100.20", {}, N, N},
        {"gateway public, hops silent",
         kNat,
         "198.51.100.20",
         "198.51.100.20",
         {"192.168.1.1", nullptr},
         N,
         N},
        {"gateway alone claims a private address",
         kNat,
         "198.51.100.20",
         "192.168.0.2",
         {},
         U,
         U,
         true},
        {"gateway alone claims a shared address",
         kNat,
         "198.51.100.20",
         "100.64.3.7",
         {},
         U,
         U,
         true},
        {"gateway at the upper end of the shared range",
         kNat,
         "198.51.100.20",
         "100.127.255.255",
         {},
         U,
         U,
         true},
        {"gateway public, but not the servers' view",
         kNat,
         "198.51.100.20",
         "100.128.0.0",
         {},
         U,
         U,
         true},
        {"gateway's private address borne out by a private hop",
         kNat,
         "198.51.100.20",
         "10.0.0.2",
         {"192.168.1.1", "10.0.0.1", "198.51.100.1"},
         Y,
         N},
        {"gateway's shared address tells the carrier NAT behind a private hop",
         kNat,
         "198.51.100.20",
         "100.64.3.7",
         {"192.168.1.1", "10.0.0.1", "198.51.100.1"},
         Y,
         Y},
        {"forged shared address on a public path",
         kNat,
         "198.51.100.20",
         "100.64.7.7",
         {"192.168.1.1", "198.51.100.1", "203.0.113.10"},
         N,
         N,
         true},
        {"private hop after the first",
         kNat,
         "198.51.100.20",
         nullptr,
         {"192.168.1.1", "10.0.0.1", "198.51.100.1"},
         Y,
         N},
        {"shared hop after the first",
         kNat,
         "198.51.100.20",
         nullptr,
         {"192.0.2.1", "100.64.0.2", "203.0.113.10"},
         Y,
         Y},
        {"shared first hop: a carrier NAT alone",
         kNat,
         "198.51.100.20",
         nullptr,
         {"100.64.0.1", "198.51.100.1"},
         N,
         Y},
        {"shared first hop, rest silent",
         kNat,
         "198.51.100.20",
         nullptr,
         {"100.64.0.1", nullptr},
         U,
         Y},
        {"private hop wins over a public gateway",
         kNat,
         "198.51.100.20",
         "198.51.100.20",
         {"192.168.1.1", "172.16.0.1"},
         Y,
         N},
        {"destination reached right after the gateway",
         kNat,
         "198.51.100.20",
         nullptr,
         {"192.168.1.1", "203.0.113.10"},
         N,
         N},
        {"destination reached past a silent router",
         kNat,
         "198.51.100.20",
         nullptr,
         {"192.168.1.1", nullptr, "203.0.113.10"},
         U,
         U},
        {"private hop past a silent router",
         kNat,
         "198.51.100.20",
         nullptr,
         {"192.168.1.1", nullptr, "10.0.0.1", "203.0.113.10"},
         Y,
         N},
        {"public router past a silent router",
         kNat,
         "198.51.100.20",
         nullptr,
         {"192.168.1.1", nullptr, "198.51.100.1", "203.0.113.10"},
         U,
         U},
        {"shared hop past a silent router",
         kNat,
         "198.51.100.20",
         nullptr,
         {"192.168.1.1", nullptr, "100.64.0.2", "203.0.113.10"},
         Y,
         Y},
        {"every hop answered, destination past two routers",
         kNat,
         "198.51.100.20",
         nullptr,
         {"192.168.1.1", "198.51.100.1", "203.0.113.10"},
         N,
         N},
        {"destination reached with a silent first hop",
         kNat,
         "198.51.100.20",
         nullptr,
         {nullptr, "203.0.113.10"},
         N,
         N},
        {"destination at the first hop", kNat, "198.51.100.20", nullptr, {"203.0.113.10"}, U, U},
        {"servers saw a private address",
         kNat,
         "10.1.2.3",
         "10.0.0.1",
         {"192.168.1.1", "10.0.0.1"},
         U,
         U},
        {"servers saw nothing", kNat, nullptr, "10.0.0.1", {"192.168.1.1", "10.0.0.1"}, U, U},
        {"mapping unknown, servers saw a public address",
         NATREPORT_MAPPING_UNKNOWN,
         "198.51.100.20",
         "192.168.0.2",
         {},
         U,
         U,
         true},
        {"mapping unknown, the gateway's public address is the servers' view",
         NATREPORT_MAPPING_UNKNOWN,
         "198.51.100.20",
         "198.51.100.20",
         {},
         N,
         N},
        {"link-local and loopback hops show nothing",
         kNat,
         "198.51.100.20",
         nullptr,
         {"192.168.1.1", "169.254.1.1", "127.0.0.1"},
         U,
         U},
        {"IPv6: unique local hop after the first",
         kNat,
         "2001:db8:2::20",
         nullptr,
         {"2001:db8:1::1", "fd00::1", "2001:db8:3::10"},
         Y,
         N},
        {"IPv6: public path",
         kNat,
         "2001:db8:2::20",
         nullptr,
         {"2001:db8:1::1", "2001:db8:2::1"},
         N,
         N},
        {"IPv6: an IPv4 gateway view does not count",
         kNat,
         "2001:db8:2::20",
         "192.168.0.2",
         {"2001:db8:1::1", nullptr},
         U,
         U},
    };
    for (const Case &c : cases) {
        const std::vector<NatReportHop> hops = Hops(c.hops);
        const char *server = strchr(c.seen != nullptr ? c.seen : "", ':') != nullptr
                                 ? "2001:db8:3::10"
                                 : "203.0.113.10";
        const NatLayersEvidence evidence = {c.mapping,   Endpoint(c.seen), server,
                                            hops.data(), int(hops.size()), Endpoint(c.gateway)};
        const NatLayersVerdict verdict = NatLayersDecide(evidence);
        EXPECT_EQ(verdict.doubleNat, c.doubleNat) << c.name;
        EXPECT_EQ(verdict.cgnat, c.cgnat) << c.name;
        EXPECT_EQ(verdict.gatewayUnconfirmed, c.unconfirmed) << c.name;
    }
}

// The hop that a side's openers must pass: its outermost NAT, where the path toward server 1
// shows it, and 0 wherever a silent or unclassifiable router could hide one more.
TEST(LayersOuterNatHop, TableOfPaths)
{
    struct Case {
        const char *name;
        int mapping;
        std::vector<const char *> hops; // from hop 1; nullptr: silent
        int outer;
    };
    const Case cases[] = {
        {"no NAT, no walk", NATREPORT_MAPPING_NO_NAT, {}, 1},
        {"no NAT whatever the path shows", NATREPORT_MAPPING_NO_NAT, {"192.0.2.1", nullptr}, 1},
        {"home NAT on a public path", kNat, {"192.168.1.1", "198.51.100.1", "8.8.4.4"}, 1},
        {"home NAT with a documentation LAN", kNat, {"192.0.2.1", "198.51.100.1"}, 1},
        {"server right past the home NAT", kNat, {"192.168.1.1", "203.0.113.10"}, 1},
        {"silent own router", kNat, {nullptr, "198.51.100.1"}, 1},
        {"carrier NAT past the home NAT", kNat, {"192.0.2.1", "100.64.0.1", "203.0.113.10"}, 2},
        {"double NAT, then the carrier's",
         kNat,
         {"192.168.1.1", "192.168.0.1", "100.64.0.1", "198.51.100.1", "8.8.4.4"},
         3},
        {"public router ends the NATs before a private one",
         kNat,
         {"192.168.1.1", "198.51.100.1", "10.0.0.1", "203.0.113.10"},
         1},
        {"mapping unknown reads as a NAT",
         NATREPORT_MAPPING_UNKNOWN,
         {"192.0.2.1", "100.64.0.1", "203.0.113.10"},
         2},
        {"no walk", kNat, {}, 0},
        {"only the own router", kNat, {"192.168.1.1"}, 0},
        {"silent router before the first public one",
         kNat,
         {"192.168.1.1", nullptr, "198.51.100.1"},
         0},
        {"silent router past a carrier NAT",
         kNat,
         {"192.168.1.1", "100.64.0.1", nullptr, "203.0.113.10"},
         0},
        {"walk ran out inside", kNat, {"192.168.1.1", "10.0.0.1", "10.0.1.1"}, 0},
        {"link-local router", kNat, {"192.168.1.1", "169.254.1.1", "198.51.100.1"}, 0},
        {"IPv6: NAT66 on a public path", kNat, {"2001:db8:1::1", "2001:db8:2::1"}, 1},
        {"IPv6: unique local router past the own",
         kNat,
         {"fd00::1", "fd00:1::1", "2001:db8:3::10"},
         2},
    };
    for (const Case &c : cases) {
        const std::vector<NatReportHop> hops = Hops(c.hops);
        const bool ipv6 = !c.hops.empty() && c.hops[0] != nullptr && strchr(c.hops[0], ':');
        const NatLayersEvidence evidence = {c.mapping,
                                            Endpoint(ipv6 ? "2001:db8:2::20" : "198.51.100.20"),
                                            ipv6 ? "2001:db8:3::10" : "203.0.113.10",
                                            hops.data(),
                                            int(hops.size()),
                                            Endpoint(nullptr)};
        EXPECT_EQ(NatLayersOuterNatHop(evidence), c.outer) << c.name;
    }
}

// Answers to the gateway search, as devices on the local network may send them: only a 200 with
// the searched type and one http:// location names a device to ask.
TEST(LayersSsdp, AnswerNamesADeviceOnlyWithTheSearchedTypeAndAnHttpLocation)
{
    // The type ends in a version digit, so the row that appends 0 asks for version 10. A parser
    // that compares just the prefix would accept it.
    const std::string type = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    const std::string url = "http://192.0.2.1:5000/rootDesc.xml";
    // A full answer with headers the parser has to pass over. USN contains the searched type as
    // well but must not count as a second ST, and EXT has an empty value, which is still a valid
    // header line.
    const std::string good = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + type +
                             "\r\nUSN: uuid:1::" + type +
                             "\r\nEXT:\r\nSERVER: a/1 UPnP/1.1 b/2\r\n" + "LOCATION: " + url +
                             "\r\n\r\n";
    struct Case {
        const char *what;
        // A std::string and not a C string, because one row contains a NUL byte and the parser is
        // given the length separately.
        std::string answer;
        const char *location; // nullptr: no device
    };
    // Doubt leads to refusal: two LOCATION lines are rejected even though both hold the same URL,
    // and so are two ST lines when one of them matches. The NUL goes in at offset 20; the status
    // line with its line end takes 17 bytes, so it lands inside the name CACHE-CONTROL. The
    // oversized row is well formed apart from its length, so the size limit is what must reject
    // it.
    const std::vector<Case> cases = {
        {"a gateway's answer", good, url.c_str()},
        {"lines ending in LF alone, names in lower case, blanks around values",
         "HTTP/1.0 200\nst:\t" + type + " \nlocation:   " + url + "\t\n", url.c_str()},
        {"another status",
         "HTTP/1.1 404 Not Found\r\nST: " + type + "\r\nLOCATION: " + url + "\r\n", nullptr},
        {"a status line that only starts like one",
         "HTTP/1.1 2000\r\nST: " + type + "\r\nLOCATION: " + url + "\r\n", nullptr},
        {"a search, not an answer",
         "M-SEARCH * HTTP/1.1\r\nST: " + type + "\r\nLOCATION: " + url + "\r\n", nullptr},
        {"another device type",
         "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: " + url + "\r\n", nullptr},
        {"a longer type that starts with the searched one",
         "HTTP/1.1 200 OK\r\nST: " + type + "0\r\nLOCATION: " + url + "\r\n", nullptr},
        {"no type", "HTTP/1.1 200 OK\r\nLOCATION: " + url + "\r\n", nullptr},
        {"two types",
         "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nST: " + type + "\r\nLOCATION: " + url + "\r\n",
         nullptr},
        {"no location", "HTTP/1.1 200 OK\r\nST: " + type + "\r\n\r\n", nullptr},
        {"a location only in the body",
         "HTTP/1.1 200 OK\r\nST: " + type + "\r\n\r\nLOCATION: " + url + "\r\n", nullptr},
        {"two locations",
         "HTTP/1.1 200 OK\r\nST: " + type + "\r\nLOCATION: " + url + "\r\nLOCATION: " + url +
             "\r\n",
         nullptr},
        {"an https location",
         "HTTP/1.1 200 OK\r\nST: " + type + "\r\nLOCATION: https://192.0.2.1/d.xml\r\n", nullptr},
        {"a location without a host",
         "HTTP/1.1 200 OK\r\nST: " + type + "\r\nLOCATION: http:///d\r\n", nullptr},
        {"a location with a blank inside",
         "HTTP/1.1 200 OK\r\nST: " + type + "\r\nLOCATION: http://192.0.2.1/a b\r\n", nullptr},
        {"a header line without a colon",
         "HTTP/1.1 200 OK\r\nST " + type + "\r\nLOCATION: " + url + "\r\n", nullptr},
        {"a NUL byte", std::string(good).insert(20, 1, '\0'), nullptr},
        {"nothing", "", nullptr},
        {"noise", "\xff\xfe\x01\x02garbage\r\n\r\n", nullptr},
        {"longer than an answer may be",
         "HTTP/1.1 200 OK\r\nX: " + std::string(kNatLayersSsdpAnswerMax, 'x') + "\r\nST: " + type +
             "\r\nLOCATION: " + url + "\r\n",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with other text, so a match below shows that the parser wrote the location
        // itself.
        char location[64] = "stale";
        const bool named = NatLayersParseSsdpAnswer(c.answer.data(), c.answer.size(), type.c_str(),
                                                    location, sizeof location);
        EXPECT_EQ(named, c.location != nullptr);
        // The buffer is compared after success alone; what a refused answer leaves in it is not
        // part of the contract tested here.
        if (c.location != nullptr) {
            EXPECT_STREQ(location, c.location);
        }
    }

    // A location that fills the buffer is taken; one character more is not.
    const std::string longest = "http://192.0.2.1/" + std::string(63 - 17, 'a');
    // The fixed part of the URL has 17 characters and 46 more make 63, which with the terminator
    // fills the 64-byte buffer exactly. One more character leaves no room for the terminator, and
    // the answer must then be refused, since a shortened URL would name another resource.
    for (const bool fits : {true, false}) {
        const std::string answer = "HTTP/1.1 200 OK\r\nST: " + type + "\r\nLOCATION: " + longest +
                                   (fits ? "" : "a") + "\r\n";
        // Left unset, so it may be read just in the pass where the parser reports success.
        char location[64];
        EXPECT_EQ(NatLayersParseSsdpAnswer(answer.data(), answer.size(), type.c_str(), location,
                                           sizeof location),
                  fits);
        if (fits) {
            EXPECT_EQ(location, longest);
        }
    }
}

// ICMP errors as the socket of the hop walk's hop limit reads them: the port they came back to,
// the destination they quote and as much of the request as the router kept. Only the hop that
// sent from that port, to server 1's address and port, with a seq word it sent, or with less of
// the request than a seq word but nothing else, can be named.
TEST(LayersHopMatch, ErrorNamesOnlyTheHopWhoseProbeItQuotes)
{
    constexpr uint16_t kPort1 = 40001, kPort2 = 40002, kPort3 = 40003;
    NatHopProbe probes[3] = {};
    probes[0] = {kPort1, 2, {0x11111111u, 0x22222222u}};
    probes[1] = {kPort2, 1, {0x33333333u}};
    probes[2] = {kPort3, 0, {}}; // a socket, but nothing sent from it yet
    ZEP_Inet_Addr server1;
    ASSERT_EQ(ZEP_MakeAddrByString(AF_INET, "203.0.113.10", 4000, &server1), 0);

    struct Case {
        const char *name;
        uint16_t port; // the local port the error came back to
        const char *destination;
        int destinationPort;
        uint32_t magic;
        uint32_t seq;
        int quoted; // bytes of the request the error carries
        int ttl;    // expected; 0: counts for nothing
        bool bySeq;
        int copy;
    };
    constexpr uint32_t kMagic = 0x9EBAACE9u;
    const Case cases[] = {
        {"hop 1's second copy", kPort1, "203.0.113.10", 4000, kMagic, 0x22222222u, 64, 1, true, 1},
        {"hop 2, exactly the seq word", kPort2, "203.0.113.10", 4000, kMagic, 0x33333333u, 12, 2,
         true, 0},
        {"UDP header only", kPort2, "203.0.113.10", 4000, kMagic, 0, 0, 2, false, 0},
        {"cut after the magic", kPort2, "203.0.113.10", 4000, kMagic, 0, 4, 2, false, 0},
        {"cut inside the seq word", kPort2, "203.0.113.10", 4000, kMagic, 0x33330000u, 10, 2, false,
         0},
        {"cut inside another seq word", kPort2, "203.0.113.10", 4000, kMagic, 0x44440000u, 10, 0,
         false, 0},
        {"cut, another magic", kPort2, "203.0.113.10", 4000, 0x9EBAACE8u, 0, 4, 0, false, 0},
        {"a seq word no copy carried", kPort1, "203.0.113.10", 4000, kMagic, 0x55555555u, 64, 0,
         false, 0},
        {"another hop's seq word", kPort2, "203.0.113.10", 4000, kMagic, 0x11111111u, 64, 0, false,
         0},
        {"another magic, a good seq word", kPort1, "203.0.113.10", 4000, 0x9EBAACE8u, 0x11111111u,
         64, 0, false, 0},
        {"wrong destination address", kPort1, "203.0.113.11", 4000, kMagic, 0x11111111u, 64, 0,
         false, 0},
        {"wrong destination address, UDP header only", kPort1, "198.51.100.77", 4000, kMagic, 0, 0,
         0, false, 0},
        {"wrong destination port", kPort1, "203.0.113.10", 4001, kMagic, 0x11111111u, 64, 0, false,
         0},
        {"wrong destination port, UDP header only", kPort2, "203.0.113.10", 3999, kMagic, 0, 0, 0,
         false, 0},
        {"unknown source port", 40009, "203.0.113.10", 4000, kMagic, 0x11111111u, 64, 0, false, 0},
        {"unknown source port, UDP header only", 40009, "203.0.113.10", 4000, kMagic, 0, 0, 0,
         false, 0},
        {"a hop that sent nothing", kPort3, "203.0.113.10", 4000, kMagic, 0, 0, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZEP_SocketError error = {};
        error.kind = ZEP_SOCKET_ERROR_TIME_EXCEEDED;
        ASSERT_EQ(
            ZEP_MakeAddrByString(AF_INET, c.destination, c.destinationPort, &error.destination), 0);
        const uint32_t words[3] = {c.magic, 0x01000000u, c.seq}; // magic, fixed word, seq
        for (int i = 0; i < 12; ++i)
            error.payload[i] = static_cast<unsigned char>(words[i / 4] >> (24 - 8 * (i % 4)));
        for (int i = 12; i < int(sizeof error.payload); ++i)
            error.payload[i] = static_cast<unsigned char>(i);
        error.payloadLength = c.quoted;
        const NatHopErrorMatch match = NatLayersMatchHopError(probes, 3, server1, c.port, error);
        EXPECT_EQ(match.ttl, c.ttl);
        if (c.ttl != 0) {
            EXPECT_EQ(match.bySeq, c.bySeq);
            EXPECT_EQ(match.copy, c.copy);
        }
    }
}

// Answers to a NAT-PMP public address request, byte by byte: only version 0, opcode 128 and the
// right length for the result count; the address only with success.
TEST(LayersNatPmp, AnswerIsTakenOnlyWithItsOpcodeResultAndLength)
{
    using Bytes = std::vector<uint8_t>;
    const Bytes address = {0, 128, 0, 0, 0, 0, 0x30, 0x39, 203, 0, 113, 5};
    struct Case {
        const char *what;
        Bytes answer;
        NatPmpAnswer expected;
    };
    const Case cases[] = {
        {"success with the address", address, NATPMP_ANSWER_ADDRESS},
        {"success one byte short", Bytes(address.begin(), address.end() - 1),
         NATPMP_ANSWER_INVALID},
        {"success one byte long",
         [&] {
             Bytes b = address;
             b.push_back(0);
             return b;
         }(),
         NATPMP_ANSWER_INVALID},
        {"another version", {1, 128, 0, 0, 0, 0, 0, 1, 203, 0, 113, 5}, NATPMP_ANSWER_INVALID},
        {"the request itself", {0, 0, 0, 0, 0, 0, 0, 1, 203, 0, 113, 5}, NATPMP_ANSWER_INVALID},
        {"a mapping answer", {0, 129, 0, 0, 0, 0, 0, 1, 203, 0, 113, 5}, NATPMP_ANSWER_INVALID},
        {"refused, header only", {0, 128, 0, 3, 0, 0, 0, 1}, NATPMP_ANSWER_REFUSED},
        {"refused, with a zero address",
         {0, 128, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0},
         NATPMP_ANSWER_REFUSED},
        {"unsupported version", {0, 128, 0, 1, 0, 0, 0, 1}, NATPMP_ANSWER_OTHER_VERSION},
        {"shorter than the header", {0, 128, 0, 0, 0, 0, 0}, NATPMP_ANSWER_INVALID},
        {"nothing", {}, NATPMP_ANSWER_INVALID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t external = 1;
        EXPECT_EQ(NatLayersParseNatPmpAnswer(c.answer.data(), c.answer.size(), &external),
                  c.expected);
        EXPECT_EQ(external, c.expected == NATPMP_ANSWER_ADDRESS ? 0xCB007105u : 0u);
    }
}

// Lines of the kernel's routing table: only an up default route through a gateway names one.
TEST(LayersGateway, RouteLineNamesOnlyAnUpDefaultRouteThroughAGateway)
{
    in_addr gateway;
    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.1", &gateway), 1);
    char word[16];
    snprintf(word, sizeof word, "%08X", gateway.s_addr);
    const std::string via = word;
    struct Case {
        std::string line;
        bool named;
    };
    const Case cases[] = {
        {"lan0\t00000000\t" + via + "\t0003\t0\t0\t7\t00000000\t0\t0\t0\n", true},
        {"Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n",
         false},
        {"lan0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", false},
        {"lan0\t00000000\t" + via + "\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", false},
        {"lan0\t00000000\t" + via + "\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", false},
        {"lan0\t000200C0\t" + via + "\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", false},
        {"lan0\t00000000\t00000000\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", false},
        {"lan0\t00000000\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        uint32_t found = 0, metric = 0;
        EXPECT_EQ(NatLayersParseRouteLine(c.line.c_str(), &found, &metric), c.named);
        if (c.named) {
            EXPECT_EQ(found, gateway.s_addr);
            EXPECT_EQ(metric, 7u);
        }
    }
}

// URLs of descriptions and control points: a numeric IPv4 host, a port within range, a path.
TEST(LayersUpnp, UrlIsTakenOnlyWithANumericHost)
{
    struct Case {
        const char *url;
        const char *host; // nullptr: refused
        unsigned port;
        const char *path;
    };
    const Case cases[] = {
        {"http://192.0.2.1:5000/rootDesc.xml", "192.0.2.1", 5000, "/rootDesc.xml"},
        {"HTTP://192.0.2.1/ctl?x=1", "192.0.2.1", 80, "/ctl?x=1"},
        {"http://192.0.2.1:65535", "192.0.2.1", 65535, "/"},
        {"http://192.0.2.1:65536/", nullptr, 0, nullptr},
        {"http://192.0.2.1:0/", nullptr, 0, nullptr},
        {"http://192.0.2.1:/", nullptr, 0, nullptr},
        {"http://192.0.2.1:80x/", nullptr, 0, nullptr},
        {"http://gateway.example/", nullptr, 0, nullptr},
        {"http://user@192.0.2.1/", nullptr, 0, nullptr},
        {"http://[2001:db8::1]/", nullptr, 0, nullptr},
        {"https://192.0.2.1/", nullptr, 0, nullptr},
        {"http://192.0.2.1/a b", nullptr, 0, nullptr},
        {"http:///x", nullptr, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        NatHttpUrl url = {};
        const bool taken = NatLayersParseHttpUrl(c.url, &url);
        ASSERT_EQ(taken, c.host != nullptr);
        if (!taken)
            continue;
        char host[INET_ADDRSTRLEN];
        in_addr address;
        address.s_addr = url.address;
        EXPECT_STREQ(inet_ntop(AF_INET, &address, host, sizeof host), c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_STREQ(url.path, c.path);
    }
    const std::string longest = "http://192.0.2.1/" + std::string(kNatLayersUrlPathSize - 2, 'a');
    NatHttpUrl url = {};
    EXPECT_TRUE(NatLayersParseHttpUrl(longest.c_str(), &url));
    EXPECT_FALSE(NatLayersParseHttpUrl((longest + "a").c_str(), &url));
}

// HTTP answers read into a buffer of 64 bytes: Content-Length never reaches past the buffer, a
// body cut short or a transfer coding is refused, and without a length the close ends the body.
TEST(LayersUpnp, HttpAnswerIsBoundedByTheBufferWhateverItsLengthSays)
{
    constexpr size_t kCapacity = 64;
    struct Case {
        const char *what;
        std::string answer;
        bool closed;
        NatHttpAnswer expected;
        const char *body;
    };
    const Case cases[] = {
        {"whole by its length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false,
         NAT_HTTP_COMPLETE, "abc"},
        {"more than its length", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nabc", false,
         NAT_HTTP_COMPLETE, "ab"},
        {"waiting for the rest", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false,
         NAT_HTTP_INCOMPLETE, nullptr},
        {"cut short by the close", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true,
         NAT_HTTP_REFUSED, nullptr},
        {"a length past the buffer", "HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\n", false,
         NAT_HTTP_REFUSED, nullptr},
        {"a length of many digits",
         "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n", false, NAT_HTTP_REFUSED,
         nullptr},
        {"a length just past the buffer", "HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\n", false,
         NAT_HTTP_REFUSED, nullptr},
        {"a length that just fits", "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n", false,
         NAT_HTTP_INCOMPLETE, nullptr},
        {"a signed length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false,
         NAT_HTTP_REFUSED, nullptr},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na", false,
         NAT_HTTP_REFUSED, nullptr},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc", true,
         NAT_HTTP_REFUSED, nullptr},
        {"no length, closed", "HTTP/1.1 200 OK\r\n\r\nabc", true, NAT_HTTP_COMPLETE, "abc"},
        {"no length, open", "HTTP/1.1 200 OK\r\n\r\nabc", false, NAT_HTTP_INCOMPLETE, nullptr},
        {"headers not ended", "HTTP/1.1 200 OK\r\nServer: x", false, NAT_HTTP_INCOMPLETE, nullptr},
        {"headers not ended, closed", "HTTP/1.1 200 OK\r\nServer: x", true, NAT_HTTP_REFUSED,
         nullptr},
        {"not found", "HTTP/1.1 404 Not Found\r\n\r\n", true, NAT_HTTP_REFUSED, nullptr},
        {"not HTTP", "SSH-2.0-x\r\n\r\n", true, NAT_HTTP_REFUSED, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = c.answer.substr(0, kCapacity);
        size_t offset = 1, length = 1;
        EXPECT_EQ(NatLayersParseHttpAnswer(answer.data(), answer.size(), kCapacity, c.closed,
                                           &offset, &length),
                  c.expected);
        if (c.body != nullptr) {
            EXPECT_EQ(answer.substr(offset, length), c.body);
        }
    }
}

// What the callback saw, and when to cancel.
struct EventLog {
    std::vector<NatReportEvent> events;
    // Copies of the texts, so checks made after the run do not depend on how long the event's own
    // text lives.
    std::vector<std::string> texts;
    int cancelAtSent = -1; // cancel at this SENT event (0-based); -1: never
    int sent = 0;

    // Static, so that it fits a plain function pointer; the log arrives through the context.
    // Returning 1 asks the run to cancel, 0 lets it go on.
    static int record(void *context, const NatReportEvent *event)
    {
        auto *log = static_cast<EventLog *>(context);
        log->events.push_back(*event);
        log->texts.emplace_back(event->text);
        // The counter moves on SENT events alone and is compared before it is raised. With
        // cancelAtSent at 2, the events numbered 0 and 1 pass and the third one cancels. It was
        // stored above already, so the log then counts three.
        if (event->kind == NATREPORT_EVENT_SENT && log->sent++ == log->cancelAtSent)
            return 1;
        return 0;
    }
    int count(int kind) const
    {
        int n = 0;
        for (const NatReportEvent &event : events)
            n += event.kind == kind;
        return n;
    }
};

NatLayersRequest HopsRequest(int family, const char *server, int port, uint64_t budgetMs,
                             EventLog *log)
{
    NatLayersRequest request = {};
    request.family = family;
    EXPECT_EQ(
        ZEP_MakeAddrByString(family, family == AF_INET6 ? "::1" : "127.0.0.1", 0, &request.local),
        0);
    EXPECT_EQ(ZEP_MakeAddrByString(family, server, port, &request.server1), 0);
    request.mapping = NATREPORT_MAPPING_NO_NAT;
    request.publicEndpoint = Endpoint(server);
    request.hops = true;
    request.deadlineMs = ReportNowMs() + budgetMs;
    request.onEvent = &EventLog::record;
    request.context = log;
    return request;
}

// A UDP port on loopback that nothing listens on: bound by the kernel's choice, then closed.
int ClosedPort(int family, const char *address)
{
    ZEP_Inet_Addr addr;
    EXPECT_EQ(ZEP_MakeAddrByString(family, address, 0, &addr), 0);
    const ZEP_SOCKET sock = ZEP_CreateSocket(family, SOCK_DGRAM, 0);
    EXPECT_NE(sock, ZEP_INVALID_SOCKET);
    // The address has port 0, so the kernel picks a free port, and the number can be learned only
    // by asking the socket afterwards.
    EXPECT_EQ(ZEP_Bind(sock, &addr), 0);
    ZEP_Inet_Addr bound;
    EXPECT_EQ(ZEP_GetSockName(sock, &bound), 0);
    int port = 0;
    char text[NATREPORT_ADDRESS_SIZE];
    ZEP_AddrToString(&bound, text, sizeof text, &port);
    // Once the socket is closed, a datagram to this port is refused by the host; while it was open
    // the datagram would have been queued in silence.
    ZEP_CloseSocket(sock, 0);
    return port;
}

// On loopback the destination is the first hop: natprobed answers the first request, and a closed
// port is refused by the host at once.
TEST(LayersHops, LoopbackDestinationEndsTheWalkAtOnce)
{
    struct Case {
        int family;
        const char *address;
        bool server; // natprobed answers; else the port is closed
    };
    const Case cases[] = {
        {AF_INET, "127.0.0.1", true},
        {AF_INET6, "::1", true},
        {AF_INET, "127.0.0.1", false},
        {AF_INET6, "::1", false},
    };
    constexpr uint64_t kBudgetMs = 10000;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.server ? " natprobed" : " closed port"));
        ProbeServer server;
        int port = 0;
        if (c.server) {
            ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", c.address, "-t", "1"}))
                << server.process.err();
            port = server.port;
        } else {
            port = ClosedPort(c.family, c.address);
        }
        EventLog log;
        const NatLayersRequest request = HopsRequest(c.family, c.address, port, kBudgetMs, &log);
        NatLayersResult result;
        NatLayersRun(request, &result);

        EXPECT_FALSE(result.cancelled);
        // Well before the deadline: the walk waits for no silent hop.
        EXPECT_LT(ReportNowMs(), request.deadlineMs - kBudgetMs / 2);
        ASSERT_EQ(result.hopCount, 1);
        EXPECT_EQ(result.hops[0].ttl, 1);
        EXPECT_TRUE(result.hops[0].router.known);
        EXPECT_STREQ(result.hops[0].router.address, c.address);
        EXPECT_EQ(result.hops[1].ttl, 0) << "hops past the destination are cleared";
        EXPECT_EQ(result.warningCount, 0);
        // Not asked: the gateway stays unknown.
        EXPECT_EQ(result.natPmp, NATREPORT_UNKNOWN);
        EXPECT_EQ(result.upnp, NATREPORT_UNKNOWN);
        EXPECT_FALSE(result.gatewayExternal.known);
        EXPECT_EQ(result.doubleNat, NATREPORT_NO);
        EXPECT_EQ(result.cgnat, NATREPORT_NO);

        EXPECT_EQ(log.count(NATREPORT_EVENT_TEST_STARTED), 1);
        EXPECT_EQ(log.count(NATREPORT_EVENT_CONCLUDED), 1);
        EXPECT_GE(log.count(NATREPORT_EVENT_SENT), 1);
        for (const NatReportEvent &event : log.events)
            EXPECT_EQ(event.test, NATREPORT_TEST_HOPS);
        EXPECT_EQ(log.texts.back(), std::string("1 hop: ") + c.address);
    }
}

// A destination that takes the requests and never answers, as a host that drops them does.
struct SilentSocket {
    // Kept open for the object's whole life: while the port is bound, the host queues the requests
    // and sends no refusal, which is what makes the destination silent.
    ZEP_SOCKET sock = ZEP_INVALID_SOCKET;
    int port = 0;
    // Failures are not reported here; a test that depends on the socket can check sock for
    // ZEP_INVALID_SOCKET.
    explicit SilentSocket(int family, const char *address)
    {
        ZEP_Inet_Addr addr;
        ZEP_MakeAddrByString(family, address, 0, &addr);
        sock = ZEP_CreateSocket(family, SOCK_DGRAM, 0);
        ZEP_Bind(sock, &addr);
        ZEP_Inet_Addr bound;
        ZEP_GetSockName(sock, &bound);
        char text[NATREPORT_ADDRESS_SIZE];
        ZEP_AddrToString(&bound, text, sizeof text, &port);
        // Without this, drain would block for good once the queue is empty.
        ZEP_SetNonBlocking(sock, 1);
    }
    // The object owns the socket, so it must not be copied: both copies would close the same one.
    ~SilentSocket() { ZEP_CloseSocket(sock, 0); }
    int drain()
    {
        int count = 0;
        char buffer[2048];
        // Each call takes one datagram, and an empty one returns 0 and still counts. A negative
        // result, as when nothing is waiting, ends the loop.
        while (ZEP_RecvFrom(sock, buffer, sizeof buffer, nullptr) >= 0)
            ++count;
        return count;
    }
};

TEST(LayersHops, SilentHopsStayUnknownWithinTheDeadline)
{
    struct Case {
        uint64_t budgetMs;
        bool endsByItself; // every hop limit times out before the deadline
    };
    // Long enough for every hop limit's copies to time out, and one that cuts the walk short.
    const Case cases[] = {{20000, true}, {700, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.budgetMs);
        SilentSocket silent(AF_INET, "127.0.0.1");
        ASSERT_NE(silent.sock, ZEP_INVALID_SOCKET);
        EventLog log;
        NatLayersRequest request = HopsRequest(AF_INET, "127.0.0.1", silent.port, c.budgetMs, &log);
        // Behind a NAT that the servers saw as public: silent hops must not read as one layer.
        request.mapping = kNat;
        request.publicEndpoint = Endpoint("198.51.100.20");
        NatLayersResult result;
        NatLayersRun(request, &result);
        const uint64_t end = ReportNowMs();

        EXPECT_FALSE(result.cancelled);
        // The walk never outlives its deadline by more than a wide scheduling margin.
        EXPECT_LT(end, request.deadlineMs + 2000);
        if (c.endsByItself) {
            EXPECT_LT(end, request.deadlineMs) << "every hop timed out, so the walk ended itself";
            EXPECT_EQ(result.hopCount, NATREPORT_MAX_HOPS);
        } else {
            EXPECT_GE(end, request.deadlineMs);
            EXPECT_GE(result.hopCount, 1);
            EXPECT_LT(result.hopCount, NATREPORT_MAX_HOPS);
        }
        for (int i = 0; i < result.hopCount; ++i) {
            EXPECT_EQ(result.hops[i].ttl, i + 1);
            EXPECT_FALSE(result.hops[i].router.known) << "hop " << i + 1;
        }
        // Every copy reached the socket: at most the walk's copies per hop limit, and one SENT
        // event each.
        const int received = silent.drain();
        EXPECT_EQ(received, log.count(NATREPORT_EVENT_SENT));
        EXPECT_LE(received, kNatLayersHopCopies * NATREPORT_MAX_HOPS);
        if (c.endsByItself) {
            EXPECT_EQ(received, kNatLayersHopCopies * NATREPORT_MAX_HOPS);
        }
        EXPECT_EQ(result.doubleNat, NATREPORT_UNKNOWN);
        EXPECT_EQ(result.cgnat, NATREPORT_UNKNOWN);
    }
}

TEST(LayersHops, CallbackCancelsTheWalk)
{
    SilentSocket silent(AF_INET, "127.0.0.1");
    EventLog log;
    log.cancelAtSent = 2;
    const NatLayersRequest request = HopsRequest(AF_INET, "127.0.0.1", silent.port, 20000, &log);
    NatLayersResult result;
    NatLayersRun(request, &result);
    EXPECT_TRUE(result.cancelled);
    // Stopped at once: the third request was the last one sent, and nothing concluded.
    EXPECT_EQ(log.count(NATREPORT_EVENT_SENT), 3);
    EXPECT_EQ(log.count(NATREPORT_EVENT_CONCLUDED), 0);
    EXPECT_LT(ReportNowMs(), request.deadlineMs - 10000);
    EXPECT_EQ(result.doubleNat, NATREPORT_UNKNOWN);
}

TEST(LayersHops, CancelAtTheStartSendsNothing)
{
    SilentSocket silent(AF_INET, "127.0.0.1");
    EventLog log;
    NatLayersRequest request = HopsRequest(AF_INET, "127.0.0.1", silent.port, 20000, &log);
    // Replaces the logging callback with one that cancels at whatever event comes first. The log
    // therefore stays empty, and the socket itself has to show that nothing was sent.
    request.onEvent = [](void *, const NatReportEvent *) { return 1; };
    NatLayersResult result;
    NatLayersRun(request, &result);
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(silent.drain(), 0);
    // No request went out, so not even a silent first hop may be recorded.
    EXPECT_EQ(result.hopCount, 0);
}

// A random source that fails: a few failed draws are drawn again, and a source that keeps
// failing stops the walk at once, with a warning and nothing sent, however long the budget.
TEST(LayersHops, FailingRandomSourceStopsTheWalk)
{
    struct Case {
        int failures; // draws of the random source that fail
        bool walks;
    };
    const Case cases[] = {{3, true}, {1000, false}};
    constexpr uint64_t kBudgetMs = 10000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failures);
        ProbeServer server;
        ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-t", "1"}))
            << server.process.err();
        EventLog log;
        const NatLayersRequest request =
            HopsRequest(AF_INET, "127.0.0.1", server.port, kBudgetMs, &log);
        NatLayersResult result;
        ZEP_TestFailRandom(c.failures);
        NatLayersRun(request, &result);
        ZEP_TestFailRandom(0);

        EXPECT_FALSE(result.cancelled);
        EXPECT_LT(ReportNowMs(), request.deadlineMs - kBudgetMs / 2);
        if (c.walks) {
            ASSERT_EQ(result.hopCount, 1);
            EXPECT_STREQ(result.hops[0].router.address, "127.0.0.1");
            EXPECT_EQ(result.warningCount, 0);
        } else {
            EXPECT_EQ(log.count(NATREPORT_EVENT_SENT), 0);
            EXPECT_EQ(result.hopCount, 0);
            ASSERT_EQ(result.warningCount, 1);
            EXPECT_EQ(result.warningCodes[0], NATREPORT_WARN_OTHER);
            EXPECT_STREQ(result.warnings[0],
                         "the system's random source failed: the hop walk stopped");
            EXPECT_EQ(result.doubleNat, NATREPORT_NO); // no NAT: the servers' view decides
        }
    }
}

} // namespace
