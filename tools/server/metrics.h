// natprobed's metrics: the counters, the uptime, the workers and the rate limit's table in the
// Prometheus text format, written to a file atomically or served over HTTP by a listener that
// is built only when libmicrohttpd is found.
#ifndef NATPROBE_TOOLS_SERVER_METRICS_H
#define NATPROBE_TOOLS_SERVER_METRICS_H

#include <stddef.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>

#include "answer.h"

struct NatdMetrics {
    NatdCounters counters;
    double uptimeSeconds;
    unsigned workers;
    size_t rateLimitSources; // sources with a bucket; 0 while the rate limit is off
    size_t pairSessions;     // live sessions of the rendezvous
};

// The metrics in the Prometheus text exposition format, with HELP and TYPE lines, and the
// server's version as natprobed_build_info.
std::string NatdFormatMetrics(const NatdMetrics &metrics);

// Checks at start-up that the metrics file can be written where path names it: its directory
// exists and this process may create files in it. Returns true, or false with the reason in
// *error.
bool NatdCheckMetricsDirectory(const std::string &path, std::string *error);

// Replaces the file at path with text: written to a temporary file beside it, then renamed, so
// that a reader sees the old file or the new one, never a part. Returns true, or false with the
// reason in *error.
bool NatdWriteMetricsFile(const std::string &path, const std::string &text, std::string *error);

// An HTTP listener that answers GET /metrics with what render returns, from a thread of its own.
// A client address holds a few connections at most, and every connection is closed a few seconds
// after it was accepted however it behaves, so that idle or slow clients cannot keep a scrape
// out for longer than that.
class NatdMetricsListener {
public:
    NatdMetricsListener();
    ~NatdMetricsListener();
    NatdMetricsListener(const NatdMetricsListener &) = delete;
    NatdMetricsListener &operator=(const NatdMetricsListener &) = delete;

    // Whether this build has the listener.
    static bool available();

    // Listens on address (port 0: the kernel picks) and serves until stop. Returns true, or
    // false with the reason in *error.
    bool start(const sockaddr_storage &address, std::function<std::string()> render,
               std::string *error);
    // The error of the bind or listen that made start fail, or 0.
    int bindError() const { return m_bindError; }
    // The port listened on, once started.
    uint16_t port() const { return m_port; }
    // Stops serving and waits for the listener's thread; render is not called after it.
    void stop();

private:
    struct Serving; // the build's own state while serving

    std::function<std::string()> m_render;
    std::unique_ptr<Serving> m_serving;
    uint16_t m_port = 0;
    int m_bindError = 0;
};

#endif
