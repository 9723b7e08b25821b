// The command lines of natprobe, natprobe report and natprobe pair, parsed into one record. Parsing
// checks the form of every argument and resolves nothing.
#ifndef NATPROBE_TOOLS_CLI_OPTIONS_H
#define NATPROBE_TOOLS_CLI_OPTIONS_H

#include <sys/socket.h>

#include <stdint.h>

#include <string>

namespace cli {

enum : int { kDefaultPort = 3478 };

// A server as written on the command line and, once resolved, its numeric address.
struct Server {
    std::string text; // as given
    std::string host;
    int port = kDefaultPort;
    std::string address; // numeric, empty until resolved
    sockaddr_storage socketAddress = {};
};

enum class Command { Classic, Report, Pair };

// What the command line asks for. help and version end the run before anything is resolved.
struct Options {
    Command command = Command::Classic;
    std::string local; // numeric local address, empty for the routed one
    int localPort = 0; // 0: a port of the system's choice
    int family = AF_UNSPEC;
    bool json = false;
    bool verbose = false;
    bool help = false;
    bool version = false;
    Server servers[2];
    // natprobe report only.
    uint32_t budgetMs = 0;     // 0: the library's default
    uint32_t lifetimeMaxS = 0; // 0: no lifetime test
    bool hops = true;
    bool gateway = false;
    // natprobe pair only (budgetMs bounds the punch).
    std::string code;   // empty: this side starts the session and prints the code
    uint32_t waitS = 0; // 0: the library's default wait for the other side
};

// Parses a whole command line: the command word (report, or none for the classic detection)
// wherever it stands among the options, then the options of that command and the two servers.
// options->command is set also on failure, so that the error is printed as that command prints
// it. Returns false with a message for the first bad argument; options seen before and after it
// (--json in particular) are still set.
bool ParseCommandLine(int argc, char **argv, Options *options, std::string *error);

// Splits HOST, HOST:PORT, [IPV6] or [IPV6]:PORT into the server's host and port. Returns false
// with the message for a text that is none of these.
bool ParseServer(const std::string &text, Server *server, std::string *error);

extern const char kClassicUsage[];
extern const char kReportUsage[];
extern const char kPairUsage[];
// The exit codes, as both commands' --help ends.
extern const char kExitStatusHelp[];

} // namespace cli

#endif
