#include "host_board.h"

#include "fpgac.h"
#include "regaccess_host.h"

#include <cstdio>

namespace mivo::bringup {

int run_config(sim::Bus &bus, const std::string &bit_file) {
    regaccess::host::Session session(bus);
    std::string program = "config", file = bit_file;
    char *argv[] = {program.data(), file.data(), nullptr};
    int status = ConfigMain(2, argv);
    std::fflush(stdout);
    return status;
}

// An axis's motor that tells the observer after each period.
class HostBoard::Observed : public sim::MotorModel {
  public:
    Observed(unsigned axis, std::unique_ptr<sim::DcMotor> motor, PeriodObserver observer)
        : axis_(axis), motor_(std::move(motor)), observer_(std::move(observer)) {}
    void run_period(const sim::MotorPeriod &period, sim::AxisSamples &samples) override {
        motor_->run_period(period, samples);
        observer_(axis_, period, *motor_);
    }

  private:
    unsigned axis_;
    std::unique_ptr<sim::DcMotor> motor_;
    PeriodObserver observer_;
};

namespace {

sim::SystemOptions unconfigured(std::uint32_t fpga_idcode) {
    sim::SystemOptions o;
    o.board.fpga_configured = false;
    o.board.fpga_idcode = fpga_idcode;
    return o;
}

// The module's name as rmmod takes it: its file name up to the first dot.
std::string module_name(const std::string &path) {
    std::string file = path.substr(path.find_last_of('/') + 1);
    return file.substr(0, file.find('.'));
}

} // namespace

HostBoard::HostBoard(const HostBoardOptions &options)
    : system_(std::make_unique<sim::System>(unconfigured(options.fpga_idcode))) {
    auto source = std::make_unique<sim::MotorModelSamples>();
    for (unsigned a = 0; a < kAxes; ++a) {
        auto motor = std::make_unique<sim::DcMotor>(options.motors[a]);
        motors_[a] = motor.get();
        // Without an observer the motor itself runs: no call more per period.
        if (options.on_period)
            source->set_motor(a, std::make_unique<Observed>(a, std::move(motor), options.on_period));
        else
            source->set_motor(a, std::move(motor));
    }
    system_->board.motor_block().set_sample_source(std::move(source));
    if (options.log)
        system_->kernel.set_log_listener(options.log);
}

HostBoard::~HostBoard() {
    system_->kernel.set_log_listener(nullptr);
}

int HostBoard::load_modules(const std::string &motor_module) {
    failed_module_ = "mivointerrupt";
    if (int r = system_->load_interrupt_module(); r != 0)
        return r;
    motor_module_ = module_name(motor_module);
    failed_module_ = motor_module_;
    if (int r = system_->kernel.insmod(motor_module); r != 0)
        return r;
    failed_module_.clear();
    return 0;
}

int HostBoard::unload_modules() {
    if (int r = system_->kernel.rmmod(motor_module_); r != 0)
        return r;
    return system_->kernel.rmmod("mivointerrupt");
}

} // namespace mivo::bringup
