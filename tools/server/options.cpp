// natprobed's command line: each option applied to the record as it comes, then the record
// checked as a whole and resolved into the server's configuration.
#include "options.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Turns argv and an optional configuration file into a NatdOptions record and then into a
// NatdConfig. NatdParseCommandLine and NatdReadConfigFile each produce a list of named settings,
// trying every one on a scratch record, and NatdLoadOptions replays both lists over fresh defaults
// with the command line last. ApplySetting is thus the one place where a single value is checked
// and stored. NatdValidateOptions comes after loading: it parses the addresses and checks settings
// against each other. NatdFixedSettingChanged compares two loaded records when settings are read
// again.
enum : unsigned long { kMaxThreads = 1024, kMaxStatsInterval = 86400 * 365 };
enum : unsigned long { kMaxMetricsInterval = 86400 };

enum : int {
    kOptionStatsInterval = 256,
    kOptionRateLimit,
    kOptionPrintPorts,
    kOptionVersion,
    kOptionConfig,
    kOptionMetricsFile,
    kOptionMetricsInterval,
    kOptionMetricsListen,
    kOptionRateLimitIpv6Prefix,
    kOptionAnswerDigest,
    kOptionStun,
    kOptionStunMaxAmplification,
};

// The STUN amplification cap: 1.00 to 100.00 times the request, or 0 for none.
enum : uint32_t { kAmplificationMinimum = 100, kAmplificationMaximum = 10000 };

const option kOptions[] = {
    {"address", required_argument, nullptr, 'a'},
    {"alternate-address", required_argument, nullptr, 'b'},
    {"port", required_argument, nullptr, 'p'},
    {"alternate-port", required_argument, nullptr, 'q'},
    {"threads", required_argument, nullptr, 't'},
    {"stats-interval", required_argument, nullptr, kOptionStatsInterval},
    {"rate-limit", required_argument, nullptr, kOptionRateLimit},
    {"rate-limit-ipv6-prefix", required_argument, nullptr, kOptionRateLimitIpv6Prefix},
    {"answer-digest", required_argument, nullptr, kOptionAnswerDigest},
    {"stun", required_argument, nullptr, kOptionStun},
    {"stun-max-amplification", required_argument, nullptr, kOptionStunMaxAmplification},
    {"print-ports", no_argument, nullptr, kOptionPrintPorts},
    {"metrics-file", required_argument, nullptr, kOptionMetricsFile},
    {"metrics-interval", required_argument, nullptr, kOptionMetricsInterval},
    {"metrics-listen", required_argument, nullptr, kOptionMetricsListen},
    {"config", required_argument, nullptr, kOptionConfig},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptionVersion},
    {nullptr, 0, nullptr, 0},
};

// The format attribute lets the compiler check the arguments against the format string.
std::string Message(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Formats into a fixed buffer: a text longer than 511 characters is cut there, which can happen
// with a long path or value.
std::string Message(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Accepts plain decimal digits from 0 to max and nothing around them. *value is written only on
// success, so a caller's default survives a bad input.
bool ParseNumber(const char *text, unsigned long max, unsigned long *value)
{
    // strtoul would skip leading blanks and take a sign, turning "-1" into a huge number;
    // demanding a digit first rules out both, and the empty string too.
    if (text[0] < '0' || text[0] > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long parsed = strtoul(text, &end, 10);
    // errno catches a number too large for unsigned long, *end catches a tail as in "80x", and max
    // catches the rest, such as 65536 for a port.
    if (errno != 0 || *end != '\0' || parsed > max)
        return false;
    *value = parsed;
    return true;
}

// A decimal number with at most two digits after the point, in hundredths.
bool ParseHundredths(const char *text, uint32_t max, uint32_t *value)
{
    uint32_t whole = 0;
    const char *c = text;
    if (*c < '0' || *c > '9')
        return false;
    for (; *c >= '0' && *c <= '9'; ++c) {
        whole = whole * 10 + uint32_t(*c - '0');
        if (whole > max)
            return false;
    }
    uint32_t hundredths = whole * 100;
    if (*c == '.') {
        ++c;
        uint32_t scale = 10;
        if (*c < '0' || *c > '9')
            return false;
        for (; *c >= '0' && *c <= '9' && scale > 0; ++c, scale /= 10)
            hundredths += uint32_t(*c - '0') * scale;
    }
    if (*c != '\0' || hundredths > max)
        return false;
    *value = hundredths;
    return true;
}

// Takes numeric IPv4 or IPv6 text only: AI_NUMERICHOST keeps getaddrinfo from asking a name
// server, so a host name fails at once. The port in the result is 0, as no service is given.
bool ParseAddress(const char *text, sockaddr_storage *address)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) != 0)
        return false;
    const bool ok = found->ai_addrlen <= sizeof *address;
    if (ok) {
        *address = {};
        memcpy(address, found->ai_addr, found->ai_addrlen);
    }
    freeaddrinfo(found);
    return ok;
}

// Counts the cores in the affinity mask, which can be fewer than the machine has, for example
// under taskset. If the mask cannot be read the answer is 1, so the result can be used as a thread
// count.
unsigned UsableCores()
{
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
        return static_cast<unsigned>(CPU_COUNT(&cpus));
    return 1;
}

// A socket on the wildcard address answers from whichever address the kernel picks, which need
// not be the one the request went to: clients would take that for a change of address.
const char kWildcardMessage[] = "the wildcard address '%s' cannot serve: answers must leave from "
                                "the address each request went to; give one of this host's "
                                "addresses";

bool IsWildcard(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 v6;
        memcpy(&v6, &address, sizeof v6);
        return IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
    }
    sockaddr_in v4;
    memcpy(&v4, &address, sizeof v4);
    return v4.sin_addr.s_addr == htonl(INADDR_ANY);
}

// Gives the address without its port, for comparing two addresses by value: "::1" and
// "0:0:0:0:0:0:0:1" parse to the same bytes and so yield the same text.
std::string AddressText(const sockaddr_storage &address)
{
    char text[NATD_ADDRESS_TEXT_SIZE];
    uint16_t port = 0;
    return NatdSourceText(&address, text, &port) != 0 ? text : "?";
}

// Matches the whole name only. The abbreviations that getopt_long allows do not reach this point,
// because NatdParseCommandLine stores the full name from the table.
const option *FindOption(const std::string &name)
{
    for (const option *entry = kOptions; entry->name != nullptr; ++entry)
        if (name == entry->name)
            return entry;
    return nullptr;
}

// Splits "ADDR:PORT" or "[ADDR]:PORT" into a socket address.
bool ParseListenAddress(const std::string &text, sockaddr_storage *address)
{
    // The last colon separates the port: "[::1]:9100" splits into "[::1]" and "9100". A bare
    // "[::1]" splits into "[:" and "1]" and fails the bracket test below.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        // An IPv6 address needs its brackets, since in "::1:9100" the last group could belong to
        // the address or be the port.
        return false;
    }
    unsigned long port = 0;
    if (!ParseNumber(text.c_str() + colon + 1, UINT16_MAX, &port) ||
        !ParseAddress(host.c_str(), address))
        return false;
    if (address->ss_family == AF_INET6) {
        sockaddr_in6 v6;
        memcpy(&v6, address, sizeof v6);
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        memcpy(address, &v6, sizeof v6);
    } else {
        sockaddr_in v4;
        memcpy(&v4, address, sizeof v4);
        v4.sin_port = htons(static_cast<uint16_t>(port));
        memcpy(address, &v4, sizeof v4);
    }
    return true;
}

// Applies the setting to *options. Returns false with the reason in *error when the value is
// not one the option takes.
bool ApplySetting(const NatdSetting &setting, NatdOptions *options, std::string *error)
{
    const option *entry = FindOption(setting.name);
    const int id = entry != nullptr ? entry->val : 0;
    const char *value = setting.value.c_str();
    unsigned long number = 0;
    switch (id) {
    case 'a':
        options->primaryText = value;
        return true;
    case 'b':
        options->alternateText = value;
        options->haveAlternate = true;
        return true;
    case 'p':
    case 'q':
        if (!ParseNumber(value, UINT16_MAX, &number)) {
            *error = Message("not a port number (0 to 65535): '%s'", value);
            return false;
        }
        (id == 'p' ? options->port : options->otherPort) = static_cast<uint16_t>(number);
        return true;
    case 't':
        if (!ParseNumber(value, kMaxThreads, &number) || number == 0) {
            *error = Message("not a thread count (1 to 1024): '%s'", value);
            return false;
        }
        options->threads = static_cast<unsigned>(number);
        return true;
    case kOptionStatsInterval:
        if (!ParseNumber(value, kMaxStatsInterval, &options->statsInterval)) {
            *error = Message("not a number of seconds: '%s'", value);
            return false;
        }
        return true;
    case kOptionRateLimit:
        if (!ParseNumber(value, NatdRateLimiter::MAX_RATE, &number)) {
            *error = Message("not a rate (0 to 1000000 per second): '%s'", value);
            return false;
        }
        options->rateLimit = static_cast<uint32_t>(number);
        return true;
    case kOptionRateLimitIpv6Prefix:
        if (!ParseNumber(value, NatdRateLimiter::MAX_IPV6_PREFIX, &number) ||
            number < NatdRateLimiter::MIN_IPV6_PREFIX) {
            *error = Message("not an IPv6 prefix length (32 to 128): '%s'", value);
            return false;
        }
        options->rateLimitIpv6Prefix = static_cast<unsigned>(number);
        return true;
    case kOptionAnswerDigest:
        if (strcmp(value, "yes") != 0 && strcmp(value, "no") != 0) {
            *error = Message("not yes or no: '%s'", value);
            return false;
        }
        options->answerDigest = strcmp(value, "yes") == 0;
        return true;
    case kOptionStun:
        if (strcmp(value, "yes") != 0 && strcmp(value, "no") != 0) {
            *error = Message("not yes or no: '%s'", value);
            return false;
        }
        options->stun = strcmp(value, "yes") == 0;
        return true;
    case kOptionStunMaxAmplification: {
        uint32_t hundredths = 0;
        if (!ParseHundredths(value, kAmplificationMaximum, &hundredths) ||
            (hundredths != 0 && hundredths < kAmplificationMinimum)) {
            *error = Message("not an amplification factor (1 to 100, at most two decimals; 0: "
                             "no cap): '%s'",
                             value);
            return false;
        }
        options->stunMaxAmplification = hundredths;
        return true;
    }
    case kOptionPrintPorts:
        if (setting.value != "yes" && setting.value != "no") {
            *error = Message("print-ports takes yes or no, not '%s'", value);
            return false;
        }
        options->printPorts = setting.value == "yes";
        return true;
    case kOptionMetricsFile:
        options->metricsFile = value;
        return true;
    case kOptionMetricsInterval:
        if (!ParseNumber(value, kMaxMetricsInterval, &number) || number == 0) {
            *error = Message("not a metrics interval (1 to 86400 seconds): '%s'", value);
            return false;
        }
        options->metricsInterval = number;
        return true;
    case kOptionMetricsListen: {
        sockaddr_storage address;
        if (!ParseListenAddress(setting.value, &address)) {
            *error = Message("not a numeric ADDR:PORT or [ADDR]:PORT to listen on: '%s'", value);
            return false;
        }
        options->metricsListen = value;
        return true;
    }
    default:
        *error = Message("unknown setting '%s'", setting.name.c_str());
        return false;
    }
}

// Strips '\r' as well, so a file with CRLF line ends reads the same: " port = 3478\r\n" becomes
// "port = 3478". A blank text gives an empty one.
std::string Trim(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

const char NATD_USAGE[] =
    "Usage: natprobed [options]\n"
    "Answers NAT type probes from a primary and an alternate address, each on a primary and an\n"
    "alternate port.\n"
    "\n"
    "  -a, --address ADDR            primary address (IPv4 or IPv6; default 127.0.0.1)\n"
    "  -b, --alternate-address ADDR  alternate address, same family (default: none; then\n"
    "                                change-address requests are not answered)\n"
    "  -p, --port PORT               primary port (default 3478; 0: the kernel picks)\n"
    "  -q, --alternate-port PORT     alternate port (default 3479; 0: the kernel picks)\n"
    "  -t, --threads N               worker threads (default: the number of usable cores)\n"
    "      --stats-interval SECONDS  log the counters every SECONDS (default 0: at exit only)\n"
    "      --rate-limit N            answer at most N requests per second per source address\n"
    "                                (default 0: no limit)\n"
    "      --rate-limit-ipv6-prefix LEN  count IPv6 sources by their first LEN bits (32 to\n"
    "                                128; default 64)\n"
    "      --answer-digest yes|no    end each answer with its body's digest (default no)\n"
    "      --stun yes|no             answer STUN Binding requests too (default yes)\n"
    "      --stun-max-amplification X  cap each STUN answer at X times its request's size\n"
    "                                (1 to 100; default 0: no cap beyond what each kind of\n"
    "                                request needs)\n"
    "      --print-ports             print \"ports P Q\" on standard output once bound (always\n"
    "                                done when a port is 0)\n"
    "      --metrics-file PATH       write the metrics (Prometheus text format) to PATH\n"
    "      --metrics-interval SECONDS  rewrite the metrics file every SECONDS (default 15)\n"
    "      --metrics-listen ADDR:PORT  serve the metrics over HTTP at /metrics (default: off)\n"
    "      --config FILE             read settings from FILE, lines \"name = value\" with the\n"
    "                                long option names; the command line overrides them;\n"
    "                                SIGHUP reads FILE again\n"
    "  -h, --help                    show this help and exit\n"
    "      --version                 show the version and exit\n"
    "\n"
    "Exit status: 0 stopped by SIGTERM or SIGINT, 1 failure, 2 usage or configuration error,\n"
    "3 cannot bind, 4 an address and port are in use, 5 an address is not this host's.\n";

NatdCommandLineAction NatdParseCommandLine(int argc, char **argv, NatdCommandLine *commandLine,
                                           std::string *error)
{
    // Each value is checked as it comes, so that the first bad one is the one reported.
    NatdOptions scratch;
    // With opterr at 0 getopt prints nothing itself, and the leading ':' in the option string
    // makes it return ':' for a missing value, distinct from '?' for an unknown option. Setting
    // optind to 1 starts the scan at the first argument.
    opterr = 0;
    optind = 1;
    int index = -1;
    int id;
    while ((id = getopt_long(argc, argv, ":a:b:p:q:t:h", kOptions, &index)) != -1) {
        switch (id) {
        case 'h':
            return NATD_SHOW_HELP;
        case kOptionVersion:
            return NATD_SHOW_VERSION;
        case ':':
            *error = Message("option '%s' needs a value", argv[optind - 1]);
            return NATD_BAD_USAGE;
        case '?':
            *error = Message("unknown option '%s'", argv[optind - 1]);
            return NATD_BAD_USAGE;
        // Only the path is noted, and a later --config replaces an earlier one. The file is read
        // in NatdLoadOptions, so its place among the arguments has no effect on which value wins.
        case kOptionConfig:
            commandLine->configFile = optarg;
            break;
        default: {
            // Searched by id because a short option does not set index. "-p 5000" and "--port
            // 5000" both become {"port", "5000"}. The loop ends without a check for the last
            // entry, since every id that reaches it is in the table.
            const option *entry = kOptions;
            while (entry->val != id)
                ++entry;
            NatdSetting setting = {entry->name, optarg != nullptr ? optarg : "yes"};
            if (!ApplySetting(setting, &scratch, error))
                return NATD_BAD_USAGE;
            commandLine->settings.push_back(std::move(setting));
        }
        }
    }
    // getopt_long moves arguments that are not options to the end, so anything left over shows up
    // here wherever it stood.
    if (optind < argc) {
        *error = Message("unexpected argument '%s'", argv[optind]);
        return NATD_BAD_USAGE;
    }
    return NATD_RUN;
}

bool NatdReadConfigFile(const std::string &path, std::vector<NatdSetting> *settings,
                        std::string *error)
{
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr) {
        *error = Message("cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    // Settings gather here and reach *settings only if the whole file is good. A name given twice
    // is kept twice, and the later one wins when they are applied.
    std::vector<NatdSetting> read;
    NatdOptions scratch;
    char buffer[1024];
    unsigned lineNumber = 0;
    bool ok = true;
    while (ok && fgets(buffer, sizeof buffer, file) != nullptr) {
        ++lineNumber;
        const std::string line = Trim(buffer);
        // Clearing ok ends the loop, so the first bad line is the one reported.
        const auto at = [&](const std::string &reason) {
            *error = Message("%s:%u: %s", path.c_str(), lineNumber, reason.c_str());
            ok = false;
        };
        // A full buffer without a newline holds only part of a line, and the remainder would be
        // read as a line of its own. The test comes first so that it covers long comments too; a
        // last line without a newline passes through feof.
        if (strchr(buffer, '\n') == nullptr && !feof(file)) {
            at("line too long");
        } else if (line.empty() || line[0] == '#') {
            continue;
        } else if (line.find('=') == std::string::npos) {
            at("not a line 'name = value'");
        } else {
            // The first '=' splits the line, so a value may contain more of them: "metrics-file =
            // /run/a=b" gives the value "/run/a=b".
            const size_t equals = line.find('=');
            NatdSetting setting = {Trim(line.substr(0, equals)), Trim(line.substr(equals + 1))};
            const option *entry = FindOption(setting.name);
            std::string reason;
            // These names are in the table but belong to the command line alone; in particular,
            // one configuration file cannot name another.
            if (entry == nullptr || entry->val == 'h' || entry->val == kOptionVersion ||
                entry->val == kOptionConfig)
                at(Message("unknown setting '%s'", setting.name.c_str()));
            else if (!ApplySetting(setting, &scratch, &reason))
                at(reason);
            else
                read.push_back(std::move(setting));
        }
    }
    // fgets returns null both at the end of the file and on a read error, and only ferror tells
    // them apart. Without this a file read halfway would count as complete.
    if (ok && ferror(file)) {
        *error = Message("cannot read %s: %s", path.c_str(), strerror(errno));
        ok = false;
    }
    fclose(file);
    if (ok)
        *settings = std::move(read);
    return ok;
}

bool NatdLoadOptions(const NatdCommandLine &commandLine, NatdOptions *options, std::string *error)
{
    std::vector<NatdSetting> settings;
    if (!commandLine.configFile.empty() &&
        !NatdReadConfigFile(commandLine.configFile, &settings, error))
        return false;
    // Later settings overwrite earlier ones, so appending the command line gives it the last word:
    // "port = 4000" in the file with "-p 5000" ends as 5000.
    settings.insert(settings.end(), commandLine.settings.begin(), commandLine.settings.end());
    // Starting from the defaults means that a setting deleted from the file returns to its default
    // on the next load. *options is assigned only after every setting applied, so a failed load
    // leaves the caller's record as it was.
    NatdOptions loaded;
    for (const NatdSetting &setting : settings)
        if (!ApplySetting(setting, &loaded, error))
            return false;
    *options = loaded;
    return true;
}

std::string NatdFixedSettingChanged(const NatdOptions &running, const NatdOptions &loaded)
{
    if (running.primaryText != loaded.primaryText)
        return "address";
    if (running.haveAlternate != loaded.haveAlternate ||
        running.alternateText != loaded.alternateText)
        return "alternate-address";
    if (running.port != loaded.port)
        return "port";
    if (running.otherPort != loaded.otherPort)
        return "alternate-port";
    if (running.threads != loaded.threads)
        return "threads";
    if (running.metricsListen != loaded.metricsListen)
        return "metrics-listen";
    if (running.metricsFile != loaded.metricsFile)
        return "metrics-file";
    if (running.printPorts != loaded.printPorts)
        return "print-ports";
    if (running.rateLimitIpv6Prefix != loaded.rateLimitIpv6Prefix)
        return "rate-limit-ipv6-prefix";
    if (running.answerDigest != loaded.answerDigest)
        return "answer-digest";
    if (running.stun != loaded.stun)
        return "stun";
    if (running.stunMaxAmplification != loaded.stunMaxAmplification)
        return "stun-max-amplification";
    return "";
}

bool NatdValidateOptions(const NatdOptions &options, NatdConfig *config,
                         sockaddr_storage *metricsListen, std::string *error)
{
    *config = {};
    *metricsListen = {};
    if (!options.metricsListen.empty())
        ParseListenAddress(options.metricsListen, metricsListen);
    config->port = options.port;
    config->otherPort = options.otherPort;
    config->threads = options.threads != 0 ? options.threads : UsableCores();
    config->rateLimit = options.rateLimit;
    config->rateLimitIpv6Prefix = options.rateLimitIpv6Prefix;
    config->answerDigest = options.answerDigest;
    config->stun = options.stun;
    config->stunMaxAmplification = options.stunMaxAmplification;
    const char *primary = options.primaryText.c_str();
    const char *alternate = options.alternateText.c_str();
    if (!ParseAddress(primary, &config->primary)) {
        *error = Message("not a numeric IPv4 or IPv6 address: '%s'", primary);
        return false;
    }
    if (IsWildcard(config->primary)) {
        *error = Message(kWildcardMessage, primary);
        return false;
    }
    if (options.haveAlternate) {
        if (!ParseAddress(alternate, &config->alternate)) {
            *error = Message("not a numeric IPv4 or IPv6 address: '%s'", alternate);
            return false;
        }
        if (IsWildcard(config->alternate)) {
            *error = Message(kWildcardMessage, alternate);
            return false;
        }
        if (config->alternate.ss_family != config->primary.ss_family) {
            *error =
                Message("the alternate address '%s' is not of the primary's family", alternate);
            return false;
        }
        if (AddressText(config->alternate) == AddressText(config->primary)) {
            *error = Message("the alternate address '%s' is the primary address", alternate);
            return false;
        }
        config->haveAlternate = true;
    }
    if (config->port != 0 && config->port == config->otherPort) {
        *error = Message("the alternate port is the primary port (%u)", config->port);
        return false;
    }
    return true;
}
