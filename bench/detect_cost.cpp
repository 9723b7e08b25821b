// natprobe-detect-cost: runs detections through the shared library against probe servers on
// loopback and reports, for each one, its result, its wall time and the heap allocations made
// while it ran, by where they were asked for. The allocations are counted by this program's own
// malloc family, which the dynamic linker binds for every library of the process; each call is
// forwarded to the C library's allocator. Run it under callgrind with
// --toggle-collect=Stun_GetNATType to count the instructions of a detection.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

#include "natprobe.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void __libc_free(void *pointer);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}

namespace {

// Where an allocation was asked for, judged from the stack of its caller.
enum Origin {
    ORIGIN_XML,       // pugixml, or the C++ library on its behalf (the stream it writes into)
    ORIGIN_LIBRARY,   // the code of libnatprobe or libzep, directly or through the C++ library
    ORIGIN_C_LIBRARY, // the C library on its own account (the resolver)
    ORIGIN_OTHER,
    ORIGINS
};
const char *const kOriginNames[ORIGINS] = {"xml", "library", "c-library", "other"};
constexpr int kFrames = 32;

std::atomic<bool> g_counting{false};
std::atomic<unsigned long> g_allocations[ORIGINS];
std::atomic<unsigned long> g_bytes{0};
// Set while this thread classifies an allocation, so that the unwinder's own needs are not
// counted and cannot recurse.
thread_local bool t_classifying = false;

bool object_is(const Dl_info &info, const char *prefix)
{
    if (info.dli_fname == nullptr)
        return false;
    const char *slash = strrchr(info.dli_fname, '/');
    const char *name = slash != nullptr ? slash + 1 : info.dli_fname;
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

Origin classify()
{
    void *frames[kFrames];
    const int depth = backtrace(frames, kFrames);
    Dl_info self;
    if (dladdr(reinterpret_cast<void *>(&classify), &self) == 0)
        return ORIGIN_OTHER;
    bool callerSeen = false;
    bool callerInC = false;
    Origin origin = ORIGIN_OTHER;
    for (int i = 0; i < depth; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) == 0)
            continue;
        // This program's own frames: the allocator itself, then main.
        if (info.dli_fbase == self.dli_fbase) {
            if (callerSeen)
                break;
            continue;
        }
        if (!callerSeen) {
            callerSeen = true;
            callerInC = object_is(info, "libc.so");
        }
        if (object_is(info, "libpugixml"))
            return ORIGIN_XML;
        if (origin == ORIGIN_OTHER && (object_is(info, "libnatprobe") || object_is(info, "libzep")))
            origin = ORIGIN_LIBRARY;
    }
    return callerInC ? ORIGIN_C_LIBRARY : origin;
}

void count(size_t size)
{
    if (!g_counting.load(std::memory_order_relaxed) || t_classifying)
        return;
    t_classifying = true;
    g_allocations[classify()].fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    t_classifying = false;
}

constexpr int kMaxDetections = 100;

double now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

bool is_loopback_text(const char *text)
{
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, text, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, text, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

} // namespace

// The allocator every library of the process calls: visible, so that the dynamic linker binds
// the libraries' calls here.
#define NATPROBE_BENCH_ALLOCATOR __attribute__((visibility("default")))
extern "C" {
NATPROBE_BENCH_ALLOCATOR void *malloc(size_t size)
{
    count(size);
    return __libc_malloc(size);
}
NATPROBE_BENCH_ALLOCATOR void *calloc(size_t n, size_t size)
{
    count(n * size);
    return __libc_calloc(n, size);
}
NATPROBE_BENCH_ALLOCATOR void *realloc(void *pointer, size_t size)
{
    count(size);
    return __libc_realloc(pointer, size);
}
NATPROBE_BENCH_ALLOCATOR void free(void *pointer)
{
    __libc_free(pointer);
}
NATPROBE_BENCH_ALLOCATOR void *memalign(size_t alignment, size_t size)
{
    count(size);
    return __libc_memalign(alignment, size);
}
NATPROBE_BENCH_ALLOCATOR void *aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}
NATPROBE_BENCH_ALLOCATOR int posix_memalign(void **out, size_t alignment, size_t size)
{
    void *pointer = memalign(alignment, size);
    if (pointer == nullptr)
        return 12; // ENOMEM
    *out = pointer;
    return 0;
}
NATPROBE_BENCH_ALLOCATOR void *valloc(size_t size)
{
    count(size);
    return __libc_valloc(size);
}
NATPROBE_BENCH_ALLOCATOR void *pvalloc(size_t size)
{
    count(size);
    return __libc_pvalloc(size);
}
}

int main(int argc, char **argv)
{
    int detections = 1;
    bool counting = true;
    int opt;
    while ((opt = getopt(argc, argv, "n:q")) != -1) {
        switch (opt) {
        case 'n':
            detections = atoi(optarg);
            break;
        case 'q':
            counting = false;
            break;
        default:
            detections = 0;
            break;
        }
    }
    const int first = optind;
    if (argc - first != 5 || detections < 1 || detections > kMaxDetections) {
        fputs("Usage: natprobe-detect-cost [-n COUNT] [-q] LOCAL SERVER1 PORT1 SERVER2 PORT2\n"
              "Runs COUNT detections (1 to 100) against probe servers on loopback and prints\n"
              "the result, the time and the heap allocations of each. -q counts no allocations,\n"
              "so that an instruction count under callgrind holds the detection's alone.\n",
              stderr);
        return 2;
    }
    const char *local = argv[first];
    const char *server1 = argv[first + 1];
    const int port1 = atoi(argv[first + 2]);
    const char *server2 = argv[first + 3];
    const int port2 = atoi(argv[first + 4]);
    for (const char *address : {local, server1, server2}) {
        if (!is_loopback_text(address)) {
            fprintf(stderr, "natprobe-detect-cost: refusing %s: only loopback addresses\n",
                    address);
            return 2;
        }
    }

    if (!Stun_Init()) {
        fputs("natprobe-detect-cost: Stun_Init failed\n", stderr);
        return 1;
    }
    // The unwinder loads what it needs on its first use; that is not the detection's.
    void *warm[1];
    backtrace(warm, 1);
    int status = 0;
    for (int i = 1; i <= detections; ++i) {
        int type = -1;
        for (auto &counter : g_allocations)
            counter.store(0);
        g_bytes.store(0);
        const double start = now_ms();
        g_counting.store(counting);
        const int result = Stun_GetNATType(local, server1, port1, server2, port2, &type);
        g_counting.store(false);
        const double elapsed = now_ms() - start;
        if (result != STUN_OK) {
            fprintf(stderr, "natprobe-detect-cost: Stun_GetNATType returned %d\n", result);
            status = 1;
            break;
        }
        if (!counting) {
            printf("detection %d: type %d (%s), %.1f ms\n", i, type, NatTypeName(type), elapsed);
            continue;
        }
        unsigned long total = 0;
        for (const auto &counter : g_allocations)
            total += counter.load();
        printf("detection %d: type %d (%s), %.1f ms, %lu allocations (", i, type, NatTypeName(type),
               elapsed, total);
        for (int origin = 0; origin < ORIGINS; ++origin)
            printf("%s%s %lu", origin == 0 ? "" : ", ", kOriginNames[origin],
                   g_allocations[origin].load());
        printf("), %lu bytes\n", g_bytes.load());
    }
    Stun_Finit();
    return status;
}
