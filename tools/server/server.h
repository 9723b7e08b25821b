// The probe server's sockets and worker threads, and its log. Each worker owns one socket per
// address and port, bound with SO_REUSEPORT so that the kernel spreads the clients over the
// workers, and answers in batches through the answer path (answer.h).
#ifndef NATPROBE_TOOLS_SERVER_SERVER_H
#define NATPROBE_TOOLS_SERVER_SERVER_H

#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "answer.h"
#include "rate_limit.h"
#include "rendezvous.h"

// Writes one line to standard error, behind a UTC time stamp and the program's name; without the
// time stamp when standard error is the journal, which stamps each line itself.
void NatdLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

struct NatdConfig {
    sockaddr_storage primary;   // the primary address; its port is not used
    sockaddr_storage alternate; // the alternate address, when haveAlternate
    bool haveAlternate;
    uint16_t port;      // the primary port; 0 lets the kernel pick
    uint16_t otherPort; // the alternate port; 0 lets the kernel pick
    unsigned threads;
    uint32_t rateLimit; // requests per second and source address; 0 for no limit
    int wakeMs;         // workers wake at least this often, to show they are alive; 0: never
    // The IPv6 prefix length that keys a source.
    unsigned rateLimitIpv6Prefix = NatdRateLimiter::DEFAULT_IPV6_PREFIX;
    bool answerDigest = false; // end answers with their body's digest
    bool stun = true;          // answer STUN Binding requests beside probes
    // The largest STUN answer in hundredths of its request's size; 0: no cap but the kind's own.
    uint32_t stunMaxAmplification = 0;
};

class NatdWorker;

class NatdServer {
public:
    NatdServer();
    ~NatdServer();
    NatdServer(const NatdServer &) = delete;
    NatdServer &operator=(const NatdServer &) = delete;

    // Binds the sockets of every worker. Returns true, or false with the reason in *error.
    bool open(const NatdConfig &config, std::string *error);
    // The error of the bind that made open fail (EADDRINUSE, EADDRNOTAVAIL...), or 0 when open
    // failed otherwise or did not fail.
    int bindError() const { return m_bindError; }
    // The ports bound, once open.
    uint16_t port() const { return m_port; }
    uint16_t otherPort() const { return m_otherPort; }

    // Starts the workers. A worker that fails logs why, marks the server failed and sends the
    // process SIGTERM. Returns true, or false with the reason in *error.
    bool start(std::string *error);
    // Wakes the workers and waits for them; datagrams still queued are left unread.
    void stop();
    bool failed() const { return m_failed.load(); }

    // The sum of every worker's counters, as last published. Workers publish only when asked
    // and when they stop, so that the answer path does not pay for it.
    NatdCounters counters() const;
    // Asks every worker to publish its counters, waits for them (a worker that does not answer
    // within a quarter second keeps what it published last), and returns the sum. Safe to call
    // from several threads at once.
    NatdCounters collect();

    // Whether every worker's heartbeat moved since the values in *last, which are updated.
    bool workersAlive(std::vector<uint64_t> *last) const;

    // Changes the rate limit while the workers run; 0 turns it off.
    void setRateLimit(uint32_t perSecond);
    // The sources that hold a bucket in the rate limit's table, 0 while it is off.
    size_t rateLimitSources() const;
    // The live sessions of the rendezvous.
    size_t pairSessions() const;

    unsigned workers() const { return static_cast<unsigned>(m_workers.size()); }

private:
    bool bindAll(std::string *error);
    void closeAll();

    NatdConfig m_config = {};
    uint16_t m_port = 0;
    uint16_t m_otherPort = 0;
    int m_bindError = 0;
    NatdEndpoints m_endpoints = {};
    int m_wakeFd = -1;
    // Made by open, before any other thread can read it, and kept until the server is
    // destroyed. The limit is the limiter's atomic rate (0: off), so that a change of the limit
    // never replaces what a worker or a scrape reads.
    std::unique_ptr<NatdRateLimiter> m_rateLimiter;
    // The pair sessions, allocated with the server so that the answer path never allocates.
    std::unique_ptr<NatdRendezvous> m_rendezvous;
    std::atomic<uint64_t> m_askGeneration{0};
    std::vector<std::unique_ptr<NatdWorker>> m_workers;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_failed{false};
    // Whether the workers run and answer asks, for collect on another thread.
    std::atomic<bool> m_running{false};
};

#endif
