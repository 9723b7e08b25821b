// NatReport_Run: the report's tests on their own sockets, all in one exchange, and the verdicts.
#include <string.h>

#include "report/report.h"

void NatReport_DefaultOptions(NatReportOptions *options)
{
    if (options == nullptr)
        return;
    memset(options, 0, sizeof *options);
    options->budgetMs = NATREPORT_DEFAULT_BUDGET_MS;
    options->hops = true;
}

int NatReport_Run(const NatReportOptions *options, NatReport *report)
{
    if (options == nullptr || report == nullptr)
        return NATREPORT_ERR_MISSING_ARG;
    memset(report, 0, sizeof *report);
    ReportTargets targets;
    return ReportResolveTargets(options->localAddr, options->server1, options->port1,
                                options->server2, options->port2, &targets);
}
