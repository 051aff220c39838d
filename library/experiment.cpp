#include "experiment.h"

#include <cerrno>
#include <cstdlib>
#include <span>
#include <string>

namespace mivo::experiment {

Guard::~Guard() {
    try {
        finish();
    } catch (const AxisError &) {
        // The experiment's own error, if any, is the one to report.
    }
}

void Guard::finish() {
    if (done_)
        return;
    done_ = true;
    // Released first, so that no period drives the axis after the stop.
    axis_.set_hold(false);
    axis_.stop();
    if (options_.restore) {
        axis_.set_gains(options_.restore->gains);
        axis_.set_max_integral(options_.restore->max_integral);
    }
    axis_.set_read_queue_size(kDefaultReadQueueBytes);
}

Watch::Watch(Axis &axis, const ExperimentOptions &options, std::int32_t start)
    : axis_(axis), options_(options), start_(start) {}

void Watch::interrupted() const {
    throw TuneError(TuneError::Kind::Interrupted, "interrupted on " + axis_.path());
}

void Watch::align() {
    // With a threshold of one record the queue keeps only the newest sample:
    // the first read takes it (or waits), the second must wait for a period.
    axis_.set_read_queue_size(MIVO_MOTOR_RECORD_BYTES);
    next();
    next();
    axis_.set_read_queue_size(kExperimentReadQueueBytes);
}

std::int32_t Watch::rest(double period_s) {
    // Slow enough: at most a count a period for 10 ms. A load that turns the
    // shaft against its friction with the drive off never gets there.
    constexpr double kSlow_s = 0.01, kMost_s = 3.0;
    const std::size_t slow = std::size_t(kSlow_s / period_s) + 1, most = std::size_t(kMost_s / period_s);
    std::int32_t last = next();
    std::size_t count = 0;
    for (std::size_t k = 0; k < most; ++k) {
        std::int32_t x = next();
        count = std::llabs(std::int64_t(x) - last) <= 1 ? count + 1 : 0;
        last = x;
        if (count == slow)
            return x;
    }
    throw TuneError(TuneError::Kind::Failed,
                    "the axis did not come to rest within " + std::to_string(int(kMost_s)) +
                        " s with the drive off (a load that turns it against its friction?)");
}

std::int32_t Watch::next() {
    if (options_.interrupted && options_.interrupted())
        interrupted();
    std::int32_t sample = 0;
    try {
        axis_.read_samples(std::span<std::int32_t>(&sample, 1));
    } catch (const AxisError &e) {
        if (e.error() == EINTR && options_.interrupted && options_.interrupted())
            interrupted();
        throw;
    }
    std::int64_t travel = std::int64_t(sample) - start_;
    if (std::llabs(travel) > options_.bounds.max_travel)
        throw TuneError(TuneError::Kind::TravelBound, "position " + std::to_string(sample) + " is " +
                                                          std::to_string(travel) + " counts from the start " +
                                                          std::to_string(start_) + ", beyond --max-travel " +
                                                          std::to_string(options_.bounds.max_travel));
    return sample;
}

std::int32_t Watch::drive() {
    std::int32_t drive = axis_.pwm();
    if (std::abs(drive) > options_.bounds.max_pwm)
        throw TuneError(TuneError::Kind::DriveBound, "drive " + std::to_string(drive) +
                                                         " is beyond --max-pwm " +
                                                         std::to_string(options_.bounds.max_pwm));
    return drive;
}

double period_s(Axis &axis) {
    std::int32_t hz = axis.frequency();
    if (hz <= 0)
        throw TuneError(TuneError::Kind::Failed, "the servo frequency is not measured yet (" + axis.path() +
                                                     " gives " + std::to_string(hz) + ")");
    return 1.0 / hz;
}

void check_bounds(const Bounds &bounds) {
    if (bounds.max_pwm < 1 || bounds.max_pwm > 255)
        throw TuneError(TuneError::Kind::Failed,
                        "--max-pwm " + std::to_string(bounds.max_pwm) + " is not within 1 to 255");
    if (bounds.max_travel < 1)
        throw TuneError(TuneError::Kind::Failed,
                        "--max-travel " + std::to_string(bounds.max_travel) + " is not above 0");
}

} // namespace mivo::experiment
