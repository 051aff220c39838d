// mivo-run: the main job on the host. Boots the simulated board, configures the
// FPGA with config and a bit file, loads mivointerrupt and mivomotor, runs a
// control program (the built-in trajectory program, or one's own), unloads, and
// for the built-in program prints the tracking report and writes the CSV files
// and plots.
#pragma once

#include "host_board.h"
#include "program.h"
#include "row.h"
#include "row_analysis.h"
#include "run_options.h"
#include "step_report.h"

#include <array>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace mivo::runner {

// The progress line of a long run: "simulated X s of Y s (P%)" on one line of
// err, at most once an interval of host time, and once more at 100% when it
// was shown at all; the destructor ends the line.
class ProgressLine {
  public:
    ProgressLine(std::ostream &err, double rate_hz,
                 std::chrono::milliseconds interval = std::chrono::seconds(1));
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;
    void operator()(std::size_t done, std::size_t total); // set-points done of total

  private:
    std::ostream &err_;
    double rate_hz_;
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    bool shown_ = false;
};

struct JobResult {
    ProgramRun program;                       // samples and set-points with keep_records only
    std::array<std::vector<Row>, kAxes> rows; // with keep_records only
    std::array<AxisReport, kAxes> reports;
    std::vector<StepReport> steps; // with step_response: the axes whose set-points make one step
    std::string report;            // as printed
};

// The whole job with the built-in program; the board's lines and the report go
// to out, progress and errors to err. Throws std::runtime_error on a failed
// step, naming it.
JobResult run_job(const Options &options, std::ostream &out, std::ostream &err);

// Bring-up, one's own program, unloading: its exit status. The runner's options
// (bit file, seed, noise, real time) apply; the trajectory options do not.
int run_program(const Options &options, const bringup::ControlProgram &program, std::ostream &out,
                std::ostream &err);

// A main() for mivo-run and for one's own programs built against the runner:
// with a program, runs it instead of the built-in one.
int main(int argc, char **argv, const bringup::ControlProgram &program = {});

} // namespace mivo::runner
