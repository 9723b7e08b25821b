// natprobed: the probe server. Loads and checks its options, binds the sockets, runs the
// workers until SIGTERM or SIGINT, takes over new settings on SIGHUP, logs the counters and
// writes or serves the metrics at their intervals, and tells the service manager how it is.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#include "metrics.h"
#include "notify.h"
#include "options.h"
#include "server.h"

namespace {

// Prints the reason to stderr and returns the exit status, so that main can end with it in one
// statement.
int UsageError(const std::string &message)
{
    fprintf(stderr, "natprobed: %s\nTry 'natprobed --help'.\n", message.c_str());
    return NATD_EXIT_USAGE;
}

std::string AddressText(const sockaddr_storage &address)
{
    // The result is a std::string built from this buffer before it goes out of scope. A family
    // that NatdSourceText does not know gives "?".
    char text[NATD_ADDRESS_TEXT_SIZE];
    uint16_t port = 0;
    return NatdSourceText(&address, text, &port) != 0 ? text : "?";
}

// The monotonic clock does not jump when the wall clock is set, so neither the deadlines nor the
// uptime do.
uint64_t MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec);
}

// The exit status for a failed bind, and what the operator can do about it: a port that another
// socket holds or an address of another host stays so until someone acts, so the unit does not
// restart the server for them.
int BindFailed(int error, const std::string &message)
{
    if (error == EADDRINUSE) {
        NatdLog("%s: stop that process, or give other ports (--port, --alternate-port); exit "
                "status 4",
                message.c_str());
        return NATD_EXIT_IN_USE;
    }
    if (error == EADDRNOTAVAIL) {
        NatdLog("%s: not an address of this host; give one of its addresses (--address, "
                "--alternate-address); exit status 5",
                message.c_str());
        return NATD_EXIT_NOT_LOCAL;
    }
    NatdLog("%s", message.c_str());
    return NATD_EXIT_BIND;
}

constexpr uint64_t kNsPerSecond = 1000000000;
// A deadline that is switched off. As the largest value it loses every std::min against a real
// deadline, and the clock does not reach it.
constexpr uint64_t kNever = UINT64_MAX;

// The main thread's state while the workers serve.
class Runner {
public:
    // The command line is kept by reference and must outlive the runner, since reload reads it
    // again. Options and config are copies, because reload replaces the one and run adjusts the
    // other.
    Runner(const NatdCommandLine &commandLine, const NatdOptions &options, const NatdConfig &config)
        : m_commandLine(commandLine), m_options(options), m_config(config), m_started(MonotonicNs())
    {
    }

    int run(const sockaddr_storage &metricsListen);

private:
    NatdMetrics metrics()
    {
        return {m_server.collect(), double(MonotonicNs() - m_started) / kNsPerSecond,
                m_server.workers(), m_server.rateLimitSources(), m_server.pairSessions()};
    }
    void logStats();
    void writeMetricsFile();
    void feedWatchdog();
    void reload();
    void schedule(uint64_t now);

    const NatdCommandLine &m_commandLine;
    NatdOptions m_options;
    NatdConfig m_config;
    const uint64_t m_started;
    // Declared before the listener and so destroyed after it: the listener's callback reads the
    // server.
    NatdServer m_server;
    NatdMetricsListener m_listener;
    uint64_t m_watchdogNs = 0;
    // The heartbeats seen at the previous check, against which workersAlive compares the next
    // time.
    std::vector<uint64_t> m_heartbeats;
    bool m_watchdogStarved = false;
    uint64_t m_nextStats = kNever;
    uint64_t m_nextMetrics = kNever;
    uint64_t m_nextWatchdog = kNever;
};

void Runner::logStats()
{
    // A line that does not fit is cut by NatdFormatCounters, which keeps it terminated.
    char line[1024];
    NatdFormatCounters(m_server.collect(), line, sizeof line);
    NatdLog("stats %s", line);
    NatdNotifyStatus(line);
}

// A failed write is logged and otherwise ignored; the next interval tries again.
void Runner::writeMetricsFile()
{
    std::string error;
    if (!NatdWriteMetricsFile(m_options.metricsFile, NatdFormatMetrics(metrics()), &error))
        NatdLog("metrics: %s", error.c_str());
}

// Fed only while every worker woke since the last time, so that a stuck worker gets the
// service restarted.
void Runner::feedWatchdog()
{
    // The flag makes each change of state log one line, instead of one at every check while a
    // worker stays stuck.
    if (m_server.workersAlive(&m_heartbeats)) {
        NatdNotifyWatchdog();
        if (m_watchdogStarved)
            NatdLog("every worker is awake again: the watchdog is fed");
        m_watchdogStarved = false;
    } else if (!m_watchdogStarved) {
        // The time named is half the watchdog interval, the distance between two checks: 15000 ms
        // for an interval of 30 s.
        NatdLog("a worker did not wake within %llu ms: the watchdog is not fed",
                static_cast<unsigned long long>(m_watchdogNs / 2 / 1000000));
        m_watchdogStarved = true;
    }
}

// Counts both intervals afresh from now, so a reload also postpones a report that was nearly due.
// The watchdog's deadline is left alone, because a reload must not delay feeding it.
void Runner::schedule(uint64_t now)
{
    m_nextStats =
        m_options.statsInterval > 0 ? now + m_options.statsInterval * kNsPerSecond : kNever;
    m_nextMetrics =
        !m_options.metricsFile.empty() ? now + m_options.metricsInterval * kNsPerSecond : kNever;
}

// Takes over what changed in the configuration file, or nothing at all.
void Runner::reload()
{
    if (m_commandLine.configFile.empty()) {
        NatdLog("SIGHUP received, but no configuration file was given (--config): nothing to "
                "reload");
        return;
    }
    // Loaded into a separate object, so that a file that cannot be read or a refused change leaves
    // m_options as it was.
    NatdOptions loaded;
    std::string error;
    if (!NatdLoadOptions(m_commandLine, &loaded, &error)) {
        NatdLog("reload refused, nothing changed: %s", error.c_str());
        return;
    }
    // Checked before anything is applied: a file that changes both the rate limit and a fixed
    // setting changes neither.
    const std::string fixed = NatdFixedSettingChanged(m_options, loaded);
    if (!fixed.empty()) {
        NatdLog("reload refused, nothing changed: %s cannot change without a restart",
                fixed.c_str());
        return;
    }
    if (loaded.rateLimit != m_options.rateLimit)
        m_server.setRateLimit(loaded.rateLimit);
    m_options = loaded;
    schedule(MonotonicNs());
    NatdLog("reloaded %s: rate limit %s, stats interval %lu s, metrics interval %lu s",
            m_commandLine.configFile.c_str(),
            loaded.rateLimit > 0 ? (std::to_string(loaded.rateLimit) + " per second").c_str()
                                 : "off",
            loaded.statsInterval, loaded.metricsInterval);
}

int Runner::run(const sockaddr_storage &metricsListen)
{
    // Blocked before the workers start, so that they inherit the mask and only this thread
    // takes the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    m_watchdogNs = NatdWatchdogUsec() * 1000;
    // Workers wake four times per watchdog interval, so that each of the main thread's checks,
    // twice per interval, sees every heartbeat move.
    if (m_watchdogNs > 0)
        m_config.wakeMs = static_cast<int>(m_watchdogNs / 4 / 1000000) > 0
                              ? static_cast<int>(m_watchdogNs / 4 / 1000000)
                              : 1;
    std::string error;
    if (!m_server.open(m_config, &error))
        return BindFailed(m_server.bindError(), error);
    if (metricsListen.ss_family != AF_UNSPEC &&
        !m_listener.start(
            metricsListen, [this] { return NatdFormatMetrics(metrics()); }, &error))
        return BindFailed(m_listener.bindError(), error);
    if (!m_server.start(&error)) {
        NatdLog("%s", error.c_str());
        return NATD_EXIT_FAILURE;
    }

    const std::string primary = AddressText(m_config.primary);
    const std::string alternate = m_config.haveAlternate ? AddressText(m_config.alternate) : "none";
    NatdLog("natprobed %s: primary address %s, alternate address %s, ports %u and %u, %u worker "
            "thread%s, configuration file %s",
            NATPROBE_VERSION, primary.c_str(), alternate.c_str(), m_server.port(),
            m_server.otherPort(), m_config.threads, m_config.threads == 1 ? "" : "s",
            m_commandLine.configFile.empty() ? "none" : m_commandLine.configFile.c_str());
    if (!m_config.haveAlternate)
        NatdLog("no alternate address: change-ip-port requests are not answered (counted as "
                "no-alternate); clients cannot detect a full cone NAT or an open host");
    if (m_config.rateLimit > 0)
        NatdLog("rate limit: %u requests per second per source address (IPv6: per /%u prefix)",
                m_config.rateLimit, m_config.rateLimitIpv6Prefix);
    else
        NatdLog("rate limit: off");
    if (metricsListen.ss_family != AF_UNSPEC)
        NatdLog("metrics: http://%s%s%s:%u/metrics", metricsListen.ss_family == AF_INET6 ? "[" : "",
                AddressText(metricsListen).c_str(), metricsListen.ss_family == AF_INET6 ? "]" : "",
                m_listener.port());
    if (!m_options.metricsFile.empty())
        NatdLog("metrics: %s every %lu s", m_options.metricsFile.c_str(),
                m_options.metricsInterval);
    if (!m_config.stun)
        NatdLog("stun: off");
    else if (m_config.stunMaxAmplification == 0)
        NatdLog("stun: Binding requests answered, each at most what its kind needs");
    else
        NatdLog("stun: Binding requests answered, each at most %u.%02u times its request",
                m_config.stunMaxAmplification / 100, m_config.stunMaxAmplification % 100);
    if (m_options.printPorts || m_config.port == 0 || m_config.otherPort == 0) {
        printf("ports %u %u\n", m_server.port(), m_server.otherPort());
        fflush(stdout);
    }
    NatdNotifyReady();
    NatdNotifyStatus(("serving on ports " + std::to_string(m_server.port()) + " and " +
                      std::to_string(m_server.otherPort()))
                         .c_str());

    uint64_t now = MonotonicNs();
    schedule(now);
    if (m_watchdogNs > 0) {
        m_server.workersAlive(&m_heartbeats);
        m_nextWatchdog = now + m_watchdogNs / 2;
    }
    int signal = 0;
    for (;;) {
        const uint64_t next = std::min(m_nextStats, std::min(m_nextMetrics, m_nextWatchdog));
        siginfo_t info;
        if (next == kNever) {
            signal = sigwaitinfo(&signals, &info);
        } else {
            const uint64_t wait = next > now ? next - now : 0;
            const timespec timeout = {static_cast<time_t>(wait / kNsPerSecond),
                                      static_cast<long>(wait % kNsPerSecond)};
            signal = sigtimedwait(&signals, &info, &timeout);
        }
        if (signal == SIGTERM || signal == SIGINT)
            break;
        if (signal == SIGHUP)
            reload();
        now = MonotonicNs();
        if (now >= m_nextWatchdog) {
            feedWatchdog();
            m_nextWatchdog = now + m_watchdogNs / 2;
        }
        if (now >= m_nextStats) {
            logStats();
            m_nextStats = now + m_options.statsInterval * kNsPerSecond;
        }
        if (now >= m_nextMetrics) {
            writeMetricsFile();
            m_nextMetrics = now + m_options.metricsInterval * kNsPerSecond;
        }
    }
    if (m_server.failed())
        NatdLog("a worker failed, stopping");
    else
        NatdLog("%s received, stopping", signal == SIGTERM ? "SIGTERM" : "SIGINT");
    m_listener.stop();
    m_server.stop();
    // The workers published their last counters as they stopped: these are complete.
    char line[1024];
    NatdFormatCounters(m_server.counters(), line, sizeof line);
    NatdLog("stats %s", line);
    if (!m_options.metricsFile.empty())
        writeMetricsFile();
    NatdLog("stopped");
    return m_server.failed() ? NATD_EXIT_FAILURE : NATD_EXIT_STOPPED;
}

} // namespace

int main(int argc, char **argv)
{
    NatdCommandLine commandLine;
    std::string error;
    switch (NatdParseCommandLine(argc, argv, &commandLine, &error)) {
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
    NatdOptions options;
    NatdConfig config;
    sockaddr_storage metricsListen;
    if (!NatdLoadOptions(commandLine, &options, &error) ||
        !NatdValidateOptions(options, &config, &metricsListen, &error))
        return UsageError(error);
    if (metricsListen.ss_family != AF_UNSPEC && !NatdMetricsListener::available())
        return UsageError("this natprobed was built without libmicrohttpd: --metrics-listen is "
                          "not available");
    if (!options.metricsFile.empty() && !NatdCheckMetricsDirectory(options.metricsFile, &error))
        return UsageError(error);
    Runner runner(commandLine, options, config);
    return runner.run(metricsListen);
}
