// The board runner's host side: a simulated board booted as on the bench. The
// FPGA starts unconfigured; config runs in-process on the board's bus with a
// bit file; the two modules are loaded in order, with the kernel log printed
// as it comes; a control program runs in a simulated process; the modules are
// unloaded again. A DC motor model drives each axis, and every servo period is
// recorded as the motors saw it.
#pragma once

#include "host_board.h"
#include "mivo/axis.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace mivo::runner {

// One servo period of one axis, as its motor saw it.
struct MotorRecord {
    std::uint16_t pwm_word; // in force during the period
    float current;          // mean drive current, A
    double angle;           // motor shaft at the period's end, rad
};

struct BoardOptions {
    std::uint32_t fpga_idcode = fpga::kSampleIdcode; // the board's FPGA
    std::array<sim::DcMotorParams, kAxes> motors;
    bool realtime = false;       // pace virtual time to the host's clock
    std::ostream *log = nullptr; // kernel log lines as they come (null: not printed)
};

using ControlProgram = std::function<int(SystemCalls &)>;

class BoardRun {
  public:
    explicit BoardRun(const BoardOptions &options);
    BoardRun(const BoardRun &) = delete;
    BoardRun &operator=(const BoardRun &) = delete;

    // config <bit file>, in-process on this board: its exit status. config
    // prints its one line on standard output.
    int configure(const std::string &bit_file);
    // insmod mivointerrupt, then mivomotor: 0, or the first failure's result.
    int load_modules();
    // Runs the program as a simulated process until it exits; its status. A
    // library error thrown by it is printed to err and gives 1. A program still
    // running after time_limit of virtual time is an error (std::runtime_error).
    int run(const ControlProgram &program, std::ostream &err,
            sim::Nanoseconds time_limit = 3600 * sim::kSecond);
    // rmmod mivomotor, then mivointerrupt: 0, or the first failure's result.
    int unload_modules();

    sim::System &system() { return host_.system(); }
    sim::DcMotor &motor(unsigned axis) { return host_.motor(axis); }
    const sim::DcMotor &motor(unsigned axis) const { return host_.motor(axis); }
    // records(axis)[c] is the period that ended at servo edge c + 1.
    const std::vector<MotorRecord> &records(unsigned axis) const { return records_[axis]; }
    // With a sink, each period's record goes to it as the period ends, with its
    // index c as in records(), and records() keeps none. The sink runs inside
    // the simulation: it must not throw.
    using RecordSink = std::function<void(unsigned axis, std::uint64_t c, const MotorRecord &)>;
    void set_record_sink(RecordSink sink) { sink_ = std::move(sink); }
    std::uint64_t edges() const;
    sim::Nanoseconds period() const;
    // The servo loop's counts for one radian of the axis's motor shaft, and
    // for one turn of its output shaft, at the back-EMF scale calibrate.
    double counts_per_motor_radian(unsigned axis, std::uint16_t calibrate) const;
    double counts_per_output_revolution(unsigned axis, std::uint16_t calibrate) const;

  private:
    bringup::HostBoardOptions host_options();
    void print_log_line(const std::string &line);

    BoardOptions options_;
    std::array<std::vector<MotorRecord>, kAxes> records_;
    std::array<std::uint64_t, kAxes> periods_{};
    RecordSink sink_;
    bringup::HostBoard host_; // last: its motors record into records_
};

} // namespace mivo::runner
