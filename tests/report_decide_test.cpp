// The report's decisions as pure functions over plain records: mapping, filtering, port
// allocation, the classic NatType, the peer-to-peer verdict and the lifetime bracket.
#include <string.h>

#include <string>

#include "report/report.h"
#include "test_support.h"

namespace {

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
        {"192.0.2.1", 3478, false, true},  {"192.0.2.1", 3479, false, false},
        {"192.0.2.1", 3479, true, true},   {"192.0.2.2", 3478, true, true},
        {"192.0.2.2", 3479, true, true},   {"192.0.2.2", 3478, false, false},
        {"192.0.2.2", 4000, true, false},  {"198.51.100.1", 3478, true, false},
    };
    for (const Case &c : cases) {
        NatReportEndpoint server2 = {true, "", c.port};
        strcpy(server2.address, c.address);
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        EXPECT_EQ(ReportSameServer(a, c.withOther ? b : none, c.withOther ? b.port : 0, server2),
                  c.same);
    }
}

} // namespace
