// Parsing of natprobe's two command lines.
#include "options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace cli {

const char kClassicUsage[] =
    "Usage: natprobe [options] SERVER1[:PORT] SERVER2[:PORT]\n"
    "       natprobe report [options] SERVER1[:PORT] SERVER2[:PORT]\n"
    "       natprobe pair [--code CODE] [options] SERVER1[:PORT] SERVER2[:PORT]\n"
    "Detects the NAT between this host and the public network with two natprobed\n"
    "servers; 'natprobe report --help' shows the options of the behaviour report.\n"
    "SERVER is a host name or address; write an IPv6 address with a port as\n"
    "[ADDR]:PORT. The default port is 3478. SERVER2 must be another host than\n"
    "SERVER1 and its alternate.\n"
    "\n"
    "  -l, --local ADDR  the numeric local address to bind and compare with the\n"
    "                    public one (default: the address of the interface that\n"
    "                    routes to SERVER1); the classic detection binds a port of\n"
    "                    the system's choice, so -l takes no port here\n"
    "  -4, -6            resolve the servers to IPv4 or to IPv6 addresses only\n"
    "      --json        print one JSON object, also when natprobe fails\n"
    "  -v, --verbose     show each probe's evidence and the library's trace on\n"
    "                    standard error\n"
    "  -h, --help        show this help and exit\n"
    "      --version     show the version and exit\n";

const char kReportUsage[] =
    "Usage: natprobe report [options] SERVER1[:PORT] SERVER2[:PORT]\n"
    "Reports how the NAT in front of this host maps and filters, the public\n"
    "endpoint, port allocation, hairpinning and NAT layers, and what they mean for\n"
    "peer-to-peer connections. SERVER is a host name or address; write an IPv6\n"
    "address with a port as [ADDR]:PORT. The default port is 3478. SERVER2 must be\n"
    "another host than SERVER1 and its alternate. A server may be natprobed or a\n"
    "STUN server: each is asked both ways and its answer decides, or write\n"
    "stun:SERVER[:PORT] to ask it in STUN only.\n"
    "\n"
    "  -l, --local ADDR[:PORT]  the numeric local address to bind (default: the\n"
    "                        address of the interface that routes to SERVER1), and\n"
    "                        the port of the mapping test's socket (default: the\n"
    "                        system's choice); the other sockets get ports of\n"
    "                        their own\n"
    "      --local-port PORT the mapping test's local port alone (1 to 65535)\n"
    "  -4, -6                resolve the servers to IPv4 or to IPv6 addresses only\n"
    "      --budget MS       bound the run (but the lifetime test) to MS milliseconds\n"
    "                        (1 to 600000; default 3000)\n"
    "      --lifetime MAX_SECONDS  also measure how long an idle mapping lives,\n"
    "                        waiting up to MAX_SECONDS (1 to 3600) longer\n"
    "      --no-hops         skip the hop walk toward SERVER1 that finds NAT layers\n"
    "      --gateway         ask the default gateway for its external address and\n"
    "                        port mapping support (NAT-PMP, UPnP-IGD); off by default\n"
    "                        because it sends requests to the real gateway of this\n"
    "                        network\n"
    "      --json            print one JSON object, also when the report fails\n"
    "  -v, --verbose         show each test's evidence on standard error as it comes\n"
    "  -h, --help            show this help and exit\n";

const char kPairUsage[] =
    "Usage: natprobe pair [--code CODE] [options] SERVER1[:PORT] SERVER2[:PORT]\n"
    "Tries the direct path between this host and another one: without --code it\n"
    "prints a code and waits for the other host, which runs the same command with\n"
    "--code CODE. Both run the quick parts of the report, meet at SERVER1, agree on\n"
    "a technique from both reports and punch at an agreed time. The code names\n"
    "SERVER1's address: both sides must give the same SERVER1 port. SERVER1 holds\n"
    "the rendezvous and must be natprobed; SERVER2 serves only the report and may\n"
    "be a STUN server.\n"
    "\n"
    "      --code CODE       join the session of the code the other side printed\n"
    "  -l, --local ADDR      the numeric local address to bind (default: the\n"
    "                        address of the interface that routes to SERVER1)\n"
    "  -4, -6                resolve the servers to IPv4 or to IPv6 addresses only\n"
    "      --budget MS       bound the punch to MS milliseconds from the agreed start\n"
    "                        (1 to 600000; default 5000; a birthday punch ends\n"
    "                        after 1500)\n"
    "      --wait SECONDS    wait up to SECONDS for the other side (1 to 3600;\n"
    "                        default 120)\n"
    "      --json            print one JSON object, also when the run fails; the\n"
    "                        code then goes to standard error\n"
    "  -v, --verbose         show each step on standard error as it comes\n"
    "  -h, --help            show this help and exit\n";

const char kExitStatusHelp[] =
    "\n"
    "Exit status, the same for both commands: 0 the command ran (whatever it found),\n"
    "1 the library failed to start, 2 usage error, 3 a server does not resolve,\n"
    "4 no route to SERVER1, 5 the run was cancelled or failed, 6 no server\n"
    "answered the classic detection, 9 a server of the classic detection is a STUN\n"
    "server (natprobe report speaks STUN), 14 no socket can be\n"
    "created, 15 the local address or port cannot be bound; 11 to 19 otherwise: the\n"
    "classic detection failed (10 plus the magnitude of the library's result code).\n"
    "natprobe pair also exits 7 when there is no direct path (relay needed, or the\n"
    "punch ran out), 8 when the other side never came or SERVER1 refused, and 9\n"
    "when SERVER1 answers STUN only.\n";

namespace {

enum : int {
    kOptionJson = 256,
    kOptionVersion,
    kOptionBudget,
    kOptionLifetime,
    kOptionNoHops,
    kOptionGateway,
    kOptionLocalPort,
    kOptionCode,
    kOptionWait,
};

enum : uint32_t { kMaxBudgetMs = 600000, kMaxLifetimeS = 3600, kMaxWaitS = 3600 };

const char kReportWord[] = "report";
const char kPairWord[] = "pair";

const option kClassicOptions[] = {
    {"local", required_argument, nullptr, 'l'},
    {"json", no_argument, nullptr, kOptionJson},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptionVersion},
    {nullptr, 0, nullptr, 0},
};

const option kReportOptions[] = {
    {"local", required_argument, nullptr, 'l'},
    {"local-port", required_argument, nullptr, kOptionLocalPort},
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

const option kPairOptions[] = {
    {"local", required_argument, nullptr, 'l'},
    {"json", no_argument, nullptr, kOptionJson},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptionVersion},
    {"budget", required_argument, nullptr, kOptionBudget},
    {"code", required_argument, nullptr, kOptionCode},
    {"wait", required_argument, nullptr, kOptionWait},
    {nullptr, 0, nullptr, 0},
};

const char kShortOptions[] = ":l:46vh";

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

bool IsIpv6Address(const std::string &text)
{
    in6_addr address;
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Splits HOST, HOST:PORT, [IPV6] or [IPV6]:PORT. An IPv6 address without brackets is taken whole,
// but one whose last group could as well be a port is refused with both spellings, because
// 2001:db8::1:3478 is an address and most likely meant as [2001:db8::1]:3478.
bool SplitHostPort(const std::string &text, std::string *host, std::string *port,
                   std::string *ambiguity)
{
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        *host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':' || rest.size() == 1)
                return false;
            *port = rest.substr(1);
        }
        return !host->empty();
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
        *host = text;
        const size_t last = text.rfind(':');
        const std::string group = last == std::string::npos ? "" : text.substr(last + 1);
        int ignored = 0;
        if (last != std::string::npos && text.find("::") != std::string::npos &&
            ParsePort(group, &ignored) && IsIpv6Address(text.substr(0, last))) {
            *ambiguity = "an IPv6 address with a port needs brackets: write [" +
                         text.substr(0, last) + "]:" + group + " (or [" + text +
                         "] when that is the whole address)";
            return false;
        }
        return !host->empty();
    }
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
    return !host->empty() && !port->empty();
}

// Keeps the first error of a command line.
void Note(std::string *error, const std::string &message)
{
    if (error->empty())
        *error = message;
}

// The long option that an argument names (--name or --name=value), as getopt_long would match
// it: exactly, or as an abbreviation of exactly one name. Null when none.
const option *FindLongOption(const option *table, const std::string &argument)
{
    if (argument.compare(0, 2, "--") != 0 || argument.size() == 2)
        return nullptr;
    const std::string name = argument.substr(2, argument.find('=') - 2);
    const option *found = nullptr;
    int matches = 0;
    for (const option *entry = table; entry->name != nullptr; ++entry) {
        if (name == entry->name)
            return entry;
        if (strncmp(entry->name, name.c_str(), name.size()) == 0) {
            found = entry;
            ++matches;
        }
    }
    return matches == 1 ? found : nullptr;
}

// Whether an option argument takes the next argument as its value.
bool TakesNextArgument(const std::string &argument)
{
    if (argument.compare(0, 2, "--") == 0) {
        for (const option *table : {kReportOptions, kPairOptions}) {
            const option *entry = FindLongOption(table, argument);
            if (entry != nullptr && entry->has_arg == required_argument &&
                argument.find('=') == std::string::npos)
                return true;
        }
        return false;
    }
    // A cluster of short options: -l takes the rest of the cluster, or the next argument.
    const size_t l = argument.find('l', 1);
    return l != std::string::npos && l == argument.size() - 1;
}

// The arguments that are neither options nor option values, by index, in order.
std::vector<int> Positionals(int argc, char **argv)
{
    std::vector<int> found;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            found.push_back(i);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (TakesNextArgument(argument)) {
            ++i;
        }
    }
    return found;
}

// The optimal string alignment distance: edits, with a swap of neighbours as one.
size_t EditDistance(const std::string &a, const std::string &b)
{
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// A word that can only be meant as a command: letters and dashes, no dot, colon or digit.
bool IsBareWord(const std::string &text)
{
    return !text.empty() && text != "localhost" &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") ==
               std::string::npos;
}

// Checks the positional arguments: the command word, if any, has been taken off. Returns the
// message for a misspelt command or a wrong count, empty when there are two servers.
std::string CheckPositionals(Command command, const std::vector<std::string> &positionals)
{
    if (command == Command::Classic && !positionals.empty()) {
        const std::string &first = positionals[0];
        for (const char *word : {kReportWord, kPairWord})
            if (IsBareWord(first) && EditDistance(first, word) <= 2 &&
                EditDistance(first, word) < std::string(word).size())
                return "unknown command '" + first + "'; did you mean '" + word + "'?";
        if (positionals.size() == 3 && IsBareWord(first))
            return "unknown command '" + first + "'; the commands are '" + kReportWord + "' and '" +
                   kPairWord + "' (without one, natprobe runs the classic detection)";
    }
    if (positionals.size() > 2)
        return "too many arguments: '" + positionals[2] +
               "' follows SERVER1 and SERVER2, and natprobe takes two servers only";
    if (positionals.size() < 2)
        return "two servers are needed, SERVER1[:PORT] SERVER2[:PORT]";
    return std::string();
}

// Reads -l ADDR[:PORT] into the local address and port.
void ParseLocal(const std::string &text, Options *options, std::string *error)
{
    std::string host, port, ambiguity;
    if (!SplitHostPort(text, &host, &port, &ambiguity)) {
        Note(error, !ambiguity.empty()
                        ? "-l: " + ambiguity
                        : "-l takes a numeric local address, ADDR, ADDR:PORT or [IPV6]:PORT: '" +
                              text + "'");
        return;
    }
    options->local = host;
    if (!port.empty() && !ParsePort(port, &options->localPort))
        Note(error, "-l: the local port must be 1 to 65535: '" + text + "'");
}

} // namespace

bool ParseServer(const std::string &text, Server *server, std::string *error)
{
    static const char kStunScheme[] = "stun:";
    std::string port, ambiguity;
    server->text = text;
    server->stun = text.compare(0, sizeof kStunScheme - 1, kStunScheme) == 0;
    const std::string rest = server->stun ? text.substr(sizeof kStunScheme - 1) : text;
    if (SplitHostPort(rest, &server->host, &port, &ambiguity) &&
        (port.empty() || ParsePort(port, &server->port)))
        return true;
    *error =
        !ambiguity.empty()
            ? ambiguity
            : "not a server ([stun:]HOST[:PORT], [IPV6]:PORT, port 1 to 65535): '" + text + "'";
    return false;
}

bool ParseCommandLine(int argc, char **argv, Options *options, std::string *error)
{
    error->clear();
    // The command word may follow options (natprobe -6 report ...): it is the first argument
    // that is neither an option nor an option's value, and it is taken off before parsing.
    std::vector<char *> arguments(argv, argv + argc);
    const std::vector<int> positionals = Positionals(argc, argv);
    Command command = Command::Classic;
    if (!positionals.empty() && (strcmp(argv[positionals[0]], kReportWord) == 0 ||
                                 strcmp(argv[positionals[0]], kPairWord) == 0)) {
        command = strcmp(argv[positionals[0]], kReportWord) == 0 ? Command::Report : Command::Pair;
        arguments.erase(arguments.begin() + positionals[0]);
    }
    options->command = command;
    const option *table = command == Command::Report ? kReportOptions
                          : command == Command::Pair ? kPairOptions
                                                     : kClassicOptions;

    opterr = 0;
    optind = 1;
    unsigned long number = 0;
    int localPort = 0;
    int option;
    const int count = static_cast<int>(arguments.size());
    char **list = arguments.data();
    // Every option is read even after an error, so that --json anywhere on the line still gives
    // the error as a JSON object.
    while ((option = getopt_long(count, list, kShortOptions, table, nullptr)) != -1) {
        switch (option) {
        case 'l':
            ParseLocal(optarg, options, error);
            break;
        case kOptionLocalPort:
            if (!ParsePort(optarg, &localPort))
                Note(error, std::string("--local-port takes a port, 1 to 65535: '") + optarg + "'");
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
            if (ParseNumber(optarg, 1, kMaxBudgetMs, &number))
                options->budgetMs = static_cast<uint32_t>(number);
            else
                Note(error,
                     std::string("--budget takes milliseconds, 1 to 600000: '") + optarg + "'");
            break;
        case kOptionLifetime:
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
        case kOptionCode:
            options->code = optarg;
            if (options->code.empty() || options->code.size() > 200 ||
                options->code.find_first_not_of("0123456789abcdefABCDEF-@:.") != std::string::npos)
                Note(error,
                     std::string("--code takes the code the other side printed: '") + optarg + "'");
            break;
        case kOptionWait:
            if (ParseNumber(optarg, 1, kMaxWaitS, &number))
                options->waitS = static_cast<uint32_t>(number);
            else
                Note(error, std::string("--wait takes seconds, 1 to 3600: '") + optarg + "'");
            break;
        case ':':
            Note(error, std::string("option '") + list[optind - 1] + "' needs a value");
            break;
        default: {
            const std::string argument = list[optind - 1];
            const std::string name = argument.substr(0, argument.find('='));
            if (command == Command::Classic && FindLongOption(kReportOptions, argument) != nullptr)
                Note(error, "option '" + name + "' belongs to 'natprobe report'");
            else if (command != Command::Pair && FindLongOption(kPairOptions, argument) != nullptr)
                Note(error, "option '" + name + "' belongs to 'natprobe pair'");
            else
                Note(error, "unknown option '" + argument + "'");
            break;
        }
        }
    }
    if (localPort != 0) {
        if (options->localPort != 0 && options->localPort != localPort)
            Note(error, "-l and --local-port name two local ports; give one");
        options->localPort = localPort;
    }
    if (command == Command::Pair && options->localPort != 0)
        Note(error, "a local port is for 'natprobe report': the pair binds ports of the system's "
                    "choice");
    if (command == Command::Classic && options->localPort != 0)
        Note(error, "a local port is for 'natprobe report': the classic detection binds a port "
                    "of the system's choice");
    if (!error->empty())
        return false;
    if (options->help || options->version)
        return true;
    std::vector<std::string> servers;
    for (int i = optind; i < count; ++i)
        servers.emplace_back(list[i]);
    *error = CheckPositionals(command, servers);
    if (!error->empty())
        return false;
    for (int i = 0; i < 2; ++i)
        if (!ParseServer(servers[static_cast<size_t>(i)], &options->servers[i], error))
            return false;
    return true;
}

} // namespace cli
