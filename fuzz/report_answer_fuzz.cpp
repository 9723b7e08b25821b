// The behaviour report's reading of an answer body: ParseNatAnswerInfo on arbitrary text, as the
// exchange hands it a received body (everything up to the first zero byte), then the mapped
// endpoint the exchange makes of the Client element. Besides crashes and out-of-bounds reads,
// checks what a successful parse wrote against the attributes that the XML library finds: ports
// of 1 to 65535 written in decimal digits, addresses of 1 to 63 characters with their NUL, an
// Other element only with a valid Port, and a failed parse that leaves the record all zero.
#include <string.h>
#include <sys/socket.h>

#include <string>

#include <pugixml.hpp>

#include "fuzz_support.h"
#include "report/report.h"

namespace {

bool Empty(const NatClientAddr &endpoint)
{
    const NatClientAddr zero = NatClientAddr();
    return endpoint.port == 0 && memcmp(endpoint.address, zero.address, sizeof zero.address) == 0;
}

bool AllZero(const NatAnswerInfo &info)
{
    return Empty(info.client) && !info.hasOther && !info.otherHasAddress && Empty(info.other);
}

// The value of a Port attribute as the report must read it: 1 to 65535 in decimal digits only.
bool ReferencePort(const char *text, uint16_t *port)
{
    unsigned long value = 0;
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(*text - '0');
        if (value > 0xFFFF)
            return false;
    }
    *port = static_cast<uint16_t>(value);
    return value != 0;
}

void CheckEndpoint(const NatClientAddr &endpoint, const pugi::xml_node &node, bool hasAddress)
{
    FUZZ_CHECK(memchr(endpoint.address, '\0', sizeof endpoint.address) != nullptr);
    uint16_t port = 0;
    FUZZ_CHECK(ReferencePort(node.attribute("Port").value(), &port));
    FUZZ_CHECK(endpoint.port == port);
    if (hasAddress) {
        const char *address = node.attribute("Address").value();
        FUZZ_CHECK(address[0] != '\0' && strlen(address) < sizeof endpoint.address);
        FUZZ_CHECK(strcmp(endpoint.address, address) == 0);
    }
}

// The mapped endpoint: known only for a numeric address of the exchange's family, and then its
// text reads back as the same endpoint.
void CheckMapped(const NatClientAddr &client, int family)
{
    const NatReportEndpoint mapped = ReportEndpointFromText(family, client.address, client.port);
    if (!mapped.known) {
        FUZZ_CHECK(mapped.port == 0 && mapped.address[0] == '\0');
        return;
    }
    FUZZ_CHECK(ReportNumericFamily(client.address) == family);
    FUZZ_CHECK(mapped.port == client.port);
    FUZZ_CHECK(memchr(mapped.address, '\0', sizeof mapped.address) != nullptr);
    const NatReportEndpoint again = ReportEndpointFromText(family, mapped.address, mapped.port);
    FUZZ_CHECK(again.known && ReportSameEndpoint(again, mapped));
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
    NatAnswerInfo info;
    memset(&info, 0x5A, sizeof info);
    const int result = ParseNatAnswerInfo(text.c_str(), &info);
    FUZZ_CHECK(result == 0 || result == 1);
    if (result == 0) {
        FUZZ_CHECK(AllZero(info));
        return 0;
    }

    pugi::xml_document doc;
    FUZZ_CHECK(doc.load_string(text.c_str()).status == pugi::status_ok);
    const pugi::xml_node response = doc.child("Response");
    CheckEndpoint(info.client, response.child("Client"), true);
    if (info.hasOther) {
        CheckEndpoint(info.other, response.child("Other"), info.otherHasAddress);
    } else {
        FUZZ_CHECK(!info.otherHasAddress);
        FUZZ_CHECK(Empty(info.other));
    }
    CheckMapped(info.client, AF_INET);
    CheckMapped(info.client, AF_INET6);
    return 0;
}
