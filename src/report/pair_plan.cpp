// The decisions and the formats of natprobe pair, apart from any socket or clock.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "report/pair.h"

namespace {

enum : uint32_t { kPunchMagic = 0x4E505031 }; // "NPP1"
enum : uint8_t { kFlagDone = 1 };
enum : size_t {
    kMacOffset = PAIR_PUNCH_SIZE - 8,
    kSecretHexSize = 2 * SIPHASH_KEY_SIZE,
};

bool EndpointIndependent(int mapping)
{
    return mapping == NATREPORT_MAPPING_NO_NAT || mapping == NATREPORT_MAPPING_ENDPOINT_INDEPENDENT;
}

bool DependentMapping(int mapping)
{
    return mapping == NATREPORT_MAPPING_ADDRESS_DEPENDENT ||
           mapping == NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT;
}

// Lets in a datagram from anyone on the endpoint that the server saw.
bool OpenToAnyone(const PairSummary &side)
{
    return EndpointIndependent(side.mapping) &&
           side.filtering == NATREPORT_FILTERING_ENDPOINT_INDEPENDENT;
}

const char *SideName(int role)
{
    return role == 1 ? "first" : "second";
}

void Store64(uint8_t *out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

uint64_t Load64(const uint8_t *in)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | in[i];
    return value;
}

bool ParseHex(const char *text, size_t length, uint8_t *out)
{
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        int nibble = -1;
        if (c >= '0' && c <= '9')
            nibble = c - '0';
        else if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            nibble = c - 'A' + 10;
        if (nibble < 0)
            return false;
        out[i / 2] = static_cast<uint8_t>(i % 2 == 0 ? nibble << 4 : out[i / 2] | nibble);
    }
    return true;
}

// The value after the key letter in a comma-separated summary; null when absent.
const char *Field(const char *text, char key)
{
    const char *at = text;
    while (at != nullptr && *at != '\0') {
        if (*at == key)
            return at + 1;
        at = strchr(at, ',');
        if (at != nullptr)
            ++at;
    }
    return nullptr;
}

bool FieldNumber(const char *text, char key, long low, long high, long *value)
{
    const char *at = Field(text, key);
    if (at == nullptr)
        return false;
    char *end = nullptr;
    *value = strtol(at, &end, 10);
    return end != at && (*end == ',' || *end == '\0') && *value >= low && *value <= high;
}

} // namespace

bool PairEncodeSummary(const PairSummary &summary, char *text, size_t size)
{
    const NatReportEndpoint &local = summary.local;
    const int written =
        snprintf(text, size, "v1,r%d,m%d,f%d,a%d,d%d,k%ld,l%s,p%u", summary.role, summary.mapping,
                 summary.filtering, summary.allocation, summary.deltaKnown ? 1 : 0,
                 static_cast<long>(summary.delta), local.known ? local.address : "-",
                 local.known ? unsigned(local.port) : 0u);
    if (written < 0 || size_t(written) >= size || size_t(written) > NAT_PAIR_DATA_MAX)
        return false;
    for (int i = 0; i < written; ++i)
        if (!NatPairDataChar(text[i]))
            return false;
    return true;
}

bool PairDecodeSummary(int family, const char *text, PairSummary *summary)
{
    *summary = PairSummary();
    long role = 0, mapping = 0, filtering = 0, allocation = 0, deltaKnown = 0, delta = 0, port = 0;
    if (strncmp(text, "v1,", 3) != 0 || !FieldNumber(text, 'r', 1, 2, &role) ||
        !FieldNumber(text, 'm', 0, 4, &mapping) || !FieldNumber(text, 'f', 0, 3, &filtering) ||
        !FieldNumber(text, 'a', 0, 3, &allocation) || !FieldNumber(text, 'd', 0, 1, &deltaKnown) ||
        !FieldNumber(text, 'k', -65535, 65535, &delta) || !FieldNumber(text, 'p', 0, 65535, &port))
        return false;
    summary->role = int(role);
    summary->mapping = int(mapping);
    summary->filtering = int(filtering);
    summary->allocation = int(allocation);
    summary->deltaKnown = deltaKnown != 0;
    summary->delta = int32_t(delta);
    const char *address = Field(text, 'l');
    if (address == nullptr)
        return false;
    char copy[NATREPORT_ADDRESS_SIZE] = {};
    const size_t length = strcspn(address, ",");
    if (length >= sizeof copy)
        return false;
    memcpy(copy, address, length);
    if (port != 0)
        summary->local = ReportEndpointFromText(family, copy, static_cast<uint16_t>(port));
    return true;
}

PairPlan PairDecide(const PairSummary &first, const PairSummary &second)
{
    PairPlan plan = {};
    const PairSummary *sides[2] = {&first, &second};
    auto say = [&plan](const char *format, auto... values) {
        snprintf(plan.why, sizeof plan.why, format, values...);
    };
    for (int i = 0; i < 2; ++i) {
        if (OpenToAnyone(*sides[i])) {
            plan.technique = NATPAIR_TECHNIQUE_DIRECT;
            plan.target = i + 1;
            say("the %s side lets in datagrams from anyone (%s): the other sends to it directly",
                SideName(i + 1),
                sides[i]->mapping == NATREPORT_MAPPING_NO_NAT ? "no NAT, no filter"
                                                              : "one public endpoint, unfiltered");
            return plan;
        }
    }
    const bool independent[2] = {EndpointIndependent(first.mapping),
                                 EndpointIndependent(second.mapping)};
    const bool dependent[2] = {DependentMapping(first.mapping), DependentMapping(second.mapping)};
    if (independent[0] && independent[1]) {
        plan.technique = NATPAIR_TECHNIQUE_SIMULTANEOUS;
        say("%s", "both NATs keep one public endpoint for every destination: both send to the "
                  "other's at once");
        return plan;
    }
    if (dependent[0] && dependent[1]) {
        plan.technique = NATPAIR_TECHNIQUE_RELAY;
        const bool bothRandom = first.allocation == NATREPORT_ALLOCATION_RANDOM &&
                                second.allocation == NATREPORT_ALLOCATION_RANDOM;
        say("%s", bothRandom ? "both NATs choose a random port per destination; use a relay"
                             : "both NATs choose a new port per destination, so neither side can "
                               "aim at the other's; use a relay");
        return plan;
    }
    for (int i = 0; i < 2; ++i) {
        if (!dependent[i] || !independent[1 - i])
            continue;
        const PairSummary &hard = *sides[i];
        plan.target = i + 1;
        if ((hard.allocation == NATREPORT_ALLOCATION_SEQUENTIAL && hard.deltaKnown &&
             hard.delta != 0) ||
            hard.allocation == NATREPORT_ALLOCATION_PRESERVING) {
            plan.technique = NATPAIR_TECHNIQUE_PREDICTION;
            say("the %s side's NAT maps per destination with %s ports: the other tries the next "
                "%d",
                SideName(i + 1),
                hard.allocation == NATREPORT_ALLOCATION_PRESERVING ? "preserved" : "sequential",
                int(PAIR_PREDICTION_WINDOW));
        } else {
            plan.technique = NATPAIR_TECHNIQUE_BIRTHDAY;
            plan.sockets = PAIR_BIRTHDAY_SOCKETS;
            plan.tries = PAIR_BIRTHDAY_TRIES;
            plan.maxDatagrams[i] = PAIR_BIRTHDAY_SOCKETS + PAIR_BIRTHDAY_SPARE;
            plan.maxDatagrams[1 - i] = PAIR_BIRTHDAY_TRIES + PAIR_BIRTHDAY_SPARE;
            plan.maxMs = PAIR_BIRTHDAY_MS;
            say("the %s side's NAT maps per destination with %s ports: %d sockets there, up to "
                "%d ports tried from the other",
                SideName(i + 1),
                hard.allocation == NATREPORT_ALLOCATION_RANDOM ? "random" : "unpredictable",
                int(PAIR_BIRTHDAY_SOCKETS), int(PAIR_BIRTHDAY_TRIES));
        }
        return plan;
    }
    // A side whose mapping is unknown: a simultaneous punch costs little and may still work.
    plan.technique = NATPAIR_TECHNIQUE_SIMULTANEOUS;
    say("the %s side's mapping is unknown: trying a simultaneous punch",
        SideName(independent[0] || dependent[0] ? 2 : 1));
    return plan;
}

int PairPredictPorts(const PairSummary &target, uint16_t seenPort, uint16_t *ports, int max)
{
    int count = 0;
    auto add = [&](long port) {
        if (count < max && port > 0 && port <= 65535)
            ports[count++] = static_cast<uint16_t>(port);
    };
    if (target.allocation == NATREPORT_ALLOCATION_PRESERVING) {
        if (target.local.known)
            add(target.local.port);
        return count;
    }
    const long step = target.deltaKnown && target.delta != 0 ? target.delta : 1;
    for (int k = 1; k <= PAIR_PREDICTION_WINDOW; ++k)
        add(long(seenPort) + step * k);
    return count;
}

bool PairFormatCode(const PairCode &code, char *text, size_t size)
{
    char secret[kSecretHexSize + 1];
    for (size_t i = 0; i < SIPHASH_KEY_SIZE; ++i)
        snprintf(secret + 2 * i, 3, "%02x", code.secret[i]);
    const int written =
        snprintf(text, size, "%016llx-%s@%s", static_cast<unsigned long long>(code.session), secret,
                 code.server);
    return written > 0 && size_t(written) < size;
}

bool PairParseCode(const char *text, PairCode *code)
{
    *code = PairCode();
    if (text == nullptr || strlen(text) < 16 + 1 + kSecretHexSize + 2 || text[16] != '-' ||
        text[16 + 1 + kSecretHexSize] != '@')
        return false;
    uint8_t session[8];
    if (!ParseHex(text, 16, session) || !ParseHex(text + 17, kSecretHexSize, code->secret))
        return false;
    code->session = Load64(session);
    const char *server = text + 16 + 1 + kSecretHexSize + 1;
    const size_t length = strlen(server);
    if (code->session == 0 || length >= sizeof code->server || ReportNumericFamily(server) == 0)
        return false;
    memcpy(code->server, server, length + 1);
    return true;
}

void PairDeriveKey(const PairCode &code, uint8_t key[SIPHASH_KEY_SIZE])
{
    uint8_t input[9];
    Store64(input, code.session);
    for (uint8_t half = 0; half < 2; ++half) {
        input[8] = half;
        Store64(key + 8 * half, SipHash24(code.secret, input, sizeof input));
    }
}

void PairBuildPunch(const uint8_t key[SIPHASH_KEY_SIZE], uint64_t session, const PairPunch &punch,
                    uint8_t out[PAIR_PUNCH_SIZE])
{
    write_be32(out, kPunchMagic);
    out[4] = punch.type;
    out[5] = punch.role;
    out[6] = punch.done ? kFlagDone : 0;
    out[7] = 0;
    Store64(out + 8, session);
    write_be32(out + 16, punch.seq);
    write_be32(out + 20, punch.echo);
    Store64(out + kMacOffset, SipHash24(key, out, kMacOffset));
}

bool PairReadPunch(const uint8_t key[SIPHASH_KEY_SIZE], uint64_t session, const uint8_t *data,
                   size_t length, PairPunch *punch)
{
    const WireCursor wire = {data, length};
    uint32_t magic = 0;
    if (length != PAIR_PUNCH_SIZE || !read_be32(wire, 0, &magic) || magic != kPunchMagic ||
        Load64(data + 8) != session)
        return false;
    // Compared whole, so that the time taken tells nothing of how much of a forged MAC is right.
    const uint64_t mac = SipHash24(key, data, kMacOffset) ^ Load64(data + kMacOffset);
    if (mac != 0 || (data[4] != PAIR_PUNCH_PROBE && data[4] != PAIR_PUNCH_ACK) ||
        (data[5] != 1 && data[5] != 2))
        return false;
    punch->type = data[4];
    punch->role = data[5];
    punch->done = (data[6] & kFlagDone) != 0;
    read_be32(wire, 16, &punch->seq);
    read_be32(wire, 20, &punch->echo);
    return true;
}
