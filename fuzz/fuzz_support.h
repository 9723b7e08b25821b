// What every fuzz harness shares: the entry points that libFuzzer and the corpus replayer call, a
// check that stops the run on a broken invariant, and a silent debug channel.
#ifndef NATPROBE_FUZZ_FUZZ_SUPPORT_H
#define NATPROBE_FUZZ_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "zep.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// An abort is what both libFuzzer and the replayer report as a failed input.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);          \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// Millions of inputs each write a failure message; dropping them keeps the runs fast and quiet.
inline void FuzzSilenceDebugOutput()
{
    ZEP_SetDebugSink([](void *, const char *) {}, nullptr);
}

#endif
