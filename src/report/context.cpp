// What the report's tests share: the run's clock, its events and warnings, its requests, and
// what server 1's answers show across every test.
#include <stdio.h>
#include <string.h>

#include "report/tests.h"

namespace {

const char *KindName(uint32_t kind)
{
    switch (kind) {
    case NAT_CMD_MAP_REQ:
        return "map request";
    case NAT_CMD_MAP_INFO_REQ:
        return "map-info request";
    case NAT_CMD_CHANGE_IP_PORT_REQ:
        return "request for an answer from the other address and port";
    case NAT_CMD_CHANGE_PORT_REQ:
        return "request for an answer from the other port";
    case NAT_CMD_ANSWER_TO_PORT_REQ:
        return "request for an answer to another socket's public port";
    default:
        return "hairpin datagram";
    }
}

// A request to server 1 whose answer no NAT filters: it goes back to the endpoint the socket
// sent to.
bool Unfiltered(const ReportContext &context, const ReportRequest &request)
{
    return (request.kind == NAT_CMD_MAP_REQ || request.kind == NAT_CMD_MAP_INFO_REQ) &&
           !request.refused && ToServer1(context, request);
}

// Server 1's loss on the copies of unfiltered requests sent while an absence's copies went out,
// up to a timeout after its last: a copy is lost when its request was answered by a later copy
// or not at all.
void LossDuring(const ReportContext &context, const ReportRequest &absence, uint32_t *lost,
                uint32_t *answered)
{
    const uint64_t from = absence.sentAtMs[0];
    const uint64_t until = absence.sentAtMs[absence.copies - 1] +
                           ExchangeRto(*context.exchange, absence.destinationEndpoint);
    *lost = *answered = 0;
    for (int i = 0; i < context.exchange->requestCount; ++i) {
        const ReportRequest &request = context.exchange->requests[i];
        if (&request == &absence || !Unfiltered(context, request))
            continue;
        for (int copy = 0; copy < request.copies; ++copy) {
            if (request.sentAtMs[copy] < from || request.sentAtMs[copy] > until)
                continue;
            if (request.answered && copy == request.answeredCopy)
                ++*answered;
            else if (!request.answered || copy < request.answeredCopy)
                ++*lost;
        }
    }
}

// Server 1 answered, then left a map request unanswered through copies enough to prove the
// silence, and answered nothing sent after it.
bool Server1Stopped(const ReportContext &context, bool server1Answered)
{
    if (!server1Answered)
        return false;
    const ReportExchange &exchange = *context.exchange;
    const int proof =
        AbsenceCopies(exchange.copiesLost, exchange.copiesAnswered, REPORT_ABSENCE_COPIES);
    for (int i = 0; i < exchange.requestCount; ++i) {
        const ReportRequest &request = exchange.requests[i];
        if (request.kind == NAT_CMD_MAP_REQ && !request.answered && !request.refused &&
            request.copies >= proof && ToServer1(context, request) &&
            !Server1AnsweredAfter(context, request.sentAtMs[0]))
            return true;
    }
    return false;
}

// The chance that a path losing each copy with the chance loss loses lost copies or more of
// sent.
double LossAtLeast(uint32_t lost, uint32_t sent, double loss)
{
    if (loss >= 1)
        return 1;
    double term = 1; // the chance of exactly 0 lost, then of 1, 2 ...
    for (uint32_t i = 0; i < sent; ++i)
        term *= 1 - loss;
    double below = 0;
    for (uint32_t k = 0; k < lost && k < sent; ++k) {
        below += term;
        term *= double(sent - k) / double(k + 1) * loss / (1 - loss);
    }
    const double atLeast = 1 - below;
    return atLeast > 0 ? atLeast : 0;
}

} // namespace

uint32_t ContextElapsed(const ReportContext &context)
{
    return uint32_t(ReportNowMs() - context.startMs);
}

bool ContextCancelled(ReportContext *context)
{
    if (ReportCancelRequested(context->options->cancel))
        context->exchange->cancelled = true;
    return context->exchange->cancelled;
}

bool ContextEmit(ReportContext *context, int kind, int test, int probe,
                 const NatReportEndpoint *destination, const NatReportEndpoint *source,
                 const NatReportEndpoint *mapped, const char *text)
{
    if (ContextCancelled(context))
        return false;
    if (context->options->onEvent == nullptr)
        return true;
    NatReportEvent event;
    event.kind = kind;
    event.test = test;
    event.probe = probe;
    event.destination = destination;
    event.source = source;
    event.mapped = mapped;
    event.elapsedMs = ContextElapsed(*context);
    event.text = text != nullptr ? text : "";
    if (context->options->onEvent(context->options->context, &event) != 0)
        context->exchange->cancelled = true;
    return !context->exchange->cancelled;
}

void ContextConclude(ReportContext *context, int test, const char *text)
{
    if (context->concluded[test])
        return;
    context->concluded[test] = true;
    ContextEmit(context, NATREPORT_EVENT_CONCLUDED, test, -1, nullptr, nullptr, nullptr, text);
}

void ReportAddWarning(NatReport *report, int code, const char *text)
{
    if (report->warningCount >= NATREPORT_MAX_WARNINGS)
        return;
    report->warningCodes[report->warningCount] = code;
    snprintf(report->warnings[report->warningCount], NATREPORT_WARNING_SIZE, "%s", text);
    ++report->warningCount;
}

void ContextFillProbe(ReportContext *context, int index)
{
    const ReportRequest &request = context->exchange->requests[index];
    NatReportProbe &probe = context->report->probes[index];
    probe.test = request.test;
    probe.socketIndex = request.socket;
    probe.command = request.kind == REPORT_KIND_HAIRPIN ? NAT_CMD_MAP_REQ : request.kind;
    probe.destination = request.destinationEndpoint;
    probe.copiesSent = uint32_t(request.copies);
    probe.answered = request.answered;
    probe.source = request.answered ? request.source : NatReportEndpoint();
    probe.mapped = request.answered ? request.mapped : NatReportEndpoint();
    probe.rttMs = request.answered ? request.rttMs : 0;
    if (context->report->probeCount <= index)
        context->report->probeCount = index + 1;
}

int ContextOnExchangeEvent(void *opaque, int kind, int index)
{
    ReportContext *context = static_cast<ReportContext *>(opaque);
    ContextFillProbe(context, index);
    const ReportRequest &request = context->exchange->requests[index];
    const NatReportProbe &probe = context->report->probes[index];
    char text[NATREPORT_WARNING_SIZE];
    if (kind == NATREPORT_EVENT_SENT)
        snprintf(text, sizeof text, "%s to %s port %u, copy %d", KindName(request.kind),
                 probe.destination.address, probe.destination.port, request.copies);
    else if (request.kind == REPORT_KIND_HAIRPIN)
        snprintf(text, sizeof text, "hairpin datagram came back from %s port %u",
                 probe.source.address, probe.source.port);
    else
        snprintf(text, sizeof text, "answer from %s port %u: mapped %s port %u after %u ms",
                 probe.source.address, probe.source.port, probe.mapped.address, probe.mapped.port,
                 probe.rttMs);
    const bool answer = kind == NATREPORT_EVENT_ANSWER;
    ContextEmit(context, kind, request.test, index, &probe.destination,
                answer ? &probe.source : nullptr,
                answer && request.kind != REPORT_KIND_HAIRPIN ? &probe.mapped : nullptr, text);
    return context->exchange->cancelled ? 1 : 0;
}

const ReportRequest *ContextRequest(const ReportContext &context, int index)
{
    return index >= 0 ? &context.exchange->requests[index] : nullptr;
}

bool ContextSettled(const ReportContext &context, int index, bool willStart)
{
    const ReportRequest *request = ContextRequest(context, index);
    return request != nullptr ? RequestDone(*request) : !willStart;
}

bool ContextAnswered(const ReportContext &context, int index)
{
    const ReportRequest *request = ContextRequest(context, index);
    return request != nullptr && request->answered;
}

NatReportEndpoint ContextMapped(const ReportContext &context, int index)
{
    return ContextAnswered(context, index) ? context.exchange->requests[index].mapped
                                           : NatReportEndpoint();
}

int ContextStart(ReportContext *context, int test, int socket, int listen, uint32_t kind,
                 const ZEP_Inet_Addr &destination, const NatReportEndpoint &expectFrom, int absence,
                 uint16_t answerPort, uint32_t gapMs)
{
    return ExchangeStart(context->exchange, test, socket, listen, kind, destination, expectFrom,
                         absence, answerPort, gapMs);
}

int ContextMapPrimary(ReportContext *context, int test, int socket)
{
    return ContextStart(context, test, socket, socket, NAT_CMD_MAP_REQ, context->targets.server1,
                        context->targets.server1Endpoint, 0);
}

int ContextAddSocket(ReportContext *context, int test)
{
    return ExchangeAddSocket(context->exchange, test, context->targets.local,
                             context->targets.wildcard, context->targets.server1);
}

bool ToServer1(const ReportContext &context, const ReportRequest &request)
{
    const NatReportEndpoint &to = request.destinationEndpoint;
    return request.kind != REPORT_KIND_HAIRPIN &&
           (ReportSameEndpoint(to, context.targets.server1Endpoint) ||
            ReportSameEndpoint(to, context.alternate.otherPortEndpoint) ||
            ReportSameEndpoint(to, context.alternate.otherAddressEndpoint));
}

bool Server1AnsweredAfter(const ReportContext &context, uint64_t sinceMs)
{
    for (int i = 0; i < context.exchange->requestCount; ++i) {
        const ReportRequest &request = context.exchange->requests[i];
        if (request.answered && request.copies > 0 && request.sentAtMs[0] > sinceMs &&
            ToServer1(context, request))
            return true;
    }
    return false;
}

// An absence of server 1's answer counts only while server 1 is seen to answer after it, and
// only when its copies also stand up to all the loss the run saw, the loss that showed after it
// was judged included: half the copies that loss asks for, a chance of about 1 in 1000 that
// loss alone dropped them all. A limit that refills drops by time, not by kind: when server 1
// left more of the copies sent meanwhile unanswered than the run's loss explains (a chance below
// REPORT_ABSENCE_SPELL_ERROR), it answered only part of what came then, and its silence toward
// the absence says nothing about the NAT.
bool AbsentWhileServer1Answers(const ReportContext &context, const ReportRequest &request)
{
    const ReportExchange &exchange = *context.exchange;
    if (!request.absent || request.copies == 0 ||
        2 * request.copies <
            AbsenceCopies(exchange.copiesLost, exchange.copiesAnswered, request.absenceCopies) ||
        !Server1AnsweredAfter(context, request.sentAtMs[request.copies - 1]))
        return false;
    uint32_t lost = 0, answered = 0;
    LossDuring(context, request, &lost, &answered);
    const double loss =
        double(exchange.copiesLost + 1) / double(exchange.copiesLost + exchange.copiesAnswered + 1);
    return LossAtLeast(lost, lost + answered, loss) >= REPORT_ABSENCE_SPELL_ERROR;
}

void WarnServer1Stopped(ReportContext *context, bool server1Answered)
{
    if (context->stoppedWarned ||
        (!Server1Stopped(*context, server1Answered) && !context->absenceWithdrawn))
        return;
    context->stoppedWarned = true;
    char text[NATREPORT_WARNING_SIZE];
    snprintf(text, sizeof text,
             "server 1 (%.45s port %u) stopped answering, or answered only some requests, "
             "mid-run (possibly rate limited): what rests on its silence is unknown",
             context->targets.server1Endpoint.address, context->targets.server1Endpoint.port);
    ReportAddWarning(context->report, NATREPORT_WARN_SERVER1_STOPPED, text);
}
