// The built-in control program: streams a trajectory to the four axes at once
// and reads their position samples back, through the control library only, so
// that it runs the same on the board and on the host.
#pragma once

#include "trajectory.h"

#include "mivo/axis.hpp"
#include "mivo/motion.hpp"
#include "mivo/setpoint_stream.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace mivo::runner {

struct AxisSettings {
    Gains gains = kHoldingGains;
    std::int32_t max_integral = 0;
    std::optional<std::uint16_t> bemf_calibrate; // sent when set; else the module's own scale stays
};

struct ProgramOptions {
    std::array<AxisSettings, kAxes> axes;
    unsigned wait_interval_us = kBemfWaitMicroseconds; // back-EMF wait (command 15)
    // The stream's lead and pre-shaping, in servo periods (SetpointStream);
    // none streams the trajectory as it is.
    StreamShaping shaping;
    // Called once the sample stream is aligned with the set-points, just before
    // the first set-points are written: the first sample read afterwards comes
    // from the servo period that takes the first set-point.
    std::function<void()> on_stream_start;
    // Called after every batch with the set-points done and their total.
    std::function<void(std::size_t, std::size_t)> progress;
    // Called with every batch as it is read, in order: batch.axes[a] holds axis
    // a's samples beside the set-points that their periods took. It must not
    // throw: it runs inside the simulated process.
    std::function<void(const StreamBatch &batch)> on_samples;
    // Whether the run keeps every sample and set-point in its AxisRun; a long
    // job that takes the samples as they come does not.
    bool keep = true;
};

struct AxisRun {
    std::vector<std::int32_t> setpoints; // the trajectory's as streamed (AxisBatch::setpoints)
    std::vector<std::int32_t> samples;   // samples[k]: the position in the period k of the stream
    std::int32_t peak_mcurrent = 0;      // largest |command 10| seen, polled once per batch
    bool done = false;                   // command 19 after the stream
    std::int32_t frequency_hz = -1;      // command 1 on this axis's file at the end
    std::uint16_t bemf_calibrate = kBemfCalibrateDefault; // the back-EMF scale in force
};

struct ProgramRun {
    std::array<AxisRun, kAxes> axes;
    std::int32_t frequency_hz = -1; // command 1 at the end (module-wide: axis 0's file)
};

ProgramRun run_trajectory(SystemCalls &calls, const Trajectory &trajectory, const ProgramOptions &options);

} // namespace mivo::runner
