/*
 * Drives a simulated board from the host: config, the kernel modules and a control program all run
 * against it. The constructor builds a system whose FPGA is not configured yet and gives it one
 * motor per axis; the system owns the motors while the board keeps plain pointers to them. If
 * recording is on, a wrapper around each motor reports every period to record(), which passes it
 * to a sink or stores it. load_modules() comes before unload_modules(), which needs the name noted
 * there, and run() advances virtual time until the control program exits.
 */
#include "host_board.h"

#include "fpgac.h"
#include "libc/process_calls.h"
#include "mivo/motion.hpp"
#include "regaccess_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace mivo::bringup {

int run_config(sim::Bus &bus, const std::string &bit_file) {
    regaccess::host::Session session(bus);
    // Local copies, because argv needs writable characters that last for the whole call.
    std::string program = "config", file = bit_file;
    char *argv[] = {program.data(), file.data(), nullptr};
    int status = ConfigMain(2, argv);
    // Pushes out what config printed through stdio, so that it appears before anything the caller
    // writes afterwards.
    std::fflush(stdout);
    return status;
}

std::string dmesg_line(sim::Nanoseconds now, const std::string &line) {
    std::string text = line;
    // Drops a one-digit level prefix: "<6>ready\n" logged at 1.234567 s becomes "[    1.234567]
    // ready\n".
    if (text.size() >= 3 && text[0] == '<' && text[2] == '>')
        text.erase(0, 3);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%5llu.%06llu] ", (unsigned long long)(now / sim::kSecond),
                  (unsigned long long)(now % sim::kSecond / sim::kMicrosecond));
    return stamp + text + '\n';
}

// An axis's motor that the board records after each period.
class HostBoard::Recorded : public sim::MotorModel {
  public:
    Recorded(HostBoard &board, unsigned axis, std::unique_ptr<sim::DcMotor> motor)
        : board_(board), axis_(axis), motor_(std::move(motor)) {}
    void run_period(const sim::MotorPeriod &period, sim::AxisSamples &samples) override {
        // The motor runs first, so the record holds its current and angle at the end of the
        // period.
        motor_->run_period(period, samples);
        board_.record(axis_, period, *motor_);
    }

  private:
    HostBoard &board_;
    unsigned axis_;
    std::unique_ptr<sim::DcMotor> motor_;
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
    // Without a slash find_last_of() gives npos, and npos + 1 is 0, so the whole string is kept.
    // "/tmp/motor.ko" yields "motor".
    std::string file = path.substr(path.find_last_of('/') + 1);
    return file.substr(0, file.find('.'));
}

} // namespace

HostBoard::HostBoard(const HostBoardOptions &options)
    : realtime_(options.realtime), system_(std::make_unique<sim::System>(unconfigured(options.fpga_idcode))) {
    auto source = std::make_unique<sim::MotorModelSamples>();
    for (unsigned a = 0; a < kAxes; ++a) {
        auto motor = std::make_unique<sim::DcMotor>(options.motors[a]);
        // Taken before ownership moves on; the motor itself stays where it is, so the pointer
        // remains good while the system lives.
        motors_[a] = motor.get();
        // Unrecorded, the motor itself runs: no call more per period.
        if (options.record_motors)
            source->set_motor(a, std::make_unique<Recorded>(*this, a, std::move(motor)));
        else
            source->set_motor(a, std::move(motor));
    }
    system_->board.motor_block().set_sample_source(std::move(source));
    if (options.log)
        system_->kernel.set_log_listener(
            [this, log = options.log](const std::string &line) { log(system_->board.clock().now(), line); });
}

HostBoard::~HostBoard() {
    // The listener holds a pointer to this board, so it is removed before the members are
    // destroyed and a late log line cannot reach it.
    system_->kernel.set_log_listener(nullptr);
}

void HostBoard::record(unsigned axis, const sim::MotorPeriod &period, const sim::DcMotor &motor) {
    MotorRecord record{period.pwm_word, float(motor.drive_current()), motor.angle()};
    // The number passed on is the axis's count before this period. With a sink set, nothing is
    // added to records_.
    std::uint64_t c = periods_[axis]++;
    if (sink_)
        sink_(axis, c, record);
    else
        records_[axis].push_back(record);
}

double HostBoard::counts_per_motor_radian(unsigned axis, std::uint16_t calibrate) const {
    return motor(axis).bemf_sum_per_radian(period()) * counts_per_bemf_sum(calibrate);
}

// One output turn is gear_ratio motor turns of 2 pi radians: 2 counts per radian and a ratio of 10
// give about 125.7.
double HostBoard::counts_per_output_revolution(unsigned axis, std::uint16_t calibrate) const {
    return counts_per_motor_radian(axis, calibrate) * 2.0 * std::numbers::pi *
           motor(axis).params().gear_ratio;
}

int HostBoard::load_modules(const std::string &motor_module) {
    // Set before each attempt and cleared only after both succeed, so that after an error it names
    // the module that did not load.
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
    // The reverse of the loading order; if the motor module will not go, the interrupt module
    // stays loaded too.
    if (int r = system_->kernel.rmmod(motor_module_); r != 0)
        return r;
    return system_->kernel.rmmod("mivointerrupt");
}

int HostBoard::run(const ControlProgram &program, std::ostream &err, sim::Nanoseconds time_limit) {
    sim::Kernel &kernel = system_->kernel;
    sim::Clock &clock = system_->board.clock();
    int status = 0;
    // An AxisError becomes a message and status 1; otherwise the program's own return value is the
    // status.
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
    const sim::Nanoseconds limit = clock.now() + time_limit;
    auto stuck = [] { return std::runtime_error("the control program did not finish in its time limit"); };
    if (!realtime_) {
        if (!kernel.run_until(exited, limit))
            throw stuck();
        return status;
    }
    // Real time: virtual time goes forward in slices and waits for the host's clock.
    using Host = std::chrono::steady_clock;
    const sim::Nanoseconds slice = 10 * sim::kMillisecond;
    const sim::Nanoseconds virtual_start = clock.now();
    const Host::time_point host_start = Host::now();
    for (;;) {
        // The last slice is cut short so that virtual time does not pass the limit.
        sim::Nanoseconds deadline = std::min(clock.now() + slice, limit);
        if (kernel.run_until(exited, deadline))
            break;
        if (clock.now() >= limit)
            throw stuck();
        // Waits for a moment counted from the start, not for a fixed time, so delays do not add
        // up: the third slice ends 30 ms after the start even if the second ran late.
        std::this_thread::sleep_until(host_start + std::chrono::nanoseconds(deadline - virtual_start));
    }
    return status;
}

} // namespace mivo::bringup
