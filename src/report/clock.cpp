// The report's clock and random draws.
#include "report/clock.h"

#include <chrono>

#include "zep.h"

uint64_t ReportNowMs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

bool ReportRandom(uint32_t *word)
{
    for (int attempt = 0; attempt < REPORT_RANDOM_TRIES; ++attempt) {
        *word = 0;
        if (ZEP_GetRandom(word, sizeof *word) == 0 && *word != 0)
            return true;
    }
    return false;
}
