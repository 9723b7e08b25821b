// natprobe pair: one side of a pair through libnatreport (natpair.h), printed for people or as
// JSON.
#ifndef NATPROBE_TOOLS_CLI_PAIR_H
#define NATPROBE_TOOLS_CLI_PAIR_H

#include <string>

#include "options.h"

namespace cli {

// Resolves, runs one side of the pair and prints it; returns the exit status.
int RunPair(Options *options);

// Prints a failure before the run (with --json also the JSON object) and returns code.
int PairFailure(const Options &options, int code, const std::string &error, bool usage);

} // namespace cli

#endif
