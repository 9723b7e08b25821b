// Per-source token buckets for the probe server. A source is an IPv4 address or an IPv6 prefix
// (by default the /64 that one site gets). Each source has its own bucket, compared by the whole
// key, in a table of fixed size: sharded, a lock per shard, every shard a set-associative array in
// which a new source takes the place of the one used longest ago in its set. So the workers share
// it, its memory never grows, the hot path never allocates, and no source ever spends another's
// tokens; a source that was evicted comes back with a full bucket.
#ifndef NATPROBE_TOOLS_SERVER_RATE_LIMIT_H
#define NATPROBE_TOOLS_SERVER_RATE_LIMIT_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>

class NatdRateLimiter {
public:
    enum : uint32_t { MAX_RATE = 1000000 };
    enum : unsigned { DEFAULT_IPV6_PREFIX = 64, MIN_IPV6_PREFIX = 32, MAX_IPV6_PREFIX = 128 };
    enum : size_t {
        SHARDS = 64,
        SETS_PER_SHARD = 256,
        WAYS = 8,
        CAPACITY = SHARDS * SETS_PER_SHARD * WAYS, // sources tracked at most
    };

    // perSecond (0 for no limit, else 1 to MAX_RATE) requests per second and source, in bursts of
    // up to perSecond; IPv6 sources are keyed by their first ipv6Prefix bits (MIN_IPV6_PREFIX to
    // MAX_IPV6_PREFIX; other values are clamped); seed keys the hash so that nobody can aim a
    // flood at the set of a chosen source.
    NatdRateLimiter(uint32_t perSecond, unsigned ipv6Prefix, uint64_t seed);
    NatdRateLimiter(const NatdRateLimiter &) = delete;
    NatdRateLimiter &operator=(const NatdRateLimiter &) = delete;

    // Changes the rate, from any thread; 0 lifts the limit. Buckets fuller than the new burst are
    // cut to it at their next use.
    void setRate(uint32_t perSecond);
    uint32_t rate() const { return m_perSecond.load(std::memory_order_relaxed); }
    unsigned ipv6Prefix() const { return m_ipv6Prefix; }

    // Takes one token from the source's bucket; false when it is empty. Always true without a
    // limit. nowMs is a millisecond clock that the caller reads once per batch; it may wrap.
    bool allow(const sockaddr_storage *source, uint32_t nowMs);

    // The number of sources that have a bucket, at most CAPACITY.
    size_t size() const;

private:
    struct Entry {
        uint64_t key[2];
        uint32_t family; // 0: an empty entry
        uint32_t lastMs;
        uint32_t tokens; // in thousandths of a token
    };
    struct alignas(64) Shard {
        std::mutex lock;
        std::atomic<size_t> used{0};
        Entry *sets = nullptr; // SETS_PER_SHARD sets of WAYS entries
    };
    struct FreeEntries {
        void operator()(Entry *entries) const { free(entries); }
    };

    std::atomic<uint32_t> m_perSecond;
    unsigned m_ipv6Prefix;
    uint64_t m_seed;
    // Zeroed pages from the system, touched only as sources arrive.
    std::unique_ptr<Entry, FreeEntries> m_entries;
    std::unique_ptr<Shard[]> m_shards;
};

#endif
