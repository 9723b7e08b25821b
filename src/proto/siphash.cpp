// SipHash-2-4: a keyed 64-bit MAC, short and fast on short messages such as punch datagrams.
#include "proto/proto.h"

namespace {

uint64_t RotateLeft(uint64_t value, int bits)
{
    return (value << bits) | (value >> (64 - bits));
}

uint64_t LoadLittleEndian64(const uint8_t *bytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

struct SipState {
    uint64_t v0, v1, v2, v3;
};

void SipRound(SipState *s)
{
    s->v0 += s->v1;
    s->v1 = RotateLeft(s->v1, 13);
    s->v1 ^= s->v0;
    s->v0 = RotateLeft(s->v0, 32);
    s->v2 += s->v3;
    s->v3 = RotateLeft(s->v3, 16);
    s->v3 ^= s->v2;
    s->v0 += s->v3;
    s->v3 = RotateLeft(s->v3, 21);
    s->v3 ^= s->v0;
    s->v2 += s->v1;
    s->v1 = RotateLeft(s->v1, 17);
    s->v1 ^= s->v2;
    s->v2 = RotateLeft(s->v2, 32);
}

void Compress(SipState *s, uint64_t word)
{
    s->v3 ^= word;
    SipRound(s);
    SipRound(s);
    s->v0 ^= word;
}

} // namespace

uint64_t SipHash24(const uint8_t key[SIPHASH_KEY_SIZE], const void *data, size_t length)
{
    const uint64_t k0 = LoadLittleEndian64(key);
    const uint64_t k1 = LoadLittleEndian64(key + 8);
    SipState s = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                  k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    const size_t whole = length - length % 8;
    for (size_t i = 0; i < whole; i += 8)
        Compress(&s, LoadLittleEndian64(bytes + i));
    uint64_t last = uint64_t(length & 0xFF) << 56;
    for (size_t i = whole; i < length; ++i)
        last |= uint64_t(bytes[i]) << (8 * (i - whole));
    Compress(&s, last);
    s.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i)
        SipRound(&s);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
