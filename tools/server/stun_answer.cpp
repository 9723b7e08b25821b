// STUN Binding requests: the kind of each, the answering socket and port, and the answer, bounded
// in size by what the kind needs, by the request's own size when it is padded, and by the
// operator's amplification cap.
#include <netinet/in.h>
#include <string.h>

#include "answer.h"
#include "rate_limit.h"

namespace {

const char kUnknownAttributeReason[] = "Unknown Attribute";
constexpr size_t kReasonLength = sizeof kUnknownAttributeReason - 1;
enum : size_t {
    kErrorCodeFixedSize = 4,
    kPercent = 100,
};

// What an answer carries. The optional parts are dropped, in the order of DropOptional, until the
// answer fits its limit.
struct StunPlan {
    bool error;     // a 420 answer: ERROR-CODE and UNKNOWN-ATTRIBUTES instead of the addresses
    bool classic;   // an RFC 3489 request: MAPPED-ADDRESS and CHANGED-ADDRESS
    uint8_t family; // of the client's address
    size_t unknownCount;
    // Optional.
    bool padding;        // pad up to the limit (asked for by a padded request)
    bool reason;         // the error's reason phrase
    bool responseOrigin; // RESPONSE-ORIGIN
    bool otherAddress;   // OTHER-ADDRESS, or CHANGED-ADDRESS for RFC 3489
    bool fingerprint;    // FINGERPRINT (asked for by a request that had one)
};

// The answer's size without its padding.
size_t PlanSize(const StunPlan &plan)
{
    const size_t address = StunAddressAttributeSize(plan.family);
    size_t size = STUN_HEADER_SIZE;
    if (plan.error) {
        size += StunAttributeSize(kErrorCodeFixedSize + (plan.reason ? kReasonLength : 0));
        size += StunAttributeSize(2 * plan.unknownCount);
    } else {
        size += address;
        if (plan.otherAddress)
            size += address;
        if (plan.responseOrigin)
            size += address;
    }
    if (plan.fingerprint)
        size += STUN_FINGERPRINT_ATTRIBUTE_SIZE;
    return size;
}

// Drops the next optional part; false when none is left.
bool DropOptional(StunPlan *plan)
{
    bool *const order[] = {&plan->padding, &plan->reason, &plan->responseOrigin,
                           &plan->otherAddress, &plan->fingerprint};
    for (bool *part : order) {
        if (*part) {
            *part = false;
            return true;
        }
    }
    return false;
}

bool ClientAddress(const sockaddr_storage *source, StunAddress *address)
{
    *address = {};
    if (source->ss_family == AF_INET) {
        sockaddr_in v4;
        memcpy(&v4, source, sizeof v4);
        address->family = STUN_FAMILY_IPV4;
        address->port = ntohs(v4.sin_port);
        memcpy(address->address, &v4.sin_addr, sizeof v4.sin_addr);
        return true;
    }
    if (source->ss_family == AF_INET6) {
        sockaddr_in6 v6;
        memcpy(&v6, source, sizeof v6);
        address->family = STUN_FAMILY_IPV6;
        address->port = ntohs(v6.sin6_port);
        memcpy(address->address, &v6.sin6_addr, sizeof v6.sin6_addr);
        return true;
    }
    return false;
}

// The address and port of socket k, numbered as in NATD_SOCKET_*.
StunAddress SocketAddress(const NatdEndpoints &endpoints, int k)
{
    StunAddress address = endpoints.stunAddress[(k & NATD_SOCKET_OTHER_ADDRESS) ? 1 : 0];
    address.port = endpoints.port[k & NATD_SOCKET_OTHER_PORT];
    return address;
}

int Kind(const StunMessage &request)
{
    if (request.notUnderstoodCount > 0)
        return NATD_STUN_UNKNOWN_ATTRIBUTE;
    if ((request.changeRequest & (STUN_CHANGE_IP | STUN_CHANGE_PORT)) != 0)
        return NATD_STUN_CHANGE_REQUEST;
    if ((request.present & STUN_HAS_RESPONSE_PORT) != 0)
        return NATD_STUN_RESPONSE_PORT;
    return request.classic ? NATD_STUN_BINDING_RFC3489 : NATD_STUN_BINDING;
}

int InvalidKind(int parsed)
{
    switch (parsed) {
    case STUN_PARSE_ATTRIBUTE:
        return NATD_STUN_INVALID_ATTRIBUTE;
    case STUN_PARSE_FINGERPRINT:
        return NATD_STUN_INVALID_FINGERPRINT;
    default:
        return NATD_STUN_INVALID_LENGTH;
    }
}

size_t WriteAnswer(const StunPlan &plan, const StunMessage &request, const StunAddress &client,
                   const StunAddress &origin, const StunAddress &other, size_t limit, uint8_t *out)
{
    StunWriter writer;
    StunWriterStart(&writer, out, limit, plan.error ? STUN_BINDING_ERROR : STUN_BINDING_SUCCESS,
                    request.transaction);
    if (plan.error) {
        StunWriteErrorCode(&writer, STUN_ERROR_UNKNOWN_ATTRIBUTE, kUnknownAttributeReason,
                           plan.reason ? kReasonLength : 0);
        StunWriteUnknownAttributes(&writer, request.notUnderstood, plan.unknownCount);
    } else if (plan.classic) {
        StunWriteAddress(&writer, STUN_ATTR_MAPPED_ADDRESS, client);
        if (plan.otherAddress)
            StunWriteAddress(&writer, STUN_ATTR_CHANGED_ADDRESS, other);
    } else {
        StunWriteAddress(&writer, STUN_ATTR_XOR_MAPPED_ADDRESS, client);
        if (plan.otherAddress)
            StunWriteAddress(&writer, STUN_ATTR_OTHER_ADDRESS, other);
        if (plan.responseOrigin)
            StunWriteAddress(&writer, STUN_ATTR_RESPONSE_ORIGIN, origin);
    }
    const size_t size = PlanSize(plan);
    // Up to the limit, so that the answer is as large as the padded request allows.
    if (plan.padding && limit >= size + STUN_ATTRIBUTE_HEADER_SIZE + sizeof(uint32_t))
        StunWritePadding(&writer, (limit - size - STUN_ATTRIBUTE_HEADER_SIZE) / 4 * 4);
    return StunWriterFinish(&writer, plan.fingerprint);
}

} // namespace

size_t NatdHandleStun(const NatdContext &context, const uint8_t *data, size_t length, int on,
                      const sockaddr_storage *source, uint8_t *out, int *answerOn,
                      uint16_t *answerPort, NatdCounters *counters)
{
    if (length > NATD_STUN_REQUEST_MAX) {
        ++counters->stunInvalid[NATD_STUN_INVALID_OVERSIZE];
        return 0;
    }
    StunMessage request;
    const int parsed = StunParse(data, length, &request);
    if (parsed != STUN_PARSE_OK) {
        ++counters->stunInvalid[InvalidKind(parsed)];
        return 0;
    }
    if (request.type != STUN_BINDING_REQUEST) {
        ++counters->stunInvalid[NATD_STUN_INVALID_TYPE];
        return 0;
    }
    const int kind = Kind(request);
    ++counters->stunRequests[kind];
    const bool error = kind == NATD_STUN_UNKNOWN_ATTRIBUTE;

    // An error answer changes nothing: it goes back the way the request came.
    int target = on;
    if (!error && (request.changeRequest & STUN_CHANGE_IP) != 0) {
        // An answer from the wrong address would make the client misclassify its NAT.
        if (!context.haveAlternate) {
            ++counters->noAlternate;
            return 0;
        }
        target ^= NATD_SOCKET_OTHER_ADDRESS;
    }
    if (!error && (request.changeRequest & STUN_CHANGE_PORT) != 0)
        target ^= NATD_SOCKET_OTHER_PORT;

    StunAddress client;
    if (!ClientAddress(source, &client)) {
        ++counters->tooLarge;
        return 0;
    }

    // The kind's own attributes bound the answer; a padded request bounds it to its own size, and
    // the operator's cap to a share of it.
    size_t limit = NATD_STUN_ANSWER_MAX;
    if ((request.present & STUN_HAS_PADDING) != 0 && length < limit)
        limit = length;
    if (context.stunMaxAmplification != 0) {
        const size_t capped = length * context.stunMaxAmplification / kPercent;
        if (capped < limit)
            limit = capped;
    }
    StunPlan plan = {};
    plan.error = error;
    plan.classic = request.classic;
    plan.family = client.family;
    plan.unknownCount =
        request.notUnderstoodCount < STUN_MAX_LISTED ? request.notUnderstoodCount : STUN_MAX_LISTED;
    plan.padding = (request.present & STUN_HAS_PADDING) != 0;
    plan.reason = error;
    // Without an alternate address the server is a plain Binding server: nothing of behaviour
    // discovery, whose clients would read a missing OTHER-ADDRESS as that.
    plan.otherAddress = !error && context.haveAlternate;
    plan.responseOrigin = !error && !request.classic && context.haveAlternate;
    plan.fingerprint = (request.present & STUN_HAS_FINGERPRINT) != 0;
    while (PlanSize(plan) > limit) {
        if (!DropOptional(&plan)) {
            ++counters->tooLarge;
            return 0;
        }
    }
    if (context.rateLimiter != nullptr && !context.rateLimiter->allow(source, context.nowMs)) {
        ++counters->rateLimited;
        return 0;
    }
    const StunAddress origin = SocketAddress(*context.endpoints, target);
    const StunAddress other =
        SocketAddress(*context.endpoints, on ^ NATD_SOCKET_OTHER_ADDRESS ^ NATD_SOCKET_OTHER_PORT);
    const size_t answerLength = WriteAnswer(plan, request, client, origin, other, limit, out);
    *answerOn = target;
    // RESPONSE-PORT moves the port only: the address is always the request's own source.
    *answerPort = !error && (request.present & STUN_HAS_RESPONSE_PORT) != 0 ? request.responsePort
                                                                            : client.port;
    ++counters->stunAnswered;
    return answerLength;
}
