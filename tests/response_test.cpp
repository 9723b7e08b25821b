// The answer datagram that natprobed sends: golden bytes, the size limit, refused addresses, and
// the round trip through the library's parse.
#include <string.h>

#include <string>
#include <vector>

#include <pugixml.hpp>

#include "proto/proto.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Build fills the whole buffer with this value, so a write past the limit shows up unless it
// happens to store 0xA5 itself.
const uint8_t kGuard = 0xA5;

// The fields point into the strings given, which must outlive them.
NatRspFields Map(const std::string &address, uint16_t port, uint32_t seqWord = 2)
{
    // The empty initialiser clears what is not set below, so a plain client answer leaves other
    // false; MapInfo starts from this result and turns it on.
    NatRspFields fields = {};
    fields.seqWord = seqWord;
    fields.address = address.c_str();
    // The length comes from the string and not from a search for NUL, so "a\0b" reaches
    // BuildNatRsp as three characters and its embedded NUL can be refused.
    fields.addressLength = address.size();
    fields.port = port;
    return fields;
}

NatRspFields MapInfo(const std::string &address, uint16_t port, const std::string *otherAddress,
                     uint16_t otherPort)
{
    NatRspFields fields = Map(address, port);
    fields.other = true;
    // A null otherAddress is no error: it asks for an Other element that carries the port alone.
    // Pointer and length are cleared together so that they agree.
    fields.otherAddress = otherAddress ? otherAddress->c_str() : nullptr;
    fields.otherAddressLength = otherAddress ? otherAddress->size() : 0;
    fields.otherPort = otherPort;
    return fields;
}

// Builds into a buffer of limit bytes followed by guard bytes; the guard must stay untouched.
Bytes Build(const NatRspFields &fields, bool digest, size_t limit)
{
    Bytes buffer(limit + 64, kGuard);
    const size_t length = BuildNatRsp(fields, digest, buffer.data(), limit);
    for (size_t i = limit; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], kGuard) << "written past the limit at " << i;
    // A refusal returns 0 and so becomes an empty vector. The cut comes after the guard check
    // because it throws the guard bytes away.
    buffer.resize(length);
    return buffer;
}

uint32_t Word(const Bytes &data, size_t offset)
{
    uint32_t value = 0;
    EXPECT_TRUE(read_be32(WireCursor{data.data(), data.size()}, offset, &value));
    return value;
}

std::string BodyOf(const Bytes &answer)
{
    // The length in the header ends the body, not the size of the datagram, so a digest trailer
    // behind it is left out.
    const size_t bodyLen = Word(answer, NAT_OFFSET_BODY_LEN);
    EXPECT_LE(NAT_HEADER_SIZE + bodyLen, answer.size());
    return std::string(answer.begin() + NAT_HEADER_SIZE,
                       answer.begin() + NAT_HEADER_SIZE + bodyLen);
}

TEST(WriteDecimal, DigitsWithoutLeadingZerosOrNul)
{
    const struct {
        uint16_t value;
        const char *text;
    } cases[] = {
        {0, "0"},     {9, "9"},       {10, "10"},       {99, "99"},       {100, "100"},
        {255, "255"}, {9999, "9999"}, {10000, "10000"}, {65535, "65535"},
    };
    for (const auto &c : cases) {
        char text[NAT_DECIMAL_DIGITS_MAX + 1];
        memset(text, kGuard, sizeof text);
        const size_t length = WriteDecimal(text, c.value);
        EXPECT_EQ(std::string(text, length), c.text) << c.value;
        EXPECT_EQ(static_cast<uint8_t>(text[length]), kGuard) << c.value;
    }
}

TEST(BuildNatRsp, MatchesTheGoldenBytes)
{
    // The answer is 32 bytes of header, 67 of body and 32 of digest text, 131 in all. That is
    // below the limit of 149, so the trailer is kept.
    const Bytes answer = Build(Map("198.51.100.20", 40001, 0x00010002), true, 149);
    const std::string body = "<Response><Client Address=\"198.51.100.20\" Port=\"40001\"/>"
                             "</Response>";
    Bytes expected = {0x9e, 0xba, 0xac, 0xe9, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x11, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x43, 0x00, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), body.begin(), body.end());
    const std::string digest = "47c13e715d0b477617f829f43b03d0d6";
    expected.insert(expected.end(), digest.begin(), digest.end());
    EXPECT_EQ(answer, expected);
}

TEST(BuildNatRsp, OtherElementWithAndWithoutAddress)
{
    const std::string other = "203.0.113.11";
    EXPECT_EQ(BodyOf(Build(MapInfo("198.51.100.20", 40001, &other, 3479), false, 1024)),
              "<Response><Client Address=\"198.51.100.20\" Port=\"40001\"/>"
              "<Other Address=\"203.0.113.11\" Port=\"3479\"/></Response>");
    EXPECT_EQ(BodyOf(Build(MapInfo("2001:db8::1", 1, nullptr, 3478), false, 1024)),
              "<Response><Client Address=\"2001:db8::1\" Port=\"1\"/>"
              "<Other Port=\"3478\"/></Response>");
}

TEST(BuildNatRsp, TrailerOnlyWhereItFitsAndNothingBeyondTheLimit)
{
    const std::string address = "192.0.2.1";
    const NatRspFields fields = Map(address, 65535);
    // The size of an answer without trailer; the 5 is the digits of 65535. With 49 characters of
    // fixed markup this is 32 + 49 + 9 + 5 = 95, and 127 with the digest text.
    const size_t bare = NAT_HEADER_SIZE + NAT_RSP_BODY_FIXED_SIZE + address.size() + 5;
    struct Row {
        size_t limit;
        bool digest;
        size_t length;
    };
    // A limit between the two sizes gives the bare answer, never part of a trailer: 126 still
    // yields 95 bytes and 127 yields 127. Below 95 nothing is built, whether or not a digest was
    // asked for.
    const Row rows[] = {
        {bare - 1, true, 0},
        {bare, true, bare},
        {bare + NAT_DIGEST_TEXT_SIZE - 1, true, bare},
        {bare + NAT_DIGEST_TEXT_SIZE, true, bare + NAT_DIGEST_TEXT_SIZE},
        {NAT_PACKET_SIZE, true, bare + NAT_DIGEST_TEXT_SIZE},
        {NAT_PACKET_SIZE, false, bare},
        {bare - 1, false, 0},
        {0, true, 0},
    };
    for (const Row &row : rows) {
        const Bytes answer = Build(fields, row.digest, row.limit);
        EXPECT_EQ(answer.size(), row.length) << "limit " << row.limit << " digest " << row.digest;
        if (answer.size() == bare + NAT_DIGEST_TEXT_SIZE) {
            uint8_t trailer[NAT_DIGEST_TEXT_SIZE];
            const std::string body = BodyOf(answer);
            AppendBodyDigest(body.data(), trailer, int32_t(body.size()));
            EXPECT_EQ(Bytes(answer.end() - NAT_DIGEST_TEXT_SIZE, answer.end()),
                      Bytes(trailer, trailer + NAT_DIGEST_TEXT_SIZE));
        }
    }
    // The largest answer fits the bound that callers size their buffers by.
    const std::string longest(NAT_ADDRESS_SIZE - 1, '9');
    // Both addresses have the greatest length and both ports five digits, and the size is compared
    // for equality, so NAT_RSP_MAX_SIZE must be exact: a bound that is too generous fails here as
    // well.
    EXPECT_EQ(Build(MapInfo(longest, 65535, &longest, 65535), true, NAT_PACKET_SIZE).size(),
              size_t(NAT_RSP_MAX_SIZE));
}

TEST(BuildNatRsp, RefusesAddressesThatTheParseWouldNotGiveBack)
{
    const std::string good = "192.0.2.1";
    // The first entry is one character longer than the longest address accepted above. The others
    // hold a quote, an ampersand, an angle bracket, a line feed, a NUL and the DEL character. The
    // loop tries each one as the client's address and as the other address beside a good client.
    const std::string refused[] = {
        std::string(NAT_ADDRESS_SIZE, '1'),
        "a\"b",
        "a&amp;",
        "a<b",
        "a\nb",
        std::string("a\0b", 3),
        "\x7F",
    };
    for (const std::string &address : refused) {
        EXPECT_TRUE(Build(Map(address, 1), true, NAT_PACKET_SIZE).empty()) << address;
        EXPECT_TRUE(Build(MapInfo(good, 1, &address, 2), true, NAT_PACKET_SIZE).empty())
            << "other " << address;
    }
    NatRspFields missing = Map(good, 1);
    missing.address = nullptr;
    EXPECT_TRUE(Build(missing, true, NAT_PACKET_SIZE).empty());
}

// Every answer, of either kind, reads back as what it reports: the client through the library's
// parse, the Other element through the same XML library.
TEST(BuildNatRsp, EveryAnswerParsesBackToWhatItReports)
{
    const std::string addresses[] = {"0.0.0.0",
                                     "255.255.255.255",
                                     "::1",
                                     "2001:db8:1234:5678:9abc:def0:1234:5678",
                                     "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
                                     std::string(NAT_ADDRESS_SIZE - 1, 'f')};
    // The ports step through the changes in digit count, from one digit to five, because the body
    // length depends on it. The other port is port ^ 1, so it always differs from the client's: 0
    // gives 1 and 65535 gives 65534.
    const uint16_t ports[] = {0, 1, 9, 10, 99, 100, 65535};
    DebugCapture debug;
    for (const std::string &address : addresses) {
        for (uint16_t port : ports) {
            for (int kind = 0; kind < 3; ++kind) {
                // The fields keep a pointer into this string, so it is declared before them and
                // lives until the end of the pass.
                const std::string other = "203.0.113.11";
                const NatRspFields fields =
                    kind == 0
                        ? Map(address, port)
                        : MapInfo(address, port, kind == 1 ? &other : nullptr, uint16_t(port ^ 1));
                const Bytes answer = Build(fields, true, NAT_PACKET_SIZE);
                SCOPED_TRACE(address + " port " + std::to_string(port) + " kind " +
                             std::to_string(kind));
                ASSERT_FALSE(answer.empty());
                EXPECT_EQ(Word(answer, NAT_OFFSET_CMD), uint32_t(NAT_CMD_RSP));
                EXPECT_EQ(Word(answer, NAT_OFFSET_SEQ), fields.seqWord);
                // The library reads what follows the header up to a NUL, trailer included.
                const std::string text(answer.begin() + NAT_HEADER_SIZE, answer.end());
                NatClientAddr parsed = {};
                ASSERT_EQ(PaserNatRsp(text.c_str(), &parsed), 1) << text;
                EXPECT_EQ(parsed.address, address);
                EXPECT_EQ(parsed.port, port);

                pugi::xml_document doc;
                ASSERT_TRUE(doc.load_string(BodyOf(answer).c_str()));
                const pugi::xml_node element = doc.child("Response").child("Other");
                // A missing element or attribute converts to false in pugixml. Kind 0 has no Other
                // element, kind 1 has one with an address, and kind 2 has one with the port alone.
                EXPECT_EQ(bool(element), kind != 0);
                if (kind != 0) {
                    EXPECT_EQ(element.attribute("Port").as_uint(), uint16_t(port ^ 1));
                    EXPECT_EQ(bool(element.attribute("Address")), kind == 1);
                    if (kind == 1) {
                        EXPECT_EQ(element.attribute("Address").value(), other);
                    }
                }
            }
        }
    }
    EXPECT_TRUE(debug.texts().empty());
}

} // namespace
