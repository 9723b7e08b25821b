// The allocation test: three more sockets, each with a mapping of its own and a few map requests
// more whose copies tell the loss of the path, and the verdict over every mapping that the run's
// map requests made.
#include <stdio.h>

#include "report/tests.h"

namespace {

// Map requests more that each socket sends to A:P at the start, on the mapping it has: their
// copies tell the loss of the path, on which every absence depends, from a dozen answers more by
// the time the first absences are judged.
constexpr int kLossSamplesPerSocket = 3;

bool MapKind(const ReportRequest &request)
{
    return request.kind == NAT_CMD_MAP_REQ || request.kind == NAT_CMD_MAP_INFO_REQ;
}

} // namespace

void AllocationInit(AllocationTest *test)
{
    for (int i = 0; i < REPORT_ALLOCATION_SOCKETS; ++i)
        test->sockets[i] = test->maps[i] = -1;
}

int AllocationOpen(ReportContext *context, AllocationTest *test)
{
    for (int &socket : test->sockets) {
        socket = ContextAddSocket(context, NATREPORT_TEST_ALLOCATION);
        if (socket < 0)
            return NATREPORT_ERR_SOCKET;
    }
    return NATREPORT_OK;
}

void AllocationStart(ReportContext *context, AllocationTest *test)
{
    for (int i = 0; i < REPORT_ALLOCATION_SOCKETS; ++i)
        test->maps[i] = ContextMapPrimary(context, NATREPORT_TEST_ALLOCATION, test->sockets[i]);
    for (int i = 0; i < REPORT_ALLOCATION_SOCKETS * kLossSamplesPerSocket; ++i) {
        const int sample = ContextMapPrimary(context, NATREPORT_TEST_ALLOCATION,
                                             test->sockets[i % REPORT_ALLOCATION_SOCKETS]);
        if (sample >= 0)
            context->exchange->requests[sample].sample = true;
    }
}

bool AllocationSettled(const ReportContext &context)
{
    const ReportExchange &exchange = *context.exchange;
    for (int i = 0; i < exchange.requestCount; ++i) {
        const ReportRequest &request = exchange.requests[i];
        if (MapKind(request) && !request.sample && !RequestDone(request) &&
            exchange.sockets[request.socket].sock != ZEP_INVALID_SOCKET)
            return false;
    }
    return true;
}

void AllocationConclude(ReportContext *context)
{
    // Every distinct mapping the report's sockets got from map requests, in the order they were
    // made.
    AllocationSample samples[REPORT_MAX_REQUESTS];
    uint64_t orders[REPORT_MAX_REQUESTS];
    int count = 0;
    const ReportExchange *exchange = context->exchange;
    for (int i = 0; i < exchange->requestCount; ++i) {
        const ReportRequest &request = exchange->requests[i];
        if (!request.answered || !MapKind(request))
            continue;
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j) {
            const ReportRequest &earlier = exchange->requests[j];
            seen = earlier.answered && earlier.socket == request.socket && MapKind(earlier) &&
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
    NatReport *report = context->report;
    report->portPreserving = verdict.portPreserving;
    report->portParity = verdict.portParity;
    report->allocation = verdict.allocation;
    report->deltaKnown = verdict.deltaKnown;
    report->delta = verdict.delta;
}

void AllocationConcluded(ReportContext *context)
{
    char text[NATREPORT_WARNING_SIZE];
    snprintf(text, sizeof text, "allocation %s",
             NatReport_AllocationName(context->report->allocation));
    ContextConclude(context, NATREPORT_TEST_ALLOCATION, text);
}
