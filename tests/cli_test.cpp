// natprobe, the command-line client, run as a program: its argument errors and exit codes, and
// detections against natprobed on loopback with the output parsed back.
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

// One flat JSON object: its keys in order, each with its value's text (strings unquoted and
// unescaped, numbers and null as written). False when the text is anything else.
bool ParseFlatJson(const std::string &text, std::vector<std::pair<std::string, std::string>> *out)
{
    size_t i = 0;
    auto skip = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n'))
            ++i;
    };
    auto string = [&](std::string *value) {
        if (i >= text.size() || text[i] != '"')
            return false;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\') {
                if (++i >= text.size())
                    return false;
                if (text[i] == 'u') {
                    if (i + 4 >= text.size())
                        return false;
                    *value += static_cast<char>(std::stoi(text.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                    continue;
                }
            }
            *value += text[i];
        }
        return i++ < text.size();
    };
    skip();
    if (i >= text.size() || text[i++] != '{')
        return false;
    for (;;) {
        skip();
        std::string key, value;
        if (!string(&key))
            return false;
        skip();
        if (i >= text.size() || text[i++] != ':')
            return false;
        skip();
        if (i < text.size() && text[i] == '"') {
            if (!string(&value))
                return false;
        } else {
            const size_t end = text.find_first_of(",}", i);
            if (end == std::string::npos)
                return false;
            value = text.substr(i, end - i);
            i = end;
            if (value != "null" && value.find_first_not_of("-0123456789") != std::string::npos)
                return false;
        }
        out->emplace_back(key, value);
        skip();
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        if (i >= text.size() || text[i++] != '}')
            return false;
        skip();
        return i == text.size();
    }
}

using Json = std::vector<std::pair<std::string, std::string>>;

const std::vector<std::string> kKeys = {"result",         "nat_type",      "nat_type_name",
                                        "public_address", "local_address", "elapsed_ms"};

std::string Value(const Json &json, const std::string &key)
{
    for (const auto &pair : json)
        if (pair.first == key)
            return pair.second;
    return "(missing)";
}

std::vector<std::string> Keys(const Json &json)
{
    std::vector<std::string> keys;
    for (const auto &pair : json)
        keys.push_back(pair.first);
    return keys;
}

std::string At(const char *address, uint16_t port)
{
    return std::string(address) + ":" + std::to_string(port);
}

TEST(CliArguments, UsageErrorsExitWithTwo)
{
    const std::vector<std::vector<std::string>> rows = {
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
    };
    for (const auto &args : rows) {
        std::string shown;
        for (const std::string &arg : args)
            shown += " " + arg;
        const CliRun run = Natprobe(args);
        EXPECT_EQ(run.exitCode, 2) << shown;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_EQ(run.err.rfind("natprobe: ", 0), 0u) << shown << ": " << run.err;
        EXPECT_NE(run.err.find("Try 'natprobe --help'."), std::string::npos) << shown;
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

TEST(CliArguments, ServerOfAnotherFamilyExitsWithThree)
{
    const CliRun run = Natprobe({"-l", "127.0.0.1", "127.0.0.1:9", "[::1]:9"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.err, "natprobe: server 2 '::1' is an IPv6 address; IPv4 is needed\n");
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
    Json parsed;
    ASSERT_TRUE(ParseFlatJson(json.out, &parsed)) << json.out;
    EXPECT_EQ(Keys(parsed), kKeys);
    EXPECT_EQ(Value(parsed, "result"), "-5");
    EXPECT_EQ(Value(parsed, "nat_type"), "null");
    EXPECT_EQ(Value(parsed, "local_address"), "192.0.2.10");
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
    Json parsed;
    ASSERT_TRUE(ParseFlatJson(json.out, &parsed)) << json.out;
    EXPECT_EQ(Keys(parsed), kKeys);
    EXPECT_EQ(Value(parsed, "result"), "0");
    EXPECT_EQ(Value(parsed, "nat_type"), "5");
    EXPECT_EQ(Value(parsed, "nat_type_name"), "open-internet");
    EXPECT_EQ(Value(parsed, "public_address"), "127.0.0.1");
    EXPECT_EQ(Value(parsed, "local_address"), "127.0.0.1");
    EXPECT_LT(std::stoll(Value(parsed, "elapsed_ms")), 5000) << "decided at the first answers";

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
    Json parsed;
    ASSERT_TRUE(ParseFlatJson(run.out, &parsed)) << run.out;
    EXPECT_EQ(Value(parsed, "nat_type"), "6");
    EXPECT_EQ(Value(parsed, "nat_type_name"), "symmetric-udp-firewall");
    // Five rounds of one second each, with a wide margin for a loaded machine.
    const long long elapsed = std::stoll(Value(parsed, "elapsed_ms"));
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
    Json parsed;
    ASSERT_TRUE(ParseFlatJson(run.out, &parsed)) << run.out;
    EXPECT_EQ(Value(parsed, "public_address"), "::1");
    EXPECT_EQ(Value(parsed, "local_address"), "::1");
    EXPECT_EQ(Value(parsed, "nat_type"), "6");
    EXPECT_EQ(server.process.stop(), 0);
}

} // namespace
