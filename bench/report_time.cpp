// Times NatReport_Run through the shared library: N reports against the servers given, then the
// median, the 90th percentile and the largest elapsed time, and the verdicts of the last report.
//
//   natreport-time LOCAL SERVER1 PORT1 SERVER2 PORT2 [COUNT]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "natreport.h"

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: natreport-time LOCAL SERVER1 PORT1 SERVER2 PORT2 [COUNT]\n");
        return 2;
    }
    const int count = argc > 6 ? atoi(argv[6]) : 50;
    NatReportOptions options;
    NatReport_DefaultOptions(&options);
    options.localAddr = argv[1];
    options.server1 = argv[2];
    options.port1 = atoi(argv[3]);
    options.server2 = argv[4];
    options.port2 = atoi(argv[5]);
    std::unique_ptr<NatReport> report(new NatReport());
    std::vector<uint32_t> elapsed;
    for (int i = 0; i < count; ++i) {
        const int result = NatReport_Run(&options, report.get());
        if (result != NATREPORT_OK) {
            fprintf(stderr, "natreport-time: NatReport_Run returned %d\n", result);
            return 1;
        }
        elapsed.push_back(report->elapsedMs);
    }
    std::sort(elapsed.begin(), elapsed.end());
    printf("reports=%d median_ms=%u p90_ms=%u max_ms=%u mapping=%s filtering=%s nat_type=%d "
           "warnings=%d\n",
           count, elapsed[elapsed.size() / 2], elapsed[elapsed.size() * 9 / 10], elapsed.back(),
           NatReport_MappingName(report->mapping), NatReport_FilteringName(report->filtering),
           report->natType, report->warningCount);
    return 0;
}
