// The report's clock and random draws: one home for the tests, the exchange and the NAT layers.
// Calls only the runtime (include/zep.h).
#ifndef NATPROBE_SRC_REPORT_CLOCK_H
#define NATPROBE_SRC_REPORT_CLOCK_H

#include <stdint.h>

// Milliseconds of the steady clock.
uint64_t ReportNowMs();
// Sets *word to a random 32-bit word from the system's random source, never 0. False when the
// source failed (or gave 0) REPORT_RANDOM_TRIES times in a row: a source that fails keeps failing,
// and a run must end rather than spin.
enum { REPORT_RANDOM_TRIES = 8 };
bool ReportRandom(uint32_t *word);

#endif
