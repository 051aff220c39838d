// The soak: the main job's four-axis run for a long stretch of board time.
//
// The board boots unconfigured; config configures it from the sample bit file;
// mivointerrupt and the probe build of mivomotor are loaded; a DC motor with
// converter noise drives each axis. Four control processes, one per axis, run
// smooth moves through the control library, session after session, and now
// and then close and reopen their axis. Each has a thread that, at random
// moments, flushes or stops its axis, holds or releases it, changes one of the
// two shared queue thresholds, or reads a vector command. A quarter of the
// servo timer's edges come early, at a random interrupt point of whatever
// runs, so that the servo period also meets the inside of every call.
//
// Checked throughout:
//   - at every servo timer edge: exactly one servo period ran since the last
//     edge, and it moved each axis's accumulator by the back-EMF sum latched
//     for it; the motor module's invariants hold (position is the accumulator
//     >> 11, whole records in FIFOs within 0 and 256 bytes, the read queue
//     within its threshold);
//   - every sample read is the position of its servo period, in order, none
//     twice (gaps only where the queue bound dropped the oldest);
//   - each vector getter's four values come from one servo period;
//   - after each undisturbed move, the axis settles near its last set-point,
//     and no position ever runs away;
//   - at each reopen, the kernel holds exactly the blocks of the modules and of
//     the open axes' queues; at the end nothing is left at all.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace mivo::rel {

struct SoakOptions {
    double hours = 1.0;               // of board time
    std::uint64_t seed = 1;           // of the random actions and the motors' noise
    std::ostream *progress = nullptr; // a line now and then, if set
    bool jitter = true;               // bring a quarter of the timer edges forward to a random point
};

struct SoakResult {
    double board_hours = 0;
    std::uint64_t periods = 0;
    std::uint64_t samples_checked = 0, samples_dropped = 0;
    std::uint64_t setpoints_written = 0, moves = 0, settled_moves = 0;
    std::uint64_t reopens = 0, flushes = 0, stops = 0, holds = 0, threshold_changes = 0, vector_reads = 0;
    std::uint64_t edges_checked = 0, early_edges = 0, missed_periods = 0;
    double worst_settle_error = 0; // counts, of the undisturbed moves
    std::uint64_t leaks = 0;       // blocks or resources left over, at reopens and at the end
    std::vector<std::string> broken;

    std::string figures() const;
};

SoakResult run_soak(const SoakOptions &options);

} // namespace mivo::rel
