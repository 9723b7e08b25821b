// The probe wire format: the MD5 digest, the XML request and answer bodies, and the datagram
// framing with the library-wide sequence counter. Calls only the runtime (include/zep.h) and
// pugixml.
#ifndef NATPROBE_SRC_PROTO_PROTO_H
#define NATPROBE_SRC_PROTO_PROTO_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Command codes of the header's cmd word.
enum : uint32_t {
    NAT_CMD_RSP = 0x811,                // every answer
    NAT_CMD_MAP_REQ = 0x812,            // report the source address and port (probes 0 and 3)
    NAT_CMD_CHANGE_IP_PORT_REQ = 0x813, // answer from the other address and port (probe 1)
    NAT_CMD_CHANGE_PORT_REQ = 0x814,    // answer from the same address, other port (probe 2)
    // Extended kinds, sent by the behaviour report (docs/protocol.md).
    NAT_CMD_MAP_INFO_REQ = 0x815,       // a map answer that also names the other address and port
    NAT_CMD_ANSWER_TO_PORT_REQ = 0x816, // a map answer sent to another port of the source address
    // The rendezvous of natprobe pair: register under a session, fetch the peer.
    NAT_CMD_PAIR_REGISTER_REQ = 0x817,
    NAT_CMD_PAIR_FETCH_REQ = 0x818,
};

enum : uint32_t {
    NAT_PROBE_MAGIC = 0x9EBAACE9,
    NAT_PROBE_FIXED_WORD = 0x01000000,
};

enum : size_t {
    NAT_HEADER_SIZE = 32,
    NAT_DIGEST_TEXT_SIZE = 32,
    NAT_PACKET_SIZE = 1024,
    // Room for the body once the header and the digest trailer are in the packet.
    NAT_MAX_BODY_SIZE = NAT_PACKET_SIZE - NAT_HEADER_SIZE - NAT_DIGEST_TEXT_SIZE,
    NAT_ADDRESS_SIZE = 64,
    NAT_SERIAL_SIZE = 64,
};

// The 32-byte datagram header: eight words, each big-endian on the wire.
struct NatProbeHeader {
    uint32_t magic;
    uint32_t fixedWord;
    uint32_t seq;
    uint32_t reserved1;
    uint32_t cmd;
    uint32_t reserved2;
    uint32_t bodyLen;
    uint32_t reserved3;
};
static_assert(sizeof(NatProbeHeader) == NAT_HEADER_SIZE, "the header is 32 bytes");

// Byte offsets of the header words.
enum : size_t {
    NAT_OFFSET_MAGIC = 0,
    NAT_OFFSET_FIXED_WORD = 4,
    NAT_OFFSET_SEQ = 8,
    // The word after seq: reserved in the classic kinds, the port to answer to in
    // NAT_CMD_ANSWER_TO_PORT_REQ.
    NAT_OFFSET_ANSWER_PORT = 12,
    NAT_OFFSET_CMD = 16,
    // The two halves of a pair request's session number, in the classic kinds' reserved words.
    NAT_OFFSET_SESSION_HIGH = 20,
    NAT_OFFSET_BODY_LEN = 24,
    NAT_OFFSET_SESSION_LOW = 28,
};

enum : size_t {
    // Every pair request is at least this long, so that the answer, which carries the peer's data,
    // is never larger than the request.
    NAT_PAIR_PACKET_SIZE = 640,
    // A member's data: at most this many characters of the allowed ones.
    NAT_PAIR_DATA_MAX = 384,
};
// Whether a character may stand in a member's data.
bool NatPairDataChar(char c);

// A parsed answer: the public address text and port.
struct NatClientAddr {
    char address[NAT_ADDRESS_SIZE];
    uint16_t port;
};

// One probe and what came back for it.
struct NatProbe {
    uint8_t packet[NAT_PACKET_SIZE];
    int32_t sendLen;
    char devSerial[NAT_SERIAL_SIZE];
    uint32_t cmd;
    uint16_t seq;
    NatClientAddr clientAddr;
    int32_t answered;
};

// MD5 (RFC 1321).
struct Md5Context {
    uint32_t state[4];
    uint32_t count[2];
    uint8_t buffer[64];
};
enum : size_t { MD5_DIGEST_SIZE = 16 };

void Md5Init(Md5Context *context);
void Md5Update(Md5Context *context, const void *input, size_t length);
// Writes the 16-byte digest, then zeroes the whole context.
void Md5Final(Md5Context *context, uint8_t digest[MD5_DIGEST_SIZE]);
// Writes the 32 lowercase hexadecimal characters of the digest and a NUL (33 bytes).
void Md5HexString(const uint8_t digest[MD5_DIGEST_SIZE], char text[NAT_DIGEST_TEXT_SIZE + 1]);
// Writes the digest text of the length bytes at data: 32 lowercase hexadecimal characters and a
// NUL. Touches no heap.
void Md5Text(const void *data, size_t length, char text[NAT_DIGEST_TEXT_SIZE + 1]);

// The digits of a port at most, and of any 32-bit number.
enum : size_t { NAT_DECIMAL_DIGITS_MAX = 5, NAT_DECIMAL_DIGITS_MAX_32 = 10 };
// Writes the decimal digits of value (a port, a byte of an address, a pair answer's age) at dest,
// which has room for as many (NAT_DECIMAL_DIGITS_MAX for a port), without leading zeros or a NUL.
// Returns their number. Touches no heap. Inline because the server writes each byte of an IPv4
// source with it on its answer path.
inline size_t WriteDecimal(char *dest, uint32_t value)
{
    char digits[NAT_DECIMAL_DIGITS_MAX_32];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < count; ++i)
        dest[i] = digits[count - 1 - i];
    return count;
}

// SipHash-2-4 of length bytes under a 16-byte key: the MAC of the punch datagrams.
enum : size_t { SIPHASH_KEY_SIZE = 16 };
uint64_t SipHash24(const uint8_t key[SIPHASH_KEY_SIZE], const void *data, size_t length);

// Renders the request body for the serial into dest (the text and a NUL; dest has room for
// destSize bytes) and sets *bodyLen. Returns 1, or 0 with a debug message and nothing written.
int BuildNatReq(const char *devSerial, char *dest, size_t destSize, int32_t *bodyLen);
// Reads the "Client" element's "Address" and "Port" attributes out of an answer body. Returns 1,
// or 0 with a debug message (after a missing Port, the address has been written). An Address of
// more than 63 characters is refused and leaves the record as it was.
int PaserNatRsp(const char *body, NatClientAddr *clientAddr);

// What a map or map-info answer reports, as the behaviour report reads it: strictly (ports 1 to
// 65535 in decimal digits, addresses of 1 to 63 characters) and silently, since the report prints
// nothing and takes a bad answer for no answer.
struct NatAnswerInfo {
    NatClientAddr client;
    // The map-info answer's "Other" element: hasOther when it carries a valid Port, with
    // otherHasAddress when it also names an Address (a server without an alternate address
    // leaves it out).
    bool hasOther;
    bool otherHasAddress;
    NatClientAddr other;
};
// Reads the "Client" element of an answer body and, when present, the first "Other" element
// beside it (<Other Address="B" Port="Q"/>). Returns 1, or 0 when the body or its Client element
// is missing or invalid, with the record then all zero; an invalid Other element only leaves
// hasOther false and other zero.
int ParseNatAnswerInfo(const char *body, NatAnswerInfo *info);

// What an answer reports: the client's source address and port and, in a map-info answer, the
// server's other address and port. Address texts are numeric; they need not end with a NUL.
struct NatRspFields {
    uint32_t seqWord; // echoed whole
    const char *address;
    size_t addressLength;
    uint16_t port;
    bool other;               // add the Other element
    const char *otherAddress; // null: the Other element carries no Address attribute
    size_t otherAddressLength;
    uint16_t otherPort;
    // A pair answer's Peer element.
    bool peer;
    const char *peerAddress;
    size_t peerAddressLength;
    uint16_t peerPort;
    uint32_t peerAgeMs;
    const char *peerData; // characters for which NatPairDataChar holds
    size_t peerDataLength;
};

enum : size_t {
    // The fixed text of a map answer's body and of the Other element with both attributes.
    NAT_RSP_BODY_FIXED_SIZE = 49,
    NAT_RSP_OTHER_FIXED_SIZE = 27,
    // The largest answer: both addresses of NAT_ADDRESS_SIZE - 1 characters, five-digit ports,
    // the digest trailer.
    NAT_RSP_MAX_SIZE = NAT_HEADER_SIZE + NAT_RSP_BODY_FIXED_SIZE + NAT_RSP_OTHER_FIXED_SIZE +
                       2 * (NAT_ADDRESS_SIZE - 1 + 5) + NAT_DIGEST_TEXT_SIZE,
};

// Writes an answer datagram into out, which has room for limit bytes: the header (NAT_CMD_RSP,
// the seq word, the body's length), the body and, when digest is set and the datagram still fits
// in limit, the body's digest trailer. Touches no heap. Returns the datagram's length, or 0 with
// nothing promised about out when even the answer without its trailer exceeds limit, or an address
// is longer than NAT_ADDRESS_SIZE - 1 characters or holds a character that is not allowed in an
// attribute value unescaped ('"', '&', '<', or a control character).
size_t BuildNatRsp(const NatRspFields &fields, bool digest, uint8_t *out, size_t limit);

// Assembles a pair request in packet (room for NAT_PAIR_PACKET_SIZE bytes): the header with the
// seq word, cmd and the session, a body of the data padded with spaces, its digest. Returns the
// datagram's length, NAT_PAIR_PACKET_SIZE, or 0 when the data is too long or not allowed.
int BuildNatPairPacket(uint8_t *packet, uint32_t seq, uint32_t cmd, uint64_t session,
                       const char *data, size_t dataLength);

// The peer of a pair answer.
struct NatPairAnswer {
    NatClientAddr client;
    bool hasPeer;
    NatClientAddr peer;
    uint32_t ageMs;
    char data[NAT_PAIR_DATA_MAX + 1];
};
// Reads a pair answer's Client element and, when present, its Peer element. Returns 1, or 0
// when the body or the Client element is invalid; an invalid Peer leaves hasPeer false.
int ParseNatPairAnswer(const char *body, NatPairAnswer *answer);

// The name of a request command ("map", "change-ip-port", "change-port", "map-info",
// "answer-to-port"), as the report's records, the server's counters and the CLI print it; null
// for any other word.
const char *NatCommandName(uint32_t cmd);

// Writes the eight header words through ZEP_Htonl. Nothing without a header.
void FillNatHeader(NatProbeHeader *header, uint16_t seq, uint32_t cmd, int32_t bodyLen);
// Writes the 32 hexadecimal characters of the body's digest to dest, without a NUL. Returns 1, or
// 0 with nothing written when dest is null, bodyLen is negative, or body is null with bodyLen > 0.
int AppendBodyDigest(const void *body, uint8_t *dest, int32_t bodyLen);
// Assembles the probe's datagram in packet and sets sendLen. A body that failed to build (or
// would not fit in NAT_MAX_BODY_SIZE) leaves the 64-byte datagram with an empty body, and the
// result 1. Returns 0 without a probe.
int BuildNatPacket(NatProbe *probe);

enum : size_t {
    // The behaviour report pads its request bodies to this size, so that every answer, the
    // map-info answer with two IPv6 addresses and a digest trailer included, fits within the size
    // of its request.
    NAT_REPORT_BODY_SIZE = 256,
    NAT_REPORT_PACKET_SIZE = NAT_HEADER_SIZE + NAT_REPORT_BODY_SIZE + NAT_DIGEST_TEXT_SIZE,
};
// Assembles a request of the behaviour report in packet (room for NAT_REPORT_PACKET_SIZE bytes):
// the header with the whole 32-bit seq word and the command, the port to answer to in the word
// at NAT_OFFSET_ANSWER_PORT (0 but for NAT_CMD_ANSWER_TO_PORT_REQ), the padded body and its
// digest. Returns the datagram's length, NAT_REPORT_PACKET_SIZE.
int BuildNatReportPacket(uint8_t *packet, uint32_t seq, uint32_t cmd, uint16_t answerPort);

// The sequence number handed out last; a random number in 1..0xFFFF at load.
extern std::atomic<uint16_t> g_natSeq;
// Advances g_natSeq in one indivisible step (n + 1, n + 2, ..., 0xFFFF, 1, 2, ...) and returns
// the new value.
uint16_t NatSeqNext();

// Bounds-checked big-endian word access.
struct WireCursor {
    const uint8_t *data;
    size_t size;
};
bool read_be32(WireCursor cursor, size_t offset, uint32_t *value);
void write_be32(uint8_t *dest, uint32_t value);

// The seq and cmd words of a datagram of this protocol: false when it is too short for its
// header words or carries another magic or fixed word. The report's exchange and hop walk take
// nothing else; the classic detection keeps its own, looser reading of the cmd word alone.
bool NatReadHeaderWords(WireCursor cursor, uint32_t *seq, uint32_t *cmd);

#endif
