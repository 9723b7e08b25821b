// The commands' handling of SIGINT and SIGTERM.
#include "interrupt.h"

#include <atomic>

namespace cli {

namespace {

volatile sig_atomic_t g_interrupted = 0;
// The cancel handle of the run the guard covers, for runs that send no events to cancel through.
std::atomic<NatReportCancel *> g_cancel{nullptr};

void OnInterrupt(int)
{
    g_interrupted = 1;
    NatReportCancel *cancel = g_cancel.load();
    if (cancel != nullptr)
        NatReport_Cancel(cancel);
}

} // namespace

InterruptGuard::InterruptGuard(NatReportCancel *cancel)
{
    g_cancel = cancel;
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &m_previousInt);
    sigaction(SIGTERM, &action, &m_previousTerm);
}

InterruptGuard::~InterruptGuard()
{
    sigaction(SIGINT, &m_previousInt, nullptr);
    sigaction(SIGTERM, &m_previousTerm, nullptr);
    g_cancel = nullptr;
}

bool Interrupted()
{
    return g_interrupted != 0;
}

} // namespace cli
