/*
 * Runs test bodies as simulated processes and turns what they throw, and what the board and kernel
 * recorded, into values gtest can check. The interrupt module goes in first, because the motor
 * module is refused without it. Control programs then run against the booted system, and the
 * filters read its PWM record and log.
 */
#include "bringup_fixture.h"

#include "libc/process_calls.h"

namespace bringup_test {

namespace {

sim::SystemOptions options(bool fpga_configured) {
    sim::SystemOptions o;
    o.board.fpga_configured = fpga_configured;
    return o;
}

} // namespace

BoardTest::BoardTest(bool fpga_configured) : system(options(fpga_configured)) {}

void BoardTest::load_both() {
    ASSERT_EQ(system.load_interrupt_module(), 0);
    ASSERT_EQ(system.load_motor_module(), 0);
}

void BoardTest::run(const std::function<void(mivo::SystemCalls &)> &body) {
    std::string failure;
    system.kernel.run_process("control", [&](sim::Process &p) {
        mivo::host::ProcessCalls calls(p);
        try {
            body(calls);
        } catch (const mivo::AxisError &e) {
            // Only the text outlives the process; the check follows once run_process has returned.
            failure = e.what();
        }
    });
    EXPECT_EQ(failure, "") << "the control program threw";
}

std::vector<int> BoardTest::drives(unsigned axis) {
    std::vector<int> found;
    for (const sim::PwmWrite &w : system.board.motor_block().pwm_writes())
        if (w.axis == axis)
            found.push_back(sim::PwmWord{w.word}.drive());
    return found;
}

std::vector<std::string> BoardTest::log_containing(const std::string &text) const {
    std::vector<std::string> lines;
    for (const std::string &line : system.kernel.dmesg()) {
        if (line.find(text) != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

mivo::AxisError expect_axis_error(const std::function<void()> &body) {
    try {
        body();
    } catch (const mivo::AxisError &e) {
        return e;
    }
    ADD_FAILURE() << "no AxisError was thrown";
    // ADD_FAILURE does not leave the function, so a placeholder error is still returned.
    return mivo::AxisError(0, "none");
}

} // namespace bringup_test
