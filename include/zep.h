/*
 * zep.h - the portable runtime that libnatprobe runs on.
 *
 * Start and stop, threads, mutexes, UDP sockets and address records, waiting, byte order and a
 * debug channel. A device maker may replace this library with its own; libnatprobe relies only on
 * what this header declares.
 */
#ifndef ZEP_RUNTIME_H
#define ZEP_RUNTIME_H

#include <stdint.h>

#if defined(_WIN32)
#    if defined(ZEP_BUILDING)
#        define ZEP_EXTERN __declspec(dllexport)
#    else
#        define ZEP_EXTERN __declspec(dllimport)
#    endif
#else
#    define ZEP_EXTERN __attribute__((visibility("default")))
#endif

/* A socket handle: 32 bits, ZEP_INVALID_SOCKET when there is none. */
typedef int32_t ZEP_SOCKET;
#define ZEP_INVALID_SOCKET (-1)

/* Upper bound on sockets in one ZEP_FdSet. */
#define ZEP_FD_SETSIZE 16

/* A set of sockets to wait on. */
typedef struct ZEP_FdSet {
    uint32_t count;
    ZEP_SOCKET sockets[ZEP_FD_SETSIZE];
} ZEP_FdSet;

/* A time limit for ZEP_Select. */
typedef struct ZEP_TimeVal {
    int32_t sec;
    int32_t usec;
} ZEP_TimeVal;

/* The function a thread started with ZEP_StartThread runs. */
typedef void (*ZEP_ThreadMain)(void *argument);

/* A thread started with ZEP_StartThread. Only the runtime reads or writes its contents; the record
 * stays in place, unmoved, from the start until ZEP_JoinThread returned. */
typedef struct ZEP_Thread {
    uint64_t handle;
    ZEP_ThreadMain main;
    void *argument;
} ZEP_Thread;

/* Receives every text written to the debug channel, as it is. */
typedef void (*ZEP_DebugSink)(void *context, const char *text);

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the runtime: 0 when started, any other value when it failed. */
ZEP_EXTERN int ZEP_InitEx(void);
/* Stops the runtime: 0. */
ZEP_EXTERN int ZEP_FiniEx(void);

/* Writes the text to the debug channel (standard error unless another sink is installed). Works
 * whether or not the runtime is started. */
ZEP_EXTERN void ZEP_OutputDebugString(const char *text);
/* Installs the sink that receives debug texts; a null sink restores standard error. Returns the
 * sink that was installed before. */
ZEP_EXTERN ZEP_DebugSink ZEP_SetDebugSink(ZEP_DebugSink sink, void *context);

ZEP_EXTERN uint32_t ZEP_Htonl(uint32_t host);
ZEP_EXTERN uint32_t ZEP_Ntohl(uint32_t net);

/* Fills the buffer with length bytes from the system's random source, which is seeded from
 * outside the process. Returns 0, or -1 when the source failed or length is negative. */
ZEP_EXTERN int ZEP_GetRandom(void *buffer, int length);

/* Starts a thread that runs main(argument). Returns 0, or -1 when no thread could be started
 * (nothing runs then, and the record need not be joined). */
ZEP_EXTERN int ZEP_StartThread(ZEP_Thread *thread, ZEP_ThreadMain main, void *argument);
/* Waits until a thread that ZEP_StartThread started has ended, and releases it; each thread is
 * joined exactly once. Returns 0, or -1 when the record holds no thread to join. */
ZEP_EXTERN int ZEP_JoinThread(ZEP_Thread *thread);
/* Sleeps for at least ms milliseconds, through signals; 0 or less returns at once. */
ZEP_EXTERN void ZEP_Sleep(int ms);

/* The platform's last socket error code (errno on POSIX). */
ZEP_EXTERN int ZEP_GetLastSocketError(void);

/* Creates a socket: the handle, or ZEP_INVALID_SOCKET. */
ZEP_EXTERN ZEP_SOCKET ZEP_CreateSocket(int family, int type, int protocol);
/* Closes a socket; how is reserved and must be 0. Returns 0, or -1 on failure. */
ZEP_EXTERN int ZEP_CloseSocket(ZEP_SOCKET sock, int how);

/* Empties a set, adds a socket to it (0, or -1 when the set is full or the socket is invalid),
 * tells whether a socket is in it. */
ZEP_EXTERN void ZEP_FdZero(ZEP_FdSet *set);
ZEP_EXTERN int ZEP_FdAdd(ZEP_FdSet *set, ZEP_SOCKET sock);
ZEP_EXTERN int ZEP_FdIsSet(const ZEP_FdSet *set, ZEP_SOCKET sock);

/* Waits until a socket of the read set is readable, for at most the time limit (none: without
 * limit). nfds is ignored; the write and error sets must be null. Neither the sets nor the time
 * limit are changed, so the same set and limit can be passed again. Returns the number of readable
 * sockets, 0 when the limit passed, -1 when the wait failed. */
ZEP_EXTERN int ZEP_Select(int nfds, const ZEP_FdSet *readSet, const ZEP_FdSet *writeSet,
                          const ZEP_FdSet *errorSet, const ZEP_TimeVal *timeout);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

/* A socket address: 28 bytes, room for an IPv6 socket address. Only the runtime reads or writes its
 * contents. */
class ZEP_EXTERN ZEP_Inet_Addr {
public:
    ZEP_Inet_Addr() : m_words() {}
    ZEP_Inet_Addr &operator=(const ZEP_Inet_Addr &other)
    {
        for (int i = 0; i < 7; ++i)
            m_words[i] = other.m_words[i];
        return *this;
    }

    uint32_t m_words[7];
};

/* The kinds of ICMP error that ZEP_RecvError reports. */
enum ZEP_SocketErrorKind {
    ZEP_SOCKET_ERROR_PORT_UNREACHABLE = 1, /* nothing listens at the destination's port */
    ZEP_SOCKET_ERROR_TIME_EXCEEDED = 2,    /* a router dropped it when its hop limit ran out */
    ZEP_SOCKET_ERROR_UNREACHABLE = 3,      /* the destination host or network is unreachable */
    ZEP_SOCKET_ERROR_OTHER = 4
};

/* One ICMP error that came back for a datagram the socket sent. */
struct ZEP_SocketError {
    int kind;                  /* ZEP_SocketErrorKind */
    ZEP_Inet_Addr offender;    /* who sent the error (a router, or the destination host) */
    ZEP_Inet_Addr destination; /* where the datagram that caused it was going */
    int payloadLength;         /* bytes of that datagram's payload in payload */
    unsigned char payload[64]; /* its first bytes, as far as the error carried them */
};

extern "C" {
/* Fills the record from an address text of the family (AF_INET or AF_INET6) and a port 0 to
 * 65535. Numeric text ("192.0.2.10", "2001:db8::1") is converted directly, without the resolver;
 * any other text (a host name such as "localhost", or an IPv6 address with a scope) is resolved
 * with the platform resolver, which may block and may allocate, and its first address of the
 * family is taken. Returns 0, or -1 when the text names no address of that family, the family is
 * neither, or the port is out of range; the record is then cleared. */
ZEP_EXTERN int ZEP_MakeAddrByString(int family, const char *text, int port, ZEP_Inet_Addr *addr);
/* Fills the record from numeric address text alone, never through the resolver: IPv4
 * ("192.0.2.10") for AF_INET, IPv6 ("2001:db8::1") for AF_INET6, either for 0; and a port 0 to
 * 65535. Returns 0, or -1 when the text is no numeric address of the family (a host name, an
 * address with a scope), the family is none of these, or the port is out of range; the record is
 * then cleared. */
ZEP_EXTERN int ZEP_ParseNumericAddr(int family, const char *text, int port, ZEP_Inet_Addr *addr);
/* Fills the record from an address in network byte order, 4 bytes for AF_INET and 16 for AF_INET6,
 * and a port 0 to 65535. Returns 0, or -1 when the family is neither, bytes is null or the port is
 * out of range; the record is then cleared. */
ZEP_EXTERN int ZEP_MakeAddrByBytes(int family, const void *bytes, int port, ZEP_Inet_Addr *addr);
/* Writes the record's address in network byte order into a buffer of size bytes, and its port to
 * *port unless port is null. Returns the address's length, 4 (IPv4) or 16 (IPv6), or -1 when the
 * record holds no address or the buffer is too small. */
ZEP_EXTERN int ZEP_GetAddrBytes(const ZEP_Inet_Addr *addr, void *bytes, int size, int *port);
/* Binds the socket: 0, or -1 (ZEP_GetLastSocketError says why). */
ZEP_EXTERN int ZEP_Bind(ZEP_SOCKET sock, const ZEP_Inet_Addr *addr);
/* Sends one datagram: the number of bytes sent, or -1. */
ZEP_EXTERN int ZEP_SendTo(ZEP_SOCKET sock, const void *data, int length, const ZEP_Inet_Addr *to);
/* Receives one datagram of at most length bytes into the buffer: its length, or -1. The sender is
 * written to from when it is not null. */
ZEP_EXTERN int ZEP_RecvFrom(ZEP_SOCKET sock, void *buffer, int length, ZEP_Inet_Addr *from);
/* Writes the record's address and port as text ("192.0.2.10", "2001:db8::1") into a buffer of
 * size bytes. Returns 0, or -1 when the record holds no address or the buffer is too small. */
ZEP_EXTERN int ZEP_AddrToString(const ZEP_Inet_Addr *addr, char *text, int size, int *port);
/* Compares two records by value: *sameAddress is 1 when they hold the same address (and, for
 * IPv6, the same scope), *samePort when they hold the same port, each 0 otherwise. Returns 0, or
 * -1 when either record holds no address or an output is null; the outputs are then unchanged. */
ZEP_EXTERN int ZEP_CompareAddr(const ZEP_Inet_Addr *a, const ZEP_Inet_Addr *b, int *sameAddress,
                               int *samePort);
/* Writes the address and port the socket is bound to. Returns 0, or -1. */
ZEP_EXTERN int ZEP_GetSockName(ZEP_SOCKET sock, ZEP_Inet_Addr *addr);

/* Makes receives on the socket return at once when nothing is queued (on 1) or wait (on 0).
 * A receive that finds nothing then returns -1 with ZEP_GetLastSocketError() equal to
 * ZEP_WouldBlockError(). Returns 0, or -1. */
ZEP_EXTERN int ZEP_SetNonBlocking(ZEP_SOCKET sock, int on);
/* Sets how many routers the socket's datagrams may cross (the IPv4 TTL or the IPv6 hop limit),
 * 1 to 255. Returns 0, or -1. */
ZEP_EXTERN int ZEP_SetHopLimit(ZEP_SOCKET sock, int hops);
/* Sets how many routers the socket's multicast datagrams may cross (the IPv4 multicast TTL or the
 * IPv6 multicast hop limit), 1 to 255. Returns 0, or -1. */
ZEP_EXTERN int ZEP_SetMulticastHopLimit(ZEP_SOCKET sock, int hops);
/* Has the system keep the ICMP errors that come back for the socket's datagrams, to be read with
 * ZEP_RecvError. While one is kept, ZEP_Select counts the socket as readable and a receive may
 * fail. Returns 0, or -1. */
ZEP_EXTERN int ZEP_EnableErrorQueue(ZEP_SOCKET sock);
/* Reads, without waiting, the oldest ICMP error kept for the socket. Returns 1 with *error
 * filled, 0 when none is kept, -1 on failure. */
ZEP_EXTERN int ZEP_RecvError(ZEP_SOCKET sock, ZEP_SocketError *error);
/* Writes the local address (port 0) that the system would send from to reach the destination,
 * as a connected datagram socket learns it; nothing is sent. Returns 0, or -1 (no route). */
ZEP_EXTERN int ZEP_GetRouteSource(const ZEP_Inet_Addr *destination, ZEP_Inet_Addr *source);
/* What ZEP_GetLastSocketError gives for a receive that found nothing on a non-blocking socket. */
ZEP_EXTERN int ZEP_WouldBlockError(void);
}

/* A mutex: six 32-bit words of state that the runtime owns. The state holds no resource outside
 * itself, so a member-wise copy never leaks or double-frees anything. */
class ZEP_EXTERN ZEP_Mutex {
public:
    ZEP_Mutex();
    ~ZEP_Mutex();
    /* 0, or -1 on failure. */
    int Lock();
    int Unlock();

    ZEP_Mutex &operator=(const ZEP_Mutex &other)
    {
        for (int i = 0; i < 6; ++i)
            m_words[i] = other.m_words[i];
        return *this;
    }

    uint32_t m_words[6];
};

/* Holds a ZEP_Mutex locked from construction until Release or destruction. */
class ZEP_EXTERN ZEP_Guard {
public:
    explicit ZEP_Guard(ZEP_Mutex *mutex) : m_mutex(mutex) { m_mutex->Lock(); }
    ~ZEP_Guard() { Release(); }
    void Release()
    {
        if (m_mutex != nullptr) {
            m_mutex->Unlock();
            m_mutex = nullptr;
        }
    }
    ZEP_Guard &operator=(const ZEP_Guard &other)
    {
        m_mutex = other.m_mutex;
        return *this;
    }

    ZEP_Mutex *m_mutex;
};

namespace zep {

class ZEP_EXTERN zep_mutex {
public:
    zep_mutex();
    ~zep_mutex();
    int lock();
    int unlock();

    zep_mutex &operator=(const zep_mutex &other)
    {
        for (int i = 0; i < 6; ++i)
            m_words[i] = other.m_words[i];
        return *this;
    }

    uint32_t m_words[6];
};

/* A mutex that the owning thread may lock again; it must unlock as often as it locked. */
class ZEP_EXTERN zep_recursive_mutex {
public:
    zep_recursive_mutex();
    zep_recursive_mutex(const zep_recursive_mutex &other)
    {
        for (int i = 0; i < 6; ++i)
            m_words[i] = other.m_words[i];
    }
    /* Inline, so that the class's virtual table is emitted wherever the class is used; the real
     * work stays in the runtime. */
    virtual ~zep_recursive_mutex() { destroy(); }
    int lock();
    int unlock();

    zep_recursive_mutex &operator=(const zep_recursive_mutex &other)
    {
        for (int i = 0; i < 6; ++i)
            m_words[i] = other.m_words[i];
        return *this;
    }

    uint32_t m_words[6];

private:
    void destroy();
};

} // namespace zep

#endif /* __cplusplus */

#endif /* ZEP_RUNTIME_H */
