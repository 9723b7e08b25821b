// The lifetime test: mappings left idle for each wait, then asked from a fresh socket whether
// A:P's answer to their public port still gets in; a control asked at once shows that server 1
// answers to another port at all.
#include <stdio.h>
#include <string.h>

#include "report/tests.h"

namespace {

// The test ends this long after its longest wait: its last ask and the map request that proves
// the asking path have this long to be settled, and what is not settled then is unknown.
constexpr uint64_t kTailMs = 2000;
// Copies of an ask, at least, before its silence may read as an expired mapping; they leave at
// the round-trip timeout, within these bounds, and closer together when the loss asks for so
// many that they would not all leave within the first half of the tail: the last must have its
// timeout to come back before the test ends.
constexpr int kAskCopies = 6;
constexpr uint32_t kAskMinGapMs = 50;
constexpr uint32_t kAskMaxGapMs = 200;
constexpr uint64_t kAskSpanMs = kTailMs / 2;

uint32_t AskGap(const ReportExchange &exchange, const NatReportEndpoint &server1)
{
    uint32_t gap = ExchangeRto(exchange, server1);
    gap = gap < kAskMinGapMs ? kAskMinGapMs : gap > kAskMaxGapMs ? kAskMaxGapMs : gap;
    const int copies = AbsenceCopies(exchange.copiesLost, exchange.copiesAnswered, kAskCopies);
    const uint32_t fit = uint32_t(kAskSpanMs / uint64_t(copies));
    return gap < fit ? gap : fit;
}

void OpenSlot(ReportContext *context, LifetimeSlot *slot, uint32_t waitS)
{
    memset(slot, 0, sizeof *slot);
    slot->waitS = waitS;
    slot->askSocket = -1;
    slot->askRequest = -1;
    slot->proofRequest = -1;
    slot->heard = NATREPORT_UNKNOWN;
    slot->idleSocket = ContextAddSocket(context, NATREPORT_TEST_LIFETIME);
    slot->mapRequest = slot->idleSocket >= 0
                           ? ContextMapPrimary(context, NATREPORT_TEST_LIFETIME, slot->idleSocket)
                           : -1;
    slot->done = slot->mapRequest < 0;
}

void EndSlot(ReportContext *context, LifetimeSlot *slot)
{
    slot->done = true;
    if (slot->askSocket >= 0)
        ExchangeCloseSocket(context->exchange, slot->askSocket);
    if (slot->idleSocket >= 0)
        ExchangeCloseSocket(context->exchange, slot->idleSocket);
}

// Asks A:P, from a fresh socket, to answer to the idle socket's public port; the idle socket
// hears it only while its mapping and filter entry live. The asking socket asks A:P for its own
// mapping too: a silent ask counts as an expired mapping only when that answer came, and is
// unknown otherwise.
void StepSlot(ReportContext *context, LifetimeSlot *slot, uint64_t nowMs, bool mainReady)
{
    if (slot->done)
        return;
    const ReportRequest &map = context->exchange->requests[slot->mapRequest];
    if (!map.answered) {
        if (RequestDone(map))
            EndSlot(context, slot);
        return;
    }
    const uint64_t idleSince = map.sentAtMs[map.copies - 1];
    if (slot->dueMs == 0)
        slot->dueMs = idleSince + uint64_t(slot->waitS) * 1000;
    if (slot->askRequest < 0) {
        // The control waits for the mapping test's later requests, like the hairpin datagram,
        // but no longer than the main tests run.
        if (nowMs < slot->dueMs || (slot->waitS == 0 && !mainReady))
            return;
        slot->askSocket = ContextAddSocket(context, NATREPORT_TEST_LIFETIME);
        const ReportTargets &targets = context->targets;
        const uint32_t gap = AskGap(*context->exchange, targets.server1Endpoint);
        if (slot->askSocket >= 0) {
            slot->askRequest =
                ContextStart(context, NATREPORT_TEST_LIFETIME, slot->askSocket, slot->idleSocket,
                             NAT_CMD_ANSWER_TO_PORT_REQ, targets.server1, targets.server1Endpoint,
                             kAskCopies, map.mapped.port, gap);
            slot->proofRequest =
                ContextStart(context, NATREPORT_TEST_LIFETIME, slot->askSocket, slot->askSocket,
                             NAT_CMD_MAP_REQ, targets.server1, targets.server1Endpoint, 0, 0, gap);
        }
        if (slot->askRequest < 0 || slot->proofRequest < 0) {
            EndSlot(context, slot);
            return;
        }
        // To the nearest second, the unit of the result.
        slot->actualS = uint32_t((nowMs - idleSince + 500) / 1000);
        return;
    }
    const ReportRequest &ask = context->exchange->requests[slot->askRequest];
    const ReportRequest &proof = context->exchange->requests[slot->proofRequest];
    if (ask.answered) {
        slot->heard = NATREPORT_YES;
    } else if (!RequestDone(ask) || (ask.absent && !RequestDone(proof))) {
        return;
    } else {
        slot->heard = ask.absent && proof.answered ? NATREPORT_NO : NATREPORT_UNKNOWN;
    }
    EndSlot(context, slot);
}

// An ask that has just left has its next copies on the exchange's timer, which the caller read
// before this step: it must look again at once, or wait for nothing but an answer.
void StepAndWatch(ReportContext *context, LifetimeSlot *slot, uint64_t nowMs, bool mainReady,
                  uint64_t *nextMs)
{
    const bool asked = slot->askRequest >= 0;
    StepSlot(context, slot, nowMs, mainReady);
    if (!asked && slot->askRequest >= 0 && !slot->done)
        *nextMs = nowMs;
}

} // namespace

void LifetimeStart(ReportContext *context, LifetimeTest *test)
{
    uint32_t waits[REPORT_MAX_LIFETIME_WAITS];
    test->slotCount = LifetimeWaits(context->options->lifetimeMaxS, waits);
    test->endMs = ReportNowMs() + uint64_t(context->options->lifetimeMaxS) * 1000 + kTailMs;
    OpenSlot(context, &test->control, 0);
    for (int i = 0; i < test->slotCount; ++i)
        OpenSlot(context, &test->slots[i], waits[i]);
}

bool LifetimeStep(ReportContext *context, LifetimeTest *test, uint64_t nowMs, bool mainReady,
                  uint64_t *nextMs)
{
    StepAndWatch(context, &test->control, nowMs, mainReady, nextMs);
    if ((test->control.done && test->control.heard == NATREPORT_NO) || nowMs >= test->endMs)
        return false;
    bool pending = !test->control.done;
    for (int i = 0; i < test->slotCount; ++i) {
        LifetimeSlot &slot = test->slots[i];
        StepAndWatch(context, &slot, nowMs, mainReady, nextMs);
        if (slot.done)
            continue;
        pending = true;
        if (slot.askRequest < 0 && slot.dueMs > nowMs && slot.dueMs < *nextMs)
            *nextMs = slot.dueMs;
    }
    if (pending && test->endMs < *nextMs)
        *nextMs = test->endMs;
    return pending;
}

void LifetimeConclude(ReportContext *context, LifetimeTest *test, bool server1Answered)
{
    NatReport *report = context->report;
    // A slot still open at the end of the test is unknown.
    if (!test->control.done)
        EndSlot(context, &test->control);
    for (int i = 0; i < test->slotCount; ++i)
        if (!test->slots[i].done)
            EndSlot(context, &test->slots[i]);
    // The control counts as a wait of 0 s. A wait that was heard proves the wait scheduled; one
    // that was not bounds the lifetime by the idle time it really had. A control that went
    // unheard on a proven path shows a server that does not answer to other ports; one that was
    // inconclusive leaves the other waits to tell, and any of them heard shows that it does.
    bool refused = test->control.heard == NATREPORT_NO;
    for (int i = 0; i < context->exchange->requestCount; ++i) {
        const ReportRequest &request = context->exchange->requests[i];
        refused |= request.kind == NAT_CMD_ANSWER_TO_PORT_REQ && request.rejected;
    }
    uint32_t waits[REPORT_MAX_LIFETIME_WAITS + 1] = {0};
    int heard[REPORT_MAX_LIFETIME_WAITS + 1] = {test->control.heard};
    for (int i = 0; i < test->slotCount; ++i) {
        heard[i + 1] = !refused ? test->slots[i].heard : NATREPORT_UNKNOWN;
        waits[i + 1] = heard[i + 1] == NATREPORT_NO ? test->slots[i].actualS : test->slots[i].waitS;
    }
    const LifetimeVerdict verdict = DecideLifetime(waits, heard, test->slotCount + 1);
    report->lifetimeMinS = verdict.minS;
    report->lifetimeMaxS = verdict.maxS;
    report->keepaliveS = verdict.keepaliveS;
    char text[NATREPORT_WARNING_SIZE];
    if (refused) {
        ReportAddWarning(report, NATREPORT_WARN_OTHER,
                         "server 1 did not answer to another port of this host: the mapping "
                         "lifetime needs the response-port capability, and cannot be measured");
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
    WarnServer1Stopped(context, server1Answered);
    ContextConclude(context, NATREPORT_TEST_LIFETIME, text);
}

void LifetimeEmitWaiting(ReportContext *context, LifetimeTest *test, uint64_t nowMs)
{
    if (nowMs - test->lastWaitingMs < REPORT_WAITING_EVENT_MS)
        return;
    test->lastWaitingMs = nowMs;
    uint64_t next = UINT64_MAX;
    uint32_t waitS = 0;
    for (int i = 0; i < test->slotCount; ++i) {
        const LifetimeSlot &slot = test->slots[i];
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
    ContextEmit(context, NATREPORT_EVENT_WAITING, NATREPORT_TEST_LIFETIME, -1, nullptr, nullptr,
                nullptr, text);
}
