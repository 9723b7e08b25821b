// MD5: the RFC 1321 test suite, the padding boundaries, split input and the cleared context.
#include <string.h>

#include <string>
#include <vector>

#include "proto/proto.h"
#include "test_support.h"

namespace {

std::string DigestText(const std::vector<std::pair<const void *, size_t>> &pieces)
{
    Md5Context context;
    Md5Init(&context);
    for (const auto &piece : pieces)
        Md5Update(&context, piece.first, piece.second);
    uint8_t digest[MD5_DIGEST_SIZE];
    Md5Final(&context, digest);
    char text[NAT_DIGEST_TEXT_SIZE + 1];
    Md5HexString(digest, text);
    return text;
}

std::string DigestText(const std::string &input)
{
    return DigestText({{input.data(), input.size()}});
}

struct DigestCase {
    std::string input;
    const char *digest;
};

TEST(Md5, KnownDigests)
{
    const DigestCase cases[] = {
        // The test suite of RFC 1321, appendix A.5.
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // The request body with the empty serial.
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request>\n\t<DevSerial></DevSerial>\n"
         "</Request>\n",
         "c2588cf628c2354fc0e2b31794468dde"},
        // Either side of the point where the length no longer fits the last block (55 and 56),
        // and of a whole block (63, 64, 65), then of two blocks.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
        {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
        {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
    };
    for (const DigestCase &c : cases) {
        EXPECT_EQ(DigestText(c.input), c.digest) << c.input.size() << " bytes: " << c.input;
        // The one-call text that the request, the server and the report use.
        char text[NAT_DIGEST_TEXT_SIZE + 1];
        memset(text, 'x', sizeof text);
        Md5Text(c.input.data(), c.input.size(), text);
        EXPECT_STREQ(text, c.digest) << c.input.size() << " bytes: " << c.input;
    }
}

TEST(Md5, SplitUpdatesGiveTheDigestOfOneUpdate)
{
    std::string input;
    for (int i = 0; i < 200; ++i)
        input += static_cast<char>(i * 37 + 11);
    const std::string whole = DigestText(input);

    // Every split into two pieces, an empty piece at either end included.
    for (size_t split = 0; split <= input.size(); ++split)
        ASSERT_EQ(DigestText({{input.data(), split}, {input.data() + split, input.size() - split}}),
                  whole)
            << "split at " << split;

    // One byte at a time, and pieces that straddle block boundaries unevenly.
    std::vector<std::pair<const void *, size_t>> bytes;
    for (size_t i = 0; i < input.size(); ++i)
        bytes.emplace_back(input.data() + i, 1);
    EXPECT_EQ(DigestText(bytes), whole);
    EXPECT_EQ(DigestText({{input.data(), 63},
                          {input.data() + 63, 2},
                          {input.data() + 65, 70},
                          {input.data() + 135, 65}}),
              whole);
}

TEST(Md5, FinalClearsTheWholeContext)
{
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, "some bytes left in the buffer", 29);
    uint8_t digest[MD5_DIGEST_SIZE];
    Md5Final(&context, digest);

    Md5Context zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&context, &zero, sizeof context), 0);
}

TEST(Md5, HexTextIsLowerCaseWithTwoDigitsPerByte)
{
    const uint8_t digest[MD5_DIGEST_SIZE] = {0x00, 0x01, 0x0f, 0x10, 0x9a, 0xab, 0xf0, 0xff,
                                             0x05, 0x50, 0x7e, 0xe7, 0xc3, 0x3c, 0x08, 0x80};
    char text[NAT_DIGEST_TEXT_SIZE + 1];
    memset(text, '#', sizeof text);
    Md5HexString(digest, text);
    EXPECT_STREQ(text, "00010f109aabf0ff05507ee7c33c0880");
}

} // namespace
