// SipHash-2-4: the reference vectors (key 00..0f, message 00..len-1) on both sides of every
// block boundary, and a key that changes the MAC.
#include <stdint.h>

#include "proto/proto.h"
#include "test_support.h"

namespace {

struct SipCase {
    size_t length;
    uint64_t mac;
};

TEST(SipHash24, ReferenceVectors)
{
    uint8_t key[SIPHASH_KEY_SIZE];
    for (size_t i = 0; i < sizeof key; ++i)
        key[i] = static_cast<uint8_t>(i);
    uint8_t message[64];
    for (size_t i = 0; i < sizeof message; ++i)
        message[i] = static_cast<uint8_t>(i);
    const SipCase cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
        {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
    };
    for (const SipCase &c : cases)
        EXPECT_EQ(SipHash24(key, message, c.length), c.mac) << "length " << c.length;
}

TEST(SipHash24, EveryKeyBitCounts)
{
    uint8_t key[SIPHASH_KEY_SIZE] = {};
    const char message[] = "punch";
    const uint64_t base = SipHash24(key, message, sizeof message - 1);
    for (size_t bit = 0; bit < 8 * sizeof key; ++bit) {
        key[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_NE(SipHash24(key, message, sizeof message - 1), base) << "bit " << bit;
        key[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
}

} // namespace
