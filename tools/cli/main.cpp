// natprobe: the classic NAT type detection (natprobe SERVER1 SERVER2) and the behaviour report
// (natprobe report SERVER1 SERVER2). This file only picks the command; options.h parses,
// resolve.h resolves, classic.h and report.h run and print.
#include <stdio.h>
#include <string.h>

#include <string>

#include "classic.h"
#include "options.h"
#include "output.h"
#include "report.h"

int main(int argc, char **argv)
{
    using namespace cli;
    Command command = Command::Classic;
    if (argc > 1 && strcmp(argv[1], "report") == 0) {
        command = Command::Report;
        --argc;
        ++argv;
    }
    Options options;
    std::string error;
    if (!ParseOptions(command, argc, argv, &options, &error))
        return command == Command::Report ? ReportFailure(options, kExitUsage, error, true)
                                          : ClassicFailure(options, kExitUsage, error, true);
    if (options.help) {
        fputs(command == Command::Report ? kReportUsage : kClassicUsage, stdout);
        return kExitOk;
    }
    if (options.version) {
        printf("natprobe %s\n", NATPROBE_VERSION);
        return kExitOk;
    }
    return command == Command::Report ? RunReport(&options) : RunClassic(&options);
}
