// natprobe: detects the NAT type through the library. Resolves the servers and finds the local
// address itself, so that the library gets numeric texts only, then prints the verdict as text or
// as one JSON object.
#include <errno.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "natprobe.h"
#include "zep.h"

namespace {

// Exit codes, as natprobe(1) lists them.
enum : int {
    kExitDetected = 0,    // a detection ran, whatever the NAT type
    kExitInitFailed = 1,  // the library failed to start
    kExitUsage = 2,       // a bad command line
    kExitUnresolved = 3,  // a server name does not resolve
    kExitNoRoute = 4,     // no local address routes to server 1
    kExitDetectBase = 10, // plus the magnitude of a negative Stun_GetNATType result
};

enum : int { kDefaultPort = 3478, kRounds = 5 };
enum : int { kOptionJson = 256, kOptionVersion };

const char kUsage[] =
    "Usage: natprobe [options] SERVER1[:PORT] SERVER2[:PORT]\n"
    "Detects the NAT between this host and the public network with two natprobed servers.\n"
    "SERVER is a host name or address; write an IPv6 address with a port as [ADDR]:PORT.\n"
    "The default port is 3478. SERVER2 must be another host than SERVER1 and its alternate.\n"
    "\n"
    "  -l, --local ADDR  the numeric local address to bind and compare with the public one\n"
    "                    (default: the address of the interface that routes to SERVER1)\n"
    "  -4, -6            resolve the servers to IPv4 or to IPv6 addresses only\n"
    "      --json        print one JSON object\n"
    "  -v, --verbose     show the library's trace on standard error\n"
    "  -h, --help        show this help and exit\n"
    "      --version     show the version and exit\n"
    "\n"
    "Exit status: 0 a detection ran, 1 the library failed to start, 2 usage error,\n"
    "3 a server does not resolve, 4 no route to SERVER1, 11 to 19 the detection failed\n"
    "(10 plus the magnitude of the library's result code).\n";

int UsageError(const std::string &message)
{
    fprintf(stderr, "natprobe: %s\nTry 'natprobe --help'.\n", message.c_str());
    return kExitUsage;
}

int Fail(int code, const std::string &message)
{
    fprintf(stderr, "natprobe: %s\n", message.c_str());
    return code;
}

struct Server {
    std::string host;
    int port = kDefaultPort;
    std::string address; // numeric, once resolved
    sockaddr_storage socketAddress = {};
};

bool ParsePort(const std::string &text, int *port)
{
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = atoi(text.c_str());
    if (value < 1 || value > 65535)
        return false;
    *port = value;
    return true;
}

// Splits HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; a text with more than one colon and no brackets
// is an IPv6 address without a port.
bool ParseServer(const std::string &text, Server *server)
{
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        server->host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port = rest.substr(1);
            if (port.empty())
                return false;
        }
    } else {
        const size_t colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
            server->host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty())
                return false;
        } else {
            server->host = text;
        }
    }
    if (server->host.empty())
        return false;
    return port.empty() || ParsePort(port, &server->port);
}

std::string NumericText(const sockaddr_storage &address, socklen_t length)
{
    char text[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&address), length, text, sizeof text,
                    nullptr, 0, NI_NUMERICHOST) != 0)
        return std::string();
    return text;
}

socklen_t LengthOf(const sockaddr_storage &address)
{
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

const char *FamilyName(int family)
{
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

// Resolves host to its first address of the family (AF_UNSPEC: any). Returns 0, or a resolver
// error code. The port is set in the socket address.
int Resolve(const std::string &host, int family, int flags, int port, sockaddr_storage *address)
{
    addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags;
    addrinfo *found = nullptr;
    const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0)
        return status;
    *address = {};
    memcpy(address, found->ai_addr,
           found->ai_addrlen <= sizeof *address ? found->ai_addrlen : sizeof *address);
    freeaddrinfo(found);
    return 0;
}

// Resolves a server to a numeric address of the family (AF_UNSPEC: any); a numeric address of
// another family is refused without asking the resolver.
bool ResolveServer(Server *server, int family, const char *which, std::string *error)
{
    sockaddr_storage numeric;
    if (Resolve(server->host, AF_UNSPEC, AI_NUMERICHOST, server->port, &numeric) == 0) {
        if (family != AF_UNSPEC && numeric.ss_family != family) {
            *error = std::string(which) + " '" + server->host + "' is an " +
                     FamilyName(numeric.ss_family) + " address; " + FamilyName(family) +
                     " is needed";
            return false;
        }
        server->socketAddress = numeric;
    } else {
        const int status = Resolve(server->host, family, 0, server->port, &server->socketAddress);
        if (status != 0) {
            *error = std::string("cannot resolve ") + which + " '" + server->host +
                     "': " + gai_strerror(status);
            return false;
        }
    }
    server->address = NumericText(server->socketAddress, LengthOf(server->socketAddress));
    return !server->address.empty();
}

// The address of the interface that routes to the server: a connected UDP socket sends nothing
// but has its source address chosen.
bool RoutedLocalAddress(const Server &server, std::string *local, std::string *error)
{
    const int fd = socket(server.socketAddress.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot create a socket: ") + strerror(errno);
        return false;
    }
    sockaddr_storage bound = {};
    socklen_t length = sizeof bound;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&server.socketAddress),
                            LengthOf(server.socketAddress)) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) == 0;
    const int cause = errno;
    close(fd);
    if (!ok) {
        *error = "no route to server 1 (" + server.address + "): " + strerror(cause);
        return false;
    }
    *local = NumericText(bound, length);
    return !local->empty();
}

// What the debug sink does with the library's trace.
struct Trace {
    bool verbose;
    bool progress; // draw the round on the terminal
    bool drawn;
    std::string servers;
};

void ClearProgress(Trace *trace)
{
    if (trace->drawn)
        fputs("\r\033[K", stderr);
    trace->drawn = false;
}

void DrawRound(Trace *trace, int round)
{
    fprintf(stderr, "\r\033[Knatprobe: probing %s, round %d of %d", trace->servers.c_str(), round,
            kRounds);
    fflush(stderr);
    trace->drawn = true;
}

void TraceSink(void *context, const char *text)
{
    Trace *trace = static_cast<Trace *>(context);
    if (trace->verbose) {
        const size_t length = strlen(text);
        fputs(text, stderr);
        if (length == 0 || text[length - 1] != '\n')
            fputc('\n', stderr);
    }
    if (!trace->progress)
        return;
    int round = 0;
    if (strncmp(text, "Start NAT Type checking:", 24) == 0)
        DrawRound(trace, 1);
    else if (sscanf(text, "tov: timeout for the %d times", &round) == 1 && round < kRounds)
        DrawRound(trace, round + 1);
    else if (strncmp(text, "your NAT Type is:", 17) == 0)
        ClearProgress(trace);
}

// Text from the network shown as it is only where it is printable.
std::string Printable(const char *text)
{
    std::string out;
    for (const char *c = text; *c != '\0'; ++c)
        out += (*c >= 0x20 && *c < 0x7f) ? *c : '?';
    return out;
}

std::string JsonString(const char *text)
{
    std::string out = "\"";
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') {
            out += '\\';
            out += static_cast<char>(*c);
        } else if (*c < 0x20 || *c >= 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", *c);
            out += escaped;
        } else {
            out += static_cast<char>(*c);
        }
    }
    return out + "\"";
}

std::string DetectFailure(int result, const std::string &local, const Server &s1, const Server &s2)
{
    switch (result) {
    case STUN_ERR_MISSING_ARG:
        return "the library was given no address";
    case STUN_ERR_LOCAL_RESOLVE:
        return "the library cannot resolve the local address " + local;
    case STUN_ERR_LOCAL_FAMILY:
        return "the local address " + local + " is neither IPv4 nor IPv6";
    case STUN_ERR_SOCKET:
        return "the library cannot create a socket";
    case STUN_ERR_BIND:
        return "cannot bind to the local address " + local + " (is it an address of this host?)";
    case STUN_ERR_SERVER1_RESOLVE:
        return "the library cannot resolve server 1 " + s1.address;
    case STUN_ERR_SERVER1_FAMILY:
        return "server 1 " + s1.address + " is neither IPv4 nor IPv6";
    case STUN_ERR_SERVER2_RESOLVE:
        return "the library cannot resolve server 2 " + s2.address;
    case STUN_ERR_SERVER2_FAMILY:
        return "server 2 " + s2.address + " is neither IPv4 nor IPv6";
    default:
        return "the detection failed with result " + std::to_string(result);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *localText = nullptr;
    int family = AF_UNSPEC;
    bool json = false;
    bool verbose = false;

    static const option kOptions[] = {
        {"local", required_argument, nullptr, 'l'},
        {"json", no_argument, nullptr, kOptionJson},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kOptionVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, ":l:46vh", kOptions, nullptr)) != -1) {
        switch (option) {
        case 'l':
            localText = optarg;
            break;
        case '4':
            family = AF_INET;
            break;
        case '6':
            family = AF_INET6;
            break;
        case kOptionJson:
            json = true;
            break;
        case 'v':
            verbose = true;
            break;
        case 'h':
            fputs(kUsage, stdout);
            return kExitDetected;
        case kOptionVersion:
            printf("natprobe %s\n", NATPROBE_VERSION);
            return kExitDetected;
        case ':':
            return UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
        default:
            return UsageError(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (argc - optind != 2)
        return UsageError("two servers are needed, SERVER1[:PORT] SERVER2[:PORT]");
    Server s1, s2;
    if (!ParseServer(argv[optind], &s1))
        return UsageError(std::string("not a server (HOST[:PORT], [IPV6]:PORT, port 1 to "
                                      "65535): '") +
                          argv[optind] + "'");
    if (!ParseServer(argv[optind + 1], &s2))
        return UsageError(std::string("not a server (HOST[:PORT], [IPV6]:PORT, port 1 to "
                                      "65535): '") +
                          argv[optind + 1] + "'");

    std::string local;
    if (localText != nullptr) {
        sockaddr_storage address;
        if (Resolve(localText, AF_UNSPEC, AI_NUMERICHOST, 0, &address) != 0)
            return UsageError(std::string("not a numeric local address: '") + localText + "'");
        if (family != AF_UNSPEC && address.ss_family != family)
            return UsageError(std::string("the local address '") + localText + "' is not " +
                              FamilyName(family));
        family = address.ss_family;
        local = localText;
    }
    std::string error;
    if (!ResolveServer(&s1, family, "server 1", &error))
        return Fail(kExitUnresolved, error);
    // Both servers and the local address share the family of the library's one socket.
    if (!ResolveServer(&s2, s1.socketAddress.ss_family, "server 2", &error))
        return Fail(kExitUnresolved, error);
    if (local.empty() && !RoutedLocalAddress(s1, &local, &error))
        return Fail(kExitNoRoute, error);

    Trace trace = {verbose, !verbose && isatty(STDERR_FILENO) != 0, false,
                   s1.host + ":" + std::to_string(s1.port) + " and " + s2.host + ":" +
                       std::to_string(s2.port)};
    const ZEP_DebugSink previous = ZEP_SetDebugSink(TraceSink, &trace);
    if (!Stun_Init()) {
        ZEP_SetDebugSink(previous, nullptr);
        return Fail(kExitInitFailed, "the library failed to start");
    }
    // The library writes resolver failures to standard output; with --json they go to standard
    // error instead, so that standard output holds the JSON object alone.
    fflush(stdout);
    const int savedStdout = json ? dup(STDOUT_FILENO) : -1;
    if (savedStdout >= 0)
        dup2(STDERR_FILENO, STDOUT_FILENO);

    int natType = -1;
    const auto start = std::chrono::steady_clock::now();
    const int result = Stun_GetNATType(local.c_str(), s1.address.c_str(), s1.port,
                                       s2.address.c_str(), s2.port, &natType);
    const long long elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();

    fflush(stdout);
    if (savedStdout >= 0) {
        dup2(savedStdout, STDOUT_FILENO);
        close(savedStdout);
    }
    ClearProgress(&trace);
    char *publicAddress = nullptr;
    std::string publicText;
    if (result == STUN_OK && Stun_GetNATIP(&publicAddress))
        publicText = publicAddress;
    Stun_Finit();
    ZEP_SetDebugSink(previous, nullptr);

    if (json) {
        const std::string type = result == STUN_OK ? std::to_string(natType) : "null";
        const std::string name =
            result == STUN_OK ? JsonString(NatTypeName(natType)) : std::string("null");
        const std::string address =
            result == STUN_OK ? JsonString(publicText.c_str()) : std::string("null");
        printf("{\"result\":%d,\"nat_type\":%s,\"nat_type_name\":%s,\"public_address\":%s,"
               "\"local_address\":%s,\"elapsed_ms\":%lld}\n",
               result, type.c_str(), name.c_str(), address.c_str(),
               JsonString(local.c_str()).c_str(), elapsedMs);
    } else if (result == STUN_OK) {
        printf("NAT type:       %s (%d)\n", NatTypeName(natType), natType);
        printf("public address: %s\n",
               publicText.empty() ? "(none reported)" : Printable(publicText.c_str()).c_str());
        printf("local address:  %s\n", local.c_str());
        printf("elapsed:        %lld ms\n", elapsedMs);
    }
    fflush(stdout);
    if (result != STUN_OK)
        return Fail(kExitDetectBase - result, DetectFailure(result, local, s1, s2));
    return kExitDetected;
}
