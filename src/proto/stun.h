// The STUN format: RFC 8489 messages, RFC 3489 messages (no magic cookie) and the RFC 5780
// behaviour discovery attributes. A reader of whole datagrams into a fixed record and a writer
// into the caller's buffer; neither touches the heap. Calls only proto.h's word helpers.
#ifndef NATPROBE_SRC_PROTO_STUN_H
#define NATPROBE_SRC_PROTO_STUN_H

#include <stddef.h>
#include <stdint.h>

#include "proto/proto.h"

// Message types: the Binding method in its four classes.
enum : uint16_t {
    STUN_BINDING_REQUEST = 0x0001,
    STUN_BINDING_INDICATION = 0x0011,
    STUN_BINDING_SUCCESS = 0x0101,
    STUN_BINDING_ERROR = 0x0111,
};

// Attribute types. Below 0x8000 an attribute is comprehension-required.
enum : uint16_t {
    STUN_ATTR_MAPPED_ADDRESS = 0x0001,
    STUN_ATTR_CHANGE_REQUEST = 0x0003,
    STUN_ATTR_SOURCE_ADDRESS = 0x0004,  // RFC 3489 answers
    STUN_ATTR_CHANGED_ADDRESS = 0x0005, // RFC 3489 answers
    STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
    STUN_ATTR_ERROR_CODE = 0x0009,
    STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
    STUN_ATTR_MESSAGE_INTEGRITY_SHA256 = 0x001C,
    STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
    STUN_ATTR_PADDING = 0x0026,
    STUN_ATTR_RESPONSE_PORT = 0x0027,
    STUN_ATTR_COMPREHENSION_OPTIONAL = 0x8000, // the first comprehension-optional type
    STUN_ATTR_FINGERPRINT = 0x8028,
    STUN_ATTR_RESPONSE_ORIGIN = 0x802B,
    STUN_ATTR_OTHER_ADDRESS = 0x802C,
};

enum : uint32_t {
    STUN_MAGIC_COOKIE = 0x2112A442,
    STUN_FINGERPRINT_XOR = 0x5354554E,
    // CHANGE-REQUEST flags.
    STUN_CHANGE_IP = 0x04,
    STUN_CHANGE_PORT = 0x02,
};

enum : uint16_t {
    STUN_ERROR_UNKNOWN_ATTRIBUTE = 420,
};

enum : size_t {
    STUN_HEADER_SIZE = 20,
    // What follows the type and length: the cookie and the 96-bit transaction id, or the 128-bit
    // transaction id of an RFC 3489 message.
    STUN_TRANSACTION_SIZE = 16,
    STUN_ATTRIBUTE_HEADER_SIZE = 4,
    // Whole attributes, header included.
    STUN_IPV4_ADDRESS_ATTRIBUTE_SIZE = 12,
    STUN_IPV6_ADDRESS_ATTRIBUTE_SIZE = 24,
    STUN_FINGERPRINT_ATTRIBUTE_SIZE = 8,
    STUN_CHANGE_REQUEST_ATTRIBUTE_SIZE = 8,
    STUN_RESPONSE_PORT_ATTRIBUTE_SIZE = 8,
    // The comprehension-required attributes a message record lists by type.
    STUN_MAX_LISTED = 8,
    // The longest ERROR-CODE reason phrase in bytes (RFC 8489: fewer than 128 characters).
    STUN_MAX_REASON = 763,
};

// Address families of the address attributes.
enum : uint8_t {
    STUN_FAMILY_IPV4 = 0x01,
    STUN_FAMILY_IPV6 = 0x02,
};

// An address and port in network byte order; an IPv4 address uses the first 4 bytes.
struct StunAddress {
    uint8_t family; // 0: none
    uint16_t port;
    uint8_t address[16];
};

// Why StunParse refused a datagram.
enum StunParseResult : int {
    STUN_PARSE_OK = 0,
    STUN_PARSE_NOT_STUN = 1,    // no header: shorter, the top two bits set, a length not of words
    STUN_PARSE_LENGTH = 2,      // the header's length is not that of the rest of the datagram
    STUN_PARSE_ATTRIBUTE = 3,   // an attribute runs past the message, or a known one is malformed
    STUN_PARSE_FINGERPRINT = 4, // FINGERPRINT is not last, or not the checksum of what precedes it
};

// StunMessage::present: one bit per attribute that the reader decodes.
enum : uint32_t {
    STUN_HAS_MAPPED_ADDRESS = 1u << 0,
    STUN_HAS_XOR_MAPPED_ADDRESS = 1u << 1,
    STUN_HAS_SOURCE_ADDRESS = 1u << 2,
    STUN_HAS_CHANGED_ADDRESS = 1u << 3,
    STUN_HAS_OTHER_ADDRESS = 1u << 4,
    STUN_HAS_RESPONSE_ORIGIN = 1u << 5,
    STUN_HAS_CHANGE_REQUEST = 1u << 6,
    STUN_HAS_RESPONSE_PORT = 1u << 7,
    STUN_HAS_PADDING = 1u << 8,
    STUN_HAS_ERROR_CODE = 1u << 9,
    STUN_HAS_UNKNOWN_ATTRIBUTES = 1u << 10,
    STUN_HAS_FINGERPRINT = 1u << 11,
};

// A message as StunParse reads it. Of an attribute that occurs twice, the first counts; after
// MESSAGE-INTEGRITY (which the reader lists as not understood) only FINGERPRINT counts.
struct StunMessage {
    uint16_t type;
    uint8_t transaction[STUN_TRANSACTION_SIZE];
    bool classic; // no magic cookie: an RFC 3489 message, whose transaction is all 16 bytes
    uint32_t present;
    StunAddress mappedAddress;
    StunAddress xorMappedAddress; // already decoded
    StunAddress sourceAddress;
    StunAddress changedAddress;
    StunAddress otherAddress;
    StunAddress responseOrigin;
    uint32_t changeRequest; // the STUN_CHANGE_* flags
    uint16_t responsePort; // from the 4-byte value of RFC 5780 or the 2-byte one some servers write
    size_t paddingLength;
    uint16_t errorCode;       // 300 to 699
    const char *errorReason;  // points into the datagram; not NUL-terminated
    size_t errorReasonLength; // at most STUN_MAX_REASON bytes
    uint16_t
        unknownAttributes[STUN_MAX_LISTED]; // as an error answer's UNKNOWN-ATTRIBUTES lists them
    size_t unknownAttributeCount;           // how many it lists, beyond the array too
    // The comprehension-required attributes that the reader does not decode, in their order; the
    // count goes on past the array.
    uint16_t notUnderstood[STUN_MAX_LISTED];
    size_t notUnderstoodCount;
};

// Whether a datagram is meant as STUN: the top two bits clear, and the magic cookie or (for an
// RFC 3489 message) a length field that matches the datagram's. A datagram of natprobe's own
// protocol is never one.
bool StunIdentify(const uint8_t *data, size_t length);

// Reads a whole datagram into *message. Returns STUN_PARSE_OK, or why the datagram is refused
// (then *message holds nothing promised).
int StunParse(const uint8_t *data, size_t length, StunMessage *message);

// The CRC-32 of ISO 3309 over length bytes; FINGERPRINT carries it xor STUN_FINGERPRINT_XOR.
uint32_t StunCrc32(const uint8_t *data, size_t length);

// The whole attribute size of an address of this family (0 for no family).
size_t StunAddressAttributeSize(uint8_t family);
// The whole size of an attribute whose value is length bytes, padded to a word.
size_t StunAttributeSize(size_t length);

// Writes a message into a buffer: StunWriterStart, then the attributes, then StunWriterFinish.
// A step that would overflow the buffer marks the writer, and StunWriterFinish returns 0.
struct StunWriter {
    uint8_t *out;
    size_t capacity;
    size_t length;
    bool overflow;
};

// Starts a message of type with the 16 bytes of transaction after its length field (for RFC 8489,
// the cookie and the 96-bit id).
void StunWriterStart(StunWriter *writer, uint8_t *out, size_t capacity, uint16_t type,
                     const uint8_t transaction[STUN_TRANSACTION_SIZE]);
// An attribute with value bytes and the zero padding to a word.
void StunWriteAttribute(StunWriter *writer, uint16_t type, const void *value, size_t length);
// MAPPED-ADDRESS, SOURCE-ADDRESS, CHANGED-ADDRESS, OTHER-ADDRESS or RESPONSE-ORIGIN as they are,
// XOR-MAPPED-ADDRESS encoded with the message's transaction.
void StunWriteAddress(StunWriter *writer, uint16_t type, const StunAddress &address);
void StunWriteChangeRequest(StunWriter *writer, uint32_t flags);
// RESPONSE-PORT in the 4-byte form of RFC 5780.
void StunWriteResponsePort(StunWriter *writer, uint16_t port);
// PADDING of length zero bytes (rounded up to a word).
void StunWritePadding(StunWriter *writer, size_t length);
// ERROR-CODE with its reason phrase (reasonLength of at most STUN_MAX_REASON bytes).
void StunWriteErrorCode(StunWriter *writer, uint16_t code, const char *reason, size_t reasonLength);
void StunWriteUnknownAttributes(StunWriter *writer, const uint16_t *types, size_t count);
// Sets the length field and, with fingerprint, appends FINGERPRINT. Returns the message's length,
// or 0 when it did not fit.
size_t StunWriterFinish(StunWriter *writer, bool fingerprint);

// Bounds-checked big-endian half-word access, beside read_be32.
bool read_be16(WireCursor cursor, size_t offset, uint16_t *value);
void write_be16(uint8_t *dest, uint16_t value);

#endif
