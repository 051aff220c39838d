// One servo period of one axis as the built-in program's run shows it: what
// the joins make (axis_join.h) and the analyses, the CSV files and the step
// watches take.
#pragma once

#include <cstdint>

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

} // namespace mivo::runner
