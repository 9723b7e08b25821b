// NatReport_CheckServers: one socket per server, a map and a map-info request to each (or a STUN
// Binding request, or both ways to find out which protocol it speaks), and what came back; and the
// resolution of the local address and the servers that a run shares.
#include <netinet/in.h>
#include <string.h>

#include <initializer_list>
#include <new>

#include "report/report.h"

namespace {

constexpr uint32_t kDefaultCheckBudgetMs = 1000;
constexpr uint64_t kCancelPollMs = 40;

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
    family = resolved;
    result = ResolveServer(server2, port2, family, &targets->server2, &resolved,
                           NATREPORT_ERR_SERVER2_RESOLVE);
    if (result != NATREPORT_OK)
        return result;
    targets->family = family;
    targets->wildcard = localAddr == nullptr;
    const char *local = localAddr != nullptr ? localAddr : family == AF_INET6 ? "::" : "0.0.0.0";
    if (!ReportNumericAddr(family, local, 0, &targets->local))
        return NATREPORT_ERR_LOCAL_ADDRESS;
    targets->server1Endpoint = ReportEndpointOf(targets->server1);
    targets->server2Endpoint = ReportEndpointOf(targets->server2);
    return NATREPORT_OK;
}

int ReportCheckTargets(const ReportTargets &targets, uint32_t budgetMs, const int wanted[2],
                       NatReportServerCheck checks[2], int protocols[2])
{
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
    const uint64_t deadline = ReportNowMs() + (budgetMs != 0 ? budgetMs : kDefaultCheckBudgetMs);
    const int result =
        ReportCheckIn(exchange, targets, deadline, nullptr, wanted, checks, protocols, nullptr);
    if (result != NATREPORT_OK)
        return result;
    if (ReportSameServer(checks[0].server, checks[0].other, checks[0].other.port, checks[1].server))
        return NATREPORT_ERR_SAME_SERVER;
    return NATREPORT_OK;
}

int ReportCheckIn(ReportExchange *exchange, const ReportTargets &targets, uint64_t deadline,
                  const NatReportCancel *cancel, const int wanted[2],
                  NatReportServerCheck checks[2], int protocols[2], int sockets[2])
{
    checks[0].server = targets.server1Endpoint;
    checks[1].server = targets.server2Endpoint;
    const ZEP_Inet_Addr *servers[2] = {&targets.server1, &targets.server2};
    // Per server and protocol, the map and the map-info request (-1: not sent).
    int map[2][2] = {{-1, -1}, {-1, -1}}, mapInfo[2][2] = {{-1, -1}, {-1, -1}};
    const int kinds[2] = {NATREPORT_PROTOCOL_NATPROBE, NATREPORT_PROTOCOL_STUN};
    for (int i = 0; i < 2; ++i) {
        const int socket = ExchangeAddSocket(exchange, NATREPORT_TEST_SERVERS, targets.local,
                                             targets.wildcard, *servers[i]);
        if (socket < 0)
            return NATREPORT_ERR_SOCKET;
        if (sockets != nullptr)
            sockets[i] = socket;
        for (int p = 0; p < 2; ++p) {
            if (wanted[i] != NATREPORT_PROTOCOL_UNKNOWN && wanted[i] != kinds[p])
                continue;
            // A request speaks the protocol its destination has when it starts, so both ways
            // go to one server by switching it in between.
            ExchangeSetProtocol(exchange, checks[i].server, kinds[p]);
            map[i][p] = ExchangeStart(exchange, NATREPORT_TEST_SERVERS, socket, socket,
                                      NAT_CMD_MAP_REQ, *servers[i], checks[i].server, 0);
            // Every STUN Binding answer of a server of RFC 5780 names its other address.
            if (kinds[p] == NATREPORT_PROTOCOL_NATPROBE)
                mapInfo[i][p] =
                    ExchangeStart(exchange, NATREPORT_TEST_SERVERS, socket, socket,
                                  NAT_CMD_MAP_INFO_REQ, *servers[i], checks[i].server, 0);
        }
    }

    for (;;) {
        // Done once each server's requests of its first protocol asked ended with an answer
        // among them (natprobed answers STUN too, and its own protocol says more), or all of
        // them ended.
        bool done = true;
        for (int i = 0; i < 2; ++i) {
            bool settled = false, ended = true, first = true;
            for (int p = 0; p < 2; ++p) {
                bool answered = false, protocolEnded = true, asked = false;
                for (int index : {map[i][p], mapInfo[i][p]}) {
                    if (index < 0)
                        continue;
                    const ReportRequest &request = exchange->requests[index];
                    asked = true;
                    answered |= request.answered;
                    protocolEnded &= RequestDone(request);
                }
                settled |= first && asked && answered && protocolEnded;
                first &= !asked;
                ended &= protocolEnded;
            }
            done &= settled || ended;
        }
        const uint64_t now = ReportNowMs();
        if (ReportCancelRequested(cancel))
            exchange->cancelled = true;
        if (done || now >= deadline || exchange->cancelled)
            break;
        uint64_t next = ExchangeTick(exchange, now);
        next = next < deadline ? next : deadline;
        // A cancel handle is looked at as often as the run looks at it.
        if (cancel != nullptr && next > now + kCancelPollMs)
            next = now + kCancelPollMs;
        ExchangeWait(exchange, next);
    }

    if (exchange->randomFailed)
        return NATREPORT_ERR_RUNTIME;
    if (exchange->cancelled)
        return NATREPORT_ERR_CANCELLED;
    const ReportRequest none = {};
    for (int i = 0; i < 2; ++i) {
        const auto of = [&](int index) -> const ReportRequest & {
            return index >= 0 ? exchange->requests[index] : none;
        };
        const ReportRequest &plain = of(map[i][0]);
        const ReportRequest &info = of(mapInfo[i][0]);
        const ReportRequest &stun = of(map[i][1]);
        const bool natprobe = plain.answered || info.answered;
        // An error answer or one from elsewhere with the id of a request is STUN all the same.
        const bool stunAnswered = stun.answered || stun.rejected || stun.misdirected;
        protocols[i] = natprobe                                        ? NATREPORT_PROTOCOL_NATPROBE
                       : stunAnswered                                  ? NATREPORT_PROTOCOL_STUN
                       : plain.foreign || info.foreign || stun.foreign ? NATREPORT_PROTOCOL_OTHER
                                                                       : NATREPORT_PROTOCOL_UNKNOWN;
        const ReportRequest &mapping = info.answered ? info : natprobe ? plain : stun;
        const ReportRequest &told = natprobe ? info : stun;
        NatReportServerCheck &check = checks[i];
        check.answered = mapping.answered;
        check.refused = !check.answered && (plain.refused || info.refused || stun.refused);
        check.mapped = mapping.mapped;
        check.toldOther = told.answered && told.info.hasOther;
        if (check.toldOther) {
            check.other.port = told.info.other.port;
            // An other address that the server cannot have, or that is its own, is left out, as
            // the run leaves it.
            const NatReportEndpoint other = ReportEndpointFromText(
                targets.family, told.info.other.address, told.info.other.port);
            if (told.info.otherHasAddress && !ReportSameAddress(other, check.server) &&
                OtherAddressFault(targets.family, check.server.address, other.address) == nullptr)
                check.other = other;
        }
    }
    return NATREPORT_OK;
}

int NatReport_CheckServerProtocols(const char *localAddr, const char *server1, int port1,
                                   const char *server2, int port2, uint32_t budgetMs,
                                   NatReportServerCheck checks[2], int protocols[2])
{
    if (checks == nullptr || protocols == nullptr)
        return NATREPORT_ERR_MISSING_ARG;
    memset(checks, 0, 2 * sizeof *checks);
    const int wanted[2] = {protocols[0], protocols[1]};
    protocols[0] = protocols[1] = NATREPORT_PROTOCOL_UNKNOWN;
    for (int protocol : wanted)
        if (protocol != NATREPORT_PROTOCOL_UNKNOWN && protocol != NATREPORT_PROTOCOL_NATPROBE &&
            protocol != NATREPORT_PROTOCOL_STUN)
            return NATREPORT_ERR_MISSING_ARG;
    ReportTargets targets;
    const int resolved = ReportResolveTargets(localAddr, server1, port1, server2, port2, &targets);
    if (resolved != NATREPORT_OK)
        return resolved;
    return ReportCheckTargets(targets, budgetMs, wanted, checks, protocols);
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
    const int wanted[2] = {NATREPORT_PROTOCOL_NATPROBE, NATREPORT_PROTOCOL_NATPROBE};
    int protocols[2];
    return ReportCheckTargets(targets, budgetMs, wanted, checks, protocols);
}
