// natprobed: the probe server. Parses and checks its options, binds the sockets, runs the
// workers until SIGTERM or SIGINT, and logs the counters at an interval and at exit.
#include <errno.h>
#include <signal.h>
#include <stdio.h>

#include <string>

#include "options.h"
#include "server.h"

namespace {

int UsageError(const std::string &message)
{
    fprintf(stderr, "natprobed: %s\nTry 'natprobed --help'.\n", message.c_str());
    return NATD_EXIT_USAGE;
}

std::string AddressText(const sockaddr_storage &address)
{
    char text[NATD_ADDRESS_TEXT_SIZE];
    uint16_t port = 0;
    return NatdSourceText(&address, text, &port) != 0 ? text : "?";
}

void LogCounters(const NatdCounters &counters)
{
    char line[1024];
    NatdFormatCounters(counters, line, sizeof line);
    NatdLog("stats %s", line);
}

// Serves with the checked configuration until a stop signal or a worker's failure.
int Run(const NatdOptions &options, const NatdConfig &config)
{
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
        return NATD_EXIT_BIND;
    }
    if (!server.start(&error)) {
        NatdLog("%s", error.c_str());
        return NATD_EXIT_FAILURE;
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
        NatdLog("rate limit: %u requests per second per source address (IPv6: per /%u prefix)",
                config.rateLimit, config.rateLimitIpv6Prefix);
    else
        NatdLog("rate limit: off");
    if (options.printPorts || config.port == 0 || config.otherPort == 0) {
        printf("ports %u %u\n", server.port(), server.otherPort());
        fflush(stdout);
    }

    int signal = 0;
    for (;;) {
        siginfo_t info;
        if (options.statsInterval == 0) {
            signal = sigwaitinfo(&stopSignals, &info);
        } else {
            const timespec interval = {static_cast<time_t>(options.statsInterval), 0};
            signal = sigtimedwait(&stopSignals, &info, &interval);
        }
        if (signal == SIGTERM || signal == SIGINT)
            break;
        if (signal < 0 && errno == EAGAIN)
            LogCounters(server.collect());
    }
    if (server.failed())
        NatdLog("a worker failed, stopping");
    else
        NatdLog("%s received, stopping", signal == SIGTERM ? "SIGTERM" : "SIGINT");
    server.stop();
    LogCounters(server.counters());
    NatdLog("stopped");
    return server.failed() ? NATD_EXIT_FAILURE : NATD_EXIT_STOPPED;
}

} // namespace

int main(int argc, char **argv)
{
    NatdOptions options;
    std::string error;
    switch (NatdParseCommandLine(argc, argv, &options, &error)) {
    case NATD_SHOW_HELP:
        fputs(NATD_USAGE, stdout);
        return NATD_EXIT_STOPPED;
    case NATD_SHOW_VERSION:
        printf("natprobed %s\n", NATPROBE_VERSION);
        return NATD_EXIT_STOPPED;
    case NATD_BAD_USAGE:
        return UsageError(error);
    case NATD_RUN:
        break;
    }
    NatdConfig config;
    if (!NatdValidateOptions(options, &config, &error))
        return UsageError(error);
    return Run(options, config);
}
