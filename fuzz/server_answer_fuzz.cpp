// natprobed's answer path on any datagram from any source: NatdHandleDatagram with its counters,
// and the counters' text. The input opens with a control byte, the source's address and port and
// a clock reading; the rest is the datagram. Two control bits repair the body length and the
// digest trailer, so that mutated requests also get past those checks and reach the answer; the
// clock's bit 28 turns the answer digest off.
//
// Checks: a datagram gets an answer exactly when it is a well-formed request; the answer is no
// larger than the request, comes from the socket that its command asks for (the receiving one for
// map, map-info and answer-to-port), goes to the source's own address (the interface can name
// nothing else) at the source's port, or at the port that an answer-to-port request names, echoes
// the seq word, reports the source as the library reads it, and in a map-info answer names the
// other address and port of the receiving socket; it carries a trailer only with the digest on;
// every datagram moves exactly one counter; the memo of the last digest checked never changes a
// verdict.
//
// STUN (on unless the clock's bit 27 is set; bit 26 caps the amplification at 1.5, bits 25 and 24
// repair the length field and a trailing FINGERPRINT): a datagram StunIdentify takes for STUN
// never reaches the probe checks; it gets an answer only when it is a well-formed Binding request
// that the server can answer (no change of address without the alternate); the answer is a
// well-formed success or 420 with the request's transaction, from the socket CHANGE-REQUEST asks
// for, to the source's address at its port or RESPONSE-PORT's, within the request's size when it
// is padded and within the cap; it reports the source, names the diagonal socket as its other
// address and the answering socket as its origin, carries FINGERPRINT only when the request did.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

#include <pugixml.hpp>

#include "answer.h"
#include "fuzz_support.h"
#include "rate_limit.h"
#include "rendezvous.h"

namespace {

enum : uint8_t {
    kFixBodyLength = 1 << 0,
    kFixDigest = 1 << 1,
    kSocketShift = 2, // two bits: the socket that received the datagram
    kHaveAlternate = 1 << 4,
    kIpv6Source = 1 << 5,
    kRateLimited = 1 << 6,
    kOtherFamily = 1 << 7, // a source that is neither IPv4 nor IPv6
};

enum : size_t {
    kSourceAddressSize = 16,
    kPreambleSize = 1 + kSourceAddressSize + 2 + 4,
    kCounterTextMax = 300,
};

enum : uint32_t {
    kLimiterRate = 3,
    kLimiterSeed = 0x5EED,
    kNoAnswerDigest = 1u << 28,
    kStunOff = 1u << 27,
    kStunCapped = 1u << 26,
    kStunFixLength = 1u << 25,
    kStunFixFingerprint = 1u << 24,
    kStunCap = 150, // hundredths
};
enum : uint16_t { kServerPort = 3478, kServerOtherPort = 3479 };

// The server's addresses, in the source's family.
const char *const kServerAddresses[2][2] = {{"203.0.113.10", "203.0.113.11"},
                                            {"2001:db8::10", "2001:db8::11"}};

struct Input {
    uint8_t control;
    sockaddr_storage source;
    uint32_t nowMs;
    std::vector<uint8_t> datagram;
};

Input ReadInput(const uint8_t *data, size_t size)
{
    Input input = {};
    input.control = data[0];
    const uint8_t *address = data + 1;
    const uint16_t port = static_cast<uint16_t>(data[17] << 8 | data[18]);
    input.nowMs = static_cast<uint32_t>(data[19]) << 24 | static_cast<uint32_t>(data[20]) << 16 |
                  static_cast<uint32_t>(data[21]) << 8 | data[22];
    if (input.control & kOtherFamily) {
        input.source.ss_family = AF_UNIX;
    } else if (input.control & kIpv6Source) {
        sockaddr_in6 v6 = {};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        memcpy(&v6.sin6_addr, address, sizeof v6.sin6_addr);
        memcpy(&input.source, &v6, sizeof v6);
    } else {
        sockaddr_in v4 = {};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        memcpy(&v4.sin_addr, address, sizeof v4.sin_addr);
        memcpy(&input.source, &v4, sizeof v4);
    }
    input.datagram.assign(data + kPreambleSize, data + size);

    std::vector<uint8_t> &d = input.datagram;
    if ((input.nowMs & kStunFixLength) && d.size() >= STUN_HEADER_SIZE && d.size() < 0x10000)
        write_be16(d.data() + 2, static_cast<uint16_t>(d.size() - STUN_HEADER_SIZE));
    uint32_t fingerprintHeader = 0;
    if ((input.nowMs & kStunFixFingerprint) && d.size() >= STUN_HEADER_SIZE + 8 &&
        read_be32(WireCursor{d.data(), d.size()}, d.size() - 8, &fingerprintHeader) &&
        fingerprintHeader == (uint32_t(STUN_ATTR_FINGERPRINT) << 16 | 4))
        write_be32(d.data() + d.size() - 4,
                   StunCrc32(d.data(), d.size() - 8) ^ STUN_FINGERPRINT_XOR);
    if (d.size() >= NAT_HEADER_SIZE + NAT_DIGEST_TEXT_SIZE) {
        const size_t bodyLength = d.size() - NAT_HEADER_SIZE - NAT_DIGEST_TEXT_SIZE;
        if (input.control & kFixBodyLength)
            write_be32(d.data() + NAT_OFFSET_BODY_LEN, static_cast<uint32_t>(bodyLength));
        if (input.control & kFixDigest)
            AppendBodyDigest(d.data() + NAT_HEADER_SIZE, d.data() + NAT_HEADER_SIZE + bodyLength,
                             static_cast<int32_t>(bodyLength));
    }
    return input;
}

uint32_t Word(const std::vector<uint8_t> &bytes, size_t offset)
{
    uint32_t value = 0;
    FUZZ_CHECK(read_be32(WireCursor{bytes.data(), bytes.size()}, offset, &value));
    return value;
}

bool IsPairCommand(uint32_t cmd)
{
    return cmd == NAT_CMD_PAIR_REGISTER_REQ || cmd == NAT_CMD_PAIR_FETCH_REQ;
}

bool IsRequestCommand(uint32_t cmd)
{
    return cmd == NAT_CMD_MAP_REQ || cmd == NAT_CMD_CHANGE_IP_PORT_REQ ||
           cmd == NAT_CMD_CHANGE_PORT_REQ || cmd == NAT_CMD_MAP_INFO_REQ ||
           cmd == NAT_CMD_ANSWER_TO_PORT_REQ || IsPairCommand(cmd);
}

// A pair request's session words are not both 0 and, for a registration, the body up to its
// first white space is at most NAT_PAIR_DATA_MAX allowed characters.
bool IsWellFormedPair(const std::vector<uint8_t> &d)
{
    const uint32_t cmd = Word(d, NAT_OFFSET_CMD);
    if (!IsPairCommand(cmd))
        return true;
    if (Word(d, NAT_OFFSET_SESSION_HIGH) == 0 && Word(d, NAT_OFFSET_SESSION_LOW) == 0)
        return false;
    if (cmd == NAT_CMD_PAIR_FETCH_REQ)
        return true;
    size_t length = 0;
    for (size_t i = NAT_HEADER_SIZE; i < d.size() - NAT_DIGEST_TEXT_SIZE; ++i, ++length) {
        const char c = static_cast<char>(d[i]);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            break;
        if (!NatPairDataChar(c))
            return false;
    }
    return length <= NAT_PAIR_DATA_MAX;
}

// Whether the word after seq is what an answer-to-port request needs: a port from 1 to 65535.
bool IsAnswerPort(uint32_t word)
{
    return word >= 1 && word <= 0xFFFF;
}

// Whether the trailer of the body's length bytes is the body's digest in lowercase hexadecimal.
bool DigestMatches(const uint8_t *body, size_t bodyLength, const uint8_t *trailer)
{
    uint8_t expected[NAT_DIGEST_TEXT_SIZE];
    FUZZ_CHECK(AppendBodyDigest(body, expected, static_cast<int32_t>(bodyLength)) == 1);
    return memcmp(expected, trailer, NAT_DIGEST_TEXT_SIZE) == 0;
}

// What a well-formed request is, from the wire format alone.
bool IsWellFormedRequest(const std::vector<uint8_t> &d)
{
    if (d.size() < NAT_HEADER_SIZE + NAT_DIGEST_TEXT_SIZE || d.size() > NAT_PACKET_SIZE)
        return false;
    const size_t bodyLength = d.size() - NAT_HEADER_SIZE - NAT_DIGEST_TEXT_SIZE;
    return Word(d, NAT_OFFSET_MAGIC) == NAT_PROBE_MAGIC &&
           Word(d, NAT_OFFSET_FIXED_WORD) == NAT_PROBE_FIXED_WORD &&
           Word(d, NAT_OFFSET_BODY_LEN) == bodyLength &&
           IsRequestCommand(Word(d, NAT_OFFSET_CMD)) &&
           (Word(d, NAT_OFFSET_CMD) != NAT_CMD_ANSWER_TO_PORT_REQ ||
            IsAnswerPort(Word(d, NAT_OFFSET_ANSWER_PORT))) &&
           IsWellFormedPair(d) &&
           DigestMatches(d.data() + NAT_HEADER_SIZE, bodyLength,
                         d.data() + NAT_HEADER_SIZE + bodyLength);
}

int ExpectedAnswerSocket(uint32_t cmd, int on, bool haveAlternate)
{
    if (cmd == NAT_CMD_MAP_REQ || cmd == NAT_CMD_MAP_INFO_REQ ||
        cmd == NAT_CMD_ANSWER_TO_PORT_REQ || IsPairCommand(cmd))
        return on;
    if (cmd == NAT_CMD_CHANGE_PORT_REQ)
        return on ^ NATD_SOCKET_OTHER_PORT;
    // The diagonal: the other address and the other port.
    return haveAlternate ? NATD_SOCKETS - 1 - on : -1;
}

// The source's numeric text and port as inet_ntop gives them.
std::string SourceText(const sockaddr_storage &source, uint16_t *port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (source.ss_family == AF_INET6) {
        sockaddr_in6 v6;
        memcpy(&v6, &source, sizeof v6);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        *port = ntohs(v6.sin6_port);
    } else {
        sockaddr_in v4;
        memcpy(&v4, &source, sizeof v4);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        *port = ntohs(v4.sin_port);
    }
    return text;
}

void CheckAnswer(const Input &input, const std::vector<uint8_t> &answer, int on, bool haveAlternate,
                 uint16_t answerPort)
{
    const std::vector<uint8_t> &request = input.datagram;
    FUZZ_CHECK(answer.size() <= request.size() && answer.size() <= NATD_ANSWER_MAX);
    FUZZ_CHECK(answer.size() >= NAT_HEADER_SIZE);
    FUZZ_CHECK(Word(answer, NAT_OFFSET_MAGIC) == NAT_PROBE_MAGIC);
    FUZZ_CHECK(Word(answer, NAT_OFFSET_FIXED_WORD) == NAT_PROBE_FIXED_WORD);
    FUZZ_CHECK(Word(answer, NAT_OFFSET_SEQ) == Word(request, NAT_OFFSET_SEQ));
    FUZZ_CHECK(Word(answer, NAT_OFFSET_CMD) == NAT_CMD_RSP);

    const size_t bodyLength = Word(answer, NAT_OFFSET_BODY_LEN);
    const size_t withTrailer = NAT_HEADER_SIZE + bodyLength + NAT_DIGEST_TEXT_SIZE;
    FUZZ_CHECK(answer.size() == NAT_HEADER_SIZE + bodyLength || answer.size() == withTrailer);
    const uint8_t *body = answer.data() + NAT_HEADER_SIZE;
    if (answer.size() == withTrailer)
        FUZZ_CHECK((input.nowMs & kNoAnswerDigest) == 0 &&
                   DigestMatches(body, bodyLength, body + bodyLength));

    // The body, read as the library reads it, reports the source.
    const std::string text(reinterpret_cast<const char *>(body), bodyLength);
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    NatClientAddr reported = {};
    FUZZ_CHECK(PaserNatRsp(text.c_str(), &reported) == 1);
    uint16_t port = 0;
    const std::string address = SourceText(input.source, &port);
    FUZZ_CHECK(address == reported.address);
    FUZZ_CHECK(port == reported.port);
    const uint32_t cmd = Word(request, NAT_OFFSET_CMD);
    FUZZ_CHECK(answerPort ==
               (cmd == NAT_CMD_ANSWER_TO_PORT_REQ ? Word(request, NAT_OFFSET_ANSWER_PORT) : port));

    // Only a map-info answer names the other address and port of the socket it leaves from.
    pugi::xml_document doc;
    FUZZ_CHECK(doc.load_string(text.c_str()));
    const pugi::xml_node other = doc.child("Response").child("Other");
    FUZZ_CHECK(bool(other) == (cmd == NAT_CMD_MAP_INFO_REQ));
    if (other) {
        const char *const *addresses = kServerAddresses[input.source.ss_family == AF_INET6];
        const int otherAddress = (on & NATD_SOCKET_OTHER_ADDRESS) ? 0 : 1;
        // Without the alternate address only a socket on it (which the server then lacks) has an
        // other address to name.
        const bool named = otherAddress == 0 || haveAlternate;
        const pugi::xml_attribute otherText = other.attribute("Address");
        FUZZ_CHECK(bool(otherText) == named);
        if (named)
            FUZZ_CHECK(strcmp(otherText.value(), addresses[otherAddress]) == 0);
        FUZZ_CHECK(other.attribute("Port").as_uint() ==
                   ((on & NATD_SOCKET_OTHER_PORT) ? kServerPort : kServerOtherPort));
    }
}

uint64_t Sum(const uint64_t *values, size_t count)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += values[i];
    return sum;
}

bool SameAddress(const StunAddress &a, const StunAddress &b)
{
    const size_t size = a.family == STUN_FAMILY_IPV6 ? 16 : 4;
    return a.family == b.family && a.port == b.port && memcmp(a.address, b.address, size) == 0;
}

StunAddress ServerSocket(const char *const *addresses, int k)
{
    StunAddress address = {};
    const char *text = addresses[(k & NATD_SOCKET_OTHER_ADDRESS) ? 1 : 0];
    const bool v6 = strchr(text, ':') != nullptr;
    address.family = v6 ? STUN_FAMILY_IPV6 : STUN_FAMILY_IPV4;
    inet_pton(v6 ? AF_INET6 : AF_INET, text, address.address);
    address.port = (k & NATD_SOCKET_OTHER_PORT) ? kServerOtherPort : kServerPort;
    return address;
}

// The checks of a datagram taken for STUN; before and after are the counters around it.
void CheckStun(const Input &input, const NatdContext &context, const std::vector<uint8_t> &answer,
               int on, int answerOn, uint16_t answerPort, const NatdCounters &before,
               const NatdCounters &after)
{
    const std::vector<uint8_t> &d = input.datagram;
    const uint64_t invalid = Sum(after.stunInvalid, NATD_STUN_INVALID_KINDS) -
                             Sum(before.stunInvalid, NATD_STUN_INVALID_KINDS);
    const uint64_t requests =
        Sum(after.stunRequests, NATD_STUN_KINDS) - Sum(before.stunRequests, NATD_STUN_KINDS);
    const uint64_t unanswered = (after.noAlternate - before.noAlternate) +
                                (after.tooLarge - before.tooLarge) +
                                (after.rateLimited - before.rateLimited);
    FUZZ_CHECK(Sum(after.invalid, NATD_INVALID_KINDS) == Sum(before.invalid, NATD_INVALID_KINDS));
    FUZZ_CHECK(Sum(after.requests, NATD_COMMANDS) == Sum(before.requests, NATD_COMMANDS));
    StunMessage request;
    const bool valid = d.size() <= NATD_STUN_REQUEST_MAX &&
                       StunParse(d.data(), d.size(), &request) == STUN_PARSE_OK &&
                       request.type == STUN_BINDING_REQUEST;
    if (!valid) {
        FUZZ_CHECK(answer.empty() && invalid == 1 && requests == 0 && unanswered == 0);
        return;
    }
    FUZZ_CHECK(invalid == 0 && requests == 1 && unanswered <= 1);
    FUZZ_CHECK(answer.empty() == (unanswered == 1));
    FUZZ_CHECK((after.stunAnswered - before.stunAnswered) == (answer.empty() ? 0u : 1u));
    const bool error = request.notUnderstoodCount > 0;
    const bool changeIp = !error && (request.changeRequest & STUN_CHANGE_IP) != 0;
    if (changeIp && !context.haveAlternate)
        FUZZ_CHECK(answer.empty() && after.noAlternate == before.noAlternate + 1);
    if (answer.empty()) {
        if (context.rateLimiter == nullptr && (input.control & kOtherFamily) == 0 &&
            !(changeIp && !context.haveAlternate))
            FUZZ_CHECK(context.stunMaxAmplification != 0 ||
                       (request.present & STUN_HAS_PADDING) != 0);
        return;
    }
    FUZZ_CHECK(answer.size() <= NATD_STUN_ANSWER_MAX);
    if (request.present & STUN_HAS_PADDING)
        FUZZ_CHECK(answer.size() <= d.size());
    else
        FUZZ_CHECK(answer.size() <= STUN_HEADER_SIZE + 3 * STUN_IPV6_ADDRESS_ATTRIBUTE_SIZE +
                                        STUN_FINGERPRINT_ATTRIBUTE_SIZE);
    if (context.stunMaxAmplification != 0)
        FUZZ_CHECK(answer.size() * 100 <= d.size() * context.stunMaxAmplification);

    StunMessage parsed;
    FUZZ_CHECK(StunParse(answer.data(), answer.size(), &parsed) == STUN_PARSE_OK);
    FUZZ_CHECK(memcmp(parsed.transaction, request.transaction, STUN_TRANSACTION_SIZE) == 0);
    FUZZ_CHECK(parsed.type == (error ? STUN_BINDING_ERROR : STUN_BINDING_SUCCESS));
    // Only a limit below the kind's own size drops optional attributes.
    const bool limited =
        context.stunMaxAmplification != 0 || (request.present & STUN_HAS_PADDING) != 0;
    if (!(request.present & STUN_HAS_FINGERPRINT))
        FUZZ_CHECK(!(parsed.present & STUN_HAS_FINGERPRINT));
    else if (!limited)
        FUZZ_CHECK(parsed.present & STUN_HAS_FINGERPRINT);
    int expectedOn = on;
    if (changeIp)
        expectedOn ^= NATD_SOCKET_OTHER_ADDRESS;
    if (!error && (request.changeRequest & STUN_CHANGE_PORT) != 0)
        expectedOn ^= NATD_SOCKET_OTHER_PORT;
    FUZZ_CHECK(answerOn == expectedOn);
    uint16_t sourcePort = 0;
    SourceText(input.source, &sourcePort);
    FUZZ_CHECK(
        answerPort ==
        (!error && (request.present & STUN_HAS_RESPONSE_PORT) ? request.responsePort : sourcePort));
    if (error) {
        FUZZ_CHECK(parsed.errorCode == STUN_ERROR_UNKNOWN_ATTRIBUTE);
        const size_t listed = request.notUnderstoodCount < STUN_MAX_LISTED
                                  ? request.notUnderstoodCount
                                  : size_t(STUN_MAX_LISTED);
        FUZZ_CHECK(parsed.unknownAttributeCount == listed);
        FUZZ_CHECK(memcmp(parsed.unknownAttributes, request.notUnderstood, 2 * listed) == 0);
        return;
    }
    StunAddress client = {};
    if (input.source.ss_family == AF_INET6) {
        sockaddr_in6 v6;
        memcpy(&v6, &input.source, sizeof v6);
        client.family = STUN_FAMILY_IPV6;
        memcpy(client.address, &v6.sin6_addr, 16);
    } else {
        sockaddr_in v4;
        memcpy(&v4, &input.source, sizeof v4);
        client.family = STUN_FAMILY_IPV4;
        memcpy(client.address, &v4.sin_addr, 4);
    }
    client.port = sourcePort;
    const char *const *addresses = kServerAddresses[input.source.ss_family == AF_INET6];
    if (request.classic) {
        FUZZ_CHECK((parsed.present & (STUN_HAS_MAPPED_ADDRESS | STUN_HAS_XOR_MAPPED_ADDRESS |
                                      STUN_HAS_OTHER_ADDRESS | STUN_HAS_RESPONSE_ORIGIN)) ==
                   STUN_HAS_MAPPED_ADDRESS);
        FUZZ_CHECK(SameAddress(parsed.mappedAddress, client));
    } else {
        FUZZ_CHECK((parsed.present & (STUN_HAS_MAPPED_ADDRESS | STUN_HAS_XOR_MAPPED_ADDRESS |
                                      STUN_HAS_CHANGED_ADDRESS)) == STUN_HAS_XOR_MAPPED_ADDRESS);
        FUZZ_CHECK(SameAddress(parsed.xorMappedAddress, client));
    }
    const uint32_t fiveSeventyEighty =
        STUN_HAS_OTHER_ADDRESS | STUN_HAS_RESPONSE_ORIGIN | STUN_HAS_CHANGED_ADDRESS;
    if (!context.haveAlternate)
        FUZZ_CHECK((parsed.present & fiveSeventyEighty) == 0);
    else if (!limited)
        FUZZ_CHECK((parsed.present & fiveSeventyEighty) ==
                   (request.classic ? uint32_t(STUN_HAS_CHANGED_ADDRESS)
                                    : uint32_t(STUN_HAS_OTHER_ADDRESS | STUN_HAS_RESPONSE_ORIGIN)));
    const StunAddress diagonal = ServerSocket(addresses, NATD_SOCKETS - 1 - on);
    if (parsed.present & STUN_HAS_OTHER_ADDRESS)
        FUZZ_CHECK(SameAddress(parsed.otherAddress, diagonal));
    if (parsed.present & STUN_HAS_CHANGED_ADDRESS)
        FUZZ_CHECK(SameAddress(parsed.changedAddress, diagonal));
    if (parsed.present & STUN_HAS_RESPONSE_ORIGIN)
        FUZZ_CHECK(SameAddress(parsed.responseOrigin, ServerSocket(addresses, answerOn)));
}

// Counters that start from large values, so that their text is long and the sums wrap nowhere.
NatdCounters StartingCounters(uint32_t seed)
{
    NatdCounters counters = {};
    uint64_t *words = reinterpret_cast<uint64_t *>(&counters);
    static_assert(sizeof counters % sizeof(uint64_t) == 0, "the counters are 64-bit words");
    for (size_t i = 0; i < sizeof counters / sizeof(uint64_t); ++i)
        words[i] = (uint64_t(seed) * (i + 1) * 0x9E3779B97F4A7C15ull) >> 8;
    return counters;
}

void CheckCounterText(const NatdCounters &counters, size_t size)
{
    std::vector<char> text(size + 1, '\x7F');
    const size_t length = NatdFormatCounters(counters, text.data(), size);
    FUZZ_CHECK(text[size] == '\x7F');
    if (size == 0) {
        FUZZ_CHECK(length == 0);
        return;
    }
    FUZZ_CHECK(length < size && text[length] == '\0' && strlen(text.data()) == length);
}

// The digest memo must never change a verdict. It is primed with a request whose body differs
// from the datagram's in one bit (picked by the clock bytes) and carries its right digest; then
// the datagram is checked twice, the second time with its own body remembered. Both verdicts are
// those of the check without a memo.
void CheckDigestMemo(const Input &input)
{
    const std::vector<uint8_t> &d = input.datagram;
    NatdRequest expectedRequest = {};
    const int expected = NatdCheckRequest(d.data(), d.size(), &expectedRequest);
    NatdDigestMemo memo = {};
    NatdRequest request = {};
    if (d.size() > NAT_HEADER_SIZE + NAT_DIGEST_TEXT_SIZE && d.size() <= NAT_PACKET_SIZE) {
        const size_t bodyLength = d.size() - NAT_HEADER_SIZE - NAT_DIGEST_TEXT_SIZE;
        std::vector<uint8_t> other = d;
        uint8_t *body = other.data() + NAT_HEADER_SIZE;
        body[input.nowMs % bodyLength] ^= static_cast<uint8_t>(1u << (input.nowMs >> 29));
        write_be32(other.data() + NAT_OFFSET_MAGIC, NAT_PROBE_MAGIC);
        write_be32(other.data() + NAT_OFFSET_FIXED_WORD, NAT_PROBE_FIXED_WORD);
        write_be32(other.data() + NAT_OFFSET_BODY_LEN, static_cast<uint32_t>(bodyLength));
        AppendBodyDigest(body, body + bodyLength, static_cast<int32_t>(bodyLength));
        NatdCheckRequest(other.data(), other.size(), &request, &memo);
    }
    for (int pass = 0; pass < 2; ++pass) {
        request = {};
        FUZZ_CHECK(NatdCheckRequest(d.data(), d.size(), &request, &memo) == expected);
        if (expected == NATD_VALID)
            FUZZ_CHECK(request.seqWord == expectedRequest.seqWord &&
                       request.cmd == expectedRequest.cmd);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSilenceDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kPreambleSize)
        return 0;
    static NatdRateLimiter limiter(kLimiterRate, NatdRateLimiter::DEFAULT_IPV6_PREFIX,
                                   kLimiterSeed);
    const Input input = ReadInput(data, size);
    const int on = (input.control >> kSocketShift) & (NATD_SOCKETS - 1);
    const bool haveAlternate = (input.control & kHaveAlternate) != 0;
    NatdDigestMemo memo = {};
    // A table of its own for every input, so that each registration creates its session and is
    // answered as a map request is.
    NatdRendezvous rendezvous(0x5eed);
    const char *const *addresses = kServerAddresses[input.source.ss_family == AF_INET6];
    NatdEndpoints endpoints;
    NatdSetEndpoints(&endpoints, addresses[0], haveAlternate ? addresses[1] : nullptr, kServerPort,
                     kServerOtherPort);
    const NatdContext context = {haveAlternate,
                                 (input.control & kRateLimited) ? &limiter : nullptr,
                                 input.nowMs,
                                 &memo,
                                 &endpoints,
                                 (input.nowMs & kNoAnswerDigest) == 0,
                                 (input.nowMs & kStunOff) == 0,
                                 (input.nowMs & kStunCapped) ? uint32_t(kStunCap) : 0,
                                 &rendezvous};

    const NatdCounters before = StartingCounters(input.nowMs);
    NatdCounters after = before;
    std::vector<uint8_t> out(NATD_OUT_SIZE);
    int answerOn = -1;
    uint16_t answerPort = 0;
    const size_t answerLength =
        NatdHandleDatagram(context, input.datagram.data(), input.datagram.size(), on, &input.source,
                           out.data(), &answerOn, &answerPort, &after);
    FUZZ_CHECK(answerLength <= NATD_OUT_SIZE);
    out.resize(answerLength);
    FUZZ_CHECK(after.answers == before.answers && after.sendFailed == before.sendFailed);
    if (context.stun && StunIdentify(input.datagram.data(), input.datagram.size())) {
        CheckStun(input, context, out, on, answerOn, answerPort, before, after);
        CheckCounterText(after, (input.nowMs >> 8) % kCounterTextMax);
        return 0;
    }
    FUZZ_CHECK(Sum(after.stunInvalid, NATD_STUN_INVALID_KINDS) ==
                   Sum(before.stunInvalid, NATD_STUN_INVALID_KINDS) &&
               Sum(after.stunRequests, NATD_STUN_KINDS) ==
                   Sum(before.stunRequests, NATD_STUN_KINDS));

    const uint64_t invalid =
        Sum(after.invalid, NATD_INVALID_KINDS) - Sum(before.invalid, NATD_INVALID_KINDS);
    const uint64_t requests =
        Sum(after.requests, NATD_COMMANDS) - Sum(before.requests, NATD_COMMANDS);
    const uint64_t unanswered =
        (after.noAlternate - before.noAlternate) + (after.tooLarge - before.tooLarge) +
        (after.rateLimited - before.rateLimited) + (after.pairRefused - before.pairRefused) +
        (after.pairTableFull - before.pairTableFull) + (after.pairUnknown - before.pairUnknown);
    FUZZ_CHECK(after.answers == before.answers && after.sendFailed == before.sendFailed);

    const std::vector<uint8_t> &d = input.datagram;
    if (!IsWellFormedRequest(d)) {
        FUZZ_CHECK(answerLength == 0 && invalid == 1 && requests == 0 && unanswered == 0);
        if (d.size() < NAT_HEADER_SIZE + NAT_DIGEST_TEXT_SIZE)
            FUZZ_CHECK(after.invalid[NATD_INVALID_SHORT] == before.invalid[NATD_INVALID_SHORT] + 1);
        if (d.size() > NAT_PACKET_SIZE)
            FUZZ_CHECK(after.invalid[NATD_INVALID_OVERSIZE] ==
                       before.invalid[NATD_INVALID_OVERSIZE] + 1);
        // Right in every field but the port to answer to: counted as that.
        std::vector<uint8_t> withPort = d;
        if (withPort.size() >= NAT_HEADER_SIZE &&
            Word(d, NAT_OFFSET_CMD) == NAT_CMD_ANSWER_TO_PORT_REQ) {
            write_be32(withPort.data() + NAT_OFFSET_ANSWER_PORT, 1);
            if (IsWellFormedRequest(withPort))
                FUZZ_CHECK(after.invalid[NATD_INVALID_ANSWER_PORT] ==
                           before.invalid[NATD_INVALID_ANSWER_PORT] + 1);
        }
    } else {
        const uint32_t cmd = Word(d, NAT_OFFSET_CMD);
        FUZZ_CHECK(invalid == 0 && requests == 1);
        FUZZ_CHECK(after.requests[cmd - NAT_CMD_MAP_REQ] ==
                   before.requests[cmd - NAT_CMD_MAP_REQ] + 1);
        FUZZ_CHECK((answerLength == 0) == (unanswered == 1) && unanswered <= 1);
        const int expectedOn = ExpectedAnswerSocket(cmd, on, haveAlternate);
        const bool knownFamily = (input.control & kOtherFamily) == 0;
        if (expectedOn < 0 || !knownFamily)
            FUZZ_CHECK(answerLength == 0);
        if (answerLength != 0) {
            FUZZ_CHECK(answerOn == expectedOn);
            CheckAnswer(input, out, on, haveAlternate, answerPort);
        } else if (expectedOn >= 0 && knownFamily && context.rateLimiter == nullptr &&
                   cmd != NAT_CMD_PAIR_FETCH_REQ) {
            // Only an answer that would outgrow its request is left out for other reasons.
            FUZZ_CHECK(after.tooLarge == before.tooLarge + 1);
        }
    }
    CheckCounterText(after, (input.nowMs >> 8) % kCounterTextMax);
    CheckDigestMemo(input);
    return 0;
}
