// The metrics listener over libmicrohttpd, driven from a thread of natprobed's own: the library
// polls a socket that natprobed binds itself, so that a port picked by the kernel can be
// reported, and the thread closes each connection a fixed time after it was accepted. The
// library's own timeout starts again with every byte, so a client that sends one byte a second
// would keep its connection forever.
#include <errno.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "holder.h"
#include "metrics.h"

namespace {

enum : unsigned {
    // Enough for several scrapers and a person with curl at once.
    kConnectionLimit = 64,
    // So that one client address cannot take the slots of the others.
    kConnectionsPerAddress = 4,
    // The longest a connection lives from its accept, whatever it sends: a scrape takes
    // milliseconds.
    kRequestSeconds = 3,
};
constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kRequestNs = uint64_t(kRequestSeconds) * 1000 * kNsPerMs;
// The longest wait between two turns of the loop, when the library names none.
constexpr int kIdleWaitMs = 1000;

const char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

uint64_t MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec);
}

MHD_Result Reply(MHD_Connection *connection, unsigned status, const std::string &body,
                 const char *contentType)
{
    MHD_Response *response = MHD_create_response_from_buffer(
        body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    // One request per connection, so that the time a connection may live bounds the request.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// The signature is libmicrohttpd's access handler's.
MHD_Result Answer(void *self, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *,
                  size_t *uploadSize, // NOLINT(readability-non-const-parameter)
                  void **)
{
    // A request with a body is refused without reading it.
    if (*uploadSize != 0)
        return MHD_NO;
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain");
    if (strcmp(url, "/metrics") != 0)
        return Reply(connection, MHD_HTTP_NOT_FOUND, "see /metrics\n", "text/plain");
    const auto &render = *static_cast<const std::function<std::string()> *>(self);
    return Reply(connection, MHD_HTTP_OK, render(), kContentType);
}

} // namespace

struct NatdMetricsListener::Serving {
    struct Open {
        MHD_Connection *connection;
        uint64_t deadlineNs;
        bool cut; // shut down, waiting for the library to close it
    };

    MHD_Daemon *daemon = nullptr;
    int listenFd = -1; // until the daemon owns it
    int wakeFd = -1;   // readable once the listener stops
    std::thread thread;
    // The open connections, in the order they were accepted; touched only by the thread that
    // runs the daemon, in its callbacks and between its turns.
    std::vector<Open> open;

    ~Serving()
    {
        if (daemon != nullptr)
            MHD_stop_daemon(daemon);
        if (listenFd >= 0)
            close(listenFd);
        if (wakeFd >= 0)
            close(wakeFd);
    }

    static void Notify(void *self, MHD_Connection *connection, void **,
                       MHD_ConnectionNotificationCode what)
    {
        auto &open = static_cast<Serving *>(self)->open;
        if (what == MHD_CONNECTION_NOTIFY_STARTED) {
            open.push_back({connection, MonotonicNs() + kRequestNs, false});
            return;
        }
        for (size_t i = 0; i < open.size(); ++i) {
            if (open[i].connection == connection) {
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }

    // Shuts down each connection past its deadline, which the library then sees end and
    // closes; returns the wait until the next deadline, in milliseconds, or -1 for none. The
    // socket is still the library's here, in its own thread, so it cannot have been reused.
    int cutExpired()
    {
        const uint64_t now = MonotonicNs();
        int wait = -1;
        for (Open &entry : open) {
            if (entry.cut)
                continue;
            if (entry.deadlineNs <= now) {
                const MHD_ConnectionInfo *info =
                    MHD_get_connection_info(entry.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
                if (info != nullptr)
                    shutdown(info->connect_fd, SHUT_RDWR);
                entry.cut = true;
                continue;
            }
            const int left = static_cast<int>((entry.deadlineNs - now + kNsPerMs - 1) / kNsPerMs);
            if (wait < 0 || left < wait)
                wait = left;
        }
        return wait;
    }

    void run()
    {
        const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
        pollfd fds[2] = {{info != nullptr ? info->epoll_fd : -1, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        for (;;) {
            MHD_run(daemon);
            int wait = cutExpired();
            MHD_UNSIGNED_LONG_LONG library = 0;
            if (MHD_get_timeout(daemon, &library) == MHD_YES &&
                (wait < 0 || library < static_cast<MHD_UNSIGNED_LONG_LONG>(wait)))
                wait = static_cast<int>(library);
            if (wait < 0 || wait > kIdleWaitMs)
                wait = kIdleWaitMs;
            if (poll(fds, 2, wait) < 0 && errno != EINTR)
                break;
            if (fds[1].revents != 0)
                break;
        }
    }
};

bool NatdMetricsListener::available()
{
    return true;
}

bool NatdMetricsListener::start(const sockaddr_storage &address,
                                std::function<std::string()> render, std::string *error)
{
    m_render = std::move(render);
    m_serving = std::make_unique<Serving>();
    Serving &serving = *m_serving;
    const socklen_t length =
        address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    serving.listenFd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    if (serving.listenFd < 0 ||
        setsockopt(serving.listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (address.ss_family == AF_INET6 &&
         setsockopt(serving.listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        bind(serving.listenFd, reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
        listen(serving.listenFd, SOMAXCONN) != 0) {
        m_bindError = errno;
        *error = std::string("cannot listen for metrics: ") + strerror(m_bindError);
        if (m_bindError == EADDRINUSE) {
            const std::string holder = NatdPortHolder(address, SOCK_STREAM);
            if (!holder.empty())
                *error += "; " + holder;
        }
        stop();
        return false;
    }
    sockaddr_storage bound = {};
    socklen_t boundLength = sizeof bound;
    getsockname(serving.listenFd, reinterpret_cast<sockaddr *>(&bound), &boundLength);
    char text[NATD_ADDRESS_TEXT_SIZE];
    NatdSourceText(&bound, text, &m_port);
    serving.wakeFd = eventfd(0, EFD_CLOEXEC);
    if (serving.wakeFd < 0) {
        *error = std::string("cannot start the metrics listener: ") + strerror(errno);
        stop();
        return false;
    }
    serving.daemon = MHD_start_daemon(
        MHD_USE_EPOLL, 0, nullptr, nullptr, &Answer, &m_render, MHD_OPTION_LISTEN_SOCKET,
        serving.listenFd, MHD_OPTION_CONNECTION_LIMIT, unsigned(kConnectionLimit),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, unsigned(kConnectionsPerAddress),
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(kRequestSeconds), MHD_OPTION_NOTIFY_CONNECTION,
        &Serving::Notify, &serving, MHD_OPTION_END);
    if (serving.daemon == nullptr) {
        *error = "cannot start the metrics listener";
        stop();
        return false;
    }
    // The daemon closes the socket when it stops.
    serving.listenFd = -1;
    try {
        serving.thread = std::thread([&serving] { serving.run(); });
    } catch (const std::system_error &e) {
        *error = std::string("cannot start the metrics listener's thread: ") + e.what();
        stop();
        return false;
    }
    return true;
}

void NatdMetricsListener::stop()
{
    if (!m_serving)
        return;
    if (m_serving->thread.joinable()) {
        const uint64_t one = 1;
        while (write(m_serving->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        m_serving->thread.join();
    }
    m_serving.reset();
}

NatdMetricsListener::NatdMetricsListener() = default;

NatdMetricsListener::~NatdMetricsListener()
{
    stop();
}
