#include "program.h"

#include "mivo/motion.hpp"

#include <algorithm>
#include <cstdlib>

namespace mivo::runner {

namespace {

// Queue sizes chosen so that the program sleeps once per batch and nothing
// wakes it in between. The servo period wakes the axis's sleepers when a take
// finds at most half the write threshold queued (32 of 64 set-points), and when
// the sample queue holds half the read threshold. So: the set-points queued
// stay between 64 - kBatch and 64 (above 32), and the read threshold is two
// batches, so that the wake-up comes exactly when one batch of samples is there.
constexpr std::size_t kBatch = 28;                   // records per write and per read, below 32
constexpr unsigned kWriteQueueBytes = 256;           // 64 set-points
constexpr unsigned kReadQueueBytes = 2 * kBatch * 4; // 56 samples
constexpr std::size_t kPrefill = 64 - kBatch;        // set-points queued before the first read
constexpr unsigned kDoneWaitPeriods = 200;

} // namespace

ProgramRun run_trajectory(SystemCalls &calls, const Trajectory &trajectory, const ProgramOptions &options) {
    const std::size_t n = trajectory.periods();
    std::vector<Axis> axes;
    for (unsigned a = 0; a < kAxes; ++a)
        axes.emplace_back(calls, a);

    Axis &any = axes[0];
    any.set_bemf_timing(options.wait_interval_us);
    any.set_write_queue_size(kWriteQueueBytes);
    for (unsigned a = 0; a < kAxes; ++a) {
        axes[a].set_gains(options.axes[a].gains);
        axes[a].set_max_integral(options.axes[a].max_integral);
        if (options.axes[a].bemf_calibrate)
            axes[a].set_bemf_calibrate(*options.axes[a].bemf_calibrate);
        axes[a].set_position(0);
        // Holding from the start: the set-points replace the held one, and the
        // last stays held after the stream.
        axes[a].set_hold(trajectory.hold[a]);
    }

    // Line the streams up: the set-points written next are taken from the next
    // period on, which also gives the first sample kept afterwards.
    any.set_read_queue_size(MIVO_MOTOR_RECORD_BYTES);
    align_with_period(axes);
    if (options.on_stream_start)
        options.on_stream_start();

    ProgramRun run;
    std::size_t written = 0, read = 0;
    std::vector<std::int32_t> batch_out(std::max(kPrefill, kBatch));
    auto write = [&](std::size_t most) {
        std::size_t count = std::min(most, n - written);
        for (unsigned a = 0; a < kAxes; ++a) {
            for (std::size_t i = 0; i < count; ++i)
                batch_out[i] = trajectory.streamed(a, written + i, options.lead_periods);
            axes[a].write_setpoints(std::span(batch_out).first(count));
        }
        written += count;
    };
    write(kPrefill);
    any.set_read_queue_size(kReadQueueBytes);
    std::array<std::vector<std::int32_t>, kAxes> batch;
    for (unsigned a = 0; a < kAxes; ++a) {
        if (options.keep)
            run.axes[a].samples.resize(n);
        else
            batch[a].resize(kBatch);
    }

    while (read < n) {
        if (written < n)
            write(kBatch);
        std::size_t count = std::min(kBatch, n - read);
        std::array<std::span<const std::int32_t>, kAxes> got;
        for (unsigned a = 0; a < kAxes; ++a) {
            std::span<std::int32_t> into = options.keep ? std::span(run.axes[a].samples).subspan(read, count)
                                                        : std::span(batch[a]).first(count);
            axes[a].read_samples(into);
            got[a] = into;
        }
        if (options.on_samples)
            options.on_samples(read, got);
        read += count;
        std::array<std::int32_t, kAxes> currents = any.currents();
        for (unsigned a = 0; a < kAxes; ++a)
            run.axes[a].peak_mcurrent = std::max(run.axes[a].peak_mcurrent, std::abs(currents[a]));
        if (options.progress)
            options.progress(read, n);
    }

    for (unsigned a = 0; a < kAxes; ++a)
        run.axes[a].frequency_hz = axes[a].frequency();
    run.frequency_hz = run.axes[0].frequency_hz;
    // The stream has ended; each axis reports done once its loop has seen 51
    // periods without a set-point. Reading one sample waits one period.
    any.set_read_queue_size(4);
    for (unsigned p = 0; p < kDoneWaitPeriods; ++p) {
        bool all = true;
        for (Axis &axis : axes)
            all = axis.done() && all;
        if (all)
            break;
        any.read_samples(1);
    }
    for (unsigned a = 0; a < kAxes; ++a) {
        run.axes[a].done = axes[a].done();
        if (options.keep) {
            run.axes[a].setpoints.resize(n);
            for (std::size_t k = 0; k < n; ++k)
                run.axes[a].setpoints[k] = trajectory.setpoint(a, k);
        }
        run.axes[a].bemf_calibrate = options.axes[a].bemf_calibrate.value_or(kBemfCalibrateDefault);
    }
    return run;
}

} // namespace mivo::runner
