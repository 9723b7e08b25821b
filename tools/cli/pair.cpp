// The pair command: the code, the steps, and the outcome in words or as JSON.
#include "pair.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "interrupt.h"
#include "natpair.h"
#include "output.h"
#include "resolve.h"
#include "zep.h"

namespace cli {

namespace {

constexpr size_t kTextIndent = 14;
constexpr const char *kStunServer1Why =
    "is a STUN server: the rendezvous of 'natprobe pair' runs only on natprobed";

struct RunState {
    const Options *options;
    Progress *progress;
};

const char *EventName(int kind)
{
    static const char *const names[] = {"code", "report", "peer", "plan", "path", "done"};
    return kind >= 0 && size_t(kind) < sizeof names / sizeof names[0] ? names[kind] : "?";
}

int OnEvent(void *context, const NatPairEvent *event)
{
    const RunState *state = static_cast<const RunState *>(context);
    const Options &options = *state->options;
    const std::string text = event->text;
    if (event->kind == NATPAIR_EVENT_CODE) {
        // The other side needs the code whatever else is printed: with --json it goes to
        // standard error, so that standard output holds the one object.
        state->progress->clear();
        FILE *stream = options.json ? stderr : stdout;
        PrintLine(stream, "Code: " + text);
        PrintLine(stream, "On the other host run: natprobe pair --code " + text + " " +
                              options.servers[0].text + " " + options.servers[1].text);
        fflush(stream);
    }
    if (options.verbose) {
        char prefix[48];
        snprintf(prefix, sizeof prefix, "natprobe: %6u ms %-7s ", event->elapsedMs,
                 EventName(event->kind));
        PrintLine(stderr, prefix + text);
        fflush(stderr);
    } else if (event->kind == NATPAIR_EVENT_CODE) {
        state->progress->draw("pair: running the report, then waiting for the other side");
    } else if (event->kind == NATPAIR_EVENT_PEER || event->kind == NATPAIR_EVENT_PLAN) {
        state->progress->draw("pair: " + text);
    }
    return Interrupted() ? 1 : 0;
}

std::string EndpointText(const NatReportEndpoint &endpoint)
{
    return endpoint.known ? cli::EndpointText(endpoint.address, endpoint.port) : "unknown";
}

void WriteSide(JsonWriter *json, int mapping, int filtering, int allocation)
{
    json->beginObject().key("mapping").string(NatReport_MappingName(mapping));
    json->key("filtering").string(NatReport_FilteringName(filtering));
    json->key("allocation").string(NatReport_AllocationName(allocation)).endObject();
}

void PrintPairJson(const Options &options, const NatPairResult &result, const std::string &error)
{
    JsonWriter json;
    json.beginObject();
    json.key("outcome").string(NatPair_OutcomeName(result.outcome));
    json.key("technique").string(NatPair_TechniqueName(result.technique));
    json.key("role");
    if (result.role != 0)
        json.number(result.role);
    else
        json.null();
    json.key("code");
    if (result.code[0] != '\0')
        json.string(result.code);
    else
        json.null();
    json.key("path").beginObject().key("local");
    WriteEndpoint(&json, result.pathLocal);
    json.key("remote");
    WriteEndpoint(&json, result.pathRemote);
    json.endObject();
    json.key("local");
    WriteEndpoint(&json, result.local);
    json.key("public");
    WriteEndpoint(&json, result.publicSelf);
    json.key("peer_public");
    WriteEndpoint(&json, result.peerPublic);
    json.key("peer_local");
    WriteEndpoint(&json, result.peerLocal);
    const bool direct = result.outcome == NATPAIR_OUTCOME_DIRECT;
    json.key("rtt_ms");
    if (direct)
        json.number(result.rttMs);
    else
        json.null();
    json.key("time_ms");
    if (direct)
        json.number(result.timeMs);
    else
        json.null();
    json.key("datagrams").number(result.datagrams);
    json.key("rejected").number(result.rejected);
    json.key("this_side");
    WriteSide(&json, result.mapping, result.filtering, result.allocation);
    json.key("other_side");
    WriteSide(&json, result.peerMapping, result.peerFiltering, result.peerAllocation);
    json.key("why");
    if (result.why[0] != '\0')
        json.string(result.why);
    else
        json.null();
    WriteServers(&json, options, OtherAddress());
    json.key("elapsed_ms").number(result.elapsedMs);
    json.key("error");
    if (error.empty())
        json.null();
    else
        json.string(error);
    json.key("version").string(NATPROBE_VERSION).endObject();
    PrintJson(json);
}

const char *TechniquePhrase(int technique)
{
    switch (technique) {
    case NATPAIR_TECHNIQUE_DIRECT:
        return "a direct send to the open side";
    case NATPAIR_TECHNIQUE_SIMULTANEOUS:
        return "a simultaneous punch";
    case NATPAIR_TECHNIQUE_PREDICTION:
        return "port prediction";
    case NATPAIR_TECHNIQUE_BIRTHDAY:
        return "a birthday punch";
    default:
        return "an attempt";
    }
}

std::string SideText(int mapping, int filtering, int allocation)
{
    return std::string("mapping ") + NatReport_MappingName(mapping) + ", filtering " +
           NatReport_FilteringName(filtering) + ", allocation " +
           NatReport_AllocationName(allocation);
}

void PrintPairText(const NatPairResult &result)
{
    std::string verdict;
    if (result.outcome == NATPAIR_OUTCOME_DIRECT)
        verdict = std::string("direct after ") + TechniquePhrase(result.technique) + " in " +
                  std::to_string(result.timeMs) + " ms, " + std::to_string(result.datagrams) +
                  " datagrams";
    else if (result.outcome == NATPAIR_OUTCOME_RELAY_NEEDED)
        verdict = std::string("no direct path: ") + result.why;
    else
        verdict = std::string("no direct path found: ") + result.why;
    PrintLine(stdout, verdict);
    if (result.outcome == NATPAIR_OUTCOME_DIRECT) {
        PrintField(
            "Path:", EndpointText(result.pathLocal) + " to " + EndpointText(result.pathRemote),
            kTextIndent);
        PrintField("Round trip:", std::to_string(result.rttMs) + " ms", kTextIndent);
        PrintField("Why:", result.why, kTextIndent);
    }
    PrintField("This side:",
               SideText(result.mapping, result.filtering, result.allocation) + "; public " +
                   EndpointText(result.publicSelf),
               kTextIndent);
    PrintField("Other side:",
               SideText(result.peerMapping, result.peerFiltering, result.peerAllocation) +
                   "; public " + EndpointText(result.peerPublic),
               kTextIndent);
    if (result.rejected != 0)
        PrintField("Rejected:",
                   std::to_string(result.rejected) + " datagrams that failed the session's MAC",
                   kTextIndent);
    PrintField("Elapsed:", std::to_string(result.elapsedMs) + " ms", kTextIndent);
    fflush(stdout);
}

// The exit status and message of a run that returned an error: the pair's own results, and the
// report's through the mapping that natprobe report uses.
int PairRunFailure(int result, const Options &options, std::string *error, bool *usage)
{
    *usage = false;
    switch (result) {
    case NATPAIR_ERR_CODE:
        *error = "the code is not one that 'natprobe pair' prints: '" + options.code + "'";
        *usage = true;
        return kExitUsage;
    case NATPAIR_ERR_NO_PEER:
    case NATPAIR_ERR_RENDEZVOUS:
        *error = NatPair_ErrorText(result);
        return kExitNoPeer;
    case NATPAIR_ERR_STUN_SERVER1:
        *error = "server 1 (" +
                 cli::EndpointText(options.servers[0].address, options.servers[0].port) + ") " +
                 kStunServer1Why;
        return kExitStunServer;
    case NATREPORT_ERR_FAMILY:
        // The servers and the local address agree (the command checked them); the code's
        // server, given on the command line too, does not.
        if (!options.code.empty()) {
            *error = "the code's server and the servers differ in family";
            *usage = true;
            return kExitUsage;
        }
        return RunFailure(result, options, error, usage);
    default:
        return RunFailure(result, options, error, usage);
    }
}

NatPairResult EmptyResult()
{
    NatPairResult result;
    memset(&result, 0, sizeof result);
    return result;
}

} // namespace

int PairFailure(const Options &options, int code, const std::string &error, bool usage)
{
    PrintError(error, usage, Command::Pair);
    if (options.json)
        PrintPairJson(options, EmptyResult(), error);
    return code;
}

int RunPair(Options *options)
{
    std::string error;
    // The rendezvous needs natprobed. Server 2 serves only the report, which speaks STUN and asks
    // it both ways, written stun: or not.
    if (options->servers[0].stun)
        return PairFailure(*options, kExitUsage,
                           "server 1 (" + options->servers[0].text + ") " + kStunServer1Why, true);
    ResolveFailure failure = ResolveAll(options, &error);
    if (failure == ResolveFailure::None)
        failure = CheckBind(*options, &error);
    if (failure != ResolveFailure::None)
        return PairFailure(*options, ExitCodeOf(failure), error, failure == ResolveFailure::Usage);

    Progress progress(!options->verbose && isatty(STDERR_FILENO) != 0);
    RunState state = {options, &progress};
    NatPairOptions run;
    NatPair_DefaultOptions(&run);
    run.localAddr = options->local.c_str();
    run.server1 = options->servers[0].address.c_str();
    run.port1 = options->servers[0].port;
    run.server2 = options->servers[1].address.c_str();
    run.port2 = options->servers[1].port;
    run.code = options->code.empty() ? nullptr : options->code.c_str();
    run.budgetMs = options->budgetMs;
    run.waitMs = options->waitS * 1000;
    run.onEvent = OnEvent;
    run.context = &state;

    NatPairResult result;
    NatReportCancel *cancel = NatReport_CancelCreate();
    if (cancel == nullptr)
        return PairFailure(*options, kExitFailed, "out of memory", false);
    run.cancel = cancel;
    if (ZEP_InitEx() != 0) {
        NatReport_CancelDestroy(cancel);
        return PairFailure(*options, kExitInitFailed, LibraryStartMessage(), false);
    }
    int status;
    {
        InterruptGuard interrupts(cancel);
        status = NatPair_Run(&run, &result);
    }
    NatReport_CancelDestroy(cancel);
    ZEP_FiniEx();
    progress.clear();

    int code = kExitOk;
    bool usage = false;
    if (status != NATREPORT_OK)
        code = PairRunFailure(status, *options, &error, &usage);
    else if (result.outcome != NATPAIR_OUTCOME_DIRECT)
        code = kExitNoDirectPath;
    if (options->json)
        PrintPairJson(*options, result, error);
    else if (status == NATREPORT_OK)
        PrintPairText(result);
    if (!error.empty())
        PrintError(error, usage, Command::Pair);
    return code;
}

} // namespace cli
