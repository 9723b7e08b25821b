// The rendezvous table of natprobe pair.
#include "rendezvous.h"

#include <netinet/in.h>
#include <string.h>

#include <new>

namespace {

// Whether two sources are one address and port.
bool SameSource(const sockaddr_storage &a, const sockaddr_storage *b)
{
    if (a.ss_family != b->ss_family)
        return false;
    if (a.ss_family == AF_INET6) {
        sockaddr_in6 x, y;
        memcpy(&x, &a, sizeof x);
        memcpy(&y, b, sizeof y);
        return x.sin6_port == y.sin6_port &&
               memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    sockaddr_in x, y;
    memcpy(&x, &a, sizeof x);
    memcpy(&y, b, sizeof y);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

} // namespace

NatdRendezvous::NatdRendezvous(uint64_t seed)
    : m_sessions(static_cast<Session *>(calloc(CAPACITY, sizeof(Session))))
{
    if (!m_sessions)
        throw std::bad_alloc();
    for (size_t i = 0; i < sizeof m_key; ++i)
        m_key[i] = static_cast<uint8_t>(seed >> (8 * (i % 8)) ^ (i * 0x9D));
}

bool NatdRendezvous::expired(const Session &session, uint32_t nowMs) const
{
    return session.id == 0 || uint32_t(nowMs - session.lastMs) >= LIFETIME_MS;
}

int NatdRendezvous::handle(uint64_t session, bool registering, const sockaddr_storage *source,
                           const char *data, size_t dataLength, uint32_t nowMs, NatdPairPeer *peer)
{
    peer->known = false;
    peer->created = false;
    peer->joined = false;
    uint8_t idBytes[8];
    for (int i = 0; i < 8; ++i)
        idBytes[i] = static_cast<uint8_t>(session >> (8 * i));
    const size_t set = SipHash24(m_key, idBytes, sizeof idBytes) % SETS;

    std::lock_guard<std::mutex> guard(m_lock);
    Session *ways = m_sessions.get() + set * WAYS;
    Session *found = nullptr;
    Session *room = nullptr;
    for (size_t i = 0; i < WAYS; ++i) {
        if (ways[i].id == session && !expired(ways[i], nowMs))
            found = &ways[i];
        else if (room == nullptr && expired(ways[i], nowMs))
            room = &ways[i];
    }
    int self = -1;
    if (found != nullptr) {
        for (int m = 0; m < 2; ++m)
            if (found->members[m].present && SameSource(found->members[m].source, source))
                self = m;
    }
    if (!registering && self < 0)
        return NATD_PAIR_UNKNOWN;
    if (registering && found == nullptr) {
        if (room == nullptr)
            return NATD_PAIR_TABLE_FULL;
        memset(room, 0, sizeof *room);
        room->id = session;
        found = room;
        self = 0;
        peer->created = true;
    } else if (registering && self < 0) {
        if (found->members[1].present)
            return NATD_PAIR_REFUSED;
        self = 1;
        found->joinedMs = nowMs;
        peer->joined = true;
    }
    found->lastMs = nowMs;
    if (registering) {
        Member &member = found->members[self];
        member.present = true;
        member.source = *source;
        member.dataLength = static_cast<uint16_t>(dataLength);
        memcpy(member.data, data, dataLength);
    }
    const Member &other = found->members[1 - self];
    if (other.present) {
        peer->known = true;
        peer->source = other.source;
        memcpy(peer->data, other.data, other.dataLength);
        peer->dataLength = other.dataLength;
        peer->ageMs = nowMs - found->joinedMs;
    }
    return NATD_PAIR_ANSWER;
}

size_t NatdRendezvous::live(uint32_t nowMs) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    size_t count = 0;
    for (size_t i = 0; i < CAPACITY; ++i)
        count += expired(m_sessions.get()[i], nowMs) ? 0 : 1;
    return count;
}
