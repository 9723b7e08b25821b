// The classification rules: a pure function of what has been answered, so that every verdict can
// be checked from a table without sockets or clocks.
#include "nat/nat.h"

namespace {

// The rules that a datagram can complete: the answer through the other address and port, and a
// mapping that differs between the two servers, are conclusive however the rest turns out.
uint16_t DecideAtDatagram(const NatAnswers &a)
{
    if (a.answered[NAT_PROBE_MAP] && a.answered[NAT_PROBE_CHANGE_IP_PORT])
        return a.behindNat ? NAT_TYPE_FULL_CONE : NAT_TYPE_OPEN_INTERNET;
    if (a.behindNat && a.answered[NAT_PROBE_MAP] && a.answered[NAT_PROBE_MAP_SERVER2] &&
        !a.sameMapping)
        return NAT_TYPE_SYMMETRIC;
    return NAT_UNDECIDED;
}

} // namespace

uint16_t NatDecide(const NatAnswers &a, NatDecisionPoint point)
{
    const uint16_t conclusive = DecideAtDatagram(a);
    if (conclusive != NAT_UNDECIDED || point == NatDecisionPoint::Datagram)
        return conclusive;
    // A restricted cone waits for the end of a wait: the answers to probes 1 and 3 of the same
    // burst may still be on their way, and either of them would overrule it.
    if (a.behindNat && a.answered[NAT_PROBE_MAP] && a.answered[NAT_PROBE_CHANGE_PORT] &&
        !a.answered[NAT_PROBE_CHANGE_IP_PORT])
        return NAT_TYPE_RESTRICTED_CONE;
    if (point == NatDecisionPoint::WaitEnded)
        return NAT_UNDECIDED;

    if (!a.behindNat)
        return NAT_TYPE_SYMMETRIC_UDP_FIREWALL;
    if (a.answered[NAT_PROBE_MAP])
        return a.answered[NAT_PROBE_MAP_SERVER2] ? NAT_TYPE_PORT_RESTRICTED_CONE
                                                 : NAT_TYPE_UNCLASSIFIED_NAT;
    const bool anyOther = a.answered[NAT_PROBE_CHANGE_IP_PORT] ||
                          a.answered[NAT_PROBE_CHANGE_PORT] || a.answered[NAT_PROBE_MAP_SERVER2];
    return anyOther ? NAT_TYPE_UNDETERMINED : NAT_TYPE_UDP_BLOCKED;
}
