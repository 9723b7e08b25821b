// natprobe, the command-line client, run as a program: its argument errors, exit codes and JSON on
// every exit, detections against natprobed on loopback with the output parsed back, and the
// progress line on a pseudo-terminal.
#include <arpa/inet.h>
#include <pty.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "report_responder.h"
#include "responder.h"
#include "test_support.h"

namespace {

// What one finished run left behind. The two streams are kept apart because the tests check that
// messages land on standard error while JSON and verdicts land on standard output.
struct CliRun {
    int exitCode;
    std::string out;
    std::string err;
};

// Runs the program to its end and collects the result. args holds the arguments without the
// program name, which is put in front here. A failed start is recorded as a test failure but does
// not stop the caller, which still gets a CliRun to check.
CliRun Natprobe(const std::vector<std::string> &args, int timeoutMs = 20000)
{
    std::vector<std::string> argv = {NATPROBE_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess process;
    EXPECT_TRUE(process.start(argv));
    const int exitCode = process.wait(timeoutMs);
    return {exitCode, process.out(), process.err()};
}

// The JSON object that a run printed; a failed expectation when it is anything else.
JsonValue ParsedJson(const CliRun &run)
{
    // The expectations do not end the calling test, so a caller goes on with whatever the reader
    // left in this value, and its own checks may then fail as well.
    JsonValue json;
    EXPECT_TRUE(JsonReader::parse(run.out, &json)) << "not one JSON value: " << run.out;
    EXPECT_EQ(json.type, JsonValue::Object) << run.out;
    // The first newline must also be the last character, so two lines or a missing final newline
    // fail. Empty output passes this line, because find gives npos and 0 - 1 wraps to the same
    // value; the parse above is what rejects that case.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
    return json;
}

const std::vector<std::string> kKeys = {
    "result",  "nat_type", "nat_type_name", "public_address", "local_address", "elapsed_ms",
    "servers", "silence",  "warnings",      "error",          "version"};

// Builds the SERVER:PORT argument for an IPv4 address. It adds no brackets, so an IPv6 address
// needs them written by the caller, as the IPv6 test does.
std::string At(const char *address, uint16_t port)
{
    return std::string(address) + ":" + std::to_string(port);
}

// The message natprobe printed on standard error: its first line without the "natprobe: " prefix.
std::string Message(const CliRun &run)
{
    const std::string prefix = "natprobe: ";
    // The fallback text carries the whole of standard error, so a comparison that fails on it
    // shows what was printed in place of a message.
    if (run.err.compare(0, prefix.size(), prefix) != 0)
        return "(no message: " + run.err + ")";
    // The count is the newline's position less the prefix. For "natprobe: cancelled\n" the prefix
    // is 10 long and the newline is at 19, which leaves the 9 characters of "cancelled". Without a
    // newline the count is huge and substr stops at the end. If a warning is printed first, that
    // warning is what comes back.
    return run.err.substr(prefix.size(), run.err.find('\n') - prefix.size());
}

// Joins the arguments into a label for failure output, with a space before each one. Nothing is
// quoted, so an argument with spaces in it cannot be told from two arguments.
std::string Shown(const std::vector<std::string> &args)
{
    std::string shown;
    for (const std::string &arg : args)
        shown += " " + arg;
    return shown;
}

// Keeps one entry per list item, in order. An item of another type becomes a marker text and is
// not dropped, so the result keeps its length and a comparison with the expected texts fails
// visibly.
std::vector<std::string> Strings(const JsonValue &list)
{
    std::vector<std::string> texts;
    for (const JsonValue &item : list.items)
        texts.push_back(item.type == JsonValue::String ? item.string : "(not a string)");
    return texts;
}

// The warnings printed on standard error, without their prefix.
std::vector<std::string> PrintedWarnings(const CliRun &run)
{
    // Takes just the lines that start with the warning prefix; rfind with position 0 can match
    // nowhere but at the start. The order of printing is kept, since the tests compare this list
    // with the JSON "warnings" array element by element.
    std::vector<std::string> warnings;
    const std::string prefix = "natprobe: warning: ";
    std::istringstream lines(run.err);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0)
            warnings.push_back(line.substr(prefix.size()));
    return warnings;
}

// Text output for people as one line per field: the lines that continue a field's value, wrapped
// to 80 columns, joined back to it by a single space.
std::string Unwrapped(const std::string &text)
{
    std::string joined;
    for (size_t i = 0; i < text.size(); ++i) {
        // A terminal ends its lines with a carriage return too.
        const size_t next = text.compare(i, 2, "\r\n") == 0 ? i + 2 : i + 1;
        if ((text[i] == '\n' || next == i + 2) && next < text.size() && text[next] == ' ') {
            joined += ' ';
            i = next;
            while (i + 1 < text.size() && text[i + 1] == ' ')
                ++i;
        } else {
            joined += text[i];
        }
    }
    return joined;
}

TEST(CliJsonReader, RejectsWhatIsNotOneJsonValue)
{
    // The tests rely on this reader to prove natprobe's JSON valid, so it must be strict.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"{\"a\":[1,-2.5e3,true,false,null,\"x\\u00e9\\n\"],\"b\":{}}\n", true},
        {"{}", true},
        {"{\"a\":1,}", false},
        {"{\"a\":1}{}", false},
        {"{\"a\":01}", false},
        {"{\"a\":\"tab\there\"}", false},
        {"{\"a\":\"\\x\"}", false},
        {"{\"a\":\"\\u12\"}", false},
        {"{\"a\" 1}", false},
        {"{a:1}", false},
        {"[1 2]", false},
        {"{\"a\":tru}", false},
        {"{\"a\":\"open}", false},
        {"", false},
    };
    for (const auto &row : rows) {
        // A fresh value for each row, so nothing parsed from one text can be left over when the
        // next one is read.
        JsonValue value;
        EXPECT_EQ(JsonReader::parse(row.first, &value), row.second) << row.first;
    }
    JsonValue value;
    ASSERT_TRUE(JsonReader::parse("{\"s\":\"q\\\"\\\\\\u0001\",\"n\":null}", &value));
    EXPECT_EQ(value["s"].string, "q\"\\\x01");
    EXPECT_EQ(value["n"].type, JsonValue::Null);
    // An absent member reads as Missing and not as Null. The other tests depend on this: when they
    // expect Null, they also prove that natprobe wrote the member.
    EXPECT_EQ(value["absent"].type, JsonValue::Missing);
}

// Command lines that must be refused with exit code 2, shared by the text test and the JSON test
// below. Ports 0 and 65536 lie just outside the valid range. The last row names one address in two
// spellings, once without a port, so it also relies on 3478 being the default port.
const std::vector<std::vector<std::string>> kUsageErrors = {
    {},
    {"127.0.0.1"},
    {"127.0.0.1", "127.0.0.2", "127.0.0.3"},
    {"--bogus", "127.0.0.1", "127.0.0.2"},
    {"127.0.0.1", "127.0.0.2", "-l"},
    {"127.0.0.1:0", "127.0.0.2"},
    {"127.0.0.1:65536", "127.0.0.2"},
    {"127.0.0.1:abc", "127.0.0.2"},
    {"127.0.0.1:", "127.0.0.2"},
    {":3478", "127.0.0.2"},
    {"127.0.0.1", "[::1"},
    {"127.0.0.1", "[::1]3478"},
    {"127.0.0.1", "[]:3478"},
    {"-l", "localhost", "127.0.0.1", "127.0.0.2"},
    {"-4", "-l", "::1", "127.0.0.1", "127.0.0.2"},
    // Server 2 is server 1, also when only the resolved addresses show it.
    {"127.0.0.1:9", "127.0.0.1:9"},
    {"-4", "localhost:9", "127.0.0.1:9"},
    {"[::1]", "[0:0::1]:3478"},
};

// Checks three things for each bad command line: exit code 2, an empty standard output, so a
// script reading it gets no half result, and a message on standard error with a pointer to the
// help.
TEST(CliArguments, UsageErrorsExitWithTwo)
{
    for (const auto &args : kUsageErrors) {
        const CliRun run = Natprobe(args);
        EXPECT_EQ(run.exitCode, 2) << Shown(args);
        EXPECT_EQ(run.out, "") << Shown(args);
        EXPECT_EQ(run.err.rfind("natprobe: ", 0), 0u) << Shown(args) << ": " << run.err;
        EXPECT_NE(run.err.find("Try 'natprobe --help'."), std::string::npos) << Shown(args);
    }
}

TEST(CliArguments, UsageErrorsGiveOneJsonObjectWithTheMessage)
{
    std::vector<std::vector<std::string>> rows;
    // Taken by value, because --json is inserted into the row and the shared table has to stay as
    // it is.
    for (auto args : kUsageErrors) {
        // The option goes in front and not at the end: one row ends in a bare -l, which takes a
        // value, and a --json appended there would stand where that value belongs. The empty row
        // becomes a run with --json alone.
        args.insert(args.begin(), "--json");
        rows.push_back(args);
    }
    // --json after the bad argument is seen all the same.
    rows.push_back({"--bogus", "127.0.0.1", "127.0.0.2", "--json"});
    for (const auto &args : rows) {
        const CliRun run = Natprobe(args);
        EXPECT_EQ(run.exitCode, 2) << Shown(args);
        const JsonValue json = ParsedJson(run);
        EXPECT_EQ(json.keys(), kKeys) << Shown(args);
        // The same run prints its message on standard error and in the JSON, and the two must
        // agree word for word.
        EXPECT_EQ(json["error"].string, Message(run)) << Shown(args);
        EXPECT_EQ(json["result"].type, JsonValue::Null) << Shown(args);
        EXPECT_EQ(json["nat_type"].type, JsonValue::Null) << Shown(args);
        EXPECT_EQ(json["elapsed_ms"].type, JsonValue::Null) << Shown(args);
        EXPECT_EQ(json["warnings"].type, JsonValue::Array) << Shown(args);
        EXPECT_EQ(json["version"].string, NATPROBE_VERSION) << Shown(args);
        // Two entries are expected even when fewer or more servers were given, so a reader of the
        // JSON can index both without checking. The check after the loop relies on this for a run
        // with no server at all.
        EXPECT_EQ(json["servers"].items.size(), 2u) << Shown(args);
    }
    const CliRun none = Natprobe({"--json"});
    EXPECT_EQ(ParsedJson(none)["servers"].items[0]["text"].type, JsonValue::Null) << none.out;
}

// One row per command line: its exit code, words its message must hold, and the command whose
// JSON object it prints. Each row runs as text and with --json, whose error must be the message.
TEST(CliArguments, CommandLineTable)
{
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        std::string words;
        bool report; // the report's JSON object, else the classic one
    };
    const std::vector<Row> rows = {
        // Options before the command are the command's: -6 is read, then refused for server 1.
        {{"-6", "report", "127.0.0.1:9", "[::1]:9"},
         3,
         "server 1 '127.0.0.1' is an IPv4 address; IPv6 is needed",
         true},
        // An option's value is no command, and the command after it is still found.
        {{"--budget", "500", "report", "-l", "127.0.0.1", "127.0.0.1:9", "[::1]:9"},
         3,
         "server 2 '::1' is an IPv6 address; IPv4 is needed",
         true},
        {{"reprot", "127.0.0.1:9", "127.0.0.3:9"},
         2,
         "unknown command 'reprot'; did you mean 'report'?",
         false},
        {{"rpeort", "127.0.0.1:9"}, 2, "unknown command 'rpeort'; did you mean 'report'?", false},
        {{"check", "127.0.0.1:9", "127.0.0.3:9"},
         2,
         "unknown command 'check'; the commands are 'report' and 'pair'",
         false},
        {{"127.0.0.1:9", "127.0.0.3:9", "127.0.0.4:9"},
         2,
         "too many arguments: '127.0.0.4:9' follows SERVER1 and SERVER2",
         false},
        {{"report", "127.0.0.1:9", "127.0.0.3:9", "extra"},
         2,
         "too many arguments: 'extra' follows SERVER1 and SERVER2",
         true},
        {{"--budget", "500", "127.0.0.1:9", "127.0.0.3:9"},
         2,
         "option '--budget' belongs to 'natprobe report'",
         false},
        {{"127.0.0.1:9", "127.0.0.3:9", "--no-hops"},
         2,
         "option '--no-hops' belongs to 'natprobe report'",
         false},
        {{"report", "--bogus", "127.0.0.1:9", "127.0.0.3:9"}, 2, "unknown option '--bogus'", true},
        {{"2001:db8::1:3478", "127.0.0.3:9"},
         2,
         "an IPv6 address with a port needs brackets: write [2001:db8::1]:3478",
         false},
        {{"report", "127.0.0.1:9", "2001:db8::2:9"}, 2, "write [2001:db8::2]:9", true},
        {{"report", "-l", "127.0.0.1:0", "127.0.0.1:9", "127.0.0.3:9"},
         2,
         "-l: the local port must be 1 to 65535",
         true},
        {{"report", "--local-port", "65536", "127.0.0.1:9", "127.0.0.3:9"},
         2,
         "--local-port takes a port, 1 to 65535: '65536'",
         true},
        {{"report", "-l", "127.0.0.1:4000", "--local-port", "4001", "127.0.0.1:9", "127.0.0.3:9"},
         2,
         "-l and --local-port name two local ports; give one",
         true},
        {{"-l", "127.0.0.1:4000", "127.0.0.1:9", "127.0.0.3:9"},
         2,
         "a local port is for 'natprobe report'",
         false},
        // The same fault, the same code and words from both commands.
        {{"-l", "192.0.2.10", "127.0.0.1:9", "127.0.0.3:9"},
         15,
         "cannot bind to the local address 192.0.2.10 (is it an address of this host?)",
         false},
        {{"report", "-l", "192.0.2.10", "127.0.0.1:9", "127.0.0.3:9"},
         15,
         "cannot bind to the local address 192.0.2.10 (is it an address of this host?)",
         true},
    };
    for (const Row &row : rows) {
        const CliRun text = Natprobe(row.args);
        EXPECT_EQ(text.exitCode, row.exitCode) << Shown(row.args) << ": " << text.err;
        EXPECT_EQ(text.out, "") << Shown(row.args);
        EXPECT_NE(Message(text).find(row.words), std::string::npos)
            << Shown(row.args) << ": " << text.err;
        if (row.exitCode == 2) {
            const std::string help =
                row.report ? "Try 'natprobe report --help'." : "Try 'natprobe --help'.";
            EXPECT_NE(text.err.find(help), std::string::npos) << Shown(row.args) << text.err;
        }
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), "--json");
        const CliRun json = Natprobe(args);
        EXPECT_EQ(json.exitCode, row.exitCode) << Shown(args);
        const JsonValue parsed = ParsedJson(json);
        // The report's object has a mapping and no result; the classic one the other way round.
        if (row.report) {
            EXPECT_EQ(parsed["mapping"].string, "unknown") << Shown(args);
            EXPECT_EQ(parsed["result"].type, JsonValue::Missing) << Shown(args);
        } else {
            EXPECT_EQ(parsed.keys(), kKeys) << Shown(args);
        }
        EXPECT_EQ(parsed["error"].string, Message(json)) << Shown(args);
        EXPECT_EQ(Message(json), Message(text)) << Shown(args);
    }
}

// A port that another socket holds: both the message and the exit code say so.
TEST(CliArguments, LocalPortInUseExitsWithFifteen)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"report", "-l", "127.0.0.1:" + port, "127.0.0.1:9",
                                   "127.0.0.3:9"},
          std::vector<std::string>{"report", "-l", "127.0.0.1", "--local-port", port, "127.0.0.1:9",
                                   "127.0.0.3:9"}}) {
        const CliRun run = Natprobe(args);
        EXPECT_EQ(run.exitCode, 15) << Shown(args) << ": " << run.err;
        EXPECT_EQ(Message(run),
                  "cannot bind to the local address 127.0.0.1:" + port + ": the port is in use");
    }
    close(fd);
}

// Control characters from the command line and from a server's answer are escaped in text and
// never reach the terminal raw; JSON carries them escaped its own way.
TEST(CliOutput, ControlCharactersFromOutsideAreEscaped)
{
    const std::string evil = "evil\033[31m";
    const CliRun argument = Natprobe({evil + ".invalid", "127.0.0.3:9"});
    EXPECT_EQ(argument.exitCode, 3);
    EXPECT_EQ(argument.err.find('\033'), std::string::npos) << argument.err;
    EXPECT_NE(argument.err.find("'evil\\x1b[31m.invalid'"), std::string::npos) << argument.err;
    const CliRun usage = Natprobe({"report", "--" + evil, "127.0.0.1:9", "127.0.0.3:9"});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(usage.err.find('\033'), std::string::npos) << usage.err;

    // A server 1 that reports a public address with an escape sequence in it.
    ProbeScript reportsEvil = Reports(evil.c_str(), kMappedPort);
    reportsEvil.body = ProbeScript::Body::Unchecked;
    const ProbeResponder responder({reportsEvil, Mapped(), Mapped(), Mapped()});
    const std::vector<std::string> servers = {At(responder.server1Host(), responder.server1Port()),
                                              At(responder.server2Host(), responder.server2Port())};
    const CliRun text = Natprobe({"-v", servers[0], servers[1]});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("public address: evil\\x1b[31m\n"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find('\033'), std::string::npos) << text.out;
    EXPECT_EQ(text.err.find('\033'), std::string::npos) << text.err;
    const CliRun json = Natprobe({"--json", servers[0], servers[1]});
    EXPECT_EQ(ParsedJson(json)["public_address"].string, evil) << json.out;
    EXPECT_EQ(json.out.find('\033'), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"public_address\":\"evil\\u001b[31m\""), std::string::npos)
        << json.out;
}

TEST(CliArguments, HelpAndVersion)
{
    const CliRun help = Natprobe({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // Anchored at position 0: the usage line must open the help text, and the rest of the text is
    // left free to change.
    EXPECT_EQ(help.out.rfind("Usage: natprobe [options] SERVER1[:PORT] SERVER2[:PORT]", 0), 0u);
    const CliRun version = Natprobe({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string("natprobe ") + NATPROBE_VERSION + "\n");
}

TEST(CliArguments, UnresolvedServerExitsWithThree)
{
    // Names under .invalid never resolve, and natprobe does not ask the resolver for them.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"-l", "127.0.0.1", "127.0.0.1:9", "[::1]:9"},
         "server 2 '::1' is an IPv6 address; IPv4 is needed"},
        {{"-6", "127.0.0.1:9", "[::1]:9"},
         "server 1 '127.0.0.1' is an IPv4 address; IPv6 is needed"},
        {{"nowhere.invalid", "127.0.0.3:9"},
         "cannot resolve server 1 'nowhere.invalid': Name or service not known"},
        {{"127.0.0.1:9", "Probe.Example.INVALID.:3478"},
         "cannot resolve server 2 'Probe.Example.INVALID.': Name or service not known"},
        // Quotes, a backslash and a control character stay valid JSON; the text escapes the
        // last two.
        {{"q\"uote\\\x01.invalid", "127.0.0.3:9"},
         "cannot resolve server 1 'q\"uote\\\x01.invalid': Name or service not known"},
    };
    for (const auto &row : rows) {
        const CliRun text = Natprobe(row.first);
        EXPECT_EQ(text.exitCode, 3) << Shown(row.first);
        EXPECT_EQ(text.out, "") << Shown(row.first);
        std::string printed = row.second;
        const size_t control = printed.find("\\\x01");
        if (control != std::string::npos)
            printed.replace(control, 2, "\\\\\\x01");
        EXPECT_EQ(text.err, "natprobe: " + printed + "\n") << Shown(row.first);

        std::vector<std::string> args = row.first;
        args.insert(args.begin(), "--json");
        const CliRun json = Natprobe(args);
        EXPECT_EQ(json.exitCode, 3) << Shown(args);
        const JsonValue parsed = ParsedJson(json);
        EXPECT_EQ(parsed.keys(), kKeys) << Shown(args);
        EXPECT_EQ(parsed["error"].string, row.second) << Shown(args);
        EXPECT_EQ(parsed["result"].type, JsonValue::Null) << Shown(args);
    }
}

TEST(CliArguments, UnresolvedServerShowsWhatResolved)
{
    const CliRun run = Natprobe({"--json", "127.0.0.1:9", "nowhere.invalid"});
    EXPECT_EQ(run.exitCode, 3);
    // Held by value: the object that ParsedJson returns is gone at the end of this statement, so a
    // reference into it must not be kept.
    const JsonValue servers = ParsedJson(run)["servers"];
    // A failed ASSERT leaves the test here, before items[0] and items[1] are read from a list that
    // may be shorter.
    ASSERT_EQ(servers.items.size(), 2u) << run.out;
    EXPECT_EQ(servers.items[0]["text"].string, "127.0.0.1:9");
    EXPECT_EQ(servers.items[0]["address"].string, "127.0.0.1");
    EXPECT_EQ(servers.items[0]["port"].number, 9);
    // The server that failed keeps its text as typed, with address and port null, while server 1
    // is reported in full. A reader can see from this which of the two did not resolve.
    EXPECT_EQ(servers.items[1]["text"].string, "nowhere.invalid");
    EXPECT_EQ(servers.items[1]["address"].type, JsonValue::Null);
    EXPECT_EQ(servers.items[1]["port"].type, JsonValue::Null);
}

// Runs natprobe in a network namespace of its own, which has no interface up and so no route to
// anywhere: the one deterministic way to have no route on any machine. Needs root (or the right to
// make a user namespace); false when neither works here.
bool NatprobeWithoutNetwork(const std::vector<std::string> &args, CliRun *run)
{
    // The first form needs the right to make a network namespace directly; the second makes a user
    // namespace first and maps the caller to root inside it. They are tried in this order and the
    // first that works is used.
    for (const std::vector<std::string> &unshare :
         {std::vector<std::string>{"/usr/bin/unshare", "--net", "--"},
          std::vector<std::string>{"/usr/bin/unshare", "--user", "--map-root-user", "--net",
                                   "--"}}) {
        // A trial run of /bin/true separates "no namespace can be made here" from a failure of
        // natprobe. Without it, an exit code from unshare itself would be taken for natprobe's.
        ChildProcess probe;
        std::vector<std::string> argv = unshare;
        argv.push_back("/bin/true");
        if (!probe.start(argv) || probe.wait(10000) != 0)
            continue;
        // argv is rebuilt from the unshare form, since the trial left /bin/true at its end.
        argv = unshare;
        argv.push_back(NATPROBE_CLI_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess process;
        EXPECT_TRUE(process.start(argv));
        run->exitCode = process.wait(20000);
        run->out = process.out();
        run->err = process.err();
        return true;
    }
    // On this path *run has not been touched, so the caller must look at the return value before
    // reading it.
    return false;
}

TEST(CliArguments, NoRouteToServerOneExitsWithFour)
{
    // A link-local address without an interface has no route on any Linux host.
    const CliRun linkLocal = Natprobe({"--json", "[fe80::1]:9", "[fe80::2]:9"});
    EXPECT_EQ(linkLocal.exitCode, 4) << linkLocal.err;
    // Only the start of the message is compared, because the system's reason after the colon is
    // not fixed for this case. The run without a network below does check the full text.
    EXPECT_EQ(Message(linkLocal).rfind("no route to server 1 (fe80::1): ", 0), 0u) << linkLocal.err;
    EXPECT_EQ(ParsedJson(linkLocal)["error"].string, Message(linkLocal));

    CliRun run;
    if (!NatprobeWithoutNetwork({"--json", "-4", "192.0.2.1", "192.0.2.2"}, &run))
        GTEST_SKIP() << "cannot make a network namespace here (needs root or user namespaces)";
    EXPECT_EQ(run.exitCode, 4) << run.err;
    EXPECT_EQ(Message(run), "no route to server 1 (192.0.2.1): Network is unreachable");
    const JsonValue json = ParsedJson(run);
    EXPECT_EQ(json.keys(), kKeys);
    EXPECT_EQ(json["error"].string, Message(run));
    // Without a route the system picks no source address, so there is no local address to report.
    EXPECT_EQ(json["local_address"].type, JsonValue::Null);
}

TEST(CliDetection, BindFailureExitsWithFifteen)
{
    // 192.0.2.10 belongs to no interface here: the library's bind fails before anything is sent.
    const CliRun text = Natprobe({"-l", "192.0.2.10", "127.0.0.1:9", "127.0.0.3:9"});
    EXPECT_EQ(text.exitCode, 15);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "natprobe: cannot bind to the local address 192.0.2.10 (is it an "
                        "address of this host?)\n");

    const CliRun json = Natprobe({"--json", "-l", "192.0.2.10", "127.0.0.1:9", "127.0.0.3:9"});
    EXPECT_EQ(json.exitCode, 15);
    const JsonValue parsed = ParsedJson(json);
    EXPECT_EQ(parsed.keys(), kKeys);
    // Here "result" holds a number, unlike the failures with exit codes 2 to 4, where it is null
    // because no detection was started. "nat_type" stays null, since the detection reached no
    // verdict.
    EXPECT_EQ(parsed["result"].number, -5);
    EXPECT_EQ(parsed["nat_type"].type, JsonValue::Null);
    // The address given with -l is reported even though it could not be bound, so the JSON shows
    // which address the error is about.
    EXPECT_EQ(parsed["local_address"].string, "192.0.2.10");
    EXPECT_EQ(parsed["error"].string, Message(json));
}

// The README's demonstration: server 1 on 127.0.0.1 with 127.0.0.2 as its alternate, server 2 on
// 127.0.0.3; on loopback there is no NAT.
TEST(CliDetection, OpenInternetOnLoopback)
{
    ProbeServer server1, server2;
    ASSERT_TRUE(server1.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "2"}))
        << server1.process.err();
    ASSERT_TRUE(server2.start(NATPROBED_PATH, {"-a", "127.0.0.3", "-t", "1"}))
        << server2.process.err();
    const std::string s1 = At("127.0.0.1", server1.port), s2 = At("127.0.0.3", server2.port);

    const CliRun json = Natprobe({"--json", s1, s2});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.err, "") << "the library's trace stays hidden without -v";
    const JsonValue parsed = ParsedJson(json);
    EXPECT_EQ(parsed.keys(), kKeys);
    EXPECT_EQ(parsed["result"].number, 0);
    EXPECT_EQ(parsed["nat_type"].number, 5);
    EXPECT_EQ(parsed["nat_type_name"].string, "open-internet");
    EXPECT_EQ(parsed["public_address"].string, "127.0.0.1");
    EXPECT_EQ(parsed["local_address"].string, "127.0.0.1");
    EXPECT_LT(parsed["elapsed_ms"].number, 5000) << "decided at the first answers";
    EXPECT_EQ(parsed["error"].type, JsonValue::Null);
    EXPECT_EQ(parsed["warnings"].items.size(), 0u) << json.out;
    const JsonValue &servers = parsed["servers"];
    ASSERT_EQ(servers.items.size(), 2u) << json.out;
    EXPECT_EQ(servers.items[0]["text"].string, s1);
    EXPECT_EQ(servers.items[0]["address"].string, "127.0.0.1");
    EXPECT_EQ(servers.items[0]["port"].number, server1.port);
    EXPECT_EQ(servers.items[1]["address"].string, "127.0.0.3");
    EXPECT_EQ(servers.items[1]["port"].number, server2.port);
    EXPECT_EQ(servers.items[0]["other"]["address"].string, "127.0.0.2") << json.out;
    EXPECT_EQ(servers.items[0]["other"]["port"].number, server1.otherPort) << json.out;

    const CliRun text = Natprobe({"-v", s1, s2});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_NE(text.out.find("NAT type:       open-internet (5)\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("public address: 127.0.0.1\n"), std::string::npos);
    EXPECT_NE(text.out.find("local address:  127.0.0.1\n"), std::string::npos);
    // The library's trace, marked as such, and each probe's evidence in words.
    EXPECT_NE(text.err.find("natprobe: library: Start NAT Type checking:\n"), std::string::npos)
        << text.err;
    EXPECT_NE(text.err.find("natprobe: library: your NAT Type is: 5\n"), std::string::npos)
        << text.err;
    EXPECT_NE(text.err.find("natprobe: check: server 1 (" + s1 +
                            ") answered; it sees this host "
                            "as 127.0.0.1:"),
              std::string::npos)
        << text.err;
    EXPECT_NE(text.err.find("natprobe: probe 0, a map request to server 1 (" + s1 +
                            "): answered: server 1 sees this host's own address\n"),
              std::string::npos)
        << text.err;
    EXPECT_NE(text.err.find("natprobe: probe 1, asking server 1 to answer from its other address "
                            "and port: answered"),
              std::string::npos)
        << text.err;
    EXPECT_NE(text.err.find("natprobe: verdict: open-internet (5)\n"), std::string::npos)
        << text.err;

    EXPECT_EQ(server1.process.stop(), 0);
    EXPECT_EQ(server2.process.stop(), 0);
}

TEST(CliDetection, WithoutAlternateAddressProbeOneIsNeverAnswered)
{
    ProbeServer server1, server2;
    ASSERT_TRUE(server1.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-t", "1"}))
        << server1.process.err();
    ASSERT_TRUE(server2.start(NATPROBED_PATH, {"-a", "127.0.0.3", "-t", "1"}))
        << server2.process.err();
    const CliRun run =
        Natprobe({"--json", At("127.0.0.1", server1.port), At("127.0.0.3", server2.port)});
    // The exit code tells whether a detection ran and not what it found, so an unfavourable NAT
    // type still gives 0.
    EXPECT_EQ(run.exitCode, 0) << "a detection ran, whatever the type";
    const JsonValue parsed = ParsedJson(run);
    EXPECT_EQ(parsed["nat_type"].number, 6);
    EXPECT_EQ(parsed["nat_type_name"].string, "symmetric-udp-firewall");
    // Five rounds of one second each, with a wide margin for a loaded machine.
    const double elapsed = parsed["elapsed_ms"].number;
    // The lower bound sits 100 ms under the five full seconds, to allow for rounding and timer
    // differences. It shows that no round was cut short.
    EXPECT_GE(elapsed, 4900);
    EXPECT_LT(elapsed, 15000);
    EXPECT_EQ(server1.process.stop(), 0);
    EXPECT_EQ(server2.process.stop(), 0);
    // The server's standard error is read after stop(), when the process has ended and its output
    // is complete.
    EXPECT_NE(server1.process.err().find("no-alternate=25"), std::string::npos)
        << "five copies in each of five rounds: " << server1.process.err();
    // Server 1 told its other port and no other address.
    const std::vector<std::string> expected = {
        "server 1 has no alternate address, so a host without NAT or filter reads as "
        "symmetric-udp-firewall"};
    EXPECT_EQ(Strings(parsed["warnings"]), expected) << run.out;
    // With --json the warnings still go to standard error as well, and both places must hold the
    // same texts.
    EXPECT_EQ(PrintedWarnings(run), expected) << run.err;
    const JsonValue &other = parsed["servers"].items[0]["other"];
    // "other" is an object here, with a null address and a real port: the server answered the
    // question and has no second address. When a server does not tell at all, "other" itself is
    // null, as the restricted-cone test expects.
    EXPECT_EQ(other["address"].type, JsonValue::Null) << run.out;
    EXPECT_EQ(other["port"].number, server1.otherPort) << run.out;
}

TEST(CliDetection, Ipv6ServerInBrackets)
{
    // ::1 is the only IPv6 loopback address: two servers on it, each without alternate address,
    // so probe 1 stays unanswered.
    ProbeServer server1, server2;
    ASSERT_TRUE(server1.start(NATPROBED_PATH, {"-a", "::1", "-t", "1"})) << server1.process.err();
    ASSERT_TRUE(server2.start(NATPROBED_PATH, {"-a", "::1", "-t", "1"})) << server2.process.err();
    // The brackets mark where the address ends and the port begins, since the address has colons
    // of its own. The two servers differ in port alone, which is accepted here because neither is
    // on a port that the other one names as its own.
    const CliRun run = Natprobe({"--json", "[::1]:" + std::to_string(server1.port),
                                 "[::1]:" + std::to_string(server2.port)});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const JsonValue parsed = ParsedJson(run);
    EXPECT_EQ(parsed["public_address"].string, "::1");
    EXPECT_EQ(parsed["local_address"].string, "::1");
    EXPECT_EQ(parsed["nat_type"].number, 6);
    EXPECT_EQ(parsed["servers"].items[0]["address"].string, "::1");
    EXPECT_EQ(server1.process.stop(), 0);
    EXPECT_EQ(server2.process.stop(), 0);
}

TEST(CliDetection, ServerTwoOnServerOnesOtherSocketsIsRefused)
{
    // Server 1 has two addresses and two ports, so four sockets. Taking away the one given as
    // server 1 leaves three, and the loop tries each of them as server 2.
    ProbeServer server1;
    ASSERT_TRUE(server1.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "1"}))
        << server1.process.err();
    // Server 1 names its other address and port in the check before the detection.
    for (const std::string &server2 :
         {At("127.0.0.2", server1.port), At("127.0.0.2", server1.otherPort),
          At("127.0.0.1", server1.otherPort)}) {
        const CliRun run = Natprobe({"--json", At("127.0.0.1", server1.port), server2});
        // Exit code 2 and the help hint make this a usage error like those found in the arguments,
        // although it takes an answer from server 1 to see it.
        EXPECT_EQ(run.exitCode, 2) << server2 << ": " << run.err;
        EXPECT_EQ(Message(run), "server 2 (" + server2 +
                                    ") is server 1 on its other address or port; it must be "
                                    "another host");
        EXPECT_NE(run.err.find("Try 'natprobe --help'."), std::string::npos) << run.err;
        const JsonValue json = ParsedJson(run);
        EXPECT_EQ(json["error"].string, Message(run));
        EXPECT_EQ(json["result"].type, JsonValue::Null) << "no detection ran";
        // The refusal still reports what server 1 told, so the reader can check the clash against
        // the address and port shown.
        const JsonValue &other = json["servers"].items[0]["other"];
        EXPECT_EQ(other["address"].string, "127.0.0.2") << run.out;
        EXPECT_EQ(other["port"].number, server1.otherPort) << run.out;
    }
    EXPECT_EQ(server1.process.stop(), 0);
}

// What natprobe drew on a pseudo-terminal (standard output and error both), and its exit code.
struct TerminalRun {
    // Stays -1 when the fork failed, the run timed out or a signal ended the program, so a test
    // that expects 0 fails in each of these cases.
    int exitCode = -1;
    std::string screen;
};

// Natprobe() gives the program no terminal, so the progress line needs this second way of running
// it. It forks on a pseudo-terminal, reads the screen until the output ends, then waits for the
// exit, with one deadline over both steps.
TerminalRun NatprobeOnTerminal(const std::vector<std::string> &args, int timeoutMs = 20000)
{
    std::vector<std::string> argv = {NATPROBE_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // execv wants writable char pointers that end in a null. They point into the strings of argv,
    // which must not be changed or resized after this. The list is built before the fork so that
    // the child has nothing to allocate.
    std::vector<char *> pointers;
    for (std::string &arg : argv)
        pointers.push_back(&arg[0]);
    pointers.push_back(nullptr);
    TerminalRun run;
    int master = -1;
    // The child gets the terminal as its standard input, output and error; the parent holds the
    // other end in master. No size or settings are passed, so the system's defaults apply.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(pointers[0], pointers.data());
        // Reached only if execv failed. _exit skips the exit handlers and the flushing of buffers
        // copied from the test program, which would otherwise run a second time in the child. The
        // parent then sees exit code 127.
        _exit(127);
    }
    EXPECT_GT(pid, 0) << "forkpty: " << strerror(errno);
    if (pid < 0)
        return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The terminal reads end (EIO) once the program and its output are gone.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Leaving at the deadline does not end the child; the wait below finds it still running
        // and kills it.
        if (left.count() <= 0)
            break;
        pollfd fd = {master, POLLIN, 0};
        // A timeout gives 0 and an interrupted call gives -1. Both go back to the top, where the
        // time left is worked out again, so an interruption neither ends the reading nor extends
        // the deadline.
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        run.screen.append(buffer, static_cast<size_t>(n));
    }
    // The output can end a moment before the exit.
    int status = 0;
    pid_t done = 0;
    // Asks without blocking every 10 ms, so a program that closes its output but does not exit
    // cannot hang the test. waitpid comes before the clock in the condition, so it is asked at
    // least once even when the reading used up the whole time.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    if (done != pid) {
        // After the kill a blocking waitpid is needed to collect the child; otherwise it would
        // stay as a zombie until the test program ends.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "natprobe still ran after " << timeoutMs << " ms";
    } else if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    // Closed once the child has been collected. Closing this end earlier would hang up the
    // terminal, and the hangup signal could end natprobe before it gave its own exit code.
    close(master);
    return run;
}

TEST(CliTerminal, ProgressLineShowsEachRoundAndIsClearedBeforeTheVerdict)
{
    // Nothing listens at either server, so the detection runs all five rounds.
    const TerminalRun run = NatprobeOnTerminal({"127.0.0.1:9", "127.0.0.3:9"});
    EXPECT_EQ(run.exitCode, 6) << "no server answered: " << run.screen;
    const std::string clear = "\r\033[K";
    size_t at = 0;
    for (int round = 1; round <= 5; ++round) {
        const std::string line = clear + "natprobe: probing 127.0.0.1:9 and 127.0.0.3:9, round " +
                                 std::to_string(round) + " of 5";
        const size_t found = run.screen.find(line, at);
        ASSERT_NE(found, std::string::npos) << "round " << round << " in " << run.screen;
        at = found + line.size();
    }
    // The line is wiped, and nothing else is drawn over, before the verdict is printed.
    EXPECT_EQ(run.screen.compare(at, clear.size(), clear), 0) << run.screen.substr(at);
    const size_t verdict = run.screen.find("NAT type:       udp-blocked (7)");
    EXPECT_EQ(verdict, at + clear.size()) << run.screen;
    EXPECT_EQ(run.screen.find("round", at), std::string::npos) << "drawn once the run ended";
}

TEST(CliTerminal, NoProgressLineWithVerbose)
{
    ProbeServer server1, server2;
    ASSERT_TRUE(server1.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "1"}));
    ASSERT_TRUE(server2.start(NATPROBED_PATH, {"-a", "127.0.0.3", "-t", "1"}));
    const TerminalRun run =
        NatprobeOnTerminal({"-v", At("127.0.0.1", server1.port), At("127.0.0.3", server2.port)});
    EXPECT_EQ(run.exitCode, 0) << run.screen;
    EXPECT_NE(run.screen.find("Start NAT Type checking:"), std::string::npos) << run.screen;
    // Both streams share the screen here, so an erase sequence would wipe part of the trace. Its
    // absence from the whole screen shows that -v turns the progress line off even on a terminal.
    EXPECT_EQ(run.screen.find("\033[K"), std::string::npos) << "the trace is not overdrawn";
    EXPECT_NE(run.screen.find("NAT type:       open-internet (5)"), std::string::npos);
    EXPECT_EQ(server1.process.stop(), 0);
    EXPECT_EQ(server2.process.stop(), 0);
}

// A UDP socket on loopback that receives and never answers, as a server behind a firewall that
// drops the probes: no port unreachable comes back from it.
class SilentServer {
public:
    explicit SilentServer(const char *address)
    {
        // The socket is closed on exec, so the programs the tests start do not inherit it. Being
        // bound is enough for its purpose: the system queues what arrives and has no reason to
        // report the port as unreachable.
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays 0, which asks the system for a free one.
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sa.sin_addr);
        socklen_t length = sizeof sa;
        // The order matters: bind picks the port, then getsockname writes it back into sa, from
        // which the text is built. The tests joined by || stop at the first failure, so no later
        // call uses a bad socket.
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr *>(&sa), length) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr *>(&sa), &length) != 0)
            ADD_FAILURE() << "cannot bind a silent server on " << address;
        m_text = std::string(address) + ":" + std::to_string(ntohs(sa.sin_port));
    }
    ~SilentServer()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // Not copyable, since the destructor closes the descriptor and two copies would close it
    // twice.
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    const std::string &text() const { return m_text; }

private:
    int m_fd = -1;
    std::string m_text;
};

TEST(CliWarnings, SilentDetectionSaysWhichServerDidNotAnswerAndWhy)
{
    SilentServer silent1("127.0.0.1"), silent2("127.0.0.3");
    struct Row {
        std::string server1, server2;
        std::vector<std::string> warnings;
        std::vector<std::string> findings;
    };
    // Nothing listens at port 9 of loopback (the discard port), so the system refuses it.
    const std::vector<Row> rows = {
        {"127.0.0.1:9",
         "127.0.0.3:9",
         {"server 1 (127.0.0.1:9): nothing listens there (the system reported port unreachable)",
          "server 2 (127.0.0.3:9): nothing listens there (the system reported port "
          "unreachable)"},
         {"port-unreachable", "port-unreachable"}},
        {silent1.text(),
         "127.0.0.3:9",
         {"server 1 (" + silent1.text() +
              "): no answer; UDP is blocked here, or the server is down",
          "server 2 (127.0.0.3:9): nothing listens there (the system reported port "
          "unreachable)"},
         {"no-answer", "port-unreachable"}},
        {"127.0.0.1:9",
         silent2.text(),
         {"server 1 (127.0.0.1:9): nothing listens there (the system reported port unreachable)",
          "server 2 (" + silent2.text() +
              "): no answer; UDP is blocked here, or the server is down"},
         {"port-unreachable", "no-answer"}},
    };
    for (const Row &row : rows) {
        const CliRun run = Natprobe({"--json", row.server1, row.server2});
        EXPECT_EQ(run.exitCode, 6) << "no server answered: " << run.err;
        const JsonValue json = ParsedJson(run);
        EXPECT_EQ(json["nat_type_name"].string, "udp-blocked");
        EXPECT_EQ(Strings(json["warnings"]), row.warnings) << run.out;
        EXPECT_EQ(PrintedWarnings(run), row.warnings) << run.err;
        ASSERT_EQ(json["silence"].items.size(), 2u) << run.out;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(json["silence"].items[i]["server"].number, double(i + 1)) << run.out;
            EXPECT_EQ(json["silence"].items[i]["finding"].string, row.findings[i]) << run.out;
        }
        // Five rounds, plus the short check before them, with a wide margin.
        EXPECT_LT(json["elapsed_ms"].number, 15000);
    }
}

// The verdicts that rest on one server's silence: undetermined (server 1 never answered the first
// probe) and unclassified (server 2 never answered), each with what the check found of the server,
// in the warnings, the JSON and the text; they exit 0, since a server answered.
// A STUN server is no blocked network: the classic command says what it is and which command
// speaks to it, found out by the check or written stun:.
TEST(CliWarnings, ClassicDetectionAgainstAStunServerPointsToTheReport)
{
    ReportScript script;
    script.protocol = ReportScript::Protocol::Stun;
    ReportResponder stun{script};
    const std::string server1 = At(stun.server1Host(), uint16_t(stun.server1Port()));
    const std::string server2 = At(stun.server2Host(), uint16_t(stun.server2Port()));
    struct Row {
        std::string server1, server2;
        std::string message;
    };
    const std::vector<Row> rows = {
        {server1, server2,
         "server 1 (" + server1 + ") is a STUN server, which the classic detection cannot ask; " +
             "'natprobe report " + server1 + " " + server2 + "' speaks STUN"},
        {"127.0.0.1:9", "stun:127.0.0.3",
         "server 2 (127.0.0.3:3478) is a STUN server, which the classic detection cannot ask; "
         "'natprobe report 127.0.0.1:9 stun:127.0.0.3' speaks STUN"},
    };
    for (const Row &row : rows) {
        const CliRun run = Natprobe({"--json", row.server1, row.server2});
        EXPECT_EQ(run.exitCode, 9) << run.err;
        EXPECT_EQ(Message(run), row.message);
        const JsonValue json = ParsedJson(run);
        EXPECT_EQ(json["error"].string, row.message);
        EXPECT_EQ(json["nat_type"].type, JsonValue::Null) << run.out;
    }
}

TEST(CliWarnings, AVerdictOnOneServersSilenceSaysWhatTheCheckFound)
{
    const ProbeResponder toServer2({Dropped(), Dropped(), Dropped(), Mapped()});
    const ProbeResponder toServer1({Mapped(), Dropped(), Dropped(), Mapped()});
    SilentServer silent1("127.0.0.1");
    struct Row {
        const char *name;
        std::string server1, server2;
        int natType;
        int server;
        std::string finding, warning;
    };
    const std::string dead1 = "server 1 (127.0.0.1:9)", dead2 = "server 2 (127.0.0.3:9)";
    const std::string refused = ": nothing listens there (the system reported port unreachable)";
    const std::string server2 = At(toServer2.server2Host(), toServer2.server2Port());
    const std::vector<Row> rows = {
        {"server 1 closed", "127.0.0.1:9", server2, 0, 1, "port-unreachable", dead1 + refused},
        {"server 1 silent", silent1.text(), server2, 0, 1, "no-answer",
         "server 1 (" + silent1.text() +
             "): no answer; UDP is blocked here, or the server is down"},
        {"server 2 closed", At(toServer1.server1Host(), toServer1.server1Port()), "127.0.0.3:9", 8,
         2, "port-unreachable", dead2 + refused},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const CliRun run = Natprobe({"--json", row.server1, row.server2});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const JsonValue json = ParsedJson(run);
        EXPECT_EQ(json["nat_type"].number, row.natType) << run.out;
        ASSERT_EQ(json["silence"].items.size(), 1u) << run.out;
        EXPECT_EQ(json["silence"].items[0]["server"].number, row.server) << run.out;
        EXPECT_EQ(json["silence"].items[0]["finding"].string, row.finding) << run.out;
        EXPECT_EQ(Strings(json["warnings"]), std::vector<std::string>{row.warning}) << run.out;
        EXPECT_EQ(PrintedWarnings(run), std::vector<std::string>{row.warning}) << run.err;
        const CliRun text = Natprobe({row.server1, row.server2});
        EXPECT_NE(Unwrapped(text.out).find("silent:         " + row.warning + "\n"),
                  std::string::npos)
            << text.out;
    }
}

// A scripted server 1 that reports a NAT's mapping and answers from its other port but never from
// its other address: the restricted-cone verdict, as a server without alternate address gives.
// Both commands word a refused server the same way: whatever the classic command warns of a
// refused server, the report warns in the same words.
TEST(CliWarnings, BothCommandsWordARefusedServerAlike)
{
    const std::vector<std::string> servers = {"127.0.0.1:9", "127.0.0.3:9"};
    std::vector<std::string> classicArgs = {"--json"},
                             reportArgs = {"report", "--json", "--no-hops"};
    classicArgs.insert(classicArgs.end(), servers.begin(), servers.end());
    reportArgs.insert(reportArgs.end(), servers.begin(), servers.end());
    const CliRun classic = Natprobe(classicArgs);
    const CliRun report = Natprobe(reportArgs);
    const std::vector<std::string> classicWarnings = Strings(ParsedJson(classic)["warnings"]);
    const std::vector<std::string> reportWarnings = Strings(ParsedJson(report)["warnings"]);
    for (const std::string &server :
         {std::string("server 1 (127.0.0.1:9)"), std::string("server 2 (127.0.0.3:9)")}) {
        const std::string warning = server + ": nothing listens there";
        const auto said = [&warning](const std::string &text) {
            return text.rfind(warning, 0) == 0;
        };
        const auto inClassic = std::find_if(classicWarnings.begin(), classicWarnings.end(), said);
        const auto inReport = std::find_if(reportWarnings.begin(), reportWarnings.end(), said);
        ASSERT_NE(inClassic, classicWarnings.end()) << classic.out;
        ASSERT_NE(inReport, reportWarnings.end()) << report.out;
        EXPECT_EQ(*inClassic, *inReport);
    }
}

// A scripted server 1 that reports a NAT's mapping and answers from its other port but never from
// its other address: the restricted-cone verdict, as a server without alternate address gives.
TEST(CliWarnings, RestrictedConeFromServerWithoutAlternateAddress)
{
    // The responder stays in scope for the whole run, and its hosts and ports are read from it, as
    // with the real servers in the other tests.
    const ProbeResponder responder({Mapped(), Dropped(), Mapped(), Mapped()});
    const CliRun run = Natprobe({"--json", At(responder.server1Host(), responder.server1Port()),
                                 At(responder.server2Host(), responder.server2Port())});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const JsonValue json = ParsedJson(run);
    EXPECT_EQ(json["nat_type"].number, 2) << run.out;
    EXPECT_EQ(json["public_address"].string, kMappedAddress);
    // The scripted server does not tell its other address.
    const std::vector<std::string> expected = {
        "server 1 did not tell its alternate address; if it has none, a full cone reads as "
        "restricted-cone"};
    EXPECT_EQ(Strings(json["warnings"]), expected) << run.out;
    EXPECT_EQ(PrintedWarnings(run), expected) << run.err;
    // Null as a whole, not an object with a null address. That is why the warning says the server
    // "did not tell" its alternate address and does not say that it has none.
    EXPECT_EQ(json["servers"].items[0]["other"].type, JsonValue::Null);
}

const std::vector<std::string> kReportKeys = {"mapping",         "filtering",
                                              "public",          "local",
                                              "port_allocation", "hairpinning",
                                              "hairpin_source",  "nat_type",
                                              "nat_type_name",   "p2p",
                                              "servers",         "probes",
                                              "warnings",        "mapping_lifetime_s",
                                              "keepalive_s",     "keepalive_reason",
                                              "nat_layers",      "port_mapping",
                                              "elapsed_ms",      "error",
                                              "version"};

bool OneOf(const JsonValue &value, const std::vector<std::string> &texts)
{
    return value.type == JsonValue::String &&
           std::find(texts.begin(), texts.end(), value.string) != texts.end();
}

// An absent member is neither Bool nor Null, so it fails here too. The same holds for the integer
// and endpoint checks below.
bool BoolOrNull(const JsonValue &value)
{
    return value.type == JsonValue::Bool || value.type == JsonValue::Null;
}

bool IntegerOrNull(const JsonValue &value)
{
    return value.isInteger() || value.type == JsonValue::Null;
}

bool EndpointOrNull(const JsonValue &value)
{
    if (value.type == JsonValue::Null)
        return true;
    // The conditions run left to right, so address and port are looked at only after the value has
    // proved to be an object with exactly these two members in this order. Port 0 is accepted,
    // 65536 is not.
    return value.type == JsonValue::Object &&
           value.keys() == std::vector<std::string>{"address", "port"} &&
           value["address"].type == JsonValue::String && value["port"].isInteger() &&
           value["port"].number >= 0 && value["port"].number <= 65535;
}

// Every member of the report object has the type natprobe(1) gives it.
void ExpectReportSchema(const JsonValue &json, const std::string &shown)
{
    ASSERT_EQ(json.keys(), kReportKeys) << shown;
    const std::vector<std::string> kinds = {"endpoint-independent", "address-dependent",
                                            "address-and-port-dependent", "unknown"};
    std::vector<std::string> mappings = kinds;
    mappings.push_back("no-nat");
    EXPECT_TRUE(OneOf(json["mapping"], mappings)) << shown;
    EXPECT_TRUE(OneOf(json["filtering"], kinds)) << shown;
    EXPECT_TRUE(EndpointOrNull(json["public"])) << shown;
    EXPECT_TRUE(EndpointOrNull(json["local"])) << shown;

    const JsonValue &allocation = json["port_allocation"];
    EXPECT_EQ(allocation.keys(),
              (std::vector<std::string>{"preserving", "parity", "pattern", "delta"}))
        << shown;
    EXPECT_TRUE(BoolOrNull(allocation["preserving"])) << shown;
    EXPECT_TRUE(BoolOrNull(allocation["parity"])) << shown;
    EXPECT_TRUE(OneOf(allocation["pattern"], {"preserving", "sequential", "random", "unknown"}))
        << shown;
    EXPECT_TRUE(IntegerOrNull(allocation["delta"])) << shown;

    EXPECT_TRUE(BoolOrNull(json["hairpinning"])) << shown;
    EXPECT_TRUE(json["hairpin_source"].type == JsonValue::Null ||
                OneOf(json["hairpin_source"], {"public", "private"}))
        << shown;
    if (json["nat_type"].type == JsonValue::Null) {
        EXPECT_EQ(json["nat_type_name"].type, JsonValue::Null) << shown;
    } else {
        EXPECT_TRUE(json["nat_type"].isInteger()) << shown;
        EXPECT_GE(json["nat_type"].number, 0) << shown;
        EXPECT_LE(json["nat_type"].number, 8) << shown;
        EXPECT_EQ(json["nat_type_name"].string,
                  NatTypeName(static_cast<int>(json["nat_type"].number)))
            << shown;
    }
    const JsonValue &p2p = json["p2p"];
    EXPECT_EQ(p2p.keys(), (std::vector<std::string>{"verdict", "explanation"})) << shown;
    EXPECT_TRUE(OneOf(p2p["verdict"], {"direct", "hole-punching", "port-prediction", "relay",
                                       "birthday-punching", "blocked", "unknown"}))
        << shown;
    EXPECT_EQ(p2p["explanation"].type, JsonValue::String) << shown;

    EXPECT_EQ(json["servers"].items.size(), 2u) << shown;
    EXPECT_EQ(json["probes"].type, JsonValue::Array) << shown;
    for (const JsonValue &probe : json["probes"].items) {
        EXPECT_EQ(probe.keys(), (std::vector<std::string>{"test", "socket", "command",
                                                          "destination", "copies_sent", "answered",
                                                          "source", "mapped", "rtt_ms"}))
            << shown;
        EXPECT_TRUE(OneOf(probe["test"], {"servers", "mapping", "filtering", "allocation",
                                          "hairpin", "lifetime", "hops", "gateway"}))
            << shown;
        EXPECT_TRUE(probe["socket"].isInteger()) << shown;
        EXPECT_TRUE(OneOf(probe["command"], {"map", "change-ip-port", "change-port", "map-info",
                                             "answer-to-port", "unknown"}))
            << shown;
        EXPECT_TRUE(EndpointOrNull(probe["destination"])) << shown;
        EXPECT_TRUE(probe["copies_sent"].isInteger()) << shown;
        EXPECT_EQ(probe["answered"].type, JsonValue::Bool) << shown;
        EXPECT_TRUE(EndpointOrNull(probe["source"])) << shown;
        EXPECT_TRUE(EndpointOrNull(probe["mapped"])) << shown;
        EXPECT_EQ(probe["rtt_ms"].isInteger(), probe["answered"].boolean) << shown;
    }
    EXPECT_EQ(json["warnings"].type, JsonValue::Array) << shown;
    EXPECT_EQ(Strings(json["warnings"]).size(), json["warnings"].items.size()) << shown;
    for (const std::string &warning : Strings(json["warnings"]))
        EXPECT_NE(warning, "(not a string)") << shown;

    const JsonValue &lifetime = json["mapping_lifetime_s"];
    if (lifetime.type != JsonValue::Null) {
        EXPECT_EQ(lifetime.keys(), (std::vector<std::string>{"min", "max"})) << shown;
        EXPECT_TRUE(lifetime["min"].isInteger()) << shown;
        EXPECT_TRUE(IntegerOrNull(lifetime["max"])) << shown;
    }
    EXPECT_TRUE(IntegerOrNull(json["keepalive_s"])) << shown;
    EXPECT_TRUE(json["keepalive_reason"].type == JsonValue::Null ||
                (json["keepalive_s"].type == JsonValue::Null &&
                 json["keepalive_reason"].type == JsonValue::String))
        << shown;

    const JsonValue &layers = json["nat_layers"];
    EXPECT_EQ(layers.keys(),
              (std::vector<std::string>{"double_nat", "cgnat", "hops", "gateway_external_address",
                                        "gateway_external_claimed"}))
        << shown;
    EXPECT_TRUE(BoolOrNull(layers["double_nat"])) << shown;
    EXPECT_TRUE(BoolOrNull(layers["cgnat"])) << shown;
    EXPECT_EQ(layers["hops"].type, JsonValue::Array) << shown;
    for (const JsonValue &hop : layers["hops"].items) {
        EXPECT_EQ(hop.keys(), (std::vector<std::string>{"ttl", "address", "rtt_ms"})) << shown;
        EXPECT_TRUE(hop["ttl"].isInteger()) << shown;
        EXPECT_TRUE(hop["address"].type == JsonValue::String ||
                    hop["address"].type == JsonValue::Null)
            << shown;
        EXPECT_TRUE(hop["rtt_ms"].isInteger()) << shown;
    }
    EXPECT_TRUE(layers["gateway_external_address"].type == JsonValue::String ||
                layers["gateway_external_address"].type == JsonValue::Null)
        << shown;
    EXPECT_EQ(layers["gateway_external_claimed"].type,
              layers["gateway_external_address"].type == JsonValue::String ? JsonValue::Bool
                                                                           : JsonValue::Null)
        << shown;
    const JsonValue &mapping = json["port_mapping"];
    EXPECT_EQ(mapping.keys(), (std::vector<std::string>{"nat_pmp", "upnp"})) << shown;
    EXPECT_TRUE(BoolOrNull(mapping["nat_pmp"])) << shown;
    EXPECT_TRUE(BoolOrNull(mapping["upnp"])) << shown;

    EXPECT_TRUE(IntegerOrNull(json["elapsed_ms"])) << shown;
    EXPECT_TRUE(json["error"].type == JsonValue::String || json["error"].type == JsonValue::Null)
        << shown;
    EXPECT_EQ(json["version"].string, NATPROBE_VERSION) << shown;
}

TEST(CliReport, FailuresGiveOneJsonObjectWithTheMessage)
{
    struct Row {
        std::vector<std::string> args;
        int exitCode;
    };
    // Budgets 0 and 600001 and lifetimes 0 and 3601 are refused as out of range, and "1e3" must be
    // refused rather than read as 1000 or as 1. The later rows show that the report uses the same
    // codes as the plain command: 3 for a server that does not resolve and 4 for no route.
    const std::vector<Row> rows = {
        {{}, 2},
        {{"127.0.0.1"}, 2},
        {{"--bogus", "127.0.0.1", "127.0.0.3"}, 2},
        {{"--budget", "0", "127.0.0.1", "127.0.0.3"}, 2},
        {{"--budget", "600001", "127.0.0.1", "127.0.0.3"}, 2},
        {{"--budget", "1e3", "127.0.0.1", "127.0.0.3"}, 2},
        {{"--lifetime", "0", "127.0.0.1", "127.0.0.3"}, 2},
        {{"--lifetime", "3601", "127.0.0.1", "127.0.0.3"}, 2},
        {{"127.0.0.1:9", "127.0.0.1:9"}, 2},
        {{"-l", "127.0.0.1", "127.0.0.1:9", "[::1]:9"}, 3},
        {{"nowhere.invalid", "127.0.0.3:9"}, 3},
        {{"[fe80::1]:9", "[fe80::2]:9"}, 4},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args = {"report", "--json"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const CliRun run = Natprobe(args);
        EXPECT_EQ(run.exitCode, row.exitCode) << Shown(args) << ": " << run.err;
        const JsonValue json = ParsedJson(run);
        ExpectReportSchema(json, Shown(args));
        EXPECT_EQ(json["error"].string, Message(run)) << Shown(args);
        EXPECT_EQ(json["mapping"].string, "unknown") << Shown(args);
        EXPECT_EQ(json["public"].type, JsonValue::Null) << Shown(args);
        // No probes and a null elapsed time show that the failure came before the report started
        // its run. The schema check above still applies, so a reader finds the same members after
        // a failure as after a success.
        EXPECT_EQ(json["probes"].items.size(), 0u) << Shown(args);
        EXPECT_EQ(json["elapsed_ms"].type, JsonValue::Null) << Shown(args);
        // The hint must name the report's own help. It is looked for with exit code 2 alone, where
        // the arguments are at fault.
        if (row.exitCode == 2) {
            EXPECT_NE(run.err.find("Try 'natprobe report --help'."), std::string::npos)
                << Shown(args);
        }
    }
}

TEST(CliReport, RunFailures)
{
    // 192.0.2.10 belongs to no interface here: the report's sockets cannot be bound, and the
    // classic command's exit code and message say so (CliDetection.BindFailureExitsWithFifteen).
    const CliRun bind =
        Natprobe({"report", "--json", "-l", "192.0.2.10", "127.0.0.1:9", "127.0.0.3:9"});
    EXPECT_EQ(bind.exitCode, 15) << bind.err;
    EXPECT_EQ(Message(bind),
              "cannot bind to the local address 192.0.2.10 (is it an address of this host?)");
    const JsonValue json = ParsedJson(bind);
    ExpectReportSchema(json, bind.out);
    EXPECT_EQ(json["error"].string, Message(bind));

    // Server 2 on server 1's other address or port, which only server 1's answer tells.
    ProbeServer server1;
    ASSERT_TRUE(server1.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "1"}))
        << server1.process.err();
    for (const std::string &server2 :
         {At("127.0.0.2", server1.port), At("127.0.0.1", server1.otherPort)}) {
        const CliRun run = Natprobe({"report", "--json", At("127.0.0.1", server1.port), server2});
        EXPECT_EQ(run.exitCode, 2) << server2 << ": " << run.err;
        EXPECT_EQ(Message(run), "server 2 (" + server2 +
                                    ") is server 1 on its other address or port; it must be "
                                    "another host");
        EXPECT_NE(run.err.find("Try 'natprobe report --help'."), std::string::npos) << run.err;
        const JsonValue refused = ParsedJson(run);
        ExpectReportSchema(refused, run.out);
        EXPECT_EQ(refused["error"].string, Message(run));
        // The error says it all: no warning repeats it.
        EXPECT_EQ(PrintedWarnings(run), std::vector<std::string>()) << run.err;
        EXPECT_EQ(refused["warnings"].items.size(), 0u) << run.out;
    }
    EXPECT_EQ(server1.process.stop(), 0);
}

TEST(CliReport, HelpNamesEveryOption)
{
    const CliRun help = Natprobe({"report", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: natprobe report [options] SERVER1[:PORT] SERVER2[:PORT]", 0),
              0u);
    // The texts may stand anywhere in the help. The last one is not an option but a phrase that
    // the help must contain.
    for (const char *option :
         {"--local", "-4, -6", "--budget MS", "--lifetime MAX_SECONDS", "--no-hops", "--gateway",
          "--json", "--verbose", "--help", "real gateway"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// Server 1 on 127.0.0.1 with 127.0.0.2 as its alternate, server 2 on 127.0.0.3, as in the README.
struct LoopbackServers {
    ProbeServer server1, server2;
    bool start()
    {
        // The && keeps server 2 from starting when server 1 failed, and the caller then sees
        // false. first() and second() read the ports, so they may be called only after this has
        // returned true.
        return server1.start(NATPROBED_PATH, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "1"}) &&
               server2.start(NATPROBED_PATH, {"-a", "127.0.0.3", "-t", "1"});
    }
    std::string first() const { return At("127.0.0.1", server1.port); }
    std::string second() const { return At("127.0.0.3", server2.port); }
};

// A port of the kernel's choice on loopback, free again once the socket is closed.
int FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = fd >= 0 &&
                       bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    if (fd >= 0)
        close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

// The mapping test's socket binds the port given; the other sockets keep ports of their own.
TEST(CliReport, LocalPortBindsTheMappingSocket)
{
    LoopbackServers servers;
    ASSERT_TRUE(servers.start());
    const int port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    for (const std::vector<std::string> &local :
         {std::vector<std::string>{"-l", "127.0.0.1:" + std::to_string(port)},
          std::vector<std::string>{"--local-port", std::to_string(port)}}) {
        std::vector<std::string> args = {"report", "--json", "--no-hops"};
        args.insert(args.end(), local.begin(), local.end());
        args.push_back(servers.first());
        args.push_back(servers.second());
        const CliRun run = Natprobe(args);
        EXPECT_EQ(run.exitCode, 0) << Shown(args) << ": " << run.err;
        const JsonValue json = ParsedJson(run);
        EXPECT_EQ(json["local"]["port"].number, port) << run.out;
        EXPECT_EQ(json["public"]["port"].number, port) << run.out;
        std::vector<long long> mapped;
        for (const JsonValue &probe : json["probes"].items)
            if (probe["answered"].boolean && probe["mapped"].type == JsonValue::Object)
                mapped.push_back(static_cast<long long>(probe["mapped"]["port"].number));
        EXPECT_GT(std::count(mapped.begin(), mapped.end(), port), 0) << run.out;
        EXPECT_LT(std::count(mapped.begin(), mapped.end(), port),
                  static_cast<long long>(mapped.size()))
            << "other sockets have ports of their own: " << run.out;
    }
}

// Names of both families (through nss_wrapper's hosts file, so that no resolver is asked) and
// servers on both loopbacks: the report runs once per family, IPv4 first, each under its name.
TEST(CliReport, NamesOfBothFamiliesRunBothFamilies)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer must be the first library loaded; nss_wrapper is";
#endif
    const std::string wrapper = NSS_WRAPPER_PATH;
    if (wrapper.empty())
        GTEST_SKIP() << "libnss-wrapper is not installed";
    // The same ports on ::1, so that one name and port reach a server in each family. Another
    // process may hold one of the ports on ::1; a few fresh pairs of ports get round that.
    using Server = std::unique_ptr<ProbeServer>;
    const auto startTwins = [](Server &v4, Server &v6, const std::vector<std::string> &v4Args) {
        for (int attempt = 0; attempt < 5; attempt++) {
            v4 = std::make_unique<ProbeServer>();
            v6 = std::make_unique<ProbeServer>();
            if (!v4->start(NATPROBED_PATH, v4Args))
                return false;
            if (v6->start(NATPROBED_PATH,
                          {"-a", "::1", "-p", std::to_string(v4->port), "-q",
                           std::to_string(v4->otherPort), "--print-ports", "-t", "1"}))
                return true;
        }
        return false;
    };
    Server v4First, v4Second, v6First, v6Second;
    ASSERT_TRUE(startTwins(v4First, v6First, {"-a", "127.0.0.1", "-b", "127.0.0.2", "-t", "1"}))
        << v6First->process.err();
    ASSERT_TRUE(startTwins(v4Second, v6Second, {"-a", "127.0.0.3", "-t", "1"}))
        << v6Second->process.err();
    const char *tmp = getenv("TMPDIR");
    std::string hosts = std::string(tmp != nullptr ? tmp : P_tmpdir) + "/natprobe-hosts-XXXXXX";
    const int fd = mkstemp(&hosts[0]);
    ASSERT_GE(fd, 0);
    const std::string names = "127.0.0.1 one.natprobe.test\n::1 one.natprobe.test\n"
                              "127.0.0.3 two.natprobe.test\n::1 two.natprobe.test\n";
    const bool written = write(fd, names.data(), names.size()) == ssize_t(names.size());
    close(fd);
    ASSERT_TRUE(written);
    const auto run = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"/usr/bin/env",
                                         std::string("LD_PRELOAD=") + wrapper,
                                         "NSS_WRAPPER_HOSTS=" + hosts,
                                         NATPROBE_CLI_PATH,
                                         "report",
                                         "--no-hops"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("one.natprobe.test:" + std::to_string(v4First->port));
        argv.push_back("two.natprobe.test:" + std::to_string(v4Second->port));
        ChildProcess process;
        EXPECT_TRUE(process.start(argv));
        const int exitCode = process.wait(20000);
        return CliRun{exitCode, process.out(), process.err()};
    };

    const CliRun json = run({"--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    const JsonValue parsed = ParsedJson(json);
    ASSERT_EQ(parsed.keys(), (std::vector<std::string>{"ipv4", "ipv6"})) << json.out;
    ExpectReportSchema(parsed["ipv4"], json.out);
    ExpectReportSchema(parsed["ipv6"], json.out);
    EXPECT_EQ(parsed["ipv4"]["public"]["address"].string, "127.0.0.1") << json.out;
    EXPECT_EQ(parsed["ipv6"]["public"]["address"].string, "::1") << json.out;

    const CliRun text = run({});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    const size_t v4 = text.out.find("IPv4\nMapping:");
    const size_t v6 = text.out.find("\n\nIPv6\nMapping:");
    EXPECT_NE(v4, std::string::npos) << text.out;
    EXPECT_NE(v6, std::string::npos) << text.out;
    EXPECT_LT(v4, v6) << text.out;

    // -4 chooses one family, and the object is the usual one.
    const CliRun one = run({"--json", "-4"});
    EXPECT_EQ(one.exitCode, 0) << one.err;
    ExpectReportSchema(ParsedJson(one), one.out);

    unlink(hosts.c_str());
    for (const Server *server : {&v4First, &v4Second, &v6First, &v6Second})
        EXPECT_EQ((*server)->process.stop(), 0);
}

TEST(CliReport, JsonOnLoopback)
{
    LoopbackServers servers;
    ASSERT_TRUE(servers.start());
    const CliRun run = Natprobe({"report", "--json", servers.first(), servers.second()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const JsonValue json = ParsedJson(run);
    ExpectReportSchema(json, run.out);
    EXPECT_EQ(json["error"].type, JsonValue::Null) << run.out;
    EXPECT_EQ(json["public"]["address"].string, "127.0.0.1") << run.out;
    EXPECT_EQ(json["local"]["address"].string, "127.0.0.1") << run.out;
    // With no NAT in between, the server sees the same port that the socket has locally. The port
    // itself differs from run to run, so the two are compared with each other and not with a fixed
    // number.
    EXPECT_EQ(json["public"]["port"].number, json["local"]["port"].number) << run.out;
    EXPECT_EQ(json["mapping"].string, "no-nat") << run.out;
    const JsonValue &listed = json["servers"];
    EXPECT_EQ(listed.items[0]["address"].string, "127.0.0.1");
    EXPECT_EQ(listed.items[0]["port"].number, servers.server1.port);
    EXPECT_EQ(listed.items[1]["address"].string, "127.0.0.3");
    EXPECT_EQ(listed.items[1]["port"].number, servers.server2.port);
    // Both servers were asked and answered.
    bool answeredBy[2] = {false, false};
    // Probes without an answer or without a destination are passed over, since they prove nothing
    // about a server. Once a flag is set it stays set, so one answered probe per server is enough.
    for (const JsonValue &probe : json["probes"].items) {
        if (!probe["answered"].boolean || probe["destination"].type != JsonValue::Object)
            continue;
        const double port = probe["destination"]["port"].number;
        answeredBy[0] = answeredBy[0] || port == servers.server1.port;
        answeredBy[1] = answeredBy[1] || port == servers.server2.port;
    }
    EXPECT_TRUE(answeredBy[0] && answeredBy[1]) << run.out;
    // Nothing goes to the gateway without --gateway.
    for (const JsonValue &probe : json["probes"].items)
        EXPECT_NE(probe["test"].string, "gateway") << run.out;
    // Null stands for "not asked". A false here would claim that the gateway was tried and lacks
    // the service.
    EXPECT_EQ(json["port_mapping"]["nat_pmp"].type, JsonValue::Null) << run.out;
    EXPECT_EQ(json["port_mapping"]["upnp"].type, JsonValue::Null) << run.out;
    EXPECT_EQ(json["nat_layers"]["gateway_external_address"].type, JsonValue::Null) << run.out;
    // Without -v and off a terminal, standard error holds warnings at most.
    EXPECT_EQ(PrintedWarnings(run).size(),
              static_cast<size_t>(std::count(run.err.begin(), run.err.end(), '\n')))
        << run.err;
    EXPECT_EQ(json["mapping_lifetime_s"].type, JsonValue::Null)
        << "no lifetime test without --lifetime";
    EXPECT_EQ(json["keepalive_s"].type, JsonValue::Null);
    // The hop walk runs by default; --no-hops leaves the list empty.
    const CliRun noHops =
        Natprobe({"report", "--json", "--no-hops", servers.first(), servers.second()});
    EXPECT_EQ(noHops.exitCode, 0) << noHops.err;
    EXPECT_EQ(ParsedJson(noHops)["nat_layers"]["hops"].items.size(), 0u) << noHops.out;
    EXPECT_EQ(servers.server1.process.stop(), 0);
    EXPECT_EQ(servers.server2.process.stop(), 0);
}

TEST(CliReport, TextForPeopleAndEvidenceWithVerbose)
{
    LoopbackServers servers;
    ASSERT_TRUE(servers.start());
    const CliRun run = Natprobe({"report", "-v", servers.first(), servers.second()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const char *line :
         {"Mapping:          no-nat", "Filtering:        ", "Public endpoint:  127.0.0.1:",
          "Local endpoint:   127.0.0.1:", "Port allocation:  ", "Hairpinning:      ",
          "NAT type:         ", "Peer-to-peer:     ", "NAT layers:       ", "Elapsed:          "})
        EXPECT_NE(("\n" + run.out).find(std::string("\n") + line), std::string::npos)
            << line << " in " << run.out;
    // The text fits 80 columns, and with filtering that lets anyone in, hairpinning needs no
    // explaining.
    std::istringstream printed(run.out);
    for (std::string row; std::getline(printed, row);)
        EXPECT_LE(row.size(), 80u) << row;
    EXPECT_NE(run.out.find("\nHairpinning:      yes; the receiver sees the sender's public "
                           "endpoint\n"),
              std::string::npos)
        << run.out;
    // Each event is one line: the time, the test and what happened; the mapping test is among
    // them, with at least one request and one answer.
    std::istringstream lines(run.err);
    std::string line;
    int events = 0, mapping = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("natprobe: warning: ", 0) == 0)
            continue;
        unsigned ms = 0;
        char test[32] = {};
        EXPECT_EQ(sscanf(line.c_str(), "natprobe: %u ms %31s", &ms, test), 2) << line;
        ++events;
        mapping += strcmp(test, "mapping") == 0;
    }
    EXPECT_GE(mapping, 2) << run.err;
    EXPECT_GE(events, mapping) << run.err;
    EXPECT_EQ(servers.server1.process.stop(), 0);
    EXPECT_EQ(servers.server2.process.stop(), 0);
}

TEST(CliReport, BudgetBoundsARunAgainstSilentServers)
{
    SilentServer silent1("127.0.0.1"), silent2("127.0.0.3");
    // The time is taken outside the program as well, so the test does not rest on the program's
    // own figure alone. A steady clock is used because it does not jump when the system time is
    // set.
    const auto start = std::chrono::steady_clock::now();
    const CliRun run =
        Natprobe({"report", "--json", "--budget", "700", silent1.text(), silent2.text()});
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    EXPECT_EQ(run.exitCode, 0) << "the report ran, whatever it found: " << run.err;
    const JsonValue json = ParsedJson(run);
    ExpectReportSchema(json, run.out);
    EXPECT_EQ(json["mapping"].string, "unknown");
    EXPECT_EQ(json["public"].type, JsonValue::Null);
    // With a budget of 700 ms the program may report up to 1700 ms. The outside time below may
    // reach just under 5700 ms, because it also includes starting the process and collecting its
    // output.
    EXPECT_LE(json["elapsed_ms"].number, 700 + 1000) << "the budget, and a wide margin to return";
    EXPECT_LT(wall, 700 + 5000) << "with a wide margin for starting the program";
    EXPECT_FALSE(json["warnings"].items.empty()) << "a silent server is worth a warning";
    EXPECT_EQ(PrintedWarnings(run), Strings(json["warnings"])) << run.err;
}

// With server 2 on a closed port, the text says which server was missing, what that leaves open,
// and why the classic detection may still give a code.
TEST(CliReport, TextNamesTheMissingServer)
{
    LoopbackServers servers;
    ASSERT_TRUE(servers.start());
    const CliRun run = Natprobe({"report", "--no-hops", servers.first(), "127.0.0.3:9"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const char *text :
         {"Mapping:          unknown",
          "NAT type:         unknown (server 1 saw no NAT, but server 2 did not answer: the "
          "classic detection,",
          "Peer-to-peer:     direct", "Server 2 did not answer, so whether another destination"})
        EXPECT_NE(Unwrapped(run.out).find(text), std::string::npos) << text << " in " << run.out;
    EXPECT_NE(run.err.find("server 2 (127.0.0.3:9): nothing listens there"), std::string::npos)
        << run.err;
    EXPECT_EQ(servers.server1.process.stop(), 0);
    EXPECT_EQ(servers.server2.process.stop(), 0);
}

TEST(CliReport, LifetimeWaitShowsOnTheTerminal)
{
    LoopbackServers servers;
    ASSERT_TRUE(servers.start());
    const TerminalRun run = NatprobeOnTerminal(
        {"report", "--no-hops", "--lifetime", "2", servers.first(), servers.second()}, 30000);
    EXPECT_EQ(run.exitCode, 0) << run.screen;
    const std::string clear = "\r\033[K";
    const size_t waiting = run.screen.find(clear + "natprobe: report: lifetime test, ");
    EXPECT_NE(waiting, std::string::npos) << run.screen;
    const size_t verdict = run.screen.find("Mapping:");
    ASSERT_NE(verdict, std::string::npos) << run.screen;
    EXPECT_LT(waiting, verdict) << run.screen;
    // The line is wiped right before the text for people.
    EXPECT_EQ(run.screen.compare(verdict - clear.size(), clear.size(), clear), 0) << run.screen;
    // On loopback the mapping outlives the test's cap, which gives no refresh interval.
    EXPECT_NE(Unwrapped(run.screen)
                  .find("Mapping lifetime: outlived 2 s: no refresh needed below 2 s; "
                        "measure longer with --lifetime N"),
              std::string::npos)
        << run.screen;
    EXPECT_EQ(run.screen.find("refresh mappings every"), std::string::npos) << run.screen;
    EXPECT_EQ(servers.server1.process.stop(), 0);
    EXPECT_EQ(servers.server2.process.stop(), 0);
}

TEST(CliReport, InterruptCancelsAndPrintsWhatWasFound)
{
    LoopbackServers servers;
    ASSERT_TRUE(servers.start());
    // Natprobe() returns only after the program has ended, so the process is handled directly
    // here: its pid is needed to send the signal in the middle of the run.
    ChildProcess process;
    ASSERT_TRUE(process.start({NATPROBE_CLI_PATH, "report", "--json", "--no-hops", "--lifetime",
                               "60", servers.first(), servers.second()}));
    // Let the tests but the lifetime's conclude, then interrupt the long wait.
    usleep(2000 * 1000);
    kill(process.pid(), SIGINT);
    // Ten seconds is far less than the 60 second lifetime limit given above, so a program that
    // ignores the interrupt runs into this limit instead of finishing by itself and passing
    // unnoticed.
    const int exitCode = process.wait(10000);
    EXPECT_EQ(exitCode, 5) << process.err();
    const CliRun run = {exitCode, process.out(), process.err()};
    const JsonValue json = ParsedJson(run);
    ExpectReportSchema(json, run.out);
    // An interrupted report still prints one complete JSON object. "cancelled" stands in its error
    // member, beside the results that were ready by then.
    EXPECT_EQ(json["error"].string, "cancelled");
    EXPECT_EQ(Message(run), "cancelled");
    EXPECT_EQ(json["public"]["address"].string, "127.0.0.1") << "concluded before the cancel";
    // The test that was cut off reports null and not a partial range, while the public address
    // found earlier is kept.
    EXPECT_EQ(json["mapping_lifetime_s"].type, JsonValue::Null) << run.out;
    EXPECT_EQ(servers.server1.process.stop(), 0);
    EXPECT_EQ(servers.server2.process.stop(), 0);
}

} // namespace

namespace {

const std::vector<std::string> kPairKeys = {
    "outcome",     "technique",  "role",    "code",       "path",      "local",    "public",
    "peer_public", "peer_local", "rtt_ms",  "time_ms",    "datagrams", "rejected", "this_side",
    "other_side",  "why",        "servers", "elapsed_ms", "error",     "version"};

TEST(CliPair, UsageErrorsAndBadCodes)
{
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        std::string words;
    };
    const std::vector<Row> rows = {
        {{"pair", "127.0.0.1:9"}, 2, "two servers are needed"},
        {{"pair", "--code", "x y", "127.0.0.1:9", "127.0.0.3:9"}, 2, "--code takes the code"},
        {{"pair", "--wait", "0", "127.0.0.1:9", "127.0.0.3:9"}, 2, "--wait takes seconds"},
        {{"pair", "--lifetime", "5", "127.0.0.1:9", "127.0.0.3:9"}, 2, "unknown option"},
        {{"--code", "ab", "127.0.0.1:9", "127.0.0.3:9"}, 2, "belongs to 'natprobe pair'"},
        {{"pair", "--code", "0123-45@127.0.0.1", "127.0.0.1:9", "127.0.0.3:9"},
         2,
         "the code is not one that 'natprobe pair' prints"},
        {{"piar", "127.0.0.1:9", "127.0.0.3:9"}, 2, "did you mean 'pair'?"},
        {{"pair", "--code", "0123456789abcdef-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf@2001:db8::1",
          "127.0.0.1:9", "127.0.0.3:9"},
         2,
         "the code's server and the servers differ in family"},
        {{"pair", "stun:127.0.0.1:9", "127.0.0.3:9"},
         2,
         "server 1 (stun:127.0.0.1:9) is a STUN server: the rendezvous of 'natprobe pair' runs "
         "only on natprobed"},
    };
    for (const Row &row : rows) {
        for (bool json : {false, true}) {
            std::vector<std::string> args = row.args;
            if (json)
                args.insert(args.begin() + 1, "--json");
            const CliRun run = Natprobe(args);
            EXPECT_EQ(run.exitCode, row.exitCode) << Shown(args) << run.err;
            EXPECT_NE(Message(run).find(row.words), std::string::npos)
                << Shown(args) << ": " << run.err;
            if (json && row.args[0] == "pair") {
                const JsonValue parsed = ParsedJson(run);
                EXPECT_EQ(parsed.keys(), kPairKeys) << Shown(args);
                EXPECT_EQ(parsed["error"].string, Message(run)) << Shown(args);
                EXPECT_EQ(parsed["outcome"].string, "unknown") << Shown(args);
            }
        }
    }
    const CliRun help = Natprobe({"pair", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char *option : {"--code", "--budget", "--wait", "--json", "--verbose", "-4, -6"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_NE(help.out.find("7 when there is no direct path"), std::string::npos) << help.out;
}

TEST(CliPair, BothSidesOnLoopbackInTextAndJson)
{
    LoopbackServers servers;
    ASSERT_TRUE(servers.start()) << servers.server1.process.err();
    ChildProcess first;
    ASSERT_TRUE(first.start(
        {NATPROBE_CLI_PATH, "pair", "--wait", "20", servers.first(), servers.second()}));
    std::string line;
    ASSERT_TRUE(first.readLine(&line, 10000)) << first.err();
    ASSERT_EQ(line.rfind("Code: ", 0), 0u) << line;
    const std::string code = line.substr(6);
    const CliRun second = Natprobe(
        {"pair", "--json", "--code", code, "--budget", "3000", servers.first(), servers.second()});
    EXPECT_EQ(first.wait(20000), 0) << first.err();
    EXPECT_EQ(second.exitCode, 0) << second.err;
    const JsonValue json = ParsedJson(second);
    EXPECT_EQ(json.keys(), kPairKeys);
    EXPECT_EQ(json["outcome"].string, "direct");
    EXPECT_EQ(json["code"].string, code);
    EXPECT_EQ(json["role"].number, 2);
    EXPECT_EQ(json["error"].type, JsonValue::Null);
    EXPECT_EQ(json["path"]["remote"]["address"].string, "127.0.0.1");
    EXPECT_NE(first.out().find("direct after "), std::string::npos) << first.out();
    EXPECT_NE(first.out().find(" datagrams\n"), std::string::npos) << first.out();
    EXPECT_NE(first.out().find("On the other host run: natprobe pair --code " + code),
              std::string::npos)
        << first.out();
}

TEST(CliPair, InterruptWhileWaitingCancelsWithFive)
{
    LoopbackServers servers;
    ASSERT_TRUE(servers.start()) << servers.server1.process.err();
    ChildProcess first;
    ASSERT_TRUE(first.start(
        {NATPROBE_CLI_PATH, "pair", "--wait", "60", servers.first(), servers.second()}));
    std::string line;
    ASSERT_TRUE(first.readLine(&line, 10000)) << first.err();
    ASSERT_EQ(line.rfind("Code: ", 0), 0u) << line;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(first.stop(SIGINT, 10000), 5) << first.err();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_NE(first.err().find("natprobe: cancelled"), std::string::npos) << first.err();
}

// A STUN server serves the report's parts as server 2; as server 1, found out by the report, it
// ends the run with 9 at once rather than after the wait for a rendezvous it cannot hold.
TEST(CliPair, StunServers)
{
    ReportScript script;
    script.protocol = ReportScript::Protocol::Stun;
    ReportResponder stun{script};
    const std::string stun1 = At(stun.server1Host(), uint16_t(stun.server1Port()));
    const std::string stun2 = At(stun.server2Host(), uint16_t(stun.server2Port()));
    const auto before = std::chrono::steady_clock::now();
    const CliRun refused = Natprobe({"pair", "--json", "--wait", "60", stun1, stun2});
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_EQ(refused.exitCode, 9) << refused.err;
    const std::string message = "server 1 (" + stun1 +
                                ") is a STUN server: the rendezvous of 'natprobe pair' runs only "
                                "on natprobed";
    // After the code, which the first side prints before its report.
    EXPECT_NE(refused.err.find("\nnatprobe: " + message + "\n"), std::string::npos) << refused.err;
    const JsonValue json = ParsedJson(refused);
    EXPECT_EQ(json.keys(), kPairKeys);
    EXPECT_EQ(json["error"].string, message);
    EXPECT_EQ(json["outcome"].string, "unknown");

    LoopbackServers servers;
    ASSERT_TRUE(servers.start()) << servers.server1.process.err();
    for (const std::string &server2 : {stun2, "stun:" + stun2}) {
        SCOPED_TRACE(server2);
        ChildProcess first;
        ASSERT_TRUE(
            first.start({NATPROBE_CLI_PATH, "pair", "--wait", "20", servers.first(), server2}));
        std::string line;
        ASSERT_TRUE(first.readLine(&line, 10000)) << first.err();
        ASSERT_EQ(line.rfind("Code: ", 0), 0u) << line;
        const CliRun second =
            Natprobe({"pair", "--json", "--code", line.substr(6), servers.first(), server2});
        EXPECT_EQ(first.wait(20000), 0) << first.err();
        EXPECT_EQ(second.exitCode, 0) << second.err;
        const JsonValue joined = ParsedJson(second);
        EXPECT_EQ(joined["outcome"].string, "direct") << second.out;
        EXPECT_EQ(joined["this_side"]["mapping"].string, "no-nat") << second.out;
    }
}

TEST(CliPair, NoOtherSideExitsWithEight)
{
    LoopbackServers servers;
    ASSERT_TRUE(servers.start()) << servers.server1.process.err();
    const CliRun run =
        Natprobe({"pair", "--json", "--wait", "1", servers.first(), servers.second()});
    EXPECT_EQ(run.exitCode, 8) << run.err;
    const JsonValue json = ParsedJson(run);
    EXPECT_EQ(json["error"].string, "the other side did not come within the wait");
    EXPECT_NE(run.err.find("Code: "), std::string::npos) << "the code goes to standard error";
}

} // namespace
