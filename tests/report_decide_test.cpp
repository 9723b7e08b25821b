// The report's decisions as pure functions over plain records: mapping, filtering, port
// allocation, the classic NatType, the peer-to-peer verdict and the lifetime bracket.
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

#include "report/report.h"
#include "test_support.h"

namespace {

// Server 1 can answer from two addresses and two ports, which gives four sockets. Server 2 counts
// as the same server if its address is one of the two and its port is one of the two, in any
// combination.
TEST(ReportSameServer, AnyOfServerOnesFourSockets)
{
    const NatReportEndpoint a = {true, "192.0.2.1", 3478};
    const NatReportEndpoint b = {true, "192.0.2.2", 3479};
    const NatReportEndpoint none = {};
    struct Case {
        const char *address;
        uint16_t port;
        bool withOther;
        bool same;
    };
    const Case cases[] = {
        {"192.0.2.1", 3478, false, true}, {"192.0.2.1", 3479, false, false},
        {"192.0.2.1", 3479, true, true},  {"192.0.2.2", 3478, true, true},
        {"192.0.2.2", 3479, true, true},  {"192.0.2.2", 3478, false, false},
        {"192.0.2.2", 4000, true, false}, {"198.51.100.1", 3478, true, false},
    };
    for (const Case &c : cases) {
        // The address member is an array, which a pointer cannot initialize, so the text is copied
        // in afterwards.
        NatReportEndpoint server2 = {true, "", c.port};
        strcpy(server2.address, c.address);
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        // The other endpoint and the other port are left out together: an empty endpoint goes with
        // port 0.
        EXPECT_EQ(ReportSameServer(a, c.withOther ? b : none, c.withOther ? b.port : 0, server2),
                  c.same);
    }
}

TEST(OtherAddressFault, SameFamilyAndNoNarrowerScope)
{
    struct Case {
        int family;
        const char *server1;
        const char *other;
        const char *fault; // a word of the fault, or null when the address is taken
    };
    const Case cases[] = {
        {AF_INET, "203.0.113.10", "203.0.113.11", nullptr},
        {AF_INET, "203.0.113.10", "198.51.100.7", nullptr},
        {AF_INET, "203.0.113.10", "127.0.0.99", "loopback"},
        {AF_INET, "203.0.113.10", "169.254.1.1", "link-local"},
        {AF_INET, "203.0.113.10", "100.64.7.7", "private"},
        {AF_INET, "203.0.113.10", "0.0.0.0", "unicast"},
        {AF_INET, "203.0.113.10", "224.0.0.1", "unicast"},
        {AF_INET, "203.0.113.10", "255.255.255.255", "unicast"},
        {AF_INET, "203.0.113.10", "2001:db8::1", "family"},
        {AF_INET, "203.0.113.10", "::ffff:127.0.0.1", "family"},
        {AF_INET, "203.0.113.10", "server.example", "family"},
        {AF_INET, "127.0.0.2", "127.0.0.3", nullptr},
        {AF_INET, "127.0.0.2", "203.0.113.11", nullptr},
        {AF_INET, "100.64.0.5", "100.64.0.6", nullptr},
        {AF_INET, "100.64.0.5", "127.0.0.1", "loopback"},
        {AF_INET, "169.254.1.1", "169.254.1.2", nullptr},
        {AF_INET, "169.254.1.1", "127.0.0.1", "loopback"},
        {AF_INET6, "2001:db8:3::10", "2001:db8:3::11", nullptr},
        {AF_INET6, "2001:db8:3::10", "::1", "loopback"},
        {AF_INET6, "2001:db8:3::10", "fe80::1", "link-local"},
        {AF_INET6, "2001:db8:3::10", "fd00::1", "private"},
        {AF_INET6, "2001:db8:3::10", "ff02::1", "unicast"},
        {AF_INET6, "2001:db8:3::10", "203.0.113.11", "family"},
        {AF_INET6, "::1", "::1", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.server1) + " names " + c.other);
        const char *fault = OtherAddressFault(c.family, c.server1, c.other);
        if (c.fault == nullptr) {
            EXPECT_EQ(fault, nullptr) << fault;
        } else {
            ASSERT_NE(fault, nullptr);
            EXPECT_NE(strstr(fault, c.fault), nullptr) << fault;
        }
    }
}

// Builds an endpoint whose first member is true, which sets it apart from the zeroed kNone that
// the tables use for a request without an answer.
NatReportEndpoint Ep(const char *address, uint16_t port)
{
    NatReportEndpoint endpoint = {true, "", port};
    strcpy(endpoint.address, address);
    return endpoint;
}

const NatReportEndpoint kNone = {};
// Every mapping case uses this as the local endpoint. Only an observed endpoint with the same
// address and the same port counts as no NAT.
const NatReportEndpoint kLocal = Ep("192.0.2.10", 5000);
const NatReportEndpoint kPublic = Ep("203.0.113.5", 40000);

struct MappingCase {
    const char *name;
    NatReportEndpoint primary, otherPort, otherAddress, server2;
    // Whether a request was made is kept apart from whether it was answered: an empty endpoint
    // means silence if the flag is true, and no request at all if it is false.
    bool askedOtherPort, askedOtherAddress, server2Distinct;
    int mapping;
};

TEST(DecideMapping, Table)
{
    const NatReportEndpoint other = Ep("203.0.113.5", 40001);
    const NatReportEndpoint third = Ep("203.0.113.5", 40002);
    const MappingCase cases[] = {
        {"all the local endpoint", kLocal, kLocal, kLocal, kLocal, true, true, true,
         NATREPORT_MAPPING_NO_NAT},
        {"all one public endpoint", kPublic, kPublic, kPublic, kPublic, true, true, true,
         NATREPORT_MAPPING_ENDPOINT_INDEPENDENT},
        {"other address differs", kPublic, kPublic, other, other, true, true, true,
         NATREPORT_MAPPING_ADDRESS_DEPENDENT},
        {"only server 2 differs", kPublic, kPublic, kPublic, other, true, true, true,
         NATREPORT_MAPPING_ADDRESS_DEPENDENT},
        {"other port differs", kPublic, other, third, kPublic, true, true, true,
         NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT},
        {"other port differs, the rest unanswered", kPublic, other, kNone, kNone, true, true, true,
         NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT},
        {"server 2 unanswered", kPublic, kPublic, kPublic, kNone, true, true, true,
         NATREPORT_MAPPING_UNKNOWN},
        {"other address unanswered", kPublic, kPublic, kNone, kPublic, true, true, true,
         NATREPORT_MAPPING_UNKNOWN},
        {"primary unanswered", kNone, kPublic, kPublic, kPublic, true, true, true,
         NATREPORT_MAPPING_UNKNOWN},
        // Another address sharing the mapping rules out both dependent kinds (plain Binding
        // servers, whose other port is never asked).
        {"no other port asked, other addresses agree", kPublic, kNone, kPublic, kPublic, false,
         true, true, NATREPORT_MAPPING_ENDPOINT_INDEPENDENT},
        {"no other port asked, no other address either", kPublic, kNone, kNone, kPublic, false,
         false, false, NATREPORT_MAPPING_UNKNOWN},
        {"no other port asked, the local endpoint seen", kLocal, kNone, kNone, kLocal, false, false,
         false, NATREPORT_MAPPING_NO_NAT},
        {"the local endpoint seen, server 2 unanswered", kLocal, kLocal, kLocal, kNone, true, true,
         true, NATREPORT_MAPPING_UNKNOWN},
        {"no alternate: server 2 is the other address", kPublic, kPublic, kNone, kPublic, true,
         false, true, NATREPORT_MAPPING_ENDPOINT_INDEPENDENT},
        {"no alternate, server 2 on server 1's address", kPublic, kPublic, kNone, kPublic, true,
         false, false, NATREPORT_MAPPING_UNKNOWN},
        {"server 2 on server 1's address does not count as another", kPublic, kPublic, kNone,
         kPublic, true, true, false, NATREPORT_MAPPING_UNKNOWN},
        {"server 2 on server 1's address, mapped otherwise: inconsistent", kPublic, kPublic,
         kPublic, other, true, true, false, NATREPORT_MAPPING_UNKNOWN},
        {"same address, local port changed", Ep("192.0.2.10", 5001), Ep("192.0.2.10", 5001),
         Ep("192.0.2.10", 5001), Ep("192.0.2.10", 5001), true, true, true,
         NATREPORT_MAPPING_ENDPOINT_INDEPENDENT},
    };
    for (const MappingCase &c : cases) {
        SCOPED_TRACE(c.name);
        MappingObservation o = {};
        o.local = kLocal;
        o.viaPrimary = c.primary;
        o.viaOtherPort = c.otherPort;
        o.viaOtherAddress = c.otherAddress;
        o.viaServer2 = c.server2;
        o.askedOtherPort = c.askedOtherPort;
        o.askedOtherAddress = c.askedOtherAddress;
        o.askedServer2 = true;
        o.server2Distinct = c.server2Distinct;
        EXPECT_EQ(DecideMapping(o), c.mapping);
    }
}

TEST(DecideFiltering, Table)
{
    struct Case {
        const char *name;
        // Filled by position, as two groups of three: first for the other address, then for the
        // other port, each telling whether the path is proven, whether an answer came and whether
        // waiting was given up. Moving the members would change the meaning of the rows.
        FilteringObservation o;
        int filtering;
    };
    // An answer counts by itself, but silence counts only when the path is proven and waiting was
    // given up; otherwise the packet may have been lost or be on its way. So an answer from the
    // other address settles endpoint independence even without its path. Without an alternate
    // address, a blocked other port still proves the strictest filtering, while an answered one
    // leaves two kinds possible and gives unknown.
    const Case cases[] = {
        {"both answers",
         {true, true, false, true, true, false},
         NATREPORT_FILTERING_ENDPOINT_INDEPENDENT},
        {"other address without its path",
         {false, true, false, false, false, false},
         NATREPORT_FILTERING_ENDPOINT_INDEPENDENT},
        {"other port only",
         {true, false, true, true, true, false},
         NATREPORT_FILTERING_ADDRESS_DEPENDENT},
        {"neither",
         {true, false, true, true, false, true},
         NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT},
        {"other port only, other address path unproven",
         {false, false, true, true, true, false},
         NATREPORT_FILTERING_UNKNOWN},
        {"other port only, other address not given up",
         {true, false, false, true, true, false},
         NATREPORT_FILTERING_UNKNOWN},
        {"neither, other port path unproven",
         {true, false, true, false, false, true},
         NATREPORT_FILTERING_UNKNOWN},
        {"neither, other port not given up",
         {true, false, true, true, false, false},
         NATREPORT_FILTERING_UNKNOWN},
        {"no alternate, other port blocked",
         {false, false, false, true, false, true},
         NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT},
        {"no alternate, other port answered",
         {false, false, false, true, true, false},
         NATREPORT_FILTERING_UNKNOWN},
        {"nothing", {}, NATREPORT_FILTERING_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecideFiltering(c.o), c.filtering);
    }
}

// One row per server behaviour: a liar loses its change answers whatever else it did, and each
// capability needs the deed, not the claim.
TEST(DecideCapabilities, Table)
{
    constexpr uint32_t kOther = NATREPORT_CAP_OTHER_ADDRESS, kIp = NATREPORT_CAP_CHANGE_IP,
                       kPort = NATREPORT_CAP_CHANGE_PORT, kResponse = NATREPORT_CAP_RESPONSE_PORT,
                       kOrigin = NATREPORT_CAP_RESPONSE_ORIGIN;
    constexpr uint32_t kAll = kOther | kIp | kPort | kResponse | kOrigin;
    struct Row {
        const char *name;
        CapabilityObservation observation;
        uint32_t capabilities;
        uint32_t tested;
        bool fault;
        bool changeUsable;
    };
    // otherNamed, otherOwn, otherRefused, otherAnswered, changeIpAnswered, changePortAnswered,
    // changeFromAsked, changeMisdirected, changeRejected, responsePortAnswered, originMatched,
    // originMismatched; answeredAny, namingAnswered, otherPortNamed, otherSettled, changeIpEnded,
    // changePortEnded, responsePortRejected
    const Row rows[] = {
        {"rfc 5780 server",
         {true, false, false, true, true, true, false, false, false, true, true, false, true, true,
          true, true, true, true, false},
         kAll,
         kAll,
         false,
         true},
        {"behind a filtering nat: no change answer came, none refused",
         {true, false, false, true, false, false, false, false, false, false, true, false, true,
          true, true, true, false, false, false},
         kOther | kOrigin,
         kOther | kOrigin,
         false,
         true},
        {"plain binding server refuses change requests and RESPONSE-PORT",
         {false, false, false, false, false, false, false, false, true, false, false, false, true,
          true, false, false, true, true, true},
         0,
         kAll,
         false,
         false},
        {"names an other address that never answers",
         {true, false, false, false, false, false, false, false, false, false, false, false, true,
          true, true, true, false, false, false},
         0,
         kOther | kOrigin,
         false,
         true},
        {"names an other address it cannot have: nowhere to change the address to",
         {true, false, true, true, false, false, false, false, false, false, false, false, true,
          true, true, false, false, false, false},
         0,
         kOther | kIp | kOrigin,
         false,
         true},
        {"names itself as other",
         {true, true, false, true, true, true, false, false, false, true, true, false, true, true,
          true, false, false, false, false},
         kResponse | kOrigin,
         kAll,
         true,
         false},
        {"change answers from where it was asked",
         {true, false, false, true, false, true, true, false, false, false, true, false, true, true,
          true, true, true, true, false},
         kOther | kOrigin,
         kOther | kIp | kPort | kOrigin,
         true,
         false},
        {"change answers from a third address",
         {true, false, false, true, true, false, false, true, false, false, false, false, true,
          true, true, true, true, false, false},
         kOther,
         kOther | kIp | kPort | kOrigin,
         true,
         false},
        {"one wrong response origin spoils the rest",
         {false, false, false, false, false, false, false, false, false, false, true, true, true,
          false, false, false, false, false, false},
         0,
         kOrigin,
         false,
         true},
        {"silent: nothing tested",
         {false, false, false, false, false, false, false, false, false, false, false, false, false,
          false, false, false, false, false, false},
         0,
         0,
         false,
         true},
        {"refuses RESPONSE-PORT alone",
         {true, false, false, true, true, true, false, false, false, false, true, false, true, true,
          true, true, true, true, true},
         kOther | kIp | kPort | kOrigin,
         kAll,
         false,
         true},
        {"natprobed without an alternate address names its other port alone",
         {false, false, false, false, false, true, false, false, false, true, false, false, true,
          true, true, false, false, true, false},
         kPort | kResponse,
         kAll,
         false,
         true},
        {"an other address named but never asked leaves it unknown",
         {true, false, false, false, false, false, false, false, false, false, true, false, true,
          true, true, false, false, false, false},
         kOrigin,
         kOrigin,
         false,
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const CapabilityVerdict verdict = DecideCapabilities(row.observation);
        EXPECT_EQ(verdict.capabilities, row.capabilities);
        EXPECT_EQ(verdict.tested, row.tested);
        EXPECT_EQ(verdict.fault != nullptr, row.fault);
        EXPECT_EQ(verdict.changeUsable, row.changeUsable);
    }
}

TEST(DecideAllocation, Table)
{
    struct Case {
        const char *name;
        // Each sample is the local port followed by the mapped port. The order counts, since it
        // tells whether the ports rise or fall.
        std::vector<AllocationSample> samples;
        // This bounds the gaps a sequential NAT can leave: 40001 to 40020 is a gap of 19, too wide
        // for 8 flows. A count below the number of mappings is raised to it, so 0 flows with three
        // mappings still allows the gap of 3.
        int flows; // the flows the run made
        int allocation;
        // One changed port among the samples is enough for no: 5000 and 5001 kept but 5002 mapped
        // to 40000 is not preserving.
        int preserving;
        // Parity compares each mapped port with its own local port, not with the other mapped
        // ports. In the row with steps of 2 the mapped ports are all even, yet local 5001 became
        // 40002, so the answer is no.
        int parity;
        // Set for sequential allocation only. In the other cases the delta must stay 0, and it is
        // checked there too.
        bool deltaKnown;
        int32_t delta;
    };
    // Fewer than three mappings decide nothing, even if both ports were kept. For the sequential
    // rows, sort the mapped ports and take the commonest gap: 30006, 30007, 30010, 30011, 30012,
    // 30013, 30015 has gaps 1, 3, 1, 1, 1, 2, so the delta is 1. On a tie the smaller gap wins,
    // and falling ports make it negative, as in 40010, 40007, 40004 with -3. Gaps too wide for the
    // flows are random only when the spread is large: ports 600 apart at most give unknown, and so
    // does a wrap, with its single gap of 64508.
    const Case cases[] = {
        {"two mappings are too few",
         {{5000, 5000}, {5002, 5002}},
         8,
         NATREPORT_ALLOCATION_UNKNOWN,
         NATREPORT_UNKNOWN,
         NATREPORT_UNKNOWN,
         false,
         0},
        {"preserved",
         {{5000, 5000}, {6001, 6001}, {7002, 7002}},
         8,
         NATREPORT_ALLOCATION_PRESERVING,
         NATREPORT_YES,
         NATREPORT_YES,
         false,
         0},
        {"sequential by 1",
         {{5000, 40000}, {5000, 40001}, {6001, 40002}, {7002, 40003}},
         8,
         NATREPORT_ALLOCATION_SEQUENTIAL,
         NATREPORT_NO,
         NATREPORT_NO,
         true,
         1},
        {"sequential by 2 keeps parity",
         {{5000, 40000}, {5001, 40002}, {5002, 40004}},
         8,
         NATREPORT_ALLOCATION_SEQUENTIAL,
         NATREPORT_NO,
         NATREPORT_NO,
         true,
         2},
        {"parity kept, ports random",
         {{5000, 40000}, {5001, 31003}, {5002, 50000}},
         8,
         NATREPORT_ALLOCATION_RANDOM,
         NATREPORT_NO,
         NATREPORT_YES,
         false,
         0},
        {"downward",
         {{5000, 40010}, {5000, 40007}, {5000, 40004}},
         8,
         NATREPORT_ALLOCATION_SEQUENTIAL,
         NATREPORT_NO,
         NATREPORT_NO,
         true,
         -3},
        {"one step off: another flow took the port between",
         {{5000, 40000}, {5000, 40001}, {5000, 40003}, {5000, 40004}},
         8,
         NATREPORT_ALLOCATION_SEQUENTIAL,
         NATREPORT_NO,
         NATREPORT_NO,
         true,
         1},
        {"interleaved with other flows and retried requests, out of order",
         {{5000, 30006},
          {5001, 30010},
          {5002, 30011},
          {5000, 30007},
          {5003, 30012},
          {5000, 30013},
          {5000, 30015}},
         12,
         NATREPORT_ALLOCATION_SEQUENTIAL,
         NATREPORT_NO,
         NATREPORT_NO,
         true,
         1},
        {"interleaved downward",
         {{5000, 40015}, {5001, 40013}, {5002, 40012}, {5000, 40009}, {5003, 40008}},
         8,
         NATREPORT_ALLOCATION_SEQUENTIAL,
         NATREPORT_NO,
         NATREPORT_NO,
         true,
         -1},
        {"commonest gap is the delta",
         {{5000, 40000}, {5001, 40002}, {5002, 40004}, {5003, 40005}},
         8,
         NATREPORT_ALLOCATION_SEQUENTIAL,
         NATREPORT_NO,
         NATREPORT_NO,
         true,
         2},
        {"gaps equally common: the smallest",
         {{5000, 40000}, {5001, 40001}, {5002, 40003}},
         8,
         NATREPORT_ALLOCATION_SEQUENTIAL,
         NATREPORT_NO,
         NATREPORT_NO,
         true,
         1},
        {"flows fewer than the mappings count as the mappings",
         {{5000, 40000}, {5001, 40003}, {5002, 40004}},
         0,
         NATREPORT_ALLOCATION_SEQUENTIAL,
         NATREPORT_NO,
         NATREPORT_YES,
         true,
         1},
        {"a gap wider than the flows made",
         {{5000, 40000}, {5001, 40001}, {5002, 40020}, {5003, 40021}},
         8,
         NATREPORT_ALLOCATION_UNKNOWN,
         NATREPORT_NO,
         NATREPORT_YES,
         false,
         0},
        {"wrapped past the top of the range",
         {{5000, 65534}, {5001, 65535}, {5002, 1024}, {5003, 1025}, {5004, 1026}},
         8,
         NATREPORT_ALLOCATION_UNKNOWN,
         NATREPORT_NO,
         NATREPORT_YES,
         false,
         0},
        {"random spread over thousands",
         {{5000, 12011}, {5001, 48000}, {5002, 30555}, {5003, 61234}, {5004, 20001}},
         8,
         NATREPORT_ALLOCATION_RANDOM,
         NATREPORT_NO,
         NATREPORT_NO,
         false,
         0},
        {"wide gaps in a narrow span",
         {{5000, 40000}, {5001, 40100}, {5002, 40300}, {5003, 40600}},
         8,
         NATREPORT_ALLOCATION_UNKNOWN,
         NATREPORT_NO,
         NATREPORT_NO,
         false,
         0},
        {"preserved, then not",
         {{5000, 5000}, {5001, 5001}, {5002, 40000}},
         8,
         NATREPORT_ALLOCATION_UNKNOWN,
         NATREPORT_NO,
         NATREPORT_YES,
         false,
         0},
        {"one port for all",
         {{5000, 40000}, {5001, 40000}, {5002, 40000}},
         8,
         NATREPORT_ALLOCATION_UNKNOWN,
         NATREPORT_NO,
         NATREPORT_NO,
         false,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The samples go in as they were listed, not sorted, so DecideAllocation has to cope with
        // ports that arrive out of order.
        const AllocationVerdict v =
            DecideAllocation(c.samples.data(), int(c.samples.size()), c.flows);
        EXPECT_EQ(v.allocation, c.allocation);
        EXPECT_EQ(v.portPreserving, c.preserving);
        EXPECT_EQ(v.portParity, c.parity);
        EXPECT_EQ(v.deltaKnown, c.deltaKnown);
        EXPECT_EQ(v.delta, c.delta);
    }
}

TEST(DecideClassicType, AgreesWithTheClassicCodes)
{
    constexpr int EIM = NATREPORT_MAPPING_ENDPOINT_INDEPENDENT;
    constexpr int ADM = NATREPORT_MAPPING_ADDRESS_DEPENDENT;
    constexpr int APDM = NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT;
    constexpr int NONAT = NATREPORT_MAPPING_NO_NAT;
    constexpr int MU = NATREPORT_MAPPING_UNKNOWN;
    constexpr int EIF = NATREPORT_FILTERING_ENDPOINT_INDEPENDENT;
    constexpr int ADF = NATREPORT_FILTERING_ADDRESS_DEPENDENT;
    constexpr int APDF = NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT;
    constexpr int FU = NATREPORT_FILTERING_UNKNOWN;
    struct Case {
        const char *name;
        ClassicObservation o;
        int natType;
    };
    // primaryAnswered, primarySilent, anyAnswered, behindNat, mapping, filtering,
    // server2Answered, server2Absent, server2Differs
    const Case cases[] = {
        {"open", {true, false, true, false, NONAT, EIF, true, false, false}, 5},
        {"firewall", {true, false, true, false, NONAT, APDF, true, false, false}, 6},
        {"firewall, address-dependent",
         {true, false, true, false, NONAT, ADF, true, false, false},
         6},
        {"no NAT, filtering unknown",
         {true, false, true, false, NONAT, FU, true, false, false},
         -1},
        {"full cone", {true, false, true, true, EIM, EIF, true, false, false}, 1},
        {"restricted", {true, false, true, true, EIM, ADF, true, false, false}, 2},
        {"port restricted", {true, false, true, true, EIM, APDF, true, false, false}, 3},
        {"symmetric", {true, false, true, true, APDM, APDF, true, false, true}, 4},
        {"symmetric, address-dependent filtering",
         {true, false, true, true, ADM, ADF, true, false, true},
         4},
        // The classic full-cone rule comes first, as in the classic detection.
        {"symmetric mapping, endpoint-independent filtering",
         {true, false, true, true, APDM, EIF, true, false, true},
         1},
        {"address-dependent mapping, endpoint-independent filtering",
         {true, false, true, true, ADM, EIF, true, false, true},
         1},
        // No NAT needs the mapping verdict: server 2 may yet see another endpoint.
        {"no translation seen, server 2 silent, nothing filters",
         {true, false, true, false, MU, EIF, false, true, false},
         -1},
        {"no translation seen, server 2 silent, a firewall",
         {true, false, true, false, MU, APDF, false, true, false},
         -1},
        {"server 2 differs, mapping unknown",
         {true, false, true, true, MU, APDF, true, false, true},
         4},
        {"server 2 silent, only A:P answered",
         {true, false, true, true, MU, APDF, false, true, false},
         8},
        {"server 2 silent, restricted", {true, false, true, true, MU, ADF, false, true, false}, 2},
        {"server 2 silent, full cone", {true, false, true, true, MU, EIF, false, true, false}, 1},
        {"server 2 not heard yet, full cone",
         {true, false, true, true, MU, EIF, false, false, false},
         1},
        // Server 2's answer may still show a mapping per destination, or its silence a NAT that
        // answers nothing else: until either is proven, no cone.
        {"server 2 not heard yet, restricted",
         {true, false, true, true, MU, ADF, false, false, false},
         -1},
        {"server 2 not heard yet, port restricted",
         {true, false, true, true, MU, APDF, false, false, false},
         -1},
        {"NAT, filtering unknown", {true, false, true, true, EIM, FU, true, false, false}, -1},
        {"A:P never answered, others did",
         {false, true, true, true, MU, FU, true, false, false},
         0},
        {"A:P not heard yet, others did",
         {false, false, true, true, MU, FU, true, false, false},
         -1},
        {"blocked", {false, true, false, true, MU, FU, false, true, false}, 7},
        {"nothing heard, server 2 not proven silent",
         {false, true, false, true, MU, FU, false, false, false},
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecideClassicType(c.o), c.natType);
    }
}

P2pObservation P2p(int mapping, int filtering, int allocation, int doubleNat, bool blocked)
{
    P2pObservation o = {};
    o.mapping = mapping;
    o.filtering = filtering;
    o.allocation = allocation;
    o.doubleNat = doubleNat;
    o.cgnat = NATREPORT_UNKNOWN;
    o.blocked = blocked;
    o.behindNat = mapping != NATREPORT_MAPPING_NO_NAT && mapping != NATREPORT_MAPPING_UNKNOWN;
    o.untranslated = mapping == NATREPORT_MAPPING_NO_NAT;
    return o;
}

TEST(DecideP2p, Table)
{
    constexpr int U = NATREPORT_UNKNOWN;
    constexpr int Y = NATREPORT_YES;
    struct Case {
        const char *name;
        int mapping, filtering, allocation, doubleNat;
        bool blocked;
        int p2p;
        bool mentionsForwarding;
    };
    const Case cases[] = {
        {"blocked", NATREPORT_MAPPING_UNKNOWN, NATREPORT_FILTERING_UNKNOWN, 0, U, true,
         NATREPORT_P2P_BLOCKED, false},
        {"open", NATREPORT_MAPPING_NO_NAT, NATREPORT_FILTERING_ENDPOINT_INDEPENDENT, 1, U, false,
         NATREPORT_P2P_DIRECT, false},
        {"firewall", NATREPORT_MAPPING_NO_NAT, NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT, 1, U,
         false, NATREPORT_P2P_HOLE_PUNCHING, false},
        // Without a NAT every filter lets hole punching through.
        {"no NAT, filtering unknown", NATREPORT_MAPPING_NO_NAT, NATREPORT_FILTERING_UNKNOWN, 1, U,
         false, NATREPORT_P2P_HOLE_PUNCHING, false},
        {"cone", NATREPORT_MAPPING_ENDPOINT_INDEPENDENT,
         NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT, 3, U, false, NATREPORT_P2P_HOLE_PUNCHING,
         false},
        {"cone behind another NAT", NATREPORT_MAPPING_ENDPOINT_INDEPENDENT,
         NATREPORT_FILTERING_ENDPOINT_INDEPENDENT, 3, Y, false, NATREPORT_P2P_HOLE_PUNCHING, true},
        {"symmetric, sequential", NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT,
         NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT, NATREPORT_ALLOCATION_SEQUENTIAL, U, false,
         NATREPORT_P2P_PORT_PREDICTION, false},
        {"symmetric, random", NATREPORT_MAPPING_ADDRESS_DEPENDENT,
         NATREPORT_FILTERING_ADDRESS_DEPENDENT, NATREPORT_ALLOCATION_RANDOM, Y, false,
         NATREPORT_P2P_BIRTHDAY_PUNCHING, true},
        {"symmetric, allocation unknown", NATREPORT_MAPPING_ADDRESS_DEPENDENT,
         NATREPORT_FILTERING_ADDRESS_DEPENDENT, NATREPORT_ALLOCATION_UNKNOWN, U, false,
         NATREPORT_P2P_BIRTHDAY_PUNCHING, false},
        {"mapping unknown", NATREPORT_MAPPING_UNKNOWN, NATREPORT_FILTERING_ENDPOINT_INDEPENDENT, 0,
         U, false, NATREPORT_P2P_UNKNOWN, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char explanation[NATREPORT_EXPLANATION_SIZE];
        memset(explanation, 'x', sizeof explanation);
        EXPECT_EQ(DecideP2p(P2p(c.mapping, c.filtering, c.allocation, c.doubleNat, c.blocked),
                            explanation, sizeof explanation),
                  c.p2p);
        ASSERT_NE(memchr(explanation, '\0', sizeof explanation), nullptr);
        EXPECT_GT(strlen(explanation), 20u);
        EXPECT_EQ(strstr(explanation, "Port forwarding") != nullptr, c.mentionsForwarding);
    }
    // A carrier NAT counts as another layer too; a small buffer is cut, never overrun.
    char small[16];
    P2pObservation carrier = P2p(NATREPORT_MAPPING_ENDPOINT_INDEPENDENT,
                                 NATREPORT_FILTERING_ENDPOINT_INDEPENDENT, 1, U, false);
    carrier.cgnat = Y;
    EXPECT_EQ(DecideP2p(carrier, small, sizeof small), NATREPORT_P2P_HOLE_PUNCHING);
    EXPECT_EQ(strlen(small), sizeof small - 1);
}

TEST(DecideP2p, PartlyKnownUsesWhatIsKnownAndSaysWhatIsOpen)
{
    constexpr int MU = NATREPORT_MAPPING_UNKNOWN;
    constexpr int EIF = NATREPORT_FILTERING_ENDPOINT_INDEPENDENT;
    constexpr int APDF = NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT;
    constexpr int FU = NATREPORT_FILTERING_UNKNOWN;
    constexpr int SEQ = NATREPORT_ALLOCATION_SEQUENTIAL;
    constexpr int PRES = NATREPORT_ALLOCATION_PRESERVING;
    constexpr int RAND = NATREPORT_ALLOCATION_RANDOM;
    constexpr int AU = NATREPORT_ALLOCATION_UNKNOWN;
    struct Case {
        const char *name;
        int mapping, filtering, allocation;
        bool untranslated, behindNat, server2Missing, alternateMissing;
        int p2p;
        const char *says; // words the explanation has, or null
    };
    const Case cases[] = {
        {"server 2 missing, no translation, nothing filters", MU, EIF, PRES, true, false, true,
         false, NATREPORT_P2P_DIRECT, "Server 2 did not answer"},
        {"server 2 missing, no translation, a firewall", MU, APDF, PRES, true, false, true, false,
         NATREPORT_P2P_HOLE_PUNCHING, "Server 2 did not answer"},
        {"server 2 missing, no translation, filtering unknown", MU, FU, PRES, true, false, true,
         false, NATREPORT_P2P_HOLE_PUNCHING, "at least"},
        {"no alternate address, no NAT", NATREPORT_MAPPING_NO_NAT, FU, PRES, true, false, false,
         true, NATREPORT_P2P_HOLE_PUNCHING, "no usable alternate address"},
        {"a NAT, mapping unknown, sequential ports", MU, APDF, SEQ, false, true, true, false,
         NATREPORT_P2P_PORT_PREDICTION, "Server 2 did not answer"},
        {"a NAT, mapping unknown, preserved ports", MU, FU, PRES, false, true, false, false,
         NATREPORT_P2P_PORT_PREDICTION, "at least"},
        {"a NAT, mapping unknown, random ports", MU, EIF, RAND, false, true, true, false,
         NATREPORT_P2P_UNKNOWN, "Server 2 did not answer"},
        {"a NAT, mapping and allocation unknown", MU, EIF, AU, false, true, false, false,
         NATREPORT_P2P_UNKNOWN, nullptr},
        {"nothing answered yet", MU, FU, AU, false, false, false, false, NATREPORT_P2P_UNKNOWN,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        P2pObservation o = P2p(c.mapping, c.filtering, c.allocation, NATREPORT_UNKNOWN, false);
        o.untranslated = c.untranslated;
        o.behindNat = c.behindNat;
        o.server2Missing = c.server2Missing;
        o.alternateMissing = c.alternateMissing;
        char explanation[NATREPORT_EXPLANATION_SIZE];
        EXPECT_EQ(DecideP2p(o, explanation, sizeof explanation), c.p2p);
        if (c.says != nullptr) {
            EXPECT_NE(strstr(explanation, c.says), nullptr) << explanation;
        }
    }
}

TEST(LifetimeWaits, CutToTheLongestAndAlwaysIncludingIt)
{
    struct Case {
        uint32_t maxS;
        std::vector<uint32_t> waits;
    };
    // The steps double from 5 to 160, those above the limit are dropped, and the limit itself
    // closes the list: 30 gives 5, 10, 20, 30. A limit that is already a step, such as 5 or 160,
    // is not listed twice. A limit below the first step stands alone, and 0 gives no waits.
    const Case cases[] = {{0, {}},
                          {2, {2}},
                          {5, {5}},
                          {6, {5, 6}},
                          {30, {5, 10, 20, 30}},
                          {160, {5, 10, 20, 40, 80, 160}},
                          {600, {5, 10, 20, 40, 80, 160, 600}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxS);
        // The caller provides room for the longest list, and the count returned tells how many
        // entries were filled; the rest stay uninitialized and must not be read. A limit of 600
        // already takes seven.
        uint32_t waits[REPORT_MAX_LIFETIME_WAITS];
        const int count = LifetimeWaits(c.maxS, waits);
        EXPECT_EQ(std::vector<uint32_t>(waits, waits + count), c.waits);
    }
}

TEST(DecideLifetime, BracketsBetweenTheLongestHeardAndTheShortestUnheard)
{
    constexpr int Y = NATREPORT_YES;
    constexpr int N = NATREPORT_NO;
    constexpr int U = NATREPORT_UNKNOWN;
    struct Case {
        const char *name;
        std::vector<uint32_t> waits;
        std::vector<int> heard;
        int32_t minS, maxS, keepaliveS;
    };
    const Case cases[] = {
        // The longest wait is the test's cap, not the NAT's timeout: no refresh figure.
        {"outlived every wait", {0, 5, 10, 20}, {Y, Y, Y, Y}, 20, -1, -1},
        {"died between 10 and 20", {0, 5, 10, 20}, {Y, Y, Y, N}, 10, 20, 8},
        {"died before the first wait", {0, 5, 10}, {Y, N, N}, 0, 5, 1},
        {"an unknown wait is skipped", {0, 5, 10, 20}, {Y, Y, U, N}, 5, 20, 4},
        {"heard after an unheard wait", {0, 5, 10, 20}, {Y, N, Y, N}, 10, 20, 8},
        {"nothing heard", {0, 5}, {N, N}, -1, -1, -1},
        {"keepalive rounds down", {0, 7, 9}, {Y, Y, N}, 7, 9, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const LifetimeVerdict v =
            DecideLifetime(c.waits.data(), c.heard.data(), int(c.waits.size()));
        EXPECT_EQ(v.minS, c.minS);
        EXPECT_EQ(v.maxS, c.maxS);
        EXPECT_EQ(v.keepaliveS, c.keepaliveS);
    }
    EXPECT_EQ(KeepaliveFor(1), 1);
    EXPECT_EQ(KeepaliveFor(120), 96);
    EXPECT_EQ(KeepaliveFor(-1), -1);
}

TEST(AbsenceCopies, GrowWithTheLossSeen)
{
    struct Case {
        uint32_t lost;
        uint32_t answered;
        int copies;
    };
    // The loss counts one lost copy more than seen: 1/13 needs 6 copies for 1e-6, 4/14 needs 12,
    // 11/21 (30 % each way) 22; 51/52 cannot get there within REPORT_MAX_COPIES. Nothing
    // answered yet, or one answer and nothing lost (1/2 would need 20): the blind count.
    const Case cases[] = {{0, 0, REPORT_BLIND_ABSENCE_COPIES},
                          {0, 1, REPORT_BLIND_ABSENCE_COPIES},
                          {1, 1, 35},
                          {0, 50, REPORT_ABSENCE_COPIES},
                          {0, 12, 6},
                          {1, 10, 8},
                          {3, 10, 12},
                          {10, 10, 22},
                          {50, 1, REPORT_MAX_COPIES + 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.lost) + " of " + std::to_string(c.lost + c.answered));
        EXPECT_EQ(AbsenceCopies(c.lost, c.answered, REPORT_ABSENCE_COPIES), c.copies);
    }
    EXPECT_EQ(AbsenceCopies(0, 50, 6), 6);
    EXPECT_EQ(AbsenceCopies(0, 0, REPORT_BLIND_ABSENCE_COPIES + 2),
              REPORT_BLIND_ABSENCE_COPIES + 2);
}

} // namespace
