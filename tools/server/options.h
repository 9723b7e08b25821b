// natprobed's settings: the command line parsed into a record of options, and their validation
// into the server's configuration. No sockets and no signals, so that the run loop stays apart.
#ifndef NATPROBE_TOOLS_SERVER_OPTIONS_H
#define NATPROBE_TOOLS_SERVER_OPTIONS_H

#include <stdint.h>

#include <string>

#include "server.h"

// Exit codes, as natprobed(8) lists them.
enum : int {
    NATD_EXIT_STOPPED = 0, // stopped by SIGTERM or SIGINT, or --help and --version
    NATD_EXIT_FAILURE = 1, // a failure while starting or running
    NATD_EXIT_USAGE = 2,   // a bad command line
    NATD_EXIT_BIND = 3,    // a socket could not be created or bound
};

// The options as given, before validation: addresses are still text.
struct NatdOptions {
    std::string primaryText = "127.0.0.1";
    std::string alternateText; // used when haveAlternate
    bool haveAlternate = false;
    uint16_t port = 3478;
    uint16_t otherPort = 3479;
    unsigned threads = 0; // 0: the number of usable cores
    unsigned long statsInterval = 0;
    uint32_t rateLimit = 0;
    unsigned rateLimitIpv6Prefix = NatdRateLimiter::DEFAULT_IPV6_PREFIX;
    bool answerDigest = true;
    bool printPorts = false;
};

// What the command line asks for.
enum NatdCommandLineAction : int {
    NATD_RUN,          // serve with the options
    NATD_SHOW_HELP,    // print the usage and exit
    NATD_SHOW_VERSION, // print the version and exit
    NATD_BAD_USAGE,    // the reason is in *error
};

// Parses argv into *options. Returns the action; for NATD_BAD_USAGE, *error says why.
NatdCommandLineAction NatdParseCommandLine(int argc, char **argv, NatdOptions *options,
                                           std::string *error);

// Checks the options together and resolves them into *config. Returns true, or false with the
// reason in *error.
bool NatdValidateOptions(const NatdOptions &options, NatdConfig *config, std::string *error);

// The text of --help.
extern const char NATD_USAGE[];

#endif
