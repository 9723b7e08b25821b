// Fixtures shared by the test files: capture of the debug channel and of standard output, and
// failing allocations in the XML library.
#ifndef NATPROBE_TESTS_TEST_SUPPORT_H
#define NATPROBE_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <mutex>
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

#endif
