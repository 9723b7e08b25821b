// The XML bodies: the request text byte for byte, and the answer read into a NatClientAddr.
#include <string.h>

#include <string>
#include <vector>

#include "proto/proto.h"
#include "test_support.h"

namespace {

// Checks the XML builder and the two answer parsers mostly through tables of cases, each row
// giving an input and what must come out of it. Buffers and records are filled with a marker
// before the call, so a test sees not only what was written but also what was left alone.
// DebugCapture gathers the debug texts, which are compared as an exact list, so an extra message
// fails a test as surely as a missing one. BuildNatReq and PaserNatRsp report their refusals
// there, while ParseNatAnswerInfo has to stay silent.
const char kBodyHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request>\n\t<DevSerial>";
const char kBodyTail[] = "</DevSerial>\n</Request>\n";
// Fills buffers before a call, so that a byte the call did not write can be recognised.
const char kSentinel = '\x5a';
// No body can have a negative length, so finding this value afterwards shows that the length was
// not stored.
const int32_t kLengthSentinel = -7;

// The head has 61 bytes and the tail 24, so a body is 85 bytes plus the escaped serial. The serial
// must come already escaped, since it is inserted as it is.
std::string Body(const std::string &escapedSerial)
{
    return kBodyHead + escapedSerial + kBodyTail;
}

// Valid only for memory filled with kSentinel beforehand; size 0 gives true.
bool Untouched(const char *buffer, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (buffer[i] != kSentinel)
            return false;
    return true;
}

TEST(BuildNatReq, EmptySerialGivesThe85ByteBody)
{
    DebugCapture debug;
    // One byte more than the largest body, for the closing NUL.
    char dest[NAT_MAX_BODY_SIZE + 1];
    memset(dest, kSentinel, sizeof dest);
    int32_t bodyLen = kLengthSentinel;

    ASSERT_EQ(BuildNatReq("", dest, sizeof dest, &bodyLen), 1);
    // Written out in full instead of being built by Body, so this test also guards the two
    // constants that the other cases rely on.
    const std::string expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request>\n"
                                 "\t<DevSerial></DevSerial>\n</Request>\n";
    ASSERT_EQ(expected.size(), 85u);
    EXPECT_EQ(bodyLen, 85);
    EXPECT_EQ(std::string(dest, 85), expected);
    EXPECT_EQ(dest[85], '\0');
    // The byte after the NUL still holds the marker, so the builder did not write past the end of
    // its text.
    EXPECT_EQ(dest[86], kSentinel);
    EXPECT_TRUE(debug.texts().empty());
}

struct SerialCase {
    std::string serial;
    std::string escaped;
};

// Compares whole bodies, not just the serial. Control characters become two-digit decimal
// references, so byte 0x0b turns into &#11;, while the white space and high bytes listed are
// copied unchanged. The last row also proves that NAT_MAX_BODY_SIZE leaves room for the worst
// serial, where each character grows to five.
TEST(BuildNatReq, SerialIsEscapedAsText)
{
    const SerialCase cases[] = {
        {"ABC123", "ABC123"},
        {"A&B<C", "A&amp;B&lt;C"},
        {"a>b", "a&gt;b"},
        {"\x01", "&#01;"},
        {"\x08\x0b\x0c\x0e\x1f", "&#08;&#11;&#12;&#14;&#31;"},
        // Tab, carriage return and line feed, quotes and bytes above 0x7F pass unchanged.
        {"\t\r\n", "\t\r\n"},
        {"\"'", "\"'"},
        {"\xc3\xa9\xff", "\xc3\xa9\xff"},
        // The longest serial the probe holds, each character at its longest escape.
        {std::string(NAT_SERIAL_SIZE - 1, '\x01'),
         [] {
             std::string s;
             // Runs NAT_SERIAL_SIZE - 1 times, once for each character of the serial in the same
             // row.
             for (size_t i = 0; i + 1 < NAT_SERIAL_SIZE; ++i)
                 s += "&#01;";
             return s;
         }()},
    };
    for (const SerialCase &c : cases) {
        char dest[NAT_MAX_BODY_SIZE + 1];
        int32_t bodyLen = kLengthSentinel;
        // An ASSERT, because dest has no initial content here and must not be read as a string
        // after a failure.
        ASSERT_EQ(BuildNatReq(c.serial.c_str(), dest, sizeof dest, &bodyLen), 1) << c.serial;
        const std::string expected = Body(c.escaped);
        EXPECT_EQ(bodyLen, static_cast<int32_t>(expected.size())) << c.serial;
        EXPECT_EQ(std::string(dest), expected) << c.serial;
    }
    char dest[NAT_MAX_BODY_SIZE + 1];
    int32_t bodyLen = 0;
    ASSERT_EQ(BuildNatReq("ABC123", dest, sizeof dest, &bodyLen), 1);
    // A fixed number as a cross-check on Body: 85 bytes plus the 6 characters of ABC123.
    EXPECT_EQ(bodyLen, 91);
}

// withDest and withLength choose between a real pointer and null, since a table row cannot point
// at buffers that are created anew for each case.
struct RefusalCase {
    const char *name;
    const char *serial;
    bool withDest;
    bool withLength;
    size_t destSize;
    const char *message;
};

// A refusal must leave both outputs alone and give exactly one message, so a caller never finds
// half a body.
TEST(BuildNatReq, RefusalsWriteNothing)
{
    const RefusalCase cases[] = {
        {"no serial", nullptr, true, true, 128, "BuildNatReq param error"},
        {"no destination", "", false, true, 128, "BuildNatReq param error"},
        {"no length", "", true, false, 128, "BuildNatReq param error"},
        // The 85-byte body needs 86 bytes with its NUL.
        {"no room for the NUL", "", true, true, 85, "BuildNatReq body too long"},
        {"no room at all", "", true, true, 0, "BuildNatReq body too long"},
    };
    for (const RefusalCase &c : cases) {
        DebugCapture debug;
        // The array stays 128 bytes even where destSize says 85 or 0, so a write beyond the stated
        // size lands in the array and is caught by Untouched.
        char dest[128];
        memset(dest, kSentinel, sizeof dest);
        int32_t bodyLen = kLengthSentinel;
        EXPECT_EQ(BuildNatReq(c.serial, c.withDest ? dest : nullptr, c.destSize,
                              c.withLength ? &bodyLen : nullptr),
                  0)
            << c.name;
        EXPECT_TRUE(Untouched(dest, sizeof dest)) << c.name;
        EXPECT_EQ(bodyLen, kLengthSentinel) << c.name;
        EXPECT_EQ(debug.texts(), std::vector<std::string>{c.message}) << c.name;
    }

    // The other side of the limit: 86 bytes hold the 85-byte body and its NUL exactly, one more
    // than the refused size above.
    char dest[86];
    int32_t bodyLen = 0;
    EXPECT_EQ(BuildNatReq("", dest, sizeof dest, &bodyLen), 1);
    EXPECT_EQ(bodyLen, 85);
}

// Covers a failure inside the XML library rather than in the arguments; the outputs must still be
// untouched, so the body may be copied out only once it is complete.
TEST(BuildNatReq, NodeThatCannotBeAddedIsReported)
{
    DebugCapture debug;
    char dest[128];
    memset(dest, kSentinel, sizeof dest);
    int32_t bodyLen = kLengthSentinel;
    {
        // The failure lasts as long as this object lives; the inner braces end it before the
        // checks below run.
        XmlAllocationFailure noMemory;
        EXPECT_EQ(BuildNatReq("", dest, sizeof dest, &bodyLen), 0);
    }
    EXPECT_TRUE(Untouched(dest, sizeof dest));
    EXPECT_EQ(bodyLen, kLengthSentinel);
    EXPECT_EQ(debug.texts(), std::vector<std::string>{"BuildNatReq add Request failed"});
}

// The record as it stands before each answer is read.
const char kOldAddress[] = "203.0.113.99";
// Neither this port nor kOldAddress occurs in an answer of the table, so finding them afterwards
// means that the field was not overwritten.
const uint16_t kOldPort = 1234;

// The address and port are checked for failing cases too, because a failed read can still change
// part of the record.
struct AnswerCase {
    const char *name;
    std::string body;
    int result;
    const char *message; // empty when none is expected
    std::string address; // the record afterwards
    uint16_t port;
};

// Varies only the port and puts it in as raw text, so malformed numbers can be tried.
std::string Answer(const std::string &port)
{
    return "<Response><Client Address=\"198.51.100.20\" Port=\"" + port + "\"/></Response>";
}

// Varies only the address, which is inserted without escaping; entities and line breaks in it
// therefore reach the parser as written.
std::string AnswerFrom(const std::string &address)
{
    return "<Response><Client Address=\"" + address + "\" Port=\"40001\"/></Response>";
}

// Pins down how lenient PaserNatRsp is. Ports wrap instead of failing: 70000 - 65536 leaves 4464,
// and -65535 becomes 0xFFFF0001, whose low half is 1. Text without a leading number gives 0, and
// 0x1F90 stops at the x. An address may have 63 characters, which leaves one for the NUL. The
// address is stored before the port is looked for, so an answer without Port returns 0 yet leaves
// the new address beside the old port.
TEST(PaserNatRsp, Answers)
{
    const std::string kAddr = "198.51.100.20";
    const char *kNone = "";
    const char *kLoad = "PaserNatRsp load string failed";
    const char *kResponse = "PaserNatRsp find Response node failed";
    const char *kClient = "PaserNatRsp find Client node failed";
    const char *kAddress = "PaserNatRsp find Address node failed";
    const char *kPort = "PaserNatRsp find Port node failed";
    // Plain text after the closing tag is ignored, as the digest row shows, but markup there is
    // still parsed: an unterminated comment makes the whole load fail. Names are case-sensitive,
    // and Response must stand at the top level. Blank input loads without error and fails only at
    // the search for Response.
    const AnswerCase cases[] = {
        {"typical", Answer("40001"), 1, kNone, kAddr, 40001},
        {"digest trailer behind the element", Answer("40001") + "0123456789abcdef0123456789abcdef",
         1, kNone, kAddr, 40001},
        {"declaration, comment, instruction and doctype first",
         "<?xml version=\"1.0\"?><!DOCTYPE Response><!-- c --><?pi x?>" + Answer("40001"), 1, kNone,
         kAddr, 40001},
        {"other attributes, children and text ignored",
         "<Response><Other/><Client Id=\"7\" Address=\"198.51.100.20\" Port=\"40001\">"
         "<Port>9</Port>text</Client></Response>",
         1, kNone, kAddr, 40001},
        {"first of two Clients",
         "<Response><Client Address=\"192.0.2.1\" Port=\"1\"/>"
         "<Client Address=\"192.0.2.2\" Port=\"2\"/></Response>",
         1, kNone, "192.0.2.1", 1},
        {"first of two Address attributes",
         "<Response><Client Address=\"192.0.2.1\" Address=\"192.0.2.2\" Port=\"1\"/></Response>", 1,
         kNone, "192.0.2.1", 1},
        {"Response after another top-level element", "<Other/>" + Answer("40001"), 1, kNone, kAddr,
         40001},

        // The port as a 32-bit strtoul in base 10, cut to its low 16 bits.
        {"port 70000", Answer("70000"), 1, kNone, kAddr, 4464},
        {"port -1", Answer("-1"), 1, kNone, kAddr, 65535},
        {"port -65535", Answer("-65535"), 1, kNone, kAddr, 1},
        {"port 4294967295", Answer("4294967295"), 1, kNone, kAddr, 65535},
        {"port saturates above 4294967295", Answer("4294967296"), 1, kNone, kAddr, 65535},
        {"port 99999999999", Answer("99999999999"), 1, kNone, kAddr, 65535},
        {"port -99999999999", Answer("-99999999999"), 1, kNone, kAddr, 65535},
        {"port abc", Answer("abc"), 1, kNone, kAddr, 0},
        {"port empty", Answer(""), 1, kNone, kAddr, 0},
        {"port sign alone", Answer("-"), 1, kNone, kAddr, 0},
        {"port +80", Answer("+80"), 1, kNone, kAddr, 80},
        {"port after a space", Answer(" 8080"), 1, kNone, kAddr, 8080},
        {"port after a line feed", Answer("\n8080"), 1, kNone, kAddr, 8080},
        {"port 8080x", Answer("8080x"), 1, kNone, kAddr, 8080},
        {"port 0x1F90", Answer("0x1F90"), 1, kNone, kAddr, 0},

        // Attribute values are decoded.
        {"entity", AnswerFrom("a&amp;b"), 1, kNone, "a&b", 40001},
        {"character references", AnswerFrom("&#65;&#x42;"), 1, kNone, "AB", 40001},
        {"unknown entity kept", AnswerFrom("a&foo;b"), 1, kNone, "a&foo;b", 40001},
        {"line feed becomes a space", AnswerFrom("a\nb"), 1, kNone, "a b", 40001},
        {"CR LF becomes one space", AnswerFrom("a\r\nb"), 1, kNone, "a b", 40001},
        {"empty address", AnswerFrom(""), 1, kNone, "", 40001},
        {"63-character address", AnswerFrom(std::string(63, 'x')), 1, kNone, std::string(63, 'x'),
         40001},
        {"64-character address refused", AnswerFrom(std::string(64, 'x')), 0,
         "PaserNatRsp Address too long", kOldAddress, kOldPort},

        // What is missing or malformed, and what it leaves in the record.
        {"Address and Port as elements",
         "<Response><Client><Address>198.51.100.20</Address><Port>40001</Port></Client>"
         "</Response>",
         0, kAddress, kOldAddress, kOldPort},
        {"no Port keeps the old port", "<Response><Client Address=\"198.51.100.20\"/></Response>",
         0, kPort, kAddr, kOldPort},
        {"no Client", "<Response><Other/></Response>", 0, kClient, kOldAddress, kOldPort},
        {"client in lower case", "<Response><client Address=\"1\" Port=\"1\"/></Response>", 0,
         kClient, kOldAddress, kOldPort},
        {"response in lower case", "<response><Client Address=\"1\" Port=\"1\"/></response>", 0,
         kResponse, kOldAddress, kOldPort},
        {"Response nested", "<Outer>" + Answer("40001") + "</Outer>", 0, kResponse, kOldAddress,
         kOldPort},
        {"empty text", "", 0, kResponse, kOldAddress, kOldPort},
        {"white space only", " \r\n\t", 0, kResponse, kOldAddress, kOldPort},
        {"declaration only", "<?xml version=\"1.0\"?>", 0, kResponse, kOldAddress, kOldPort},
        {"unclosed Client",
         "<Response><Client Address=\"198.51.100.20\" Port=\"40001\"></Response>", 0, kLoad,
         kOldAddress, kOldPort},
        {"unclosed Response", "<Response><Client Address=\"1\" Port=\"1\"/>", 0, kLoad, kOldAddress,
         kOldPort},
        {"attribute without quotes", "<Response><Client Address=1 Port=\"1\"/></Response>", 0,
         kLoad, kOldAddress, kOldPort},
        {"unterminated comment", Answer("1") + "<!-- ", 0, kLoad, kOldAddress, kOldPort},
    };
    for (const AnswerCase &c : cases) {
        // A new capture for each case keeps one row's messages out of the next.
        DebugCapture debug;
        NatClientAddr record;
        // Without this fill the bytes after the old address would be indeterminate; with it, a new
        // address that lacks its NUL would show up in the comparison.
        memset(&record, kSentinel, sizeof record);
        // The size of the array includes the NUL, so the old address is a complete string.
        memcpy(record.address, kOldAddress, sizeof kOldAddress);
        record.port = kOldPort;

        EXPECT_EQ(PaserNatRsp(c.body.c_str(), &record), c.result) << c.name;
        EXPECT_EQ(std::string(record.address), c.address) << c.name;
        EXPECT_EQ(record.port, c.port) << c.name;
        // An empty message stands for an empty list, not for a list holding one empty text.
        const std::vector<std::string> messages =
            *c.message == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.message};
        EXPECT_EQ(debug.texts(), messages) << c.name;
    }
}

// Null arguments and a document that cannot be loaded must both leave the record as it was. One
// capture spans the three failing calls, so the final list also fixes the order of their messages.
TEST(PaserNatRsp, RefusalsBeforeParsing)
{
    DebugCapture debug;
    NatClientAddr record;
    memset(&record, kSentinel, sizeof record);
    EXPECT_EQ(PaserNatRsp(nullptr, &record), 0);
    EXPECT_EQ(PaserNatRsp(Answer("1").c_str(), nullptr), 0);
    // The record is viewed as raw bytes, so padding and the unused end of the address are checked
    // as well.
    EXPECT_TRUE(Untouched(reinterpret_cast<const char *>(&record), sizeof record));
    {
        XmlAllocationFailure noMemory;
        EXPECT_EQ(PaserNatRsp(Answer("1").c_str(), &record), 0);
    }
    EXPECT_TRUE(Untouched(reinterpret_cast<const char *>(&record), sizeof record));
    EXPECT_EQ(debug.texts(),
              (std::vector<std::string>{"PaserNatRsp param error", "PaserNatRsp param error",
                                        "PaserNatRsp load string failed"}));
}

} // namespace

// hasOther and otherHasAddress are separate because an Other element may carry a port alone,
// meaning that there is an alternate port but no alternate address.
struct AnswerInfoCase {
    const char *name;
    const char *body;
    int result;
    const char *client;
    uint16_t clientPort;
    bool hasOther;
    bool otherHasAddress;
    const char *other;
    uint16_t otherPort;
};

// This parser is strict where PaserNatRsp is lenient: client ports 70000, 8080x and 0 fail the
// whole answer. A bad Other does not; with port 65536, +7 or 0 the result is still 1 and Other
// counts as absent. A missing Address there is accepted if the port is good, whereas an empty one
// makes the element count as absent.
TEST(ParseNatAnswerInfo, ClientAndOtherElements)
{
    const AnswerInfoCase cases[] = {
        {"map answer", "<Response><Client Address=\"198.51.100.20\" Port=\"40001\"/></Response>", 1,
         "198.51.100.20", 40001, false, false, "", 0},
        {"map-info answer",
         "<Response><Client Address=\"198.51.100.20\" Port=\"40001\"/>"
         "<Other Address=\"192.0.2.2\" Port=\"3479\"/></Response>",
         1, "198.51.100.20", 40001, true, true, "192.0.2.2", 3479},
        {"no alternate address",
         "<Response><Client Address=\"198.51.100.20\" Port=\"40001\"/><Other Port=\"3479\"/>"
         "</Response>",
         1, "198.51.100.20", 40001, true, false, "", 3479},
        {"IPv6 with a digest trailer",
         "<Response><Client Address=\"2001:db8::20\" Port=\"1\"/><Other Address=\"2001:db8::2\" "
         "Port=\"65535\"/></Response>0123456789abcdef0123456789abcdef",
         1, "2001:db8::20", 1, true, true, "2001:db8::2", 65535},
        {"other port 0",
         "<Response><Client Address=\"a\" Port=\"9\"/><Other Port=\"0\"/></Response>", 1, "a", 9,
         false, false, "", 0},
        {"other port 65536",
         "<Response><Client Address=\"a\" Port=\"9\"/><Other Address=\"b\" Port=\"65536\"/>"
         "</Response>",
         1, "a", 9, false, false, "", 0},
        {"other port with a sign",
         "<Response><Client Address=\"a\" Port=\"9\"/><Other Address=\"b\" "
         "Port=\"+7\"/></Response>",
         1, "a", 9, false, false, "", 0},
        {"other without port",
         "<Response><Client Address=\"a\" Port=\"9\"/><Other Address=\"b\"/></Response>", 1, "a", 9,
         false, false, "", 0},
        {"other with an empty address",
         "<Response><Client Address=\"a\" Port=\"9\"/><Other Address=\"\" Port=\"7\"/></Response>",
         1, "a", 9, false, false, "", 0},
        {"other outside Response",
         "<Response><Client Address=\"a\" Port=\"9\"/></Response><Other Address=\"b\" Port=\"7\"/>",
         1, "a", 9, false, false, "", 0},
        {"client port 70000", "<Response><Client Address=\"a\" Port=\"70000\"/></Response>", 0, "",
         0, false, false, "", 0},
        {"client port 8080x", "<Response><Client Address=\"a\" Port=\"8080x\"/></Response>", 0, "",
         0, false, false, "", 0},
        {"client port 0", "<Response><Client Address=\"a\" Port=\"0\"/></Response>", 0, "", 0,
         false, false, "", 0},
        {"client without address", "<Response><Client Port=\"9\"/></Response>", 0, "", 0, false,
         false, "", 0},
        {"client address of 64 characters",
         "<Response><Client Address=\"0123456789012345678901234567890123456789012345678901234567"
         "890123\" Port=\"9\"/></Response>",
         0, "", 0, false, false, "", 0},
        {"no Response", "<Answer><Client Address=\"a\" Port=\"9\"/></Answer>", 0, "", 0, false,
         false, "", 0},
        {"unclosed element", "<Response><Client Address=\"a\" Port=\"9\"></Response>", 0, "", 0,
         false, false, "", 0},
        {"empty text", "", 0, "", 0, false, false, "", 0},
    };
    for (const AnswerInfoCase &c : cases) {
        // Names the case in any failure below, which spares each check its own label.
        SCOPED_TRACE(c.name);
        DebugCapture debug;
        NatAnswerInfo info;
        // The fill makes a forgotten field visible: flags and the empty strings expected for an
        // absent Other must be set by the parser, as they are not zero beforehand.
        memset(&info, 0x5a, sizeof info);
        EXPECT_EQ(ParseNatAnswerInfo(c.body, &info), c.result);
        // Checked before the skip below, so failed answers have to be silent too.
        EXPECT_TRUE(debug.texts().empty()) << debug.joined();
        // After a failure the table makes no promise about the contents of info, so they are not
        // compared.
        if (c.result == 0)
            continue;
        EXPECT_STREQ(info.client.address, c.client);
        EXPECT_EQ(info.client.port, c.clientPort);
        EXPECT_EQ(info.hasOther, c.hasOther);
        EXPECT_EQ(info.otherHasAddress, c.otherHasAddress);
        EXPECT_STREQ(info.other.address, c.other);
        EXPECT_EQ(info.other.port, c.otherPort);
    }
    // With both pointers null the call must return 0 and not touch either of them.
    EXPECT_EQ(ParseNatAnswerInfo(nullptr, nullptr), 0);
}
