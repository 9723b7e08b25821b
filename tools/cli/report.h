// natprobe report: the NAT behaviour report through libnatreport, printed for people or as JSON.
#ifndef NATPROBE_TOOLS_CLI_REPORT_H
#define NATPROBE_TOOLS_CLI_REPORT_H

#include <string>

#include "options.h"

namespace cli {

// Resolves, runs the report and prints it; returns the exit status.
int RunReport(Options *options);

// Prints a failure before the report ran (with --json also the JSON object) and returns code.
int ReportFailure(const Options &options, int code, const std::string &error, bool usage);

} // namespace cli

#endif
