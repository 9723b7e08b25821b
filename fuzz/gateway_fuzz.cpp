// The readers of what the gateway queries take from the local network, where any host may send
// anything: SSDP answers, HTTP answers of the description and control exchanges, the URLs these
// name, NAT-PMP answers and lines of the routing table. The first byte picks the reader (its low
// seven bits) and, for HTTP, whether the peer closed (its high bit); the rest is its input. Besides
// crashes and out-of-bounds reads, checks that what a reader accepted lies within its input and its
// buffer.
#include <string.h>
#include <strings.h>

#include <string>

#include "fuzz_support.h"
#include "report/layers.h"

namespace {

enum Reader { kSsdp, kHttp, kUrl, kNatPmp, kRoute, kReaders };

const char kSearchType[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

void CheckSsdp(const std::string &input)
{
    char location[64];
    memset(location, 'x', sizeof location);
    if (!NatLayersParseSsdpAnswer(input.data(), input.size(), kSearchType, location,
                                  sizeof location))
        return;
    const void *end = memchr(location, '\0', sizeof location);
    FUZZ_CHECK(end != nullptr);
    FUZZ_CHECK(strncasecmp(location, "http://", 7) == 0);
    FUZZ_CHECK(input.find(location) != std::string::npos);
}

void CheckHttp(const std::string &input, bool closed)
{
    // The buffer is the input's size and, in half the runs, room to spare.
    for (const size_t capacity : {input.size(), input.size() + 64}) {
        size_t offset = 0, length = 0;
        const NatHttpAnswer answer = NatLayersParseHttpAnswer(input.data(), input.size(), capacity,
                                                              closed, &offset, &length);
        FUZZ_CHECK(answer == NAT_HTTP_INCOMPLETE || answer == NAT_HTTP_COMPLETE ||
                   answer == NAT_HTTP_REFUSED);
        if (answer != NAT_HTTP_COMPLETE) {
            FUZZ_CHECK(offset == 0 && length == 0);
            continue;
        }
        FUZZ_CHECK(offset <= input.size() && length <= input.size() - offset);
        FUZZ_CHECK(strncasecmp(input.c_str(), "http/1.", 7) == 0 &&
                   input.compare(8, 4, " 200") == 0);
    }
}

void CheckUrl(const std::string &input)
{
    NatHttpUrl url;
    memset(&url, 0x5A, sizeof url);
    if (!NatLayersParseHttpUrl(input.c_str(), &url))
        return;
    FUZZ_CHECK(memchr(url.path, '\0', sizeof url.path) != nullptr);
    FUZZ_CHECK(url.path[0] == '/');
    FUZZ_CHECK(url.port != 0);
    FUZZ_CHECK(strncasecmp(input.c_str(), "http://", 7) == 0);
}

void CheckNatPmp(const std::string &input)
{
    uint32_t address = 1;
    const NatPmpAnswer answer = NatLayersParseNatPmpAnswer(
        reinterpret_cast<const uint8_t *>(input.data()), input.size(), &address);
    FUZZ_CHECK(answer == NATPMP_ANSWER_ADDRESS || address == 0);
    if (answer != NATPMP_ANSWER_INVALID) {
        FUZZ_CHECK(input.size() >= 8 && input.size() <= 12);
        FUZZ_CHECK(input[0] == 0 && static_cast<uint8_t>(input[1]) == 128);
    }
    if (answer == NATPMP_ANSWER_ADDRESS)
        FUZZ_CHECK(input.size() == 12 && input[2] == 0 && input[3] == 0);
}

void CheckRoute(const std::string &input)
{
    uint32_t gateway = 0, metric = 0;
    if (NatLayersParseRouteLine(input.c_str(), &gateway, &metric))
        FUZZ_CHECK(gateway != 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSilenceDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The text readers see a copy that ends at the first zero byte, as the callers' strings do;
    // the datagram readers see every byte.
    const std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string text = bytes.substr(0, bytes.find('\0'));
    switch ((data[0] & 0x7F) % kReaders) {
    case kSsdp:
        CheckSsdp(bytes);
        break;
    case kHttp:
        CheckHttp(bytes, (data[0] & 0x80) != 0);
        break;
    case kUrl:
        CheckUrl(text);
        break;
    case kNatPmp:
        CheckNatPmp(bytes);
        break;
    default:
        CheckRoute(text);
        break;
    }
    return 0;
}
