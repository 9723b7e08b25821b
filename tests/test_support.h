// Fixtures shared by the test files: capture of the debug channel and of standard output,
// failing allocations in the XML library, programs started by a test (natprobed, natprobe) and a
// strict JSON reader for what they print.
#ifndef NATPROBE_TESTS_TEST_SUPPORT_H
#define NATPROBE_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zep.h"

// Collects every text written to the runtime's debug channel while it lives.
class DebugCapture {
public:
    DebugCapture() { m_previous = ZEP_SetDebugSink(&DebugCapture::sink, this); }
    ~DebugCapture() { ZEP_SetDebugSink(m_previous, nullptr); }
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;

    std::vector<std::string> texts() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_texts;
    }
    std::string joined() const
    {
        std::string all;
        for (const std::string &text : texts())
            all += text;
        return all;
    }
    size_t count(const std::string &text) const
    {
        size_t n = 0;
        for (const std::string &t : texts())
            n += t == text;
        return n;
    }

private:
    static void sink(void *context, const char *text)
    {
        auto *self = static_cast<DebugCapture *>(context);
        std::lock_guard<std::mutex> hold(self->m_lock);
        self->m_texts.emplace_back(text);
    }

    ZEP_DebugSink m_previous = nullptr;
    mutable std::mutex m_lock;
    std::vector<std::string> m_texts;
};

// Collects what is written to standard output between start and stop (GoogleTest's capture).
class StdoutCapture {
public:
    StdoutCapture()
    {
        fflush(stdout);
        testing::internal::CaptureStdout();
    }
    std::string stop()
    {
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

// Makes every allocation of the XML library fail while it lives, as when memory has run out.
// Documents made before it may still be released while it lives.
class XmlAllocationFailure {
public:
    XmlAllocationFailure()
        : m_allocate(pugi::get_memory_allocation_function()),
          m_deallocate(pugi::get_memory_deallocation_function())
    {
        pugi::set_memory_management_functions(&XmlAllocationFailure::refuse, m_deallocate);
    }
    ~XmlAllocationFailure() { pugi::set_memory_management_functions(m_allocate, m_deallocate); }
    XmlAllocationFailure(const XmlAllocationFailure &) = delete;
    XmlAllocationFailure &operator=(const XmlAllocationFailure &) = delete;

private:
    static void *refuse(size_t) { return nullptr; }

    pugi::allocation_function m_allocate;
    pugi::deallocation_function m_deallocate;
};

// A program started by a test, its standard output and error read through pipes. It is stopped
// by its PID: by stop or wait, or with SIGKILL when the object dies first.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        closePipes();
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts argv[0] with the other elements as its arguments.
    bool start(const std::vector<std::string> &argv)
    {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        if (pipe2(err, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return false;
        }
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
        return m_pid > 0;
    }

    pid_t pid() const { return m_pid; }

    // The next line of standard output without its line end; false when none came within the
    // time or the output ended.
    bool readLine(std::string *line, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t end = m_outText.find('\n', m_outRead);
            if (end != std::string::npos) {
                *line = m_outText.substr(m_outRead, end - m_outRead);
                m_outRead = end + 1;
                return true;
            }
            if (m_out < 0 || !pump(deadline))
                return false;
        }
    }

    // Sends the signal and waits for the exit, as wait does.
    int stop(int signal = SIGTERM, int timeoutMs = 10000)
    {
        if (m_pid > 0)
            kill(m_pid, signal);
        return wait(timeoutMs);
    }

    // Waits for the exit, reading both outputs to their end. Returns the exit code, 128 plus the
    // signal's number for a program ended by a signal, or -1 when it was still running after the
    // time and had to be killed.
    int wait(int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while ((m_out >= 0 || m_err >= 0) && pump(deadline)) {
        }
        int status = 0;
        pid_t done = 0;
        while (m_pid > 0 && (done = waitpid(m_pid, &status, WNOHANG)) == 0 &&
               Clock::now() < deadline)
            usleep(10000);
        if (m_pid <= 0)
            return -1;
        if (done != m_pid) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return -1;
        }
        m_pid = -1;
        closePipes();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Reads the outputs until standard error holds text after its first `from` bytes; false
    // when it did not within the time.
    bool waitForErr(const std::string &text, int timeoutMs, size_t from = 0)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_errText.find(text, from) == std::string::npos) {
            if (m_err < 0 || !pump(deadline))
                return false;
        }
        return true;
    }

    // All that the program wrote to standard output and to standard error so far.
    const std::string &out() const { return m_outText; }
    const std::string &err() const { return m_errText; }

private:
    using Clock = std::chrono::steady_clock;

    // Reads what either pipe has, waiting until the deadline at most; false once it passed.
    bool pump(Clock::time_point deadline)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
        int *pipes[2] = {&m_out, &m_err};
        std::string *texts[2] = {&m_outText, &m_errText};
        for (int i = 0; i < 2; ++i) {
            if (*pipes[i] < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(*pipes[i], buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(*pipes[i]);
                *pipes[i] = -1;
            }
        }
        return true;
    }

    void closePipes()
    {
        for (int *fd : {&m_out, &m_err}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_outText;
    std::string m_errText;
    size_t m_outRead = 0;
};

// A directory of its own for a test's files, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/natprobe-test.XXXXXX";
        if (mkdtemp(name) != nullptr)
            m_path = name;
    }
    ~TempDir()
    {
        if (!m_path.empty())
            nftw(
                m_path.c_str(),
                [](const char *path, const struct stat *, int, FTW *) { return remove(path); }, 8,
                FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// natprobed started by a test with both ports 0, and the ports the kernel gave it.
struct ProbeServer {
    ChildProcess process;
    uint16_t port = 0;
    uint16_t otherPort = 0;

    // Starts the server at path with the arguments; true once it printed its ports.
    bool start(const std::string &path, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {path, "-p", "0", "-q", "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string line;
        unsigned p = 0, q = 0;
        if (!process.start(argv) || !process.readLine(&line, 10000) ||
            sscanf(line.c_str(), "ports %u %u", &p, &q) != 2)
            return false;
        port = static_cast<uint16_t>(p);
        otherPort = static_cast<uint16_t>(q);
        return true;
    }

    // The counters of the last "stats" line that the server logged, by name.
    std::map<std::string, uint64_t> lastStats() const
    {
        std::map<std::string, uint64_t> values;
        const std::string &log = process.err();
        const size_t at = log.rfind(" stats ");
        if (at == std::string::npos)
            return values;
        std::istringstream line(log.substr(at, log.find('\n', at) - at));
        std::string pair;
        while (line >> pair) {
            const size_t equals = pair.find('=');
            if (equals != std::string::npos)
                values[pair.substr(0, equals)] = std::stoull(pair.substr(equals + 1));
        }
        return values;
    }
};

// A JSON value as the strict reader below found it. Looking up a key that is not there gives a
// value of type Missing, so that a test can tell an absent field from a null one.
struct JsonValue {
    enum Type { Missing, Null, Bool, Number, String, Array, Object };
    Type type = Missing;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    const JsonValue &operator[](const std::string &key) const
    {
        static const JsonValue missing;
        for (const auto &member : members)
            if (member.first == key)
                return member.second;
        return missing;
    }
    std::vector<std::string> keys() const
    {
        std::vector<std::string> names;
        for (const auto &member : members)
            names.push_back(member.first);
        return names;
    }
    bool isInteger() const { return type == Number && number == static_cast<long long>(number); }
};

// Reads text as exactly one JSON value (RFC 8259: no trailing commas, no control characters in
// strings, no leading zeros, whitespace only around it). False for anything else.
class JsonReader {
public:
    static bool parse(const std::string &text, JsonValue *value)
    {
        JsonReader reader(text);
        if (!reader.value(value, 0))
            return false;
        reader.space();
        return reader.m_at == text.size();
    }

private:
    explicit JsonReader(const std::string &text) : m_text(text) {}

    bool more() const { return m_at < m_text.size(); }
    char peek() const { return more() ? m_text[m_at] : '\0'; }
    void space()
    {
        while (more() && strchr(" \t\r\n", m_text[m_at]) != nullptr)
            ++m_at;
    }
    bool literal(const char *word)
    {
        const size_t length = strlen(word);
        if (m_text.compare(m_at, length, word) != 0)
            return false;
        m_at += length;
        return true;
    }
    bool digits()
    {
        const size_t start = m_at;
        while (more() && isdigit(static_cast<unsigned char>(m_text[m_at])))
            ++m_at;
        return m_at > start;
    }
    bool number(JsonValue *value)
    {
        const size_t start = m_at;
        if (peek() == '-')
            ++m_at;
        if (peek() == '0')
            ++m_at;
        else if (!digits())
            return false;
        if (peek() == '.') {
            ++m_at;
            if (!digits())
                return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_at;
            if (peek() == '+' || peek() == '-')
                ++m_at;
            if (!digits())
                return false;
        }
        value->type = JsonValue::Number;
        value->number = strtod(m_text.substr(start, m_at - start).c_str(), nullptr);
        return true;
    }
    bool string(std::string *out)
    {
        if (peek() != '"')
            return false;
        for (++m_at; more(); ++m_at) {
            const unsigned char c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (++m_at >= m_text.size())
                return false;
            const char escaped = m_text[m_at];
            static const char kNames[] = "\"\\/bfnrt", kMeanings[] = "\"\\/\b\f\n\r\t";
            const char *simple = strchr(kNames, escaped);
            if (escaped != '\0' && simple != nullptr) {
                *out += kMeanings[simple - kNames];
                continue;
            }
            if (escaped != 'u' || m_at + 4 >= m_text.size())
                return false;
            const std::string hex = m_text.substr(m_at + 1, 4);
            if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return false;
            const unsigned long code = strtoul(hex.c_str(), nullptr, 16);
            // Code points are kept as UTF-8; the tests look at ASCII and at byte escapes.
            if (code < 0x80) {
                *out += static_cast<char>(code);
            } else if (code < 0x800) {
                *out += static_cast<char>(0xc0 | (code >> 6));
                *out += static_cast<char>(0x80 | (code & 0x3f));
            } else {
                *out += static_cast<char>(0xe0 | (code >> 12));
                *out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
                *out += static_cast<char>(0x80 | (code & 0x3f));
            }
            m_at += 4;
        }
        return false;
    }
    bool value(JsonValue *value, int depth)
    {
        if (depth > 32)
            return false;
        space();
        const char c = peek();
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            value->type = object ? JsonValue::Object : JsonValue::Array;
            ++m_at;
            space();
            if (peek() == (object ? '}' : ']')) {
                ++m_at;
                return true;
            }
            for (;;) {
                space();
                JsonValue item;
                std::string key;
                if (object) {
                    if (!string(&key))
                        return false;
                    space();
                    if (peek() != ':')
                        return false;
                    ++m_at;
                }
                if (!this->value(&item, depth + 1))
                    return false;
                if (object)
                    value->members.emplace_back(key, item);
                else
                    value->items.push_back(item);
                space();
                if (peek() == ',') {
                    ++m_at;
                    continue;
                }
                if (peek() != (object ? '}' : ']'))
                    return false;
                ++m_at;
                return true;
            }
        }
        if (c == '"') {
            value->type = JsonValue::String;
            return string(&value->string);
        }
        if (literal("null")) {
            value->type = JsonValue::Null;
            return true;
        }
        if (literal("true") || literal("false")) {
            value->type = JsonValue::Bool;
            value->boolean = m_text.compare(m_at - 4, 4, "true") == 0;
            return true;
        }
        return number(value);
    }

    const std::string &m_text;
    size_t m_at = 0;
};

// Moves the calling thread into a named network namespace until it dies. Threads started
// meanwhile start there too, and /proc/net stays the main thread's.
class InNamespace {
public:
    explicit InNamespace(const std::string &name)
    {
        m_home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        m_entered = m_home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            close(target);
    }
    ~InNamespace()
    {
        if (m_entered && setns(m_home, CLONE_NEWNET) != 0)
            abort(); // Going on in the wrong namespace could reach the real network.
        if (m_home >= 0)
            close(m_home);
    }
    InNamespace(const InNamespace &) = delete;
    InNamespace &operator=(const InNamespace &) = delete;
    bool entered() const { return m_entered; }

private:
    int m_home = -1;
    bool m_entered = false;
};

// Removes the namespaces named PREFIX, a process ID, '-' and a role, whose process no longer
// exists: a test killed outright leaves its namespaces to the next run. A live process's
// namespaces, this one's included, and every other name are left alone.
inline void SweepStaleNamespaces(const std::string &prefix)
{
    FILE *list = popen("ip netns list 2>/dev/null", "r");
    if (list == nullptr)
        return;
    char line[256];
    std::vector<std::string> stale;
    while (fgets(line, sizeof line, list) != nullptr) {
        const std::string name(line, strcspn(line, " \n"));
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        char *end = nullptr;
        const long owner = strtol(name.c_str() + prefix.size(), &end, 10);
        if (owner > 0 && *end == '-' && owner != getpid() && kill(pid_t(owner), 0) != 0 &&
            errno == ESRCH)
            stale.push_back(name);
    }
    pclose(list);
    for (const std::string &name : stale) {
        // One that a sweep of another test removed meanwhile is gone all the same.
        const int removed = system(("ip netns del '" + name + "' >/dev/null 2>&1").c_str());
        (void)removed;
    }
}

// The head of an HTTP request on a connected socket, up to its blank line: at most 20 reads of
// 100 ms each, for the fake gateways of the namespace tests.
inline std::string ReadHttpRequestHead(int fd)
{
    std::string request;
    char buffer[2048];
    for (int reads = 0; reads < 20 && request.find("\r\n\r\n") == std::string::npos; ++reads) {
        pollfd in = {fd, POLLIN, 0};
        if (poll(&in, 1, 100) <= 0)
            continue;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        request.append(buffer, size_t(got));
    }
    return request;
}

#endif
