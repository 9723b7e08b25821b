// The classic detection and its output.
#include "classic.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "natprobe.h"
#include "natreport.h"
#include "output.h"
#include "resolve.h"
#include "zep.h"

namespace cli {

namespace {

// Checks two servers, runs the library's NAT detection against them and prints the outcome as text
// or as one JSON object. RunClassic leads: it resolves the options, runs a short check of both
// servers, then calls Detect, which sends the library's trace through TraceSink to the progress
// line. One ClassicRun travels through these steps and gathers what each learnt, so a later
// failure can still print the part already known. The check does not change the detected type; it
// stops a run whose second server is the first one again, and it shapes the warnings.
enum : int { kRounds = 5 };

// The column at which the text output's values start.
constexpr size_t kTextIndent = 16;

// The check before the detection waits this long for servers that do not answer; answering
// servers cost one round trip.
enum : uint32_t { kCheckBudgetMs = 600 };

// A server whose silence a verdict rests on, and what the check before the detection found of it:
// "port-unreachable" (nothing listens there), "no-answer" (no answer at all), "answered-check"
// (it answered the check but not the detection), or "not-checked".
struct Silence {
    int server; // 1 or 2
    std::string finding;
    std::string text;
};

// What one run of the classic command learnt, for the output.
struct ClassicRun {
    bool detected = false; // Stun_GetNATType ran
    int result = 0;
    int natType = -1;
    std::string publicAddress;
    long long elapsedMs = -1;
    OtherAddress server1Other;
    std::vector<Silence> silence;
    std::vector<std::string> warnings;
    std::string error;
};

void PrintClassicJson(const Options &options, const ClassicRun &run)
{
    JsonWriter json;
    json.beginObject().key("result");
    if (run.detected)
        json.number(run.result);
    else
        json.null();
    const bool typed = run.detected && run.result == STUN_OK;
    json.key("nat_type");
    if (typed)
        json.number(run.natType).key("nat_type_name").string(NatTypeName(run.natType));
    else
        json.null().key("nat_type_name").null();
    json.key("public_address");
    if (typed)
        json.string(run.publicAddress);
    else
        json.null();
    json.key("local_address");
    if (options.local.empty())
        json.null();
    else
        json.string(options.local);
    json.key("elapsed_ms");
    if (run.elapsedMs >= 0)
        json.number(run.elapsedMs);
    else
        json.null();
    WriteServers(&json, options, run.server1Other);
    json.key("silence");
    if (run.silence.empty()) {
        json.null();
    } else {
        json.beginArray();
        for (const Silence &silence : run.silence)
            json.beginObject()
                .key("server")
                .number(silence.server)
                .key("finding")
                .string(silence.finding)
                .endObject();
        json.endArray();
    }
    json.key("warnings").beginArray();
    for (const std::string &warning : run.warnings)
        json.string(warning);
    json.endArray().key("error");
    if (run.error.empty())
        json.null();
    else
        json.string(run.error);
    json.key("version").string(NATPROBE_VERSION).endObject();
    PrintJson(json);
}

// What the debug sink does with the library's trace.
struct Trace {
    bool verbose;
    Progress *progress;
    std::string servers;
};

void DrawRound(Trace *trace, int round)
{
    trace->progress->draw("probing " + trace->servers + ", round " + std::to_string(round) +
                          " of " + std::to_string(kRounds));
}

void TraceSink(void *context, const char *text)
{
    Trace *trace = static_cast<Trace *>(context);
    if (trace->verbose) {
        // The library's own debug messages, marked as such.
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
            line.pop_back();
        PrintLine(stderr, "natprobe: library: " + line);
    }
    int round = 0;
    if (strncmp(text, "Start NAT Type checking:", 24) == 0)
        DrawRound(trace, 1);
    else if (sscanf(text, "tov: timeout for the %d times", &round) == 1 && round < kRounds)
        DrawRound(trace, round + 1);
    else if (strncmp(text, "your NAT Type is:", 17) == 0)
        trace->progress->clear();
}

std::string DetectFailure(int result, const Options &options)
{
    const std::string &local = options.local;
    switch (result) {
    case STUN_ERR_MISSING_ARG:
        return "the library was given no address";
    case STUN_ERR_LOCAL_RESOLVE:
        return "the library cannot resolve the local address " + local;
    case STUN_ERR_LOCAL_FAMILY:
        return "the local address " + local + " is neither IPv4 nor IPv6";
    case STUN_ERR_SOCKET:
        return "cannot create a socket";
    case STUN_ERR_BIND:
        return BindFailureMessage(options, 0);
    case STUN_ERR_SERVER1_RESOLVE:
        return "the library cannot resolve server 1 " + options.servers[0].address;
    case STUN_ERR_SERVER1_FAMILY:
        return "server 1 " + options.servers[0].address + " is neither IPv4 nor IPv6";
    case STUN_ERR_SERVER2_RESOLVE:
        return "the library cannot resolve server 2 " + options.servers[1].address;
    case STUN_ERR_SERVER2_FAMILY:
        return "server 2 " + options.servers[1].address + " is neither IPv4 nor IPv6";
    default:
        return "the detection failed with result " + std::to_string(result);
    }
}

// Runs Stun_GetNATType with the trace going to the progress line (and with -v to standard
// error). Returns false when the library failed to start.
bool Detect(const Options &options, ClassicRun *run)
{
    const Server &s1 = options.servers[0], &s2 = options.servers[1];
    // No progress line with -v, since the trace goes to the same stream, and none when standard
    // error is not a terminal.
    Progress progress(!options.verbose && isatty(STDERR_FILENO) != 0);
    Trace trace = {options.verbose, &progress,
                   s1.host + ":" + std::to_string(s1.port) + " and " + s2.host + ":" +
                       std::to_string(s2.port)};
    // The sink keeps a pointer to trace, a local of this function, so both ways out put the
    // previous sink back before returning.
    const ZEP_DebugSink previous = ZEP_SetDebugSink(TraceSink, &trace);
    if (!Stun_Init()) {
        ZEP_SetDebugSink(previous, nullptr);
        return false;
    }
    // The library writes resolver failures to standard output; with --json they go to standard
    // error instead, so that standard output holds the JSON object alone.
    fflush(stdout);
    // The flush above comes first, or text already buffered for standard output would follow the
    // descriptor to standard error. If dup fails, savedStdout is -1 and the detection runs without
    // the redirection.
    const int savedStdout = options.json ? dup(STDOUT_FILENO) : -1;
    if (savedStdout >= 0)
        dup2(STDERR_FILENO, STDOUT_FILENO);

    const auto start = std::chrono::steady_clock::now();
    run->result = Stun_GetNATType(options.local.c_str(), s1.address.c_str(), s1.port,
                                  s2.address.c_str(), s2.port, &run->natType);
    run->elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
    run->detected = true;

    // Pushes out what the library left in the buffer while the descriptor still points to standard
    // error; after the dup2 below it would land in front of the JSON object.
    fflush(stdout);
    if (savedStdout >= 0) {
        dup2(savedStdout, STDOUT_FILENO);
        close(savedStdout);
    }
    progress.clear();
    char *publicAddress = nullptr;
    // The address is copied into run before Stun_Finit, so nothing here uses the library's pointer
    // after the shutdown.
    if (run->result == STUN_OK && Stun_GetNATIP(&publicAddress))
        run->publicAddress = publicAddress;
    Stun_Finit();
    ZEP_SetDebugSink(previous, nullptr);
    return true;
}

std::string ServerText(const Options &options, int index)
{
    return "server " + std::to_string(index + 1) + " (" +
           EndpointText(options.servers[index].address, options.servers[index].port) + ")";
}

// What the check before the detection found of a server that the verdict rests on the silence
// of.
Silence SilenceOf(const Options &options, bool checked, const NatReportServerCheck &check,
                  int index)
{
    const std::string server = ServerText(options, index);
    if (!checked)
        return {index + 1, "not-checked",
                server + ": no answer (the check before the detection could not run)"};
    if (check.refused)
        return {index + 1, "port-unreachable",
                server + ": nothing listens there (the system reported port unreachable)"};
    if (!check.answered)
        return {index + 1, "no-answer",
                server + ": no answer; UDP is blocked here, or the server is down"};
    return {index + 1, "answered-check",
            server + ": answered the check before the detection, but none of its probes (loss, "
                     "or a rate limit)"};
}

// The classic verdicts that rest on a server's silence carry what the check found of it: no
// server answered (7), server 1 never answered the first probe (0), server 2 never answered
// (8).
void NoteSilence(const Options &options, bool checked, const NatReportServerCheck checks[2],
                 ClassicRun *run)
{
    std::vector<int> servers;
    if (run->natType == NAT_TYPE_UDP_BLOCKED)
        servers = {0, 1};
    else if (run->natType == NAT_TYPE_UNDETERMINED)
        servers = {0};
    else if (run->natType == NAT_TYPE_UNCLASSIFIED_NAT)
        servers = {1};
    for (int index : servers) {
        run->silence.push_back(SilenceOf(options, checked, checks[index], index));
        // Both servers answered the check but not the detection: one warning says so.
        if (run->natType != NAT_TYPE_UDP_BLOCKED || run->silence.back().finding != "answered-check")
            run->warnings.push_back(run->silence.back().text);
    }
    if (run->natType == NAT_TYPE_UDP_BLOCKED && run->warnings.empty())
        run->warnings.emplace_back(
            "no server answered the detection, though both answered the check before it: loss, "
            "or a rate limit");
}

// A server without an alternate address never answers probe 1, which then reads as a filter.
void WarnAlternate(int natType, bool checked, const NatReportServerCheck &server1,
                   std::vector<std::string> *warnings)
{
    const char *misread = natType == NAT_TYPE_RESTRICTED_CONE
                              ? "a full cone reads as restricted-cone"
                              : "a host without NAT or filter reads as symmetric-udp-firewall";
    // All three conditions are needed: a server may tell its other endpoint with an empty address,
    // for example when only the port differs, and that cannot serve as an alternate address.
    if (checked && server1.toldOther && server1.other.known && server1.other.address[0] != '\0')
        return;
    if (checked && server1.toldOther)
        warnings->push_back(std::string("server 1 has no alternate address, so ") + misread);
    else
        warnings->push_back(
            std::string("server 1 did not tell its alternate address; if it has none, ") + misread);
}

// What the check before the detection learnt of each server, for -v.
void PrintCheckEvidence(const Options &options, bool checked, const NatReportServerCheck checks[2])
{
    for (int i = 0; i < 2; ++i) {
        const NatReportServerCheck &check = checks[i];
        std::string line = "natprobe: check: " + ServerText(options, i);
        if (!checked) {
            line += ": not checked";
        } else if (check.answered) {
            line += " answered; it sees this host as " +
                    EndpointText(check.mapped.address, check.mapped.port);
            if (i == 0 && check.other.known)
                line += "; its other address and port are " +
                        EndpointText(check.other.address, check.other.port);
            else if (i == 0 && check.toldOther)
                line += "; it has no alternate address, its other port is " +
                        std::to_string(check.other.port);
            else if (i == 0)
                line += "; it did not tell its other address";
        } else if (check.refused) {
            line += ": nothing listens there (the system reported port unreachable)";
        } else {
            line += ": no answer within " + std::to_string(kCheckBudgetMs) + " ms";
        }
        PrintLine(stderr, line);
    }
}

// What each of the four probes must have met for the verdict to be the one it is: the verdict is
// a function of which probes were answered and of the mappings they carried.
std::vector<std::string> ProbeEvidence(int natType, const std::string &publicAddress)
{
    const std::string own = "answered: server 1 sees this host's own address";
    const std::string mapped =
        "answered: server 1 sees the public address " + publicAddress + ", so a NAT maps it";
    const std::string notNeeded = "not needed for the verdict";
    const std::string silent = "never answered in five rounds";
    switch (natType) {
    case NAT_TYPE_OPEN_INTERNET:
        return {own, "answered: a datagram from another address and port comes in", notNeeded,
                notNeeded};
    case NAT_TYPE_FULL_CONE:
        return {mapped, "answered: a datagram from another address and port comes in", notNeeded,
                notNeeded};
    case NAT_TYPE_RESTRICTED_CONE:
        return {mapped, "not answered: the NAT drops datagrams from another address",
                "answered: a datagram from another port of the same address comes in",
                "answered with the same public endpoint, or not at all"};
    case NAT_TYPE_PORT_RESTRICTED_CONE:
        return {mapped, silent + ": the NAT drops datagrams from another address",
                silent + ": the NAT drops datagrams from another port",
                "answered with the same public endpoint: one mapping for every destination"};
    case NAT_TYPE_SYMMETRIC:
        return {mapped, "not answered before server 2's answer", notNeeded,
                "answered with another public endpoint: a new mapping for each destination"};
    case NAT_TYPE_SYMMETRIC_UDP_FIREWALL:
        return {own, silent + ": a firewall drops datagrams from another address", notNeeded,
                notNeeded};
    case NAT_TYPE_UNCLASSIFIED_NAT:
        return {mapped, silent, silent, silent + ", so the mapping cannot be compared"};
    case NAT_TYPE_UNDETERMINED:
        return {silent + ", though another probe was answered", "one of these three was answered",
                "one of these three was answered", "one of these three was answered"};
    default:
        return {silent, silent, silent, silent};
    }
}

void PrintProbeEvidence(const Options &options, const ClassicRun &run)
{
    const std::string probes[4] = {
        "probe 0, a map request to " + ServerText(options, 0),
        "probe 1, asking server 1 to answer from its other address and port",
        "probe 2, asking server 1 to answer from its other port",
        "probe 3, a map request to " + ServerText(options, 1),
    };
    const std::vector<std::string> evidence = ProbeEvidence(run.natType, run.publicAddress);
    for (size_t i = 0; i < evidence.size(); ++i)
        PrintLine(stderr, "natprobe: " + probes[i] + ": " + evidence[i]);
    PrintLine(stderr, std::string("natprobe: verdict: ") + NatTypeName(run.natType) + " (" +
                          std::to_string(run.natType) + ")");
}

// Prints a failure with what the run learnt before it; returns code.
int Failure(const Options &options, ClassicRun *run, int code, const std::string &error, bool usage)
{
    // The message is printed in both modes; the JSON object repeats it under its error key.
    PrintError(error, usage);
    if (options.json) {
        run->error = error;
        PrintClassicJson(options, *run);
    }
    return code;
}

} // namespace

int ClassicFailure(const Options &options, int code, const std::string &error, bool usage)
{
    // A fresh run makes result, type and elapsed time come out as null.
    ClassicRun run;
    return Failure(options, &run, code, error, usage);
}

int RunClassic(Options *options)
{
    std::string error;
    const ResolveFailure failure = ResolveAll(options, &error);
    if (failure != ResolveFailure::None)
        return ClassicFailure(*options, ExitCodeOf(failure), error,
                              failure == ResolveFailure::Usage);

    // A quick check from a socket of its own: server 1's other address, and which servers answer
    // or are refused, to explain a detection that heard nothing.
    ClassicRun run;
    NatReportServerCheck checks[2] = {};
    const Server &s1 = options->servers[0], &s2 = options->servers[1];
    const int checkResult =
        NatReport_CheckServers(options->local.c_str(), s1.address.c_str(), s1.port,
                               s2.address.c_str(), s2.port, kCheckBudgetMs, checks);
    const bool checked = checkResult == NATREPORT_OK;
    if (checks[0].other.known || (checks[0].toldOther && checks[0].other.port != 0)) {
        run.server1Other.known = true;
        run.server1Other.address = checks[0].other.known ? checks[0].other.address : "";
        run.server1Other.port = checks[0].other.port;
    }
    if (checkResult == NATREPORT_ERR_SAME_SERVER) {
        return Failure(*options, &run, kExitUsage, SameServerMessage(*options), true);
    }
    if (options->verbose)
        PrintCheckEvidence(*options, checked, checks);
    if (!Detect(*options, &run))
        return Failure(*options, &run, kExitInitFailed, LibraryStartMessage(), false);

    if (options->verbose && run.result == STUN_OK)
        PrintProbeEvidence(*options, run);
    int code = kExitOk;
    if (run.result != STUN_OK) {
        run.error = DetectFailure(run.result, *options);
        code = kExitDetectBase - run.result;
    } else if (run.natType == NAT_TYPE_UDP_BLOCKED || run.natType == NAT_TYPE_UNDETERMINED ||
               run.natType == NAT_TYPE_UNCLASSIFIED_NAT) {
        NoteSilence(*options, checked, checks, &run);
        if (run.natType == NAT_TYPE_UDP_BLOCKED)
            code = kExitNoAnswer;
    } else if (run.natType == NAT_TYPE_RESTRICTED_CONE ||
               run.natType == NAT_TYPE_SYMMETRIC_UDP_FIREWALL) {
        WarnAlternate(run.natType, checked, checks[0], &run.warnings);
    }
    if (options->json) {
        PrintClassicJson(*options, run);
    } else if (run.result == STUN_OK) {
        PrintField("NAT type:",
                   std::string(NatTypeName(run.natType)) + " (" + std::to_string(run.natType) + ")",
                   kTextIndent);
        for (const Silence &silence : run.silence)
            PrintField("silent:", silence.text, kTextIndent);
        PrintField("public address:",
                   run.publicAddress.empty() ? "(none reported)" : run.publicAddress, kTextIndent);
        PrintField("local address:", options->local, kTextIndent);
        PrintField("elapsed:", std::to_string(run.elapsedMs) + " ms", kTextIndent);
        fflush(stdout);
    }
    if (!run.error.empty())
        PrintError(run.error, false);
    PrintWarnings(run.warnings);
    return code;
}

} // namespace cli
