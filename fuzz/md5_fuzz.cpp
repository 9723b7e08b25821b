// The MD5 digest against OpenSSL's, for any message fed in any split into updates, and its
// hexadecimal trailer against the same digest. OpenSSL is used here only, as the second opinion.
#include <string.h>

#include <openssl/evp.h>

#include "fuzz_support.h"
#include "proto/proto.h"

namespace {

// The first input byte picks the split of the rest into updates: chunks of 1 to 64 bytes whose
// sizes cycle, so that updates start and end at every offset of a block.
void OurDigest(const uint8_t *message, size_t size, uint8_t chunkSeed,
               uint8_t digest[MD5_DIGEST_SIZE])
{
    Md5Context context;
    Md5Init(&context);
    size_t chunk = chunkSeed % 64u + 1;
    for (size_t offset = 0; offset < size;) {
        const size_t length = chunk < size - offset ? chunk : size - offset;
        Md5Update(&context, message + offset, length);
        offset += length;
        chunk = chunk % 64u + 1;
    }
    // An empty update changes nothing.
    Md5Update(&context, message + size, 0);
    Md5Final(&context, digest);
    const Md5Context cleared = {};
    FUZZ_CHECK(memcmp(&context, &cleared, sizeof context) == 0);
}

void HexText(const uint8_t digest[MD5_DIGEST_SIZE], char text[NAT_DIGEST_TEXT_SIZE + 1])
{
    for (size_t i = 0; i < MD5_DIGEST_SIZE; ++i)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSilenceDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t *message = data + 1;
    const size_t length = size - 1;

    uint8_t expected[EVP_MAX_MD_SIZE];
    unsigned expectedSize = 0;
    FUZZ_CHECK(EVP_Digest(message, length, expected, &expectedSize, EVP_md5(), nullptr) == 1);
    FUZZ_CHECK(expectedSize == MD5_DIGEST_SIZE);

    uint8_t digest[MD5_DIGEST_SIZE];
    OurDigest(message, length, data[0], digest);
    FUZZ_CHECK(memcmp(digest, expected, MD5_DIGEST_SIZE) == 0);

    char expectedText[NAT_DIGEST_TEXT_SIZE + 1];
    HexText(expected, expectedText);
    char text[NAT_DIGEST_TEXT_SIZE + 1];
    Md5HexString(digest, text);
    FUZZ_CHECK(memcmp(text, expectedText, NAT_DIGEST_TEXT_SIZE) == 0 &&
               text[NAT_DIGEST_TEXT_SIZE] == '\0');

    // The trailer of a probe: exactly 32 characters, nothing written after them.
    uint8_t trailer[NAT_DIGEST_TEXT_SIZE + 1];
    memset(trailer, 0xA5, sizeof trailer);
    if (length <= static_cast<size_t>(INT32_MAX)) {
        FUZZ_CHECK(AppendBodyDigest(message, trailer, static_cast<int32_t>(length)) == 1);
        FUZZ_CHECK(memcmp(trailer, expectedText, NAT_DIGEST_TEXT_SIZE) == 0);
        FUZZ_CHECK(trailer[NAT_DIGEST_TEXT_SIZE] == 0xA5);
    }
    return 0;
}
