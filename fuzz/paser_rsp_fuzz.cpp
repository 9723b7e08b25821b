// PaserNatRsp on arbitrary text, as the exchange hands it a received body: everything up to the
// first zero byte. Besides crashes and out-of-bounds reads, checks what a successful parse wrote
// against the attributes that the XML library finds, and the port against the C library's
// conversion.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <pugixml.hpp>

#include "fuzz_support.h"
#include "proto/proto.h"

namespace {

enum : uint16_t { kPortBefore = 0xBEEF };
const char kAddressBefore[] = "203.0.113.77";
enum : unsigned long long { kPortValueMax = 0xFFFFFFFFull };

// The base-10 strtoul of a 32-bit C library, built on the host's 64-bit one: an overflowing
// magnitude gives the largest value whatever the sign; a minus sign negates modulo 2^32.
uint32_t ReferencePort(const char *text)
{
    while (isspace(static_cast<unsigned char>(*text)))
        ++text;
    const bool negative = *text == '-';
    if (*text == '+' || *text == '-')
        ++text;
    if (!isdigit(static_cast<unsigned char>(*text)))
        return 0;
    errno = 0;
    const unsigned long long magnitude = strtoull(text, nullptr, 10);
    if (errno == ERANGE || magnitude > kPortValueMax)
        return static_cast<uint32_t>(kPortValueMax);
    const uint32_t value = static_cast<uint32_t>(magnitude);
    return negative ? 0u - value : value;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSilenceDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    NatClientAddr record;
    memset(&record, 0x5A, sizeof record);
    memcpy(record.address, kAddressBefore, sizeof kAddressBefore);
    record.port = kPortBefore;

    const int result = PaserNatRsp(text.c_str(), &record);
    FUZZ_CHECK(result == 0 || result == 1);
    FUZZ_CHECK(memchr(record.address, '\0', sizeof record.address) != nullptr);
    if (result == 0) {
        // Only a missing Port leaves something behind, and then only the address.
        FUZZ_CHECK(record.port == kPortBefore);
        return 0;
    }

    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_string(text.c_str());
    FUZZ_CHECK(parsed.status == pugi::status_ok);
    const pugi::xml_node client = doc.child("Response").child("Client");
    const pugi::xml_attribute address = client.attribute("Address");
    const pugi::xml_attribute port = client.attribute("Port");
    FUZZ_CHECK(address && port);
    FUZZ_CHECK(strcmp(record.address, address.value()) == 0);
    FUZZ_CHECK(record.port == static_cast<uint16_t>(ReferencePort(port.value())));
    return 0;
}
