// The metrics listener over libmicrohttpd: one thread of the library's own, polling a socket
// that natprobed binds itself, so that a port picked by the kernel can be reported.
#include <errno.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include "metrics.h"

namespace {

// Binds and listens on a TCP socket, then hands it to a libmicrohttpd daemon whose thread answers
// GET and HEAD requests for /metrics. For each such request Answer calls the function given to
// start() and Reply queues its text, so that function runs on the daemon's thread and not on the
// one that called start(). The daemon holds a pointer to m_render, so the listener must stay at
// its address until stop() returns.
enum : unsigned { kConnectionLimit = 16, kConnectionTimeoutSeconds = 10 };

const char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

MHD_Result Reply(MHD_Connection *connection, unsigned status, const std::string &body,
                 const char *contentType)
{
    // The body is often a temporary of the caller, gone before the daemon sends it, hence the
    // library's own copy.
    MHD_Response *response = MHD_create_response_from_buffer(
        body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // This drops only the local reference; a queued response keeps its own until it is sent.
    MHD_destroy_response(response);
    return queued;
}

MHD_Result Answer(void *self, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *, size_t *uploadSize, void **)
{
    // A request with a body is refused without reading it.
    if (*uploadSize != 0)
        return MHD_NO;
    // HEAD takes the same path as GET, and the library leaves the body out.
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain");
    if (strcmp(url, "/metrics") != 0)
        return Reply(connection, MHD_HTTP_NOT_FOUND, "see /metrics\n", "text/plain");
    const auto &render = *static_cast<const std::function<std::string()> *>(self);
    return Reply(connection, MHD_HTTP_OK, render(), kContentType);
}

} // namespace

bool NatdMetricsListener::available()
{
    return true;
}

bool NatdMetricsListener::start(const sockaddr_storage &address,
                                std::function<std::string()> render, std::string *error)
{
    m_render = std::move(render);
    const socklen_t length =
        address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    m_fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    // The chain ends at the first failing call, so errno is that call's; it is read before stop(),
    // whose close() may change it.
    if (m_fd < 0 || setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (address.ss_family == AF_INET6 &&
         setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        bind(m_fd, reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
        listen(m_fd, SOMAXCONN) != 0) {
        *error = std::string("cannot listen for metrics: ") + strerror(errno);
        stop();
        return false;
    }
    // With port 0 the kernel has chosen by now, so the port is read back from the socket into
    // m_port.
    sockaddr_storage bound = {};
    socklen_t boundLength = sizeof bound;
    getsockname(m_fd, reinterpret_cast<sockaddr *>(&bound), &boundLength);
    char text[NATD_ADDRESS_TEXT_SIZE];
    NatdSourceText(&bound, text, &m_port);
    m_daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr, nullptr, &Answer, &m_render,
        MHD_OPTION_LISTEN_SOCKET, m_fd, MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
        MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_END);
    if (m_daemon == nullptr) {
        *error = "cannot start the metrics listener";
        stop();
        return false;
    }
    // The daemon closes the socket when it stops.
    m_fd = -1;
    return true;
}

// The socket has one owner at a time, the daemon or m_fd. Both are cleared here, so a second call,
// such as the destructor's, does nothing.
void NatdMetricsListener::stop()
{
    if (m_daemon != nullptr)
        MHD_stop_daemon(static_cast<MHD_Daemon *>(m_daemon));
    m_daemon = nullptr;
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

NatdMetricsListener::~NatdMetricsListener()
{
    stop();
}
