// natprobe, the command-line client, run as a program: its argument errors, exit codes and JSON on
// every exit, detections against natprobed on loopback with the output parsed back, and the
// progress line on a pseudo-terminal.
#include <pty.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

struct CliRun {
    int exitCode;
    std::string out;
    std::string err;
};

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
    JsonValue json;
    EXPECT_TRUE(JsonReader::parse(run.out, &json)) << "not one JSON value: " << run.out;
    EXPECT_EQ(json.type, JsonValue::Object) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
    return json;
}

const std::vector<std::string> kKeys = {
    "result",     "nat_type", "nat_type_name", "public_address", "local_address",
    "elapsed_ms", "servers",  "warnings",      "error",          "version"};

std::string At(const char *address, uint16_t port)
{
    return std::string(address) + ":" + std::to_string(port);
}

// The message natprobe printed on standard error: its first line without the "natprobe: " prefix.
std::string Message(const CliRun &run)
{
    const std::string prefix = "natprobe: ";
    if (run.err.compare(0, prefix.size(), prefix) != 0)
        return "(no message: " + run.err + ")";
    return run.err.substr(prefix.size(), run.err.find('\n') - prefix.size());
}

std::string Shown(const std::vector<std::string> &args)
{
    std::string shown;
    for (const std::string &arg : args)
        shown += " " + arg;
    return shown;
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
        JsonValue value;
        EXPECT_EQ(JsonReader::parse(row.first, &value), row.second) << row.first;
    }
    JsonValue value;
    ASSERT_TRUE(JsonReader::parse("{\"s\":\"q\\\"\\\\\\u0001\",\"n\":null}", &value));
    EXPECT_EQ(value["s"].string, "q\"\\\x01");
    EXPECT_EQ(value["n"].type, JsonValue::Null);
    EXPECT_EQ(value["absent"].type, JsonValue::Missing);
}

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
    for (auto args : kUsageErrors) {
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
        EXPECT_EQ(json["error"].string, Message(run)) << Shown(args);
        EXPECT_EQ(json["result"].type, JsonValue::Null) << Shown(args);
        EXPECT_EQ(json["nat_type"].type, JsonValue::Null) << Shown(args);
        EXPECT_EQ(json["elapsed_ms"].type, JsonValue::Null) << Shown(args);
        EXPECT_EQ(json["warnings"].type, JsonValue::Array) << Shown(args);
        EXPECT_EQ(json["version"].string, NATPROBE_VERSION) << Shown(args);
    }
}

TEST(CliArguments, HelpAndVersion)
{
    const CliRun help = Natprobe({"--help"});
    EXPECT_EQ(help.exitCode, 0);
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
    };
    for (const auto &row : rows) {
        const CliRun text = Natprobe(row.first);
        EXPECT_EQ(text.exitCode, 3) << Shown(row.first);
        EXPECT_EQ(text.out, "") << Shown(row.first);
        EXPECT_EQ(text.err, "natprobe: " + row.second + "\n") << Shown(row.first);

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
    const JsonValue servers = ParsedJson(run)["servers"];
    ASSERT_EQ(servers.items.size(), 2u) << run.out;
    EXPECT_EQ(servers.items[0]["text"].string, "127.0.0.1:9");
    EXPECT_EQ(servers.items[0]["address"].string, "127.0.0.1");
    EXPECT_EQ(servers.items[0]["port"].number, 9);
    EXPECT_EQ(servers.items[1]["text"].string, "nowhere.invalid");
    EXPECT_EQ(servers.items[1]["address"].type, JsonValue::Null);
    EXPECT_EQ(servers.items[1]["port"].type, JsonValue::Null);
}

// Runs natprobe in a network namespace of its own, which has no interface up and so no route to
// anywhere: the one deterministic way to have no route on any machine. Needs root (or the right to
// make a user namespace); false when neither works here.
bool NatprobeWithoutNetwork(const std::vector<std::string> &args, CliRun *run)
{
    for (const std::vector<std::string> &unshare :
         {std::vector<std::string>{"/usr/bin/unshare", "--net", "--"},
          std::vector<std::string>{"/usr/bin/unshare", "--user", "--map-root-user", "--net",
                                   "--"}}) {
        ChildProcess probe;
        std::vector<std::string> argv = unshare;
        argv.push_back("/bin/true");
        if (!probe.start(argv) || probe.wait(10000) != 0)
            continue;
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
    return false;
}

TEST(CliArguments, NoRouteToServerOneExitsWithFour)
{
    // A link-local address without an interface has no route on any Linux host.
    const CliRun linkLocal = Natprobe({"--json", "[fe80::1]:9", "[fe80::2]:9"});
    EXPECT_EQ(linkLocal.exitCode, 4) << linkLocal.err;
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
    EXPECT_EQ(parsed["result"].number, -5);
    EXPECT_EQ(parsed["nat_type"].type, JsonValue::Null);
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

    const CliRun text = Natprobe({"-v", s1, s2});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_NE(text.out.find("NAT type:       open-internet (5)\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("public address: 127.0.0.1\n"), std::string::npos);
    EXPECT_NE(text.out.find("local address:  127.0.0.1\n"), std::string::npos);
    EXPECT_NE(text.err.find("Start NAT Type checking: \n"), std::string::npos) << text.err;
    EXPECT_NE(text.err.find("your NAT Type is: 5"), std::string::npos) << text.err;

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
    EXPECT_EQ(run.exitCode, 0) << "a detection ran, whatever the type";
    const JsonValue parsed = ParsedJson(run);
    EXPECT_EQ(parsed["nat_type"].number, 6);
    EXPECT_EQ(parsed["nat_type_name"].string, "symmetric-udp-firewall");
    // Five rounds of one second each, with a wide margin for a loaded machine.
    const double elapsed = parsed["elapsed_ms"].number;
    EXPECT_GE(elapsed, 4900);
    EXPECT_LT(elapsed, 15000);
    EXPECT_EQ(server1.process.stop(), 0);
    EXPECT_EQ(server2.process.stop(), 0);
    EXPECT_NE(server1.process.err().find("no-alternate=25"), std::string::npos)
        << "five copies in each of five rounds: " << server1.process.err();
}

TEST(CliDetection, Ipv6ServerInBrackets)
{
    ProbeServer server;
    ASSERT_TRUE(server.start(NATPROBED_PATH, {"-a", "::1", "-t", "1"})) << server.process.err();
    // ::1 is the only IPv6 loopback address, so there is no alternate: probe 1 stays unanswered.
    const CliRun run = Natprobe({"--json", "[::1]:" + std::to_string(server.port),
                                 "[::1]:" + std::to_string(server.otherPort)});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const JsonValue parsed = ParsedJson(run);
    EXPECT_EQ(parsed["public_address"].string, "::1");
    EXPECT_EQ(parsed["local_address"].string, "::1");
    EXPECT_EQ(parsed["nat_type"].number, 6);
    EXPECT_EQ(server.process.stop(), 0);
}

// What natprobe drew on a pseudo-terminal (standard output and error both), and its exit code.
struct TerminalRun {
    int exitCode = -1;
    std::string screen;
};

TerminalRun NatprobeOnTerminal(const std::vector<std::string> &args, int timeoutMs = 20000)
{
    std::vector<std::string> argv = {NATPROBE_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> pointers;
    for (std::string &arg : argv)
        pointers.push_back(&arg[0]);
    pointers.push_back(nullptr);
    TerminalRun run;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(pointers[0], pointers.data());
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
        if (left.count() <= 0)
            break;
        pollfd fd = {master, POLLIN, 0};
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
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    if (done != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "natprobe still ran after " << timeoutMs << " ms";
    } else if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    close(master);
    return run;
}

TEST(CliTerminal, ProgressLineShowsEachRoundAndIsClearedBeforeTheVerdict)
{
    // Nothing listens at either server, so the detection runs all five rounds.
    const TerminalRun run = NatprobeOnTerminal({"127.0.0.1:9", "127.0.0.3:9"});
    EXPECT_EQ(run.exitCode, 0) << run.screen;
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
    EXPECT_EQ(run.screen.find("\033[K"), std::string::npos) << "the trace is not overdrawn";
    EXPECT_NE(run.screen.find("NAT type:       open-internet (5)"), std::string::npos);
    EXPECT_EQ(server1.process.stop(), 0);
    EXPECT_EQ(server2.process.stop(), 0);
}

} // namespace
