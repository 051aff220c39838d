// What the built-in program's run shows: rows per axis and period (set-point,
// sample, the PID's drive and the motor's current), the per-axis report, the
// CSV files and the plots.
#pragma once

#include "board_run.h"
#include "program.h"
#include "trajectory.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace mivo::runner {

struct Row {
    double time_s;         // since the first set-point
    std::int32_t setpoint; // counts
    std::int32_t position; // the sample read
    std::int32_t error;    // setpoint - position, as the loop saw it
    int pwm;               // the drive the loop computed in this period, -255 to 255
    double current_a;      // the motor's mean drive current in the period that ended here
    double true_position;  // the shaft's angle in counts at the period's end
};

// Joins the program's streams with the motors' records. first_edge is the
// motor block's edge count when the program's on_stream_start ran.
std::vector<Row> axis_rows(const AxisRun &run, const BoardRun &board, unsigned axis,
                           std::uint64_t first_edge);

struct AxisReport {
    std::string name;
    double rms_error = 0;       // counts
    std::int32_t max_error = 0; // largest |error|, counts
    std::int32_t final_error = 0;
    double settling_s = -1; // after the last change of set-point; -1: not settled
    double peak_current_a = 0;
    std::int32_t frequency_hz = -1; // measured servo frequency, command 1
};

// settle_band: |error| in counts within which the axis counts as settled.
AxisReport analyse(const std::vector<Row> &rows, double period_s, double settle_band);

std::string format_report(const std::array<AxisReport, kAxes> &axes, double duration_s,
                          double counts_per_revolution);

// Header: time_s,setpoint,position,error,pwm,current_a,true_position
void write_csv(const std::string &path, const std::vector<Row> &rows);
// Rows read back from such a file (tests).
std::vector<Row> read_csv(const std::string &path);

// A PNG of one axis (set-point and position above, PWM below) from its CSV,
// drawn by gnuplot through a pipe. Throws std::runtime_error when gnuplot fails.
void plot_axis(const std::string &csv, const std::string &png, const std::string &title);

} // namespace mivo::runner
