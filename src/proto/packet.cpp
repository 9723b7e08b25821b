// The probe datagram: the header, the body and its digest trailer, and the library-wide sequence
// counter that numbers the probes.
#include <string.h>

#include "proto/proto.h"
#include "zep.h"

namespace {

constexpr uint16_t NAT_SEQ_FIRST = 1;
constexpr uint16_t NAT_SEQ_LAST = 0xFFFF;

// An answer is matched on its sequence number, so a process that always started from the same
// number would let anyone who can reach the client's port guess the numbers of its first probes.
// A random start in 1..0xFFFF leaves a forger nothing better than trying them all.
uint16_t NatSeqAtLoad() noexcept
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint16_t drawn = 0;
        if (ZEP_GetRandom(&drawn, sizeof drawn) != 0)
            break;
        if (drawn != 0)
            return drawn;
    }
    // Without a random source the counter starts where it always used to.
    return NAT_SEQ_FIRST;
}

} // namespace

std::atomic<uint16_t> g_natSeq{NatSeqAtLoad()};

uint16_t NatSeqNext()
{
    // Detections may run on several threads; one compare-and-swap per draw keeps two probes
    // from ever drawing the same number, and 0 is skipped on the wrap.
    uint16_t current = g_natSeq.load(std::memory_order_relaxed);
    uint16_t next;
    do {
        next = current == NAT_SEQ_LAST ? NAT_SEQ_FIRST : static_cast<uint16_t>(current + 1);
    } while (!g_natSeq.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
}

void FillNatHeader(NatProbeHeader *header, uint16_t seq, uint32_t cmd, int32_t bodyLen)
{
    if (header == nullptr)
        return;
    header->magic = ZEP_Htonl(NAT_PROBE_MAGIC);
    header->fixedWord = ZEP_Htonl(NAT_PROBE_FIXED_WORD);
    header->seq = ZEP_Htonl(seq);
    header->reserved1 = ZEP_Htonl(0);
    header->cmd = ZEP_Htonl(cmd);
    header->reserved2 = ZEP_Htonl(0);
    header->bodyLen = ZEP_Htonl(static_cast<uint32_t>(bodyLen));
    header->reserved3 = ZEP_Htonl(0);
}

const char *NatCommandName(uint32_t cmd)
{
    switch (cmd) {
    case NAT_CMD_MAP_REQ:
        return "map";
    case NAT_CMD_CHANGE_IP_PORT_REQ:
        return "change-ip-port";
    case NAT_CMD_CHANGE_PORT_REQ:
        return "change-port";
    case NAT_CMD_MAP_INFO_REQ:
        return "map-info";
    case NAT_CMD_ANSWER_TO_PORT_REQ:
        return "answer-to-port";
    default:
        return nullptr;
    }
}

int AppendBodyDigest(const void *body, uint8_t *dest, int32_t bodyLen)
{
    if (dest == nullptr || bodyLen < 0 || (body == nullptr && bodyLen > 0))
        return 0;
    char text[NAT_DIGEST_TEXT_SIZE + 1];
    Md5Text(body, static_cast<size_t>(bodyLen), text);
    memcpy(dest, text, NAT_DIGEST_TEXT_SIZE);
    return 1;
}

int BuildNatPacket(NatProbe *probe)
{
    if (probe == nullptr)
        return 0;
    uint8_t *body = probe->packet + NAT_HEADER_SIZE;
    // On failure BuildNatReq has reported why and left the length at 0: the probe then goes out
    // with an empty body.
    // The room given caps the body at NAT_MAX_BODY_SIZE, so the trailer always fits in the
    // packet; a serial of at most 63 characters renders to at most 400 bytes anyway.
    int32_t bodyLen = 0;
    BuildNatReq(probe->devSerial, reinterpret_cast<char *>(body), NAT_MAX_BODY_SIZE + 1, &bodyLen);

    // The header goes in after the body because it carries the body's length.
    NatProbeHeader header;
    FillNatHeader(&header, probe->seq, probe->cmd, bodyLen);
    memcpy(probe->packet, &header, sizeof header);
    // The trailer's first character overwrites the NUL that BuildNatReq left behind the body.
    probe->sendLen = static_cast<int32_t>(NAT_HEADER_SIZE + NAT_DIGEST_TEXT_SIZE) + bodyLen;
    return AppendBodyDigest(body, body + bodyLen, bodyLen);
}

bool read_be32(WireCursor cursor, size_t offset, uint32_t *value)
{
    if (cursor.data == nullptr || value == nullptr || offset > cursor.size ||
        cursor.size - offset < sizeof(uint32_t))
        return false;
    uint32_t word;
    memcpy(&word, cursor.data + offset, sizeof word);
    *value = ZEP_Ntohl(word);
    return true;
}

bool NatReadHeaderWords(WireCursor cursor, uint32_t *seq, uint32_t *cmd)
{
    uint32_t magic = 0, fixedWord = 0;
    return read_be32(cursor, NAT_OFFSET_MAGIC, &magic) && magic == NAT_PROBE_MAGIC &&
           read_be32(cursor, NAT_OFFSET_FIXED_WORD, &fixedWord) &&
           fixedWord == NAT_PROBE_FIXED_WORD && read_be32(cursor, NAT_OFFSET_SEQ, seq) &&
           read_be32(cursor, NAT_OFFSET_CMD, cmd);
}

void write_be32(uint8_t *dest, uint32_t value)
{
    const uint32_t word = ZEP_Htonl(value);
    memcpy(dest, &word, sizeof word);
}

int BuildNatReportPacket(uint8_t *packet, uint32_t seq, uint32_t cmd, uint16_t answerPort)
{
    static const char head[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request>\n"
                               "\t<DevSerial></DevSerial>\n\t<Pad>";
    static const char tail[] = "</Pad>\n</Request>\n";
    const size_t headLength = sizeof head - 1;
    const size_t tailLength = sizeof tail - 1;
    static_assert(sizeof head + sizeof tail - 2 < NAT_REPORT_BODY_SIZE, "the padding fits");

    uint8_t *body = packet + NAT_HEADER_SIZE;
    memcpy(body, head, headLength);
    memset(body + headLength, 'x', NAT_REPORT_BODY_SIZE - headLength - tailLength);
    memcpy(body + NAT_REPORT_BODY_SIZE - tailLength, tail, tailLength);

    NatProbeHeader header;
    FillNatHeader(&header, 0, cmd, static_cast<int32_t>(NAT_REPORT_BODY_SIZE));
    memcpy(packet, &header, sizeof header);
    write_be32(packet + NAT_OFFSET_SEQ, seq);
    write_be32(packet + NAT_OFFSET_ANSWER_PORT, answerPort);
    AppendBodyDigest(body, body + NAT_REPORT_BODY_SIZE, static_cast<int32_t>(NAT_REPORT_BODY_SIZE));
    return static_cast<int>(NAT_REPORT_PACKET_SIZE);
}

bool NatPairDataChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == ':' || c == ',' || c == '=' || c == '_' || c == '-';
}

int BuildNatPairPacket(uint8_t *packet, uint32_t seq, uint32_t cmd, uint64_t session,
                       const char *data, size_t dataLength)
{
    constexpr size_t bodyLength = NAT_PAIR_PACKET_SIZE - NAT_HEADER_SIZE - NAT_DIGEST_TEXT_SIZE;
    if (dataLength > NAT_PAIR_DATA_MAX || (dataLength > 0 && data == nullptr))
        return 0;
    for (size_t i = 0; i < dataLength; ++i)
        if (!NatPairDataChar(data[i]))
            return 0;
    uint8_t *body = packet + NAT_HEADER_SIZE;
    if (dataLength > 0)
        memcpy(body, data, dataLength);
    memset(body + dataLength, ' ', bodyLength - dataLength);
    NatProbeHeader header;
    FillNatHeader(&header, 0, cmd, static_cast<int32_t>(bodyLength));
    memcpy(packet, &header, sizeof header);
    write_be32(packet + NAT_OFFSET_SEQ, seq);
    write_be32(packet + NAT_OFFSET_SESSION_HIGH, static_cast<uint32_t>(session >> 32));
    write_be32(packet + NAT_OFFSET_SESSION_LOW, static_cast<uint32_t>(session));
    AppendBodyDigest(body, body + bodyLength, static_cast<int32_t>(bodyLength));
    return static_cast<int>(NAT_PAIR_PACKET_SIZE);
}
