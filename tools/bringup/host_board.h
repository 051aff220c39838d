// The host bring-up: a simulated board started as on the bench, the one
// start-up sequence of the runner (mivo-run), the shell (mivo-sim-shell), the
// scope, the soak, the benchmarks and the tests that boot the whole board.
//
// A DC motor model drives each axis, with parameters of its own; config runs
// in-process on the board's bus with a bit file (or the FPGA is configured
// directly); the two modules are loaded in order and unloaded in reverse; the
// kernel's log lines go to a listener as they come; a control program runs in
// a simulated process, as fast as the host can or at the board's pace; and on
// request every servo period is recorded as the motors saw it.
#pragma once

#include "board/dc_motor.h"
#include "packets.h"
#include "system/system.h"

#include "mivo/axis.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace mivo::bringup {

constexpr unsigned kAxes = sim::kMotorAxes;

// config <bit file>, in-process on the bus: its exit status. config prints its
// one line on standard output (flushed before this returns).
int run_config(sim::Bus &bus, const std::string &bit_file);

// A kernel log line as dmesg prints it: the board's time, then the text
// without its level, and a newline.
std::string dmesg_line(sim::Nanoseconds now, const std::string &line);

// One servo period of one axis, as its motor saw it.
struct MotorRecord {
    std::uint16_t pwm_word; // in force during the period
    float current;          // mean drive current, A
    double angle;           // motor shaft at the period's end, rad
};

using ControlProgram = std::function<int(SystemCalls &)>;

struct HostBoardOptions {
    std::uint32_t fpga_idcode = fpga::kSampleIdcode; // the board's FPGA (fpga::Devices())
    std::array<sim::DcMotorParams, kAxes> motors{};  // axis by axis
    // Kernel log lines as they come, at the board's time now (empty: none).
    std::function<void(sim::Nanoseconds now, const std::string &line)> log;
    // Every servo period of every motor recorded (records(), set_record_sink);
    // without, the motors run with no call more per period.
    bool record_motors = false;
    bool realtime = false; // run() paces virtual time to the host's clock
};

class HostBoard {
  public:
    explicit HostBoard(const HostBoardOptions &options = {});
    ~HostBoard();
    HostBoard(const HostBoard &) = delete;
    HostBoard &operator=(const HostBoard &) = delete;

    // config <bit file> on this board (run_config).
    int configure(const std::string &bit_file) { return run_config(system_->board.bus(), bit_file); }
    // The FPGA configured at once, without config.
    void configure_directly() { system_->board.fpga().configure_directly(); }
    // insmod mivointerrupt, then the motor module (mivomotor, or another build
    // of it, such as a test's probe module): 0, or the first failure's result,
    // with failed_module() naming that module.
    int load_modules(const std::string &motor_module = sim::System::module_path("mivomotor"));
    const std::string &failed_module() const { return failed_module_; }
    // rmmod of the motor module, then of mivointerrupt: 0, or the first failure's result.
    int unload_modules();

    // Runs the program as a simulated process until it exits; its status. A
    // library error thrown by it is printed to err and gives 1. A program still
    // running after time_limit of virtual time is an error (std::runtime_error).
    int run(const ControlProgram &program, std::ostream &err,
            sim::Nanoseconds time_limit = 3600 * sim::kSecond);

    // The simulation this object runs; reached also from a const one, as the
    // clock and the bus move on whatever the caller only reads.
    sim::System &system() const { return *system_; }
    sim::Board &board() const { return system_->board; }
    sim::Kernel &kernel() const { return system_->kernel; }
    sim::DcMotor &motor(unsigned axis) { return *motors_[axis]; }
    const sim::DcMotor &motor(unsigned axis) const { return *motors_[axis]; }
    std::uint64_t edges() const { return board().motor_block().edges(); }
    sim::Nanoseconds period() const { return board().motor_block().period(); }
    // The servo loop's counts for one radian of the axis's motor shaft, and
    // for one turn of its output shaft, at the back-EMF scale calibrate.
    double counts_per_motor_radian(unsigned axis, std::uint16_t calibrate) const;
    double counts_per_output_revolution(unsigned axis, std::uint16_t calibrate) const;

    // With record_motors: records(axis)[c] is the period that ended at servo
    // edge c + 1. With a sink, each period's record goes to it as the period
    // ends, with its index c as in records(), and records() keeps none. The
    // sink runs inside the simulation: it must not throw.
    const std::vector<MotorRecord> &records(unsigned axis) const { return records_[axis]; }
    using RecordSink = std::function<void(unsigned axis, std::uint64_t c, const MotorRecord &)>;
    void set_record_sink(RecordSink sink) { sink_ = std::move(sink); }

  private:
    class Recorded;

    void record(unsigned axis, const sim::MotorPeriod &period, const sim::DcMotor &motor);

    bool realtime_;
    std::array<std::vector<MotorRecord>, kAxes> records_;
    std::array<std::uint64_t, kAxes> periods_{};
    RecordSink sink_;
    std::unique_ptr<sim::System> system_; // after the records: its motors record into them
    std::array<sim::DcMotor *, kAxes> motors_{};
    std::string motor_module_ = "mivomotor"; // the name rmmod takes
    std::string failed_module_;
};

} // namespace mivo::bringup
