// Token buckets of the probe server's per-source rate limit.
#include "rate_limit.h"

#include <netinet/in.h>
#include <string.h>

#include <new>

namespace {

// Tokens are counted in thousandths, so that one millisecond at the lowest rate adds one unit.
constexpr uint64_t kUnitsPerToken = 1000;
// A use whose time lies further behind the bucket's last use than workers' clocks can differ
// comes after a wrap of the clock: the bucket has been idle for weeks and is full.
constexpr int32_t kClockSkewMs = 60000;

uint64_t Mix(uint64_t value)
{
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return value;
}

uint64_t LoadBigEndian64(const uint8_t *bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | bytes[i];
    return value;
}

// Keeps the first bits of a 64-bit half of an address; bits may be 0 to 64.
uint64_t KeepBits(uint64_t half, unsigned bits)
{
    if (bits == 0)
        return 0;
    return bits >= 64 ? half : half & ~(~uint64_t(0) >> bits);
}

} // namespace

NatdRateLimiter::NatdRateLimiter(uint32_t perSecond, unsigned ipv6Prefix, uint64_t seed)
    : m_perSecond(perSecond > MAX_RATE ? uint32_t(MAX_RATE) : perSecond),
      m_ipv6Prefix(ipv6Prefix < MIN_IPV6_PREFIX   ? unsigned(MIN_IPV6_PREFIX)
                   : ipv6Prefix > MAX_IPV6_PREFIX ? unsigned(MAX_IPV6_PREFIX)
                                                  : ipv6Prefix),
      m_seed(seed), m_entries(static_cast<Entry *>(calloc(CAPACITY, sizeof(Entry)))),
      m_shards(new Shard[SHARDS])
{
    if (!m_entries)
        throw std::bad_alloc();
    for (size_t i = 0; i < SHARDS; ++i)
        m_shards[i].sets = m_entries.get() + i * SETS_PER_SHARD * WAYS;
}

void NatdRateLimiter::setRate(uint32_t perSecond)
{
    m_perSecond.store(perSecond > MAX_RATE ? uint32_t(MAX_RATE) : perSecond,
                      std::memory_order_relaxed);
}

size_t NatdRateLimiter::size() const
{
    size_t total = 0;
    for (size_t i = 0; i < SHARDS; ++i)
        total += m_shards[i].used.load(std::memory_order_relaxed);
    return total;
}

bool NatdRateLimiter::allow(const sockaddr_storage *source, uint32_t nowMs)
{
    const uint32_t perSecond = m_perSecond.load(std::memory_order_relaxed);
    if (perSecond == 0)
        return true;

    uint64_t key[2] = {0, 0};
    const uint32_t family = source->ss_family;
    if (family == AF_INET6) {
        sockaddr_in6 v6;
        memcpy(&v6, source, sizeof v6);
        const uint8_t *bytes = v6.sin6_addr.s6_addr;
        key[0] = KeepBits(LoadBigEndian64(bytes), m_ipv6Prefix < 64 ? m_ipv6Prefix : 64);
        key[1] = m_ipv6Prefix > 64 ? KeepBits(LoadBigEndian64(bytes + 8), m_ipv6Prefix - 64) : 0;
    } else if (family == AF_INET) {
        sockaddr_in v4;
        memcpy(&v4, source, sizeof v4);
        key[0] = ntohl(v4.sin_addr.s_addr);
    }
    const uint64_t hash = Mix(Mix(m_seed ^ key[0] ^ uint64_t(family) << 48) ^ key[1]);
    Shard &shard = m_shards[hash & (SHARDS - 1)];
    Entry *set = shard.sets + (hash / SHARDS & (SETS_PER_SHARD - 1)) * WAYS;
    const uint64_t capacity = uint64_t(perSecond) * kUnitsPerToken;

    std::lock_guard<std::mutex> hold(shard.lock);
    Entry *entry = nullptr;
    Entry *victim = set;
    int32_t victimAge = -1;
    for (size_t way = 0; way < WAYS; ++way) {
        Entry &candidate = set[way];
        if (candidate.family == 0) {
            if (victimAge != INT32_MAX) {
                victim = &candidate;
                victimAge = INT32_MAX;
            }
            continue;
        }
        if (candidate.family == family && candidate.key[0] == key[0] &&
            candidate.key[1] == key[1]) {
            entry = &candidate;
            break;
        }
        // Workers read the clock once per batch, so a use may carry a slightly older time than
        // the last one: it counts as the newest.
        const int32_t age = static_cast<int32_t>(nowMs - candidate.lastMs);
        if (age > victimAge) {
            victim = &candidate;
            victimAge = age;
        }
    }
    if (entry == nullptr) {
        // A new source starts with a full bucket and takes the place of the one used longest ago.
        if (victim->family == 0)
            shard.used.fetch_add(1, std::memory_order_relaxed);
        victim->key[0] = key[0];
        victim->key[1] = key[1];
        victim->family = family;
        victim->lastMs = nowMs;
        victim->tokens = static_cast<uint32_t>(capacity - kUnitsPerToken);
        return true;
    }
    uint64_t tokens = entry->tokens;
    const int32_t elapsed = static_cast<int32_t>(nowMs - entry->lastMs);
    if (elapsed > 0 || elapsed < -kClockSkewMs) {
        tokens = elapsed > 0 ? tokens + uint64_t(elapsed) * perSecond : capacity;
        entry->lastMs = nowMs;
    }
    if (tokens > capacity)
        tokens = capacity;
    const bool allowed = tokens >= kUnitsPerToken;
    if (allowed)
        tokens -= kUnitsPerToken;
    entry->tokens = static_cast<uint32_t>(tokens);
    return allowed;
}
