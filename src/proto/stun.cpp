// STUN messages: the reader, the writer and the FINGERPRINT checksum.
#include "proto/stun.h"

#include <string.h>

namespace {

enum : uint32_t {
    kCrcPolynomial = 0xEDB88320, // CRC-32 of ISO 3309, reflected
    kTopBitsMask = 0xC0000000,   // the first word's bits that are 0 in every STUN message
};

enum : size_t {
    kOffsetLength = 2,
    kOffsetCookie = 4,
    kIpv4ValueSize = 8,
    kIpv6ValueSize = 20,
    kIpv4Size = 4,
    kIpv6Size = 16,
    kErrorCodeFixedSize = 4,
    kChangeRequestSize = 4,
    kResponsePortSize = 4,
    kShortResponsePortSize = 2,
    kFingerprintSize = 4,
    kWord = 4,
};

struct CrcTable {
    uint32_t entry[256];
};

constexpr CrcTable MakeCrcTable()
{
    CrcTable table = {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) != 0 ? kCrcPolynomial ^ (value >> 1) : value >> 1;
        table.entry[i] = value;
    }
    return table;
}

constexpr CrcTable kCrcTable = MakeCrcTable();

size_t Padded(size_t length)
{
    return (length + kWord - 1) / kWord * kWord;
}

// Reads an address attribute's value: a reserved byte, the family, the port and the address.
bool ReadAddress(const uint8_t *value, size_t length, StunAddress *address)
{
    if (length < kWord)
        return false;
    const uint8_t family = value[1];
    if (!(family == STUN_FAMILY_IPV4 && length == kIpv4ValueSize) &&
        !(family == STUN_FAMILY_IPV6 && length == kIpv6ValueSize))
        return false;
    *address = {};
    address->family = family;
    address->port = static_cast<uint16_t>(value[2] << 8 | value[3]);
    memcpy(address->address, value + kWord, length - kWord);
    return true;
}

// XOR-MAPPED-ADDRESS: the port with the cookie's high half, the address with the cookie and the
// transaction id, which are the 16 bytes after the length field.
void XorAddress(StunAddress *address, const uint8_t transaction[STUN_TRANSACTION_SIZE])
{
    address->port ^= static_cast<uint16_t>(transaction[0] << 8 | transaction[1]);
    const size_t size = address->family == STUN_FAMILY_IPV6 ? kIpv6Size : kIpv4Size;
    for (size_t i = 0; i < size; ++i)
        address->address[i] ^= transaction[i];
}

// The record field and presence bit of an address attribute type; null for other types.
StunAddress *AddressField(StunMessage *message, uint16_t type, uint32_t *bit)
{
    switch (type) {
    case STUN_ATTR_MAPPED_ADDRESS:
        *bit = STUN_HAS_MAPPED_ADDRESS;
        return &message->mappedAddress;
    case STUN_ATTR_XOR_MAPPED_ADDRESS:
        *bit = STUN_HAS_XOR_MAPPED_ADDRESS;
        return &message->xorMappedAddress;
    case STUN_ATTR_SOURCE_ADDRESS:
        *bit = STUN_HAS_SOURCE_ADDRESS;
        return &message->sourceAddress;
    case STUN_ATTR_CHANGED_ADDRESS:
        *bit = STUN_HAS_CHANGED_ADDRESS;
        return &message->changedAddress;
    case STUN_ATTR_OTHER_ADDRESS:
        *bit = STUN_HAS_OTHER_ADDRESS;
        return &message->otherAddress;
    case STUN_ATTR_RESPONSE_ORIGIN:
        *bit = STUN_HAS_RESPONSE_ORIGIN;
        return &message->responseOrigin;
    default:
        return nullptr;
    }
}

// Decodes one attribute other than FINGERPRINT into the record. Returns false when a known
// attribute is malformed.
bool ReadAttribute(StunMessage *message, uint16_t type, const uint8_t *value, size_t length)
{
    uint32_t bit = 0;
    StunAddress *address = AddressField(message, type, &bit);
    if (address != nullptr) {
        StunAddress read;
        if (!ReadAddress(value, length, &read))
            return false;
        if (type == STUN_ATTR_XOR_MAPPED_ADDRESS)
            XorAddress(&read, message->transaction);
        if ((message->present & bit) == 0)
            *address = read;
        message->present |= bit;
        return true;
    }
    switch (type) {
    case STUN_ATTR_CHANGE_REQUEST:
        if (length != kChangeRequestSize)
            return false;
        bit = STUN_HAS_CHANGE_REQUEST;
        if ((message->present & bit) == 0)
            read_be32(WireCursor{value, length}, 0, &message->changeRequest);
        break;
    case STUN_ATTR_RESPONSE_PORT: {
        uint16_t port = 0;
        if ((length != kResponsePortSize && length != kShortResponsePortSize) ||
            !read_be16(WireCursor{value, length}, 0, &port) || port == 0)
            return false;
        bit = STUN_HAS_RESPONSE_PORT;
        if ((message->present & bit) == 0)
            message->responsePort = port;
        break;
    }
    case STUN_ATTR_PADDING:
        bit = STUN_HAS_PADDING;
        if ((message->present & bit) == 0)
            message->paddingLength = length;
        break;
    case STUN_ATTR_ERROR_CODE: {
        if (length < kErrorCodeFixedSize || length - kErrorCodeFixedSize > STUN_MAX_REASON)
            return false;
        const unsigned errorClass = value[2] & 0x07u, number = value[3];
        if (errorClass < 3 || errorClass > 6 || number > 99)
            return false;
        bit = STUN_HAS_ERROR_CODE;
        if ((message->present & bit) == 0) {
            message->errorCode = static_cast<uint16_t>(errorClass * 100 + number);
            message->errorReason = reinterpret_cast<const char *>(value + kErrorCodeFixedSize);
            message->errorReasonLength = length - kErrorCodeFixedSize;
        }
        break;
    }
    case STUN_ATTR_UNKNOWN_ATTRIBUTES:
        if (length % 2 != 0)
            return false;
        bit = STUN_HAS_UNKNOWN_ATTRIBUTES;
        if ((message->present & bit) == 0) {
            message->unknownAttributeCount = length / 2;
            for (size_t i = 0; i < length / 2 && i < STUN_MAX_LISTED; ++i)
                read_be16(WireCursor{value, length}, 2 * i, &message->unknownAttributes[i]);
        }
        break;
    default:
        if (type < STUN_ATTR_COMPREHENSION_OPTIONAL) {
            if (message->notUnderstoodCount < STUN_MAX_LISTED)
                message->notUnderstood[message->notUnderstoodCount] = type;
            ++message->notUnderstoodCount;
        }
        return true;
    }
    message->present |= bit;
    return true;
}

} // namespace

bool read_be16(WireCursor cursor, size_t offset, uint16_t *value)
{
    if (cursor.data == nullptr || value == nullptr || offset > cursor.size ||
        cursor.size - offset < sizeof(uint16_t))
        return false;
    *value = static_cast<uint16_t>(cursor.data[offset] << 8 | cursor.data[offset + 1]);
    return true;
}

void write_be16(uint8_t *dest, uint16_t value)
{
    dest[0] = static_cast<uint8_t>(value >> 8);
    dest[1] = static_cast<uint8_t>(value);
}

uint32_t StunCrc32(const uint8_t *data, size_t length)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i)
        crc = kCrcTable.entry[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFF;
}

bool StunIdentify(const uint8_t *data, size_t length)
{
    const WireCursor wire = {data, length};
    uint32_t first = 0, cookie = 0;
    if (length < STUN_HEADER_SIZE || !read_be32(wire, 0, &first) ||
        !read_be32(wire, kOffsetCookie, &cookie) || (first & kTopBitsMask) != 0)
        return false;
    return cookie == STUN_MAGIC_COOKIE || (first & 0xFFFF) + STUN_HEADER_SIZE == length;
}

int StunParse(const uint8_t *data, size_t length, StunMessage *message)
{
    const WireCursor wire = {data, length};
    uint32_t first = 0, cookie = 0;
    if (length < STUN_HEADER_SIZE || !read_be32(wire, 0, &first) || (first & kTopBitsMask) != 0 ||
        (first & 0xFFFF) % kWord != 0)
        return STUN_PARSE_NOT_STUN;
    if ((first & 0xFFFF) + STUN_HEADER_SIZE != length)
        return STUN_PARSE_LENGTH;
    *message = {};
    message->type = static_cast<uint16_t>(first >> 16);
    read_be32(wire, kOffsetCookie, &cookie);
    message->classic = cookie != STUN_MAGIC_COOKIE;
    memcpy(message->transaction, data + kOffsetCookie, STUN_TRANSACTION_SIZE);

    size_t offset = STUN_HEADER_SIZE;
    bool afterIntegrity = false;
    while (offset < length) {
        uint16_t type = 0, valueLength = 0;
        if (!read_be16(wire, offset, &type) || !read_be16(wire, offset + 2, &valueLength) ||
            length - offset - STUN_ATTRIBUTE_HEADER_SIZE < valueLength)
            return STUN_PARSE_ATTRIBUTE;
        const uint8_t *value = data + offset + STUN_ATTRIBUTE_HEADER_SIZE;
        if (type == STUN_ATTR_FINGERPRINT) {
            uint32_t fingerprint = 0;
            if (valueLength != kFingerprintSize ||
                offset + STUN_FINGERPRINT_ATTRIBUTE_SIZE != length ||
                !read_be32(wire, offset + STUN_ATTRIBUTE_HEADER_SIZE, &fingerprint) ||
                fingerprint != (StunCrc32(data, offset) ^ STUN_FINGERPRINT_XOR))
                return STUN_PARSE_FINGERPRINT;
            message->present |= STUN_HAS_FINGERPRINT;
        } else if (!afterIntegrity && !ReadAttribute(message, type, value, valueLength)) {
            return STUN_PARSE_ATTRIBUTE;
        }
        afterIntegrity = afterIntegrity || type == STUN_ATTR_MESSAGE_INTEGRITY ||
                         type == STUN_ATTR_MESSAGE_INTEGRITY_SHA256;
        offset += STUN_ATTRIBUTE_HEADER_SIZE + Padded(valueLength);
    }
    return STUN_PARSE_OK;
}

size_t StunAddressAttributeSize(uint8_t family)
{
    if (family == STUN_FAMILY_IPV4)
        return STUN_IPV4_ADDRESS_ATTRIBUTE_SIZE;
    return family == STUN_FAMILY_IPV6 ? size_t(STUN_IPV6_ADDRESS_ATTRIBUTE_SIZE) : size_t(0);
}

size_t StunAttributeSize(size_t length)
{
    return STUN_ATTRIBUTE_HEADER_SIZE + Padded(length);
}

void StunWriterStart(StunWriter *writer, uint8_t *out, size_t capacity, uint16_t type,
                     const uint8_t transaction[STUN_TRANSACTION_SIZE])
{
    *writer = {out, capacity, 0, capacity < STUN_HEADER_SIZE};
    if (writer->overflow)
        return;
    write_be16(out, type);
    write_be16(out + kOffsetLength, 0);
    memcpy(out + kOffsetCookie, transaction, STUN_TRANSACTION_SIZE);
    writer->length = STUN_HEADER_SIZE;
}

void StunWriteAttribute(StunWriter *writer, uint16_t type, const void *value, size_t length)
{
    const size_t size = StunAttributeSize(length);
    if (writer->overflow || length > 0xFFFF || writer->capacity - writer->length < size) {
        writer->overflow = true;
        return;
    }
    uint8_t *at = writer->out + writer->length;
    write_be16(at, type);
    write_be16(at + 2, static_cast<uint16_t>(length));
    if (length > 0)
        memcpy(at + STUN_ATTRIBUTE_HEADER_SIZE, value, length);
    memset(at + STUN_ATTRIBUTE_HEADER_SIZE + length, 0, size - STUN_ATTRIBUTE_HEADER_SIZE - length);
    writer->length += size;
}

void StunWriteAddress(StunWriter *writer, uint16_t type, const StunAddress &address)
{
    StunAddress encoded = address;
    if (type == STUN_ATTR_XOR_MAPPED_ADDRESS && !writer->overflow)
        XorAddress(&encoded, writer->out + kOffsetCookie);
    uint8_t value[kIpv6ValueSize] = {0, encoded.family};
    write_be16(value + 2, encoded.port);
    const size_t size = encoded.family == STUN_FAMILY_IPV6 ? kIpv6Size : kIpv4Size;
    memcpy(value + kWord, encoded.address, size);
    StunWriteAttribute(writer, type, value, kWord + size);
}

void StunWriteChangeRequest(StunWriter *writer, uint32_t flags)
{
    uint8_t value[kChangeRequestSize];
    write_be32(value, flags);
    StunWriteAttribute(writer, STUN_ATTR_CHANGE_REQUEST, value, sizeof value);
}

void StunWriteResponsePort(StunWriter *writer, uint16_t port)
{
    uint8_t value[kResponsePortSize] = {};
    write_be16(value, port);
    StunWriteAttribute(writer, STUN_ATTR_RESPONSE_PORT, value, sizeof value);
}

void StunWritePadding(StunWriter *writer, size_t length)
{
    const size_t size = StunAttributeSize(length);
    if (writer->overflow || length > 0xFFFF || writer->capacity - writer->length < size) {
        writer->overflow = true;
        return;
    }
    uint8_t *at = writer->out + writer->length;
    write_be16(at, STUN_ATTR_PADDING);
    write_be16(at + 2, static_cast<uint16_t>(Padded(length)));
    memset(at + STUN_ATTRIBUTE_HEADER_SIZE, 0, size - STUN_ATTRIBUTE_HEADER_SIZE);
    writer->length += size;
}

void StunWriteErrorCode(StunWriter *writer, uint16_t code, const char *reason, size_t reasonLength)
{
    uint8_t value[kErrorCodeFixedSize + STUN_MAX_REASON] = {};
    if (reasonLength > STUN_MAX_REASON) {
        writer->overflow = true;
        return;
    }
    value[2] = static_cast<uint8_t>(code / 100);
    value[3] = static_cast<uint8_t>(code % 100);
    if (reasonLength > 0)
        memcpy(value + kErrorCodeFixedSize, reason, reasonLength);
    StunWriteAttribute(writer, STUN_ATTR_ERROR_CODE, value, kErrorCodeFixedSize + reasonLength);
}

void StunWriteUnknownAttributes(StunWriter *writer, const uint16_t *types, size_t count)
{
    uint8_t value[2 * STUN_MAX_LISTED];
    if (count > STUN_MAX_LISTED) {
        writer->overflow = true;
        return;
    }
    for (size_t i = 0; i < count; ++i)
        write_be16(value + 2 * i, types[i]);
    StunWriteAttribute(writer, STUN_ATTR_UNKNOWN_ATTRIBUTES, value, 2 * count);
}

size_t StunWriterFinish(StunWriter *writer, bool fingerprint)
{
    const size_t total =
        writer->length + (fingerprint ? size_t(STUN_FINGERPRINT_ATTRIBUTE_SIZE) : size_t(0));
    if (writer->overflow || total > writer->capacity || total - STUN_HEADER_SIZE > 0xFFFF)
        return 0;
    write_be16(writer->out + kOffsetLength, static_cast<uint16_t>(total - STUN_HEADER_SIZE));
    if (fingerprint) {
        uint8_t value[kFingerprintSize];
        write_be32(value, StunCrc32(writer->out, writer->length) ^ STUN_FINGERPRINT_XOR);
        StunWriteAttribute(writer, STUN_ATTR_FINGERPRINT, value, sizeof value);
    }
    return writer->length;
}
