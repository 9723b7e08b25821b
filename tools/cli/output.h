// What natprobe prints: exit codes, messages on standard error, the progress line on a terminal,
// and a small writer of JSON text.
#ifndef NATPROBE_TOOLS_CLI_OUTPUT_H
#define NATPROBE_TOOLS_CLI_OUTPUT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "options.h"

namespace cli {

// Exit codes, as natprobe(1) lists them.
enum : int {
    kExitOk = 0,          // a detection or report ran, whatever it found
    kExitInitFailed = 1,  // the library failed to start
    kExitUsage = 2,       // a bad command line
    kExitUnresolved = 3,  // a server name does not resolve
    kExitNoRoute = 4,     // no local address routes to server 1
    kExitFailed = 5,      // the report was cancelled or failed
    kExitNoAnswer = 6,    // the classic detection ran, and no server answered it
    kExitDetectBase = 10, // plus the magnitude of a negative Stun_GetNATType result
};

// "natprobe: MESSAGE" on standard error; a usage error adds the pointer to the command's --help.
void PrintError(const std::string &message, bool usage, Command command = Command::Classic);
void PrintWarnings(const std::vector<std::string> &warnings);

// Text from the network shown as it is only where it is printable.
std::string Printable(const std::string &text);

// ADDRESS:PORT, with an IPv6 address in brackets.
std::string EndpointText(const std::string &address, int port);

// One line on standard error that redraws itself, shown only on a terminal.
class Progress {
public:
    explicit Progress(bool enabled) : m_enabled(enabled) {}
    ~Progress() { clear(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void draw(const std::string &text);
    void clear();

private:
    bool m_enabled;
    bool m_drawn = false;
};

// Writes compact JSON; commas go in by themselves. Every string is escaped, bytes outside
// printable ASCII as \u00XX, so that the text stays valid whatever the network sent.
class JsonWriter {
public:
    JsonWriter &key(const char *name);
    JsonWriter &string(const std::string &text);
    JsonWriter &number(long long value);
    JsonWriter &boolean(bool value);
    JsonWriter &null();
    JsonWriter &beginObject();
    JsonWriter &endObject();
    JsonWriter &beginArray();
    JsonWriter &endArray();

    const std::string &text() const { return m_text; }

private:
    void separate();

    std::string m_text;
    bool m_needComma = false;
};

// Server 1's other address and port as it told them; address empty when it told the port alone.
struct OtherAddress {
    bool known = false;
    std::string address;
    int port = 0;
};

// "servers": each server as given (null when the command line had none), resolved (address and port
// null before), and server 1's other address and port (null when unknown).
void WriteServers(JsonWriter *json, const Options &options, const OtherAddress &server1Other);

// Prints the JSON text and a line end on standard output.
void PrintJson(const JsonWriter &json);

} // namespace cli

#endif
