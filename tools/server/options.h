// natprobed's settings: the command line parsed into a record of options, and their validation
// into the server's configuration. No sockets and no signals, so that the run loop stays apart.
#ifndef NATPROBE_TOOLS_SERVER_OPTIONS_H
#define NATPROBE_TOOLS_SERVER_OPTIONS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "server.h"

// Exit codes, as natprobed(8) lists them.
enum : int {
    NATD_EXIT_STOPPED = 0,   // stopped by SIGTERM or SIGINT, or --help and --version
    NATD_EXIT_FAILURE = 1,   // a failure while starting or running
    NATD_EXIT_USAGE = 2,     // a bad command line
    NATD_EXIT_BIND = 3,      // a socket could not be created or bound, for a reason that may pass
    NATD_EXIT_IN_USE = 4,    // an address and port are taken by another socket
    NATD_EXIT_NOT_LOCAL = 5, // an address is not one of this host's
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
    bool answerDigest = false;
    bool stun = true;
    uint32_t stunMaxAmplification = 0; // hundredths; 0: no cap
    bool printPorts = false;
    std::string metricsFile; // empty: no file
    unsigned long metricsInterval = 15;
    std::string metricsListen; // empty: no listener
};

// One option as given on the command line or in the configuration file, by its long name.
struct NatdSetting {
    std::string name;
    std::string value; // "yes" or "no" for an option without a value
};

// The command line: its settings in order, and the configuration file it names.
struct NatdCommandLine {
    std::vector<NatdSetting> settings;
    std::string configFile; // empty: none
};

// What the command line asks for.
enum NatdCommandLineAction : int {
    NATD_RUN,          // serve with the options
    NATD_SHOW_HELP,    // print the usage and exit
    NATD_SHOW_VERSION, // print the version and exit
    NATD_BAD_USAGE,    // the reason is in *error
};

// Parses argv into *commandLine, checking each value. Returns the action; for NATD_BAD_USAGE,
// *error says why.
NatdCommandLineAction NatdParseCommandLine(int argc, char **argv, NatdCommandLine *commandLine,
                                           std::string *error);

// Reads the settings of a configuration file: lines "name = value" with the long option names,
// blank lines and lines starting with '#'. Returns true, or false with the file, the line and
// the reason in *error.
bool NatdReadConfigFile(const std::string &path, std::vector<NatdSetting> *settings,
                        std::string *error);

// The options of the defaults, then the configuration file's settings, then the command line's,
// which override the file's. Returns true, or false with the reason in *error.
bool NatdLoadOptions(const NatdCommandLine &commandLine, NatdOptions *options, std::string *error);

// Checks the options together and resolves them into *config and the metrics listener's address
// (family AF_UNSPEC when there is none). Returns true, or false with the reason in *error.
bool NatdValidateOptions(const NatdOptions &options, NatdConfig *config,
                         sockaddr_storage *metricsListen, std::string *error);

// The first setting, by its long name, in which loaded differs from running and that a running
// server cannot take over (anything but the rate limit, the stats interval and the metrics
// interval); empty when loaded can be applied as it is.
std::string NatdFixedSettingChanged(const NatdOptions &running, const NatdOptions &loaded);

// The text of --help.
extern const char NATD_USAGE[];

#endif
