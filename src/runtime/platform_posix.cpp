// POSIX (Linux) implementation of the runtime's sockets, waiting and thread primitives.
#include <errno.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/futex.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "runtime.h"

static_assert(sizeof(sockaddr_in6) <= sizeof(ZEP_Inet_Addr), "an address record holds IPv6");
static_assert(sizeof(pthread_t) <= sizeof(uint64_t), "a thread record holds a POSIX thread");

namespace {

// Zero stands for a family that cannot be addressed here; ZEP_Bind, ZEP_SendTo and
// ZEP_GetRouteSource refuse the record when they get it.
socklen_t addr_length(const sockaddr *sa)
{
    switch (sa->sa_family) {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        return 0;
    }
}

// Asks the kernel, because a bare descriptor does not show whether it is IPv4 or IPv6; a socket
// that is not yet bound still reports its family. A failed query gives AF_UNSPEC, which sends
// ZEP_SetHopLimit and ZEP_EnableErrorQueue into their IPv4 branch.
int socket_family(int sock)
{
    sockaddr_storage bound;
    socklen_t length = sizeof bound;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&bound), &length) != 0)
        return AF_UNSPEC;
    return bound.ss_family;
}

// ICMP and ICMPv6 number their types and codes differently, so the origin is tested before the
// type. Destination unreachable with the port code means the host was reached but nothing listened
// there, hence its own kind. Errors of other origins, such as local ones, end up as OTHER.
int error_kind(const sock_extended_err &extended)
{
    if (extended.ee_origin == SO_EE_ORIGIN_ICMP) {
        if (extended.ee_type == ICMP_DEST_UNREACH)
            return extended.ee_code == ICMP_PORT_UNREACH ? ZEP_SOCKET_ERROR_PORT_UNREACHABLE
                                                         : ZEP_SOCKET_ERROR_UNREACHABLE;
        if (extended.ee_type == ICMP_TIME_EXCEEDED)
            return ZEP_SOCKET_ERROR_TIME_EXCEEDED;
    } else if (extended.ee_origin == SO_EE_ORIGIN_ICMP6) {
        if (extended.ee_type == ICMP6_DST_UNREACH)
            return extended.ee_code == ICMP6_DST_UNREACH_NOPORT ? ZEP_SOCKET_ERROR_PORT_UNREACHABLE
                                                                : ZEP_SOCKET_ERROR_UNREACHABLE;
        if (extended.ee_type == ICMP6_TIME_EXCEEDED)
            return ZEP_SOCKET_ERROR_TIME_EXCEEDED;
    }
    return ZEP_SOCKET_ERROR_OTHER;
}

int64_t monotonic_us()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void *run_thread(void *record)
{
    const ZEP_Thread *thread = static_cast<const ZEP_Thread *>(record);
    thread->main(thread->argument);
    return nullptr;
}

} // namespace

namespace zep_platform {

// The kernel compares the word and goes to sleep as one atomic step, so a change made just before
// the call is not missed. The result can be dropped because futex_lock tests the word again after
// each return.
void futex_wait(uint32_t *word, uint32_t expected)
{
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// The private form finds only waiters of this process, so the word must not serve as a lock shared
// between processes.
void futex_wake(uint32_t *word, int count)
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Linux thread ids are positive, which lets the recursive mutex use 0 for "no owner".
uint32_t thread_id()
{
    return uint32_t(syscall(SYS_gettid));
}

void write_stderr(const char *text)
{
    fputs(text, stderr);
}

bool random_bytes(void *buffer, size_t length)
{
    auto *bytes = static_cast<unsigned char *>(buffer);
    size_t filled = 0;
    // A read of the random source may come back short when a signal interrupts it; a source that
    // gives nothing at all is a failure rather than a reason to wait forever.
    while (filled < length) {
        const ssize_t got = getrandom(bytes + filled, length - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        filled += size_t(got);
    }
    return true;
}

} // namespace zep_platform

extern "C" {

int ZEP_StartThread(ZEP_Thread *thread, ZEP_ThreadMain main, void *argument)
{
    if (thread == nullptr || main == nullptr)
        return -1;
    thread->handle = 0;
    thread->main = main;
    thread->argument = argument;
    pthread_t started;
    if (pthread_create(&started, nullptr, run_thread, thread) != 0) {
        thread->main = nullptr;
        return -1;
    }
    memcpy(&thread->handle, &started, sizeof started);
    return 0;
}

int ZEP_JoinThread(ZEP_Thread *thread)
{
    if (thread == nullptr || thread->main == nullptr)
        return -1;
    pthread_t started;
    memcpy(&started, &thread->handle, sizeof started);
    const int result = pthread_join(started, nullptr) == 0 ? 0 : -1;
    thread->main = nullptr;
    return result;
}

void ZEP_Sleep(int ms)
{
    if (ms <= 0)
        return;
    timespec left = {ms / 1000, long(ms % 1000) * 1000000L};
    // A signal is no reason to wake early: sleep on for what is left.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Read this straight after the failing call, on the same thread, since a later library call may
// overwrite errno.
int ZEP_GetLastSocketError(void)
{
    return errno;
}

ZEP_SOCKET ZEP_CreateSocket(int family, int type, int protocol)
{
    // Close-on-exec is set by the same call that creates the descriptor, so another thread cannot
    // fork and exec in between and leak it to a child.
    const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    return fd < 0 ? ZEP_INVALID_SOCKET : ZEP_SOCKET(fd);
}

// The how argument has no effect: the descriptor is closed without a separate shutdown.
int ZEP_CloseSocket(ZEP_SOCKET sock, int how)
{
    (void)how;
    return sock == ZEP_INVALID_SOCKET ? -1 : close(sock);
}

int ZEP_ParseNumericAddr(int family, const char *text, int port, ZEP_Inet_Addr *addr)
{
    if (addr == nullptr)
        return -1;
    *addr = ZEP_Inet_Addr();
    if (text == nullptr || (family != 0 && family != AF_INET && family != AF_INET6))
        return -1;
    unsigned char raw[sizeof(in6_addr)];
    if (family != AF_INET6 && inet_pton(AF_INET, text, raw) == 1)
        return ZEP_MakeAddrByBytes(AF_INET, raw, port, addr);
    if (family != AF_INET && inet_pton(AF_INET6, text, raw) == 1)
        return ZEP_MakeAddrByBytes(AF_INET6, raw, port, addr);
    return -1;
}

int ZEP_MakeAddrByBytes(int family, const void *bytes, int port, ZEP_Inet_Addr *addr)
{
    if (addr == nullptr)
        return -1;
    *addr = ZEP_Inet_Addr();
    if (bytes == nullptr || port < 0 || port > 65535)
        return -1;
    if (family == AF_INET) {
        sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        memcpy(&sa.sin_addr, bytes, sizeof sa.sin_addr);
        memcpy(addr->m_words, &sa, sizeof sa);
        return 0;
    }
    if (family == AF_INET6) {
        sockaddr_in6 sa;
        memset(&sa, 0, sizeof sa);
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(uint16_t(port));
        memcpy(&sa.sin6_addr, bytes, sizeof sa.sin6_addr);
        memcpy(addr->m_words, &sa, sizeof sa);
        return 0;
    }
    return -1;
}

int ZEP_GetAddrBytes(const ZEP_Inet_Addr *addr, void *bytes, int size, int *port)
{
    if (addr == nullptr || bytes == nullptr || size < 0)
        return -1;
    sockaddr_in sa4;
    sockaddr_in6 sa6;
    memcpy(&sa4, addr->m_words, sizeof sa4);
    memcpy(&sa6, addr->m_words, sizeof sa6);
    const void *raw;
    int length;
    uint16_t netPort;
    if (sa6.sin6_family == AF_INET6) {
        raw = &sa6.sin6_addr;
        length = int(sizeof sa6.sin6_addr);
        netPort = sa6.sin6_port;
    } else if (sa4.sin_family == AF_INET) {
        raw = &sa4.sin_addr;
        length = int(sizeof sa4.sin_addr);
        netPort = sa4.sin_port;
    } else {
        return -1;
    }
    if (size < length)
        return -1;
    memcpy(bytes, raw, size_t(length));
    if (port != nullptr)
        *port = ntohs(netPort);
    return length;
}

int ZEP_MakeAddrByString(int family, const char *text, int port, ZEP_Inet_Addr *addr)
{
    if (addr == nullptr)
        return -1;
    *addr = ZEP_Inet_Addr();
    if (text == nullptr || port < 0 || port > 65535 || (family != AF_INET && family != AF_INET6))
        return -1;
    const uint16_t netPort = htons(uint16_t(port));
    // Numeric text, the common case, needs neither the resolver nor memory.
    if (ZEP_ParseNumericAddr(family, text, port, addr) == 0)
        return 0;
    // A host name, or an address with a scope ("fe80::1%eth0"), goes to the resolver; its first
    // answer of the family is taken.
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *answer = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &answer) != 0 || answer == nullptr)
        return -1;
    int result = -1;
    if (answer->ai_addrlen <= sizeof(ZEP_Inet_Addr)) {
        memcpy(addr->m_words, answer->ai_addr, answer->ai_addrlen);
        if (family == AF_INET)
            memcpy(reinterpret_cast<char *>(addr->m_words) + offsetof(sockaddr_in, sin_port),
                   &netPort, sizeof netPort);
        else
            memcpy(reinterpret_cast<char *>(addr->m_words) + offsetof(sockaddr_in6, sin6_port),
                   &netPort, sizeof netPort);
        result = 0;
    }
    freeaddrinfo(answer);
    return result;
}

int ZEP_AddrToString(const ZEP_Inet_Addr *addr, char *text, int size, int *port)
{
    if (addr == nullptr || text == nullptr || size <= 0)
        return -1;
    sockaddr_in sa4;
    sockaddr_in6 sa6;
    // Both views are copied out of the same words, which avoids reading them through a pointer of
    // another type. The family field lies at the same offset in both, so either view can be
    // tested.
    memcpy(&sa4, addr->m_words, sizeof sa4);
    memcpy(&sa6, addr->m_words, sizeof sa6);
    const void *raw;
    uint16_t netPort;
    if (sa6.sin6_family == AF_INET6) {
        raw = &sa6.sin6_addr;
        netPort = sa6.sin6_port;
    } else if (sa4.sin_family == AF_INET) {
        raw = &sa4.sin_addr;
        netPort = sa4.sin_port;
    } else {
        return -1;
    }
    // inet_ntop fails when the text and its NUL do not fit in size; port is then left unwritten.
    if (inet_ntop(sa6.sin6_family, raw, text, socklen_t(size)) == nullptr)
        return -1;
    if (port != nullptr)
        *port = ntohs(netPort);
    return 0;
}

int ZEP_CompareAddr(const ZEP_Inet_Addr *a, const ZEP_Inet_Addr *b, int *sameAddress, int *samePort)
{
    if (a == nullptr || b == nullptr || sameAddress == nullptr || samePort == nullptr)
        return -1;
    sockaddr_in6 sa;
    sockaddr_in6 sb;
    memcpy(&sa, a->m_words, sizeof sa);
    memcpy(&sb, b->m_words, sizeof sb);
    if (addr_length(reinterpret_cast<const sockaddr *>(&sa)) == 0 ||
        addr_length(reinterpret_cast<const sockaddr *>(&sb)) == 0)
        return -1;
    if (sa.sin6_family != sb.sin6_family) {
        *sameAddress = 0;
    } else if (sa.sin6_family == AF_INET) {
        sockaddr_in va;
        sockaddr_in vb;
        memcpy(&va, a->m_words, sizeof va);
        memcpy(&vb, b->m_words, sizeof vb);
        *sameAddress = va.sin_addr.s_addr == vb.sin_addr.s_addr;
    } else {
        *sameAddress = memcmp(&sa.sin6_addr, &sb.sin6_addr, sizeof sa.sin6_addr) == 0 &&
                       sa.sin6_scope_id == sb.sin6_scope_id;
    }
    // The port sits at the same offset in both families.
    *samePort = sa.sin6_port == sb.sin6_port;
    return 0;
}

int ZEP_Bind(ZEP_SOCKET sock, const ZEP_Inet_Addr *addr)
{
    if (addr == nullptr) {
        // The kernel is not called on this path, so errno is set by hand to give
        // ZEP_GetLastSocketError something to report.
        errno = EINVAL;
        return -1;
    }
    sockaddr_in6 sa;
    memcpy(&sa, addr->m_words, sizeof sa);
    const socklen_t length = addr_length(reinterpret_cast<const sockaddr *>(&sa));
    if (length == 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return bind(sock, reinterpret_cast<const sockaddr *>(&sa), length) == 0 ? 0 : -1;
}

int ZEP_SendTo(ZEP_SOCKET sock, const void *data, int length, const ZEP_Inet_Addr *to)
{
    if (data == nullptr || length < 0 || to == nullptr)
        return -1;
    sockaddr_in6 sa;
    memcpy(&sa, to->m_words, sizeof sa);
    const socklen_t addrLength = addr_length(reinterpret_cast<const sockaddr *>(&sa));
    if (addrLength == 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    ssize_t sent;
    // EINTR means a signal arrived before anything was sent, so repeating the call cannot send the
    // datagram twice.
    do
        sent = sendto(sock, data, size_t(length), 0, reinterpret_cast<const sockaddr *>(&sa),
                      addrLength);
    while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : int(sent);
}

// Returns the datagram's length, where 0 is a valid empty datagram and not an error. Once the
// arguments pass, from is reset even when receiving fails, so it never keeps the previous sender.
int ZEP_RecvFrom(ZEP_SOCKET sock, void *buffer, int length, ZEP_Inet_Addr *from)
{
    if (buffer == nullptr || length < 0)
        return -1;
    sockaddr_in6 sa;
    memset(&sa, 0, sizeof sa);
    socklen_t addrLength = sizeof sa;
    ssize_t received;
    do
        received = recvfrom(sock, buffer, size_t(length), 0, reinterpret_cast<sockaddr *>(&sa),
                            &addrLength);
    while (received < 0 && errno == EINTR);
    if (from != nullptr) {
        *from = ZEP_Inet_Addr();
        if (received >= 0)
            memcpy(from->m_words, &sa, sizeof sa);
    }
    return received < 0 ? -1 : int(received);
}

int ZEP_Select(int nfds, const ZEP_FdSet *readSet, const ZEP_FdSet *writeSet,
               const ZEP_FdSet *errorSet, const ZEP_TimeVal *timeout)
{
    (void)nfds;
    if (writeSet != nullptr || errorSet != nullptr)
        return -1;
    pollfd fds[ZEP_FD_SETSIZE];
    nfds_t count = 0;
    if (readSet != nullptr) {
        for (uint32_t i = 0; i < readSet->count && i < ZEP_FD_SETSIZE; ++i) {
            fds[count].fd = readSet->sockets[i];
            fds[count].events = POLLIN;
            fds[count].revents = 0;
            ++count;
        }
    }
    int64_t limitUs = -1;
    if (timeout != nullptr) {
        if (timeout->sec < 0 || timeout->usec < 0)
            return -1;
        limitUs = int64_t(timeout->sec) * 1000000 + int64_t(timeout->usec);
    }
    const int64_t deadline = limitUs < 0 ? 0 : monotonic_us() + limitUs;
    for (;;) {
        int waitMs = -1;
        int64_t left = 0;
        if (limitUs >= 0) {
            left = deadline - monotonic_us();
            // Round up, so that a wait never ends before its limit.
            waitMs = left > 0 ? int((left + 999) / 1000) : 0;
        }
        const int ready = poll(fds, count, waitMs);
        // A wait that the system ended a little early goes on until the limit has passed.
        if (ready == 0 && left > 0 && monotonic_us() < deadline)
            continue;
        if (ready >= 0) {
            for (nfds_t i = 0; i < count; ++i)
                if (fds[i].revents & POLLNVAL)
                    return -1;
            return ready;
        }
        // A signal is no reason to end the wait early.
        if (errno != EINTR)
            return -1;
    }
}

int ZEP_GetSockName(ZEP_SOCKET sock, ZEP_Inet_Addr *addr)
{
    if (addr == nullptr)
        return -1;
    sockaddr_in6 sa;
    memset(&sa, 0, sizeof sa);
    socklen_t length = sizeof sa;
    *addr = ZEP_Inet_Addr();
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&sa), &length) != 0)
        return -1;
    memcpy(addr->m_words, &sa, sizeof sa);
    return 0;
}

// Finds the local address the system would use towards destination, by asking a throwaway socket.
// No packet is sent.
int ZEP_GetRouteSource(const ZEP_Inet_Addr *destination, ZEP_Inet_Addr *source)
{
    if (destination == nullptr || source == nullptr)
        return -1;
    *source = ZEP_Inet_Addr();
    sockaddr_in6 to;
    memcpy(&to, destination->m_words, sizeof to);
    const socklen_t toLength = addr_length(reinterpret_cast<const sockaddr *>(&to));
    if (toLength == 0)
        return -1;
    const int fd = socket(to.sin6_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in6 name;
    memset(&name, 0, sizeof name);
    socklen_t length = sizeof name;
    // Connecting a datagram socket only picks the route and the source address.
    const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&to), toLength) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr *>(&name), &length) == 0;
    // Closed before the result is looked at, so both outcomes release the descriptor.
    close(fd);
    if (!ok)
        return -1;
    // The port belonged to the socket just closed and would mislead the caller, so only the
    // address is kept.
    if (name.sin6_family == AF_INET6)
        name.sin6_port = 0;
    else
        reinterpret_cast<sockaddr_in *>(&name)->sin_port = 0;
    memcpy(source->m_words, &name, sizeof name);
    return 0;
}

int ZEP_SetNonBlocking(ZEP_SOCKET sock, int on)
{
    // The flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK alone
    // would drop the others.
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0)
        return -1;
    return fcntl(sock, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0 ? 0 : -1;
}

int ZEP_WouldBlockError(void)
{
    return EAGAIN;
}

int ZEP_SetHopLimit(ZEP_SOCKET sock, int hops)
{
    if (hops < 1 || hops > 255)
        return -1;
    if (socket_family(sock) == AF_INET6)
        return setsockopt(sock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) == 0 ? 0 : -1;
    return setsockopt(sock, IPPROTO_IP, IP_TTL, &hops, sizeof hops) == 0 ? 0 : -1;
}

int ZEP_SetMulticastHopLimit(ZEP_SOCKET sock, int hops)
{
    if (hops < 1 || hops > 255)
        return -1;
    if (socket_family(sock) == AF_INET6)
        return setsockopt(sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0 ? 0
                                                                                            : -1;
    return setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) == 0 ? 0 : -1;
}

int ZEP_EnableErrorQueue(ZEP_SOCKET sock)
{
    const int on = 1;
    if (socket_family(sock) == AF_INET6)
        return setsockopt(sock, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0 ? 0 : -1;
    return setsockopt(sock, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0 ? 0 : -1;
}

int ZEP_RecvError(ZEP_SOCKET sock, ZEP_SocketError *error)
{
    if (error == nullptr)
        return -1;
    sockaddr_in6 destination;
    memset(&destination, 0, sizeof destination);
    // Room for the whole of any datagram this library sends, although only its first bytes are
    // kept: qemu's user-mode Linux for 32-bit ARM writes the whole quoted datagram, past a
    // buffer of the kept size, and reports its whole length.
    unsigned char payload[4096];
    static_assert(sizeof payload >= sizeof error->payload, "the kept bytes fit the buffer");
    iovec iov = {payload, sizeof payload};
    alignas(cmsghdr) char control[512];
    msghdr message = {};
    message.msg_name = &destination;
    message.msg_namelen = sizeof destination;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do
        received = recvmsg(sock, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    while (received < 0 && errno == EINTR);
    if (received < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    const size_t quoted =
        size_t(received) < sizeof error->payload ? size_t(received) : sizeof error->payload;
    *error = ZEP_SocketError();
    error->payloadLength = int(quoted);
    memcpy(error->payload, payload, quoted);
    memcpy(error->destination.m_words, &destination, sizeof destination);
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
        const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
        if (!v4 && !v6)
            continue;
        sock_extended_err extended;
        memcpy(&extended, CMSG_DATA(c), sizeof extended);
        error->kind = error_kind(extended);
        // The offender's address follows the extended error in the same control message.
        sockaddr_in6 offender;
        memset(&offender, 0, sizeof offender);
        const size_t room = c->cmsg_len - CMSG_LEN(sizeof extended);
        memcpy(&offender, CMSG_DATA(c) + sizeof extended,
               room < sizeof offender ? room : sizeof offender);
        memcpy(error->offender.m_words, &offender, sizeof offender);
        return 1;
    }
    // An error without its extended record tells nothing more than that it came.
    error->kind = ZEP_SOCKET_ERROR_OTHER;
    return 1;
}

} // extern "C"
