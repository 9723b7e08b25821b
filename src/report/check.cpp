// NatReport_CheckServers: one socket per server, a map and a map-info request to each, and what
// came back; and the resolution of the local address and the servers that a run shares.
#include <netinet/in.h>
#include <string.h>

#include <new>

#include "report/report.h"

namespace {

// Checks two servers at once: both are resolved into one address family, each gets its own socket
// with two requests, and one loop drives all four until they settle or the budget runs out. The
// results are then folded into one entry per server. Whether both names mean the same server is
// tested twice, before sending by endpoint alone and afterwards with the other endpoint that
// server 1 told. Scope guards release everything on each return, the exchange before the runtime.
constexpr uint32_t kDefaultCheckBudgetMs = 1000;

bool ValidPort(int port)
{
    return port >= 1 && port <= 65535;
}

// Resolves a server in the family of the local address (any when there is none); a server that
// resolves only in the other family is a family mismatch, not a resolution failure.
int ResolveServer(const char *host, int port, int family, ZEP_Inet_Addr *addr, int *resolved,
                  int resolveError)
{
    if (ReportResolve(host, port, family, addr, resolved))
        return NATREPORT_OK;
    int other = 0;
    // The second lookup only tells the two errors apart, so its result goes to locals and not to
    // the caller's address.
    ZEP_Inet_Addr ignored;
    if (family != 0 && ReportResolve(host, port, 0, &ignored, &other))
        return NATREPORT_ERR_FAMILY;
    return resolveError;
}

} // namespace

int ReportResolveTargets(const char *localAddr, const char *server1, int port1, const char *server2,
                         int port2, ReportTargets *targets)
{
    if (server1 == nullptr || server2 == nullptr || targets == nullptr)
        return NATREPORT_ERR_MISSING_ARG;
    *targets = ReportTargets();
    if (!ValidPort(port1) || !ValidPort(port2))
        return NATREPORT_ERR_PORT;
    // Zero means undecided: a numeric local address settles the family, otherwise server 1's
    // resolution does.
    int family = 0;
    if (localAddr != nullptr) {
        family = ReportNumericFamily(localAddr);
        if (family == 0)
            return NATREPORT_ERR_LOCAL_ADDRESS;
    }
    int resolved = 0;
    int result = ResolveServer(server1, port1, family, &targets->server1, &resolved,
                               NATREPORT_ERR_SERVER1_RESOLVE);
    if (result != NATREPORT_OK)
        return result;
    // Server 2 must follow server 1, since one local address serves both. With no local address
    // and server 1 on IPv6, a server 2 that has only IPv4 ends in NATREPORT_ERR_FAMILY.
    family = resolved;
    result = ResolveServer(server2, port2, family, &targets->server2, &resolved,
                           NATREPORT_ERR_SERVER2_RESOLVE);
    if (result != NATREPORT_OK)
        return result;
    targets->family = family;
    targets->wildcard = localAddr == nullptr;
    const char *local = localAddr != nullptr ? localAddr : family == AF_INET6 ? "::" : "0.0.0.0";
    // Port 0 lets the system pick a port at bind, so several sockets can share this address.
    if (!ReportNumericAddr(family, local, 0, &targets->local))
        return NATREPORT_ERR_LOCAL_ADDRESS;
    targets->server1Endpoint = ReportEndpointOf(targets->server1);
    targets->server2Endpoint = ReportEndpointOf(targets->server2);
    return NATREPORT_OK;
}

int NatReport_CheckServers(const char *localAddr, const char *server1, int port1,
                           const char *server2, int port2, uint32_t budgetMs,
                           NatReportServerCheck checks[2])
{
    if (checks == nullptr)
        return NATREPORT_ERR_MISSING_ARG;
    memset(checks, 0, 2 * sizeof *checks);

    ReportTargets targets;
    const int resolved = ReportResolveTargets(localAddr, server1, port1, server2, port2, &targets);
    if (resolved != NATREPORT_OK)
        return resolved;
    checks[0].server = targets.server1Endpoint;
    checks[1].server = targets.server2Endpoint;
    if (ReportSameServer(targets.server1Endpoint, NatReportEndpoint(), 0, targets.server2Endpoint))
        return NATREPORT_ERR_SAME_SERVER;

    ReportExchange *exchange = new (std::nothrow) ReportExchange;
    if (exchange == nullptr)
        return NATREPORT_ERR_NO_MEMORY;
    struct ExchangeRelease {
        ReportExchange *exchange;
        ~ExchangeRelease()
        {
            ExchangeClose(exchange);
            delete exchange;
        }
    } release{exchange};
    ExchangeInit(exchange, targets.family);

    const ZEP_Inet_Addr *servers[2] = {&targets.server1, &targets.server2};
    int map[2], mapInfo[2];
    for (int i = 0; i < 2; ++i) {
        const int socket = ExchangeAddSocket(exchange, NATREPORT_TEST_SERVERS, targets.local,
                                             targets.wildcard, *servers[i]);
        if (socket < 0)
            return NATREPORT_ERR_SOCKET;
        map[i] = ExchangeStart(exchange, NATREPORT_TEST_SERVERS, socket, socket, NAT_CMD_MAP_REQ,
                               *servers[i], checks[i].server, 0);
        mapInfo[i] = ExchangeStart(exchange, NATREPORT_TEST_SERVERS, socket, socket,
                                   NAT_CMD_MAP_INFO_REQ, *servers[i], checks[i].server, 0);
    }

    const uint64_t deadline = ReportNowMs() + (budgetMs != 0 ? budgetMs : kDefaultCheckBudgetMs);
    for (;;) {
        bool done = true;
        for (int i = 0; i < exchange->requestCount; ++i)
            done &= RequestDone(exchange->requests[i]);
        const uint64_t now = ReportNowMs();
        if (done || now >= deadline || exchange->cancelled)
            break;
        const uint64_t next = ExchangeTick(exchange, now);
        ExchangeWait(exchange, next < deadline ? next : deadline);
    }

    if (exchange->randomFailed)
        return NATREPORT_ERR_RUNTIME;
    for (int i = 0; i < 2; ++i) {
        const ReportRequest &plain = exchange->requests[map[i]];
        const ReportRequest &info = exchange->requests[mapInfo[i]];
        NatReportServerCheck &check = checks[i];
        check.answered = plain.answered || info.answered;
        check.refused = !check.answered && (plain.refused || info.refused);
        check.mapped = info.answered ? info.mapped : plain.mapped;
        check.toldOther = info.answered && info.info.hasOther;
        if (check.toldOther) {
            check.other.port = info.info.other.port;
            // An other address that the server cannot have is left out, as the run leaves it.
            if (info.info.otherHasAddress && OtherAddressFault(targets.family, check.server.address,
                                                               info.info.other.address) == nullptr)
                check.other = ReportEndpointFromText(targets.family, info.info.other.address,
                                                     info.info.other.port);
        }
    }
    if (ReportSameServer(checks[0].server, checks[0].other, checks[0].other.port, checks[1].server))
        return NATREPORT_ERR_SAME_SERVER;
    return NATREPORT_OK;
}
