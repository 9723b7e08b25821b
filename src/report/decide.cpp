// The report's decisions: mapping, filtering, port allocation, the classic NatType, the
// peer-to-peer verdict and the lifetime bracket, each a pure function of what was observed.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "natprobe.h"
#include "report/layers.h"
#include "report/report.h"

namespace {

bool Differ(const NatReportEndpoint &a, const NatReportEndpoint &b)
{
    return a.known && b.known && !ReportSameEndpoint(a, b);
}

void Write(char *dest, size_t size, const char *first, const char *second)
{
    if (dest == nullptr || size == 0)
        return;
    snprintf(dest, size, "%s%s", first, second);
}

// Wider scopes rank higher; -1 for what is no unicast address.
int ScopeRank(const char *address)
{
    switch (NatLayersAddressScope(address)) {
    case NAT_SCOPE_PUBLIC:
    case NAT_SCOPE_DOCUMENTATION:
        return 3;
    case NAT_SCOPE_PRIVATE:
    case NAT_SCOPE_SHARED:
        return 2;
    case NAT_SCOPE_LINK_LOCAL:
        return 1;
    case NAT_SCOPE_LOOPBACK:
        return 0;
    default:
        return -1;
    }
}

} // namespace

const char *OtherAddressFault(int family, const char *server1, const char *other)
{
    if (other == nullptr || ReportNumericFamily(other) != family)
        return "not an address of server 1's family";
    const int rank = ScopeRank(other);
    if (rank < 0)
        return "not a unicast address";
    if (rank >= ScopeRank(server1))
        return nullptr;
    static const char *const narrower[] = {"a loopback address", "a link-local address",
                                           "a private address"};
    return narrower[rank];
}

bool ReportSameServer(const NatReportEndpoint &server1, const NatReportEndpoint &otherAddress,
                      uint16_t otherPort, const NatReportEndpoint &server2)
{
    if (!server1.known || !server2.known)
        return false;
    const bool onA = ReportSameAddress(server1, server2);
    const bool onB = otherAddress.known && ReportSameAddress(otherAddress, server2);
    const bool onP = server2.port == server1.port;
    const bool onQ = otherPort != 0 && server2.port == otherPort;
    return (onA || onB) && (onP || onQ);
}

int DecideMapping(const MappingObservation &o)
{
    if (!o.viaPrimary.known)
        return NATREPORT_MAPPING_UNKNOWN;
    // A difference between the two ports of one address settles it whatever else is missing.
    if (o.askedOtherPort && Differ(o.viaPrimary, o.viaOtherPort))
        return NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT;
    const bool otherAddressCounts = o.askedOtherAddress;
    const bool server2Counts = o.askedServer2 && o.server2Distinct;
    // Another address mapped differently while both ports of A agree: address-dependent.
    if (o.askedOtherPort && o.viaOtherPort.known &&
        ((otherAddressCounts && Differ(o.viaPrimary, o.viaOtherAddress)) ||
         (server2Counts && Differ(o.viaPrimary, o.viaServer2))))
        return NATREPORT_MAPPING_ADDRESS_DEPENDENT;
    // One mapping for everything needs every answer to agree.
    const bool complete = (!o.askedOtherPort || o.viaOtherPort.known) &&
                          (!o.askedOtherAddress || o.viaOtherAddress.known) &&
                          (!o.askedServer2 || o.viaServer2.known);
    if (!complete || Differ(o.viaPrimary, o.viaOtherAddress) ||
        Differ(o.viaPrimary, o.viaServer2) || Differ(o.viaPrimary, o.viaOtherPort))
        return NATREPORT_MAPPING_UNKNOWN;
    // Every server saw the local endpoint itself: nothing translates, whatever was asked.
    if (ReportSameEndpoint(o.viaPrimary, o.local))
        return NATREPORT_MAPPING_NO_NAT;
    // A NAT's mapping is endpoint-independent once another address has been seen to share it: a
    // mapping per address, or per address and port, would have been another one there. Two plain
    // Binding servers tell that much.
    if (!(otherAddressCounts || server2Counts))
        return NATREPORT_MAPPING_UNKNOWN;
    return NATREPORT_MAPPING_ENDPOINT_INDEPENDENT;
}

int DecideFiltering(const FilteringObservation &o)
{
    // An answer that got through proves itself; an absence counts only on a proven path.
    if (o.otherAddressAnswered)
        return NATREPORT_FILTERING_ENDPOINT_INDEPENDENT;
    const bool otherAddressBlocked = o.otherAddressPath && o.otherAddressAbsent;
    const bool otherPortBlocked = o.otherPortPath && o.otherPortAbsent;
    if (o.otherPortAnswered)
        return otherAddressBlocked ? NATREPORT_FILTERING_ADDRESS_DEPENDENT
                                   : NATREPORT_FILTERING_UNKNOWN;
    // Whoever filters the other port of a contacted address filters every other address too.
    if (otherPortBlocked)
        return NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT;
    return NATREPORT_FILTERING_UNKNOWN;
}

CapabilityVerdict DecideCapabilities(const CapabilityObservation &o)
{
    CapabilityVerdict verdict = {0, 0, nullptr, false};
    // A server that names itself as its other address, or answers a change request from where
    // it was asked, would make a filtering NAT read as one that filters nothing.
    if (o.otherOwn)
        verdict.fault = "names its own address as its other address";
    else if (o.changeFromAsked)
        verdict.fault = "answers change requests from the address it was asked at";
    else if (o.changeMisdirected)
        verdict.fault = "answers change requests from an address it did not name";
    if (o.otherNamed && !o.otherOwn && !o.otherRefused && o.otherAnswered)
        verdict.capabilities |= NATREPORT_CAP_OTHER_ADDRESS;
    if (verdict.fault == nullptr && o.changeIpAnswered)
        verdict.capabilities |= NATREPORT_CAP_CHANGE_IP;
    if (verdict.fault == nullptr && o.changePortAnswered)
        verdict.capabilities |= NATREPORT_CAP_CHANGE_PORT;
    if (o.responsePortAnswered)
        verdict.capabilities |= NATREPORT_CAP_RESPONSE_PORT;
    if (o.originMatched && !o.originMismatched)
        verdict.capabilities |= NATREPORT_CAP_RESPONSE_ORIGIN;
    verdict.changeUsable = verdict.fault == nullptr && !o.changeRejected;
    const bool otherDecided = !o.otherNamed || o.otherOwn || o.otherRefused || o.otherSettled;
    const bool noOtherAddress = o.namingAnswered && (!o.otherNamed || o.otherRefused);
    uint32_t tested = verdict.capabilities;
    if (o.namingAnswered && otherDecided)
        tested |= NATREPORT_CAP_OTHER_ADDRESS;
    if (verdict.fault != nullptr || o.changeIpEnded || noOtherAddress)
        tested |= NATREPORT_CAP_CHANGE_IP;
    if (verdict.fault != nullptr || o.changePortEnded || (o.namingAnswered && !o.otherPortNamed))
        tested |= NATREPORT_CAP_CHANGE_PORT;
    if (o.responsePortRejected)
        tested |= NATREPORT_CAP_RESPONSE_PORT;
    if (o.answeredAny)
        tested |= NATREPORT_CAP_RESPONSE_ORIGIN;
    verdict.tested = tested;
    return verdict;
}

AllocationVerdict DecideAllocation(const AllocationSample *samples, int count, int flows)
{
    AllocationVerdict verdict = {NATREPORT_UNKNOWN, NATREPORT_UNKNOWN, NATREPORT_ALLOCATION_UNKNOWN,
                                 false, 0};
    if (samples == nullptr || count < REPORT_MIN_ALLOCATION_SAMPLES)
        return verdict;
    bool preserving = true;
    bool parity = true;
    for (int i = 0; i < count; ++i) {
        preserving &= samples[i].publicPort == samples[i].localPort;
        parity &= (samples[i].publicPort & 1) == (samples[i].localPort & 1);
    }
    verdict.portPreserving = preserving ? NATREPORT_YES : NATREPORT_NO;
    verdict.portParity = parity ? NATREPORT_YES : NATREPORT_NO;
    if (preserving) {
        verdict.allocation = NATREPORT_ALLOCATION_PRESERVING;
        return verdict;
    }
    const int32_t delta = int32_t(samples[1].publicPort) - int32_t(samples[0].publicPort);
    bool constant = delta != 0;
    int rising = 0;
    int falling = 0;
    for (int i = 1; i < count; ++i) {
        const int32_t step = int32_t(samples[i].publicPort) - int32_t(samples[i - 1].publicPort);
        constant &= step == delta;
        rising += step > 0;
        falling += step < 0;
    }
    if (constant) {
        verdict.allocation = NATREPORT_ALLOCATION_SEQUENTIAL;
        verdict.deltaKnown = true;
        verdict.delta = delta;
        return verdict;
    }

    // The other tests' flows, and requests whose first copies were lost, interleave with any one
    // socket's mappings, so a sequential NAT shows as a narrow block of ports with small uneven
    // gaps, none wider than the flows the run made; a random one spreads them over thousands.
    uint16_t ports[REPORT_MAX_REQUESTS];
    int distinct = 0;
    for (int i = 0; i < count && distinct < REPORT_MAX_REQUESTS; ++i)
        ports[distinct++] = samples[i].publicPort;
    std::sort(ports, ports + distinct);
    distinct = int(std::unique(ports, ports + distinct) - ports);
    if (distinct < REPORT_MIN_ALLOCATION_SAMPLES)
        return verdict;
    const int32_t widest = flows > count ? flows : count;
    int wide = 0;
    int32_t commonest = 0;
    int commonestCount = 0;
    for (int i = 1; i < distinct; ++i) {
        const int32_t step = int32_t(ports[i]) - int32_t(ports[i - 1]);
        wide += step > widest;
        int same = 0;
        for (int j = 1; j < distinct; ++j)
            same += int32_t(ports[j]) - int32_t(ports[j - 1]) == step;
        if (same > commonestCount || (same == commonestCount && step < commonest)) {
            commonest = step;
            commonestCount = same;
        }
    }
    const int32_t span = int32_t(ports[distinct - 1]) - int32_t(ports[0]);
    if (wide == 0) {
        verdict.allocation = NATREPORT_ALLOCATION_SEQUENTIAL;
        verdict.deltaKnown = true;
        verdict.delta = falling > rising ? -commonest : commonest;
    } else if (2 * wide > distinct - 1 && span >= REPORT_RANDOM_ALLOCATION_SPAN) {
        verdict.allocation = NATREPORT_ALLOCATION_RANDOM;
    }
    return verdict;
}

int DecideClassicType(const ClassicObservation &o)
{
    if (!o.primaryAnswered) {
        if (!o.primarySilent)
            return REPORT_NAT_TYPE_NONE;
        if (o.anyAnswered)
            return NAT_TYPE_UNDETERMINED;
        return o.server2Absent ? NAT_TYPE_UDP_BLOCKED : REPORT_NAT_TYPE_NONE;
    }
    // One translated answer proves a NAT; no NAT needs the mapping verdict, which needs every
    // server asked to see the local endpoint.
    if (!o.behindNat) {
        if (o.mapping != NATREPORT_MAPPING_NO_NAT || o.filtering == NATREPORT_FILTERING_UNKNOWN)
            return REPORT_NAT_TYPE_NONE;
        return o.filtering == NATREPORT_FILTERING_ENDPOINT_INDEPENDENT
                   ? NAT_TYPE_OPEN_INTERNET
                   : NAT_TYPE_SYMMETRIC_UDP_FIREWALL;
    }
    // The classic full-cone rule comes first, as in the classic detection: an answer from the
    // other address behind a NAT is a full cone, whatever the mapping.
    if (o.filtering == NATREPORT_FILTERING_ENDPOINT_INDEPENDENT)
        return NAT_TYPE_FULL_CONE;
    if (o.mapping == NATREPORT_MAPPING_ADDRESS_DEPENDENT ||
        o.mapping == NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT ||
        (o.server2Answered && o.server2Differs))
        return NAT_TYPE_SYMMETRIC;
    // A cone needs server 2's word: its answer may still show a mapping per destination, and
    // only its proven silence leaves a NAT that answers nothing else.
    const bool server2Settled = o.server2Answered || o.server2Absent;
    switch (o.filtering) {
    case NATREPORT_FILTERING_ADDRESS_DEPENDENT:
        return server2Settled ? NAT_TYPE_RESTRICTED_CONE : REPORT_NAT_TYPE_NONE;
    case NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT:
        return o.server2Answered ? NAT_TYPE_PORT_RESTRICTED_CONE
               : o.server2Absent ? NAT_TYPE_UNCLASSIFIED_NAT
                                 : REPORT_NAT_TYPE_NONE;
    default:
        return REPORT_NAT_TYPE_NONE;
    }
}

namespace {

// What a verdict drawn from part of the tests leaves open, as a sentence or two (or "").
std::string MissingText(const P2pObservation &o)
{
    std::string text;
    if (o.server2Missing)
        text += " Server 2 did not answer, so whether another destination sees another endpoint "
                "is untested.";
    if (o.alternateMissing)
        text += " Server 1 has no usable alternate address, so endpoint-independent filtering "
                "cannot be told from address-dependent filtering.";
    return text;
}

} // namespace

int DecideP2p(const P2pObservation &o, char *explanation, size_t size)
{
    const bool layered = o.doubleNat == NATREPORT_YES || o.cgnat == NATREPORT_YES;
    const std::string missing = MissingText(o);
    const std::string layers =
        (layered ? " Port forwarding on your router cannot help: another NAT stands behind it."
                 : "") +
        missing;
    if (o.blocked) {
        Write(explanation, size,
              "No server answered: UDP does not get through, so neither direct connections nor "
              "hole punching can work; only a relay over another transport can.",
              "");
        return NATREPORT_P2P_BLOCKED;
    }
    // No NAT as far as the mapping test went, or as far as the answers that came went: any
    // filter still lets hole punching through, and no filter lets peers in directly.
    const bool noNat = o.mapping == NATREPORT_MAPPING_NO_NAT ||
                       (o.mapping == NATREPORT_MAPPING_UNKNOWN && o.untranslated);
    if (noNat) {
        const char *partly = o.mapping == NATREPORT_MAPPING_NO_NAT
                                 ? ""
                                 : " (as far as the servers that answered show)";
        std::string text;
        int verdict = NATREPORT_P2P_HOLE_PUNCHING;
        if (o.filtering == NATREPORT_FILTERING_ENDPOINT_INDEPENDENT) {
            text = std::string("There is no NAT") + partly +
                   " and nothing filters incoming UDP: peers can reach this host directly at its "
                   "address.";
            verdict = NATREPORT_P2P_DIRECT;
        } else if (o.filtering == NATREPORT_FILTERING_UNKNOWN) {
            text = std::string("There is no NAT") + partly +
                   "; whether a firewall filters incoming UDP was not found out: direct "
                   "connections work at least with hole punching, both peers sending first, and "
                   "without a filter peers reach this host directly.";
        } else {
            text = std::string("There is no NAT") + partly +
                   ", but a firewall admits only answers to what this host sent: direct "
                   "connections work with hole punching, both peers sending first.";
        }
        Write(explanation, size, text.c_str(), missing.c_str());
        return verdict;
    }
    const bool predictable = o.allocation == NATREPORT_ALLOCATION_SEQUENTIAL ||
                             o.allocation == NATREPORT_ALLOCATION_PRESERVING;
    switch (o.mapping) {
    case NATREPORT_MAPPING_ENDPOINT_INDEPENDENT:
        Write(explanation, size,
              "The NAT keeps one public endpoint for every destination, so the endpoint a server "
              "sees is the one peers can use: direct connections work with hole punching against "
              "most peers.",
              layers.c_str());
        return NATREPORT_P2P_HOLE_PUNCHING;
    case NATREPORT_MAPPING_ADDRESS_DEPENDENT:
    case NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT:
        if (predictable) {
            Write(explanation, size,
                  "The NAT gives each destination another public endpoint, but picks its ports "
                  "predictably: port prediction may work; against peers behind a like NAT a "
                  "relay is needed.",
                  layers.c_str());
            return NATREPORT_P2P_PORT_PREDICTION;
        }
        // Many sockets here and many ports tried by the peer meet by chance (a birthday punch)
        // when the peer keeps one endpoint; two NATs like this one leave nothing to aim at.
        Write(explanation, size,
              "The NAT gives each destination another public endpoint, which a peer cannot learn "
              "in advance: direct connections work with peers whose NAT does not filter, and with "
              "a birthday punch (many sockets here, many ports tried by the peer) against peers "
              "whose NAT keeps one endpoint; against peers behind a like NAT a relay is needed.",
              layers.c_str());
        return NATREPORT_P2P_BIRTHDAY_PUNCHING;
    default:
        break;
    }
    // A NAT whose mapping was not found out but whose ports are predictable: one mapping for
    // every destination gives hole punching, one per destination port prediction.
    if (o.behindNat && predictable) {
        Write(explanation, size,
              "A NAT stands in front of this host and picks its ports predictably, but whether it "
              "keeps one public endpoint for every destination was not found out: port "
              "prediction may work at least, and hole punching if it does.",
              layers.c_str());
        return NATREPORT_P2P_PORT_PREDICTION;
    }
    Write(explanation, size,
          "The tests did not conclude enough to tell whether direct connections can work.",
          missing.c_str());
    return NATREPORT_P2P_UNKNOWN;
}

int LifetimeWaits(uint32_t maxS, uint32_t waits[REPORT_MAX_LIFETIME_WAITS])
{
    static const uint32_t ladder[] = {5, 10, 20, 40, 80, 160};
    int count = 0;
    if (maxS == 0)
        return 0;
    for (uint32_t wait : ladder)
        if (wait < maxS)
            waits[count++] = wait;
    waits[count++] = maxS;
    return count;
}

int32_t KeepaliveFor(int32_t minS)
{
    if (minS < 0)
        return -1;
    const int32_t keepalive = minS * 4 / 5;
    return keepalive >= 1 ? keepalive : 1;
}

LifetimeVerdict DecideLifetime(const uint32_t *waitsS, const int *heard, int count)
{
    LifetimeVerdict verdict = {-1, -1, -1};
    for (int i = 0; i < count; ++i) {
        if (heard[i] == NATREPORT_YES && int32_t(waitsS[i]) > verdict.minS)
            verdict.minS = int32_t(waitsS[i]);
    }
    if (verdict.minS < 0)
        return verdict;
    // A mapping that died before a wait it was heard after was refreshed by something else; the
    // shortest silence above the longest answer bounds it.
    for (int i = 0; i < count; ++i) {
        if (heard[i] == NATREPORT_NO && int32_t(waitsS[i]) > verdict.minS &&
            (verdict.maxS < 0 || int32_t(waitsS[i]) < verdict.maxS))
            verdict.maxS = int32_t(waitsS[i]);
    }
    // A mapping that outlived the longest wait gives no refresh interval: the wait was the test's
    // cap, not the NAT's timeout.
    if (verdict.maxS >= 0)
        verdict.keepaliveS = KeepaliveFor(verdict.minS);
    return verdict;
}
