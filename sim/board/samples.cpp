/*
 * Supplies the motor samples for each period, either from a queue of prepared periods or from one
 * model per axis. The scripted source's push methods build whole periods that next_period hands
 * out in the order queued. The model source runs its motors afresh at each call.
 */
#include "samples.h"

#include <stdexcept>
#include <string>

namespace sim {

void ScriptedSamples::push_uniform(const std::array<std::int16_t, kMotorAxes> &bemf,
                                   const std::array<std::int16_t, kMotorAxes> &current) {
    PeriodSamples period;
    for (unsigned axis = 0; axis < kMotorAxes; ++axis) {
        period[axis].bemf.fill(bemf[axis]);
        period[axis].current.fill(current[axis]);
    }
    push(period);
}

void ScriptedSamples::push_sums(const std::array<std::int32_t, kMotorAxes> &bemf,
                                const std::array<std::int32_t, kMotorAxes> &current) {
    // Division truncates toward zero and the last sample takes the remainder: 35 gives fifteen 2s
    // and a 5, -35 fifteen -2s and a -5. The sum is exact only while both values fit in 16 bits.
    auto spread = [](std::int32_t sum, std::array<std::int16_t, kSamplesPerPeriod> &samples) {
        std::int32_t each = sum / std::int32_t(kSamplesPerPeriod);
        samples.fill(std::int16_t(each));
        samples.back() = std::int16_t(sum - std::int32_t(kSamplesPerPeriod - 1) * each);
    };
    PeriodSamples period{};
    for (unsigned axis = 0; axis < kMotorAxes; ++axis) {
        spread(bemf[axis], period[axis].bemf);
        spread(current[axis], period[axis].current);
    }
    push(period);
}

PeriodSamples ScriptedSamples::next_period(const PeriodInputs &) {
    if (queue_.empty()) {
        ++dry_periods_;
        return PeriodSamples{};
    }
    PeriodSamples period = queue_.front();
    queue_.pop_front();
    return period;
}

// Takes ownership; a model already on the axis is destroyed, so pointers from motor() to it become
// invalid.
void MotorModelSamples::set_motor(unsigned axis, std::unique_ptr<MotorModel> motor) {
    if (axis >= kMotorAxes)
        throw std::out_of_range("motor axis " + std::to_string(axis) + " is not 0 to 3");
    motors_[axis] = std::move(motor);
}

MotorModel *MotorModelSamples::motor(unsigned axis) const {
    return motors_.at(axis).get();
}

PeriodSamples MotorModelSamples::next_period(const PeriodInputs &inputs) {
    // The member initialisers of AxisSamples zero this array, which is what an axis without a
    // model returns.
    PeriodSamples period;
    for (unsigned axis = 0; axis < kMotorAxes; ++axis) {
        if (motors_[axis])
            motors_[axis]->run_period({inputs.pwm_words[axis], inputs.wait_interval, inputs.period},
                                      period[axis]);
    }
    return period;
}

} // namespace sim
