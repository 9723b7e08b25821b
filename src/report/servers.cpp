// The servers a run speaks to, apart from its tests: the protocol each one speaks, found out
// before the first round when the caller did not say, and what each one showed it can do, read
// from the exchange's requests once the tests are over.
#include <string.h>

#include "report/report.h"

namespace {

// Detection is a round trip or two: a server that is silent to it is asked as natprobed, and its
// silence is judged by the tests, which need most of the budget to prove it.
constexpr uint32_t kDetectBudgetMs = 300;

bool ChangeKind(uint32_t kind)
{
    return kind == NAT_CMD_CHANGE_IP_PORT_REQ || kind == NAT_CMD_CHANGE_PORT_REQ;
}

bool ToServer(const ReportRequest &request, const NatReportEndpoint &primary,
              const NatReportEndpoint &other)
{
    if (request.kind == REPORT_KIND_HAIRPIN)
        return false;
    // A server without an other address is one endpoint: another port of its host may be
    // another server.
    if (!other.known)
        return ReportSameEndpoint(request.destinationEndpoint, primary);
    return ReportSameAddress(request.destinationEndpoint, primary) ||
           ReportSameAddress(request.destinationEndpoint, other);
}

} // namespace

int ReportDetectProtocols(ReportExchange *exchange, const ReportTargets &targets,
                          const int wanted[2], uint32_t budgetMs, const NatReportCancel *cancel,
                          int protocols[2])
{
    protocols[0] = wanted[0];
    protocols[1] = wanted[1];
    if (wanted[0] != NATREPORT_PROTOCOL_UNKNOWN && wanted[1] != NATREPORT_PROTOCOL_UNKNOWN)
        return NATREPORT_OK;
    NatReportServerCheck checks[2] = {};
    int found[2] = {NATREPORT_PROTOCOL_UNKNOWN, NATREPORT_PROTOCOL_UNKNOWN};
    const uint32_t budget =
        budgetMs != 0 && budgetMs / 10 < kDetectBudgetMs ? budgetMs / 10 : kDetectBudgetMs;
    int sockets[2] = {-1, -1};
    const int result = ReportCheckIn(exchange, targets, ReportNowMs() + budget, cancel, wanted,
                                     checks, found, sockets);
    // The tests have sockets of their own; these are not needed again.
    for (int socket : sockets)
        ExchangeCloseSocket(exchange, socket);
    if (result != NATREPORT_OK)
        return result;
    // A protocol the caller named stays, whatever the detection heard: a named server whose
    // few detection copies were all lost is no natprobed.
    for (int i = 0; i < 2; ++i)
        if (wanted[i] == NATREPORT_PROTOCOL_UNKNOWN)
            protocols[i] = found[i];
    return NATREPORT_OK;
}

CapabilityObservation ObserveServer(const ReportExchange &exchange,
                                    const NatReportEndpoint &primary,
                                    const NatReportEndpoint &other)
{
    CapabilityObservation o = {};
    for (int i = 0; i < exchange.requestCount; ++i) {
        const ReportRequest &request = exchange.requests[i];
        if (!ToServer(request, primary, other))
            continue;
        const bool atPrimary = ReportSameEndpoint(request.destinationEndpoint, primary);
        o.answeredAny |= request.answered;
        // In STUN every answer may name the other address; in natprobed's protocol the map-info
        // answer does.
        if (request.answered && atPrimary &&
            (request.protocol == NATREPORT_PROTOCOL_STUN || request.kind == NAT_CMD_MAP_INFO_REQ)) {
            o.namingAnswered = true;
            o.otherPortNamed |= request.info.hasOther;
        }
        if (other.known && ReportSameAddress(request.destinationEndpoint, other) &&
            RequestDone(request))
            o.otherSettled = true;
        const bool ended = request.answered || request.misdirected || request.rejected;
        o.changeIpEnded |= ended && request.kind == NAT_CMD_CHANGE_IP_PORT_REQ;
        o.changePortEnded |= ended && request.kind == NAT_CMD_CHANGE_PORT_REQ;
        o.responsePortRejected |= request.rejected && request.kind == NAT_CMD_ANSWER_TO_PORT_REQ;
        // Only the primary endpoint's naming is used, so only it is judged: asked at its other
        // address, a server may name that one (coturn does) without harm to the report.
        if (request.answered && request.info.hasOther && request.info.otherHasAddress &&
            atPrimary) {
            const NatReportEndpoint named = ReportEndpointFromText(
                exchange.family, request.info.other.address, request.info.other.port);
            o.otherNamed = true;
            o.otherOwn |= ReportSameAddress(named, request.destinationEndpoint);
            o.otherRefused |=
                OtherAddressFault(exchange.family, request.destinationEndpoint.address,
                                  request.info.other.address) != nullptr;
        }
        if (request.answered && other.known &&
            ReportSameAddress(request.destinationEndpoint, other))
            o.otherAnswered = true;
        if (request.answered && request.kind == NAT_CMD_CHANGE_IP_PORT_REQ)
            o.changeIpAnswered = true;
        if (request.answered && request.kind == NAT_CMD_CHANGE_PORT_REQ)
            o.changePortAnswered = true;
        if (request.misdirected && ChangeKind(request.kind)) {
            if (ReportSameAddress(request.misdirectedFrom, request.destinationEndpoint))
                o.changeFromAsked = true;
            else
                o.changeMisdirected = true;
        }
        if (request.rejected && ChangeKind(request.kind))
            o.changeRejected = true;
        if (request.answered && request.kind == NAT_CMD_ANSWER_TO_PORT_REQ)
            o.responsePortAnswered = true;
        if (request.answered && request.origin.known) {
            if (ReportSameEndpoint(request.origin, request.source))
                o.originMatched = true;
            else
                o.originMismatched = true;
        }
    }
    return o;
}

bool ServerForeign(const ReportExchange &exchange, const NatReportEndpoint &primary,
                   const NatReportEndpoint &other)
{
    bool foreign = false;
    for (int i = 0; i < exchange.requestCount; ++i) {
        const ReportRequest &request = exchange.requests[i];
        if (!ToServer(request, primary, other))
            continue;
        if (request.answered || request.misdirected || request.rejected)
            return false;
        foreign |= request.foreign;
    }
    return foreign;
}
