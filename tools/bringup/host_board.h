// The host bring-up: a simulated board started as on the bench, the one
// start-up sequence of the runner (mivo-run), the shell (mivo-sim-shell), the
// soak, the benchmarks and the tests that boot the whole board.
//
// A DC motor model drives each axis, with parameters of its own; config runs
// in-process on the board's bus with a bit file (or the FPGA is configured
// directly); the two modules are loaded in order and unloaded in reverse; the
// kernel's log lines go to a listener as they come.
#pragma once

#include "board/dc_motor.h"
#include "packets.h"
#include "system/system.h"

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace mivo::bringup {

constexpr unsigned kAxes = sim::kMotorAxes;

// config <bit file>, in-process on the bus: its exit status. config prints its
// one line on standard output (flushed before this returns).
int run_config(sim::Bus &bus, const std::string &bit_file);

// Called after each axis's motor has run a servo period.
using PeriodObserver =
    std::function<void(unsigned axis, const sim::MotorPeriod &period, const sim::DcMotor &motor)>;

struct HostBoardOptions {
    std::uint32_t fpga_idcode = fpga::kSampleIdcode;  // the board's FPGA (fpga::Devices())
    std::array<sim::DcMotorParams, kAxes> motors{};   // axis by axis
    std::function<void(const std::string &line)> log; // kernel log lines as they come (empty: none)
    PeriodObserver on_period;                         // empty: no one observes the motors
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

    // The simulation this object runs; reached also from a const one, as the
    // clock and the bus move on whatever the caller only reads.
    sim::System &system() const { return *system_; }
    sim::Board &board() const { return system_->board; }
    sim::Kernel &kernel() const { return system_->kernel; }
    sim::DcMotor &motor(unsigned axis) { return *motors_[axis]; }
    const sim::DcMotor &motor(unsigned axis) const { return *motors_[axis]; }

  private:
    class Observed;

    std::unique_ptr<sim::System> system_;
    std::array<sim::DcMotor *, kAxes> motors_{};
    std::string motor_module_ = "mivomotor"; // the name rmmod takes
    std::string failed_module_;
};

} // namespace mivo::bringup
