// The filtering test: two sockets of their own each prove their path with a map answer from A:P,
// then ask server 1 to answer from B:Q and from A:Q; whether those answers get in is the
// filtering.
#include <stdio.h>

#include <initializer_list>

#include "report/tests.h"

void FilteringInit(FilteringTest *test)
{
    test->otherAddressSocket = test->otherPortSocket = -1;
    test->otherAddressPathMap = test->otherPortPathMap = -1;
    test->otherAddressChange = test->otherPortChange = -1;
    test->started = false;
}

int FilteringOpen(ReportContext *context, FilteringTest *test)
{
    for (int *socket : {&test->otherAddressSocket, &test->otherPortSocket}) {
        *socket = ContextAddSocket(context, NATREPORT_TEST_FILTERING);
        if (*socket < 0)
            return NATREPORT_ERR_SOCKET;
    }
    return NATREPORT_OK;
}

void FilteringStart(ReportContext *context, FilteringTest *test)
{
    // Each socket proves its path with a map answer from A:P; its change request follows once B
    // and Q are known.
    test->otherAddressPathMap =
        ContextMapPrimary(context, NATREPORT_TEST_FILTERING, test->otherAddressSocket);
    test->otherPortPathMap =
        ContextMapPrimary(context, NATREPORT_TEST_FILTERING, test->otherPortSocket);
}

// Sent only once server 1 told its other address and port, because an answer from B:Q or A:Q can
// be checked only once B and Q are known.
void FilteringStep(ReportContext *context, FilteringTest *test)
{
    const ReportAlternate &alternate = context->alternate;
    if (test->started || !alternate.settled)
        return;
    test->started = true;
    const ReportTargets &targets = context->targets;
    const NatReportEndpoint &server1 = targets.server1Endpoint;
    ZEP_Inet_Addr ignored;
    if (alternate.otherPort != server1.port &&
        ReportAddrOf(targets.family, alternate.otherPortEndpoint, &ignored))
        test->otherPortChange =
            ContextStart(context, NATREPORT_TEST_FILTERING, test->otherPortSocket,
                         test->otherPortSocket, NAT_CMD_CHANGE_PORT_REQ, targets.server1,
                         alternate.otherPortEndpoint, REPORT_ABSENCE_COPIES);
    if (alternate.otherBothEndpoint.known && alternate.otherPort != server1.port)
        test->otherAddressChange =
            ContextStart(context, NATREPORT_TEST_FILTERING, test->otherAddressSocket,
                         test->otherAddressSocket, NAT_CMD_CHANGE_IP_PORT_REQ, targets.server1,
                         alternate.otherBothEndpoint, REPORT_ABSENCE_COPIES);
}

bool FilteringChangesSettled(const ReportContext &context, const FilteringTest &test)
{
    return test.started && ContextSettled(context, test.otherAddressChange, false) &&
           ContextSettled(context, test.otherPortChange, false);
}

bool FilteringSettled(const ReportContext &context, const FilteringTest &test)
{
    return ContextSettled(context, test.otherAddressPathMap, true) &&
           ContextSettled(context, test.otherPortPathMap, true) && context.alternate.settled &&
           FilteringChangesSettled(context, test);
}

void FilteringConclude(ReportContext *context, const FilteringTest &test)
{
    FilteringObservation observation = {};
    observation.otherAddressPath = ContextAnswered(*context, test.otherAddressPathMap);
    observation.otherPortPath = ContextAnswered(*context, test.otherPortPathMap);
    if (const ReportRequest *change = ContextRequest(*context, test.otherAddressChange)) {
        observation.otherAddressAnswered = change->answered;
        observation.otherAddressAbsent = AbsentWhileServer1Answers(*context, *change);
        context->absenceWithdrawn |= change->absent && !observation.otherAddressAbsent;
    }
    if (const ReportRequest *change = ContextRequest(*context, test.otherPortChange)) {
        observation.otherPortAnswered = change->answered;
        observation.otherPortAbsent = AbsentWhileServer1Answers(*context, *change);
        context->absenceWithdrawn |= change->absent && !observation.otherPortAbsent;
    }
    context->report->filtering = DecideFiltering(observation);
}

void FilteringConcluded(ReportContext *context)
{
    char text[NATREPORT_WARNING_SIZE];
    snprintf(text, sizeof text, "filtering %s",
             NatReport_FilteringName(context->report->filtering));
    ContextConclude(context, NATREPORT_TEST_FILTERING, text);
}
