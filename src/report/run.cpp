// NatReport_Run: the driver of the report's tests. Each test (mapping.cpp, filtering.cpp,
// allocation.cpp, hairpin.cpp, lifetime.cpp) has its own record and sockets, all in one exchange
// and one wait loop; the driver owns the loop, the clock and the budget, hands each test what it
// needs from another, then draws the verdicts (verdicts.cpp) and runs the NAT layers.
#include <stdio.h>
#include <string.h>

#include <new>

#include "natprobe.h"
#include "report/layers.h"
#include "report/tests.h"

namespace {

// With a cancel handle, the longest wait between two looks at it.
constexpr uint64_t kCancelPollMs = 50;

struct RunState {
    ReportContext context;
    MappingTest mapping;
    FilteringTest filtering;
    AllocationTest allocation;
    HairpinTest hairpin;
    ResponsePortTest responsePort;
    LifetimeTest lifetime;
    bool lifetimeOn;
    bool mainDone;
    bool derived;
};

// Some main request to server 1 had its answer.
bool Server1Answered(const RunState &run)
{
    const ReportContext &context = run.context;
    const int requests[] = {
        run.mapping.primaryInfo,        run.mapping.primaryMap, run.filtering.otherAddressPathMap,
        run.filtering.otherPortPathMap, run.hairpin.map,        run.allocation.maps[0],
        run.allocation.maps[1],         run.allocation.maps[2]};
    for (int index : requests)
        if (ContextAnswered(context, index))
            return true;
    return false;
}

// The layers' events pass here, so that they see the cancel handle as the tests' events do.
int OnLayersEvent(void *context, const NatReportEvent *event)
{
    const NatReportOptions *options = static_cast<const ReportContext *>(context)->options;
    if (ReportCancelRequested(options->cancel))
        return 1;
    return options->onEvent != nullptr ? options->onEvent(options->context, event) : 0;
}

void RunLayers(ReportContext *context)
{
    NatReport *report = context->report;
    const NatReportOptions *options = context->options;
    if (!options->hops && !options->gateway)
        return;
    NatLayersRequest request = {};
    request.family = context->targets.family;
    request.local = context->targets.local;
    request.server1 = context->targets.server1;
    request.publicEndpoint = report->publicEndpoint;
    request.mapping = report->mapping;
    request.hops = options->hops;
    request.gateway = options->gateway;
    request.stun = context->protocols[0] == NATREPORT_PROTOCOL_STUN;
    const uint64_t now = ReportNowMs();
    const uint64_t left = context->deadlineMs > now ? context->deadlineMs - now : 0;
    request.deadlineMs = now + left;
    request.startMs = context->startMs;
    request.onEvent = &OnLayersEvent;
    request.context = context;
    // A silent hop or gateway is judged by its absence like any other answer; the layers cap
    // the counts.
    const ReportExchange &exchange = *context->exchange;
    const auto absence = [&exchange](int minimum) {
        return AbsenceCopies(exchange.copiesLost, exchange.copiesAnswered, minimum);
    };
    request.hopCopies = absence(kNatLayersHopCopies);
    request.upnpCopies = absence(kNatLayersUpnpCopies);
    request.natPmpCopies = absence(kNatLayersNatPmpCopies);
    NatLayersResult *result = new (std::nothrow) NatLayersResult();
    if (result == nullptr)
        return;
    NatLayersRun(request, result);
    report->hopCount =
        result->hopCount < NATREPORT_MAX_HOPS ? result->hopCount : NATREPORT_MAX_HOPS;
    for (int i = 0; i < report->hopCount; ++i)
        report->hops[i] = result->hops[i];
    report->gatewayExternal = result->gatewayExternal;
    report->natPmp = result->natPmp;
    report->upnp = result->upnp;
    report->doubleNat = result->doubleNat;
    report->cgnat = result->cgnat;
    for (int i = 0; i < result->warningCount && i < 4; ++i)
        ReportAddWarning(report, result->warningCodes[i], result->warnings[i]);
    if (result->cancelled)
        context->exchange->cancelled = true;
    delete result;
}

// ---------------------------------------------------------------------------------------------

// Everything unknown; the record keeps its size.
void ClearReport(NatReport *report)
{
    const uint32_t size = report->size;
    memset(report, 0, sizeof *report);
    report->size = size;
    report->portPreserving = NATREPORT_UNKNOWN;
    report->portParity = NATREPORT_UNKNOWN;
    report->hairpinning = NATREPORT_UNKNOWN;
    report->natType = REPORT_NAT_TYPE_NONE;
    report->lifetimeMinS = -1;
    report->lifetimeMaxS = -1;
    report->keepaliveS = -1;
    report->doubleNat = NATREPORT_UNKNOWN;
    report->cgnat = NATREPORT_UNKNOWN;
    report->natPmp = NATREPORT_UNKNOWN;
    report->upnp = NATREPORT_UNKNOWN;
}

// Keeps only the warnings, for a run that failed.
int Fail(NatReport *report, int result)
{
    // The copy must be taken before the report is cleared. If it cannot be allocated the warnings
    // are lost, but the error code is still returned.
    NatReport *kept = new (std::nothrow) NatReport;
    if (kept != nullptr)
        memcpy(kept, report, sizeof *kept);
    ClearReport(report);
    if (kept != nullptr) {
        memcpy(report->warningCodes, kept->warningCodes, sizeof report->warningCodes);
        memcpy(report->warnings, kept->warnings, sizeof report->warnings);
        report->warningCount = kept->warningCount;
        delete kept;
    }
    return result;
}

bool MainSettled(const RunState &run)
{
    const ReportContext &context = run.context;
    return MappingSettled(context, run.mapping) && FilteringSettled(context, run.filtering) &&
           AllocationSettled(context) &&
           ResponsePortSettled(context, run.responsePort, run.mapping) &&
           HairpinSettled(context, run.hairpin, run.mapping.server2Map, run.mapping.laterStarted);
}

void CloseMainSockets(RunState *run)
{
    const int sockets[] = {run->mapping.socket,
                           run->filtering.otherAddressSocket,
                           run->filtering.otherPortSocket,
                           run->hairpin.socket,
                           run->allocation.sockets[0],
                           run->allocation.sockets[1],
                           run->allocation.sockets[2]};
    for (int socket : sockets)
        ExchangeCloseSocket(run->context.exchange, socket);
}

// The sockets in this order, and the requests in the order the tests start them, give the
// report's probes their indices.
int OpenMain(RunState *run)
{
    ReportContext *context = &run->context;
    int opened = MappingOpen(context, &run->mapping);
    if (opened == NATREPORT_OK)
        opened = FilteringOpen(context, &run->filtering);
    if (opened == NATREPORT_OK)
        opened = HairpinOpen(context, &run->hairpin);
    if (opened == NATREPORT_OK)
        opened = AllocationOpen(context, &run->allocation);
    return opened;
}

void StartMain(RunState *run)
{
    ReportContext *context = &run->context;
    MappingStart(context, &run->mapping);
    FilteringStart(context, &run->filtering);
    HairpinStart(context, &run->hairpin);
    AllocationStart(context, &run->allocation);
}

// Each test's step, in the order its requests may follow one another's answers.
int StepMain(RunState *run)
{
    ReportContext *context = &run->context;
    if (MappingSettleAlternate(context, run->mapping) == NATREPORT_ERR_SAME_SERVER)
        return NATREPORT_ERR_SAME_SERVER;
    FilteringStep(context, &run->filtering);
    MappingStep(context, &run->mapping, FilteringChangesSettled(*context, run->filtering));
    // The allocation test's first socket has its mapping at A:P from the start.
    ResponsePortStep(context, &run->responsePort, run->mapping, run->allocation.sockets[0]);
    HairpinStep(context, &run->hairpin, run->mapping.server2Map, run->mapping.laterStarted);
    return NATREPORT_OK;
}

void ConcludeTests(RunState *run)
{
    ReportContext *context = &run->context;
    MappingConclude(context, run->mapping);
    FilteringConclude(context, run->filtering);
    VerdictsServers(context);
    AllocationConclude(context);
    HairpinConclude(context, run->hairpin, run->mapping.server2Map);
}

void ConcludeMain(RunState *run, bool budgetOut)
{
    ReportContext *context = &run->context;
    ConcludeTests(run);
    if (budgetOut) {
        char text[NATREPORT_WARNING_SIZE];
        snprintf(text, sizeof text, "the budget of %u ms ran out before every test concluded",
                 unsigned(context->deadlineMs - context->startMs));
        ReportAddWarning(context->report, NATREPORT_WARN_BUDGET, text);
    }
    MappingConcluded(context);
    FilteringConcluded(context);
    AllocationConcluded(context);
    HairpinConcluded(context);
    VerdictsServerWarnings(context, run->mapping, Server1Answered(*run));
}

// Each server is asked in its protocol from the first round on: the one the caller named, or the
// one it answered a check in, natprobed's when it answered in none.
int DetectProtocols(ReportContext *context)
{
    const NatReportOptions *options = context->options;
    ReportExchange *exchange = context->exchange;
    int wanted[2] = {options->protocol1, options->protocol2};
    for (int &protocol : wanted)
        if (protocol != NATREPORT_PROTOCOL_NATPROBE && protocol != NATREPORT_PROTOCOL_STUN)
            protocol = NATREPORT_PROTOCOL_UNKNOWN;
    const int detected = ReportDetectProtocols(
        exchange, context->targets, wanted, options->budgetMs, options->cancel, context->protocols);
    if (detected != NATREPORT_OK)
        return detected;
    // Server 1's every port, server 2's endpoint; the check's own entries are overwritten.
    NatReportEndpoint server1Address = context->targets.server1Endpoint;
    server1Address.port = 0;
    const NatReportEndpoint *servers[3] = {&server1Address, &context->targets.server1Endpoint,
                                           &context->targets.server2Endpoint};
    for (int i = 0; i < 3; ++i)
        ExchangeSetProtocol(exchange, *servers[i],
                            context->protocols[i < 2 ? 0 : 1] == NATREPORT_PROTOCOL_STUN
                                ? NATREPORT_PROTOCOL_STUN
                                : NATREPORT_PROTOCOL_NATPROBE);
    return NATREPORT_OK;
}

int RunReport(RunState *run)
{
    ReportContext *context = &run->context;
    const int tests[] = {NATREPORT_TEST_SERVERS, NATREPORT_TEST_MAPPING, NATREPORT_TEST_FILTERING,
                         NATREPORT_TEST_ALLOCATION, NATREPORT_TEST_HAIRPIN};
    for (int test : tests)
        ContextEmit(context, NATREPORT_EVENT_TEST_STARTED, test, -1, nullptr, nullptr, nullptr,
                    NatReport_TestName(test));
    if (run->lifetimeOn)
        ContextEmit(context, NATREPORT_EVENT_TEST_STARTED, NATREPORT_TEST_LIFETIME, -1, nullptr,
                    nullptr, nullptr, NatReport_TestName(NATREPORT_TEST_LIFETIME));
    if (context->exchange->cancelled)
        return NATREPORT_ERR_CANCELLED;
    const int detected = DetectProtocols(context);
    if (detected != NATREPORT_OK)
        return detected;

    const int opened = OpenMain(run);
    if (opened != NATREPORT_OK)
        return opened;
    StartMain(run);
    if (run->lifetimeOn)
        LifetimeStart(context, &run->lifetime);

    bool lifetimePending = run->lifetimeOn;
    while (!ContextCancelled(context)) {
        const uint64_t now = ReportNowMs();
        if (!run->mainDone) {
            if (StepMain(run) == NATREPORT_ERR_SAME_SERVER)
                return NATREPORT_ERR_SAME_SERVER;
            const bool settled = MainSettled(*run);
            if (settled || now >= context->testsDeadlineMs) {
                run->mainDone = true;
                CloseMainSockets(run);
                ConcludeMain(run, !settled);
                if (context->exchange->cancelled)
                    break;
                RunLayers(context);
                if (context->exchange->cancelled)
                    break;
                VerdictsDecide(context, run->mapping, Server1Answered(*run));
                run->derived = true;
                continue;
            }
        }
        uint64_t next = ExchangeTick(context->exchange, now);
        if (lifetimePending) {
            const bool mainReady = run->mapping.laterStarted || run->mainDone;
            lifetimePending = LifetimeStep(context, &run->lifetime, now, mainReady, &next);
            if (!lifetimePending)
                LifetimeConclude(context, &run->lifetime, Server1Answered(*run));
        }
        if (run->mainDone && !lifetimePending)
            break;
        if (!run->mainDone && context->testsDeadlineMs < next)
            next = context->testsDeadlineMs;
        if (run->mainDone) {
            LifetimeEmitWaiting(context, &run->lifetime, now);
            if (now + REPORT_WAITING_EVENT_MS < next)
                next = now + REPORT_WAITING_EVENT_MS;
        }
        if (context->options->cancel != nullptr && now + kCancelPollMs < next)
            next = now + kCancelPollMs;
        if (!context->exchange->cancelled && next > now)
            ExchangeWait(context->exchange, next);
    }
    if (context->exchange->cancelled) {
        // What concluded before the cancel stays; the rest is unknown.
        if (!run->mainDone)
            ConcludeTests(run);
        if (!run->derived)
            VerdictsDecide(context, run->mapping, Server1Answered(*run));
        return context->exchange->randomFailed ? NATREPORT_ERR_RUNTIME : NATREPORT_ERR_CANCELLED;
    }
    return NATREPORT_OK;
}

// The run into a record of the library's size.
int RunInto(const NatReportOptions *options, NatReport *report, size_t reportSize)
{
    ClearReport(report);
    report->size = uint32_t(reportSize);
    if (options == nullptr)
        return NATREPORT_ERR_MISSING_ARG;
    // From here on the run reads the options in the library's own layout.
    NatReportOptions accepted;
    if (ReportAcceptOptions(*options, &accepted) != NATREPORT_OK)
        return NATREPORT_ERR_SIZE;
    options = &accepted;

    RunState *run = new (std::nothrow) RunState();
    ReportExchange *exchange = new (std::nothrow) ReportExchange;
    struct Release {
        RunState *run;
        ReportExchange *exchange;
        ~Release()
        {
            if (exchange != nullptr)
                ExchangeClose(exchange);
            delete exchange;
            delete run;
        }
    } release{run, exchange};
    if (run == nullptr || exchange == nullptr)
        return NATREPORT_ERR_NO_MEMORY;

    if (options->localPort < 0 || options->localPort > 65535)
        return Fail(report, NATREPORT_ERR_PORT);
    const int resolved =
        ReportResolveTargets(options->localAddr, options->server1, options->port1, options->server2,
                             options->port2, &run->context.targets);
    if (resolved != NATREPORT_OK)
        return resolved;
    report->server1 = run->context.targets.server1Endpoint;
    report->server2 = run->context.targets.server2Endpoint;
    if (ReportSameServer(report->server1, NatReportEndpoint(), 0, report->server2)) {
        ReportAddWarning(report, NATREPORT_WARN_OTHER,
                         "server 2 is server 1: give a server of its own");
        return Fail(report, NATREPORT_ERR_SAME_SERVER);
    }

    ReportContext *context = &run->context;
    ExchangeInit(exchange, context->targets.family);
    exchange->onEvent = &ContextOnExchangeEvent;
    exchange->context = context;
    context->options = options;
    context->report = report;
    context->exchange = exchange;
    context->startMs = ReportNowMs();
    context->deadlineMs = context->startMs + (options->budgetMs != 0 ? options->budgetMs
                                                                     : NATREPORT_DEFAULT_BUDGET_MS);
    context->testsDeadlineMs = context->deadlineMs;
    // The NAT layers get a third of the budget at least, however long a silent server keeps the
    // tests waiting.
    if (options->hops || options->gateway)
        context->testsDeadlineMs =
            context->deadlineMs - (context->deadlineMs - context->startMs) / 3;
    run->lifetimeOn = options->lifetimeMaxS > 0;
    MappingInit(&run->mapping);
    FilteringInit(&run->filtering);
    AllocationInit(&run->allocation);
    HairpinInit(&run->hairpin);
    ResponsePortInit(&run->responsePort);

    const int result = RunReport(run);
    for (int i = 0; i < exchange->requestCount; ++i)
        ContextFillProbe(context, i);
    report->elapsedMs = ContextElapsed(*context);
    if (result != NATREPORT_OK && result != NATREPORT_ERR_CANCELLED)
        return Fail(report, result);
    return result;
}

} // namespace

int NatReport_RunSized(const NatReportOptions *options, NatReport *report, size_t reportSize)
{
    if (report == nullptr)
        return NATREPORT_ERR_MISSING_ARG;
    if (!ReportRecordSizeKnown(reportSize))
        return NATREPORT_ERR_SIZE;
    if (reportSize == sizeof(NatReport))
        return RunInto(options, report, reportSize);
    // An older caller's record is shorter: the run fills one of the library's size, and the
    // caller gets its share of it.
    NatReport *full = new (std::nothrow) NatReport();
    if (full == nullptr) {
        memset(static_cast<void *>(report), 0, reportSize);
        report->size = uint32_t(reportSize);
        return NATREPORT_ERR_NO_MEMORY;
    }
    const int result = RunInto(options, full, reportSize);
    memcpy(static_cast<void *>(report), full, reportSize);
    delete full;
    return result;
}
