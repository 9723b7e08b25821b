// The XML bodies: the request that names the device, and the answer that reports the client's
// public address and port.
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <ostream>
#include <streambuf>

#include <pugixml.hpp>

#include "proto/proto.h"
#include "zep.h"

namespace {

enum : uint32_t { PORT_VALUE_MAX = 0xFFFFFFFFu };

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The base-10 conversion of a 32-bit strtoul: white space, an optional sign, digits up to the
// first other character. Overflow gives the largest value whatever the sign; a minus sign
// negates modulo 2^32.
uint32_t ParsePortValue(const char *text)
{
    while (IsSpace(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (!overflow) {
            value = value * 10 + static_cast<uint64_t>(*text - '0');
            overflow = value > PORT_VALUE_MAX;
        }
    }
    if (overflow)
        return PORT_VALUE_MAX;
    const uint32_t result = static_cast<uint32_t>(value);
    return negative ? 0u - result : result;
}

// Every failure writes its fixed message, whole, and gives the result 0.
int Failed(const char *message)
{
    ZEP_OutputDebugString(message);
    return 0;
}

// A stream buffer over a fixed array: the body is rendered without touching the heap, and a body
// that does not fit fails the stream instead of growing it.
class FixedStreamBuffer : public std::streambuf {
public:
    FixedStreamBuffer(char *begin, size_t size) { setp(begin, begin + size); }
    size_t used() const { return static_cast<size_t>(pptr() - pbase()); }
};

// A port as the report accepts it: decimal digits only, 1 to 65535.
bool ParseStrictPort(const char *text, uint16_t *port)
{
    uint32_t value = 0;
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(*text - '0');
        if (value > 0xFFFF)
            return false;
    }
    if (value == 0)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// Reads the Address and Port attributes of one element; the Address may be absent only when
// addressOptional is set, and is then left empty.
bool ReadEndpoint(const pugi::xml_node &node, bool addressOptional, NatClientAddr *endpoint,
                  bool *hasAddress)
{
    if (!node)
        return false;
    const pugi::xml_attribute port = node.attribute("Port");
    if (!port || !ParseStrictPort(port.value(), &endpoint->port))
        return false;
    const pugi::xml_attribute address = node.attribute("Address");
    *hasAddress = bool(address);
    endpoint->address[0] = '\0';
    if (!address)
        return addressOptional;
    const size_t length = strlen(address.value());
    if (length == 0 || length >= sizeof endpoint->address)
        return false;
    memcpy(endpoint->address, address.value(), length + 1);
    return true;
}

int RenderNatReq(const char *devSerial, char *dest, size_t destSize, int32_t *bodyLen)
{
    pugi::xml_document doc;
    // A failure to add the declaration or its attributes goes unreported: the body is rendered
    // from what the document holds.
    pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version").set_value("1.0");
    declaration.append_attribute("encoding").set_value("UTF-8");

    pugi::xml_node request = doc.append_child("Request");
    if (!request)
        return Failed("BuildNatReq add Request failed");
    pugi::xml_node serial = request.append_child("DevSerial");
    if (!serial)
        return Failed("BuildNatReq add DevSerial failed");
    // The text node stays even when the serial is empty, so the element is written as an
    // opening and a closing tag rather than a self-closing one.
    pugi::xml_node serialText = serial.append_child(pugi::node_pcdata);
    if (!serialText)
        return Failed("BuildNatReq add DevSerial value failed");
    serialText.set_value(devSerial);

    // Rendered into a scratch array first, so that a failure leaves the destination untouched.
    char text[NAT_MAX_BODY_SIZE];
    FixedStreamBuffer buffer(text, sizeof text);
    std::ostream stream(&buffer);
    pugi::xml_writer_stream writer(stream);
    doc.save(writer, "\t");
    // A stream that failed holds a cut body, which would carry a wrong length and digest.
    if (!stream)
        return Failed("BuildNatReq body too long");
    const size_t length = buffer.used();
    if (length >= destSize)
        return Failed("BuildNatReq body too long");

    memcpy(dest, text, length);
    dest[length] = '\0';
    *bodyLen = static_cast<int32_t>(length);
    return 1;
}

} // namespace

int BuildNatReq(const char *devSerial, char *dest, size_t destSize, int32_t *bodyLen)
{
    if (devSerial == nullptr || dest == nullptr || bodyLen == nullptr)
        return Failed("BuildNatReq param error");
    // The stream may report a failure of the standard library by exception; none may leave this
    // routine.
    try {
        return RenderNatReq(devSerial, dest, destSize, bodyLen);
    } catch (const std::exception &) {
        return Failed("BuildNatReq render failed");
    }
}

int PaserNatRsp(const char *body, NatClientAddr *clientAddr)
{
    if (body == nullptr || clientAddr == nullptr)
        return Failed("PaserNatRsp param error");

    pugi::xml_document doc;
    // A text without any element is well formed for our purpose: it fails at the lookup of
    // "Response" below, not here.
    const pugi::xml_parse_result parsed = doc.load_string(body);
    if (parsed.status != pugi::status_ok && parsed.status != pugi::status_no_document_element)
        return Failed("PaserNatRsp load string failed");

    const pugi::xml_node response = doc.child("Response");
    if (!response)
        return Failed("PaserNatRsp find Response node failed");
    const pugi::xml_node client = response.child("Client");
    if (!client)
        return Failed("PaserNatRsp find Client node failed");
    const pugi::xml_attribute address = client.attribute("Address");
    if (!address)
        return Failed("PaserNatRsp find Address node failed");
    const char *addressText = address.value();
    const size_t addressLen = strlen(addressText);
    if (addressLen >= sizeof clientAddr->address)
        return Failed("PaserNatRsp Address too long");
    memcpy(clientAddr->address, addressText, addressLen + 1);

    const pugi::xml_attribute port = client.attribute("Port");
    if (!port)
        return Failed("PaserNatRsp find Port node failed");
    clientAddr->port = static_cast<uint16_t>(ParsePortValue(port.value()));
    return 1;
}

int ParseNatAnswerInfo(const char *body, NatAnswerInfo *info)
{
    if (body == nullptr || info == nullptr)
        return 0;
    *info = NatAnswerInfo();
    try {
        pugi::xml_document doc;
        const pugi::xml_parse_result parsed = doc.load_string(body);
        if (parsed.status != pugi::status_ok)
            return 0;
        const pugi::xml_node response = doc.child("Response");
        bool clientHasAddress = false;
        if (!ReadEndpoint(response.child("Client"), false, &info->client, &clientHasAddress)) {
            // A Port read before the Address was refused stays out of the record.
            *info = NatAnswerInfo();
            return 0;
        }
        info->hasOther =
            ReadEndpoint(response.child("Other"), true, &info->other, &info->otherHasAddress);
        if (!info->hasOther) {
            info->otherHasAddress = false;
            info->other = NatClientAddr();
        }
        return 1;
    } catch (const std::exception &) {
        *info = NatAnswerInfo();
        return 0;
    }
}

int ParseNatPairAnswer(const char *body, NatPairAnswer *answer)
{
    if (body == nullptr || answer == nullptr)
        return 0;
    *answer = NatPairAnswer();
    try {
        pugi::xml_document doc;
        if (doc.load_string(body).status != pugi::status_ok)
            return 0;
        const pugi::xml_node response = doc.child("Response");
        bool hasAddress = false;
        if (!ReadEndpoint(response.child("Client"), false, &answer->client, &hasAddress))
            return 0;
        const pugi::xml_node peer = response.child("Peer");
        const char *data = peer.attribute("Data").value();
        const size_t dataLength = strlen(data);
        bool dataValid = dataLength <= NAT_PAIR_DATA_MAX;
        for (size_t i = 0; dataValid && i < dataLength; ++i)
            dataValid = NatPairDataChar(data[i]);
        const char *age = peer.attribute("Age").value();
        char *end = nullptr;
        const unsigned long ageMs = strtoul(age, &end, 10);
        const bool ageValid =
            age[0] >= '0' && age[0] <= '9' && end != nullptr && *end == '\0' && ageMs <= UINT32_MAX;
        if (dataValid && ageValid && ReadEndpoint(peer, false, &answer->peer, &hasAddress)) {
            answer->hasPeer = true;
            answer->ageMs = static_cast<uint32_t>(ageMs);
            memcpy(answer->data, data, dataLength + 1);
        } else {
            answer->peer = NatClientAddr();
        }
        return 1;
    } catch (const std::exception &) {
        *answer = NatPairAnswer();
        return 0;
    }
}
