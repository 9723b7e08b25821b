// The metrics text and its file.
#include "metrics.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Must be called once per metric name and before its samples, as the format wants the HELP and
// TYPE lines ahead of them. The help text is not escaped, so it must hold no backslash or line
// break.
void Family(std::string *text, const char *name, const char *type, const char *help)
{
    *text += "# HELP ";
    *text += name;
    *text += ' ';
    *text += help;
    *text += "\n# TYPE ";
    *text += name;
    *text += ' ';
    *text += type;
    *text += '\n';
}

// A null label gives a bare sample, and value is then not read. With a label the line reads
// natprobed_requests_total{kind="map"} 12. The value is not escaped, which suits the fixed names
// passed here but not arbitrary text.
void Sample(std::string *text, const char *name, const char *label, const char *value,
            uint64_t number)
{
    *text += name;
    if (label != nullptr) {
        *text += '{';
        *text += label;
        *text += "=\"";
        *text += value;
        *text += "\"}";
    }
    *text += ' ';
    *text += std::to_string(number);
    *text += '\n';
}

// For a counter with a single sample; families with labels call Family once and then Sample for
// each label value.
void Counter(std::string *text, const char *name, const char *help, uint64_t value)
{
    Family(text, name, "counter", help);
    Sample(text, name, nullptr, nullptr, value);
}

} // namespace

std::string NatdFormatMetrics(const NatdMetrics &metrics)
{
    const NatdCounters &counters = metrics.counters;
    std::string text;
    text.reserve(2048);
    Family(&text, "natprobed_requests_total", "counter", "Valid requests, by kind.");
    for (int i = 0; i < NATD_COMMANDS; ++i)
        Sample(&text, "natprobed_requests_total", "kind", NatdCommandName(i), counters.requests[i]);
    Counter(&text, "natprobed_answers_total", "Answers sent.", counters.answers);
    Family(&text, "natprobed_invalid_total", "counter",
           "Datagrams refused, by the first check they failed.");
    for (int i = 0; i < NATD_INVALID_KINDS; ++i)
        Sample(&text, "natprobed_invalid_total", "reason", NatdInvalidName(i), counters.invalid[i]);
    Counter(&text, "natprobed_no_alternate_total",
            "Change-address requests to a server without an alternate address.",
            counters.noAlternate);
    Counter(&text, "natprobed_too_large_total",
            "Valid requests whose answer would have been larger than they are.", counters.tooLarge);
    Counter(&text, "natprobed_rate_limited_total", "Valid requests over their source's rate.",
            counters.rateLimited);
    Counter(&text, "natprobed_send_failed_total", "Answers the kernel refused to send.",
            counters.sendFailed);
    Family(&text, "natprobed_pair_total", "counter",
           "Pair requests the rendezvous refused or that changed its table, by what happened.");
    Sample(&text, "natprobed_pair_total", "event", "refused", counters.pairRefused);
    Sample(&text, "natprobed_pair_total", "event", "table-full", counters.pairTableFull);
    Sample(&text, "natprobed_pair_total", "event", "unknown", counters.pairUnknown);
    Sample(&text, "natprobed_pair_total", "event", "created", counters.pairCreated);
    Sample(&text, "natprobed_pair_total", "event", "joined", counters.pairJoined);
    Family(&text, "natprobed_pair_sessions", "gauge", "Live sessions of the rendezvous.");
    Sample(&text, "natprobed_pair_sessions", nullptr, nullptr, metrics.pairSessions);
    Family(&text, "natprobed_stun_requests_total", "counter", "STUN Binding requests, by kind.");
    for (int i = 0; i < NATD_STUN_KINDS; ++i)
        Sample(&text, "natprobed_stun_requests_total", "kind", NatdStunKindName(i),
               counters.stunRequests[i]);
    Counter(&text, "natprobed_stun_answered_total",
            "STUN Binding requests given an answer (sent or refused by the kernel).",
            counters.stunAnswered);
    Family(&text, "natprobed_stun_invalid_total", "counter",
           "STUN datagrams refused, by the first check they failed.");
    for (int i = 0; i < NATD_STUN_INVALID_KINDS; ++i)
        Sample(&text, "natprobed_stun_invalid_total", "reason", NatdStunInvalidName(i),
               counters.stunInvalid[i]);
    Family(&text, "natprobed_uptime_seconds", "gauge", "Seconds since the server started.");
    char uptime[32];
    snprintf(uptime, sizeof uptime, "%.3f", metrics.uptimeSeconds);
    text += "natprobed_uptime_seconds ";
    text += uptime;
    text += '\n';
    Family(&text, "natprobed_build_info", "gauge", "The server's version, as a label; always 1.");
    Sample(&text, "natprobed_build_info", "version", NATPROBE_VERSION, 1);
    Family(&text, "natprobed_workers", "gauge", "Worker threads.");
    Sample(&text, "natprobed_workers", nullptr, nullptr, metrics.workers);
    Family(&text, "natprobed_rate_limit_sources", "gauge",
           "Sources that hold a bucket in the rate limit's table (0: no limit).");
    Sample(&text, "natprobed_rate_limit_sources", nullptr, nullptr, metrics.rateLimitSources);
    return text;
}

bool NatdCheckMetricsDirectory(const std::string &path, std::string *error)
{
    const size_t slash = path.rfind('/');
    if (path.empty() || slash + 1 == path.size()) {
        *error = "--metrics-file needs the path of a file, not '" + path + "'";
        return false;
    }
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    struct stat status;
    // access says why a missing or closed directory cannot be written to.
    int reason = 0;
    if (stat(directory.c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
        reason = ENOTDIR;
    else if (access(directory.c_str(), W_OK | X_OK) != 0)
        reason = errno;
    if (reason != 0) {
        *error =
            "cannot write the metrics file " + path + " in " + directory + ": " + strerror(reason);
        return false;
    }
    return true;
}

bool NatdWriteMetricsFile(const std::string &path, const std::string &text, std::string *error)
{
    // A name that a textfile collector, which reads only *.prom, skips.
    const std::string temporary = path + ".tmp";
    // A temporary file left by a crash, or a link that someone put in its place, goes first:
    // the text is only ever written into a new file of this process's own.
    unlink(temporary.c_str());
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot write " + temporary + ": " + strerror(errno);
        return false;
    }
    // Readable by a collector that runs as another user, whatever the umask: the metrics are
    // no secret of the file system's, and who may read them is the directory's choice.
    fchmod(fd, 0644);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const int writeError = done < text.size() ? errno : 0;
    if (close(fd) != 0 || writeError != 0) {
        *error =
            "cannot write " + temporary + ": " + strerror(writeError != 0 ? writeError : errno);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + temporary + " to " + path + ": " + strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}
