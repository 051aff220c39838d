/*
 * Configures the four axes, streams the trajectory to them batch by batch and gathers the results
 * in a ProgramRun. Each axis is set up completely before the stream is aligned, so the first
 * set-point meets its final gains and hold. Every batch is then kept if wanted, handed to
 * on_samples, followed by a poll of the currents and the progress call.
 */
#include "program.h"

#include "mivo/motion.hpp"

#include <algorithm>
#include <cstdlib>

namespace mivo::runner {

ProgramRun run_trajectory(SystemCalls &calls, const Trajectory &trajectory, const ProgramOptions &options) {
    const std::size_t n = trajectory.periods();
    std::vector<Axis> axes;
    for (unsigned a = 0; a < kAxes; ++a)
        axes.emplace_back(calls, a);

    // For the calls that concern the whole module and not one axis: the back-EMF timing and the
    // currents, which come back for all four at once.
    Axis &any = axes[0];
    any.set_bemf_timing(options.wait_interval_us);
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

    // The stream asks for set-points by axis and period as it goes; the lambda holds the
    // trajectory by reference.
    SetpointStream stream(
        axes, n, [&](std::size_t a, std::size_t k) { return trajectory.setpoint(unsigned(a), k); },
        options.shaping);
    stream.leave_queue_sizes(); // the board's modules go after the program
    stream.align();
    if (options.on_stream_start)
        options.on_stream_start();

    ProgramRun run;
    for (unsigned a = 0; options.keep && a < kAxes; ++a) {
        run.axes[a].setpoints.reserve(n);
        run.axes[a].samples.reserve(n);
    }
    while (stream.next()) {
        const StreamBatch &batch = stream.batch();
        for (unsigned a = 0; options.keep && a < kAxes; ++a) {
            const AxisBatch &got = batch.axes[a];
            run.axes[a].setpoints.insert(run.axes[a].setpoints.end(), got.setpoints.begin(),
                                         got.setpoints.end());
            run.axes[a].samples.insert(run.axes[a].samples.end(), got.samples.begin(), got.samples.end());
        }
        if (options.on_samples)
            options.on_samples(batch);
        std::array<std::int32_t, kAxes> currents = any.currents();
        // The peak is kept even when options.keep is false, but a spike between two polls goes
        // unseen.
        for (unsigned a = 0; a < kAxes; ++a)
            run.axes[a].peak_mcurrent = std::max(run.axes[a].peak_mcurrent, std::abs(currents[a]));
        if (options.progress)
            options.progress(stream.read(), n);
    }

    for (unsigned a = 0; a < kAxes; ++a)
        run.axes[a].frequency_hz = axes[a].frequency();
    run.frequency_hz = run.axes[0].frequency_hz;
    stream.wait_until_done();
    for (unsigned a = 0; a < kAxes; ++a) {
        run.axes[a].done = axes[a].done();
        // With no calibration sent, the default scale is what gets recorded.
        run.axes[a].bemf_calibrate = options.axes[a].bemf_calibrate.value_or(kBemfCalibrateDefault);
    }
    return run;
}

} // namespace mivo::runner
