// The hairpin test: a socket proves its mapping through A:P, then sends a datagram to its own
// public endpoint; whether it comes back, and from where, is the hairpinning.
#include <stdio.h>

#include "report/tests.h"

namespace {

const char kHairpinWhy[] =
    "sent by the socket owning the mapping: the NAT admits it as coming from an endpoint that "
    "socket sent to, whatever the filtering; a second socket's passes only "
    "endpoint-independent filtering";

enum class HairpinTarget { Pending, None, Ready };

// The hairpin datagram goes to the hairpin socket's public endpoint as A:P saw it, and only once
// server 2 has seen the mapping socket on that same public address: server 1 alone cannot make
// the host send it anywhere else.
HairpinTarget TargetOf(const ReportContext &context, const HairpinTest &test, int server2Map)
{
    if (!ContextAnswered(context, test.map))
        return ContextSettled(context, test.map, true) ? HairpinTarget::None
                                                       : HairpinTarget::Pending;
    const ReportRequest &server2 = context.exchange->requests[server2Map];
    if (!server2.answered)
        return RequestDone(server2) ? HairpinTarget::None : HairpinTarget::Pending;
    return ReportSameAddress(server2.mapped, context.exchange->requests[test.map].mapped)
               ? HairpinTarget::Ready
               : HairpinTarget::None;
}

// The servers saw this host on different public addresses, so the hairpin datagram had nowhere
// to go that both agree on.
void WarnUnsent(ReportContext *context, const HairpinTest &test, int server2Map)
{
    const NatReportEndpoint server1 = ContextMapped(*context, test.map);
    const NatReportEndpoint server2 = ContextMapped(*context, server2Map);
    if (!server1.known || !server2.known || ReportSameAddress(server1, server2))
        return;
    char text[NATREPORT_WARNING_SIZE];
    snprintf(text, sizeof text,
             "servers 1 and 2 saw different public addresses (%.45s, %.45s): the hairpin datagram "
             "was not sent",
             server1.address, server2.address);
    ReportAddWarning(context->report, NATREPORT_WARN_OTHER, text);
}

} // namespace

void HairpinInit(HairpinTest *test)
{
    test->socket = test->map = test->hairpin = -1;
}

int HairpinOpen(ReportContext *context, HairpinTest *test)
{
    test->socket = ContextAddSocket(context, NATREPORT_TEST_HAIRPIN);
    return test->socket >= 0 ? NATREPORT_OK : NATREPORT_ERR_SOCKET;
}

void HairpinStart(ReportContext *context, HairpinTest *test)
{
    test->map = ContextMapPrimary(context, NATREPORT_TEST_HAIRPIN, test->socket);
}

void HairpinStep(ReportContext *context, HairpinTest *test, int server2Map, bool mappingLater)
{
    if (test->hairpin >= 0 || !mappingLater ||
        TargetOf(*context, *test, server2Map) != HairpinTarget::Ready)
        return;
    // Sent once the mapping socket's later requests have left, so that whatever mapping the
    // datagram makes comes after every mapping the allocation test reads.
    const NatReportEndpoint &mapped = context->exchange->requests[test->map].mapped;
    ZEP_Inet_Addr own;
    if (!ReportAddrOf(context->targets.family, mapped, &own))
        return;
    // The datagram goes no farther than the NAT, which lies on the way to server 1: its copies
    // follow server 1's timeout, not the guess for a destination never measured, so that a lost
    // copy costs little of what the tests have left.
    uint32_t gap = ExchangeRto(*context->exchange, context->targets.server1Endpoint);
    gap = gap < REPORT_INITIAL_RTO_MS ? gap : uint32_t(REPORT_INITIAL_RTO_MS);
    test->hairpin =
        ContextStart(context, NATREPORT_TEST_HAIRPIN, test->socket, test->socket,
                     REPORT_KIND_HAIRPIN, own, NatReportEndpoint(), REPORT_ABSENCE_COPIES, 0, gap);
}

bool HairpinSettled(const ReportContext &context, const HairpinTest &test, int server2Map,
                    bool mappingLater)
{
    const bool willStart = TargetOf(context, test, server2Map) != HairpinTarget::None;
    return ContextSettled(context, test.map, true) && (test.hairpin >= 0 || mappingLater) &&
           ContextSettled(context, test.hairpin, willStart);
}

void HairpinConclude(ReportContext *context, const HairpinTest &test, int server2Map)
{
    NatReport *report = context->report;
    report->hairpinFromMappingSocket = true;
    snprintf(report->hairpinWhy, sizeof report->hairpinWhy, "%s", kHairpinWhy);
    if (test.hairpin < 0) {
        WarnUnsent(context, test, server2Map);
        return;
    }
    const ReportRequest *hairpin = &context->exchange->requests[test.hairpin];
    if (hairpin->answered) {
        report->hairpinning = NATREPORT_YES;
        const NatReportEndpoint &mapped = context->exchange->requests[test.map].mapped;
        const NatReportEndpoint &local = context->exchange->sockets[test.socket].local;
        if (ReportSameEndpoint(hairpin->source, mapped))
            report->hairpinSource = NATREPORT_HAIRPIN_SOURCE_PUBLIC;
        else if (ReportSameEndpoint(hairpin->source, local))
            report->hairpinSource = NATREPORT_HAIRPIN_SOURCE_PRIVATE;
    } else if (hairpin->absent || hairpin->refused) {
        // Sent often enough on a proven path, or refused: nothing at the public endpoint leads
        // back to this host.
        report->hairpinning = NATREPORT_NO;
    }
}

void HairpinConcluded(ReportContext *context)
{
    const int hairpinning = context->report->hairpinning;
    char text[NATREPORT_WARNING_SIZE];
    snprintf(text, sizeof text, "hairpinning %s",
             hairpinning == NATREPORT_YES  ? "yes"
             : hairpinning == NATREPORT_NO ? "no"
                                           : "unknown");
    ContextConclude(context, NATREPORT_TEST_HAIRPIN, text);
}
