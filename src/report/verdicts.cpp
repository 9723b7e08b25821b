// The verdicts drawn from every test's record once the main tests concluded: the classic
// NatType, the peer-to-peer verdict, and the warnings that name a server that did not answer.
#include <stdio.h>

#include <initializer_list>
#include <string.h>

#include "natprobe.h"
#include "report/tests.h"

namespace {

bool AnyAnswered(const ReportContext &context)
{
    for (int i = 0; i < context.exchange->requestCount; ++i)
        if (context.exchange->requests[i].answered)
            return true;
    return false;
}

// No socket had an answer from A:P, and the mapping socket's plain map to it was given up after
// copies enough to prove its absence: many requests leaving at once prove nothing.
bool PrimarySilent(const ReportContext &context, const MappingTest &mapping)
{
    for (int i = 0; i < context.exchange->requestCount; ++i) {
        const ReportRequest &request = context.exchange->requests[i];
        if (request.kind != REPORT_KIND_HAIRPIN && request.answered &&
            ReportSameEndpoint(request.destinationEndpoint, context.targets.server1Endpoint))
            return false;
    }
    const ReportRequest *primary = ContextRequest(context, mapping.primaryMap);
    return primary != nullptr && primary->absent &&
           !ServerForeign(*context.exchange, context.targets.server1Endpoint,
                          context.alternate.otherAddress);
}

// Some answer to the mapping socket showed another endpoint than its local one.
bool Translated(const ReportContext &context, const MappingTest &mapping)
{
    const NatReportEndpoint &local = context.exchange->sockets[mapping.socket].local;
    for (int index : {mapping.otherPortMap, mapping.otherAddressMap, mapping.server2Map}) {
        const NatReportEndpoint mapped = ContextMapped(context, index);
        if (mapped.known && !ReportSameEndpoint(mapped, local))
            return true;
    }
    return false;
}

// Says that a server never answered, and whether the system reported that nothing listens there.
// Something came back that neither protocol reads: the server is no natprobed nor a STUN server,
// and the network let its answer through.
void WarnForeign(NatReport *report, int which, const NatReportEndpoint &server)
{
    char text[NATREPORT_WARNING_SIZE];
    const bool v6 = strchr(server.address, ':') != nullptr;
    snprintf(text, sizeof text,
             "server %d (%s%s%s:%u) answers, but not in a protocol natprobe speaks (natprobed's "
             "or STUN)",
             which, v6 ? "[" : "", server.address, v6 ? "]" : "", server.port);
    ReportAddWarning(
        report, which == 1 ? NATREPORT_WARN_SERVER1_FOREIGN : NATREPORT_WARN_SERVER2_FOREIGN, text);
}

void WarnUnanswered(NatReport *report, int which, const NatReportEndpoint &server, bool refused)
{
    // Worded as natprobe's classic command words the same faults.
    char text[NATREPORT_WARNING_SIZE];
    const bool v6 = strchr(server.address, ':') != nullptr;
    if (refused)
        snprintf(text, sizeof text,
                 "server %d (%s%s%s:%u): nothing listens there (the system reported port "
                 "unreachable)",
                 which, v6 ? "[" : "", server.address, v6 ? "]" : "", server.port);
    else
        snprintf(text, sizeof text,
                 "server %d (%s%s%s:%u): no answer; UDP is blocked here, or the server is down",
                 which, v6 ? "[" : "", server.address, v6 ? "]" : "", server.port);
    const int silent = which == 1 ? NATREPORT_WARN_SERVER1_SILENT : NATREPORT_WARN_SERVER2_SILENT;
    const int unreachable =
        which == 1 ? NATREPORT_WARN_SERVER1_UNREACHABLE : NATREPORT_WARN_SERVER2_UNREACHABLE;
    ReportAddWarning(report, refused ? unreachable : silent, text);
}

} // namespace

void VerdictsDecide(ReportContext *context, const MappingTest &mapping, bool server1Answered)
{
    NatReport *report = context->report;
    ClassicObservation classic = {};
    const NatReportEndpoint primary = MappingPrimary(*context, mapping);
    const NatReportEndpoint server2 = ContextMapped(*context, mapping.server2Map);
    classic.primaryAnswered = primary.known;
    classic.primarySilent = PrimarySilent(*context, mapping);
    classic.anyAnswered = AnyAnswered(*context);
    classic.behindNat =
        !ReportSameEndpoint(primary, context->exchange->sockets[mapping.socket].local);
    classic.mapping = report->mapping;
    classic.filtering = report->filtering;
    classic.server2Answered = server2.known;
    classic.server2Absent = context->exchange->requests[mapping.server2Map].absent;
    classic.server2Differs = server2.known && !ReportSameEndpoint(server2, primary);
    report->natType = DecideClassicType(classic);
    P2pObservation p2p = {};
    p2p.mapping = report->mapping;
    p2p.filtering = report->filtering;
    p2p.allocation = report->allocation;
    p2p.doubleNat = report->doubleNat;
    p2p.cgnat = report->cgnat;
    p2p.blocked = report->natType == NAT_TYPE_UDP_BLOCKED;
    p2p.behindNat = primary.known && classic.behindNat;
    p2p.untranslated = primary.known && !classic.behindNat && !Translated(*context, mapping);
    // Only what left a verdict open is named.
    p2p.server2Missing = !server2.known && report->mapping == NATREPORT_MAPPING_UNKNOWN;
    p2p.alternateMissing = server1Answered && !context->alternate.otherAddress.known &&
                           report->filtering == NATREPORT_FILTERING_UNKNOWN;
    report->p2p = DecideP2p(p2p, report->p2pExplanation, sizeof report->p2pExplanation);
}

void VerdictsServerWarnings(ReportContext *context, const MappingTest &mapping,
                            bool server1Answered)
{
    NatReport *report = context->report;
    bool refused = false;
    for (int index : {mapping.primaryInfo, mapping.primaryMap})
        refused |= context->exchange->requests[index].refused;
    const NatReportEndpoint none = NatReportEndpoint();
    if (ServerForeign(*context->exchange, context->targets.server1Endpoint,
                      context->alternate.otherAddress))
        WarnForeign(report, 1, context->targets.server1Endpoint);
    else if (!server1Answered)
        WarnUnanswered(report, 1, context->targets.server1Endpoint, refused);
    WarnServer1Stopped(context, server1Answered);
    const ReportRequest &server2 = context->exchange->requests[mapping.server2Map];
    if (ServerForeign(*context->exchange, context->targets.server2Endpoint, none))
        WarnForeign(report, 2, context->targets.server2Endpoint);
    else if (!server2.answered)
        WarnUnanswered(report, 2, context->targets.server2Endpoint, server2.refused);
}

void VerdictsServers(ReportContext *context)
{
    NatReport *report = context->report;
    const ReportExchange &exchange = *context->exchange;
    const NatReportEndpoint none = NatReportEndpoint();
    const NatReportEndpoint &other = context->alternate.otherAddress;
    const CapabilityVerdict server1 =
        DecideCapabilities(ObserveServer(exchange, context->targets.server1Endpoint, other));
    const CapabilityVerdict server2 =
        DecideCapabilities(ObserveServer(exchange, context->targets.server2Endpoint, none));
    report->server1Protocol = ServerForeign(exchange, context->targets.server1Endpoint, other)
                                  ? int(NATREPORT_PROTOCOL_OTHER)
                                  : context->protocols[0];
    report->server2Protocol = ServerForeign(exchange, context->targets.server2Endpoint, none)
                                  ? int(NATREPORT_PROTOCOL_OTHER)
                                  : context->protocols[1];
    report->server1Capabilities = server1.capabilities;
    report->server2Capabilities = server2.capabilities;
    report->server1CapabilitiesTested = server1.tested;
    report->server2CapabilitiesTested = server2.tested;
    char text[NATREPORT_WARNING_SIZE];
    const NatReportEndpoint &endpoint = context->targets.server1Endpoint;
    if (server1.fault != nullptr) {
        snprintf(text, sizeof text,
                 "server 1 (%.45s port %u) %s: its change answers are not used, and filtering "
                 "is unknown",
                 endpoint.address, endpoint.port, server1.fault);
        ReportAddWarning(report, NATREPORT_WARN_SERVER_FAULT, text);
    } else if (!server1.changeUsable) {
        snprintf(text, sizeof text,
                 "server 1 (%.45s port %u) refused change requests: filtering needs the "
                 "change-ip and change-port capabilities, and is unknown",
                 endpoint.address, endpoint.port);
        ReportAddWarning(report, NATREPORT_WARN_CAPABILITY, text);
    }
    if (!server1.changeUsable)
        report->filtering = NATREPORT_FILTERING_UNKNOWN;
}
