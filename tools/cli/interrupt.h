// SIGINT and SIGTERM while a command runs: the first one marks the run interrupted and cancels it
// through its cancel handle, when it has one, so that what was found so far is still printed; a
// second one ends the program as usual.
#ifndef NATPROBE_TOOLS_CLI_INTERRUPT_H
#define NATPROBE_TOOLS_CLI_INTERRUPT_H

#include <signal.h>

#include "natreport.h"

namespace cli {

// Catches the two signals while it lives, and puts the previous handlers back when it goes.
class InterruptGuard {
public:
    explicit InterruptGuard(NatReportCancel *cancel = nullptr);
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

private:
    struct sigaction m_previousInt = {};
    struct sigaction m_previousTerm = {};
};

// Whether a signal interrupted a run of this program.
bool Interrupted();

} // namespace cli

#endif
