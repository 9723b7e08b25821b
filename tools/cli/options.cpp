// Parsing of natprobe's two command lines.
#include "options.h"

#include <getopt.h>
#include <stdlib.h>

namespace cli {

// Turns an argument vector into an Options record or into one error message, and holds the help
// texts of both commands. ParseOptions first lets getopt_long consume the options, noting only the
// first error, and then hands the two remaining arguments to ParseServer, which splits each into
// host and port. Numbers pass through ParseNumber, which checks form and range before a value is
// stored. Hosts and the local address are taken as text, without a check that they name anything.
const char kClassicUsage[] =
    "Usage: natprobe [options] SERVER1[:PORT] SERVER2[:PORT]\n"
    "       natprobe report [options] SERVER1[:PORT] SERVER2[:PORT]\n"
    "Detects the NAT between this host and the public network with two natprobed servers;\n"
    "'natprobe report --help' shows the options of the full behaviour report.\n"
    "SERVER is a host name or address; write an IPv6 address with a port as [ADDR]:PORT.\n"
    "The default port is 3478. SERVER2 must be another host than SERVER1 and its alternate.\n"
    "\n"
    "  -l, --local ADDR  the numeric local address to bind and compare with the public one\n"
    "                    (default: the address of the interface that routes to SERVER1)\n"
    "  -4, -6            resolve the servers to IPv4 or to IPv6 addresses only\n"
    "      --json        print one JSON object, also when natprobe fails\n"
    "  -v, --verbose     show the library's trace on standard error\n"
    "  -h, --help        show this help and exit\n"
    "      --version     show the version and exit\n"
    "\n"
    "Exit status: 0 a detection ran, 1 the library failed to start, 2 usage error,\n"
    "3 a server does not resolve, 4 no route to SERVER1, 11 to 19 the detection failed\n"
    "(10 plus the magnitude of the library's result code).\n";

// The limits for --budget and --lifetime and the default port are repeated here as plain text, so
// a change to the constants needs a change here too.
const char kReportUsage[] =
    "Usage: natprobe report [options] SERVER1[:PORT] SERVER2[:PORT]\n"
    "Reports how the NAT in front of this host maps and filters, the public endpoint, port\n"
    "allocation, hairpinning and NAT layers, and what they mean for peer-to-peer connections.\n"
    "SERVER is a host name or address; write an IPv6 address with a port as [ADDR]:PORT.\n"
    "The default port is 3478. SERVER2 must be another host than SERVER1 and its alternate.\n"
    "\n"
    "  -l, --local ADDR          the numeric local address to bind\n"
    "                            (default: the address of the interface that routes to SERVER1)\n"
    "  -4, -6                    resolve the servers to IPv4 or to IPv6 addresses only\n"
    "      --budget MS           bound the run (but the lifetime test) to MS milliseconds\n"
    "                            (1 to 600000; default 3000)\n"
    "      --lifetime MAX_SECONDS  also measure how long an idle mapping lives, waiting up to\n"
    "                            MAX_SECONDS (1 to 3600) longer\n"
    "      --no-hops             skip the hop walk toward SERVER1 that finds NAT layers\n"
    "      --gateway             ask the default gateway for its external address and port\n"
    "                            mapping support (NAT-PMP, UPnP-IGD); off by default because\n"
    "                            it sends requests to the real gateway of this network\n"
    "      --json                print one JSON object, also when the report fails\n"
    "  -v, --verbose             show each test's evidence on standard error as it comes\n"
    "  -h, --help                show this help and exit\n"
    "\n"
    "Exit status: 0 the report ran (whatever it found), 1 the library failed to start,\n"
    "2 usage error, 3 a server does not resolve, 4 no route to SERVER1, 5 the report was\n"
    "cancelled or failed.\n";

namespace {

// Codes for options that have no letter. They start at 256, above any character code, so
// getopt_long cannot return one that is mistaken for a short option such as 'v'.
enum : int {
    kOptionJson = 256,
    kOptionVersion,
    kOptionBudget,
    kOptionLifetime,
    kOptionNoHops,
    kOptionGateway,
};

// The error messages in ParseOptions spell these limits out again and have to be kept in step.
enum : uint32_t { kMaxBudgetMs = 600000, kMaxLifetimeS = 3600 };

// Accepts plain decimal digits within low and high, both included. On a range error value has
// already been overwritten, so callers use it only after a true return.
bool ParseNumber(const std::string &text, unsigned long low, unsigned long high,
                 unsigned long *value)
{
    // Nine digits at most give 999999999, which fits an unsigned long of 32 bits, so strtoul
    // cannot overflow. The digit test keeps out signs and blanks, which strtoul would accept: "-1"
    // would turn into a huge number.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = strtoul(text.c_str(), nullptr, 10);
    return *value >= low && *value <= high;
}

// Leaves port as it was on failure. The length limit also counts leading zeros: "03478" is 3478,
// while "003478" is refused.
bool ParsePort(const std::string &text, int *port)
{
    unsigned long value = 0;
    if (text.size() > 5 || !ParseNumber(text, 1, 65535, &value))
        return false;
    *port = static_cast<int>(value);
    return true;
}

// Keeps the first error of a command line.
void Note(std::string *error, const std::string &message)
{
    if (error->empty())
        *error = message;
}

} // namespace

// On failure the server may be left partly filled, with text and perhaps host set. An argument
// without a port keeps the port the record already had, the default for a new one.
bool ParseServer(const std::string &text, Server *server)
{
    std::string port;
    server->text = text;
    if (!text.empty() && text[0] == '[') {
        // A text with brackets: [IPV6] or [IPV6]:PORT.
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        // For "[::1]:3479" close is 4, so the host is the 3 characters "::1" and the rest is
        // ":3479". What stands between the brackets is not checked to be an IPv6 address.
        server->host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            // A colon promises a port, so "[::1]:" is an error and does not fall back to the
            // default; the same holds for "host:" below.
            port = rest.substr(1);
            if (port.empty())
                return false;
        }
    } else {
        // More than one colon and no brackets: an IPv6 address without a port.
        const size_t colon = text.find(':');
        // Exactly one colon separates host and port: "host:3479" is split, whereas "::1" has two
        // and becomes the host as a whole.
        if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
            server->host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty())
                return false;
        } else {
            server->host = text;
        }
    }
    // Catches "", "[]" and ":3478", which pass the splitting above with no host.
    if (server->host.empty())
        return false;
    return port.empty() || ParsePort(port, &server->port);
}

// Works in three stages: options, then help or version, then the servers. It changes getopt's
// global state, so two calls must not run at the same time.
bool ParseOptions(Command command, int argc, char **argv, Options *options, std::string *error)
{
    static const option kClassicOptions[] = {
        {"local", required_argument, nullptr, 'l'},
        {"json", no_argument, nullptr, kOptionJson},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kOptionVersion},
        {nullptr, 0, nullptr, 0},
    };
    // The classic table lacks the last four of these, so --budget without the report command is an
    // unknown option.
    static const option kReportOptions[] = {
        {"local", required_argument, nullptr, 'l'},
        {"json", no_argument, nullptr, kOptionJson},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kOptionVersion},
        {"budget", required_argument, nullptr, kOptionBudget},
        {"lifetime", required_argument, nullptr, kOptionLifetime},
        {"no-hops", no_argument, nullptr, kOptionNoHops},
        {"gateway", no_argument, nullptr, kOptionGateway},
        {nullptr, 0, nullptr, 0},
    };
    options->command = command;
    error->clear();
    // getopt's own messages are switched off because the caller prints the error, perhaps as JSON.
    // Scanning starts at 1, as argv[0] is the program name or, for a report, the word "report".
    opterr = 0;
    optind = 1;
    unsigned long number = 0;
    int option;
    // Every option is read even after an error, so that --json anywhere on the line still gives
    // the error as a JSON object.
    while ((option = getopt_long(argc, argv, ":l:46vh",
                                 command == Command::Report ? kReportOptions : kClassicOptions,
                                 nullptr)) != -1) {
        // A repeated option overwrites the earlier value, so with "-4 -6" the family is IPv6.
        switch (option) {
        case 'l':
            options->local = optarg;
            break;
        case '4':
            options->family = AF_INET;
            break;
        case '6':
            options->family = AF_INET6;
            break;
        case kOptionJson:
            options->json = true;
            break;
        case 'v':
            options->verbose = true;
            break;
        case 'h':
            options->help = true;
            break;
        case kOptionVersion:
            options->version = true;
            break;
        case kOptionBudget:
            // Zero is refused because a budgetMs of 0 stands for the library's default. A bad
            // value leaves the field unchanged.
            if (ParseNumber(optarg, 1, kMaxBudgetMs, &number))
                options->budgetMs = static_cast<uint32_t>(number);
            else
                Note(error,
                     std::string("--budget takes milliseconds, 1 to 600000: '") + optarg + "'");
            break;
        case kOptionLifetime:
            // Zero is refused here as well: a lifetimeMaxS of 0 means no lifetime test, which is
            // had by leaving the option out.
            if (ParseNumber(optarg, 1, kMaxLifetimeS, &number))
                options->lifetimeMaxS = static_cast<uint32_t>(number);
            else
                Note(error, std::string("--lifetime takes seconds, 1 to 3600: '") + optarg + "'");
            break;
        case kOptionNoHops:
            options->hops = false;
            break;
        case kOptionGateway:
            options->gateway = true;
            break;
        // The colon at the start of the option string makes getopt_long return ':' for a missing
        // value; without it that case would come back as '?' and read as an unknown option.
        case ':':
            Note(error, std::string("option '") + argv[optind - 1] + "' needs a value");
            break;
        default:
            Note(error, std::string("unknown option '") + argv[optind - 1] + "'");
            break;
        }
    }
    // Tested before help, so a bad option next to --help is still reported as an error.
    if (!error->empty())
        return false;
    // Returns before the servers are counted, so that --help and --version work alone; the servers
    // are then left unparsed.
    if (options->help || options->version)
        return true;
    // getopt_long has moved the arguments that are not options behind the options, so servers may
    // stand before, between or after them. With argc 4 and optind 2, two are left.
    if (argc - optind != 2) {
        *error = "two servers are needed, SERVER1[:PORT] SERVER2[:PORT]";
        return false;
    }
    // The order is kept: servers[0] is SERVER1, and the first argument that does not parse is the
    // one named in the error.
    for (int i = 0; i < 2; ++i) {
        if (!ParseServer(argv[optind + i], &options->servers[i])) {
            *error = std::string("not a server (HOST[:PORT], [IPV6]:PORT, port 1 to 65535): '") +
                     argv[optind + i] + "'";
            return false;
        }
    }
    return true;
}

} // namespace cli
