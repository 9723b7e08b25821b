// NatReport_Run: the report's tests, each on sockets of its own, all in one exchange and one wait
// loop, then the verdicts, the NAT layers and the mapping lifetime.
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <new>

#include "report/report.h"
#ifdef NATREPORT_HAVE_LAYERS
#    include "report/layers.h"
#endif

namespace {

constexpr int kExtraSockets = 3;
// Map requests more that each extra socket sends to A:P at the start, on the mapping it has:
// their copies tell the loss of the path, on which every absence depends, from a dozen answers
// more by the time the first absences are judged.
constexpr int kLossSamplesPerSocket = 3;
// While only the lifetime test runs, a WAITING event at least this often, so that a caller can
// show the wait and cancel it.
constexpr uint64_t kWaitingEventMs = 1000;
// The lifetime test ends this long after its longest wait: its last ask and the map request that
// proves the asking path have this long to be settled, and what is not settled then is unknown.
constexpr uint64_t kLifetimeTailMs = 2000;
// Copies of an ask, at least, before its silence may read as an expired mapping; they leave at
// the round-trip timeout, within these bounds, so that all of them fit in the tail.
constexpr int kAskCopies = 6;
constexpr uint32_t kAskMinGapMs = 50;
constexpr uint32_t kAskMaxGapMs = 200;
// With a cancel handle, the longest wait between two looks at it.
constexpr uint64_t kCancelPollMs = 50;

const char kHairpinWhy[] =
    "sent by the socket owning the mapping: the NAT admits it as coming from an endpoint that "
    "socket sent to, whatever the filtering; a second socket's passes only "
    "endpoint-independent filtering";

// One idle mapping of the lifetime test and the ask that probes it.
struct LifetimeSlot {
    int idleSocket;
    int mapRequest;
    uint32_t waitS; // 0 for the control, asked at once
    uint64_t dueMs; // 0 until the idle mapping is known
    int askSocket;
    int askRequest;
    // The asking socket's own map request to A:P, sent with the ask: its answer proves that A:P
    // answered that host right then, so that a silent ask means an expired mapping.
    int proofRequest;
    bool done;
    int heard;        // NatReportTristate
    uint32_t actualS; // the idle time it was asked after, to the nearest second
};

struct RunState {
    const NatReportOptions *options;
    NatReport *report;
    ReportTargets targets;
    ReportExchange *exchange;
    uint64_t startMs;
    uint64_t deadlineMs;      // the whole budget
    uint64_t testsDeadlineMs; // the tests' share of it

    int mapSocket, otherAddressSocket, otherPortSocket, hairpinSocket;
    int extraSockets[kExtraSockets];
    // Requests by role; -1 until sent.
    int primaryInfo, primaryMap, server2Map, otherPortMap, otherAddressMap;
    int otherAddressPathMap, otherAddressChange, otherPortPathMap, otherPortChange;
    int hairpinMap, hairpin;
    int extraMaps[kExtraSockets];

    // Server 1's other address and port, once its map-info answer came (or could not).
    bool otherSettled;
    bool askOtherPort, askOtherAddress; // the mapping socket will ask A:Q, B:P
    bool laterStarted;                  // ... and has asked them (or never will)
    NatReportEndpoint otherAddress;     // B:Q
    uint16_t otherPort;
    ZEP_Inet_Addr otherPortAddr;    // A:Q
    ZEP_Inet_Addr otherAddressAddr; // B:P
    NatReportEndpoint otherPortEndpoint, otherAddressEndpoint, otherBothEndpoint;

    bool mainDone;
    bool derived;
    bool stoppedWarned;
    // An absence the exchange concluded that the filtering verdict could not count.
    bool absenceWithdrawn;
    bool concluded[NATREPORT_TEST_COUNT];
    bool lifetime;
    LifetimeSlot control;
    LifetimeSlot slots[REPORT_MAX_LIFETIME_WAITS];
    int slotCount;
    uint64_t lifetimeEndMs; // the longest wait plus the tail, from the test's start
    uint64_t lastWaitingMs;
};

uint32_t Elapsed(const RunState &run)
{
    return uint32_t(ReportNowMs() - run.startMs);
}

bool Emit(RunState *run, int kind, int test, int probe, const NatReportEndpoint *destination,
          const NatReportEndpoint *source, const NatReportEndpoint *mapped, const char *text)
{
    if (ReportCancelRequested(run->options->cancel))
        run->exchange->cancelled = true;
    if (run->exchange->cancelled)
        return false;
    if (run->options->onEvent == nullptr)
        return true;
    NatReportEvent event;
    event.kind = kind;
    event.test = test;
    event.probe = probe;
    event.destination = destination;
    event.source = source;
    event.mapped = mapped;
    event.elapsedMs = Elapsed(*run);
    event.text = text != nullptr ? text : "";
    if (run->options->onEvent(run->options->context, &event) != 0)
        run->exchange->cancelled = true;
    return !run->exchange->cancelled;
}

void AddWarning(NatReport *report, int code, const char *text)
{
    if (report->warningCount >= NATREPORT_MAX_WARNINGS)
        return;
    report->warningCodes[report->warningCount] = code;
    snprintf(report->warnings[report->warningCount], NATREPORT_WARNING_SIZE, "%s", text);
    ++report->warningCount;
}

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
        return "request for an answer to the idle mapping's port";
    default:
        return "hairpin datagram";
    }
}

void FillProbe(RunState *run, int index)
{
    const ReportRequest &request = run->exchange->requests[index];
    NatReportProbe &probe = run->report->probes[index];
    probe.test = request.test;
    probe.socketIndex = request.socket;
    probe.command = request.kind == REPORT_KIND_HAIRPIN ? NAT_CMD_MAP_REQ : request.kind;
    probe.destination = request.destinationEndpoint;
    probe.copiesSent = uint32_t(request.copies);
    probe.answered = request.answered;
    probe.source = request.answered ? request.source : NatReportEndpoint();
    probe.mapped = request.answered ? request.mapped : NatReportEndpoint();
    probe.rttMs = request.answered ? request.rttMs : 0;
    if (run->report->probeCount <= index)
        run->report->probeCount = index + 1;
}

int OnExchangeEvent(void *context, int kind, int index)
{
    RunState *run = static_cast<RunState *>(context);
    FillProbe(run, index);
    const ReportRequest &request = run->exchange->requests[index];
    const NatReportProbe &probe = run->report->probes[index];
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
    Emit(run, kind, request.test, index, &probe.destination, answer ? &probe.source : nullptr,
         answer && request.kind != REPORT_KIND_HAIRPIN ? &probe.mapped : nullptr, text);
    return run->exchange->cancelled ? 1 : 0;
}

const ReportRequest *Request(const RunState &run, int index)
{
    return index >= 0 ? &run.exchange->requests[index] : nullptr;
}

// Done, or never to be sent.
bool Settled(const RunState &run, int index, bool willStart)
{
    const ReportRequest *request = Request(run, index);
    return request != nullptr ? RequestDone(*request) : !willStart;
}

bool Answered(const RunState &run, int index)
{
    const ReportRequest *request = Request(run, index);
    return request != nullptr && request->answered;
}

int Start(RunState *run, int test, int socket, int listen, uint32_t kind,
          const ZEP_Inet_Addr &destination, const NatReportEndpoint &expectFrom, int absence,
          uint16_t answerPort = 0, uint32_t gapMs = 0)
{
    return ExchangeStart(run->exchange, test, socket, listen, kind, destination, expectFrom,
                         absence, answerPort, gapMs);
}

int MapPrimary(RunState *run, int test, int socket)
{
    return Start(run, test, socket, socket, NAT_CMD_MAP_REQ, run->targets.server1,
                 run->targets.server1Endpoint, 0);
}

// Server 1's other address, or an unknown endpoint with a warning naming the fault when server 1
// cannot have it: nothing is then sent there.
NatReportEndpoint AcceptOtherAddress(RunState *run, const char *address, uint16_t port)
{
    const NatReportEndpoint &server1 = run->targets.server1Endpoint;
    const char *fault = OtherAddressFault(run->targets.family, server1.address, address);
    if (fault == nullptr)
        return ReportEndpointFromText(run->targets.family, address, port);
    char text[NATREPORT_WARNING_SIZE];
    snprintf(text, sizeof text, "server 1 (%.45s) names %.45s as its other address, %s: refused",
             server1.address, address, fault);
    AddWarning(run->report, NATREPORT_WARN_OTHER_ADDRESS_REFUSED, text);
    return NatReportEndpoint();
}

// Once server 1 told its other address and port: the filtering sockets' change requests, sent
// only now because an answer from B:Q or A:Q can be checked only once B and Q are known.
int SettleOther(RunState *run)
{
    const ReportRequest &info = run->exchange->requests[run->primaryInfo];
    const bool infoDone = RequestDone(info);
    if (run->otherSettled || (!info.answered && !infoDone))
        return NATREPORT_OK;
    run->otherSettled = true;
    NatReport *report = run->report;
    const int family = run->targets.family;
    const NatReportEndpoint &server1 = run->targets.server1Endpoint;
    if (!info.answered || !info.info.hasOther) {
        if (Answered(*run, run->primaryMap) || info.answered)
            AddWarning(report, NATREPORT_WARN_NO_ALTERNATE,
                       "server 1 does not tell its other address and port (an older server?): "
                       "filtering and the mapping toward other endpoints cannot be tested");
        return NATREPORT_OK;
    }
    run->otherPort = info.info.other.port;
    report->server1Other.port = run->otherPort;
    if (info.info.otherHasAddress) {
        run->otherAddress = AcceptOtherAddress(run, info.info.other.address, info.info.other.port);
        if (run->otherAddress.known)
            report->server1Other = run->otherAddress;
    } else {
        AddWarning(report, NATREPORT_WARN_NO_ALTERNATE,
                   "server 1 has no alternate address: endpoint-independent filtering cannot be "
                   "told from address-dependent filtering");
    }
    if (ReportSameServer(server1, run->otherAddress, run->otherPort,
                         run->targets.server2Endpoint)) {
        AddWarning(report, NATREPORT_WARN_OTHER,
                   "server 2 is server 1 under another address or port: give a server of its own");
        return NATREPORT_ERR_SAME_SERVER;
    }

    run->otherPortEndpoint = server1;
    run->otherPortEndpoint.port = run->otherPort;
    if (run->otherPort != server1.port &&
        ReportAddrOf(family, run->otherPortEndpoint, &run->otherPortAddr)) {
        run->askOtherPort = true;
        run->otherPortChange =
            Start(run, NATREPORT_TEST_FILTERING, run->otherPortSocket, run->otherPortSocket,
                  NAT_CMD_CHANGE_PORT_REQ, run->targets.server1, run->otherPortEndpoint,
                  REPORT_ABSENCE_COPIES);
    }
    if (run->otherAddress.known && !ReportSameAddress(run->otherAddress, server1)) {
        run->otherAddressEndpoint = run->otherAddress;
        run->otherAddressEndpoint.port = server1.port;
        run->otherBothEndpoint = run->otherAddress;
        run->askOtherAddress =
            ReportAddrOf(family, run->otherAddressEndpoint, &run->otherAddressAddr);
        if (run->otherPort != server1.port)
            run->otherAddressChange =
                Start(run, NATREPORT_TEST_FILTERING, run->otherAddressSocket,
                      run->otherAddressSocket, NAT_CMD_CHANGE_IP_PORT_REQ, run->targets.server1,
                      run->otherBothEndpoint, REPORT_ABSENCE_COPIES);
    }
    return NATREPORT_OK;
}

// The mapping socket's requests to A:Q and B:P, once the change requests have settled: a NAT that
// filters per host rather than per mapping would otherwise let B:Q's or A:Q's answer in because
// the mapping socket contacted them.
void StartLaterMaps(RunState *run)
{
    if (run->laterStarted || !run->otherSettled || !Settled(*run, run->otherAddressChange, false) ||
        !Settled(*run, run->otherPortChange, false))
        return;
    run->laterStarted = true;
    if (run->askOtherPort)
        run->otherPortMap = Start(run, NATREPORT_TEST_MAPPING, run->mapSocket, run->mapSocket,
                                  NAT_CMD_MAP_REQ, run->otherPortAddr, run->otherPortEndpoint, 0);
    if (run->askOtherAddress)
        run->otherAddressMap =
            Start(run, NATREPORT_TEST_MAPPING, run->mapSocket, run->mapSocket, NAT_CMD_MAP_REQ,
                  run->otherAddressAddr, run->otherAddressEndpoint, 0);
}

bool Server1Answered(const RunState &run)
{
    const int requests[] = {run.primaryInfo,      run.primaryMap,  run.otherAddressPathMap,
                            run.otherPortPathMap, run.hairpinMap,  run.extraMaps[0],
                            run.extraMaps[1],     run.extraMaps[2]};
    for (int index : requests)
        if (Answered(run, index))
            return true;
    return false;
}

// A request to one of server 1's sockets, the hairpin datagram and server 2's aside.
bool ToServer1(const RunState &run, const ReportRequest &request)
{
    const NatReportEndpoint &to = request.destinationEndpoint;
    return request.kind != REPORT_KIND_HAIRPIN &&
           (ReportSameEndpoint(to, run.targets.server1Endpoint) ||
            ReportSameEndpoint(to, run.otherPortEndpoint) ||
            ReportSameEndpoint(to, run.otherAddressEndpoint));
}

// Server 1 answered a request whose first copy left after sinceMs: it still answered then.
bool Server1AnsweredAfter(const RunState &run, uint64_t sinceMs)
{
    for (int i = 0; i < run.exchange->requestCount; ++i) {
        const ReportRequest &request = run.exchange->requests[i];
        if (request.answered && request.copies > 0 && request.sentAtMs[0] > sinceMs &&
            ToServer1(run, request))
            return true;
    }
    return false;
}

// A request to server 1 whose answer no NAT filters: it goes back to the endpoint the socket
// sent to.
bool Unfiltered(const RunState &run, const ReportRequest &request)
{
    return (request.kind == NAT_CMD_MAP_REQ || request.kind == NAT_CMD_MAP_INFO_REQ) &&
           !request.refused && ToServer1(run, request);
}

// Server 1's loss on the copies of unfiltered requests sent while an absence's copies went out,
// up to a timeout after its last: a copy is lost when its request was answered by a later copy
// or not at all.
void LossDuring(const RunState &run, const ReportRequest &absence, uint32_t *lost,
                uint32_t *answered)
{
    const uint64_t from = absence.sentAtMs[0];
    const uint64_t until = absence.sentAtMs[absence.copies - 1] +
                           ExchangeRto(*run.exchange, absence.destinationEndpoint);
    *lost = *answered = 0;
    for (int i = 0; i < run.exchange->requestCount; ++i) {
        const ReportRequest &request = run.exchange->requests[i];
        if (&request == &absence || !Unfiltered(run, request))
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

// An absence of server 1's answer counts only while server 1 is seen to answer after it, and
// only when its copies also stand up to all the loss the run saw, the loss that showed after it
// was judged included: half the copies that loss asks for, a chance of about 1 in 1000 that
// loss alone dropped them all. A limit that refills drops by time, not by kind: the copies of
// other requests that server 1 lost while the absence's copies went out count against it, so
// that a spell in which server 1 answered little never reads as a filtering NAT.
bool AbsentWhileServer1Answers(const RunState &run, const ReportRequest &request)
{
    const ReportExchange &exchange = *run.exchange;
    if (!request.absent || request.copies == 0 ||
        2 * request.copies <
            AbsenceCopies(exchange.copiesLost, exchange.copiesAnswered, request.absenceCopies) ||
        !Server1AnsweredAfter(run, request.sentAtMs[request.copies - 1]))
        return false;
    uint32_t lost = 0, answered = 0;
    LossDuring(run, request, &lost, &answered);
    return lost == 0 || (answered > 0 && 2 * request.copies >=
                                             AbsenceCopies(lost, answered, request.absenceCopies));
}

// Server 1 answered, then left a map request unanswered through copies enough to prove the
// silence, and answered nothing sent after it.
bool Server1Stopped(const RunState &run)
{
    if (!Server1Answered(run))
        return false;
    const int proof = AbsenceCopies(run.exchange->copiesLost, run.exchange->copiesAnswered,
                                    REPORT_ABSENCE_COPIES);
    for (int i = 0; i < run.exchange->requestCount; ++i) {
        const ReportRequest &request = run.exchange->requests[i];
        if (request.kind == NAT_CMD_MAP_REQ && !request.answered && !request.refused &&
            request.copies >= proof && ToServer1(run, request) &&
            !Server1AnsweredAfter(run, request.sentAtMs[0]))
            return true;
    }
    return false;
}

bool MappingSettled(const RunState &run)
{
    return Settled(run, run.primaryInfo, true) && Settled(run, run.primaryMap, true) &&
           Settled(run, run.server2Map, true) && run.laterStarted &&
           Settled(run, run.otherPortMap, false) && Settled(run, run.otherAddressMap, false);
}

bool FilteringSettled(const RunState &run)
{
    return Settled(run, run.otherAddressPathMap, true) &&
           Settled(run, run.otherPortPathMap, true) && run.otherSettled &&
           Settled(run, run.otherAddressChange, false) && Settled(run, run.otherPortChange, false);
}

bool AllocationSettled(const RunState &run)
{
    for (int i = 0; i < run.exchange->requestCount; ++i) {
        const ReportRequest &request = run.exchange->requests[i];
        if ((request.kind == NAT_CMD_MAP_REQ || request.kind == NAT_CMD_MAP_INFO_REQ) &&
            !request.sample && !RequestDone(request) &&
            run.exchange->sockets[request.socket].sock != ZEP_INVALID_SOCKET)
            return false;
    }
    return MappingSettled(run);
}

enum class HairpinTarget { Pending, None, Ready };

// The hairpin datagram goes to the hairpin socket's public endpoint as A:P saw it, and only once
// server 2 has seen the mapping socket on that same public address: server 1 alone cannot make
// the host send it anywhere else.
HairpinTarget HairpinTargetOf(const RunState &run)
{
    if (!Answered(run, run.hairpinMap))
        return Settled(run, run.hairpinMap, true) ? HairpinTarget::None : HairpinTarget::Pending;
    const ReportRequest &server2 = run.exchange->requests[run.server2Map];
    if (!server2.answered)
        return RequestDone(server2) ? HairpinTarget::None : HairpinTarget::Pending;
    return ReportSameAddress(server2.mapped, run.exchange->requests[run.hairpinMap].mapped)
               ? HairpinTarget::Ready
               : HairpinTarget::None;
}

bool HairpinSettled(const RunState &run)
{
    const bool willStart = HairpinTargetOf(run) != HairpinTarget::None;
    return Settled(run, run.hairpinMap, true) && (run.hairpin >= 0 || run.laterStarted) &&
           Settled(run, run.hairpin, willStart);
}

void StartHairpin(RunState *run)
{
    if (run->hairpin >= 0 || !run->laterStarted || HairpinTargetOf(*run) != HairpinTarget::Ready)
        return;
    // Sent once the mapping socket's later requests have left, so that whatever mapping the
    // datagram makes comes after every mapping the allocation test reads.
    const NatReportEndpoint &mapped = run->exchange->requests[run->hairpinMap].mapped;
    ZEP_Inet_Addr own;
    if (!ReportAddrOf(run->targets.family, mapped, &own))
        return;
    run->hairpin = Start(run, NATREPORT_TEST_HAIRPIN, run->hairpinSocket, run->hairpinSocket,
                         REPORT_KIND_HAIRPIN, own, NatReportEndpoint(), REPORT_ABSENCE_COPIES);
}

// ---------------------------------------------------------------------------------------------
// Verdicts.

NatReportEndpoint PrimaryMapped(const RunState &run)
{
    for (int index : {run.primaryMap, run.primaryInfo})
        if (Answered(run, index))
            return run.exchange->requests[index].mapped;
    return NatReportEndpoint();
}

NatReportEndpoint MappedOf(const RunState &run, int index)
{
    return Answered(run, index) ? run.exchange->requests[index].mapped : NatReportEndpoint();
}

void DecideMappingAndServers(RunState *run)
{
    NatReport *report = run->report;
    MappingObservation observation = {};
    observation.local = run->exchange->sockets[run->mapSocket].local;
    observation.viaPrimary = PrimaryMapped(*run);
    observation.viaOtherPort = MappedOf(*run, run->otherPortMap);
    observation.viaOtherAddress = MappedOf(*run, run->otherAddressMap);
    observation.viaServer2 = MappedOf(*run, run->server2Map);
    observation.askedOtherPort = run->otherPortMap >= 0;
    observation.askedOtherAddress = run->otherAddressMap >= 0;
    observation.askedServer2 = true;
    const NatReportEndpoint &server2 = run->targets.server2Endpoint;
    observation.server2Distinct = !ReportSameAddress(server2, run->targets.server1Endpoint) &&
                                  !ReportSameAddress(server2, run->otherAddress);
    report->mapping = DecideMapping(observation);
    report->publicEndpoint = observation.viaPrimary;
    report->localEndpoint = observation.local;
}

void DecideFilteringVerdict(RunState *run)
{
    FilteringObservation observation = {};
    observation.otherAddressPath = Answered(*run, run->otherAddressPathMap);
    observation.otherPortPath = Answered(*run, run->otherPortPathMap);
    if (const ReportRequest *change = Request(*run, run->otherAddressChange)) {
        observation.otherAddressAnswered = change->answered;
        observation.otherAddressAbsent = AbsentWhileServer1Answers(*run, *change);
        run->absenceWithdrawn |= change->absent && !observation.otherAddressAbsent;
    }
    if (const ReportRequest *change = Request(*run, run->otherPortChange)) {
        observation.otherPortAnswered = change->answered;
        observation.otherPortAbsent = AbsentWhileServer1Answers(*run, *change);
        run->absenceWithdrawn |= change->absent && !observation.otherPortAbsent;
    }
    run->report->filtering = DecideFiltering(observation);
}

void DecideAllocationVerdict(RunState *run)
{
    // Every distinct mapping the report's sockets got from map requests, in the order they were
    // made.
    AllocationSample samples[REPORT_MAX_REQUESTS];
    uint64_t orders[REPORT_MAX_REQUESTS];
    int count = 0;
    const ReportExchange *exchange = run->exchange;
    for (int i = 0; i < exchange->requestCount; ++i) {
        const ReportRequest &request = exchange->requests[i];
        if (!request.answered ||
            (request.kind != NAT_CMD_MAP_REQ && request.kind != NAT_CMD_MAP_INFO_REQ))
            continue;
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j) {
            const ReportRequest &earlier = exchange->requests[j];
            seen = earlier.answered && earlier.socket == request.socket &&
                   (earlier.kind == NAT_CMD_MAP_REQ || earlier.kind == NAT_CMD_MAP_INFO_REQ) &&
                   ReportSameEndpoint(earlier.mapped, request.mapped);
        }
        if (seen)
            continue;
        // Insertion by the order of the first copy keeps the samples in the order of the NAT's
        // allocations.
        int at = count++;
        while (at > 0 && orders[at - 1] > request.order) {
            samples[at] = samples[at - 1];
            orders[at] = orders[at - 1];
            --at;
        }
        samples[at] = {exchange->sockets[request.socket].local.port, request.mapped.port};
        orders[at] = request.order;
    }
    // Each socket and destination the run sent to is a flow of its own through the NAT.
    int flows = 0;
    for (int i = 0; i < exchange->requestCount; ++i) {
        const ReportRequest &request = exchange->requests[i];
        if (request.copies == 0)
            continue;
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j) {
            const ReportRequest &earlier = exchange->requests[j];
            seen = earlier.copies > 0 && earlier.socket == request.socket &&
                   ReportSameEndpoint(earlier.destinationEndpoint, request.destinationEndpoint);
        }
        flows += seen ? 0 : 1;
    }
    const AllocationVerdict verdict = DecideAllocation(samples, count, flows);
    NatReport *report = run->report;
    report->portPreserving = verdict.portPreserving;
    report->portParity = verdict.portParity;
    report->allocation = verdict.allocation;
    report->deltaKnown = verdict.deltaKnown;
    report->delta = verdict.delta;
}

// The servers saw this host on different public addresses, so the hairpin datagram had nowhere
// to go that both agree on.
void WarnHairpinUnsent(RunState *run)
{
    const NatReportEndpoint server1 = MappedOf(*run, run->hairpinMap);
    const NatReportEndpoint server2 = MappedOf(*run, run->server2Map);
    if (!server1.known || !server2.known || ReportSameAddress(server1, server2))
        return;
    char text[NATREPORT_WARNING_SIZE];
    snprintf(text, sizeof text,
             "servers 1 and 2 saw different public addresses (%.45s, %.45s): the hairpin datagram "
             "was not sent",
             server1.address, server2.address);
    AddWarning(run->report, NATREPORT_WARN_OTHER, text);
}

void DecideHairpinVerdict(RunState *run)
{
    NatReport *report = run->report;
    report->hairpinFromMappingSocket = true;
    snprintf(report->hairpinWhy, sizeof report->hairpinWhy, "%s", kHairpinWhy);
    if (run->hairpin < 0) {
        WarnHairpinUnsent(run);
        return;
    }
    const ReportRequest *hairpin = &run->exchange->requests[run->hairpin];
    if (hairpin->answered) {
        report->hairpinning = NATREPORT_YES;
        const NatReportEndpoint &mapped = run->exchange->requests[run->hairpinMap].mapped;
        const NatReportEndpoint &local = run->exchange->sockets[run->hairpinSocket].local;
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

bool AnyAnswered(const RunState &run)
{
    for (int i = 0; i < run.exchange->requestCount; ++i)
        if (run.exchange->requests[i].answered)
            return true;
    return false;
}

// No socket had an answer from A:P, and the mapping socket's plain map to it was given up after
// copies enough to prove its absence: many requests leaving at once prove nothing.
bool PrimarySilent(const RunState &run)
{
    for (int i = 0; i < run.exchange->requestCount; ++i) {
        const ReportRequest &request = run.exchange->requests[i];
        if (request.kind != REPORT_KIND_HAIRPIN && request.answered &&
            ReportSameEndpoint(request.destinationEndpoint, run.targets.server1Endpoint))
            return false;
    }
    const ReportRequest *primary = Request(run, run.primaryMap);
    return primary != nullptr && primary->absent;
}

// Some answer to the mapping socket showed another endpoint than its local one.
bool Translated(const RunState &run)
{
    const NatReportEndpoint &local = run.exchange->sockets[run.mapSocket].local;
    for (int index : {run.otherPortMap, run.otherAddressMap, run.server2Map}) {
        const NatReportEndpoint mapped = MappedOf(run, index);
        if (mapped.known && !ReportSameEndpoint(mapped, local))
            return true;
    }
    return false;
}

void DecideDerived(RunState *run)
{
    NatReport *report = run->report;
    ClassicObservation classic = {};
    const NatReportEndpoint primary = PrimaryMapped(*run);
    const NatReportEndpoint server2 = MappedOf(*run, run->server2Map);
    classic.primaryAnswered = primary.known;
    classic.primarySilent = PrimarySilent(*run);
    classic.anyAnswered = AnyAnswered(*run);
    classic.behindNat = !ReportSameEndpoint(primary, run->exchange->sockets[run->mapSocket].local);
    classic.mapping = report->mapping;
    classic.filtering = report->filtering;
    classic.server2Answered = server2.known;
    classic.server2Absent = run->exchange->requests[run->server2Map].absent;
    classic.server2Differs = server2.known && !ReportSameEndpoint(server2, primary);
    report->natType = DecideClassicType(classic);
    P2pObservation p2p = {};
    p2p.mapping = report->mapping;
    p2p.filtering = report->filtering;
    p2p.allocation = report->allocation;
    p2p.doubleNat = report->doubleNat;
    p2p.cgnat = report->cgnat;
    p2p.blocked = report->natType == 7;
    p2p.behindNat = primary.known && classic.behindNat;
    p2p.untranslated = primary.known && !classic.behindNat && !Translated(*run);
    // Only what left a verdict open is named.
    p2p.server2Missing = !server2.known && report->mapping == NATREPORT_MAPPING_UNKNOWN;
    p2p.alternateMissing = Server1Answered(*run) && !run->otherAddress.known &&
                           report->filtering == NATREPORT_FILTERING_UNKNOWN;
    report->p2p = DecideP2p(p2p, report->p2pExplanation, sizeof report->p2pExplanation);
}

// Says that a server never answered, and whether the system reported that nothing listens there.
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
    AddWarning(report, refused ? unreachable : silent, text);
}

// Once: server 1 stopped answering mid-run, or answered only part of what it was sent, which says
// nothing about the NAT.
void WarnStopped(RunState *run)
{
    if (run->stoppedWarned || (!Server1Stopped(*run) && !run->absenceWithdrawn))
        return;
    run->stoppedWarned = true;
    char text[NATREPORT_WARNING_SIZE];
    snprintf(text, sizeof text,
             "server 1 (%.45s port %u) stopped answering, or answered only some requests, "
             "mid-run (possibly rate limited): what rests on its silence is unknown",
             run->targets.server1Endpoint.address, run->targets.server1Endpoint.port);
    AddWarning(run->report, NATREPORT_WARN_SERVER1_STOPPED, text);
}

void ServerWarnings(RunState *run)
{
    NatReport *report = run->report;
    bool refused = false;
    const int server1Requests[] = {run->primaryInfo, run->primaryMap};
    for (int index : server1Requests)
        refused |= run->exchange->requests[index].refused;
    if (!Server1Answered(*run))
        WarnUnanswered(report, 1, run->targets.server1Endpoint, refused);
    WarnStopped(run);
    const ReportRequest &server2 = run->exchange->requests[run->server2Map];
    if (!server2.answered)
        WarnUnanswered(report, 2, run->targets.server2Endpoint, server2.refused);
}

void Conclude(RunState *run, int test, const char *text)
{
    if (run->concluded[test])
        return;
    run->concluded[test] = true;
    Emit(run, NATREPORT_EVENT_CONCLUDED, test, -1, nullptr, nullptr, nullptr, text);
}

void ConcludeMain(RunState *run, bool budgetOut)
{
    NatReport *report = run->report;
    char text[NATREPORT_WARNING_SIZE];
    DecideMappingAndServers(run);
    DecideFilteringVerdict(run);
    DecideAllocationVerdict(run);
    DecideHairpinVerdict(run);
    if (budgetOut) {
        snprintf(text, sizeof text, "the budget of %u ms ran out before every test concluded",
                 unsigned(run->deadlineMs - run->startMs));
        AddWarning(report, NATREPORT_WARN_BUDGET, text);
    }
    snprintf(text, sizeof text, "server 1 other address %s port %u",
             run->otherAddress.known ? run->otherAddress.address : "unknown", run->otherPort);
    Conclude(run, NATREPORT_TEST_SERVERS, text);
    snprintf(text, sizeof text, "mapping %s, public %s port %u",
             NatReport_MappingName(report->mapping),
             report->publicEndpoint.known ? report->publicEndpoint.address : "unknown",
             report->publicEndpoint.port);
    Conclude(run, NATREPORT_TEST_MAPPING, text);
    snprintf(text, sizeof text, "filtering %s", NatReport_FilteringName(report->filtering));
    Conclude(run, NATREPORT_TEST_FILTERING, text);
    snprintf(text, sizeof text, "allocation %s", NatReport_AllocationName(report->allocation));
    Conclude(run, NATREPORT_TEST_ALLOCATION, text);
    snprintf(text, sizeof text, "hairpinning %s",
             report->hairpinning == NATREPORT_YES  ? "yes"
             : report->hairpinning == NATREPORT_NO ? "no"
                                                   : "unknown");
    Conclude(run, NATREPORT_TEST_HAIRPIN, text);
    ServerWarnings(run);
}

// ---------------------------------------------------------------------------------------------
// The lifetime test.

void OpenLifetimeSlot(RunState *run, LifetimeSlot *slot, uint32_t waitS)
{
    memset(slot, 0, sizeof *slot);
    slot->waitS = waitS;
    slot->askSocket = -1;
    slot->askRequest = -1;
    slot->proofRequest = -1;
    slot->heard = NATREPORT_UNKNOWN;
    slot->idleSocket = ExchangeAddSocket(run->exchange, NATREPORT_TEST_LIFETIME, run->targets.local,
                                         run->targets.wildcard, run->targets.server1);
    slot->mapRequest =
        slot->idleSocket >= 0 ? MapPrimary(run, NATREPORT_TEST_LIFETIME, slot->idleSocket) : -1;
    slot->done = slot->mapRequest < 0;
}

void EndSlot(RunState *run, LifetimeSlot *slot)
{
    slot->done = true;
    if (slot->askSocket >= 0)
        ExchangeCloseSocket(run->exchange, slot->askSocket);
    if (slot->idleSocket >= 0)
        ExchangeCloseSocket(run->exchange, slot->idleSocket);
}

// Asks A:P, from a fresh socket, to answer to the idle socket's public port; the idle socket
// hears it only while its mapping and filter entry live. The asking socket asks A:P for its own
// mapping too: a silent ask counts as an expired mapping only when that answer came, and is
// unknown otherwise.
void StepSlot(RunState *run, LifetimeSlot *slot, uint64_t nowMs)
{
    if (slot->done)
        return;
    const ReportRequest &map = run->exchange->requests[slot->mapRequest];
    if (!map.answered) {
        if (RequestDone(map))
            EndSlot(run, slot);
        return;
    }
    const uint64_t idleSince = map.sentAtMs[map.copies - 1];
    if (slot->dueMs == 0)
        slot->dueMs = idleSince + uint64_t(slot->waitS) * 1000;
    if (slot->askRequest < 0) {
        // The control waits for the mapping test's later requests, like the hairpin datagram,
        // but no longer than the main tests run.
        if (nowMs < slot->dueMs || (slot->waitS == 0 && !run->laterStarted && !run->mainDone))
            return;
        slot->askSocket =
            ExchangeAddSocket(run->exchange, NATREPORT_TEST_LIFETIME, run->targets.local,
                              run->targets.wildcard, run->targets.server1);
        uint32_t gap = ExchangeRto(*run->exchange, run->targets.server1Endpoint);
        gap = gap < kAskMinGapMs ? kAskMinGapMs : gap > kAskMaxGapMs ? kAskMaxGapMs : gap;
        if (slot->askSocket >= 0) {
            slot->askRequest =
                Start(run, NATREPORT_TEST_LIFETIME, slot->askSocket, slot->idleSocket,
                      NAT_CMD_ANSWER_TO_PORT_REQ, run->targets.server1,
                      run->targets.server1Endpoint, kAskCopies, map.mapped.port, gap);
            slot->proofRequest = Start(run, NATREPORT_TEST_LIFETIME, slot->askSocket,
                                       slot->askSocket, NAT_CMD_MAP_REQ, run->targets.server1,
                                       run->targets.server1Endpoint, 0, 0, gap);
        }
        if (slot->askRequest < 0 || slot->proofRequest < 0) {
            EndSlot(run, slot);
            return;
        }
        // To the nearest second, the unit of the result.
        slot->actualS = uint32_t((nowMs - idleSince + 500) / 1000);
        return;
    }
    const ReportRequest &ask = run->exchange->requests[slot->askRequest];
    const ReportRequest &proof = run->exchange->requests[slot->proofRequest];
    if (ask.answered) {
        slot->heard = NATREPORT_YES;
    } else if (!RequestDone(ask) || (ask.absent && !RequestDone(proof))) {
        return;
    } else {
        slot->heard = ask.absent && proof.answered ? NATREPORT_NO : NATREPORT_UNKNOWN;
    }
    EndSlot(run, slot);
}

void StartLifetime(RunState *run)
{
    uint32_t waits[REPORT_MAX_LIFETIME_WAITS];
    run->slotCount = LifetimeWaits(run->options->lifetimeMaxS, waits);
    run->lifetimeEndMs =
        ReportNowMs() + uint64_t(run->options->lifetimeMaxS) * 1000 + kLifetimeTailMs;
    OpenLifetimeSlot(run, &run->control, 0);
    for (int i = 0; i < run->slotCount; ++i)
        OpenLifetimeSlot(run, &run->slots[i], waits[i]);
}

void FinishLifetime(RunState *run)
{
    NatReport *report = run->report;
    // A slot still open at the end of the test is unknown.
    if (!run->control.done)
        EndSlot(run, &run->control);
    for (int i = 0; i < run->slotCount; ++i)
        if (!run->slots[i].done)
            EndSlot(run, &run->slots[i]);
    // The control counts as a wait of 0 s. A wait that was heard proves the wait scheduled; one
    // that was not bounds the lifetime by the idle time it really had. A control that went
    // unheard on a proven path shows a server that does not answer to other ports; one that was
    // inconclusive leaves the other waits to tell, and any of them heard shows that it does.
    const bool refused = run->control.heard == NATREPORT_NO;
    uint32_t waits[REPORT_MAX_LIFETIME_WAITS + 1] = {0};
    int heard[REPORT_MAX_LIFETIME_WAITS + 1] = {run->control.heard};
    for (int i = 0; i < run->slotCount; ++i) {
        heard[i + 1] = !refused ? run->slots[i].heard : NATREPORT_UNKNOWN;
        waits[i + 1] = heard[i + 1] == NATREPORT_NO ? run->slots[i].actualS : run->slots[i].waitS;
    }
    const LifetimeVerdict verdict = DecideLifetime(waits, heard, run->slotCount + 1);
    report->lifetimeMinS = verdict.minS;
    report->lifetimeMaxS = verdict.maxS;
    report->keepaliveS = verdict.keepaliveS;
    char text[NATREPORT_WARNING_SIZE];
    if (refused) {
        AddWarning(report, NATREPORT_WARN_OTHER,
                   "server 1 did not answer to another port of this host: the mapping "
                   "lifetime cannot be measured");
        snprintf(text, sizeof text, "lifetime unknown");
    } else if (verdict.minS < 0) {
        snprintf(text, sizeof text, "lifetime unknown");
    } else if (verdict.maxS < 0) {
        snprintf(text, sizeof text,
                 "the mapping outlived %d s: no refresh needed below %d s; measure longer to "
                 "learn its timeout",
                 int(verdict.minS), int(verdict.minS));
    } else {
        snprintf(text, sizeof text, "the mapping lives %d to %d s; keepalive every %d s",
                 int(verdict.minS), int(verdict.maxS), int(verdict.keepaliveS));
    }
    WarnStopped(run);
    Conclude(run, NATREPORT_TEST_LIFETIME, text);
}

// Steps every slot; true while any is pending and the test's end has not come.
bool StepLifetime(RunState *run, uint64_t nowMs, uint64_t *nextMs)
{
    StepSlot(run, &run->control, nowMs);
    if ((run->control.done && run->control.heard == NATREPORT_NO) || nowMs >= run->lifetimeEndMs) {
        FinishLifetime(run);
        return false;
    }
    bool pending = !run->control.done;
    for (int i = 0; i < run->slotCount; ++i) {
        LifetimeSlot &slot = run->slots[i];
        StepSlot(run, &slot, nowMs);
        if (slot.done)
            continue;
        pending = true;
        if (slot.askRequest < 0 && slot.dueMs > nowMs && slot.dueMs < *nextMs)
            *nextMs = slot.dueMs;
    }
    if (!pending)
        FinishLifetime(run);
    else if (run->lifetimeEndMs < *nextMs)
        *nextMs = run->lifetimeEndMs;
    return pending;
}

void EmitWaiting(RunState *run, uint64_t nowMs)
{
    if (nowMs - run->lastWaitingMs < kWaitingEventMs)
        return;
    run->lastWaitingMs = nowMs;
    uint64_t next = UINT64_MAX;
    uint32_t waitS = 0;
    for (int i = 0; i < run->slotCount; ++i) {
        const LifetimeSlot &slot = run->slots[i];
        if (!slot.done && slot.askRequest < 0 && slot.dueMs != 0 && slot.dueMs < next) {
            next = slot.dueMs;
            waitS = slot.waitS;
        }
    }
    if (next == UINT64_MAX)
        return;
    char text[NATREPORT_WARNING_SIZE];
    snprintf(text, sizeof text, "waiting %u s more, until a mapping has been idle for %u s",
             unsigned(next > nowMs ? (next - nowMs + 999) / 1000 : 0), unsigned(waitS));
    Emit(run, NATREPORT_EVENT_WAITING, NATREPORT_TEST_LIFETIME, -1, nullptr, nullptr, nullptr,
         text);
}

// ---------------------------------------------------------------------------------------------
// NAT layers.

#ifdef NATREPORT_HAVE_LAYERS
// The layers' events pass here, so that they see the cancel handle as the tests' events do.
int OnLayersEvent(void *context, const NatReportEvent *event)
{
    const NatReportOptions *options = static_cast<const RunState *>(context)->options;
    if (ReportCancelRequested(options->cancel))
        return 1;
    return options->onEvent != nullptr ? options->onEvent(options->context, event) : 0;
}
#endif

void RunLayers(RunState *run)
{
    NatReport *report = run->report;
    const NatReportOptions *options = run->options;
    if (!options->hops && !options->gateway)
        return;
#ifdef NATREPORT_HAVE_LAYERS
    NatLayersRequest request = {};
    request.family = run->targets.family;
    request.local = run->targets.local;
    request.server1 = run->targets.server1;
    request.publicEndpoint = report->publicEndpoint;
    request.mapping = report->mapping;
    request.hops = options->hops;
    request.gateway = options->gateway;
    const uint64_t now = ReportNowMs();
    const uint64_t left = run->deadlineMs > now ? run->deadlineMs - now : 0;
    const uint64_t layersNow = NatLayersNowMs();
    request.deadlineMs = layersNow + left;
    request.startMs = layersNow - (now - run->startMs);
    request.onEvent = &OnLayersEvent;
    request.context = run;
    // A silent hop or gateway is judged by its absence like any other answer; the layers cap
    // the counts.
    const ReportExchange &exchange = *run->exchange;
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
        AddWarning(report, result->warningCodes[i], result->warnings[i]);
    if (result->cancelled)
        run->exchange->cancelled = true;
    delete result;
#else
    if (options->gateway)
        AddWarning(report, NATREPORT_WARN_GATEWAY_UNSUPPORTED,
                   "built without the NAT layer tests: the gateway was not asked");
#endif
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
    report->natType = -1;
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
    return MappingSettled(run) && FilteringSettled(run) && AllocationSettled(run) &&
           HairpinSettled(run);
}

void CloseMainSockets(RunState *run)
{
    const int sockets[] = {run->mapSocket,      run->otherAddressSocket, run->otherPortSocket,
                           run->hairpinSocket,  run->extraSockets[0],    run->extraSockets[1],
                           run->extraSockets[2]};
    for (int socket : sockets)
        ExchangeCloseSocket(run->exchange, socket);
}

int OpenMain(RunState *run)
{
    const int test[] = {NATREPORT_TEST_MAPPING,    NATREPORT_TEST_FILTERING,
                        NATREPORT_TEST_FILTERING,  NATREPORT_TEST_HAIRPIN,
                        NATREPORT_TEST_ALLOCATION, NATREPORT_TEST_ALLOCATION,
                        NATREPORT_TEST_ALLOCATION};
    int *sockets[] = {&run->mapSocket,      &run->otherAddressSocket, &run->otherPortSocket,
                      &run->hairpinSocket,  &run->extraSockets[0],    &run->extraSockets[1],
                      &run->extraSockets[2]};
    // Only the mapping socket takes the caller's port: the others must be sockets of their own,
    // each with its own mapping, to see how the NAT filters and allocates.
    ZEP_Inet_Addr withPort;
    const ZEP_Inet_Addr *mappingLocal = &run->targets.local;
    if (run->options->localPort != 0) {
        char address[NATREPORT_ADDRESS_SIZE];
        int ignored = 0;
        if (ZEP_AddrToString(&run->targets.local, address, sizeof address, &ignored) != 0 ||
            !ReportNumericAddr(run->targets.family, address, run->options->localPort, &withPort))
            return NATREPORT_ERR_LOCAL_ADDRESS;
        mappingLocal = &withPort;
    }
    for (size_t i = 0; i < sizeof test / sizeof test[0]; ++i) {
        *sockets[i] =
            ExchangeAddSocket(run->exchange, test[i], i == 0 ? *mappingLocal : run->targets.local,
                              run->targets.wildcard, run->targets.server1);
        if (*sockets[i] < 0)
            return NATREPORT_ERR_SOCKET;
    }
    return NATREPORT_OK;
}

void StartMain(RunState *run)
{
    // The mapping socket learns server 1's other address (map-info) and asks the plain map too,
    // so that a server without the extended kinds still answers; both go to A:P, one mapping.
    run->primaryInfo =
        Start(run, NATREPORT_TEST_SERVERS, run->mapSocket, run->mapSocket, NAT_CMD_MAP_INFO_REQ,
              run->targets.server1, run->targets.server1Endpoint, 0);
    // The plain map is judged by its absence too: A:P's silence (the classic "blocked" and
    // "undetermined") rests on one request's copies spread over time, like any other absence.
    run->primaryMap =
        Start(run, NATREPORT_TEST_MAPPING, run->mapSocket, run->mapSocket, NAT_CMD_MAP_REQ,
              run->targets.server1, run->targets.server1Endpoint, REPORT_ABSENCE_COPIES);
    // Server 2's silence tells the classic codes apart, so it is judged by its absence.
    run->server2Map =
        Start(run, NATREPORT_TEST_MAPPING, run->mapSocket, run->mapSocket, NAT_CMD_MAP_REQ,
              run->targets.server2, run->targets.server2Endpoint, REPORT_ABSENCE_COPIES);
    // Each filtering socket proves its path with a map answer from A:P; its change request
    // follows once B and Q are known.
    run->otherAddressPathMap = MapPrimary(run, NATREPORT_TEST_FILTERING, run->otherAddressSocket);
    run->otherPortPathMap = MapPrimary(run, NATREPORT_TEST_FILTERING, run->otherPortSocket);
    run->hairpinMap = MapPrimary(run, NATREPORT_TEST_HAIRPIN, run->hairpinSocket);
    for (int i = 0; i < kExtraSockets; ++i)
        run->extraMaps[i] = MapPrimary(run, NATREPORT_TEST_ALLOCATION, run->extraSockets[i]);
    for (int i = 0; i < kExtraSockets * kLossSamplesPerSocket; ++i) {
        const int sample =
            MapPrimary(run, NATREPORT_TEST_ALLOCATION, run->extraSockets[i % kExtraSockets]);
        if (sample >= 0)
            run->exchange->requests[sample].sample = true;
    }
}

// Whether the run is cancelled, through the callback or the handle.
bool Cancelled(RunState *run)
{
    if (ReportCancelRequested(run->options->cancel))
        run->exchange->cancelled = true;
    return run->exchange->cancelled;
}

int RunReport(RunState *run)
{
    const int tests[] = {NATREPORT_TEST_SERVERS, NATREPORT_TEST_MAPPING, NATREPORT_TEST_FILTERING,
                         NATREPORT_TEST_ALLOCATION, NATREPORT_TEST_HAIRPIN};
    for (int test : tests)
        Emit(run, NATREPORT_EVENT_TEST_STARTED, test, -1, nullptr, nullptr, nullptr,
             NatReport_TestName(test));
    if (run->lifetime)
        Emit(run, NATREPORT_EVENT_TEST_STARTED, NATREPORT_TEST_LIFETIME, -1, nullptr, nullptr,
             nullptr, NatReport_TestName(NATREPORT_TEST_LIFETIME));
    if (run->exchange->cancelled)
        return NATREPORT_ERR_CANCELLED;

    const int opened = OpenMain(run);
    if (opened != NATREPORT_OK)
        return opened;
    StartMain(run);
    if (run->lifetime)
        StartLifetime(run);

    bool lifetimePending = run->lifetime;
    while (!Cancelled(run)) {
        const uint64_t now = ReportNowMs();
        if (!run->mainDone) {
            if (SettleOther(run) == NATREPORT_ERR_SAME_SERVER)
                return NATREPORT_ERR_SAME_SERVER;
            StartLaterMaps(run);
            StartHairpin(run);
            const bool settled = MainSettled(*run);
            if (settled || now >= run->testsDeadlineMs) {
                run->mainDone = true;
                CloseMainSockets(run);
                ConcludeMain(run, !settled);
                if (run->exchange->cancelled)
                    break;
                RunLayers(run);
                if (run->exchange->cancelled)
                    break;
                DecideDerived(run);
                run->derived = true;
                continue;
            }
        }
        uint64_t next = ExchangeTick(run->exchange, now);
        if (lifetimePending)
            lifetimePending = StepLifetime(run, now, &next);
        if (run->mainDone && !lifetimePending)
            break;
        if (!run->mainDone && run->testsDeadlineMs < next)
            next = run->testsDeadlineMs;
        if (run->mainDone) {
            EmitWaiting(run, now);
            if (now + kWaitingEventMs < next)
                next = now + kWaitingEventMs;
        }
        if (run->options->cancel != nullptr && now + kCancelPollMs < next)
            next = now + kCancelPollMs;
        if (!run->exchange->cancelled && next > now)
            ExchangeWait(run->exchange, next);
    }
    if (run->exchange->cancelled) {
        // What concluded before the cancel stays; the rest is unknown.
        if (!run->mainDone) {
            DecideMappingAndServers(run);
            DecideFilteringVerdict(run);
            DecideAllocationVerdict(run);
            DecideHairpinVerdict(run);
        }
        if (!run->derived)
            DecideDerived(run);
        return run->exchange->randomFailed ? NATREPORT_ERR_RUNTIME : NATREPORT_ERR_CANCELLED;
    }
    return NATREPORT_OK;
}

} // namespace

int NatReport_RunSized(const NatReportOptions *options, NatReport *report, size_t reportSize)
{
    if (report == nullptr)
        return NATREPORT_ERR_MISSING_ARG;
    if (!ReportRecordSizeKnown(reportSize))
        return NATREPORT_ERR_SIZE;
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
    const int resolved = ReportResolveTargets(options->localAddr, options->server1, options->port1,
                                              options->server2, options->port2, &run->targets);
    if (resolved != NATREPORT_OK)
        return resolved;
    report->server1 = run->targets.server1Endpoint;
    report->server2 = run->targets.server2Endpoint;
    if (ReportSameServer(report->server1, NatReportEndpoint(), 0, report->server2)) {
        AddWarning(report, NATREPORT_WARN_OTHER, "server 2 is server 1: give a server of its own");
        return Fail(report, NATREPORT_ERR_SAME_SERVER);
    }

    ExchangeInit(exchange, run->targets.family);
    exchange->onEvent = &OnExchangeEvent;
    exchange->context = run;
    run->options = options;
    run->report = report;
    run->exchange = exchange;
    run->startMs = ReportNowMs();
    run->deadlineMs =
        run->startMs + (options->budgetMs != 0 ? options->budgetMs : NATREPORT_DEFAULT_BUDGET_MS);
    run->testsDeadlineMs = run->deadlineMs;
#ifdef NATREPORT_HAVE_LAYERS
    // The NAT layers get a third of the budget at least, however long a silent server keeps the
    // tests waiting.
    if (options->hops || options->gateway)
        run->testsDeadlineMs = run->deadlineMs - (run->deadlineMs - run->startMs) / 3;
#endif
    run->lifetime = options->lifetimeMaxS > 0;
    run->primaryInfo = run->primaryMap = run->server2Map = -1;
    run->otherPortMap = run->otherAddressMap = -1;
    run->otherAddressPathMap = run->otherAddressChange = -1;
    run->otherPortPathMap = run->otherPortChange = -1;
    run->hairpinMap = run->hairpin = -1;
    for (int i = 0; i < kExtraSockets; ++i)
        run->extraSockets[i] = run->extraMaps[i] = -1;
    run->mapSocket = run->otherAddressSocket = run->otherPortSocket = run->hairpinSocket = -1;

    const int result = RunReport(run);
    for (int i = 0; i < exchange->requestCount; ++i)
        FillProbe(run, i);
    report->elapsedMs = Elapsed(*run);
    if (result != NATREPORT_OK && result != NATREPORT_ERR_CANCELLED)
        return Fail(report, result);
    return result;
}
