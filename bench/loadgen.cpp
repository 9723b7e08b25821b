// natprobe-loadgen: the load generator for natprobed, and the plain UDP echo server that serves as
// its baseline. Both run on loopback only. The generator sends valid probes from many source
// sockets, checks every answer and reports answers per second, loss and latency; the echo server
// uses the same threading and batching as natprobed, so the ratio of the two rates measured by
// the same generator shows what the answer path costs beyond the kernel's share.
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/proto.h"
#include "zep.h"

namespace {

// Datagrams per recvmmsg/sendmmsg call, on both sides.
constexpr unsigned kBatch = 64;
// Requests a source socket remembers; an older unanswered one counts as lost.
constexpr uint32_t kRingSize = 4096;
// These limits are repeated as plain numbers in the usage text or in the error messages of main,
// so a change here has to be made there as well.
constexpr int kMaxDurationSeconds = 3600;
constexpr int kMaxThreads = 256;
constexpr int kMaxSockets = 4096;
// The longest a generator thread sleeps while nothing arrives.
constexpr uint64_t kIdleWaitNs = 1000000;
// Batches an echo thread reads before it waits again, as natprobed does per socket.
constexpr unsigned kBatchesPerTurn = 16;
// How often an idle echo thread looks at the stop flag.
constexpr int kEchoWakeMs = 100;

enum ExitCode {
    EXIT_PASS = 0,
    // Lost requests alone do not lead here: run_load looks at the wrong answers and at whether
    // anything was answered, not at the loss.
    EXIT_WRONG_ANSWERS = 1, // some answers failed the checks, or none came back
    EXIT_USAGE = 2,
    // run_load also returns this when the probe cannot be built or a worker's epoll set cannot be
    // made.
    EXIT_SETUP = 3, // a socket could not be created or bound
};

// Read from the monotonic clock, so that setting the system time during a run can neither bend a
// latency nor move a deadline.
uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication, so the product is formed in 64 bits; in 32 bits it
    // would overflow after about 4 seconds.
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// A numeric socket address on loopback.
struct Endpoint {
    sockaddr_storage addr{};
    // The size of the address actually held, not of the storage: bind and sendmmsg are given this
    // length, which differs between IPv4 and IPv6.
    socklen_t len = 0;
};

bool is_loopback(const sockaddr_storage &addr)
{
    if (addr.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(addr);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(addr);
    return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
}

// Port 0 is accepted, because the echo server uses it to let the kernel choose. The output is
// written only on success.
bool parse_port(const char *text, uint16_t *port)
{
    char *end = nullptr;
    // strtol does not clear errno on success, so an old error would otherwise be taken for a range
    // error. The test of end against text catches a string without digits, and the test of *end
    // catches trailing characters, as in 80x.
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 65535)
        return false;
    *port = uint16_t(value);
    return true;
}

// Fills the endpoint from a numeric IPv4 or IPv6 address and a port.
bool make_endpoint(const std::string &host, uint16_t port, Endpoint *out)
{
    *out = Endpoint();
    // Both pointers view the same zeroed storage. The family is set only once the text has parsed,
    // and it is what the other helpers go by to choose the layout.
    auto *in = reinterpret_cast<sockaddr_in *>(&out->addr);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out->addr);
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        out->len = sizeof(sockaddr_in);
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        out->len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Parses ADDR:PORT or [ADDR6]:PORT.
bool parse_host_port(const char *text, Endpoint *out)
{
    std::string s(text);
    std::string host;
    std::string port;
    // The bracketed form keeps the colons of an IPv6 address apart from the one before the port:
    // in [::1]:3478 the closing pair is found at index 4, which gives the host ::1 and the port
    // 3478.
    if (!s.empty() && s[0] == '[') {
        const size_t close = s.find("]:");
        if (close == std::string::npos)
            return false;
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
    } else {
        // Without brackets the last colon divides, so ::1:3478 is read as host ::1 and port 3478.
        // A wrong split is caught below, where both parts have to parse as numbers.
        const size_t colon = s.rfind(':');
        if (colon == std::string::npos)
            return false;
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
    }
    uint16_t number = 0;
    return parse_port(port.c_str(), &number) && make_endpoint(host, number, out);
}

uint16_t endpoint_port(const Endpoint &e)
{
    if (e.addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(e.addr).sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6 &>(e.addr).sin6_port);
}

std::string endpoint_host(const Endpoint &e)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (e.addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(e.addr).sin_addr, text,
                  sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(e.addr).sin6_addr, text,
                  sizeof text);
    return text;
}

// Puts IPv6 hosts in brackets, the form that parse_host_port reads back.
std::string endpoint_text(const Endpoint &e)
{
    const std::string host = endpoint_host(e);
    const std::string port = std::to_string(endpoint_port(e));
    return e.addr.ss_family == AF_INET6 ? "[" + host + "]:" + port : host + ":" + port;
}

// Compares family, port and address one by one. A memcmp of the whole structures would also
// compare padding, the flow label and the scope, which may differ between the kernel's peer
// address and an endpoint built from text.
bool same_endpoint(const sockaddr_storage &a, const Endpoint &b)
{
    if (a.ss_family != b.addr.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto &x = reinterpret_cast<const sockaddr_in &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in &>(b.addr);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
    const auto &y = reinterpret_cast<const sockaddr_in6 &>(b.addr);
    return x.sin6_port == y.sin6_port &&
           memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
}

// Owns one socket descriptor.
class Descriptor {
public:
    // A negative descriptor is allowed and is never closed, so the result of a failed call can be
    // wrapped first and tested afterwards, as Worker::setup does with epoll_create1.
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in the meantime. Owners that must move hold this class through a unique_ptr.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Creates a UDP socket bound to the endpoint, with SO_REUSEPORT when asked; -1 with a message
// on failure.
int bound_socket(const Endpoint &at, bool reusePort)
{
    const int fd = socket(at.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "natprobe-loadgen: socket: %s\n", strerror(errno));
        return -1;
    }
    const int one = 1;
    // A larger receive buffer lets an open-loop run show the server's limit, not the buffer's.
    const int bufferBytes = 4 << 20;
    // The result is not checked because the size is a wish: the kernel may grant less than these 4
    // MiB, and the run goes on with what it gets.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    if ((reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) ||
        bind(fd, reinterpret_cast<const sockaddr *>(&at.addr), at.len) != 0) {
        fprintf(stderr, "natprobe-loadgen: bind %s: %s\n", endpoint_text(at).c_str(),
                strerror(errno));
        // Closed only after the message has been printed, since close may change errno.
        close(fd);
        return -1;
    }
    return fd;
}

bool local_endpoint(int fd, Endpoint *out)
{
    *out = Endpoint();
    // getsockname takes the capacity in this field and writes back the length of the address, so
    // it has to hold the full size of the storage before the call.
    out->len = sizeof out->addr;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&out->addr), &out->len) == 0;
}

// Scatter-gather state for one batch of datagrams of at most NAT_PACKET_SIZE bytes each; the
// extra byte lets a received body be ended with a NUL.
struct Batch {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage peers[kBatch];
    uint8_t data[kBatch][NAT_PACKET_SIZE + 1];

    // Has to run before every recvmmsg, not just the first. The kernel overwrites msg_namelen with
    // the length of each sender's address, the echo server shortens iov_len to the datagram it
    // received, and Worker::send points the same headers at its own request and destination. The
    // buffer length leaves out the spare byte, so a datagram of full size still has room for the
    // NUL behind it.
    void prepare_receive(unsigned count)
    {
        for (unsigned i = 0; i < count; ++i) {
            iov[i] = {data[i], NAT_PACKET_SIZE};
            msgs[i].msg_hdr = msghdr();
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &peers[i];
            msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
            msgs[i].msg_len = 0;
        }
    }
};

// Sends the first count prepared messages, as many calls as it takes; stops at the first error.
unsigned send_all(int fd, mmsghdr *msgs, unsigned count)
{
    // sendmmsg returns a short count when a message after the first fails, so the next call starts
    // at that message. Only an error on the first remaining message, other than an interruption,
    // ends the loop. The return value is the number the kernel accepted, which may be less than
    // count.
    unsigned sent = 0;
    while (sent < count) {
        const int n = sendmmsg(fd, msgs + sent, count - sent, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        sent += unsigned(n);
    }
    return sent;
}

// ---------------------------------------------------------------------------------------------
// The echo server.

std::atomic<bool> g_stop{false};

// Does nothing but set the flag, as little else is allowed in a signal handler. The signal reaches
// one thread only; the others see the flag when their poll returns, after kEchoWakeMs at the
// latest if they are idle.
void on_stop_signal(int)
{
    g_stop.store(true);
}

struct EchoOptions {
    Endpoint address;
    int threads = 1;
    int duration = kMaxDurationSeconds;
};

// Waits for the socket, then reads and echoes batches until the socket is empty or other
// sockets would get their turn in a server with several.
void echo_worker(int fd, uint64_t deadline, std::atomic<uint64_t> *echoed)
{
    auto batch = std::make_unique<Batch>();
    // Counted locally and added to the shared total once at the end, so the threads do not contend
    // for one cache line with every batch.
    uint64_t count = 0;
    pollfd readable = {fd, POLLIN, 0};
    while (!g_stop.load(std::memory_order_relaxed) && now_ns() < deadline) {
        // A time-out and an interrupted poll are treated alike: both go back to the loop
        // condition, where the stop flag and the deadline are looked at.
        if (poll(&readable, 1, kEchoWakeMs) <= 0)
            continue;
        for (unsigned turn = 0; turn < kBatchesPerTurn; ++turn) {
            batch->prepare_receive(kBatch);
            const int n = recvmmsg(fd, batch->msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0)
                break;
            // The received headers are used again for sending: msg_name already holds the sender,
            // so each datagram goes back to where it came from. Only the length has to be cut from
            // the buffer's size to that of the datagram, or each echo would carry NAT_PACKET_SIZE
            // bytes.
            for (int i = 0; i < n; ++i)
                batch->iov[i].iov_len = batch->msgs[i].msg_len;
            count += send_all(fd, batch->msgs, unsigned(n));
            // A batch that is not full means the queue was empty at that moment, so a further
            // recvmmsg would most likely be a wasted call. What arrives later makes the next poll
            // return at once.
            if (unsigned(n) < kBatch)
                break;
        }
    }
    echoed->fetch_add(count);
}

int run_echo_server(const EchoOptions &options)
{
    // The handlers are in place before the port is printed, so a script that stops the server as
    // soon as it reads the port still gets an orderly end.
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // The first socket learns the port when 0 was asked for; the others share it.
    std::vector<std::unique_ptr<Descriptor>> sockets;
    Endpoint at = options.address;
    for (int i = 0; i < options.threads; ++i) {
        // Every socket needs SO_REUSEPORT, the first one included, or the later binds to the same
        // port would fail. An early return closes the sockets made so far through their
        // Descriptors.
        const int fd = bound_socket(at, true);
        if (fd < 0)
            return EXIT_SETUP;
        sockets.push_back(std::make_unique<Descriptor>(fd));
        // Writing the bound address back into at is what turns port 0 into the real port for the
        // rest of the sockets.
        if (i == 0 && !local_endpoint(fd, &at))
            return EXIT_SETUP;
    }
    printf("port %u\n", endpoint_port(at));
    // Output to a pipe is buffered in full, so without the flush a script waiting for this line
    // would not see it until the server ends.
    fflush(stdout);

    const uint64_t deadline = now_ns() + uint64_t(options.duration) * 1000000000u;
    std::atomic<uint64_t> echoed{0};
    std::vector<std::thread> workers;
    // The threads get plain descriptor numbers and a pointer to echoed. Both stay valid because
    // all threads are joined before this function returns and the vector of sockets closes them.
    for (const auto &s : sockets)
        workers.emplace_back(echo_worker, s->fd(), deadline, &echoed);
    for (std::thread &t : workers)
        t.join();
    fprintf(stderr, "natprobe-loadgen: echoed %llu datagrams\n", (unsigned long long)echoed.load());
    return EXIT_PASS;
}

// ---------------------------------------------------------------------------------------------
// The load generator.

// Latency counts in log-linear buckets: exact below 32 ns, then 32 buckets per power of two
// (about 3 % wide), so percentiles need no stored samples.
class Histogram {
public:
    // Costs one index calculation and one increment, with no allocation, so recording a latency
    // hardly disturbs the rate being measured.
    void add(uint64_t ns) { ++m_counts[index(ns)]; }
    // The bucket limits are the same in every histogram, so the sum of the counts gives the same
    // quantiles as one histogram filled by all threads. Averaging the threads' percentiles would
    // not.
    void merge(const Histogram &other)
    {
        for (size_t i = 0; i < kBuckets; ++i)
            m_counts[i] += other.m_counts[i];
    }
    // The middle of the bucket that holds the p-quantile, 0 when empty.
    uint64_t quantile(double p) const
    {
        uint64_t total = 0;
        for (uint64_t c : m_counts)
            total += c;
        if (total == 0)
            return 0;
        // Adding just under 1 before the truncation rounds up to the rank that is wanted: with 3
        // samples and p = 0.5, 1.5 becomes 2.499999 and the rank is 2. The lower limit of 1 keeps
        // a very small p from matching an empty first bucket.
        const uint64_t rank = std::max<uint64_t>(1, uint64_t(p * double(total) + 0.999999));
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += m_counts[i];
            if (seen >= rank)
                return (lower(i) + lower(i + 1)) / 2;
        }
        return lower(kBuckets - 1);
    }

private:
    static constexpr unsigned kSubBits = 5;
    static constexpr size_t kSub = size_t(1) << kSubBits;
    // One group of 32 for the exact values and one for each of the 59 positions the highest bit
    // can have from bit 5 to bit 63, so 60 * 32 = 1920 buckets. The largest 64-bit value falls
    // into the last of them, number 1919, so index needs no range check.
    static constexpr size_t kBuckets = (64 - kSubBits + 1) * kSub;

    static size_t index(uint64_t v)
    {
        if (v < kSub)
            return size_t(v);
        // The shift brings the value down to its top six bits, a number from 32 to 63, whose low
        // five bits choose the bucket within the group. For 100 ns the highest bit is 6, so the
        // shift is 1, 100 >> 1 is 50, and the index is 2 * 32 + 18 = 82.
        const unsigned shift = unsigned(63 - __builtin_clzll(v)) - kSubBits;
        return (shift + 1) * kSub + size_t((v >> shift) - kSub);
    }
    // The inverse of index: the smallest value that falls into bucket i. For bucket 82 the group
    // is 2, the shift 1, and (18 + 32) << 1 gives 100. The next bucket starts at 102, so quantile
    // reports 101 for it.
    static uint64_t lower(size_t i)
    {
        if (i < kSub)
            return i;
        const unsigned shift = unsigned(i / kSub) - 1;
        return uint64_t(i % kSub + kSub) << shift;
    }

    uint64_t m_counts[kBuckets] = {};
};

// What a run found, per thread and then in all.
struct Tally {
    // Counts the requests handed to send_all, including any the kernel refused. Each ends up
    // either answered or lost, so once a run is over sent equals answered plus lost.
    uint64_t sent = 0;
    uint64_t answered = 0;
    uint64_t lost = 0;       // not answered within the time-out
    uint64_t unexpected = 0; // a seq that was never sent, answered already or given up on
    uint64_t badHeader = 0;  // shorter than a header, or a cmd other than NAT_CMD_RSP
    uint64_t wrongSource = 0;
    uint64_t wrongBody = 0; // the reported address or port is not the source's, or unreadable
    uint64_t oversize = 0;  // larger than the request
    // Ends the period over which print_report works out the rate.
    uint64_t lastAnswerNs = 0;
    Histogram latency;

    // Loss is left out on purpose of this sum: a lost datagram is reported by itself and does not
    // make the run fail. One request can count in both, when a wrong answer is followed by no
    // right one.
    uint64_t errors() const { return unexpected + badHeader + wrongSource + wrongBody + oversize; }
    void merge(const Tally &t)
    {
        sent += t.sent;
        answered += t.answered;
        lost += t.lost;
        unexpected += t.unexpected;
        badHeader += t.badHeader;
        wrongSource += t.wrongSource;
        wrongBody += t.wrongBody;
        oversize += t.oversize;
        // Every thread stamps its answers from the same clock, so the largest value is the time of
        // the last answer of the whole run.
        lastAnswerNs = std::max(lastAnswerNs, t.lastAnswerNs);
        latency.merge(t.latency);
    }
};

// The three request commands and the weights of the mix.
constexpr uint32_t kCommands[] = {NAT_CMD_MAP_REQ, NAT_CMD_CHANGE_IP_PORT_REQ,
                                  NAT_CMD_CHANGE_PORT_REQ};
// The order of kCommands is also the order of the weights: parse_mix fills mix by position, and
// main takes mix[1] and mix[2] for the two change requests. A command that is added or moved has
// to be followed there, and in the format string of parse_mix.
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// The result selects the entry of Source::known. The commands looked up come from ring slots,
// which are filled from kCommands, so the final return is not reached in practice.
size_t command_index(uint32_t cmd)
{
    for (size_t i = 0; i < kCommandCount; ++i)
        if (kCommands[i] == cmd)
            return i;
    return 0;
}

struct LoadOptions {
    Endpoint server;            // the primary address and port
    Endpoint changePort;        // primary address, alternate port
    Endpoint changeAddressPort; // alternate address, alternate port
    bool haveAltPort = false;
    bool haveAltAddress = false;
    bool echo = false;
    int threads = 1;
    int sockets = 64;
    int window = 8;
    double rate = 0; // requests per second in all; 0 for closed loop
    int duration = 5;
    uint64_t count = 0; // requests in all; 0 for no limit
    int timeoutMs = 1000;
    unsigned mix[kCommandCount] = {2, 1, 1};
    bool json = false;
};

// One source socket: its requests in flight, and the answers it has seen verified.
struct Source {
    struct Slot {
        // The time at which the round of Worker::run began, shared by all requests of that round.
        // A latency therefore includes the time spent on building the batch and passing it to the
        // kernel.
        uint64_t sentNs;
        // The full sequence number is kept because the slot is chosen by its remainder only:
        // numbers that lie 4096 apart share a slot, and this field tells them apart.
        uint32_t seq;
        uint32_t cmd;
        bool pending;
    };
    // An answer that passed the full check; an identical answer (seq word aside) passes too.
    struct KnownAnswer {
        // 0 until an answer has been verified. An answer that gets as far as the comparison is at
        // least a header long, so the empty entry cannot match.
        uint32_t len = 0;
        uint8_t data[NAT_PACKET_SIZE];
    };

    std::unique_ptr<Descriptor> socket;
    Endpoint self;
    // The address as text, made once, because check_answer compares it with the text the parser
    // gives back.
    std::string selfHost;
    uint32_t nextSeq = 0;
    // Either the oldest request still pending or, when nothing is pending, equal to nextSeq.
    // advance_oldest restores this after each change; expire relies on it when it looks at this
    // one slot only.
    uint32_t oldestSeq = 0;
    // The number of ring slots marked pending. Whoever clears a slot has to lower this too, or the
    // window never opens again and the drain waits for its full time.
    uint32_t pending = 0;
    uint32_t mixCursor = 0;
    Slot ring[kRingSize] = {};
    KnownAnswer known[kCommandCount];
};

// The request every probe starts from; each request patches its seq and cmd words into a copy.
struct Template {
    uint8_t data[NAT_PACKET_SIZE];
    uint32_t len = 0;
};

class Worker {
public:
    Worker(const LoadOptions &options, const Template &probe, std::vector<Source *> sources,
           uint64_t quota)
        : m_options(options), m_destination(options.server), m_probe(probe),
          m_sources(std::move(sources)), m_quota(quota)
    {
        // Writes the weights out as a list that send walks in a circle: 2,1,1 becomes map, map,
        // change-address-and-port, change-port. parse_mix rejects weights that are all 0, so the
        // list is not empty and the modulo in send is defined.
        for (unsigned c = 0; c < kCommandCount; ++c)
            for (unsigned w = 0; w < options.mix[c]; ++w)
                m_mix.push_back(kCommands[c]);
    }

    // Registers the sources with the thread's own readiness set; false with a message on failure.
    bool setup()
    {
        m_epoll = std::make_unique<Descriptor>(epoll_create1(EPOLL_CLOEXEC));
        if (m_epoll->fd() < 0) {
            fprintf(stderr, "natprobe-loadgen: epoll_create1: %s\n", strerror(errno));
            return false;
        }
        for (Source *s : m_sources) {
            epoll_event event = {};
            event.events = EPOLLIN;
            // The pointer comes back with each event and leads run straight to the source. The
            // sources have to stay at their addresses while the worker runs, which is why run_load
            // holds each through a unique_ptr.
            event.data.ptr = s;
            if (epoll_ctl(m_epoll->fd(), EPOLL_CTL_ADD, s->socket->fd(), &event) != 0) {
                fprintf(stderr, "natprobe-loadgen: epoll_ctl: %s\n", strerror(errno));
                return false;
            }
        }
        return true;
    }

    // One thread's whole run: each round sends what the window or the rate allows, waits for
    // answers, reads them and gives up on requests that are too old. After the sending period it
    // goes on without sending until nothing is pending or one time-out has passed. No locks are
    // needed, as the sources, the batch and the tally belong to this worker alone.
    void run(uint64_t startNs)
    {
        const uint64_t timeoutNs = uint64_t(m_options.timeoutMs) * 1000000u;
        const uint64_t sendEnd = startNs + uint64_t(m_options.duration) * 1000000000u;
        const double perThreadRate = m_options.rate / m_options.threads;
        uint64_t drainEnd = 0;
        for (;;) {
            const uint64_t now = now_ns();
            const bool sending = now < sendEnd && (m_quota == 0 || m_tally.sent < m_quota);
            if (!sending) {
                // Set once, in the first round that no longer sends, so the drain has a fixed end.
                // 0 stands for not yet set.
                if (drainEnd == 0)
                    drainEnd = now + timeoutNs;
                if (now >= drainEnd || total_pending() == 0)
                    break;
            }
            uint64_t allowance = UINT64_MAX;
            if (sending && perThreadRate > 0) {
                // The number of requests due since the start, not since the last round, so a delay
                // is made up for and the average rate holds. At 1000 per second and 4.2 ms after
                // the start 4 are due; with 3 sent the allowance is 1.
                const uint64_t due = uint64_t(double(now - startNs) * perThreadRate / 1e9);
                allowance = due > m_tally.sent ? due - m_tally.sent : 0;
            }
            if (sending && m_quota != 0)
                allowance = std::min(allowance, m_quota - m_tally.sent);
            // Start each round at the next source, so a small allowance is spread over all.
            bool sentAny = false;
            // Each source sends one batch at most per round, so with a large allowance the rest
            // waits for the next round and answers are read in between.
            for (size_t k = 0; sending && allowance > 0 && k < m_sources.size(); ++k) {
                Source &s = *m_sources[(m_nextSource + k) % m_sources.size()];
                const unsigned sent = send(s, now, allowance);
                allowance -= sent;
                sentAny |= sent > 0;
            }
            // run_load gives every worker at least one source, because main refuses more threads
            // than sockets; an empty list would divide by zero here.
            m_nextSource = (m_nextSource + 1) % m_sources.size();
            // Wait for answers; in an open loop no longer than until the next request is due.
            uint64_t waitNs = sentAny ? 0 : kIdleWaitNs;
            if (!sentAny && sending && perThreadRate > 0) {
                // The time at which the next request falls due. At 1000 per second with 4 sent
                // that is 5 ms after the start; at 4.2 ms the thread sleeps for 0.8 ms at most
                // instead of the usual 1 ms.
                const uint64_t dueNs =
                    startNs + uint64_t(double(m_tally.sent + 1) * 1e9 / perThreadRate);
                waitNs = dueNs > now ? std::min(waitNs, dueNs - now) : 0;
            }
            const timespec wait = {time_t(waitNs / 1000000000u), long(waitNs % 1000000000u)};
            // Takes its time-out in nanoseconds, where epoll_wait knows only milliseconds, too
            // coarse for the gaps between requests at high rates. After an error ready is -1, the
            // loop below does nothing, and the round goes on to expire.
            const int ready = epoll_pwait2(m_epoll->fd(), m_events, kBatch, &wait, nullptr);
            for (int i = 0; i < ready; ++i)
                receive(*static_cast<Source *>(m_events[i].data.ptr));
            // Read again after receiving, because the wait may have taken up to a millisecond. It
            // is not earlier than any sentNs, so the unsigned difference in expire cannot wrap.
            const uint64_t after = now_ns();
            for (Source *s : m_sources)
                expire(*s, after, timeoutNs);
        }
        // Requests still unanswered when the drain ended. Without this they would be missing from
        // both the answered and the lost count.
        for (Source *s : m_sources)
            m_tally.lost += s->pending;
    }

    const Tally &tally() const { return m_tally; }

private:
    uint64_t total_pending() const
    {
        uint64_t n = 0;
        for (const Source *s : m_sources)
            n += s->pending;
        return n;
    }

    // Fills one batch for one source and returns how many requests it took. In the closed loop the
    // window limits the number in flight: with window 8 and 5 pending there is room for 3. In the
    // open loop pending requests do not hold back sending, and only the allowance and the batch
    // size count.
    unsigned send(Source &s, uint64_t now, uint64_t allowance)
    {
        uint64_t room = kBatch;
        if (m_options.rate <= 0)
            room = m_options.window > int(s.pending) ? uint64_t(m_options.window) - s.pending : 0;
        const unsigned count = unsigned(std::min<uint64_t>({room, allowance, kBatch}));
        for (unsigned i = 0; i < count; ++i) {
            // Open loop: give up on the oldest request rather than reuse its slot.
            if (s.nextSeq - s.oldestSeq == kRingSize)
                drop_oldest(s);
            // Taken after the check above, so the slot it maps to is no longer pending. A closed
            // loop can meet that check too, when one old request stays unanswered while 4096 later
            // numbers are used up.
            const uint32_t seq = s.nextSeq++;
            const uint32_t cmd = m_mix[s.mixCursor++ % m_mix.size()];
            s.ring[seq % kRingSize] = {now, seq, cmd, true};
            ++s.pending;
            uint8_t *out = m_batch.data[i];
            // A whole copy with two header words replaced is enough for a valid probe, because the
            // digest covers the body only and the body stays the same.
            memcpy(out, m_probe.data, m_probe.len);
            write_be32(out + NAT_OFFSET_SEQ, seq);
            write_be32(out + NAT_OFFSET_CMD, cmd);
            m_batch.iov[i] = {out, m_probe.len};
            m_batch.msgs[i].msg_hdr = msghdr();
            m_batch.msgs[i].msg_hdr.msg_iov = &m_batch.iov[i];
            m_batch.msgs[i].msg_hdr.msg_iovlen = 1;
            m_batch.msgs[i].msg_hdr.msg_name = &m_destination.addr;
            m_batch.msgs[i].msg_hdr.msg_namelen = m_destination.len;
        }
        // Whatever the kernel refused stays pending and is counted lost at the time-out.
        send_all(s.socket->fd(), m_batch.msgs, count);
        m_tally.sent += count;
        return count;
    }

    void receive(Source &s)
    {
        for (;;) {
            // Reuses the batch that send filled. That is possible because sendmmsg on a UDP socket
            // has copied the data by the time it returns.
            m_batch.prepare_receive(kBatch);
            const int n = recvmmsg(s.socket->fd(), m_batch.msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0)
                return;
            // One time stamp serves the whole batch, which saves a clock call per answer.
            const uint64_t now = now_ns();
            for (int i = 0; i < n; ++i)
                check(s, m_batch.data[i], m_batch.msgs[i].msg_len, m_batch.peers[i], now);
            if (unsigned(n) < kBatch)
                return;
        }
    }

    // Sorts one datagram into the tally. The seq word finds the request in the ring, the slot then
    // tells which command was sent and so what the answer has to look like.
    void check(Source &s, uint8_t *data, uint32_t len, const sockaddr_storage &from, uint64_t now)
    {
        const WireCursor cursor = {data, len};
        uint32_t seq = 0;
        uint32_t cmd = 0;
        if (!read_be32(cursor, NAT_OFFSET_SEQ, &seq) || !read_be32(cursor, NAT_OFFSET_CMD, &cmd) ||
            len < NAT_HEADER_SIZE || (!m_options.echo && cmd != NAT_CMD_RSP)) {
            ++m_tally.badHeader;
            return;
        }
        Source::Slot &slot = s.ring[seq % kRingSize];
        // Catches a second answer to the same request, an answer that comes after its request was
        // given up as lost, and a number that was not sent and merely shares the slot.
        if (!slot.pending || slot.seq != seq) {
            ++m_tally.unexpected;
            return;
        }
        const bool ok = m_options.echo ? check_echo(slot, data, len, from)
                                       : check_answer(s, slot, data, len, from);
        // A wrong answer leaves the request pending, so a right one may still follow. If none
        // does, the request is counted as lost at the time-out, in addition to the error.
        if (!ok)
            return;
        slot.pending = false;
        --s.pending;
        advance_oldest(s);
        ++m_tally.answered;
        m_tally.latency.add(now - slot.sentNs);
        m_tally.lastAnswerNs = now;
    }

    // The echo server sends the request back unchanged, from the socket it was sent to.
    bool check_echo(const Source::Slot &slot, const uint8_t *data, uint32_t len,
                    const sockaddr_storage &from)
    {
        if (!same_endpoint(from, m_options.server)) {
            ++m_tally.wrongSource;
            return false;
        }
        // The request is built again from the template and the slot instead of being stored when
        // sent, so the ring needs only a few bytes per request.
        uint8_t expected[NAT_PACKET_SIZE];
        memcpy(expected, m_probe.data, m_probe.len);
        write_be32(expected + NAT_OFFSET_SEQ, slot.seq);
        write_be32(expected + NAT_OFFSET_CMD, slot.cmd);
        if (len != m_probe.len || memcmp(expected, data, len) != 0) {
            ++m_tally.wrongBody;
            return false;
        }
        return true;
    }

    bool check_answer(Source &s, const Source::Slot &slot, uint8_t *data, uint32_t len,
                      const sockaddr_storage &from)
    {
        // A change request is meant to be answered from another socket of the server, so the right
        // source depends on the command. An answer from the primary address to a change request
        // counts as wrong, even if its body is right.
        const Endpoint &expectedFrom = slot.cmd == NAT_CMD_CHANGE_PORT_REQ ? m_options.changePort
                                       : slot.cmd == NAT_CMD_CHANGE_IP_PORT_REQ
                                           ? m_options.changeAddressPort
                                           : m_options.server;
        if (!same_endpoint(from, expectedFrom)) {
            ++m_tally.wrongSource;
            return false;
        }
        if (len > m_probe.len) {
            ++m_tally.oversize;
            return false;
        }
        // Answers to one source differ only in the seq word, so once an answer has been parsed
        // and found right, the same bytes are right again; parse only what differs.
        Source::KnownAnswer &known = s.known[command_index(slot.cmd)];
        // Compares everything before and after the four bytes of the seq word, which check has
        // already matched with the slot. len is at least NAT_HEADER_SIZE at this point, so the
        // subtraction does not wrap.
        if (known.len == len && memcmp(known.data, data, NAT_OFFSET_SEQ) == 0 &&
            memcmp(known.data + NAT_OFFSET_SEQ + 4, data + NAT_OFFSET_SEQ + 4,
                   len - NAT_OFFSET_SEQ - 4) == 0)
            return true;
        // The parser takes the body as a C string. The write stays within the buffer even for the
        // largest datagram, because Batch keeps one byte more per row than it lets the kernel
        // fill.
        data[len] = '\0';
        NatClientAddr reported = {};
        if (PaserNatRsp(reinterpret_cast<const char *>(data + NAT_HEADER_SIZE), &reported) != 1 ||
            s.selfHost != reported.address || reported.port != endpoint_port(s.self)) {
            ++m_tally.wrongBody;
            return false;
        }
        // Stored only after all checks have passed; a wrong answer kept here would make every
        // later copy of it count as right.
        known.len = len;
        memcpy(known.data, data, len);
        return true;
    }

    void advance_oldest(Source &s)
    {
        // Steps over requests that were answered out of order. With 10, 11 and 12 sent and 11
        // answered first, the mark stays at 10; once 10 is answered it moves on to 12.
        while (s.oldestSeq != s.nextSeq && !s.ring[s.oldestSeq % kRingSize].pending)
            ++s.oldestSeq;
    }

    // Gives up on the request at the oldest mark and moves the mark on by at least one number. An
    // answer that arrives for it later counts as unexpected.
    void drop_oldest(Source &s)
    {
        Source::Slot &slot = s.ring[s.oldestSeq % kRingSize];
        if (slot.pending) {
            slot.pending = false;
            --s.pending;
            ++m_tally.lost;
        }
        ++s.oldestSeq;
        advance_oldest(s);
    }

    void expire(Source &s, uint64_t now, uint64_t timeoutNs)
    {
        // Looking at the oldest request is enough, because requests are numbered in the order they
        // are sent and their time stamps do not decrease. The test of pending comes first, since
        // with nothing in flight the slot holds old data.
        while (s.pending > 0 && now - s.ring[s.oldestSeq % kRingSize].sentNs > timeoutNs)
            drop_oldest(s);
    }

    // Held by reference, like m_probe: both belong to callers further up that join the threads
    // before they return.
    const LoadOptions &m_options;
    // Every request goes to the primary address and port; sendmmsg wants a writable name.
    Endpoint m_destination;
    const Template &m_probe;
    // Not owned. Each source is given to one worker only, so its ring and counters need no lock.
    std::vector<Source *> m_sources;
    uint64_t m_quota;
    std::vector<uint32_t> m_mix;
    std::unique_ptr<Descriptor> m_epoll;
    epoll_event m_events[kBatch];
    size_t m_nextSource = 0;
    // One batch serves both directions. Nothing in it has to last from send to receive, since what
    // a request needs later is in its ring slot.
    Batch m_batch;
    Tally m_tally;
};

void discard_debug_text(void *, const char *) {}

bool build_template(Template *probe)
{
    // Built on the heap and used once; run_load keeps only the finished bytes, which all workers
    // share and do not write to.
    auto request = std::make_unique<NatProbe>();
    *request = NatProbe();
    request->cmd = NAT_CMD_MAP_REQ;
    if (BuildNatPacket(request.get()) != 1 || request->sendLen <= 0)
        return false;
    probe->len = uint32_t(request->sendLen);
    memcpy(probe->data, request->packet, probe->len);
    return true;
}

void print_report(const LoadOptions &options, const Tally &all, uint64_t startNs)
{
    // Measured up to the last answer, not up to the end of the run, so the drain does not lower
    // the rate: with 5 s of sending and 1 s of waiting for a lost request, the rate is still
    // worked out over about 5 s. It is 0 when nothing was answered, which the next line guards
    // against.
    const double seconds =
        all.lastAnswerNs > startNs ? double(all.lastAnswerNs - startNs) / 1e9 : 0.0;
    const double rate = seconds > 0 ? double(all.answered) / seconds : 0.0;
    const double lossPercent = all.sent > 0 ? 100.0 * double(all.lost) / double(all.sent) : 0.0;
    const double p50 = double(all.latency.quantile(0.50)) / 1e3;
    const double p99 = double(all.latency.quantile(0.99)) / 1e3;
    const double p999 = double(all.latency.quantile(0.999)) / 1e3;
    const char *target = options.echo ? "echo" : "natprobed";
    // The strings need no escaping: the target is one of two fixed words and the server is a
    // numeric address.
    if (options.json) {
        printf("{\"target\":\"%s\",\"server\":\"%s\",\"threads\":%d,\"sockets\":%d,"
               "\"window\":%d,\"rate\":%.0f,\"seconds\":%.3f,\"sent\":%llu,\"answered\":%llu,"
               "\"answers_per_s\":%.0f,\"lost\":%llu,\"loss_percent\":%.4f,\"errors\":%llu,"
               "\"unexpected\":%llu,\"bad_header\":%llu,\"wrong_source\":%llu,"
               "\"wrong_body\":%llu,\"oversize\":%llu,\"p50_us\":%.1f,\"p99_us\":%.1f,"
               "\"p999_us\":%.1f}\n",
               target, endpoint_text(options.server).c_str(), options.threads, options.sockets,
               options.window, options.rate, seconds, (unsigned long long)all.sent,
               (unsigned long long)all.answered, rate, (unsigned long long)all.lost, lossPercent,
               (unsigned long long)all.errors(), (unsigned long long)all.unexpected,
               (unsigned long long)all.badHeader, (unsigned long long)all.wrongSource,
               (unsigned long long)all.wrongBody, (unsigned long long)all.oversize, p50, p99, p999);
        return;
    }
    printf("target    %s at %s, %d threads, %d sockets, ", target,
           endpoint_text(options.server).c_str(), options.threads, options.sockets);
    if (options.rate > 0)
        printf("open loop at %.0f requests/s\n", options.rate);
    else
        printf("window %d per socket\n", options.window);
    printf("sent      %llu\n", (unsigned long long)all.sent);
    printf("answered  %llu in %.3f s: %.0f answers/s\n", (unsigned long long)all.answered, seconds,
           rate);
    printf("lost      %llu (%.4f %%)\n", (unsigned long long)all.lost, lossPercent);
    printf("errors    %llu (unexpected seq %llu, bad header %llu, wrong source %llu, wrong body "
           "%llu, oversize %llu)\n",
           (unsigned long long)all.errors(), (unsigned long long)all.unexpected,
           (unsigned long long)all.badHeader, (unsigned long long)all.wrongSource,
           (unsigned long long)all.wrongBody, (unsigned long long)all.oversize);
    printf("latency   p50 %.1f us, p99 %.1f us, p99.9 %.1f us\n", p50, p99, p999);
}

int run_load(const LoadOptions &options)
{
    Template probe;
    if (!build_template(&probe)) {
        fprintf(stderr, "natprobe-loadgen: the probe could not be built\n");
        return EXIT_SETUP;
    }
    // The answer parser reports malformed answers on the debug channel; they are counted here.
    ZEP_SetDebugSink(discard_debug_text, nullptr);

    // The sources bind to a loopback address of the server's family, not to the wildcard, so
    // getsockname yields the exact address that the answers have to report. Port 0 gives each
    // source a port of its own.
    Endpoint any;
    make_endpoint(options.server.addr.ss_family == AF_INET ? "127.0.0.1" : "::1", 0, &any);
    std::vector<std::unique_ptr<Source>> sources;
    for (int i = 0; i < options.sockets; ++i) {
        auto s = std::make_unique<Source>();
        const int fd = bound_socket(any, false);
        if (fd < 0)
            return EXIT_SETUP;
        s->socket = std::make_unique<Descriptor>(fd);
        if (!local_endpoint(fd, &s->self))
            return EXIT_SETUP;
        s->selfHost = endpoint_host(s->self);
        // High bits set, so an answer that echoes only the low 16 bits of seq is caught.
        s->nextSeq = s->oldestSeq = 0xA5000000u + (uint32_t(i) << 16);
        // The starting numbers lie 65536 apart, so an answer that reaches the wrong socket early
        // in a run usually does not fit that socket's sequence. Even for the last of 4096 sockets
        // the start is 0xB4FF0000, which leaves room before the counter wraps.
        sources.push_back(std::move(s));
    }

    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < options.threads; ++t) {
        std::vector<Source *> mine;
        // Deals the sources out in turn: with 8 sockets and 3 threads the first thread gets 0, 3
        // and 6, the second 1, 4 and 7, the third 2 and 5.
        for (int i = t; i < options.sockets; i += options.threads)
            mine.push_back(sources[size_t(i)].get());
        uint64_t quota = 0;
        if (options.count != 0)
            quota = options.count / uint64_t(options.threads) +
                    (uint64_t(t) < options.count % uint64_t(options.threads) ? 1 : 0);
        workers.push_back(std::make_unique<Worker>(options, probe, std::move(mine), quota));
        // All workers are set up before the first thread starts, so a failure here can return
        // without having to stop any thread.
        if (!workers.back()->setup())
            return EXIT_SETUP;
    }
    // Taken once and given to all workers, so their sending periods, their rate schedules and the
    // report refer to the same start.
    const uint64_t startNs = now_ns();
    std::vector<std::thread> threads;
    // The lambda refers to the element of workers itself. That vector does not change any more, so
    // the reference stays valid until the join.
    for (auto &w : workers)
        threads.emplace_back([&w, startNs] { w->run(startNs); });
    for (std::thread &t : threads)
        t.join();

    Tally all;
    // The tallies are read only after the join, so they need neither atomics nor locks.
    for (const auto &w : workers)
        all.merge(w->tally());
    print_report(options, all, startNs);
    return all.errors() == 0 && all.answered > 0 ? EXIT_PASS : EXIT_WRONG_ANSWERS;
}

// ---------------------------------------------------------------------------------------------
// Command line.

void usage(FILE *out)
{
    fputs("Usage: natprobe-loadgen [options] -s ADDR:PORT\n"
          "       natprobe-loadgen --echo-server [-a ADDR] [-p PORT] [-t N] [-d SECONDS]\n"
          "\n"
          "Sends valid probes to natprobed (or to the echo server) on loopback, checks every\n"
          "answer and reports answers per second, loss and latency.\n"
          "\n"
          "  -s, --server ADDR:PORT  the server's primary address and port ([ADDR]:PORT for IPv6)\n"
          "  -q, --alt-port PORT     the server's alternate port (answers to change requests)\n"
          "  -b, --alt-address ADDR  the server's alternate address (answers to change-address)\n"
          "  -e, --echo              the server is the echo server: answers are the requests\n"
          "  -t, --threads N         sending threads (default 1)\n"
          "  -c, --sockets N         source sockets in all (default 64)\n"
          "  -w, --window N          closed loop: requests in flight per socket (default 8)\n"
          "  -r, --rate N            open loop: N requests per second in all\n"
          "  -n, --count N           stop sending after N requests in all\n"
          "  -d, --duration SECONDS  stop sending after this long (default 5, at most 3600)\n"
          "  -m, --mix M,I,P         weights of map, change-address-and-port and change-port\n"
          "                          requests (default 2,1,1, as in one detection)\n"
          "      --timeout MS        a request unanswered this long is lost (default 1000)\n"
          "      --json              print the result as one JSON object\n"
          "  -h, --help              show this text\n"
          "\n"
          "Echo server (same threading and batching as natprobed; prints \"port P\"):\n"
          "      --echo-server       run the echo server until SIGTERM, SIGINT or the duration\n"
          "  -a, --address ADDR      address to bind (default 127.0.0.1)\n"
          "  -p, --port PORT         port to bind (default 0: the kernel picks)\n"
          "\n"
          "Exit status: 0 when answers came back and all were right, 1 when an answer was wrong\n"
          "or none came back, 2 for a usage error, 3 when a socket could not be set up.\n",
          out);
}

// Accepts a whole decimal number from low to high, both included, and leaves value alone
// otherwise. As the range is checked here, the callers can narrow the result to int.
bool parse_int(const char *text, long low, long high, long *value)
{
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high)
        return false;
    *value = v;
    return true;
}

bool parse_mix(const char *text, unsigned mix[kCommandCount])
{
    unsigned values[kCommandCount];
    char tail = 0;
    // The fourth conversion exists to detect trailing text: 2,1,1 gives 3 conversions, 2,1,1x
    // gives 4 and 2,1 only 2, and only the first is accepted.
    if (sscanf(text, "%u,%u,%u%c", &values[0], &values[1], &values[2], &tail) != 3)
        return false;
    unsigned total = 0;
    for (size_t i = 0; i < kCommandCount; ++i) {
        // Also bounds the list that each worker builds from the weights, to 300 entries at most.
        if (values[i] > 100)
            return false;
        total += values[i];
        mix[i] = values[i];
    }
    return total > 0;
}

// Returns the exit code, so main can report and leave in one statement.
int fail_usage(const char *message, const char *arg)
{
    fprintf(stderr, "natprobe-loadgen: %s%s%s\n", message, arg ? ": " : "", arg ? arg : "");
    fputs("Try 'natprobe-loadgen --help'.\n", stderr);
    return EXIT_USAGE;
}

int refuse_non_loopback(const Endpoint &e)
{
    fprintf(stderr, "natprobe-loadgen: refusing %s: only loopback addresses are allowed\n",
            endpoint_host(e).c_str());
    return EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv)
{
    // The long options without a letter start above the range of a char, so they cannot collide
    // with the letters in the switch.
    enum { OPT_TIMEOUT = 1000, OPT_JSON, OPT_ECHO_SERVER };
    static const option longOptions[] = {
        {"server", required_argument, nullptr, 's'},
        {"alt-port", required_argument, nullptr, 'q'},
        {"alt-address", required_argument, nullptr, 'b'},
        {"echo", no_argument, nullptr, 'e'},
        {"threads", required_argument, nullptr, 't'},
        {"sockets", required_argument, nullptr, 'c'},
        {"window", required_argument, nullptr, 'w'},
        {"rate", required_argument, nullptr, 'r'},
        {"count", required_argument, nullptr, 'n'},
        {"duration", required_argument, nullptr, 'd'},
        {"mix", required_argument, nullptr, 'm'},
        {"timeout", required_argument, nullptr, OPT_TIMEOUT},
        {"json", no_argument, nullptr, OPT_JSON},
        {"echo-server", no_argument, nullptr, OPT_ECHO_SERVER},
        {"address", required_argument, nullptr, 'a'},
        {"port", required_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    LoadOptions load;
    EchoOptions echo;
    bool echoServer = false;
    bool haveServer = false;
    bool durationGiven = false;
    std::string echoHost = "127.0.0.1";
    std::string altAddress;
    uint16_t altPort = 0;
    uint16_t echoPort = 0;
    long value = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "s:q:b:et:c:w:r:n:d:m:a:p:h", longOptions, nullptr)) !=
           -1) {
        switch (opt) {
        case 's':
            if (!parse_host_port(optarg, &load.server))
                return fail_usage("not a numeric ADDR:PORT", optarg);
            haveServer = true;
            break;
        case 'q':
            if (!parse_port(optarg, &altPort))
                return fail_usage("not a port", optarg);
            load.haveAltPort = true;
            break;
        case 'b':
            altAddress = optarg;
            load.haveAltAddress = true;
            break;
        case 'e':
            load.echo = true;
            break;
        case 't':
            if (!parse_int(optarg, 1, kMaxThreads, &value))
                return fail_usage("threads must be 1 to 256", optarg);
            load.threads = echo.threads = int(value);
            break;
        case 'c':
            if (!parse_int(optarg, 1, kMaxSockets, &value))
                return fail_usage("sockets must be 1 to 4096", optarg);
            load.sockets = int(value);
            break;
        case 'w':
            // The window cannot be larger than the ring: a slot would be needed again while its
            // request is still in its window, and send would give that request up as lost.
            if (!parse_int(optarg, 1, kRingSize, &value))
                return fail_usage("window must be 1 to 4096", optarg);
            load.window = int(value);
            break;
        case 'r':
            if (!parse_int(optarg, 1, 100000000, &value))
                return fail_usage("rate must be 1 to 100000000", optarg);
            load.rate = double(value);
            break;
        case 'n':
            if (!parse_int(optarg, 1, 1000000000000L, &value))
                return fail_usage("count must be positive", optarg);
            load.count = uint64_t(value);
            break;
        case 'd':
            if (!parse_int(optarg, 1, kMaxDurationSeconds, &value))
                return fail_usage("duration must be 1 to 3600 seconds", optarg);
            load.duration = echo.duration = int(value);
            durationGiven = true;
            break;
        case 'm':
            if (!parse_mix(optarg, load.mix))
                return fail_usage("mix must be three weights M,I,P of 0 to 100, not all 0", optarg);
            break;
        case OPT_TIMEOUT:
            if (!parse_int(optarg, 1, 60000, &value))
                return fail_usage("timeout must be 1 to 60000 ms", optarg);
            load.timeoutMs = int(value);
            break;
        case OPT_JSON:
            load.json = true;
            break;
        case OPT_ECHO_SERVER:
            echoServer = true;
            break;
        case 'a':
            echoHost = optarg;
            break;
        case 'p':
            if (!parse_port(optarg, &echoPort))
                return fail_usage("not a port", optarg);
            break;
        case 'h':
            usage(stdout);
            return EXIT_PASS;
        default:
            fputs("Try 'natprobe-loadgen --help'.\n", stderr);
            return EXIT_USAGE;
        }
    }
    if (optind != argc)
        return fail_usage("unexpected argument", argv[optind]);

    // Decided only after all options are read, so their order on the command line does not matter.
    // The echo server needs no -s and leaves the generator's options unused.
    if (echoServer) {
        if (!make_endpoint(echoHost, echoPort, &echo.address))
            return fail_usage("not a numeric address", echoHost.c_str());
        if (!is_loopback(echo.address.addr))
            return refuse_non_loopback(echo.address);
        if (!durationGiven)
            echo.duration = kMaxDurationSeconds;
        return run_echo_server(echo);
    }

    if (!haveServer)
        return fail_usage("the server is missing (-s ADDR:PORT)", nullptr);
    if (!is_loopback(load.server.addr))
        return refuse_non_loopback(load.server);
    const std::string serverHost = endpoint_host(load.server);
    // Without the alternate port check_answer could not know where a change request is answered
    // from. The echo server answers every request from the one socket, so these options are not
    // required with -e.
    if (!load.echo && (load.mix[1] > 0 || load.mix[2] > 0) && !load.haveAltPort)
        return fail_usage("change requests need the alternate port (-q)", nullptr);
    if (!load.echo && load.mix[1] > 0 && !load.haveAltAddress)
        return fail_usage("change-address requests need the alternate address (-b), or a mix "
                          "without them (-m 1,0,1)",
                          nullptr);
    // Built from the host of the server, which has passed the loopback check above, so only the
    // alternate address further down needs a check of its own.
    if (load.haveAltPort && !make_endpoint(serverHost, altPort, &load.changePort))
        return fail_usage("not a numeric address", serverHost.c_str());
    if (load.haveAltAddress) {
        if (!make_endpoint(altAddress, altPort, &load.changeAddressPort) ||
            load.changeAddressPort.addr.ss_family != load.server.addr.ss_family)
            return fail_usage("not a numeric address of the server's family", altAddress.c_str());
        if (!is_loopback(load.changeAddressPort.addr))
            return refuse_non_loopback(load.changeAddressPort);
    }
    if (load.threads > load.sockets)
        return fail_usage("need at least one socket per thread", nullptr);
    return run_load(load);
}
