/*
 * Ties the simulated board to the runner: the constructor hands it the options and two callbacks,
 * through which log lines are printed and each motor period is stored or passed to the sink.
 * Configuring and module loading go straight to the host board, while run spawns the control
 * program as a simulated process and advances virtual time until it exits, freely or paced to the
 * host's clock.
 */
#include "board_run.h"

#include "libc/process_calls.h"
#include "mivo/motion.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace mivo::runner {

// host_options reads options_, so that member must stay declared before host_.
BoardRun::BoardRun(const BoardOptions &options) : options_(options), host_(host_options()) {}

bringup::HostBoardOptions BoardRun::host_options() {
    bringup::HostBoardOptions o;
    o.fpga_idcode = options_.fpga_idcode;
    o.motors = options_.motors;
    o.log = [this](const std::string &line) { print_log_line(line); };
    o.on_period = [this](unsigned axis, const sim::MotorPeriod &period, const sim::DcMotor &motor) {
        MotorRecord record{period.pwm_word, float(motor.drive_current()), motor.angle()};
        // Counted with or without a sink, so c is the period's index from 0 either way.
        std::uint64_t c = periods_[axis]++;
        if (sink_)
            sink_(axis, c, record);
        else
            records_[axis].push_back(record);
    };
    return o;
}

std::uint64_t BoardRun::edges() const {
    return host_.board().motor_block().edges();
}

sim::Nanoseconds BoardRun::period() const {
    return host_.board().motor_block().period();
}

double BoardRun::counts_per_motor_radian(unsigned axis, std::uint16_t calibrate) const {
    return motor(axis).bemf_sum_per_radian(period()) * counts_per_bemf_sum(calibrate);
}

double BoardRun::counts_per_output_revolution(unsigned axis, std::uint16_t calibrate) const {
    return counts_per_motor_radian(axis, calibrate) * 2.0 * std::numbers::pi *
           motor(axis).params().gear_ratio;
}

void BoardRun::print_log_line(const std::string &line) {
    if (!options_.log)
        return;
    // As dmesg shows it: the board's time, then the text without its level.
    std::string text = line;
    // "<6>text" becomes "text"; only a level of one character is cut.
    if (text.size() >= 3 && text[0] == '<' && text[2] == '>')
        text.erase(0, 3);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    sim::Nanoseconds now = host_.board().clock().now();
    char stamp[32];
    // 1234567890 ns gives 1.234567: what is below a microsecond is cut, not rounded.
    std::snprintf(stamp, sizeof stamp, "[%5llu.%06llu] ", (unsigned long long)(now / sim::kSecond),
                  (unsigned long long)(now % sim::kSecond / sim::kMicrosecond));
    *options_.log << stamp << text << '\n' << std::flush;
}

int BoardRun::configure(const std::string &bit_file) {
    return host_.configure(bit_file);
}

int BoardRun::load_modules() {
    return host_.load_modules();
}

int BoardRun::unload_modules() {
    return host_.unload_modules();
}

int BoardRun::run(const ControlProgram &program, std::ostream &err, sim::Nanoseconds time_limit) {
    sim::Kernel &kernel = host_.kernel();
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
    // Counted from now, so time spent on earlier steps does not use up the limit.
    const sim::Nanoseconds limit = host_.board().clock().now() + time_limit;
    auto stuck = [] { return std::runtime_error("the control program did not finish in its time limit"); };
    if (!options_.realtime) {
        if (!kernel.run_until(exited, limit))
            throw stuck();
        return status;
    }
    // Real time: virtual time goes forward in slices and waits for the host's clock.
    using Host = std::chrono::steady_clock;
    const sim::Nanoseconds slice = 10 * sim::kMillisecond;
    const sim::Nanoseconds virtual_start = host_.board().clock().now();
    const Host::time_point host_start = Host::now();
    for (;;) {
        sim::Nanoseconds deadline = std::min(host_.board().clock().now() + slice, limit);
        if (kernel.run_until(exited, deadline))
            break;
        // Checked after the slice, so a program that exits in the last one, cut short at limit,
        // still counts as finished.
        if (host_.board().clock().now() >= limit)
            throw stuck();
        // The wait is reckoned from the start, so oversleeping does not add up: a deadline 30 ms
        // past virtual_start waits for 30 ms past host_start. A host that has fallen behind does
        // not sleep until it has caught up.
        std::this_thread::sleep_until(host_start + std::chrono::nanoseconds(deadline - virtual_start));
    }
    return status;
}

} // namespace mivo::runner
