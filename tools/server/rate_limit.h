// Per-source token buckets for the probe server: a fixed table of buckets indexed by a keyed hash
// of the source address. Each bucket is one 64-bit word changed by compare-and-swap, so the workers
// share the table without a lock and its memory never grows. Sources whose hashes collide share a
// bucket.
#ifndef NATPROBE_TOOLS_SERVER_RATE_LIMIT_H
#define NATPROBE_TOOLS_SERVER_RATE_LIMIT_H

#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>

class NatdRateLimiter {
public:
    enum : uint32_t { MAX_RATE = 1000000 };
    enum : size_t { BUCKETS = 1 << 16 };

    // perSecond (1 to MAX_RATE) requests per second and source address, in bursts of up to
    // perSecond; seed keys the hash so that nobody can aim collisions at a chosen address.
    NatdRateLimiter(uint32_t perSecond, uint64_t seed);

    // Takes one token from the source's bucket; false when it is empty. nowMs is a millisecond
    // clock that the caller reads once per batch; it may wrap.
    bool allow(const sockaddr_storage *source, uint32_t nowMs);

    // Changes the rate (1 to MAX_RATE) while the workers use the table; buckets keep their
    // tokens up to the new burst.
    void setRate(uint32_t perSecond) { m_perSecond.store(perSecond, std::memory_order_relaxed); }

private:
    size_t bucketOf(const sockaddr_storage *source) const;

    std::atomic<uint32_t> m_perSecond;
    uint64_t m_seed;
    std::unique_ptr<std::atomic<uint64_t>[]> m_buckets;
};

#endif
