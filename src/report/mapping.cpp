// The servers and mapping test: the mapping socket learns server 1's other address and port
// (map-info to A:P), asks A:P and C:P for its mapping, then A:Q and B:P.
#include <stdio.h>

#include <initializer_list>

#include "report/tests.h"

namespace {

// Copies of the response-port request at most: its silence proves nothing (a NAT that gives each
// socket another public address drops the answer), so it is not worth more of the run's time.
constexpr int kResponsePortCopies = 6;

// Server 1's other address, or an unknown endpoint with a warning naming the fault when server 1
// cannot have it: nothing is then sent there.
NatReportEndpoint AcceptOtherAddress(ReportContext *context, const char *address, uint16_t port)
{
    const NatReportEndpoint &server1 = context->targets.server1Endpoint;
    const char *fault = OtherAddressFault(context->targets.family, server1.address, address);
    char text[NATREPORT_WARNING_SIZE];
    const NatReportEndpoint named = ReportEndpointFromText(context->targets.family, address, port);
    if (fault == nullptr && ReportSameAddress(named, server1)) {
        // Change answers from there would come from the address asked: a filtering NAT would
        // read as one that filters nothing.
        snprintf(text, sizeof text,
                 "server 1 (%.45s) names its own address as its other address: its change "
                 "answers are not used, and filtering is unknown",
                 server1.address);
        ReportAddWarning(context->report, NATREPORT_WARN_SERVER_FAULT, text);
        return NatReportEndpoint();
    }
    if (fault == nullptr)
        return named;
    snprintf(text, sizeof text, "server 1 (%.45s) names %.45s as its other address, %s: refused",
             server1.address, address, fault);
    ReportAddWarning(context->report, NATREPORT_WARN_OTHER_ADDRESS_REFUSED, text);
    return NatReportEndpoint();
}

} // namespace

void MappingInit(MappingTest *test)
{
    test->socket = -1;
    test->primaryInfo = test->primaryMap = test->server2Map = -1;
    test->otherPortMap = test->otherAddressMap = -1;
    test->laterStarted = false;
}

int MappingOpen(ReportContext *context, MappingTest *test)
{
    // Only the mapping socket takes the caller's port: the others must be sockets of their own,
    // each with its own mapping, to see how the NAT filters and allocates.
    ZEP_Inet_Addr withPort;
    const ZEP_Inet_Addr *local = &context->targets.local;
    if (context->options->localPort != 0) {
        char address[NATREPORT_ADDRESS_SIZE];
        int ignored = 0;
        if (ZEP_AddrToString(&context->targets.local, address, sizeof address, &ignored) != 0 ||
            !ReportNumericAddr(context->targets.family, address, context->options->localPort,
                               &withPort))
            return NATREPORT_ERR_LOCAL_ADDRESS;
        local = &withPort;
    }
    test->socket = ExchangeAddSocket(context->exchange, NATREPORT_TEST_MAPPING, *local,
                                     context->targets.wildcard, context->targets.server1);
    return test->socket >= 0 ? NATREPORT_OK : NATREPORT_ERR_SOCKET;
}

void MappingStart(ReportContext *context, MappingTest *test)
{
    const ReportTargets &targets = context->targets;
    // The mapping socket learns server 1's other address (map-info) and asks the plain map too,
    // so that a server without the extended kinds still answers; both go to A:P, one mapping.
    test->primaryInfo =
        ContextStart(context, NATREPORT_TEST_SERVERS, test->socket, test->socket,
                     NAT_CMD_MAP_INFO_REQ, targets.server1, targets.server1Endpoint, 0);
    // The plain map is judged by its absence too: A:P's silence (the classic "blocked" and
    // "undetermined") rests on one request's copies spread over time, like any other absence.
    test->primaryMap =
        ContextStart(context, NATREPORT_TEST_MAPPING, test->socket, test->socket, NAT_CMD_MAP_REQ,
                     targets.server1, targets.server1Endpoint, REPORT_ABSENCE_COPIES);
    // Server 2's silence tells the classic codes apart, so it is judged by its absence.
    test->server2Map =
        ContextStart(context, NATREPORT_TEST_MAPPING, test->socket, test->socket, NAT_CMD_MAP_REQ,
                     targets.server2, targets.server2Endpoint, REPORT_ABSENCE_COPIES);
}

int MappingSettleAlternate(ReportContext *context, const MappingTest &test)
{
    ReportAlternate &alternate = context->alternate;
    const ReportRequest &info = context->exchange->requests[test.primaryInfo];
    if (alternate.settled || (!info.answered && !RequestDone(info)))
        return NATREPORT_OK;
    alternate.settled = true;
    NatReport *report = context->report;
    const NatReportEndpoint &server1 = context->targets.server1Endpoint;
    if (!info.answered || !info.info.hasOther) {
        if (ContextAnswered(*context, test.primaryMap) || info.answered)
            ReportAddWarning(report, NATREPORT_WARN_NO_ALTERNATE,
                             "server 1 does not tell its other address and port (an older "
                             "server?): filtering and the mapping toward other endpoints cannot "
                             "be tested");
        return NATREPORT_OK;
    }
    alternate.otherPort = info.info.other.port;
    report->server1Other.port = alternate.otherPort;
    if (info.info.otherHasAddress) {
        alternate.otherAddress =
            AcceptOtherAddress(context, info.info.other.address, info.info.other.port);
        if (alternate.otherAddress.known) {
            report->server1Other = alternate.otherAddress;
            // Every socket of server 1 speaks its protocol.
            NatReportEndpoint otherHost = alternate.otherAddress;
            otherHost.port = 0;
            ExchangeSetProtocol(context->exchange, otherHost,
                                ExchangeProtocolOf(*context->exchange, server1));
        }
    } else {
        ReportAddWarning(report, NATREPORT_WARN_NO_ALTERNATE,
                         "server 1 has no alternate address: endpoint-independent filtering "
                         "cannot be told from address-dependent filtering");
    }
    if (ReportSameServer(server1, alternate.otherAddress, alternate.otherPort,
                         context->targets.server2Endpoint)) {
        ReportAddWarning(report, NATREPORT_WARN_OTHER,
                         "server 2 is server 1 under another address or port: give a server of "
                         "its own");
        return NATREPORT_ERR_SAME_SERVER;
    }
    alternate.otherPortEndpoint = server1;
    alternate.otherPortEndpoint.port = alternate.otherPort;
    if (alternate.otherAddress.known && !ReportSameAddress(alternate.otherAddress, server1)) {
        alternate.otherAddressEndpoint = alternate.otherAddress;
        alternate.otherAddressEndpoint.port = server1.port;
        alternate.otherBothEndpoint = alternate.otherAddress;
    }
    return NATREPORT_OK;
}

// The requests to A:Q and B:P, once the change requests have settled: a NAT that filters per
// host rather than per mapping would otherwise let B:Q's or A:Q's answer in because the mapping
// socket contacted them.
void MappingStep(ReportContext *context, MappingTest *test, bool filteringChanges)
{
    const ReportAlternate &alternate = context->alternate;
    if (test->laterStarted || !alternate.settled || !filteringChanges)
        return;
    test->laterStarted = true;
    const int family = context->targets.family;
    const NatReportEndpoint &server1 = context->targets.server1Endpoint;
    ZEP_Inet_Addr to;
    if (alternate.otherPort != server1.port &&
        ReportAddrOf(family, alternate.otherPortEndpoint, &to))
        test->otherPortMap =
            ContextStart(context, NATREPORT_TEST_MAPPING, test->socket, test->socket,
                         NAT_CMD_MAP_REQ, to, alternate.otherPortEndpoint, 0);
    if (alternate.otherAddressEndpoint.known &&
        ReportAddrOf(family, alternate.otherAddressEndpoint, &to))
        test->otherAddressMap =
            ContextStart(context, NATREPORT_TEST_MAPPING, test->socket, test->socket,
                         NAT_CMD_MAP_REQ, to, alternate.otherAddressEndpoint, 0);
}

bool MappingSettled(const ReportContext &context, const MappingTest &test)
{
    return ContextSettled(context, test.primaryInfo, true) &&
           ContextSettled(context, test.primaryMap, true) &&
           ContextSettled(context, test.server2Map, true) && test.laterStarted &&
           ContextSettled(context, test.otherPortMap, false) &&
           ContextSettled(context, test.otherAddressMap, false);
}

NatReportEndpoint MappingPrimary(const ReportContext &context, const MappingTest &test)
{
    for (int index : {test.primaryMap, test.primaryInfo})
        if (ContextAnswered(context, index))
            return context.exchange->requests[index].mapped;
    return NatReportEndpoint();
}

void MappingConclude(ReportContext *context, const MappingTest &test)
{
    NatReport *report = context->report;
    MappingObservation observation = {};
    observation.local = context->exchange->sockets[test.socket].local;
    observation.viaPrimary = MappingPrimary(*context, test);
    observation.viaOtherPort = ContextMapped(*context, test.otherPortMap);
    observation.viaOtherAddress = ContextMapped(*context, test.otherAddressMap);
    observation.viaServer2 = ContextMapped(*context, test.server2Map);
    observation.askedOtherPort = test.otherPortMap >= 0;
    observation.askedOtherAddress = test.otherAddressMap >= 0;
    observation.askedServer2 = true;
    const NatReportEndpoint &server2 = context->targets.server2Endpoint;
    observation.server2Distinct = !ReportSameAddress(server2, context->targets.server1Endpoint) &&
                                  !ReportSameAddress(server2, context->alternate.otherAddress);
    report->mapping = DecideMapping(observation);
    report->publicEndpoint = observation.viaPrimary;
    report->localEndpoint = observation.local;
}

void MappingConcluded(ReportContext *context)
{
    const NatReport *report = context->report;
    const ReportAlternate &alternate = context->alternate;
    char text[NATREPORT_WARNING_SIZE];
    snprintf(text, sizeof text, "server 1 other address %s port %u",
             alternate.otherAddress.known ? alternate.otherAddress.address : "unknown",
             alternate.otherPort);
    ContextConclude(context, NATREPORT_TEST_SERVERS, text);
    snprintf(text, sizeof text, "mapping %s, public %s port %u",
             NatReport_MappingName(report->mapping),
             report->publicEndpoint.known ? report->publicEndpoint.address : "unknown",
             report->publicEndpoint.port);
    ContextConclude(context, NATREPORT_TEST_MAPPING, text);
}

void ResponsePortInit(ResponsePortTest *test)
{
    test->request = -1;
}

void ResponsePortStep(ReportContext *context, ResponsePortTest *test, const MappingTest &mapping,
                      int askSocket)
{
    if (test->request >= 0)
        return;
    const NatReportEndpoint mapped = MappingPrimary(*context, mapping);
    if (!mapped.known)
        return;
    const ReportTargets &targets = context->targets;
    test->request = ContextStart(context, NATREPORT_TEST_SERVERS, askSocket, mapping.socket,
                                 NAT_CMD_ANSWER_TO_PORT_REQ, targets.server1,
                                 targets.server1Endpoint, 0, mapped.port);
    if (test->request >= 0)
        context->exchange->requests[test->request].maxCopies = kResponsePortCopies;
}

bool ResponsePortSettled(const ReportContext &context, const ResponsePortTest &test,
                         const MappingTest &mapping)
{
    if (test.request >= 0)
        return ContextSettled(context, test.request, true);
    // Never sent once A:P will not tell the mapping socket's public port.
    return ContextSettled(context, mapping.primaryInfo, true) &&
           ContextSettled(context, mapping.primaryMap, true);
}
