// The portable part of the runtime: start and stop, the debug channel, byte order, socket sets and
// the mutexes, built on the platform interface.
#include <atomic>
#include <mutex>

#include "runtime.h"

namespace {

std::atomic<int> g_initResult{0};
std::atomic<int> g_initCalls{0};
std::atomic<int> g_finiCalls{0};
std::atomic<int> g_randomFailures{0};

std::mutex g_sinkLock;
ZEP_DebugSink g_sink = nullptr;
void *g_sinkContext = nullptr;

// Mutex state word: 0 unlocked, 1 locked, 2 locked with waiters.
enum : uint32_t { kUnlocked = 0, kLocked = 1, kContended = 2 };
// Words of a recursive mutex: the lock, the owning thread, the depth.
enum { kStateWord = 0, kOwnerWord = 1, kDepthWord = 2 };

// Suppose A holds the lock at 1. B swaps in 2, sees 1 and sleeps; A's unlock swaps in 0, sees 2
// and wakes B; B swaps in 2 again, sees 0 and owns the lock. B leaves 2 rather than 1 because
// others may still be asleep, at the price of an occasional needless wake.
void futex_lock(uint32_t *word)
{
    uint32_t expected = kUnlocked;
    if (__atomic_compare_exchange_n(word, &expected, kLocked, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
        return;
    // Mark the lock contended so that the holder wakes us when it unlocks.
    while (__atomic_exchange_n(word, kContended, __ATOMIC_ACQUIRE) != kUnlocked)
        zep_platform::futex_wait(word, kContended);
}

void futex_unlock(uint32_t *word)
{
    // The release order pairs with the acquire in futex_lock, so the next holder sees what was
    // written under the lock.
    if (__atomic_exchange_n(word, kUnlocked, __ATOMIC_RELEASE) == kContended)
        zep_platform::futex_wake(word, 1);
}

// Zero in the first three words means unlocked, no owner and depth 0.
void clear_words(uint32_t *words)
{
    for (int i = 0; i < 6; ++i)
        words[i] = 0;
}

} // namespace

static_assert(sizeof(ZEP_SOCKET) == 4, "a socket handle is 32 bits");
// This equals the size of the IPv6 socket address that the platform file copies in and out whole.
static_assert(sizeof(ZEP_Inet_Addr) == 28, "an address record is 28 bytes");
static_assert(sizeof(ZEP_Mutex) == 24, "a mutex is six 32-bit words");
static_assert(sizeof(zep::zep_mutex) == 24, "a mutex is six 32-bit words");
static_assert(sizeof(zep::zep_recursive_mutex) == sizeof(void *) + 24,
              "a recursive mutex is a virtual-table pointer and six 32-bit words");

extern "C" {

int ZEP_InitEx(void)
{
    g_initCalls.fetch_add(1);
    return g_initResult.load();
}

int ZEP_FiniEx(void)
{
    g_finiCalls.fetch_add(1);
    return 0;
}

int ZEP_GetRandom(void *buffer, int length)
{
    if (length < 0 || (buffer == nullptr && length > 0))
        return -1;
    // Take one of the failures a test asked for, if any are left.
    int failures = g_randomFailures.load();
    while (failures != 0) {
        if (failures < 0 || g_randomFailures.compare_exchange_weak(failures, failures - 1))
            return -1;
    }
    return zep_platform::random_bytes(buffer, size_t(length)) ? 0 : -1;
}

// The lock is not recursive, so a sink must not call this function or ZEP_SetDebugSink itself.
void ZEP_OutputDebugString(const char *text)
{
    if (text == nullptr)
        return;
    // The sink runs under the lock, so once ZEP_SetDebugSink returns the old sink is never called.
    std::lock_guard<std::mutex> hold(g_sinkLock);
    if (g_sink != nullptr)
        g_sink(g_sinkContext, text);
    else
        zep_platform::write_stderr(text);
}

ZEP_DebugSink ZEP_SetDebugSink(ZEP_DebugSink sink, void *context)
{
    std::lock_guard<std::mutex> hold(g_sinkLock);
    ZEP_DebugSink previous = g_sink;
    g_sink = sink;
    g_sinkContext = sink != nullptr ? context : nullptr;
    return previous;
}

// Laying out the bytes by shifts gives the same result on any host order: 0x01020304 is stored as
// 01 02 03 04.
uint32_t ZEP_Htonl(uint32_t host)
{
    const uint8_t bytes[4] = {uint8_t(host >> 24), uint8_t(host >> 16), uint8_t(host >> 8),
                              uint8_t(host)};
    uint32_t net;
    __builtin_memcpy(&net, bytes, 4);
    return net;
}

uint32_t ZEP_Ntohl(uint32_t net)
{
    uint8_t bytes[4];
    __builtin_memcpy(bytes, &net, 4);
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
           uint32_t(bytes[3]);
}

void ZEP_FdZero(ZEP_FdSet *set)
{
    if (set != nullptr)
        set->count = 0;
}

// Adding a socket twice succeeds and stores it once. The room check comes first, so a full set
// refuses even a socket it already holds.
int ZEP_FdAdd(ZEP_FdSet *set, ZEP_SOCKET sock)
{
    if (set == nullptr || sock == ZEP_INVALID_SOCKET || set->count >= ZEP_FD_SETSIZE)
        return -1;
    if (ZEP_FdIsSet(set, sock))
        return 0;
    set->sockets[set->count++] = sock;
    return 0;
}

int ZEP_FdIsSet(const ZEP_FdSet *set, ZEP_SOCKET sock)
{
    if (set == nullptr)
        return 0;
    // The second bound keeps the scan inside the array even if count is too large.
    for (uint32_t i = 0; i < set->count && i < ZEP_FD_SETSIZE; ++i)
        if (set->sockets[i] == sock)
            return 1;
    return 0;
}

} // extern "C"

ZEP_Mutex::ZEP_Mutex()
{
    clear_words(m_words);
}
ZEP_Mutex::~ZEP_Mutex() = default;
int ZEP_Mutex::Lock()
{
    futex_lock(&m_words[kStateWord]);
    return 0;
}
int ZEP_Mutex::Unlock()
{
    futex_unlock(&m_words[kStateWord]);
    return 0;
}

namespace zep {

zep_mutex::zep_mutex()
{
    clear_words(m_words);
}
zep_mutex::~zep_mutex() = default;
int zep_mutex::lock()
{
    futex_lock(&m_words[kStateWord]);
    return 0;
}
int zep_mutex::unlock()
{
    futex_unlock(&m_words[kStateWord]);
    return 0;
}

zep_recursive_mutex::zep_recursive_mutex()
{
    clear_words(m_words);
}
// Waiters are not woken, so no thread may hold or await the mutex at this point.
void zep_recursive_mutex::destroy()
{
    clear_words(m_words);
}

int zep_recursive_mutex::lock()
{
    const uint32_t self = zep_platform::thread_id();
    // A relaxed read is enough: only this thread ever stores its own id, so a match proves that it
    // holds the lock. That also makes the plain depth counter sound.
    if (__atomic_load_n(&m_words[kOwnerWord], __ATOMIC_RELAXED) == self) {
        ++m_words[kDepthWord];
        return 0;
    }
    futex_lock(&m_words[kStateWord]);
    __atomic_store_n(&m_words[kOwnerWord], self, __ATOMIC_RELAXED);
    m_words[kDepthWord] = 1;
    return 0;
}

// Returns -1 and changes nothing unless the caller is the owner. Three locks need three unlocks
// before another thread can enter.
int zep_recursive_mutex::unlock()
{
    if (__atomic_load_n(&m_words[kOwnerWord], __ATOMIC_RELAXED) != zep_platform::thread_id() ||
        m_words[kDepthWord] == 0)
        return -1;
    if (--m_words[kDepthWord] == 0) {
        // The owner is cleared while the lock is still held; done afterwards, it could wipe out
        // the id of the next holder.
        __atomic_store_n(&m_words[kOwnerWord], 0, __ATOMIC_RELAXED);
        futex_unlock(&m_words[kStateWord]);
    }
    return 0;
}

} // namespace zep

void ZEP_TestSetInitResult(int result)
{
    g_initResult.store(result);
}
int ZEP_TestInitCount()
{
    return g_initCalls.load();
}
int ZEP_TestFiniCount()
{
    return g_finiCalls.load();
}
void ZEP_TestResetCounts()
{
    g_initCalls.store(0);
    g_finiCalls.store(0);
}
void ZEP_TestFailRandom(int draws)
{
    g_randomFailures.store(draws);
}
