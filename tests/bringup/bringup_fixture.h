// The whole board booted for bring-up tests: a sim::System, both modules, and
// control programs that use the control library from simulated processes.
#pragma once

#include "mivo/axis.hpp"
#include "system/system.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace bringup_test {

class BoardTest : public ::testing::Test {
  protected:
    explicit BoardTest(bool fpga_configured = true);

    void load_both(); // both must load
    // Runs body as a control program until it exits; a library exception
    // thrown by the body fails the test with its message.
    void run(const std::function<void(mivo::SystemCalls &)> &body);
    void periods(unsigned n) { system.kernel.run_for(n * system.board.motor_block().period()); }
    // With the motor block's PWM recording on: the drives of one axis in the
    // order the servo periods wrote them.
    std::vector<int> drives(unsigned axis);
    std::vector<std::string> log_containing(const std::string &text) const;

    sim::System system;
};

// The error that body throws, or a failed expectation when it throws none.
mivo::AxisError expect_axis_error(const std::function<void()> &body);

} // namespace bringup_test
