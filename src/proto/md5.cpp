// MD5 as RFC 1321 defines it, and the hexadecimal text of a digest.
#include <string.h>

#include "proto/proto.h"

namespace {

enum : size_t { MD5_BLOCK_SIZE = 64, MD5_LENGTH_OFFSET = 56, MD5_COUNT_SIZE = 8 };

// T[i] = floor(4294967296 * |sin(i + 1)|), in the order the 64 steps use them.
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts: four per round, repeated over the round's sixteen steps.
const unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t RotateLeft(uint32_t value, unsigned bits)
{
    return (value << bits) | (value >> (32 - bits));
}

uint32_t LoadLittleEndian(const uint8_t *bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void StoreLittleEndian(uint8_t *bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// One step of a round: a becomes b + ((a + f + word + sine) <<< shift), and the four words
// move one place along.
void Step(uint32_t v[4], uint32_t f, uint32_t word, uint32_t sine, unsigned shift)
{
    const uint32_t b = v[1] + RotateLeft(v[0] + f + word + sine, shift);
    v[0] = v[3];
    v[3] = v[2];
    v[2] = v[1];
    v[1] = b;
}

void Md5Transform(uint32_t state[4], const uint8_t block[MD5_BLOCK_SIZE])
{
    uint32_t x[16];
    for (unsigned i = 0; i < 16; ++i)
        x[i] = LoadLittleEndian(block + 4 * i);

    // v holds a, b, c and d; one loop per round keeps each round's function and word order
    // free of branches. Unrolled, the four words live in registers and the shuffle in Step
    // costs nothing.
    uint32_t v[4] = {state[0], state[1], state[2], state[3]};
#pragma GCC unroll 16
    for (unsigned i = 0; i < 16; ++i)
        Step(v, (v[1] & v[2]) | (~v[1] & v[3]), x[i], kSine[i], kShift[0][i % 4]);
#pragma GCC unroll 16
    for (unsigned i = 0; i < 16; ++i)
        Step(v, (v[1] & v[3]) | (v[2] & ~v[3]), x[(1 + 5 * i) % 16], kSine[16 + i],
             kShift[1][i % 4]);
#pragma GCC unroll 16
    for (unsigned i = 0; i < 16; ++i)
        Step(v, v[1] ^ v[2] ^ v[3], x[(5 + 3 * i) % 16], kSine[32 + i], kShift[2][i % 4]);
#pragma GCC unroll 16
    for (unsigned i = 0; i < 16; ++i)
        Step(v, v[2] ^ (v[1] | ~v[3]), x[(7 * i) % 16], kSine[48 + i], kShift[3][i % 4]);
    for (int i = 0; i < 4; ++i)
        state[i] += v[i];
}

} // namespace

void Md5Init(Md5Context *context)
{
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->count[0] = 0;
    context->count[1] = 0;
    memset(context->buffer, 0, sizeof context->buffer);
}

void Md5Update(Md5Context *context, const void *input, size_t length)
{
    if (length == 0)
        return;
    const uint8_t *bytes = static_cast<const uint8_t *>(input);
    size_t buffered = (context->count[0] >> 3) % MD5_BLOCK_SIZE;

    // The bit count is kept modulo 2^64 across the two words.
    uint64_t bits = static_cast<uint64_t>(context->count[1]) << 32 | context->count[0];
    bits += static_cast<uint64_t>(length) << 3;
    context->count[0] = static_cast<uint32_t>(bits);
    context->count[1] = static_cast<uint32_t>(bits >> 32);

    size_t used = 0;
    if (buffered + length >= MD5_BLOCK_SIZE) {
        used = MD5_BLOCK_SIZE - buffered;
        memcpy(context->buffer + buffered, bytes, used);
        Md5Transform(context->state, context->buffer);
        for (; used + MD5_BLOCK_SIZE <= length; used += MD5_BLOCK_SIZE)
            Md5Transform(context->state, bytes + used);
        buffered = 0;
    }
    memcpy(context->buffer + buffered, bytes + used, length - used);
}

void Md5Final(Md5Context *context, uint8_t digest[MD5_DIGEST_SIZE])
{
    uint8_t count[MD5_COUNT_SIZE];
    StoreLittleEndian(count, context->count[0]);
    StoreLittleEndian(count + 4, context->count[1]);

    // Pad to 56 bytes modulo 64, so that the count completes the last block.
    static const uint8_t kPadding[MD5_BLOCK_SIZE] = {0x80};
    const size_t buffered = (context->count[0] >> 3) % MD5_BLOCK_SIZE;
    const size_t padding = buffered < MD5_LENGTH_OFFSET
                               ? MD5_LENGTH_OFFSET - buffered
                               : MD5_BLOCK_SIZE + MD5_LENGTH_OFFSET - buffered;
    Md5Update(context, kPadding, padding);
    Md5Update(context, count, sizeof count);

    for (int i = 0; i < 4; ++i)
        StoreLittleEndian(digest + 4 * i, context->state[i]);
    // Clear the whole context so that no trace of the input stays in the caller's memory.
    memset(context, 0, sizeof *context);
}

void Md5HexString(const uint8_t digest[MD5_DIGEST_SIZE], char text[NAT_DIGEST_TEXT_SIZE + 1])
{
    static const char kHexDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < MD5_DIGEST_SIZE; ++i) {
        text[2 * i] = kHexDigits[digest[i] >> 4];
        text[2 * i + 1] = kHexDigits[digest[i] & 0x0f];
    }
    text[NAT_DIGEST_TEXT_SIZE] = '\0';
}

void Md5Text(const void *data, size_t length, char text[NAT_DIGEST_TEXT_SIZE + 1])
{
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, data, length);
    uint8_t digest[MD5_DIGEST_SIZE];
    Md5Final(&context, digest);
    Md5HexString(digest, text);
}
