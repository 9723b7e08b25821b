// natprobed: the probe server. Parses the command line, binds the sockets, runs the workers until
// SIGTERM or SIGINT, and logs the counters at an interval and at exit.
#include <errno.h>
#include <getopt.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "server.h"

namespace {

// Exit codes, as natprobed(8) lists them.
enum : int {
    kExitStopped = 0, // stopped by SIGTERM or SIGINT
    kExitFailure = 1, // a failure while starting or running
    kExitUsage = 2,   // a bad command line
    kExitBind = 3,    // a socket could not be created or bound
};

enum : uint16_t { kDefaultPort = 3478, kDefaultOtherPort = 3479 };
enum : unsigned long { kMaxThreads = 1024, kMaxStatsInterval = 86400 * 365 };

enum : int { kOptionStatsInterval = 256, kOptionRateLimit, kOptionPrintPorts, kOptionVersion };

const char kUsage[] =
    "Usage: natprobed [options]\n"
    "Answers NAT type probes from a primary and an alternate address, each on a primary and an\n"
    "alternate port.\n"
    "\n"
    "  -a, --address ADDR            primary address (IPv4 or IPv6; default 127.0.0.1)\n"
    "  -b, --alternate-address ADDR  alternate address, same family (default: none; then\n"
    "                                change-address requests are not answered)\n"
    "  -p, --port PORT               primary port (default 3478; 0: the kernel picks)\n"
    "  -q, --alternate-port PORT     alternate port (default 3479; 0: the kernel picks)\n"
    "  -t, --threads N               worker threads (default: the number of usable cores)\n"
    "      --stats-interval SECONDS  log the counters every SECONDS (default 0: at exit only)\n"
    "      --rate-limit N            answer at most N requests per second per source address\n"
    "                                (default 0: no limit)\n"
    "      --print-ports             print \"ports P Q\" on standard output once bound (always\n"
    "                                done when a port is 0)\n"
    "  -h, --help                    show this help and exit\n"
    "      --version                 show the version and exit\n"
    "\n"
    "Exit status: 0 stopped by SIGTERM or SIGINT, 1 failure, 2 usage error, 3 cannot bind.\n";

int UsageError(const char *format, const char *value)
{
    fprintf(stderr, "natprobed: ");
    fprintf(stderr, format, value);
    fprintf(stderr, "\nTry 'natprobed --help'.\n");
    return kExitUsage;
}

bool ParseNumber(const char *text, unsigned long max, unsigned long *value)
{
    if (text[0] < '0' || text[0] > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long parsed = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed > max)
        return false;
    *value = parsed;
    return true;
}

bool ParseAddress(const char *text, sockaddr_storage *address)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) != 0)
        return false;
    const bool ok = found->ai_addrlen <= sizeof *address;
    if (ok) {
        *address = {};
        memcpy(address, found->ai_addr, found->ai_addrlen);
    }
    freeaddrinfo(found);
    return ok;
}

unsigned UsableCores()
{
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
        return static_cast<unsigned>(CPU_COUNT(&cpus));
    return 1;
}

std::string AddressText(const sockaddr_storage &address)
{
    char text[NATD_ADDRESS_TEXT_SIZE];
    uint16_t port = 0;
    return NatdSourceText(&address, text, &port) != 0 ? text : "?";
}

void LogCounters(const NatdServer &server)
{
    char line[1024];
    NatdFormatCounters(server.counters(), line, sizeof line);
    NatdLog("stats %s", line);
}

} // namespace

int main(int argc, char **argv)
{
    NatdConfig config = {};
    config.port = kDefaultPort;
    config.otherPort = kDefaultOtherPort;
    config.threads = UsableCores();
    const char *primaryText = "127.0.0.1";
    const char *alternateText = nullptr;
    unsigned long statsInterval = 0;
    bool printPorts = false;

    static const option kOptions[] = {
        {"address", required_argument, nullptr, 'a'},
        {"alternate-address", required_argument, nullptr, 'b'},
        {"port", required_argument, nullptr, 'p'},
        {"alternate-port", required_argument, nullptr, 'q'},
        {"threads", required_argument, nullptr, 't'},
        {"stats-interval", required_argument, nullptr, kOptionStatsInterval},
        {"rate-limit", required_argument, nullptr, kOptionRateLimit},
        {"print-ports", no_argument, nullptr, kOptionPrintPorts},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kOptionVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, ":a:b:p:q:t:h", kOptions, nullptr)) != -1) {
        unsigned long value = 0;
        switch (option) {
        case 'a':
            primaryText = optarg;
            break;
        case 'b':
            alternateText = optarg;
            break;
        case 'p':
        case 'q':
            if (!ParseNumber(optarg, UINT16_MAX, &value))
                return UsageError("not a port number (0 to 65535): '%s'", optarg);
            if (option == 'p')
                config.port = static_cast<uint16_t>(value);
            else
                config.otherPort = static_cast<uint16_t>(value);
            break;
        case 't':
            if (!ParseNumber(optarg, kMaxThreads, &value) || value == 0)
                return UsageError("not a thread count (1 to 1024): '%s'", optarg);
            config.threads = static_cast<unsigned>(value);
            break;
        case kOptionStatsInterval:
            if (!ParseNumber(optarg, kMaxStatsInterval, &statsInterval))
                return UsageError("not a number of seconds: '%s'", optarg);
            break;
        case kOptionRateLimit:
            if (!ParseNumber(optarg, NatdRateLimiter::MAX_RATE, &value))
                return UsageError("not a rate (0 to 1000000 per second): '%s'", optarg);
            config.rateLimit = static_cast<uint32_t>(value);
            break;
        case kOptionPrintPorts:
            printPorts = true;
            break;
        case 'h':
            fputs(kUsage, stdout);
            return kExitStopped;
        case kOptionVersion:
            printf("natprobed %s\n", NATPROBE_VERSION);
            return kExitStopped;
        case ':':
            return UsageError("option '%s' needs a value", argv[optind - 1]);
        default:
            return UsageError("unknown option '%s'", argv[optind - 1]);
        }
    }
    if (optind < argc)
        return UsageError("unexpected argument '%s'", argv[optind]);
    if (!ParseAddress(primaryText, &config.primary))
        return UsageError("not a numeric IPv4 or IPv6 address: '%s'", primaryText);
    if (alternateText != nullptr) {
        if (!ParseAddress(alternateText, &config.alternate))
            return UsageError("not a numeric IPv4 or IPv6 address: '%s'", alternateText);
        if (config.alternate.ss_family != config.primary.ss_family)
            return UsageError("the alternate address '%s' is not of the primary's family",
                              alternateText);
        if (AddressText(config.alternate) == AddressText(config.primary))
            return UsageError("the alternate address '%s' is the primary address", alternateText);
        config.haveAlternate = true;
    }
    if (config.port != 0 && config.port == config.otherPort)
        return UsageError("the alternate port is the primary port (%s)",
                          std::to_string(config.port).c_str());

    // Blocked before the workers start, so that they inherit the mask and only this thread
    // takes the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    NatdServer server;
    std::string error;
    if (!server.open(config, &error)) {
        NatdLog("%s", error.c_str());
        return kExitBind;
    }
    if (!server.start(&error)) {
        NatdLog("%s", error.c_str());
        return kExitFailure;
    }

    const std::string primary = AddressText(config.primary);
    const std::string alternate = config.haveAlternate ? AddressText(config.alternate) : "none";
    NatdLog("natprobed %s: primary address %s, alternate address %s, ports %u and %u, %u worker "
            "threads",
            NATPROBE_VERSION, primary.c_str(), alternate.c_str(), server.port(), server.otherPort(),
            config.threads);
    if (!config.haveAlternate)
        NatdLog("no alternate address: change-ip-port requests are not answered (counted as "
                "no-alternate); clients cannot detect a full cone NAT or an open host");
    if (config.rateLimit > 0)
        NatdLog("rate limit: %u requests per second per source address", config.rateLimit);
    else
        NatdLog("rate limit: off");
    if (printPorts || config.port == 0 || config.otherPort == 0) {
        printf("ports %u %u\n", server.port(), server.otherPort());
        fflush(stdout);
    }

    int signal = 0;
    for (;;) {
        siginfo_t info;
        if (statsInterval == 0) {
            signal = sigwaitinfo(&stopSignals, &info);
        } else {
            const timespec interval = {static_cast<time_t>(statsInterval), 0};
            signal = sigtimedwait(&stopSignals, &info, &interval);
        }
        if (signal == SIGTERM || signal == SIGINT)
            break;
        if (signal < 0 && errno == EAGAIN)
            LogCounters(server);
    }
    if (server.failed())
        NatdLog("a worker failed, stopping");
    else
        NatdLog("%s received, stopping", signal == SIGTERM ? "SIGTERM" : "SIGINT");
    server.stop();
    LogCounters(server);
    NatdLog("stopped");
    return server.failed() ? kExitFailure : kExitStopped;
}
