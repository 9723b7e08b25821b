// Fixtures shared by the test files: capture of the debug channel and of standard output,
// failing allocations in the XML library, and programs started by a test (natprobed, natprobe).
#ifndef NATPROBE_TESTS_TEST_SUPPORT_H
#define NATPROBE_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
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

#endif
