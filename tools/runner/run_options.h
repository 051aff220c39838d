// mivo-run's options: one record with the defaults in its members, and the
// command line parsed into it.
#pragma once

#include "program.h"

#include "motor_settings.h"
#include "packets.h"

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

namespace mivo::runner {

struct Options {
    std::string bit_file;                            // main() fills in sim::sample_bit_file() when empty
    std::uint32_t fpga_idcode = fpga::kSampleIdcode; // the board's FPGA
    std::string module_dir;                          // empty: sim::module_dir()
    std::string trajectory_file;                     // empty: the built-in moves
    std::array<AxisSettings, kAxes> axes;
    double duration_s = 3.0; // of set-points; with a file 0 means the file's length
    std::uint64_t seed = 1;  // of the motors' converter noise
    double noise_lsb = 1.0;  // rms noise on every back-EMF and current sample
    bool realtime = false;   // at the board's pace instead of as fast as possible
    std::string output_dir = "mivo-run-output";
    bool plots = true;
    double settle_band = 10; // counts
    unsigned wait_interval_us = kBemfWaitMicroseconds;
    std::array<bringup::MotorSettings, kAxes> motors{}; // --motor: each axis's DC motor
    bool step_response = false;                         // the step figures and plots of every axis that steps
    // --lead: the set-points streamed this far ahead of the trajectory
    // (led_setpoint); the rows, errors and report stay against the trajectory.
    std::int64_t lead_ns = 0;
    // --accel-lead: and pre-shaped by its square times the trajectory's
    // acceleration (shaped_setpoint).
    std::int64_t accel_lead_ns = 0;
    // Keep every row and the program's samples and set-points in the JobResult
    // (tests); without, a job's memory does not grow with its length.
    bool keep_records = false;
};

enum class Parse { Continue, Done, Error };
// Done: help was printed. Error: the message went to err.
Parse parse_options(int argc, char **argv, Options &options, std::ostream &out, std::ostream &err);

} // namespace mivo::runner
