#include "board_run.h"

#include "fpgac.h"
#include "host/process_calls.h"
#include "regaccess_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace mivo::runner {

// Runs the axis's motor and records what it saw, period by period.
class BoardRun::Recorder : public sim::MotorModel {
  public:
    Recorder(std::unique_ptr<sim::DcMotor> motor, std::vector<MotorRecord> &records)
        : motor_(std::move(motor)), records_(records) {}
    void run_period(const sim::MotorPeriod &period, sim::AxisSamples &samples) override {
        motor_->run_period(period, samples);
        records_.push_back({period.pwm_word, float(motor_->drive_current()), motor_->angle()});
    }
    sim::DcMotor &motor() { return *motor_; }

  private:
    std::unique_ptr<sim::DcMotor> motor_;
    std::vector<MotorRecord> &records_;
};

namespace {

sim::SystemOptions unconfigured() {
    sim::SystemOptions o;
    o.board.fpga_configured = false;
    return o;
}

} // namespace

BoardRun::BoardRun(const BoardOptions &options)
    : options_(options), system_(std::make_unique<sim::System>(unconfigured())) {
    auto source = std::make_unique<sim::MotorModelSamples>();
    for (unsigned a = 0; a < kAxes; ++a) {
        auto recorder =
            std::make_unique<Recorder>(std::make_unique<sim::DcMotor>(options.motors[a]), records_[a]);
        motors_[a] = &recorder->motor();
        source->set_motor(a, std::move(recorder));
    }
    system_->board.motor_block().set_sample_source(std::move(source));
    system_->kernel.set_log_listener([this](const std::string &line) { print_log_line(line); });
}

BoardRun::~BoardRun() {
    system_->kernel.set_log_listener(nullptr);
}

std::uint64_t BoardRun::edges() const {
    return system_->board.motor_block().edges();
}

sim::Nanoseconds BoardRun::period() const {
    return system_->board.motor_block().period();
}

void BoardRun::print_log_line(const std::string &line) {
    if (!options_.log)
        return;
    // As dmesg shows it: the board's time, then the text without its level.
    std::string text = line;
    if (text.size() >= 3 && text[0] == '<' && text[2] == '>')
        text.erase(0, 3);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    sim::Nanoseconds now = system_->board.clock().now();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%5llu.%06llu] ", (unsigned long long)(now / sim::kSecond),
                  (unsigned long long)(now % sim::kSecond / sim::kMicrosecond));
    *options_.log << stamp << text << '\n' << std::flush;
}

int BoardRun::configure(const std::string &bit_file) {
    regaccess::host::Session session(system_->board.bus());
    std::string program = "config";
    std::string file = bit_file;
    char *argv[] = {program.data(), file.data(), nullptr};
    int status = ConfigMain(2, argv);
    std::fflush(stdout);
    return status;
}

int BoardRun::load_modules() {
    int r = system_->load_interrupt_module();
    if (r != 0)
        return r;
    return system_->load_motor_module();
}

int BoardRun::unload_modules() {
    int r = system_->kernel.rmmod("mivomotor");
    if (r != 0)
        return r;
    return system_->kernel.rmmod("mivointerrupt");
}

int BoardRun::run(const ControlProgram &program, std::ostream &err, sim::Nanoseconds time_limit) {
    sim::Kernel &kernel = system_->kernel;
    int status = 0;
    sim::Pid pid = kernel.spawn("control", [&](sim::Process &p) {
        host::ProcessCalls calls(p);
        try {
            status = program(calls);
        } catch (const AxisError &e) {
            err << "control program: " << e.what() << '\n';
            status = 1;
        }
    });
    sim::Process *process = kernel.process(pid);
    auto exited = [process] { return process->exited(); };
    const sim::Nanoseconds limit = system_->board.clock().now() + time_limit;
    auto stuck = [] { return std::runtime_error("the control program did not finish in its time limit"); };
    if (!options_.realtime) {
        if (!kernel.run_until(exited, limit))
            throw stuck();
        return status;
    }
    // Real time: virtual time goes forward in slices and waits for the host's clock.
    using Host = std::chrono::steady_clock;
    const sim::Nanoseconds slice = 10 * sim::kMillisecond;
    const sim::Nanoseconds virtual_start = system_->board.clock().now();
    const Host::time_point host_start = Host::now();
    for (;;) {
        sim::Nanoseconds deadline = std::min(system_->board.clock().now() + slice, limit);
        if (kernel.run_until(exited, deadline))
            break;
        if (system_->board.clock().now() >= limit)
            throw stuck();
        std::this_thread::sleep_until(host_start + std::chrono::nanoseconds(deadline - virtual_start));
    }
    return status;
}

} // namespace mivo::runner
