// natprobe: the classic NAT type detection (natprobe SERVER1 SERVER2), the behaviour report
// (natprobe report SERVER1 SERVER2) and one side of a pair (natprobe pair SERVER1 SERVER2). This
// file only dispatches; options.h parses the command line, resolve.h resolves, classic.h,
// report.h and pair.h run and print.
#include <stdio.h>

#include <string>

#include "classic.h"
#include "options.h"
#include "output.h"
#include "pair.h"
#include "report.h"

int main(int argc, char **argv)
{
    using namespace cli;
    Options options;
    std::string error;
    const bool parsed = ParseCommandLine(argc, argv, &options, &error);
    const bool report = options.command == Command::Report;
    const bool pair = options.command == Command::Pair;
    if (!parsed)
        return report ? ReportFailure(options, kExitUsage, error, true)
               : pair ? PairFailure(options, kExitUsage, error, true)
                      : ClassicFailure(options, kExitUsage, error, true);
    if (options.help) {
        fputs(report ? kReportUsage : pair ? kPairUsage : kClassicUsage, stdout);
        fputs(kExitStatusHelp, stdout);
        return kExitOk;
    }
    if (options.version) {
        printf("natprobe %s\n", NATPROBE_VERSION);
        return kExitOk;
    }
    return report ? RunReport(&options) : pair ? RunPair(&options) : RunClassic(&options);
}
