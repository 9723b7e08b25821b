// The library's surface besides the runs: its version, the texts of results and values, the
// checks of the callers' record sizes and the cancel handle.
#include <stddef.h>
#include <string.h>

#include <atomic>
#include <new>

#include "report/report.h"

struct NatReportCancel {
    std::atomic<bool> requested{false};
};
// A signal handler may cancel: only a lock-free store is safe there.
static_assert(std::atomic<bool>::is_always_lock_free, "the cancel flag must be lock-free");

namespace {

// The records as the first release of libnatreport.so.0 had them: the end of their last field,
// rounded up to their alignment as the compiler pads them. A caller's record is at least that.
constexpr size_t RoundUp(size_t size, size_t alignment)
{
    return (size + alignment - 1) / alignment * alignment;
}
constexpr size_t kFirstOptionsSize =
    RoundUp(offsetof(NatReportOptions, localPort) + sizeof(int), alignof(NatReportOptions));
constexpr size_t kFirstReportSize =
    RoundUp(offsetof(NatReport, elapsedMs) + sizeof(uint32_t), alignof(NatReport));

// Values of the wire format's command words, which the public names mirror.
constexpr bool SameWord(NatReportCommand command, uint32_t word)
{
    return uint32_t(command) == word;
}
static_assert(SameWord(NATREPORT_COMMAND_MAP, NAT_CMD_MAP_REQ) &&
                  SameWord(NATREPORT_COMMAND_CHANGE_IP_PORT, NAT_CMD_CHANGE_IP_PORT_REQ) &&
                  SameWord(NATREPORT_COMMAND_CHANGE_PORT, NAT_CMD_CHANGE_PORT_REQ) &&
                  SameWord(NATREPORT_COMMAND_MAP_INFO, NAT_CMD_MAP_INFO_REQ) &&
                  SameWord(NATREPORT_COMMAND_ANSWER_TO_PORT, NAT_CMD_ANSWER_TO_PORT_REQ),
              "the public command words differ from the wire format's");

// The sizes the options had in a release: the first one's, and this one's (protocol1 and
// protocol2 added at its end).
bool OptionsSizeKnown(size_t size)
{
    return size == kFirstOptionsSize || size == sizeof(NatReportOptions);
}

template <size_t N> const char *NameOf(const char *const (&names)[N], int value)
{
    return value >= 0 && size_t(value) < N ? names[value] : "unknown";
}

} // namespace

unsigned int NatReport_Version(void)
{
    return NATREPORT_VERSION;
}

const char *NatReport_VersionString(void)
{
    return NATREPORT_VERSION_STRING;
}

const char *NatReport_ErrorText(int result)
{
    switch (result) {
    case NATREPORT_OK:
        return "success";
    case NATREPORT_ERR_MISSING_ARG:
        return "the options, a server host or the result is missing";
    case NATREPORT_ERR_LOCAL_ADDRESS:
        return "the local address is not a numeric address";
    case NATREPORT_ERR_SERVER1_RESOLVE:
        return "server 1 does not resolve";
    case NATREPORT_ERR_SERVER2_RESOLVE:
        return "server 2 does not resolve";
    case NATREPORT_ERR_FAMILY:
        return "the servers and the local address differ in family";
    case NATREPORT_ERR_SOCKET:
        return "a socket cannot be created or bound";
    case NATREPORT_ERR_SAME_SERVER:
        return "server 2 is server 1, or one of server 1's other sockets";
    case NATREPORT_ERR_CANCELLED:
        return "the run was cancelled";
    case NATREPORT_ERR_RUNTIME:
        return "the runtime failed to start";
    case NATREPORT_ERR_PORT:
        return "a server port is not 1 to 65535";
    case NATREPORT_ERR_SIZE:
        return "a record's size is not one this library knows (never set, or from a newer "
               "natreport.h)";
    default:
        return "unknown result";
    }
}

const char *NatReport_MappingName(int mapping)
{
    static const char *const names[] = {"unknown", "no-nat", "endpoint-independent",
                                        "address-dependent", "address-and-port-dependent"};
    return NameOf(names, mapping);
}

const char *NatReport_FilteringName(int filtering)
{
    static const char *const names[] = {"unknown", "endpoint-independent", "address-dependent",
                                        "address-and-port-dependent"};
    return NameOf(names, filtering);
}

const char *NatReport_AllocationName(int allocation)
{
    static const char *const names[] = {"unknown", "preserving", "sequential", "random"};
    return NameOf(names, allocation);
}

const char *NatReport_P2pName(int p2p)
{
    static const char *const names[] = {"unknown", "direct",  "hole-punching",    "port-prediction",
                                        "relay",   "blocked", "birthday-punching"};
    return NameOf(names, p2p);
}

const char *NatReport_TestName(int test)
{
    static const char *const names[NATREPORT_TEST_COUNT] = {
        "servers", "mapping", "filtering", "allocation", "hairpin", "lifetime", "hops", "gateway"};
    return NameOf(names, test);
}

const char *NatReport_CommandName(uint32_t command)
{
    const char *name = NatCommandName(command);
    return name != nullptr ? name : "unknown";
}

const char *NatReport_ProtocolName(int protocol)
{
    static const char *const names[] = {"unknown", "natprobe", "stun", "other"};
    return NameOf(names, protocol);
}

const char *NatReport_CapabilityName(uint32_t capability)
{
    static const char *const names[NATREPORT_CAP_COUNT] = {
        "other-address", "change-ip", "change-port", "response-port", "response-origin"};
    for (int bit = 0; bit < NATREPORT_CAP_COUNT; ++bit)
        if (capability == 1u << bit)
            return names[bit];
    return "unknown";
}

int NatReport_InitOptions(NatReportOptions *options, size_t size)
{
    if (options == nullptr)
        return NATREPORT_ERR_MISSING_ARG;
    if (!OptionsSizeKnown(size))
        return NATREPORT_ERR_SIZE;
    NatReportOptions defaults;
    memset(&defaults, 0, sizeof defaults);
    defaults.size = uint32_t(size);
    defaults.budgetMs = NATREPORT_DEFAULT_BUDGET_MS;
    defaults.hops = true;
    memcpy(options, &defaults, size);
    return NATREPORT_OK;
}

NatReportCancel *NatReport_CancelCreate(void)
{
    return new (std::nothrow) NatReportCancel;
}

void NatReport_Cancel(NatReportCancel *cancel)
{
    if (cancel != nullptr)
        cancel->requested.store(true);
}

void NatReport_CancelDestroy(NatReportCancel *cancel)
{
    delete cancel;
}

// The first release's record, and this one's (the servers' protocols and capabilities at its
// end); NatReport_RunSized runs into one of this size and copies an older caller's share back.
bool ReportRecordSizeKnown(size_t size)
{
    return size == kFirstReportSize || size == sizeof(NatReport);
}

int ReportAcceptOptions(const NatReportOptions &given, NatReportOptions *accepted)
{
    if (!OptionsSizeKnown(given.size))
        return NATREPORT_ERR_SIZE;
    NatReport_InitOptions(accepted, sizeof *accepted);
    memcpy(accepted, &given, given.size);
    accepted->size = uint32_t(sizeof *accepted);
    return NATREPORT_OK;
}

bool ReportCancelRequested(const NatReportCancel *cancel)
{
    return cancel != nullptr && cancel->requested.load();
}
