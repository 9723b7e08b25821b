// natprobe: the classic NAT type detection (natprobe SERVER1 SERVER2). options.h parses,
// resolve.h resolves, classic.h runs and prints.
#include <stdio.h>

#include <string>

#include "classic.h"
#include "options.h"
#include "output.h"

int main(int argc, char **argv)
{
    using namespace cli;
    Options options;
    std::string error;
    if (!ParseOptions(Command::Classic, argc, argv, &options, &error))
        return ClassicFailure(options, kExitUsage, error, true);
    if (options.help) {
        fputs(kClassicUsage, stdout);
        return kExitOk;
    }
    if (options.version) {
        printf("natprobe %s\n", NATPROBE_VERSION);
        return kExitOk;
    }
    return RunClassic(&options);
}
