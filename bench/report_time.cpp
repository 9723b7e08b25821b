// Times NatReport_Run through the shared library: N reports against the servers given, then the
// median, the 90th percentile and the largest elapsed time, and the verdicts of the last report;
// the most stack a report used on the calling thread, besides its record; and how long a run
// takes to return once NatReport_Cancel was called from another thread while the lifetime test
// waits (10 runs).
//
//   natreport-time LOCAL SERVER1 PORT1 SERVER2 PORT2 [COUNT]
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "natreport.h"

namespace {

constexpr size_t kStackSize = 1 << 20;
constexpr unsigned char kPaint = 0xAB;
constexpr int kCancelRuns = 10;

struct Job {
    const NatReportOptions *options;
    NatReport *report;
    int result;
};

void *RunJob(void *argument)
{
    Job *job = static_cast<Job *>(argument);
    if (job->options != nullptr)
        job->result = NatReport_Run(job->options, job->report);
    return nullptr;
}

// Runs the job on a thread whose stack is painted first; the bytes of it that were written.
size_t StackUsed(Job *job)
{
    std::vector<unsigned char> stack(kStackSize, kPaint);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack.data(), stack.size());
    pthread_t thread;
    if (pthread_create(&thread, &attributes, RunJob, job) != 0) {
        fprintf(stderr, "natreport-time: cannot start a thread\n");
        exit(1);
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    size_t untouched = 0;
    while (untouched < stack.size() && stack[untouched] == kPaint)
        ++untouched;
    return stack.size() - untouched;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: natreport-time LOCAL SERVER1 PORT1 SERVER2 PORT2 [COUNT]\n");
        return 2;
    }
    const int count = argc > 6 ? atoi(argv[6]) : 50;
    NatReportOptions options;
    NatReport_DefaultOptions(&options);
    options.localAddr = argv[1];
    options.server1 = argv[2];
    options.port1 = atoi(argv[3]);
    options.server2 = argv[4];
    options.port2 = atoi(argv[5]);
    std::unique_ptr<NatReport> report(new NatReport());

    // What a thread that runs nothing writes of its stack: the thread's own record and storage.
    Job idle = {nullptr, nullptr, 0};
    const size_t idleStack = StackUsed(&idle);
    std::vector<uint32_t> elapsed;
    size_t stack = 0;
    for (int i = 0; i < count; ++i) {
        Job job = {&options, report.get(), 0};
        stack = std::max(stack, StackUsed(&job) - idleStack);
        if (job.result != NATREPORT_OK) {
            fprintf(stderr, "natreport-time: NatReport_Run returned %d\n", job.result);
            return 1;
        }
        elapsed.push_back(report->elapsedMs);
    }
    std::sort(elapsed.begin(), elapsed.end());

    using Clock = std::chrono::steady_clock;
    std::unique_ptr<NatReport> cancelled(new NatReport());
    std::vector<long> cancelMs;
    for (int i = 0; i < kCancelRuns; ++i) {
        NatReportOptions waiting = options;
        waiting.lifetimeMaxS = 60;
        waiting.cancel = NatReport_CancelCreate();
        Clock::time_point cancelledAt;
        std::thread canceller([&waiting, &cancelledAt, i] {
            // Into the lifetime test's wait, at another point of its 50 ms polls each time.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 + 7 * i));
            cancelledAt = Clock::now();
            NatReport_Cancel(waiting.cancel);
        });
        const int result = NatReport_Run(&waiting, cancelled.get());
        const Clock::time_point returned = Clock::now();
        canceller.join();
        NatReport_CancelDestroy(waiting.cancel);
        if (result != NATREPORT_ERR_CANCELLED) {
            fprintf(stderr, "natreport-time: a cancelled run returned %d\n", result);
            return 1;
        }
        cancelMs.push_back(long(
            std::chrono::duration_cast<std::chrono::milliseconds>(returned - cancelledAt).count()));
    }
    std::sort(cancelMs.begin(), cancelMs.end());

    printf("reports=%d median_ms=%u p90_ms=%u max_ms=%u mapping=%s filtering=%s nat_type=%d "
           "warnings=%d stack_bytes=%zu cancel_median_ms=%ld cancel_max_ms=%ld\n",
           count, elapsed[elapsed.size() / 2], elapsed[elapsed.size() * 9 / 10], elapsed.back(),
           NatReport_MappingName(report->mapping), NatReport_FilteringName(report->filtering),
           report->natType, report->warningCount, stack, cancelMs[cancelMs.size() / 2],
           cancelMs.back());
    return 0;
}
