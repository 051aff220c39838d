// The cost of handing the CPU between the scheduler and a simulated process:
// the stackful coroutine the kernel stand-in uses, beside host threads that
// pass a baton (the alternative that keeps every sanitizer exact).
#include "kernel/runtime/coroutine.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// One iteration: scheduler -> process -> scheduler.
void BM_CoroutineRoundTrip(benchmark::State &state) {
    bool stop = false;
    sim::Coroutine *self = nullptr;
    sim::Coroutine co([&] {
        while (!stop)
            self->suspend();
    });
    self = &co;
    for (auto _ : state)
        co.resume();
    stop = true;
    co.resume();
}
BENCHMARK(BM_CoroutineRoundTrip);

void BM_ThreadBatonRoundTrip(benchmark::State &state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0; // 0: scheduler, 1: process
    bool stop = false;
    std::thread process([&] {
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [&] { return turn == 1; });
            if (stop)
                return;
            turn = 0;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(m);
        turn = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return turn == 0; });
    }
    {
        std::lock_guard lock(m);
        stop = true;
        turn = 1;
    }
    cv.notify_all();
    process.join();
}
BENCHMARK(BM_ThreadBatonRoundTrip)->UseRealTime();

} // namespace
