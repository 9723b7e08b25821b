// The STUN reader on any datagram, and the writer on what it read. Checks: a message is accepted
// only with a length field that matches the datagram and a correct FINGERPRINT when it has one;
// what it points at lies inside the datagram; a message of RFC 8489 is one that StunIdentify
// recognises; the decoded attributes written again read back the same, with a fingerprint the
// reader accepts.
#include <string.h>

#include "fuzz_support.h"
#include "proto/stun.h"

namespace {

void CheckSameAddress(const StunAddress &a, const StunAddress &b)
{
    FUZZ_CHECK(a.family == b.family && a.port == b.port &&
               memcmp(a.address, b.address, sizeof a.address) == 0);
}

// The message's decoded attributes written into a new one and read back.
void CheckRewrite(const StunMessage &message)
{
    uint8_t out[512];
    StunWriter writer;
    StunWriterStart(&writer, out, sizeof out, message.type, message.transaction);
    const struct {
        uint32_t bit;
        uint16_t type;
        StunAddress StunMessage::*field;
    } addresses[] = {
        {STUN_HAS_MAPPED_ADDRESS, STUN_ATTR_MAPPED_ADDRESS, &StunMessage::mappedAddress},
        {STUN_HAS_XOR_MAPPED_ADDRESS, STUN_ATTR_XOR_MAPPED_ADDRESS, &StunMessage::xorMappedAddress},
        {STUN_HAS_SOURCE_ADDRESS, STUN_ATTR_SOURCE_ADDRESS, &StunMessage::sourceAddress},
        {STUN_HAS_CHANGED_ADDRESS, STUN_ATTR_CHANGED_ADDRESS, &StunMessage::changedAddress},
        {STUN_HAS_OTHER_ADDRESS, STUN_ATTR_OTHER_ADDRESS, &StunMessage::otherAddress},
        {STUN_HAS_RESPONSE_ORIGIN, STUN_ATTR_RESPONSE_ORIGIN, &StunMessage::responseOrigin},
    };
    for (const auto &entry : addresses)
        if (message.present & entry.bit)
            StunWriteAddress(&writer, entry.type, message.*entry.field);
    if (message.present & STUN_HAS_CHANGE_REQUEST)
        StunWriteChangeRequest(&writer, message.changeRequest);
    if (message.present & STUN_HAS_RESPONSE_PORT)
        StunWriteResponsePort(&writer, message.responsePort);
    if (message.present & STUN_HAS_ERROR_CODE)
        StunWriteErrorCode(&writer, message.errorCode, message.errorReason,
                           message.errorReasonLength);
    const size_t length = StunWriterFinish(&writer, true);
    FUZZ_CHECK(length != 0);
    StunMessage again;
    FUZZ_CHECK(StunParse(out, length, &again) == STUN_PARSE_OK);
    const uint32_t written =
        message.present & ~uint32_t(STUN_HAS_PADDING | STUN_HAS_UNKNOWN_ATTRIBUTES);
    FUZZ_CHECK(again.present == (written | STUN_HAS_FINGERPRINT));
    FUZZ_CHECK(again.type == message.type && again.classic == message.classic);
    for (const auto &entry : addresses) {
        if (!(message.present & entry.bit))
            continue;
        CheckSameAddress(again.*entry.field, message.*entry.field);
    }
    FUZZ_CHECK(again.changeRequest == message.changeRequest);
    FUZZ_CHECK(again.responsePort == message.responsePort);
    FUZZ_CHECK(again.errorCode == message.errorCode &&
               again.errorReasonLength == message.errorReasonLength);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSilenceDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StunMessage message;
    if (StunParse(data, size, &message) != STUN_PARSE_OK)
        return 0;
    FUZZ_CHECK(size >= STUN_HEADER_SIZE && size % 4 == 0);
    FUZZ_CHECK(size_t(data[2] << 8 | data[3]) + STUN_HEADER_SIZE == size);
    FUZZ_CHECK(StunIdentify(data, size));
    FUZZ_CHECK(message.classic == (memcmp(data + 4, "\x21\x12\xa4\x42", 4) != 0));
    if (message.present & STUN_HAS_FINGERPRINT) {
        const size_t at = size - STUN_FINGERPRINT_ATTRIBUTE_SIZE;
        uint32_t value = 0;
        FUZZ_CHECK(read_be32(WireCursor{data, size}, at + STUN_ATTRIBUTE_HEADER_SIZE, &value));
        FUZZ_CHECK(value == (StunCrc32(data, at) ^ STUN_FINGERPRINT_XOR));
    }
    if (message.present & STUN_HAS_ERROR_CODE) {
        const uint8_t *reason = reinterpret_cast<const uint8_t *>(message.errorReason);
        FUZZ_CHECK(reason >= data + STUN_HEADER_SIZE &&
                   reason + message.errorReasonLength <= data + size);
        FUZZ_CHECK(message.errorCode >= 300 && message.errorCode <= 699);
    }
    FUZZ_CHECK(message.unknownAttributeCount * 2 + STUN_HEADER_SIZE <= size);
    CheckRewrite(message);
    return 0;
}
