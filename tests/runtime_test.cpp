// The runtime: sizes and copies of its records, the mutexes, the wait, address records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "test_support.h"

namespace {

TEST(Runtime, ByteOrder)
{
    const uint32_t net = ZEP_Htonl(0x9EBAACE9);
    uint8_t bytes[4];
    // Copying the bytes out shows the order in memory, which must start with the high byte
    // whatever order the host uses.
    std::memcpy(bytes, &net, 4);
    EXPECT_EQ(bytes[0], 0x9E);
    EXPECT_EQ(bytes[3], 0xE9);
    EXPECT_EQ(ZEP_Ntohl(net), 0x9EBAACE9u);
}

TEST(Runtime, MutexExcludesThreads)
{
    ZEP_Mutex mutex;
    zep::zep_recursive_mutex recursive;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                ZEP_Guard guard(&mutex);
                recursive.lock();
                // The second lock by the same thread would block for good on a mutex that is not
                // recursive. Each lock needs its own unlock before another thread can enter.
                recursive.lock();
                // The counter is a plain long, so increments that overlapped would be lost and the
                // total would fall short of 4 * 20000 = 80000.
                ++counter;
                recursive.unlock();
                recursive.unlock();
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(counter, 80000);
}

TEST(Runtime, GuardReleaseUnlocksOnce)
{
    ZEP_Mutex mutex;
    {
        ZEP_Guard guard(&mutex);
        guard.Release();
        // Release clears the pointer as well as unlocking, and the destructor goes by that
        // pointer. If Release left the mutex locked, the second guard below would block and the
        // test would hang.
        EXPECT_EQ(guard.m_mutex, nullptr);
        // The destructor finds nothing to unlock; locking again must not block.
    }
    ZEP_Guard again(&mutex);
}

TEST(Runtime, RecordCopiesAreMemberWise)
{
    zep::zep_recursive_mutex source;
    // A marker in one word of the source shows that the copy takes over the contents and does not
    // start as a fresh mutex.
    source.m_words[5] = 7;
    zep::zep_recursive_mutex copy(source);
    EXPECT_EQ(copy.m_words[5], 7u);
    ZEP_Inet_Addr a;
    ZEP_Inet_Addr b;
    ASSERT_EQ(ZEP_MakeAddrByString(AF_INET6, "2001:db8::1", 3478, &a), 0);
    b = a;
    EXPECT_EQ(std::memcmp(a.m_words, b.m_words, sizeof a.m_words), 0);
}

struct AddrCase {
    int family;
    const char *text;
    int port;
    int result;
    // The text expected back from the address, or null where the conversion is refused.
    const char *shown;
};

TEST(Runtime, MakeAddrByString)
{
    const AddrCase cases[] = {
        {AF_INET, "192.0.2.10", 0, 0, "192.0.2.10"},
        {AF_INET, "127.0.0.1", 65535, 0, "127.0.0.1"},
        {AF_INET6, "::1", 1, 0, "::1"},
        {AF_INET, "192.0.2.10", 65536, -1, nullptr},
        {AF_INET, "192.0.2.10", -1, -1, nullptr},
        {AF_INET, "2001:db8::1", 1, -1, nullptr},
        {AF_INET, "", 1, -1, nullptr},
        {AF_UNIX, "192.0.2.10", 1, -1, nullptr},
    };
    for (const AddrCase &c : cases) {
        SCOPED_TRACE(c.text);
        ZEP_Inet_Addr addr;
        EXPECT_EQ(ZEP_MakeAddrByString(c.family, c.text, c.port, &addr), c.result);
        char text[64];
        int port = -1;
        if (c.shown != nullptr) {
            ASSERT_EQ(ZEP_AddrToString(&addr, text, sizeof text, &port), 0);
            EXPECT_STREQ(text, c.shown);
            EXPECT_EQ(port, c.port);
        } else {
            // After a refused conversion the address must not be readable either, so a caller that
            // missed the -1 cannot go on with a half-filled record.
            EXPECT_EQ(ZEP_AddrToString(&addr, text, sizeof text, &port), -1);
        }
    }
}

TEST(Runtime, SelectKeepsItsSetAndLimitAndWaitsTheFullTime)
{
    ZEP_SOCKET sock = ZEP_CreateSocket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(sock, ZEP_INVALID_SOCKET);
    ZEP_Inet_Addr local;
    ASSERT_EQ(ZEP_MakeAddrByString(AF_INET, "127.0.0.1", 0, &local), 0);
    ASSERT_EQ(ZEP_Bind(sock, &local), 0);
    ZEP_FdSet set;
    ZEP_FdZero(&set);
    ASSERT_EQ(ZEP_FdAdd(&set, sock), 0);
    // 200000 microseconds, the 200 ms that the elapsed time is checked against. The steady clock
    // is used so that a change of the system time cannot upset the comparison.
    const ZEP_TimeVal limit = {0, 200000};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZEP_Select(0, &set, nullptr, nullptr, &limit), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // The select of Linux writes the remaining time into its limit and clears the descriptors that
    // are not ready. ZEP_Select must leave both as they were, so that a caller can reuse them for
    // the next wait.
    EXPECT_EQ(limit.usec, 200000);
    EXPECT_TRUE(ZEP_FdIsSet(&set, sock));
    // A second set, here for writing, is refused with -1 rather than ignored.
    EXPECT_EQ(ZEP_Select(0, &set, &set, nullptr, &limit), -1);
    ZEP_CloseSocket(sock, 0);
    // A closed socket makes the wait fail rather than report it readable.
    EXPECT_EQ(ZEP_Select(0, &set, nullptr, nullptr, &limit), -1);
}

TEST(Runtime, DebugSinkReplacesStandardError)
{
    DebugCapture capture;
    ZEP_OutputDebugString("tov: one");
    ZEP_OutputDebugString("two\n");
    // The sink gets each text exactly as passed: no line end is added to the first and none is
    // removed from the second.
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"tov: one", "two\n"}));
}

TEST(Runtime, RouteSourceIsTheAddressASocketSendsFrom)
{
    struct Case {
        int family;
        const char *destination;
        const char *source;
    };
    // On loopback every address of 127.0.0.0/8 is reached from 127.0.0.1.
    const Case cases[] = {{AF_INET, "127.0.0.1", "127.0.0.1"},
                          {AF_INET, "127.0.0.3", "127.0.0.1"},
                          {AF_INET6, "::1", "::1"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.destination);
        ZEP_Inet_Addr destination;
        ASSERT_EQ(ZEP_MakeAddrByString(c.family, c.destination, 9, &destination), 0);
        ZEP_Inet_Addr source;
        ASSERT_EQ(ZEP_GetRouteSource(&destination, &source), 0);
        char text[64];
        int port = -1;
        ASSERT_EQ(ZEP_AddrToString(&source, text, sizeof text, &port), 0);
        EXPECT_STREQ(text, c.source);
        // The route source is an address without a port, although the destination was given port
        // 9.
        EXPECT_EQ(port, 0);
    }
    ZEP_Inet_Addr empty;
    ZEP_Inet_Addr source;
    // A default-constructed address names no destination and is refused in the same way as a null
    // pointer.
    EXPECT_EQ(ZEP_GetRouteSource(&empty, &source), -1);
    EXPECT_EQ(ZEP_GetRouteSource(nullptr, &source), -1);
}

} // namespace

// A datagram to a port where nothing listens comes back as port unreachable on the error queue,
// naming the destination; the non-blocking receive meanwhile finds nothing to read.
TEST(Runtime, ErrorQueueReportsPortUnreachable)
{
    for (const char *host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        const int family = std::strchr(host, ':') != nullptr ? AF_INET6 : AF_INET;
        // A port that was just free: bound, read back, released.
        const ZEP_SOCKET closed = ZEP_CreateSocket(family, SOCK_DGRAM, 0);
        ZEP_Inet_Addr local;
        ASSERT_EQ(ZEP_MakeAddrByString(family, host, 0, &local), 0);
        ASSERT_EQ(ZEP_Bind(closed, &local), 0);
        ZEP_Inet_Addr target;
        ASSERT_EQ(ZEP_GetSockName(closed, &target), 0);
        char text[64];
        int port = 0;
        ASSERT_EQ(ZEP_AddrToString(&target, text, sizeof text, &port), 0);
        EXPECT_STREQ(text, host);
        EXPECT_NE(port, 0);
        // The port must be released before the datagram is sent, or this socket would take it and
        // no error would come back.
        ZEP_CloseSocket(closed, 0);

        const ZEP_SOCKET sock = ZEP_CreateSocket(family, SOCK_DGRAM, 0);
        // local still asks for port 0, so this socket gets a port of its own.
        ASSERT_EQ(ZEP_Bind(sock, &local), 0);
        ASSERT_EQ(ZEP_SetNonBlocking(sock, 1), 0);
        ASSERT_EQ(ZEP_EnableErrorQueue(sock), 0);
        ASSERT_EQ(ZEP_SetHopLimit(sock, 8), 0);
        EXPECT_EQ(ZEP_SetHopLimit(sock, 0), -1);
        char buffer[16];
        EXPECT_EQ(ZEP_RecvFrom(sock, buffer, sizeof buffer, nullptr), -1);
        EXPECT_EQ(ZEP_GetLastSocketError(), ZEP_WouldBlockError());
        ZEP_SocketError error;
        // The return value counts what was read: 0 for an empty queue, 1 for an error taken from
        // it. The last call below returns 0 again, so one datagram leaves one error.
        EXPECT_EQ(ZEP_RecvError(sock, &error), 0);

        ASSERT_EQ(ZEP_SendTo(sock, "x", 1, &target), 1);
        ZEP_FdSet set;
        ZEP_FdZero(&set);
        ZEP_FdAdd(&set, sock);
        // Two seconds is an upper bound. The pending error wakes the wait, which is why the socket
        // counts as readable although no datagram came.
        const ZEP_TimeVal limit = {2, 0};
        ASSERT_EQ(ZEP_Select(0, &set, nullptr, nullptr, &limit), 1);
        ASSERT_EQ(ZEP_RecvError(sock, &error), 1);
        EXPECT_EQ(error.kind, ZEP_SOCKET_ERROR_PORT_UNREACHABLE);
        int destinationPort = 0;
        ASSERT_EQ(ZEP_AddrToString(&error.destination, text, sizeof text, &destinationPort), 0);
        EXPECT_EQ(destinationPort, port);
        ASSERT_EQ(ZEP_AddrToString(&error.offender, text, sizeof text, nullptr), 0);
        EXPECT_STREQ(text, host);
        ASSERT_EQ(error.payloadLength, 1);
        // The error carries back the payload of the datagram that caused it, here the one byte
        // that was sent.
        EXPECT_EQ(error.payload[0], 'x');
        EXPECT_EQ(ZEP_RecvError(sock, &error), 0);
        ZEP_CloseSocket(sock, 0);
    }
}
