// Internals of the portable runtime (include/zep.h): the platform interface that each platform
// file implements, and the seams that tests use. Portable code calls only what is declared here;
// platform files call only the operating system.
#ifndef NATPROBE_SRC_RUNTIME_RUNTIME_H
#define NATPROBE_SRC_RUNTIME_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#include "zep.h"

namespace zep_platform {

// Blocks while *word holds expected (or until woken; may return early). Wakes up to count waiters.
void futex_wait(uint32_t *word, uint32_t expected);
void futex_wake(uint32_t *word, int count);
// A non-zero number that identifies the calling thread.
uint32_t thread_id();
// Writes a debug text to the default channel, standard error.
void write_stderr(const char *text);
// Fills the buffer from the system's random source; false when the source failed.
bool random_bytes(void *buffer, size_t length);

} // namespace zep_platform

// Test seams, kept out of every export table: a start that fails, counts of starts and stops, and
// a random source that fails for the next count draws (-1: for every draw until reset with 0).
void ZEP_TestSetInitResult(int result);
int ZEP_TestInitCount();
int ZEP_TestFiniCount();
void ZEP_TestResetCounts();
// The next draws calls of ZEP_GetRandom fail (-1: every call); 0 makes the source work again.
void ZEP_TestFailRandom(int draws);

#endif
