// The answer datagram, written as literals into a caller's buffer: the server's hot path builds
// one per request, so it touches no heap and renders no document.
#include <string.h>

#include "proto/proto.h"

namespace {

constexpr char kBodyStart[] = "<Response><Client Address=\"";
constexpr char kPort[] = "\" Port=\"";
constexpr char kClientEnd[] = "\"/>";
constexpr char kOtherStart[] = "<Other Address=\"";
constexpr char kOtherPortOnly[] = "<Other Port=\"";
constexpr char kBodyEnd[] = "</Response>";
constexpr char kPeerStart[] = "<Peer Address=\"";
constexpr char kPeerAge[] = "\" Age=\"";
constexpr char kPeerData[] = "\" Data=\"";

template <size_t N> constexpr size_t Length(const char (&)[N])
{
    return N - 1;
}

static_assert(Length(kBodyStart) + Length(kPort) + Length(kClientEnd) + Length(kBodyEnd) ==
                  NAT_RSP_BODY_FIXED_SIZE,
              "the fixed size follows the body's text");
static_assert(Length(kOtherStart) + Length(kPort) + Length(kClientEnd) == NAT_RSP_OTHER_FIXED_SIZE,
              "the fixed size follows the Other element's text");

// Whether text may stand in an attribute value as it is, so that the parse gives it back.
bool IsPlainValue(const char *text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
        // test against 0x20.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '&' || c == '<')
            return false;
    }
    return true;
}

template <size_t N> char *AppendLiteral(char *dest, const char (&text)[N])
{
    // N counts the literal's terminator, which must not land inside the body.
    memcpy(dest, text, N - 1);
    return dest + N - 1;
}

char *Append(char *dest, const char *text, size_t length)
{
    memcpy(dest, text, length);
    return dest + length;
}

} // namespace

size_t BuildNatRsp(const NatRspFields &fields, bool digest, uint8_t *out, size_t limit)
{
    if (out == nullptr || fields.address == nullptr || fields.addressLength >= NAT_ADDRESS_SIZE ||
        !IsPlainValue(fields.address, fields.addressLength))
        return 0;
    const bool otherAddress = fields.other && fields.otherAddress != nullptr;
    if (otherAddress && (fields.otherAddressLength >= NAT_ADDRESS_SIZE ||
                         !IsPlainValue(fields.otherAddress, fields.otherAddressLength)))
        return 0;

    char port[NAT_DECIMAL_DIGITS_MAX];
    const size_t portLength = WriteDecimal(port, fields.port);
    char otherPort[NAT_DECIMAL_DIGITS_MAX];
    size_t otherPortLength = 0;
    size_t bodyLength = NAT_RSP_BODY_FIXED_SIZE + fields.addressLength + portLength;
    if (fields.other) {
        otherPortLength = WriteDecimal(otherPort, fields.otherPort);
        bodyLength +=
            otherPortLength + (otherAddress ? NAT_RSP_OTHER_FIXED_SIZE + fields.otherAddressLength
                                            : Length(kOtherPortOnly) + Length(kClientEnd));
    }
    char peerPort[NAT_DECIMAL_DIGITS_MAX];
    char peerAge[NAT_DECIMAL_DIGITS_MAX_32];
    size_t peerPortLength = 0, peerAgeLength = 0;
    if (fields.peer) {
        if (fields.peerAddress == nullptr || fields.peerAddressLength >= NAT_ADDRESS_SIZE ||
            !IsPlainValue(fields.peerAddress, fields.peerAddressLength) ||
            fields.peerDataLength > NAT_PAIR_DATA_MAX ||
            (fields.peerDataLength > 0 && fields.peerData == nullptr))
            return 0;
        for (size_t i = 0; i < fields.peerDataLength; ++i)
            if (!NatPairDataChar(fields.peerData[i]))
                return 0;
        peerPortLength = WriteDecimal(peerPort, fields.peerPort);
        peerAgeLength = WriteDecimal(peerAge, fields.peerAgeMs);
        bodyLength += Length(kPeerStart) + fields.peerAddressLength + Length(kPort) +
                      peerPortLength + Length(kPeerAge) + peerAgeLength + Length(kPeerData) +
                      fields.peerDataLength + Length(kClientEnd);
    }
    if (NAT_HEADER_SIZE + bodyLength > limit)
        return 0;

    memset(out, 0, NAT_HEADER_SIZE);
    write_be32(out + NAT_OFFSET_MAGIC, NAT_PROBE_MAGIC);
    write_be32(out + NAT_OFFSET_FIXED_WORD, NAT_PROBE_FIXED_WORD);
    write_be32(out + NAT_OFFSET_SEQ, fields.seqWord);
    write_be32(out + NAT_OFFSET_CMD, NAT_CMD_RSP);
    write_be32(out + NAT_OFFSET_BODY_LEN, static_cast<uint32_t>(bodyLength));

    char *body = reinterpret_cast<char *>(out + NAT_HEADER_SIZE);
    char *cursor = AppendLiteral(body, kBodyStart);
    cursor = Append(cursor, fields.address, fields.addressLength);
    cursor = AppendLiteral(cursor, kPort);
    cursor = Append(cursor, port, portLength);
    cursor = AppendLiteral(cursor, kClientEnd);
    if (fields.other) {
        if (otherAddress) {
            cursor = AppendLiteral(cursor, kOtherStart);
            cursor = Append(cursor, fields.otherAddress, fields.otherAddressLength);
            cursor = AppendLiteral(cursor, kPort);
        } else {
            cursor = AppendLiteral(cursor, kOtherPortOnly);
        }
        cursor = Append(cursor, otherPort, otherPortLength);
        cursor = AppendLiteral(cursor, kClientEnd);
    }
    if (fields.peer) {
        cursor = AppendLiteral(cursor, kPeerStart);
        cursor = Append(cursor, fields.peerAddress, fields.peerAddressLength);
        cursor = AppendLiteral(cursor, kPort);
        cursor = Append(cursor, peerPort, peerPortLength);
        cursor = AppendLiteral(cursor, kPeerAge);
        cursor = Append(cursor, peerAge, peerAgeLength);
        cursor = AppendLiteral(cursor, kPeerData);
        if (fields.peerDataLength > 0)
            cursor = Append(cursor, fields.peerData, fields.peerDataLength);
        cursor = AppendLiteral(cursor, kClientEnd);
    }
    AppendLiteral(cursor, kBodyEnd);

    size_t length = NAT_HEADER_SIZE + bodyLength;
    // Clients read nothing after the XML element, so the trailer goes only where it still fits.
    if (digest && length + NAT_DIGEST_TEXT_SIZE <= limit) {
        AppendBodyDigest(body, out + length, static_cast<int32_t>(bodyLength));
        length += NAT_DIGEST_TEXT_SIZE;
    }
    return length;
}
