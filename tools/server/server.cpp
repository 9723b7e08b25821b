// The probe server's sockets, worker threads and log.
#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <system_error>
#include <time.h>
#include <unistd.h>

#include "holder.h"

namespace {

enum : int {
    kBatch = 64,
    // Batches read from one socket before the others get their turn.
    kBatchesPerTurn = 16,
    // Tries at finding two ports free on both addresses when the kernel picks them.
    kPortAttempts = 32,
    kReceiveBuffer = 4 << 20,
};
// One byte more than the largest STUN request, which is longer than any probe, so that a longer
// datagram shows as longer, not cut.
static_assert(size_t(NATD_STUN_REQUEST_MAX) >= size_t(NAT_PACKET_SIZE), "a probe fits");
constexpr size_t kReceiveSize = size_t(NATD_STUN_REQUEST_MAX) + 1;
constexpr size_t kCounterWords = sizeof(NatdCounters) / sizeof(uint64_t);
static_assert(sizeof(NatdCounters) == kCounterWords * sizeof(uint64_t),
              "the counters are whole 64-bit words");

socklen_t LengthOf(const sockaddr_storage &address)
{
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

sockaddr_storage WithPort(const sockaddr_storage &address, uint16_t port)
{
    sockaddr_storage result = address;
    if (result.ss_family == AF_INET6) {
        sockaddr_in6 v6;
        memcpy(&v6, &result, sizeof v6);
        v6.sin6_port = htons(port);
        memcpy(&result, &v6, sizeof v6);
    } else {
        sockaddr_in v4;
        memcpy(&v4, &result, sizeof v4);
        v4.sin_port = htons(port);
        memcpy(&result, &v4, sizeof v4);
    }
    return result;
}

uint16_t SourcePort(const sockaddr_storage &address)
{
    sockaddr_in6 v6;
    sockaddr_in v4;
    if (address.ss_family == AF_INET6) {
        memcpy(&v6, &address, sizeof v6);
        return ntohs(v6.sin6_port);
    }
    memcpy(&v4, &address, sizeof v4);
    return ntohs(v4.sin_port);
}

std::string Describe(const sockaddr_storage &address)
{
    char text[NATD_ADDRESS_TEXT_SIZE];
    uint16_t port = 0;
    if (NatdSourceText(&address, text, &port) == 0)
        return "?";
    if (address.ss_family == AF_INET6)
        return "[" + std::string(text) + "]:" + std::to_string(port);
    return std::string(text) + ":" + std::to_string(port);
}

// A UDP socket bound to address, or -1 with errno set. With reusePort it joins the group of
// sockets on that address and port, among which the kernel spreads the clients.
int OpenSocket(const sockaddr_storage &address, bool reusePort)
{
    const int fd = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    const int receiveBuffer = kReceiveBuffer;
    bool ok = true;
    if (address.ss_family == AF_INET6)
        ok = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
    if (ok && reusePort)
        ok = setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
    // A larger queue rides out bursts; the kernel caps it at net.core.rmem_max.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (ok)
        ok = bind(fd, reinterpret_cast<const sockaddr *>(&address), LengthOf(address)) == 0;
    if (!ok) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

uint16_t BoundPort(int fd)
{
    sockaddr_storage bound = {};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0)
        return 0;
    char text[NATD_ADDRESS_TEXT_SIZE];
    uint16_t port = 0;
    NatdSourceText(&bound, text, &port);
    return port;
}

uint32_t MonotonicMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint32_t>(uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000);
}

} // namespace

namespace {

// Whether standard error is the journal's stream, which systemd announces as "device:inode".
bool StderrIsJournal()
{
    const char *stream = getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    unsigned long long device = 0, inode = 0;
    struct stat status;
    return sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           fstat(STDERR_FILENO, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

} // namespace

void NatdLog(const char *format, ...)
{
    static const bool journal = StderrIsJournal();
    char line[1024];
    size_t length = 0;
    if (!journal) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        tm utc;
        gmtime_r(&now.tv_sec, &utc);
        length = strftime(line, sizeof line, "%Y-%m-%dT%H:%M:%S", &utc);
        length += static_cast<size_t>(
            snprintf(line + length, sizeof line - length, ".%03ldZ ", now.tv_nsec / 1000000));
    }
    length += static_cast<size_t>(snprintf(line + length, sizeof line - length, "natprobed: "));
    va_list args;
    va_start(args, format);
    const int written = vsnprintf(line + length, sizeof line - length - 1, format, args);
    va_end(args);
    if (written > 0)
        length += static_cast<size_t>(written);
    if (length > sizeof line - 2)
        length = sizeof line - 2;
    line[length++] = '\n';
    // One write per line, so that lines of several threads never mix.
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(STDERR_FILENO, line + done, length - done);
        if (n <= 0 && errno != EINTR)
            break;
        if (n > 0)
            done += static_cast<size_t>(n);
    }
}

// What a worker shares with the server while it runs.
struct NatdWorkerLinks {
    bool haveAlternate;
    NatdRateLimiter *rateLimiter;               // its rate is read once per batch
    const std::atomic<uint64_t> *askGeneration; // the latest request to publish
    int wakeFd;                                 // readable once the server stops
    int wakeMs;                                 // the longest sleep; 0: no limit
    const NatdEndpoints *endpoints;             // named by map-info answers
    bool answerDigest;                          // end answers with their digest
    bool stun;                                  // answer STUN Binding requests
    uint32_t stunMaxAmplification;              // hundredths; 0: no cap
    NatdRendezvous *rendezvous;                 // the pair sessions, shared by the workers
};

// One worker thread: its sockets, its buffers and its counters. The buffers are allocated once,
// with the worker, so that the answer path never touches the heap; the message headers point
// into them from the start, so that a batch only resets what a receive changes.
class NatdWorker {
public:
    NatdWorker()
    {
        for (int i = 0; i < NATD_SOCKETS; ++i)
            m_sockets[i] = -1;
        for (size_t i = 0; i < kCounterWords; ++i)
            m_published[i].store(0, std::memory_order_relaxed);
        for (int i = 0; i < kBatch; ++i) {
            m_inIov[i] = {m_in[i], kReceiveSize};
            m_inMsg[i].msg_hdr = {};
            m_inMsg[i].msg_hdr.msg_name = &m_from[i];
            m_inMsg[i].msg_hdr.msg_iov = &m_inIov[i];
            m_inMsg[i].msg_hdr.msg_iovlen = 1;
            for (int target = 0; target < NATD_SOCKETS; ++target) {
                m_outMsg[target][i].msg_hdr = {};
                m_outMsg[target][i].msg_hdr.msg_iov = &m_outIov[target][i];
                m_outMsg[target][i].msg_hdr.msg_iovlen = 1;
            }
        }
    }
    ~NatdWorker()
    {
        for (int fd : m_sockets)
            if (fd >= 0)
                close(fd);
        if (m_askFd >= 0)
            close(m_askFd);
    }
    NatdWorker(const NatdWorker &) = delete;
    NatdWorker &operator=(const NatdWorker &) = delete;

    int m_sockets[NATD_SOCKETS];
    int m_socketCount = 0;
    // Written by the server to ask for the counters.
    int m_askFd = -1;
    // Moves whenever the worker wakes.
    std::atomic<uint64_t> m_heartbeat{0};
    // The latest ask that the published counters answer.
    std::atomic<uint64_t> m_answered{0};

    // Serves until the wake descriptor becomes readable. Returns false after an error that stops
    // the worker. The counters are published when asked and before returning.
    bool run(const NatdWorkerLinks &links)
    {
        m_digestMemo.length = 0;
        m_context = {links.haveAlternate,
                     nullptr,
                     0,
                     &m_digestMemo,
                     links.endpoints,
                     links.answerDigest,
                     links.stun,
                     links.stunMaxAmplification,
                     links.rendezvous};
        const int askAt = m_socketCount, wakeAt = m_socketCount + 1;
        pollfd fds[NATD_SOCKETS + 2];
        for (int i = 0; i < m_socketCount; ++i)
            fds[i] = {m_sockets[i], POLLIN, 0};
        fds[askAt] = {m_askFd, POLLIN, 0};
        fds[wakeAt] = {links.wakeFd, POLLIN, 0};
        const int timeout = links.wakeMs > 0 ? links.wakeMs : -1;
        uint64_t beats = 0;
        for (;;) {
            const int ready = poll(fds, static_cast<nfds_t>(wakeAt + 1), timeout);
            m_heartbeat.store(++beats, std::memory_order_relaxed);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                NatdLog("worker stopped: poll failed: %s", strerror(errno));
                publish();
                return false;
            }
            if (fds[wakeAt].revents != 0) {
                publish();
                return true;
            }
            if (fds[askAt].revents != 0) {
                uint64_t asked = 0;
                while (read(m_askFd, &asked, sizeof asked) < 0 && errno == EINTR) {
                }
                const uint64_t generation = links.askGeneration->load(std::memory_order_acquire);
                publish();
                m_answered.store(generation, std::memory_order_release);
            }
            m_context.rateLimiter = links.rateLimiter->rate() != 0 ? links.rateLimiter : nullptr;
            for (int i = 0; i < m_socketCount; ++i) {
                if (fds[i].revents == 0)
                    continue;
                for (int batch = 0; batch < kBatchesPerTurn; ++batch)
                    if (receiveBatch(i) < kBatch)
                        break;
            }
        }
    }

    NatdCounters published() const
    {
        uint64_t words[kCounterWords];
        for (size_t i = 0; i < kCounterWords; ++i)
            words[i] = m_published[i].load(std::memory_order_relaxed);
        NatdCounters counters;
        memcpy(&counters, words, sizeof counters);
        return counters;
    }

private:
    // Reads one batch from socket on, answers it and returns the number of datagrams read.
    int receiveBatch(int on)
    {
        for (int i = 0; i < kBatch; ++i)
            m_inMsg[i].msg_hdr.msg_namelen = sizeof m_from[i];
        const int received = recvmmsg(m_sockets[on], m_inMsg, kBatch, MSG_DONTWAIT, nullptr);
        if (received <= 0)
            return 0;
        // The rate limit and the pair sessions' expiry read the clock once per batch.
        m_context.nowMs = MonotonicMs();

        int pending[NATD_SOCKETS] = {};
        for (int i = 0; i < received; ++i) {
            int target = -1;
            uint16_t toPort = 0;
            const size_t length =
                NatdHandleDatagram(m_context, m_in[i], m_inMsg[i].msg_len, on, &m_from[i], m_out[i],
                                   &target, &toPort, &m_counters);
            if (length == 0)
                continue;
            // The source's own address always; another port only when the request named one.
            if (toPort != SourcePort(m_from[i]))
                m_from[i] = WithPort(m_from[i], toPort);
            const int slot = pending[target]++;
            m_outIov[target][slot] = {m_out[i], length};
            msghdr &message = m_outMsg[target][slot].msg_hdr;
            message.msg_name = &m_from[i];
            message.msg_namelen = m_inMsg[i].msg_hdr.msg_namelen;
        }
        // One call per answering socket. The answers from the other address go first: a client
        // that saw the other port's answer before the other address's could take a full cone
        // for a restricted one.
        const int otherBoth = NATD_SOCKET_OTHER_ADDRESS | NATD_SOCKET_OTHER_PORT;
        const int order[NATD_SOCKETS] = {on ^ otherBoth, on, on ^ NATD_SOCKET_OTHER_PORT,
                                         on ^ NATD_SOCKET_OTHER_ADDRESS};
        for (int target : order)
            sendAll(target, pending[target]);
        return received;
    }

    void sendAll(int target, int count)
    {
        int done = 0;
        while (done < count) {
            const int sent = sendmmsg(m_sockets[target], m_outMsg[target] + done,
                                      static_cast<unsigned>(count - done), 0);
            if (sent > 0) {
                m_counters.answers += static_cast<uint64_t>(sent);
                done += sent;
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else {
                // The first message left failed: count it and go on with the rest.
                ++m_counters.sendFailed;
                ++done;
            }
        }
    }

    void publish()
    {
        uint64_t words[kCounterWords];
        memcpy(words, &m_counters, sizeof words);
        for (size_t i = 0; i < kCounterWords; ++i)
            m_published[i].store(words[i], std::memory_order_relaxed);
    }

    NatdDigestMemo m_digestMemo = {};
    NatdContext m_context = {};
    NatdCounters m_counters = {};
    alignas(64) std::atomic<uint64_t> m_published[kCounterWords];
    uint8_t m_in[kBatch][kReceiveSize];
    uint8_t m_out[kBatch][NATD_OUT_SIZE];
    sockaddr_storage m_from[kBatch];
    iovec m_inIov[kBatch];
    iovec m_outIov[NATD_SOCKETS][kBatch];
    mmsghdr m_inMsg[kBatch];
    mmsghdr m_outMsg[NATD_SOCKETS][kBatch];
};

NatdServer::NatdServer() = default;

NatdServer::~NatdServer()
{
    stop();
    closeAll();
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

bool NatdServer::open(const NatdConfig &config, std::string *error)
{
    m_config = config;
    uint64_t seed = 0;
    // The seed only needs to be unknown to the senders; a failed read leaves the time.
    if (getentropy(&seed, sizeof seed) != 0)
        seed = uint64_t(time(nullptr));
    // The table's pages are zeroed by the system and touched only as sources arrive, so a
    // limiter that stays off costs no memory.
    try {
        m_rateLimiter =
            std::make_unique<NatdRateLimiter>(config.rateLimit, config.rateLimitIpv6Prefix, seed);
    } catch (const std::bad_alloc &) {
        *error = "cannot allocate the rate limit's table";
        return false;
    }
    try {
        m_rendezvous = std::make_unique<NatdRendezvous>(seed * 0x9E3779B97F4A7C15ULL + 1);
    } catch (const std::bad_alloc &) {
        *error = "cannot allocate the pair sessions' table";
        return false;
    }
    for (unsigned i = 0; i < config.threads; ++i) {
        m_workers.emplace_back(new NatdWorker);
        m_workers.back()->m_askFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_workers.back()->m_askFd < 0) {
            *error = std::string("eventfd failed: ") + strerror(errno);
            return false;
        }
    }
    return bindAll(error);
}

bool NatdServer::bindAll(std::string *error)
{
    const int sockets = m_config.haveAlternate ? NATD_SOCKETS : NATD_SOCKETS / 2;
    auto kernelPicked = [&](int k) {
        return (k & NATD_SOCKET_OTHER_PORT ? m_config.otherPort : m_config.port) == 0;
    };
    auto addressOf = [&](int k, uint16_t port, uint16_t otherPort) {
        return WithPort(k & NATD_SOCKET_OTHER_ADDRESS ? m_config.alternate : m_config.primary,
                        k & NATD_SOCKET_OTHER_PORT ? otherPort : port);
    };
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        uint16_t port = m_config.port;
        uint16_t otherPort = m_config.otherPort;
        int failure = 0;
        bool picked = false;
        sockaddr_storage where = {};
        // First sockets without SO_REUSEPORT: they fail on any port in use, also by another
        // process's group that a socket with the option would silently join, and they let the
        // kernel pick ports that are free.
        int probes[NATD_SOCKETS] = {-1, -1, -1, -1};
        for (int k = 0; k < sockets && failure == 0; ++k) {
            const sockaddr_storage address = addressOf(k, port, otherPort);
            probes[k] = OpenSocket(address, false);
            if (probes[k] < 0) {
                failure = errno;
                where = address;
                picked = kernelPicked(k);
            } else {
                uint16_t &bound = k & NATD_SOCKET_OTHER_PORT ? otherPort : port;
                if (bound == 0)
                    bound = BoundPort(probes[k]);
            }
        }
        for (int fd : probes)
            if (fd >= 0)
                close(fd);
        for (size_t w = 0; w < m_workers.size() && failure == 0; ++w) {
            NatdWorker &worker = *m_workers[w];
            for (int k = 0; k < sockets && failure == 0; ++k) {
                const sockaddr_storage address = addressOf(k, port, otherPort);
                worker.m_sockets[k] = OpenSocket(address, true);
                if (worker.m_sockets[k] < 0) {
                    failure = errno;
                    where = address;
                    picked = kernelPicked(k);
                }
            }
            worker.m_socketCount = sockets;
        }
        if (failure == 0) {
            m_port = port;
            m_otherPort = otherPort;
            char texts[2][NATD_ADDRESS_TEXT_SIZE];
            uint16_t unused = 0;
            NatdSourceText(&m_config.primary, texts[0], &unused);
            NatdSourceText(&m_config.alternate, texts[1], &unused);
            NatdSetEndpoints(&m_endpoints, texts[0], m_config.haveAlternate ? texts[1] : nullptr,
                             port, otherPort);
            return true;
        }
        closeAll();
        // A port the kernel picked on one address may be taken on the other: pick again.
        if (!picked || failure != EADDRINUSE) {
            m_bindError = failure;
            *error = "cannot bind " + Describe(where) + ": " + strerror(failure);
            if (failure == EADDRINUSE) {
                const std::string holder = NatdPortHolder(where, SOCK_DGRAM);
                if (!holder.empty())
                    *error += "; " + holder;
            }
            return false;
        }
    }
    *error = "found no ports free on every address in " + std::to_string(kPortAttempts) + " tries";
    return false;
}

void NatdServer::closeAll()
{
    for (auto &worker : m_workers) {
        for (int &fd : worker->m_sockets) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
}

bool NatdServer::start(std::string *error)
{
    m_wakeFd = eventfd(0, EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        *error = std::string("eventfd failed: ") + strerror(errno);
        return false;
    }
    for (auto &worker : m_workers) {
        NatdWorker *self = worker.get();
        try {
            m_threads.emplace_back([this, self] {
                const NatdWorkerLinks links = {m_config.haveAlternate,
                                               m_rateLimiter.get(),
                                               &m_askGeneration,
                                               m_wakeFd,
                                               m_config.wakeMs,
                                               &m_endpoints,
                                               m_config.answerDigest,
                                               m_config.stun,
                                               m_config.stunMaxAmplification,
                                               m_rendezvous.get()};
                if (!self->run(links)) {
                    m_failed.store(true);
                    kill(getpid(), SIGTERM);
                }
            });
        } catch (const std::system_error &e) {
            *error = std::string("cannot start a worker thread: ") + e.what();
            stop();
            return false;
        }
    }
    m_running.store(true, std::memory_order_release);
    return true;
}

void NatdServer::stop()
{
    m_running.store(false, std::memory_order_release);
    if (m_threads.empty())
        return;
    const uint64_t one = 1;
    // The counter stays readable until it is read, which nobody does: every worker sees it.
    while (write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    for (std::thread &thread : m_threads)
        thread.join();
    m_threads.clear();
}

NatdCounters NatdServer::counters() const
{
    NatdCounters total = {};
    for (const auto &worker : m_workers) {
        const NatdCounters one = worker->published();
        uint64_t sum[kCounterWords], add[kCounterWords];
        memcpy(sum, &total, sizeof sum);
        memcpy(add, &one, sizeof add);
        for (size_t i = 0; i < kCounterWords; ++i)
            sum[i] += add[i];
        memcpy(&total, sum, sizeof total);
    }
    return total;
}

NatdCounters NatdServer::collect()
{
    const uint64_t generation = m_askGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
    const uint64_t one = 1;
    for (const auto &worker : m_workers)
        while (write(worker->m_askFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    // Workers answer within a turn of their loop; the wait is bounded for one that is stuck.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const uint64_t deadlineNs =
        uint64_t(deadline.tv_sec) * 1000000000 + deadline.tv_nsec + 250000000;
    for (const auto &worker : m_workers) {
        for (;;) {
            if (!m_running.load(std::memory_order_acquire) ||
                worker->m_answered.load(std::memory_order_acquire) >= generation)
                break;
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (uint64_t(now.tv_sec) * 1000000000 + now.tv_nsec >= deadlineNs)
                break;
            const timespec pause = {0, 200000};
            nanosleep(&pause, nullptr);
        }
    }
    return counters();
}

bool NatdServer::workersAlive(std::vector<uint64_t> *last) const
{
    bool alive = last->size() == m_workers.size();
    last->resize(m_workers.size());
    for (size_t i = 0; i < m_workers.size(); ++i) {
        const uint64_t beat = m_workers[i]->m_heartbeat.load(std::memory_order_relaxed);
        if (beat == (*last)[i])
            alive = false;
        (*last)[i] = beat;
    }
    return alive;
}

void NatdServer::setRateLimit(uint32_t perSecond)
{
    if (m_rateLimiter)
        m_rateLimiter->setRate(perSecond);
}

size_t NatdServer::pairSessions() const
{
    return m_rendezvous ? m_rendezvous->live(MonotonicMs()) : 0;
}

size_t NatdServer::rateLimitSources() const
{
    if (!m_rateLimiter || m_rateLimiter->rate() == 0)
        return 0;
    return m_rateLimiter->size();
}
