// Token buckets of the probe server's per-source rate limit.
#include "rate_limit.h"

#include <netinet/in.h>
#include <string.h>

namespace {

// Tokens are counted in thousandths, so that one millisecond at the lowest rate adds one unit.
constexpr uint64_t kUnitsPerToken = 1000;

uint64_t Mix(uint64_t value)
{
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return value;
}

} // namespace

NatdRateLimiter::NatdRateLimiter(uint32_t perSecond, uint64_t seed)
    : m_perSecond(perSecond), m_seed(seed), m_buckets(new std::atomic<uint64_t>[BUCKETS])
{
    for (size_t i = 0; i < BUCKETS; ++i)
        m_buckets[i].store(0, std::memory_order_relaxed);
}

size_t NatdRateLimiter::bucketOf(const sockaddr_storage *source) const
{
    uint64_t hash = m_seed;
    if (source->ss_family == AF_INET6) {
        sockaddr_in6 v6;
        memcpy(&v6, source, sizeof v6);
        uint64_t halves[2];
        memcpy(halves, &v6.sin6_addr, sizeof halves);
        hash = Mix(hash ^ halves[0]);
        hash = Mix(hash ^ halves[1]);
    } else {
        sockaddr_in v4;
        memcpy(&v4, source, sizeof v4);
        hash = Mix(hash ^ v4.sin_addr.s_addr);
    }
    return static_cast<size_t>(hash & (BUCKETS - 1));
}

bool NatdRateLimiter::allow(const sockaddr_storage *source, uint32_t nowMs)
{
    // A bucket word holds the time of its last use in the high half and its tokens in the low
    // half; the word 0 marks a bucket that no source has used yet, which starts full.
    const uint32_t perSecond = m_perSecond.load(std::memory_order_relaxed);
    const uint64_t capacity = uint64_t(perSecond) * kUnitsPerToken;
    std::atomic<uint64_t> &bucket = m_buckets[bucketOf(source)];
    uint64_t old = bucket.load(std::memory_order_relaxed);
    for (;;) {
        uint64_t tokens = capacity;
        if (old != 0) {
            // Workers read the clock once per batch, so a slightly older time may arrive after a
            // newer one: it refills nothing.
            const int32_t elapsed = static_cast<int32_t>(nowMs - static_cast<uint32_t>(old >> 32));
            tokens = old & 0xffffffffu;
            if (elapsed > 0)
                tokens += uint64_t(elapsed) * perSecond;
            if (tokens > capacity)
                tokens = capacity;
        }
        const bool allowed = tokens >= kUnitsPerToken;
        if (allowed)
            tokens -= kUnitsPerToken;
        uint64_t updated = uint64_t(nowMs) << 32 | tokens;
        // Keep a used bucket apart from an unused one; a thousandth of a token is no matter.
        if (updated == 0)
            updated = 1;
        if (bucket.compare_exchange_weak(old, updated, std::memory_order_relaxed))
            return allowed;
    }
}
