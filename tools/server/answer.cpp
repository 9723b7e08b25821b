// Validation of probe requests and formatting of their answers into fixed buffers.
#include "answer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "rate_limit.h"
#include "rendezvous.h"

namespace {

static_assert(size_t(NATD_ADDRESS_TEXT_SIZE) <= size_t(NAT_ADDRESS_SIZE),
              "every address text fits the answer builder");
static_assert(NAT_CMD_ANSWER_TO_PORT_REQ - NAT_CMD_MAP_REQ == NATD_COMMAND_ANSWER_TO_PORT &&
                  NAT_CMD_PAIR_FETCH_REQ - NAT_CMD_MAP_REQ == NATD_COMMAND_PAIR_FETCH,
              "the request counters follow the command codes");
static_assert(size_t(NAT_PAIR_DATA_MAX) == size_t(NATD_PAIR_DATA_MAX), "one data limit");
static_assert(NAT_HEADER_SIZE + NAT_RSP_BODY_FIXED_SIZE + NAT_RSP_OTHER_FIXED_SIZE +
                      2 * (NATD_ADDRESS_TEXT_SIZE - 1 + 5) + NAT_DIGEST_TEXT_SIZE <=
                  NATD_ANSWER_MAX,
              "a map-info answer fits the answer buffer");

bool IsPairCommand(uint32_t cmd)
{
    return cmd == NAT_CMD_PAIR_REGISTER_REQ || cmd == NAT_CMD_PAIR_FETCH_REQ;
}

// The data of a pair-register body: up to its first white space; false when it is too long or
// holds a character that is not allowed.
bool ReadPairData(const uint8_t *body, size_t length, size_t *dataLength)
{
    size_t end = 0;
    while (end < length && body[end] != ' ' && body[end] != '\t' && body[end] != '\r' &&
           body[end] != '\n')
        ++end;
    if (end > NAT_PAIR_DATA_MAX)
        return false;
    for (size_t i = 0; i < end; ++i)
        if (!NatPairDataChar(static_cast<char>(body[i])))
            return false;
    *dataLength = end;
    return true;
}

const char *const kInvalidNames[NATD_INVALID_KINDS] = {
    "short",  "oversize", "magic",       "fixed-word", "body-length",
    "digest", "command",  "answer-port", "session",    "pair-data"};
const char *const kStunKindNames[NATD_STUN_KINDS] = {"binding", "binding-rfc3489", "change-request",
                                                     "response-port", "unknown-attribute"};
const char *const kStunInvalidNames[NATD_STUN_INVALID_KINDS] = {"oversize", "length", "attribute",
                                                                "fingerprint", "type"};

enum : uint32_t { kPortMax = 0xFFFF };

// Whether the digest text at trailer is that of the body of length bytes.
bool DigestMatches(const uint8_t *body, size_t length, const uint8_t *trailer, NatdDigestMemo *memo)
{
    if (memo != nullptr && memo->length != 0 && memo->length == length &&
        memcmp(memo->body, body, length) == 0)
        return memcmp(memo->digest, trailer, NAT_DIGEST_TEXT_SIZE) == 0;
    char digest[NAT_DIGEST_TEXT_SIZE + 1];
    Md5Text(body, length, digest);
    if (memo != nullptr && length > 0 && length <= NatdDigestMemo::CAPACITY) {
        memo->length = length;
        memcpy(memo->body, body, length);
        memcpy(memo->digest, digest, NAT_DIGEST_TEXT_SIZE);
    }
    return memcmp(digest, trailer, NAT_DIGEST_TEXT_SIZE) == 0;
}

// The rest of a pair request's handling once it is valid: the size, the rate, then the table, so
// that a request over its rate or too short never changes the table.
size_t HandlePair(const NatdContext &context, const NatdRequest &request, size_t length,
                  const sockaddr_storage *source, NatRspFields fields, uint8_t *out, size_t limit,
                  int *answerOn, uint16_t *answerPort, int on, NatdCounters *counters)
{
    if (length < NAT_PAIR_PACKET_SIZE || fields.addressLength == 0) {
        ++counters->tooLarge;
        return 0;
    }
    if (context.rateLimiter != nullptr && !context.rateLimiter->allow(source, context.nowMs)) {
        ++counters->rateLimited;
        return 0;
    }
    if (context.rendezvous == nullptr) {
        ++counters->pairUnknown;
        return 0;
    }
    NatdPairPeer peer;
    const int verdict =
        context.rendezvous->handle(request.session, request.cmd == NAT_CMD_PAIR_REGISTER_REQ,
                                   source, request.data, request.dataLength, context.nowMs, &peer);
    if (verdict != NATD_PAIR_ANSWER) {
        uint64_t *counter = verdict == NATD_PAIR_REFUSED      ? &counters->pairRefused
                            : verdict == NATD_PAIR_TABLE_FULL ? &counters->pairTableFull
                                                              : &counters->pairUnknown;
        ++*counter;
        return 0;
    }
    counters->pairCreated += peer.created ? 1 : 0;
    counters->pairJoined += peer.joined ? 1 : 0;
    char peerAddress[NATD_ADDRESS_TEXT_SIZE];
    if (peer.known) {
        fields.peer = true;
        fields.peerAddress = peerAddress;
        fields.peerAddressLength = NatdSourceText(&peer.source, peerAddress, &fields.peerPort);
        fields.peerAgeMs = peer.ageMs;
        fields.peerData = peer.data;
        fields.peerDataLength = peer.dataLength;
    }
    const size_t answerLength = BuildNatRsp(fields, context.answerDigest, out, limit);
    if (answerLength == 0) {
        ++counters->tooLarge;
        return 0;
    }
    *answerOn = on;
    *answerPort = fields.port;
    return answerLength;
}

} // namespace

int NatdCheckRequest(const uint8_t *data, size_t length, NatdRequest *request, NatdDigestMemo *memo)
{
    if (length < NAT_HEADER_SIZE + NAT_DIGEST_TEXT_SIZE)
        return NATD_INVALID_SHORT;
    if (length > NAT_PACKET_SIZE)
        return NATD_INVALID_OVERSIZE;
    const WireCursor wire = {data, length};
    uint32_t magic = 0, fixedWord = 0, seqWord = 0, cmd = 0, bodyLen = 0;
    if (!read_be32(wire, NAT_OFFSET_MAGIC, &magic) || magic != NAT_PROBE_MAGIC)
        return NATD_INVALID_MAGIC;
    if (!read_be32(wire, NAT_OFFSET_FIXED_WORD, &fixedWord) || fixedWord != NAT_PROBE_FIXED_WORD)
        return NATD_INVALID_FIXED_WORD;
    if (!read_be32(wire, NAT_OFFSET_BODY_LEN, &bodyLen) ||
        bodyLen != length - NAT_HEADER_SIZE - NAT_DIGEST_TEXT_SIZE)
        return NATD_INVALID_BODY_LENGTH;
    if (!DigestMatches(data + NAT_HEADER_SIZE, bodyLen, data + NAT_HEADER_SIZE + bodyLen, memo))
        return NATD_INVALID_DIGEST;
    read_be32(wire, NAT_OFFSET_SEQ, &seqWord);
    read_be32(wire, NAT_OFFSET_CMD, &cmd);
    if (cmd < NAT_CMD_MAP_REQ || cmd > NAT_CMD_PAIR_FETCH_REQ)
        return NATD_INVALID_COMMAND;
    uint64_t session = 0;
    size_t dataLength = 0;
    if (IsPairCommand(cmd)) {
        uint32_t high = 0, low = 0;
        read_be32(wire, NAT_OFFSET_SESSION_HIGH, &high);
        read_be32(wire, NAT_OFFSET_SESSION_LOW, &low);
        session = uint64_t(high) << 32 | low;
        if (session == 0)
            return NATD_INVALID_SESSION;
        if (cmd == NAT_CMD_PAIR_REGISTER_REQ &&
            !ReadPairData(data + NAT_HEADER_SIZE, bodyLen, &dataLength))
            return NATD_INVALID_PAIR_DATA;
    }
    uint32_t answerPort = 0;
    if (cmd == NAT_CMD_ANSWER_TO_PORT_REQ) {
        read_be32(wire, NAT_OFFSET_ANSWER_PORT, &answerPort);
        if (answerPort == 0 || answerPort > kPortMax)
            return NATD_INVALID_ANSWER_PORT;
    }
    request->seqWord = seqWord;
    request->cmd = cmd;
    request->answerPort = static_cast<uint16_t>(answerPort);
    request->session = session;
    request->data = reinterpret_cast<const char *>(data + NAT_HEADER_SIZE);
    request->dataLength = dataLength;
    return NATD_VALID;
}

int NatdAnswerSocket(uint32_t cmd, int on, bool haveAlternate)
{
    switch (cmd) {
    case NAT_CMD_MAP_REQ:
    case NAT_CMD_MAP_INFO_REQ:
    case NAT_CMD_ANSWER_TO_PORT_REQ:
    case NAT_CMD_PAIR_REGISTER_REQ:
    case NAT_CMD_PAIR_FETCH_REQ:
        return on;
    case NAT_CMD_CHANGE_PORT_REQ:
        return on ^ NATD_SOCKET_OTHER_PORT;
    case NAT_CMD_CHANGE_IP_PORT_REQ:
        // An answer from the wrong address would make the client misclassify its NAT.
        return haveAlternate ? on ^ NATD_SOCKET_OTHER_ADDRESS ^ NATD_SOCKET_OTHER_PORT : -1;
    default:
        return -1;
    }
}

// A return of 0 leaves *port unset, so callers must test the length before they use it.
size_t NatdSourceText(const sockaddr_storage *source, char *text, uint16_t *port)
{
    if (source->ss_family == AF_INET) {
        // Copied out rather than read through a cast pointer, which keeps clear of the aliasing
        // rules.
        sockaddr_in v4;
        memcpy(&v4, source, sizeof v4);
        // inet_ntop goes through a printf-style formatter for IPv4; this is several times faster.
        uint8_t bytes[4];
        memcpy(bytes, &v4.sin_addr, sizeof bytes);
        size_t length = 0;
        for (int i = 0; i < 4; ++i) {
            if (i > 0)
                text[length++] = '.';
            length += WriteDecimal(text + length, bytes[i]);
        }
        text[length] = '\0';
        *port = ntohs(v4.sin_port);
        return length;
    }
    if (source->ss_family == AF_INET6) {
        sockaddr_in6 v6;
        memcpy(&v6, source, sizeof v6);
        if (inet_ntop(AF_INET6, &v6.sin6_addr, text, NATD_ADDRESS_TEXT_SIZE) == nullptr)
            return 0;
        *port = ntohs(v6.sin6_port);
        return strlen(text);
    }
    return 0;
}

void NatdSetEndpoints(NatdEndpoints *endpoints, const char *primary, const char *alternate,
                      uint16_t port, uint16_t otherPort)
{
    const char *texts[2] = {primary, alternate};
    for (int i = 0; i < 2; ++i) {
        const size_t length =
            texts[i] == nullptr ? 0 : strnlen(texts[i], NATD_ADDRESS_TEXT_SIZE - 1);
        memcpy(endpoints->address[i], texts[i] == nullptr ? "" : texts[i], length);
        endpoints->address[i][length] = '\0';
        endpoints->addressLength[i] = length;
    }
    endpoints->port[0] = port;
    endpoints->port[1] = otherPort;
    for (int i = 0; i < 2; ++i) {
        StunAddress &address = endpoints->stunAddress[i];
        address = {};
        if (inet_pton(AF_INET, endpoints->address[i], address.address) == 1)
            address.family = STUN_FAMILY_IPV4;
        else if (inet_pton(AF_INET6, endpoints->address[i], address.address) == 1)
            address.family = STUN_FAMILY_IPV6;
    }
}

size_t NatdHandleDatagram(const NatdContext &context, const uint8_t *data, size_t length, int on,
                          const sockaddr_storage *source, uint8_t *out, int *answerOn,
                          uint16_t *answerPort, NatdCounters *counters)
{
    if (context.stun && StunIdentify(data, length))
        return NatdHandleStun(context, data, length, on, source, out, answerOn, answerPort,
                              counters);
    NatdRequest request;
    const int verdict = NatdCheckRequest(data, length, &request, context.digestMemo);
    if (verdict != NATD_VALID) {
        ++counters->invalid[verdict];
        return 0;
    }
    ++counters->requests[request.cmd - NAT_CMD_MAP_REQ];
    const int target = NatdAnswerSocket(request.cmd, on, context.haveAlternate);
    if (target < 0) {
        ++counters->noAlternate;
        return 0;
    }
    char address[NATD_ADDRESS_TEXT_SIZE];
    NatRspFields fields = {};
    fields.seqWord = request.seqWord;
    fields.address = address;
    fields.addressLength = NatdSourceText(source, address, &fields.port);
    if (request.cmd == NAT_CMD_MAP_INFO_REQ) {
        // Named relative to the receiving socket: the address and the port it is not on.
        const NatdEndpoints *endpoints = context.endpoints;
        const int otherAddress = (on & NATD_SOCKET_OTHER_ADDRESS) ? 0 : 1;
        fields.other = true;
        if (endpoints->addressLength[otherAddress] != 0) {
            fields.otherAddress = endpoints->address[otherAddress];
            fields.otherAddressLength = endpoints->addressLength[otherAddress];
        }
        fields.otherPort = endpoints->port[(on & NATD_SOCKET_OTHER_PORT) ? 0 : 1];
    }
    // Never larger than the request, and never beyond the caller's buffer.
    const size_t limit = length < NATD_ANSWER_MAX ? length : NATD_ANSWER_MAX;
    if (IsPairCommand(request.cmd))
        return HandlePair(context, request, length, source, fields, out, limit, answerOn,
                          answerPort, on, counters);
    const size_t answerLength =
        fields.addressLength == 0 ? 0 : BuildNatRsp(fields, context.answerDigest, out, limit);
    if (answerLength == 0) {
        ++counters->tooLarge;
        return 0;
    }
    if (context.rateLimiter != nullptr && !context.rateLimiter->allow(source, context.nowMs)) {
        ++counters->rateLimited;
        return 0;
    }
    *answerOn = target;
    *answerPort = request.cmd == NAT_CMD_ANSWER_TO_PORT_REQ ? request.answerPort : fields.port;
    return answerLength;
}

size_t NatdFormatCounters(const NatdCounters &counters, char *text, size_t size)
{
    if (size == 0)
        return 0;
    size_t length = 0;
    auto add = [&](const char *prefix, const char *name, uint64_t value) {
        if (length >= size)
            return;
        const int written =
            snprintf(text + length, size - length, "%s%s%s=%llu", length == 0 ? "" : " ", prefix,
                     name, static_cast<unsigned long long>(value));
        length = written < 0 ? size : length + static_cast<size_t>(written);
    };
    for (int i = 0; i < NATD_COMMANDS; ++i)
        add("", NatdCommandName(i), counters.requests[i]);
    add("", "answers", counters.answers);
    add("", "no-alternate", counters.noAlternate);
    add("", "too-large", counters.tooLarge);
    add("", "rate-limited", counters.rateLimited);
    add("", "send-failed", counters.sendFailed);
    add("", "pair-refused", counters.pairRefused);
    add("", "pair-table-full", counters.pairTableFull);
    add("", "pair-unknown", counters.pairUnknown);
    add("", "pair-created", counters.pairCreated);
    add("", "pair-joined", counters.pairJoined);
    for (int i = 0; i < NATD_INVALID_KINDS; ++i)
        add("invalid-", kInvalidNames[i], counters.invalid[i]);
    for (int i = 0; i < NATD_STUN_KINDS; ++i)
        add("stun-", kStunKindNames[i], counters.stunRequests[i]);
    add("stun-", "answered", counters.stunAnswered);
    for (int i = 0; i < NATD_STUN_INVALID_KINDS; ++i)
        add("stun-invalid-", kStunInvalidNames[i], counters.stunInvalid[i]);
    return length < size ? length : size - 1;
}

const char *NatdCommandName(int command)
{
    // The pair kinds are the server's alone: the report's names stop at answer-to-port.
    if (command == NATD_COMMAND_PAIR_REGISTER)
        return "pair-register";
    if (command == NATD_COMMAND_PAIR_FETCH)
        return "pair-fetch";
    return command >= 0 && command < NATD_COMMANDS
               ? NatCommandName(NAT_CMD_MAP_REQ + static_cast<uint32_t>(command))
               : "?";
}

const char *NatdInvalidName(int kind)
{
    return kind >= 0 && kind < NATD_INVALID_KINDS ? kInvalidNames[kind] : "?";
}

const char *NatdStunKindName(int kind)
{
    return kind >= 0 && kind < NATD_STUN_KINDS ? kStunKindNames[kind] : "?";
}

const char *NatdStunInvalidName(int kind)
{
    return kind >= 0 && kind < NATD_STUN_INVALID_KINDS ? kStunInvalidNames[kind] : "?";
}
