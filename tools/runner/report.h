// What the built-in program's run shows: rows per axis and period (set-point,
// sample, the PID's drive and the motor's current), the per-axis report and
// the CSV files (the plots: plots.h).
#pragma once

#include "host_board.h"
#include "program.h"
#include "trajectory.h"

#include "mivo/motion.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mivo::runner {

struct Row {
    double time_s;             // since the first set-point
    std::int32_t setpoint;     // counts, the trajectory's: what the module took without a lead
    std::int32_t position;     // the sample read
    std::int32_t error;        // setpoint - position: as the loop saw it without a lead
    int pwm;                   // the drive the loop computed in this period, -255 to 255
    double current_a;          // the motor's mean drive current in the period that ended here
    double true_position;      // the shaft's angle in counts at the period's end
    std::int32_t streamed = 0; // the set-point the module took in the period (with a lead, ahead of setpoint)
};

// Joins one axis's periods as the program's stream hands them on (sample and
// set-points) with its motor's records as both come in, and hands each row on
// as soon as it is whole, so that a long job keeps only the rows in flight.
// Sample j came from the servo period at edge first_edge + 1 + j, which
// integrated record first_edge + j; its drive ran in the next record. Nothing
// here throws once started: it runs inside the simulation.
class AxisJoin {
  public:
    using Sink = std::function<void(const Row &)>;
    AxisJoin(double period_s, double counts_per_radian, Sink sink)
        : period_s_(period_s), per_radian_(counts_per_radian), sink_(std::move(sink)) {}
    // first_edge: the motor block's edge count when the program's
    // on_stream_start ran.
    void start(std::uint64_t first_edge);
    // The record of the period that ended at servo edge c + 1; c counts up by one.
    void record(std::uint64_t c, const bringup::MotorRecord &r);
    // The axis's part of the stream's next batch: batches come in order.
    void periods(const AxisBatch &batch);
    // The rows still waiting, with what their records give (none after the run's end).
    void finish();

  private:
    void emit_ready(bool all);
    const bringup::MotorRecord *record_at(std::uint64_t c) const;

    struct Period {
        std::int32_t setpoint, streamed, sample;
    };

    double period_s_;
    double per_radian_;
    Sink sink_;
    std::optional<std::uint64_t> first_edge_;
    std::deque<bringup::MotorRecord> records_; // from record first_record_ on
    std::uint64_t first_record_ = 0;
    std::deque<Period> waiting_; // from row next_row_ on
    std::size_t next_row_ = 0;
};

struct AxisReport {
    std::string name;
    double rms_error = 0;       // counts
    std::int64_t max_error = 0; // largest |error|, counts: 2^31 for an error of -2^31
    std::int32_t final_error = 0;
    double settling_s = -1; // after the last change of set-point; -1: not settled
    double peak_current_a = 0;
    std::int32_t frequency_hz = -1; // measured servo frequency, command 1
};

// The report of an axis's rows, taken one at a time. settle_band: |error| in
// counts within which the axis counts as settled.
class RowAnalysis {
  public:
    RowAnalysis(double period_s, double settle_band) : period_s_(period_s), band_(settle_band) {}
    void add(const Row &r);
    AxisReport report() const;

  private:
    double period_s_, band_;
    FollowingError error_;
    double peak_current_a_ = 0;
    std::int32_t last_setpoint_ = 0;
    std::size_t last_change_ = 0;  // row of the last change of set-point
    std::size_t settled_from_ = 0; // the row after the last one outside the band
};
AxisReport analyse(const std::vector<Row> &rows, double period_s, double settle_band);

std::string format_report(const std::array<AxisReport, kAxes> &axes, double duration_s,
                          double counts_per_revolution);

// Header: time_s,setpoint,position,error,pwm,current_a,true_position, and with
// streamed a last column, streamed.
void write_csv(const std::string &path, const std::vector<Row> &rows, bool streamed = false);
// The same file row by row: the rows as printf's "%.6f,%d,%d,%d,%d,%.4f,%.2f"
// (and ",%d" with streamed) writes them (the same digits, made without printf), formatted as they come
// into a buffer of 64 KiB that is written whenever it is nearly full (on the
// run's own thread: threads of the files' own made the job slower). Only the
// constructor (the file cannot be made) and finish (a write failed) throw.
class CsvFile {
  public:
    explicit CsvFile(const std::string &path, bool streamed = false);
    // A file not finished: the rows it was given are written.
    ~CsvFile();
    CsvFile(const CsvFile &) = delete;
    CsvFile &operator=(const CsvFile &) = delete;

    void row(const Row &r);
    // Every row written and the file closed.
    void finish();

  private:
    // Eight fields of at most 330 characters each (a double's fixed form) and
    // their separators.
    static constexpr std::size_t kLongestRow = 8 * 331;

    void room(std::size_t n) {
        if (std::size_t(text_.data() + text_.size() - end_) < n)
            flush();
    }
    void flush();
    void fixed(double v, int precision); // precision 0 to 6
    void integer(int v);

    std::string path_;
    bool streamed_;
    std::ofstream out_;
    int write_error_ = 0; // errno of the first failed write
    std::vector<char> text_ = std::vector<char>(std::size_t(1) << 16);
    char *end_ = text_.data();
};
// Rows read back from such a file (tests); streamed is the set-point where the
// file has no such column.
std::vector<Row> read_csv(const std::string &path);

} // namespace mivo::runner
