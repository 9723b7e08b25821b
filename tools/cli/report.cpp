// The report command: its event trace, progress line, text and JSON output.
#include "report.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "interrupt.h"
#include "natprobe.h"
#include "natreport.h"
#include "output.h"
#include "resolve.h"
#include "zep.h"

namespace cli {

namespace {

// A record that says "unknown" everywhere, for the output of a run that did not happen: the
// library clears the record before it refuses a run without options.
NatReport UnknownReport()
{
    NatReport report;
    NatReport_Run(nullptr, &report);
    return report;
}

std::string EndpointText(const NatReportEndpoint &endpoint)
{
    return cli::EndpointText(endpoint.address, endpoint.port);
}

void WriteTristate(JsonWriter *json, int value)
{
    // A value that is neither yes nor no becomes null, so an unexpected number is not reported as
    // false.
    if (value == NATREPORT_YES || value == NATREPORT_NO)
        json->boolean(value == NATREPORT_YES);
    else
        json->null();
}

// Where the run is, for the event callback.
struct RunState {
    bool verbose;
    // Not owned. It points to a local of RunReport that lives until after the run returns.
    Progress *progress;
};

int OnEvent(void *context, const NatReportEvent *event)
{
    const RunState *state = static_cast<const RunState *>(context);
    const std::string test = NatReport_TestName(event->test);
    const std::string text = event->text;
    if (state->verbose) {
        char prefix[64];
        snprintf(prefix, sizeof prefix, "natprobe: %6u ms %-10s ", event->elapsedMs, test.c_str());
        PrintLine(stderr, prefix + text);
        fflush(stderr);
    } else if (event->kind == NATREPORT_EVENT_TEST_STARTED) {
        state->progress->draw("report: " + test + " test");
    } else if (event->kind == NATREPORT_EVENT_WAITING) {
        state->progress->draw("report: " + test + " test, " + text);
    }
    return Interrupted() ? 1 : 0;
}

// Why there is no refresh interval although the lifetime test ran, or "" when there is one or
// the test did not run.
std::string KeepaliveReason(const NatReport &report)
{
    if (report.keepaliveS >= 0)
        return "";
    if (report.lifetimeMinS >= 0 && report.lifetimeMaxS < 0) {
        const std::string waited = std::to_string(report.lifetimeMinS) + " s";
        return "outlived " + waited + ": no refresh needed below " + waited +
               "; measure longer with --lifetime N";
    }
    return "";
}

// Prints the report's JSON object, or with into writes it there, as one family's of two.
void PrintReportJson(const Options &options, const NatReport &report, long long elapsedMs,
                     const std::string &error, JsonWriter *into = nullptr)
{
    JsonWriter own;
    JsonWriter &json = into != nullptr ? *into : own;
    json.beginObject();
    json.key("mapping").string(NatReport_MappingName(report.mapping));
    json.key("filtering").string(NatReport_FilteringName(report.filtering));
    json.key("public");
    WriteEndpoint(&json, report.publicEndpoint);
    json.key("local");
    WriteEndpoint(&json, report.localEndpoint);

    json.key("port_allocation").beginObject().key("preserving");
    WriteTristate(&json, report.portPreserving);
    json.key("parity");
    WriteTristate(&json, report.portParity);
    json.key("pattern").string(NatReport_AllocationName(report.allocation)).key("delta");
    if (report.deltaKnown)
        json.number(report.delta);
    else
        json.null();
    json.endObject();

    json.key("hairpinning");
    WriteTristate(&json, report.hairpinning);
    json.key("hairpin_source");
    if (report.hairpinSource == NATREPORT_HAIRPIN_SOURCE_PUBLIC)
        json.string("public");
    else if (report.hairpinSource == NATREPORT_HAIRPIN_SOURCE_PRIVATE)
        json.string("private");
    else
        json.null();

    json.key("nat_type");
    if (report.natType >= 0 && report.natType < NAT_TYPE_COUNT)
        json.number(report.natType).key("nat_type_name").string(NatTypeName(report.natType));
    else
        json.null().key("nat_type_name").null();
    json.key("p2p").beginObject().key("verdict").string(NatReport_P2pName(report.p2p));
    json.key("explanation").string(report.p2pExplanation).endObject();

    OtherAddress other;
    other.known = report.server1Other.known;
    other.address = report.server1Other.address;
    other.port = report.server1Other.port;
    ServerFound found[2];
    const int protocols[2] = {report.server1Protocol, report.server2Protocol};
    const uint32_t capabilities[2] = {report.server1Capabilities, report.server2Capabilities};
    const uint32_t tested[2] = {report.server1CapabilitiesTested, report.server2CapabilitiesTested};
    for (int i = 0; i < 2; ++i) {
        found[i].protocol = NatReport_ProtocolName(protocols[i]);
        for (int bit = 0; bit < NATREPORT_CAP_COUNT; ++bit) {
            const uint32_t capability = 1u << bit;
            if ((capabilities[i] & capability) != 0)
                found[i].capabilities.emplace_back(NatReport_CapabilityName(capability));
            else if ((tested[i] & capability) == 0)
                found[i].untested.emplace_back(NatReport_CapabilityName(capability));
        }
    }
    WriteServers(&json, options, other, found);

    json.key("probes").beginArray();
    for (int i = 0; i < report.probeCount && i < NATREPORT_MAX_PROBES; ++i) {
        const NatReportProbe &probe = report.probes[i];
        json.beginObject().key("test").string(NatReport_TestName(probe.test));
        json.key("socket").number(probe.socketIndex);
        json.key("command").string(NatReport_CommandName(probe.command)).key("destination");
        WriteEndpoint(&json, probe.destination);
        json.key("copies_sent").number(probe.copiesSent);
        json.key("answered").boolean(probe.answered).key("source");
        WriteEndpoint(&json, probe.source);
        json.key("mapped");
        WriteEndpoint(&json, probe.mapped);
        json.key("rtt_ms");
        if (probe.answered)
            json.number(probe.rttMs);
        else
            json.null();
        json.endObject();
    }
    json.endArray();

    json.key("warnings").beginArray();
    for (int i = 0; i < report.warningCount && i < NATREPORT_MAX_WARNINGS; ++i)
        json.string(report.warnings[i]);
    json.endArray();

    json.key("mapping_lifetime_s");
    if (report.lifetimeMinS >= 0) {
        json.beginObject().key("min").number(report.lifetimeMinS).key("max");
        if (report.lifetimeMaxS >= 0)
            json.number(report.lifetimeMaxS);
        else
            json.null();
        json.endObject();
    } else {
        json.null();
    }
    json.key("keepalive_s");
    if (report.keepaliveS >= 0)
        json.number(report.keepaliveS);
    else
        json.null();
    const std::string keepaliveReason = KeepaliveReason(report);
    json.key("keepalive_reason");
    if (keepaliveReason.empty())
        json.null();
    else
        json.string(keepaliveReason);

    json.key("nat_layers").beginObject().key("double_nat");
    WriteTristate(&json, report.doubleNat);
    json.key("cgnat");
    WriteTristate(&json, report.cgnat);
    json.key("hops").beginArray();
    for (int i = 0; i < report.hopCount && i < NATREPORT_MAX_HOPS; ++i) {
        const NatReportHop &hop = report.hops[i];
        json.beginObject().key("ttl").number(hop.ttl).key("address");
        if (hop.router.known)
            json.string(hop.router.address);
        else
            json.null();
        json.key("rtt_ms").number(hop.rttMs).endObject();
    }
    json.endArray().key("gateway_external_address");
    if (report.gatewayExternal.known)
        json.string(report.gatewayExternal.address);
    else
        json.null();
    // The gateway's word, which a device on the local network can forge: not a finding.
    json.key("gateway_external_claimed");
    if (report.gatewayExternal.known)
        json.boolean(true);
    else
        json.null();
    json.endObject();

    json.key("port_mapping").beginObject().key("nat_pmp");
    WriteTristate(&json, report.natPmp);
    json.key("upnp");
    WriteTristate(&json, report.upnp);
    json.endObject();

    json.key("elapsed_ms");
    if (elapsedMs >= 0)
        json.number(elapsedMs);
    else
        json.null();
    json.key("error");
    if (error.empty())
        json.null();
    else
        json.string(error);
    json.key("version").string(NATPROBE_VERSION).endObject();
    if (into == nullptr)
        PrintJson(json);
}

const char *TristateWord(int value)
{
    return value == NATREPORT_YES ? "yes" : value == NATREPORT_NO ? "no" : "unknown";
}

// The phrase follows the library's own name for the mapping on the same line. The default covers
// an undetermined mapping as well as a value this switch does not list.
const char *MappingMeaning(int mapping)
{
    switch (mapping) {
    case NATREPORT_MAPPING_NO_NAT:
        return "no NAT: the servers see this host's own address and port";
    case NATREPORT_MAPPING_ENDPOINT_INDEPENDENT:
        return "one public endpoint for every destination";
    case NATREPORT_MAPPING_ADDRESS_DEPENDENT:
        return "a new public endpoint for each destination address";
    case NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT:
        return "a new public endpoint for each destination address and port";
    default:
        return "not found out";
    }
}

const char *FilteringMeaning(int filtering)
{
    switch (filtering) {
    case NATREPORT_FILTERING_ENDPOINT_INDEPENDENT:
        return "anyone may send to a public endpoint once it exists";
    case NATREPORT_FILTERING_ADDRESS_DEPENDENT:
        return "only addresses this host has sent to may answer, from any port";
    case NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT:
        return "only the address and port this host has sent to may answer";
    default:
        return "not found out";
    }
}

std::string AllocationText(const NatReport &report)
{
    std::string text = NatReport_AllocationName(report.allocation);
    if (report.allocation == NATREPORT_ALLOCATION_SEQUENTIAL && report.deltaKnown)
        text += ", step " + std::to_string(report.delta);
    text += std::string("; port kept: ") + TristateWord(report.portPreserving) +
            "; parity kept: " + TristateWord(report.portParity);
    return text;
}

// The value alone where it needs no explaining; a "yes" measured from the socket that owns the
// mapping says what it does not show when the filtering would stop another socket's datagram.
std::string HairpinText(const NatReport &report)
{
    std::string text = TristateWord(report.hairpinning);
    if (report.hairpinning != NATREPORT_YES)
        return text;
    if (report.hairpinSource == NATREPORT_HAIRPIN_SOURCE_PUBLIC)
        text += "; the receiver sees the sender's public endpoint";
    else if (report.hairpinSource == NATREPORT_HAIRPIN_SOURCE_PRIVATE)
        text += "; the receiver sees the sender's local endpoint";
    if (report.hairpinFromMappingSocket &&
        report.filtering != NATREPORT_FILTERING_ENDPOINT_INDEPENDENT)
        text += " (from the socket that owns the mapping; another socket's datagram gets "
                "through only where the filtering lets it)";
    return text;
}

// The column at which the text output's values start.
constexpr size_t kTextIndent = 18;

// Where the classic detection may still give a code: server 1 saw no translation, and only server
// 2's silence keeps "no NAT" open.
const char *NatTypeUnknownWhy(const NatReport &report)
{
    bool server2Silent = false;
    for (int i = 0; i < report.warningCount && i < NATREPORT_MAX_WARNINGS; ++i)
        server2Silent |= report.warningCodes[i] == NATREPORT_WARN_SERVER2_SILENT ||
                         report.warningCodes[i] == NATREPORT_WARN_SERVER2_UNREACHABLE;
    const bool untranslated =
        report.publicEndpoint.known && report.localEndpoint.known &&
        report.publicEndpoint.port == report.localEndpoint.port &&
        strcmp(report.publicEndpoint.address, report.localEndpoint.address) == 0;
    if (report.mapping != NATREPORT_MAPPING_UNKNOWN || !server2Silent || !untranslated)
        return "";
    return "(server 1 saw no NAT, but server 2 did not answer: the classic detection, which asks "
           "server 1 only, may still say 5 or 6)";
}

void PrintReportText(const Options &options, const NatReport &report, long long elapsedMs)
{
    PrintField("Mapping:",
               std::string(NatReport_MappingName(report.mapping)) + ": " +
                   MappingMeaning(report.mapping),
               kTextIndent);
    PrintField("Filtering:",
               std::string(NatReport_FilteringName(report.filtering)) + ": " +
                   FilteringMeaning(report.filtering),
               kTextIndent);
    PrintField("Public endpoint:",
               report.publicEndpoint.known ? EndpointText(report.publicEndpoint) : "unknown",
               kTextIndent);
    PrintField("Local endpoint:",
               report.localEndpoint.known ? EndpointText(report.localEndpoint) : "unknown",
               kTextIndent);
    PrintField("Port allocation:", AllocationText(report), kTextIndent);
    PrintField("Hairpinning:", HairpinText(report), kTextIndent);
    if (report.natType >= 0 && report.natType < NAT_TYPE_COUNT)
        PrintField("NAT type:",
                   std::string(NatTypeName(report.natType)) + " (" +
                       std::to_string(report.natType) + ")",
                   kTextIndent);
    else {
        PrintField("NAT type:", "unknown", kTextIndent);
        const std::string why = NatTypeUnknownWhy(report);
        if (!why.empty())
            PrintField("", why, kTextIndent);
    }
    PrintField("Peer-to-peer:", NatReport_P2pName(report.p2p), kTextIndent);
    if (report.p2pExplanation[0] != '\0')
        PrintField("", report.p2pExplanation, kTextIndent);
    if (options.lifetimeMaxS > 0) {
        std::string lifetime = "unknown";
        if (report.lifetimeMinS >= 0 && report.lifetimeMaxS >= 0)
            lifetime = std::to_string(report.lifetimeMinS) + " to " +
                       std::to_string(report.lifetimeMaxS) + " s";
        else if (report.lifetimeMinS >= 0)
            lifetime = KeepaliveReason(report);
        if (report.keepaliveS >= 0)
            lifetime += "; refresh mappings every " + std::to_string(report.keepaliveS) + " s";
        PrintField("Mapping lifetime:", lifetime, kTextIndent);
    }
    PrintField("NAT layers:",
               std::string("double NAT: ") + TristateWord(report.doubleNat) +
                   "; carrier-grade NAT: " + TristateWord(report.cgnat),
               kTextIndent);
    for (int i = 0; i < report.hopCount && i < NATREPORT_MAX_HOPS; ++i) {
        const NatReportHop &hop = report.hops[i];
        char label[32];
        snprintf(label, sizeof label, "  hop %2d", hop.ttl);
        PrintField(label,
                   hop.router.known
                       ? std::string(hop.router.address) + ", " + std::to_string(hop.rttMs) + " ms"
                       : "no answer",
                   kTextIndent);
    }
    if (options.gateway) {
        PrintField("Gateway:",
                   std::string("external address ") +
                       (report.gatewayExternal.known
                            ? std::string(report.gatewayExternal.address) + " (its claim)"
                            : std::string("unknown")) +
                       "; NAT-PMP: " + TristateWord(report.natPmp) +
                       "; UPnP-IGD: " + TristateWord(report.upnp),
                   kTextIndent);
    }
    PrintField("Elapsed:", std::to_string(elapsedMs) + " ms", kTextIndent);
    fflush(stdout);
}

// One family's run of two: its messages are marked with the family, its JSON object goes into
// the object of both.
struct FamilyOutput {
    std::string scope; // "IPv4: " or "IPv6: ", empty for a run of one family
    JsonWriter *json;  // null for a run of one family
};

int Failure(const Options &options, int code, const std::string &error, bool usage,
            const FamilyOutput &output)
{
    PrintError(output.scope + error, usage, Command::Report);
    if (options.json)
        PrintReportJson(options, UnknownReport(), -1, error, output.json);
    return code;
}

int RunFamily(Options *options, const FamilyOutput &output)
{
    std::string error;
    ResolveFailure failure = ResolveAll(options, &error);
    if (failure == ResolveFailure::None)
        failure = CheckBind(*options, &error);
    if (failure != ResolveFailure::None)
        return Failure(*options, ExitCodeOf(failure), error, failure == ResolveFailure::Usage,
                       output);

    Progress progress(!options->verbose && isatty(STDERR_FILENO) != 0);
    RunState state = {options->verbose, &progress};
    NatReportOptions run;
    NatReport_DefaultOptions(&run);
    run.localAddr = options->local.c_str();
    run.server1 = options->servers[0].address.c_str();
    run.port1 = options->servers[0].port;
    run.server2 = options->servers[1].address.c_str();
    run.port2 = options->servers[1].port;
    run.budgetMs = options->budgetMs;
    run.lifetimeMaxS = options->lifetimeMaxS;
    run.localPort = options->localPort;
    run.hops = options->hops;
    run.gateway = options->gateway;
    run.protocol1 = options->servers[0].stun ? NATREPORT_PROTOCOL_STUN : NATREPORT_PROTOCOL_UNKNOWN;
    run.protocol2 = options->servers[1].stun ? NATREPORT_PROTOCOL_STUN : NATREPORT_PROTOCOL_UNKNOWN;
    run.onEvent = OnEvent;
    run.context = &state;

    // The record is large; it lives on the heap.
    std::vector<NatReport> record(1);
    NatReport &report = record[0];
    int result;
    long long elapsedMs;
    // The report leaves starting and stopping the runtime to its caller.
    if (ZEP_InitEx() != 0)
        return ReportFailure(*options, kExitInitFailed, "the library failed to start", false);
    {
        InterruptGuard interrupts;
        const auto start = std::chrono::steady_clock::now();
        result = NatReport_Run(&run, &report);
        elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    }
    ZEP_FiniEx();
    progress.clear();

    int code = kExitOk;
    bool usage = false;
    if (result != NATREPORT_OK) {
        code = RunFailure(result, *options, &error, &usage);
        if (result != NATREPORT_ERR_CANCELLED) {
            // A failed run keeps only its warnings; a refused server 2 has the error alone, which
            // says all the library's warning would.
            NatReport cleared = UnknownReport();
            cleared.warningCount = result == NATREPORT_ERR_SAME_SERVER ? 0 : report.warningCount;
            memcpy(cleared.warningCodes, report.warningCodes, sizeof cleared.warningCodes);
            memcpy(cleared.warnings, report.warnings, sizeof cleared.warnings);
            report = cleared;
        }
    }
    if (options->json)
        PrintReportJson(*options, report, elapsedMs, error, output.json);
    else if (result == NATREPORT_OK || result == NATREPORT_ERR_CANCELLED)
        PrintReportText(*options, report, elapsedMs);
    if (!error.empty())
        PrintError(output.scope + error, usage, Command::Report);
    std::vector<std::string> warnings;
    for (int i = 0; i < report.warningCount && i < NATREPORT_MAX_WARNINGS; ++i)
        warnings.emplace_back(report.warnings[i]);
    PrintWarnings(warnings);
    return code;
}

} // namespace

int ReportFailure(const Options &options, int code, const std::string &error, bool usage)
{
    return Failure(options, code, error, usage, FamilyOutput{std::string(), nullptr});
}

int RunReport(Options *options)
{
    if (!ResolvesInBothFamilies(*options))
        return RunFamily(options, FamilyOutput{std::string(), nullptr});
    // Servers with names of both families and no -4, -6 or -l: a run for each, IPv4 first, each
    // under its family's name; the exit status is the first failed run's.
    JsonWriter json;
    json.beginObject();
    int code = kExitOk;
    const std::pair<int, const char *> families[] = {{AF_INET, "IPv4"}, {AF_INET6, "IPv6"}};
    for (const auto &family : families) {
        Options one = *options;
        one.family = family.first;
        if (!options->json) {
            if (family.first != AF_INET)
                PrintLine(stdout, "");
            PrintLine(stdout, family.second);
            fflush(stdout);
        }
        json.key(family.first == AF_INET ? "ipv4" : "ipv6");
        const int result = RunFamily(&one, FamilyOutput{std::string(family.second) + ": ", &json});
        if (code == kExitOk)
            code = result;
        if (Interrupted())
            break;
    }
    if (options->json)
        PrintJson(json.endObject());
    return code;
}

} // namespace cli
