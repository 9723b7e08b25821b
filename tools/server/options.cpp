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

enum : unsigned long { kMaxThreads = 1024, kMaxStatsInterval = 86400 * 365 };

enum : int {
    kOptionStatsInterval = 256,
    kOptionRateLimit,
    kOptionPrintPorts,
    kOptionVersion,
    kOptionRateLimitIpv6Prefix,
    kOptionAnswerDigest,
};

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
    {"print-ports", no_argument, nullptr, kOptionPrintPorts},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptionVersion},
    {nullptr, 0, nullptr, 0},
};

std::string Message(const char *format, ...) __attribute__((format(printf, 1, 2)));

std::string Message(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

bool ParseNumber(const char *text, unsigned long max, unsigned long *value)
{
    if (text[0] < '0' || text[0] > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long parsed = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed > max)
        return false;
    *value = parsed;
    return true;
}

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

std::string AddressText(const sockaddr_storage &address)
{
    char text[NATD_ADDRESS_TEXT_SIZE];
    uint16_t port = 0;
    return NatdSourceText(&address, text, &port) != 0 ? text : "?";
}

// Applies the option with the given id and value to *options. Returns false with the reason in
// *error when the value is not one the option takes.
bool ApplyOption(int id, const char *value, NatdOptions *options, std::string *error)
{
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
    case kOptionPrintPorts:
        options->printPorts = true;
        return true;
    default:
        *error = "unknown option";
        return false;
    }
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
    "      --answer-digest yes|no    end each answer with its body's digest (default yes)\n"
    "      --print-ports             print \"ports P Q\" on standard output once bound (always\n"
    "                                done when a port is 0)\n"
    "  -h, --help                    show this help and exit\n"
    "      --version                 show the version and exit\n"
    "\n"
    "Exit status: 0 stopped by SIGTERM or SIGINT, 1 failure, 2 usage error, 3 cannot bind.\n";

NatdCommandLineAction NatdParseCommandLine(int argc, char **argv, NatdOptions *options,
                                           std::string *error)
{
    opterr = 0;
    int id;
    while ((id = getopt_long(argc, argv, ":a:b:p:q:t:h", kOptions, nullptr)) != -1) {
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
        default:
            if (!ApplyOption(id, optarg, options, error))
                return NATD_BAD_USAGE;
        }
    }
    if (optind < argc) {
        *error = Message("unexpected argument '%s'", argv[optind]);
        return NATD_BAD_USAGE;
    }
    return NATD_RUN;
}

bool NatdValidateOptions(const NatdOptions &options, NatdConfig *config, std::string *error)
{
    *config = {};
    config->port = options.port;
    config->otherPort = options.otherPort;
    config->threads = options.threads != 0 ? options.threads : UsableCores();
    config->rateLimit = options.rateLimit;
    config->rateLimitIpv6Prefix = options.rateLimitIpv6Prefix;
    config->answerDigest = options.answerDigest;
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
