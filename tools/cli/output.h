// What natprobe prints: exit codes, messages on standard error, the progress line on a terminal,
// and the JSON writer.
#ifndef NATPROBE_TOOLS_CLI_OUTPUT_H
#define NATPROBE_TOOLS_CLI_OUTPUT_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "natreport.h"
#include "options.h"

namespace cli {

// Exit codes of both commands, as natprobe(1) lists them: one code per fault, whichever command
// met it.
enum : int {
    kExitOk = 0,           // a detection or report ran, whatever it found
    kExitInitFailed = 1,   // the library failed to start
    kExitUsage = 2,        // a bad command line
    kExitUnresolved = 3,   // a server name does not resolve
    kExitNoRoute = 4,      // no local address routes to server 1
    kExitFailed = 5,       // the report was cancelled or failed
    kExitNoAnswer = 6,     // the classic detection ran, and no server answered it
    kExitNoDirectPath = 7, // natprobe pair: relay needed, or the punch ran out
    kExitNoPeer = 8,       // natprobe pair: the other side never came, or server 1 refused
    kExitStunServer = 9,  // a server of the classic detection, or pair's server 1, speaks STUN only
    kExitDetectBase = 10, // plus the magnitude of a negative Stun_GetNATType result
    kExitSocket = 14,     // no socket can be created (the classic STUN_ERR_SOCKET)
    kExitBind = 15,       // the local address or port cannot be bound (the classic STUN_ERR_BIND)
};

// "natprobe: MESSAGE" on standard error; a usage error adds the pointer to the command's --help.
void PrintError(const std::string &message, bool usage, Command command = Command::Classic);
void PrintWarnings(const std::vector<std::string> &warnings);

// The one escaping of text output: anything that came from outside (arguments, server answers,
// gateway fields) passes through it before it reaches a terminal. Control characters, DEL and
// bytes above it become \xNN and a backslash \\, so that no escape sequence reaches the
// terminal and the text still reads unambiguously.
std::string Printable(const std::string &text);

// LINE, escaped, and a line end on the stream.
void PrintLine(FILE *stream, const std::string &line);

// "LABEL  VALUE" on standard output, the value escaped and starting at column indent, wrapped at
// word boundaries so that no line is longer than 80 columns; continuation lines are indented.
void PrintField(const std::string &label, const std::string &value, size_t indent);

// The messages of the faults both commands meet, worded once.
std::string SameServerMessage(const Options &options);
std::string LibraryStartMessage();

// The exit status and message of a failed run of natprobe report or pair, for a NATREPORT_ result
// (natprobe pair maps its own first); usage is set for a bad command line.
int RunFailure(int result, const Options &options, std::string *error, bool *usage);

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

// Builds one JSON value, member by member in the order written, and prints it through the JSON
// library (nlohmann-json), which does the escaping and the commas. Every string is taken as bytes:
// a byte above 0x7f stands for the character of that number, so that whatever the network sent
// comes out as valid JSON (\u00XX), as it always has. The library frees nested values with a work
// list that may allocate: running out of memory there ends the program, as anywhere else in it.
class JsonWriter { // NOLINT(bugprone-exception-escape)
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

    // The compact text of the value written so far.
    std::string text() const;

private:
    // Places a finished value under the pending key of the open object, at the end of the open
    // array, or as the whole value.
    void put(nlohmann::ordered_json value);
    // Ends the innermost open object or array and places it.
    void close();

    // The open objects and arrays, outermost first, each with the key it goes under.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> m_open;
    std::string m_key;
    nlohmann::ordered_json m_root;
};

// Server 1's other address and port as it told them; address empty when it told the port alone.
struct OtherAddress {
    bool known = false;
    std::string address;
    int port = 0;
};

// What a report found of a server: the protocol it answered in, what it showed it can do, and
// what the run did not test, by the library's names (a capability in neither list is one the
// server showed it lacks).
struct ServerFound {
    std::string protocol;
    std::vector<std::string> capabilities;
    std::vector<std::string> untested;
};

// "servers": each server as given (null when the command line had none), resolved (address and port
// null before), and server 1's other address and port (null when unknown); with found (one entry
// per server, from a report), each one's "protocol", "capabilities" and "capabilities_untested".
void WriteServers(JsonWriter *json, const Options &options, const OtherAddress &server1Other,
                  const ServerFound *found = nullptr);

// An endpoint of a report or a pair: {"address", "port"}, or null when unknown.
void WriteEndpoint(JsonWriter *json, const NatReportEndpoint &endpoint);

// Prints the JSON text and a line end on standard output.
void PrintJson(const JsonWriter &json);

} // namespace cli

#endif
