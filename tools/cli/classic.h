// The classic detection: natprobe SERVER1 SERVER2 through libnatprobe, printed as text or JSON.
#ifndef NATPROBE_TOOLS_CLI_CLASSIC_H
#define NATPROBE_TOOLS_CLI_CLASSIC_H

#include <string>

#include "options.h"

namespace cli {

// Resolves, detects and prints; returns the exit status.
int RunClassic(Options *options);

// Prints a failure before any detection ran (with --json also the JSON object) and returns code.
int ClassicFailure(const Options &options, int code, const std::string &error, bool usage);

} // namespace cli

#endif
