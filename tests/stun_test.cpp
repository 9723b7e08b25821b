// The STUN codec: the RFC 5769 sample messages, requests and answers written and read back, and a
// table of malformed messages with the reason each is refused.
#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/stun.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const char *text)
{
    Bytes bytes;
    unsigned value = 0;
    int digits = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '\n')
            continue;
        value = value << 4 | unsigned(*c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10);
        if (++digits == 2) {
            bytes.push_back(uint8_t(value));
            value = 0;
            digits = 0;
        }
    }
    return bytes;
}

// RFC 5769 section 2.1: a request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME,
// MESSAGE-INTEGRITY and FINGERPRINT.
const char kSampleRequest[] = "000100582112a442b7e7a701bc34d686fa87dfae"
                              "802200105354554e20746573742063 6c69656e74"
                              "002400046e0001ff"
                              "80290008932ff9b151263b36"
                              "000600096576746a3a68367659202020"
                              "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
                              "80280004e57a3bcf";

// Section 2.2: an IPv4 answer, XOR-MAPPED-ADDRESS 192.0.2.1:32853.
const char kSampleIpv4Response[] = "0101003c2112a442b7e7a701bc34d686fa87dfae"
                                   "8022000b7465737420766563746f7220"
                                   "002000080001a147e112a643"
                                   "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
                                   "80280004c07d4c96";

// Section 2.3: an IPv6 answer, XOR-MAPPED-ADDRESS [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const char kSampleIpv6Response[] = "010100482112a442b7e7a701bc34d686fa87dfae"
                                   "8022000b7465737420766563746f7220"
                                   "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
                                   "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
                                   "80280004c8fb0b4c";

StunAddress Address(const char *text, uint16_t port)
{
    StunAddress address = {};
    address.port = port;
    if (inet_pton(AF_INET6, text, address.address) == 1)
        address.family = STUN_FAMILY_IPV6;
    else if (inet_pton(AF_INET, text, address.address) == 1)
        address.family = STUN_FAMILY_IPV4;
    return address;
}

void ExpectAddress(const StunAddress &address, const char *text, uint16_t port)
{
    const StunAddress expected = Address(text, port);
    EXPECT_EQ(address.family, expected.family) << text;
    EXPECT_EQ(address.port, port) << text;
    EXPECT_EQ(memcmp(address.address, expected.address, sizeof address.address), 0) << text;
}

const uint8_t kTransaction[STUN_TRANSACTION_SIZE] = {0x21, 0x12, 0xa4, 0x42, 1, 2,  3,  4,
                                                     5,    6,    7,    8,    9, 10, 11, 12};

TEST(StunSample, RequestFingerprintAndItsAttributesNotUnderstood)
{
    const Bytes request = FromHex(kSampleRequest);
    ASSERT_EQ(request.size(), 108u);
    EXPECT_TRUE(StunIdentify(request.data(), request.size()));
    StunMessage message;
    ASSERT_EQ(StunParse(request.data(), request.size(), &message), STUN_PARSE_OK);
    EXPECT_EQ(message.type, STUN_BINDING_REQUEST);
    EXPECT_FALSE(message.classic);
    EXPECT_EQ(message.present, uint32_t(STUN_HAS_FINGERPRINT));
    // PRIORITY, USERNAME and MESSAGE-INTEGRITY are comprehension-required and not decoded;
    // SOFTWARE and ICE-CONTROLLED are optional.
    ASSERT_EQ(message.notUnderstoodCount, 3u);
    EXPECT_EQ(message.notUnderstood[0], 0x0024);
    EXPECT_EQ(message.notUnderstood[1], 0x0006);
    EXPECT_EQ(message.notUnderstood[2], 0x0008);
}

TEST(StunSample, ResponsesDecodeTheirXorMappedAddress)
{
    const struct {
        const char *hex;
        const char *address;
    } samples[] = {
        {kSampleIpv4Response, "192.0.2.1"},
        {kSampleIpv6Response, "2001:db8:1234:5678:11:2233:4455:6677"},
    };
    for (const auto &sample : samples) {
        const Bytes response = FromHex(sample.hex);
        StunMessage message;
        ASSERT_EQ(StunParse(response.data(), response.size(), &message), STUN_PARSE_OK)
            << sample.address;
        EXPECT_EQ(message.type, STUN_BINDING_SUCCESS);
        EXPECT_EQ(message.present, uint32_t(STUN_HAS_XOR_MAPPED_ADDRESS | STUN_HAS_FINGERPRINT));
        ExpectAddress(message.xorMappedAddress, sample.address, 32853);

        // Written again from what was read, the XOR-MAPPED-ADDRESS bytes are the sample's.
        uint8_t out[128];
        StunWriter writer;
        StunWriterStart(&writer, out, sizeof out, STUN_BINDING_SUCCESS, message.transaction);
        StunWriteAddress(&writer, STUN_ATTR_XOR_MAPPED_ADDRESS, message.xorMappedAddress);
        const size_t length = StunWriterFinish(&writer, false);
        const size_t attribute = StunAddressAttributeSize(message.xorMappedAddress.family);
        ASSERT_EQ(length, STUN_HEADER_SIZE + attribute);
        const size_t at = STUN_HEADER_SIZE + 16; // behind SOFTWARE
        EXPECT_EQ(Bytes(out + STUN_HEADER_SIZE, out + length),
                  Bytes(response.begin() + long(at), response.begin() + long(at + attribute)));
    }
}

TEST(StunSample, EveryFlippedByteBreaksTheFingerprintOrTheMessage)
{
    const Bytes response = FromHex(kSampleIpv4Response);
    // From the first attribute on, but for FINGERPRINT's type, which changed makes it an unknown
    // optional attribute; a change of a type or length byte may also make the message malformed.
    const size_t fingerprintType = response.size() - STUN_FINGERPRINT_ATTRIBUTE_SIZE;
    for (size_t i = STUN_HEADER_SIZE; i < response.size(); ++i) {
        if (i == fingerprintType || i == fingerprintType + 1)
            continue;
        Bytes changed = response;
        changed[i] ^= 0x01;
        StunMessage message;
        EXPECT_NE(StunParse(changed.data(), changed.size(), &message), STUN_PARSE_OK) << i;
    }
}

TEST(StunCodec, GoldenBindingRequestWithEveryClientAttribute)
{
    uint8_t out[128];
    StunWriter writer;
    StunWriterStart(&writer, out, sizeof out, STUN_BINDING_REQUEST, kTransaction);
    StunWriteChangeRequest(&writer, STUN_CHANGE_IP | STUN_CHANGE_PORT);
    StunWriteResponsePort(&writer, 40002);
    StunWritePadding(&writer, 6);
    const size_t length = StunWriterFinish(&writer, true);
    const Bytes expected = FromHex("000100242112a4420102030405060708090a0b0c"
                                   "0003000400000006"
                                   "002700049c420000"
                                   "0026000800000000 00000000"
                                   "80280004");
    ASSERT_EQ(length, expected.size() + 4);
    EXPECT_EQ(Bytes(out, out + expected.size()), expected);

    StunMessage message;
    ASSERT_EQ(StunParse(out, length, &message), STUN_PARSE_OK);
    EXPECT_EQ(message.present, uint32_t(STUN_HAS_CHANGE_REQUEST | STUN_HAS_RESPONSE_PORT |
                                        STUN_HAS_PADDING | STUN_HAS_FINGERPRINT));
    EXPECT_EQ(message.changeRequest, uint32_t(STUN_CHANGE_IP | STUN_CHANGE_PORT));
    EXPECT_EQ(message.responsePort, 40002);
    EXPECT_EQ(message.paddingLength, 8u);
    EXPECT_EQ(memcmp(message.transaction, kTransaction, sizeof kTransaction), 0);
}

TEST(StunCodec, AnswerAttributesReadBackInBothFamilies)
{
    const char *const families[][3] = {{"198.51.100.20", "203.0.113.11", "203.0.113.10"},
                                       {"2001:db8::20", "2001:db8::11", "2001:db8::10"}};
    for (const auto &addresses : families) {
        uint8_t out[256];
        StunWriter writer;
        StunWriterStart(&writer, out, sizeof out, STUN_BINDING_SUCCESS, kTransaction);
        StunWriteAddress(&writer, STUN_ATTR_XOR_MAPPED_ADDRESS, Address(addresses[0], 40001));
        StunWriteAddress(&writer, STUN_ATTR_MAPPED_ADDRESS, Address(addresses[0], 40001));
        StunWriteAddress(&writer, STUN_ATTR_OTHER_ADDRESS, Address(addresses[1], 3479));
        StunWriteAddress(&writer, STUN_ATTR_CHANGED_ADDRESS, Address(addresses[1], 3479));
        StunWriteAddress(&writer, STUN_ATTR_RESPONSE_ORIGIN, Address(addresses[2], 3478));
        StunWriteAddress(&writer, STUN_ATTR_SOURCE_ADDRESS, Address(addresses[2], 3478));
        const size_t length = StunWriterFinish(&writer, true);
        ASSERT_NE(length, 0u);
        StunMessage message;
        ASSERT_EQ(StunParse(out, length, &message), STUN_PARSE_OK) << addresses[0];
        ExpectAddress(message.xorMappedAddress, addresses[0], 40001);
        ExpectAddress(message.mappedAddress, addresses[0], 40001);
        ExpectAddress(message.otherAddress, addresses[1], 3479);
        ExpectAddress(message.changedAddress, addresses[1], 3479);
        ExpectAddress(message.responseOrigin, addresses[2], 3478);
        ExpectAddress(message.sourceAddress, addresses[2], 3478);
    }
}

TEST(StunCodec, ErrorAnswerWithUnknownAttributes)
{
    uint8_t out[128];
    StunWriter writer;
    StunWriterStart(&writer, out, sizeof out, STUN_BINDING_ERROR, kTransaction);
    StunWriteErrorCode(&writer, STUN_ERROR_UNKNOWN_ATTRIBUTE, "Unknown Attribute", 17);
    const uint16_t types[] = {0x0024, 0x0006, 0x7777};
    StunWriteUnknownAttributes(&writer, types, 3);
    const size_t length = StunWriterFinish(&writer, false);
    EXPECT_EQ(length, STUN_HEADER_SIZE + 4 + 4 + 20 + 4 + 8);
    StunMessage message;
    ASSERT_EQ(StunParse(out, length, &message), STUN_PARSE_OK);
    EXPECT_EQ(message.errorCode, 420);
    EXPECT_EQ(std::string(message.errorReason, message.errorReasonLength), "Unknown Attribute");
    ASSERT_EQ(message.unknownAttributeCount, 3u);
    EXPECT_EQ(message.unknownAttributes[2], 0x7777);
}

TEST(StunCodec, WriterRefusesWhatDoesNotFit)
{
    uint8_t out[64];
    StunWriter writer;
    // Header, XOR-MAPPED-ADDRESS (12), FINGERPRINT (8): 40 bytes.
    for (size_t capacity : {size_t(19), size_t(31), size_t(39)}) {
        StunWriterStart(&writer, out, capacity, STUN_BINDING_SUCCESS, kTransaction);
        StunWriteAddress(&writer, STUN_ATTR_XOR_MAPPED_ADDRESS, Address("192.0.2.1", 1));
        EXPECT_EQ(StunWriterFinish(&writer, true), 0u) << capacity;
    }
    StunWriterStart(&writer, out, 40, STUN_BINDING_SUCCESS, kTransaction);
    StunWriteAddress(&writer, STUN_ATTR_XOR_MAPPED_ADDRESS, Address("192.0.2.1", 1));
    EXPECT_EQ(StunWriterFinish(&writer, true), 40u);
}

TEST(StunCodec, ResponsePortInBothLengthsAndRfc3489Messages)
{
    // The 2-byte form that some servers write, padded to a word.
    const Bytes shortForm = FromHex("000100082112a4420102030405060708090a0b0c 002700029c420000");
    StunMessage message;
    ASSERT_EQ(StunParse(shortForm.data(), shortForm.size(), &message), STUN_PARSE_OK);
    EXPECT_EQ(message.responsePort, 40002);

    // An RFC 3489 request: no cookie, the whole 128-bit transaction id; its answer's addresses.
    const Bytes classic =
        FromHex("0101001800000000aabbccddeeff001122334455 000100080001fde9c6336414"
                "000500080001d96bcb00710b");
    EXPECT_TRUE(StunIdentify(classic.data(), classic.size()));
    ASSERT_EQ(StunParse(classic.data(), classic.size(), &message), STUN_PARSE_OK);
    EXPECT_TRUE(message.classic);
    EXPECT_EQ(message.transaction[4], 0xaa);
    ExpectAddress(message.mappedAddress, "198.51.100.20", 65001);
    ExpectAddress(message.changedAddress, "203.0.113.11", 55659);
}

TEST(StunCodec, IdentifiesStunApartFromProbes)
{
    const struct {
        const char *name;
        Bytes bytes;
        bool stun;
    } rows[] = {
        {"bare binding request", FromHex("000100002112a442000000000000000000000000"), true},
        {"cookie, length wrong", FromHex("000100042112a442000000000000000000000000"), true},
        {"no cookie, one byte more", FromHex("000100000000000000000000000000000000000000"), false},
        {"no cookie, 20 bytes", FromHex("0001000000000000000000000000000000000000"), true},
        {"no cookie, length wrong", FromHex("0001000400000000000000000000000000000000"), false},
        {"top bit set", FromHex("800100002112a442000000000000000000000000"), false},
        {"probe magic", FromHex("9ebaace9010000002112a442000000000000000000000000"), false},
        {"19 bytes", FromHex("000100002112a4420000000000000000000000"), false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(StunIdentify(row.bytes.data(), row.bytes.size()), row.stun) << row.name;
}

TEST(StunCodec, MalformedMessagesAndTheirReasons)
{
    const char *header = "2112a4420102030405060708090a0b0c";
    auto message = [&](const char *typeAndLength, const char *attributes) {
        return FromHex((std::string(typeAndLength) + header + attributes).c_str());
    };
    // The checksum covers the message up to the FINGERPRINT attribute.
    Bytes badFingerprint = message("00010008", "80280004");
    const uint32_t right =
        StunCrc32(badFingerprint.data(), STUN_HEADER_SIZE) ^ STUN_FINGERPRINT_XOR;
    for (int i = 0; i < 4; ++i)
        badFingerprint.push_back(uint8_t((right + 1) >> (24 - 8 * i)));
    Bytes goodFingerprint = message("00010008", "80280004");
    for (int i = 0; i < 4; ++i)
        goodFingerprint.push_back(uint8_t(right >> (24 - 8 * i)));
    Bytes notLast = goodFingerprint;
    notLast[3] = 0x0c;
    for (uint8_t byte : FromHex("80220000"))
        notLast.push_back(byte);

    const struct {
        const char *name;
        Bytes bytes;
        int result;
    } rows[] = {
        {"header only", message("00010000", ""), STUN_PARSE_OK},
        {"fingerprint right", goodFingerprint, STUN_PARSE_OK},
        {"short", FromHex("000100002112a442"), STUN_PARSE_NOT_STUN},
        {"top bits", message("c0010000", ""), STUN_PARSE_NOT_STUN},
        {"length not of words", message("00010002", "0000"), STUN_PARSE_NOT_STUN},
        {"length past the datagram", message("00010008", "80220000"), STUN_PARSE_LENGTH},
        {"length short of the datagram", message("00010000", "80220000"), STUN_PARSE_LENGTH},
        {"datagram not of words", message("00010004", "8022"), STUN_PARSE_LENGTH},
        {"attribute past the message", message("00010008", "8022000500000000"),
         STUN_PARSE_ATTRIBUTE},
        {"attribute length huge", message("00010004", "8022ffff"), STUN_PARSE_ATTRIBUTE},
        {"mapped address family 3", message("0101000c", "0001000800030001c0000201"),
         STUN_PARSE_ATTRIBUTE},
        {"ipv4 address of ipv6 length",
         message("01010018", "0020001400010001"
                             "0000000000000000"
                             "0000000000000000"),
         STUN_PARSE_ATTRIBUTE},
        {"ipv6 address of ipv4 length", message("0101000c", "0020000800020001c0000201"),
         STUN_PARSE_ATTRIBUTE},
        {"address value cut", message("01010008", "0001000400010001"), STUN_PARSE_ATTRIBUTE},
        {"change request of 8 bytes", message("0001000c", "000300080000000600000000"),
         STUN_PARSE_ATTRIBUTE},
        {"response port 0", message("00010008", "0027000400000000"), STUN_PARSE_ATTRIBUTE},
        {"response port of 3 bytes", message("00010008", "0027000312340000"), STUN_PARSE_ATTRIBUTE},
        {"error class 2", message("01110008", "0009000400000264"), STUN_PARSE_ATTRIBUTE},
        {"error number 100", message("01110008", "0009000400000464"), STUN_PARSE_ATTRIBUTE},
        {"error code cut", message("01110008", "0009000204140000"), STUN_PARSE_ATTRIBUTE},
        {"unknown attributes odd", message("01110008", "000a000300010000"), STUN_PARSE_ATTRIBUTE},
        {"fingerprint wrong", badFingerprint, STUN_PARSE_FINGERPRINT},
        {"fingerprint not last", notLast, STUN_PARSE_FINGERPRINT},
        {"fingerprint of 2 bytes", message("00010008", "8028000200000000"), STUN_PARSE_FINGERPRINT},
    };
    for (const auto &row : rows) {
        StunMessage parsed;
        EXPECT_EQ(StunParse(row.bytes.data(), row.bytes.size(), &parsed), row.result) << row.name;
    }
}

TEST(StunCodec, AttributesAfterMessageIntegrityAreIgnored)
{
    // MESSAGE-INTEGRITY (20 zero bytes), then a CHANGE-REQUEST and an unknown attribute, then a
    // FINGERPRINT: only the integrity and the fingerprint count.
    Bytes message = FromHex("0001002c2112a4420102030405060708090a0b0c"
                            "00080014 0000000000000000000000000000000000000000"
                            "0003000400000006 7f000000 80280004");
    const uint32_t crc = StunCrc32(message.data(), message.size() - 4) ^ STUN_FINGERPRINT_XOR;
    for (int i = 0; i < 4; ++i)
        message.push_back(uint8_t(crc >> (24 - 8 * i)));
    StunMessage parsed;
    ASSERT_EQ(StunParse(message.data(), message.size(), &parsed), STUN_PARSE_OK);
    EXPECT_EQ(parsed.present, uint32_t(STUN_HAS_FINGERPRINT));
    ASSERT_EQ(parsed.notUnderstoodCount, 1u);
    EXPECT_EQ(parsed.notUnderstood[0], STUN_ATTR_MESSAGE_INTEGRITY);
}

TEST(StunCodec, FirstOfTwoAttributesCountsAndUnknownOnesAreListed)
{
    const Bytes twice = FromHex("000100442112a4420102030405060708090a0b0c"
                                "0003000400000004 0003000400000002"
                                "00270002 10000000 00270004 20000000"
                                "7f000000 7f010000 7f020000 7f030000 7f040000 7f050000 7f060000"
                                "7f070000 7f080000");
    StunMessage message;
    ASSERT_EQ(StunParse(twice.data(), twice.size(), &message), STUN_PARSE_OK);
    EXPECT_EQ(message.changeRequest, uint32_t(STUN_CHANGE_IP));
    EXPECT_EQ(message.responsePort, 0x1000);
    EXPECT_EQ(message.notUnderstoodCount, 9u);
    EXPECT_EQ(message.notUnderstood[STUN_MAX_LISTED - 1], 0x7f07);
}

} // namespace
