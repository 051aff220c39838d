#include "experiment.h"

#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
    axis_.set_read_queue_size(kDefaultQueueBytes);
    axis_.set_write_queue_size(kDefaultQueueBytes);
}

Watch::Watch(Axis &axis, const ExperimentOptions &options, std::int32_t start, bool forecast)
    : axis_(axis), options_(options), start_(start), forecast_(forecast), last_(start) {}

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

namespace {

// Periods from a sample beyond the bound to the first period that the stop
// drives: the read, the commands, the next period.
constexpr double kReactionPeriods = 3;
// Changes of speed are measured over this many periods, beyond the noise of
// the module's speeds (a few 1/2048 counts a period).
constexpr std::size_t kDecelerationPeriods = 4;
// The counter read is the whole counts of the period's start: the axis may
// be up to a count further.
constexpr double kCounterLagCounts = 1;
// At rest: within this many counts over kRestTime_s.
constexpr std::int32_t kRestCounts = 1;
constexpr double kRestTime_s = 0.1;
constexpr double kMostRestTime_s = 3.0;
// Speeds are the module's (command 12): 1/2048 count a period, measured from
// the back-EMF, so that a creeping axis and a standing one differ.
constexpr std::int32_t kSpeedPerCount = 2048;
// Slower than this an axis is left to come to rest by its friction: a brake
// set against the noise of a standing axis would start it moving.
constexpr std::int32_t kBrakeSpeed = kSpeedPerCount / 64;
// A brake that has not slowed the axis down over this long cannot (a load
// that turns it): the drive goes off, and the watch with the drive off tells.
constexpr double kBrakeTry_s = 0.02;
// With the drive off a coasting axis slows down and one that its load turns
// gathers speed: once it has run this far, faster than where it had run half
// as far by a tenth and this margin for the noise, it is a runaway.
constexpr std::int32_t kRunawayCounts = 20;
constexpr std::int32_t kGatheringSpeed = kSpeedPerCount / 256;
// Beyond the noise of the speeds summed over half the rest window (about 40
// with the simulated motor's converters): an axis that moves this much
// further over the newest half window than over the first one watched is
// not at rest.
constexpr std::int64_t kGatheringTravel = kSpeedPerCount / 32;
// The same over the halves of the longer watch of an axis left at rest,
// beyond five times their noise.
constexpr std::int64_t kLeftGatheringTravel = kSpeedPerCount / 4;
// The drive that brakes a coasting axis before it waits for rest.
constexpr std::int32_t kRestBrakeDrive = 40;

std::int64_t magnitude(std::int32_t counts) {
    return std::llabs(std::int64_t(counts));
}

// The samples of the last kRestTime_s: still when they lie within
// kRestCounts of each other. With the module's speeds added it also tells
// an axis whose load starts to turn it (too slowly yet to leave the window)
// from one at rest: over the window's newest half it moves further than
// over the first half window it was watched, by more than the noise. (A
// standing axis does not move, a coasting one slows down, and a constant
// creep of the converter's offset moves alike in both.)
class RestWindow {
  public:
    explicit RestWindow(double period_s) : size_(std::size_t(kRestTime_s / period_s) + 1) {}
    void add(std::int32_t x, std::int32_t speed = 0) {
        travelled_ += speed;
        recent_.push_back({x, travelled_});
        if (recent_.size() > size_)
            recent_.pop_front();
        if (++added_ == size_ / 2 + 1)
            first_half_ = travelled_ - recent_.front().travelled;
    }
    bool still() const {
        const auto [low, high] =
            std::minmax_element(recent_.begin(), recent_.end(), [](const Sample &a, const Sample &b) {
                return counts_between(b.position, a.position) < 0;
            });
        return recent_.size() == size_ && counts_between(low->position, high->position) <= kRestCounts;
    }
    bool gathering() const {
        const std::int64_t newest = recent_.back().travelled - recent_[size_ / 2].travelled;
        return std::llabs(newest) > std::llabs(first_half_) + kGatheringTravel;
    }

  private:
    struct Sample {
        std::int32_t position;
        std::int64_t travelled; // the speeds summed, 1/2048 count
    };
    std::size_t size_;
    std::deque<Sample> recent_;
    std::int64_t travelled_ = 0;
    std::size_t added_ = 0;
    std::int64_t first_half_ = 0; // travelled over the first half window
};

} // namespace

bool Watch::brake_once(double period_s, std::int32_t drive) {
    const std::int32_t moving = axis_.velocity();
    const std::int32_t way = moving >= kBrakeSpeed ? 1 : moving <= -kBrakeSpeed ? -1 : 0;
    if (way == 0)
        return false;
    const std::size_t try_periods = std::max(std::size_t(1), std::size_t(kBrakeTry_s / period_s));
    const std::size_t most = std::size_t(kMostRestTime_s / period_s);
    // Speeds the brake's way, widened so that no difference can overflow.
    std::int64_t before = std::int64_t(way) * moving, tried_from = before, slowing = 0;
    bool stood = false;
    for (std::size_t k = 1; k <= most && !stood; ++k) {
        // Written every period: the first period after a stop clears the
        // word once more.
        axis_.set_pwm(-way * drive);
        next();
        const std::int64_t speed = std::int64_t(way) * axis_.velocity();
        // The speed one period of the brake takes, from the second period
        // on (the first may still have been driven by what went before).
        if (k > 1)
            slowing = std::max(slowing, before - speed);
        before = speed;
        // Standing, or so slow that one period more of the brake would turn
        // it: the drive off now.
        stood = speed <= slowing;
        if (!stood && k % try_periods == 0) {
            if (speed >= tried_from)
                break;
            tried_from = speed;
        }
    }
    axis_.set_pwm(0);
    return stood;
}

void Watch::brake(double period_s, std::int32_t drive) {
    // Each brake leaves the axis with at most the speed that one period of
    // it takes: half the drive takes the rest, until the axis hardly moves.
    for (std::int32_t d = drive; d > 0 && brake_once(period_s, d); d /= 2) {
    }
}

std::int32_t Watch::rest(double period_s, std::int32_t brake_drive) {
    brake(period_s, brake_drive);
    const std::size_t most = std::size_t(kMostRestTime_s / period_s);
    const std::int32_t first = next();
    RestWindow recent(period_s);
    recent.add(first);
    std::optional<std::int32_t> speed_there; // where it had run half the runaway distance
    for (std::size_t k = 0; k < most; ++k) {
        next();
        const std::int32_t speed = axis_.velocity();
        recent.add(last_, speed);
        if (recent.still() && !recent.gathering())
            return last_;
        const std::int32_t moved = counts_between(first, last_);
        // Counted on its way from where the drive went off.
        const std::int64_t along = moved > 0 ? speed : moved < 0 ? -std::int64_t(speed) : 0;
        if (!speed_there && 2 * magnitude(moved) > kRunawayCounts)
            speed_there = std::int32_t(along);
        if (magnitude(moved) > kRunawayCounts && speed_there &&
            along > *speed_there + *speed_there / 10 + kGatheringSpeed)
            throw TuneError(
                TuneError::Kind::Runaway,
                format("the axis runs on with the drive off and gathers speed (%lld counts in %.0f ms, an "
                       "overhauling load?): it cannot be held with the loop off",
                       (long long)magnitude(moved), 1e3 * double(k + 1) * period_s));
    }
    throw TuneError(TuneError::Kind::Runaway,
                    "the axis did not come to rest within " + std::to_string(int(kMostRestTime_s)) +
                        " s with the drive off (a load that turns it against its friction?)");
}

std::int32_t Watch::rest(double period_s) {
    return rest(period_s, std::min(kRestBrakeDrive, options_.bounds.max_pwm));
}

void Watch::stays_at_rest(double period_s, double seconds) {
    const std::size_t half = std::max(std::size_t(1), std::size_t(seconds / period_s / 2));
    std::int64_t first_half = 0, travelled = 0;
    for (std::size_t k = 0; k < 2 * half; ++k) {
        next();
        travelled += axis_.velocity();
        if (k + 1 == half)
            first_half = travelled;
    }
    // A coasting axis (with little friction it drifts for long) keeps or
    // loses its speed; one that its load turns from a stand-still gathers it,
    // further in the second half than in the first.
    const std::int64_t second_half = travelled - first_half;
    if (std::llabs(second_half) > std::llabs(first_half) + kLeftGatheringTravel)
        throw TuneError(TuneError::Kind::Runaway,
                        format("the axis leaves its rest with the drive off and gathers speed (%.1f counts "
                               "in %.0f ms, an overhauling load?): it cannot be held with the loop off",
                               double(std::llabs(travelled)) / kSpeedPerCount,
                               1e3 * double(2 * half) * period_s));
}

std::int32_t Watch::next() {
    if (options_.interrupted && options_.interrupted())
        interrupted();
    std::int32_t sample = 0;
    for (bool read = false; !read;) {
        try {
            axis_.read_samples(std::span<std::int32_t>(&sample, 1));
            read = true;
        } catch (const AxisError &e) {
            if (e.error() != EINTR)
                throw;
            if (options_.interrupted && options_.interrupted())
                interrupted();
            // A watch that hears no interruption (a stop's own) reads
            // again: Ctrl-C does not cut the stop short.
            if (options_.interrupted)
                throw;
        }
    }
    last_ = sample;
    const std::int32_t travel = counts_between(start_, sample);
    const std::int64_t bound = options_.bounds.max_travel;
    double stopping = 0;
    if (forecast_) {
        // The module's speed (command 12): its position is the sum of these,
        // so it is the speed of the counts read, 2048 times finer. The
        // difference of whole counts a period is not: at a count or two a
        // period it jumps by a whole count while the axis barely slows.
        speed_ = axis_.velocity();
        speeds_.push_back(speed_);
        if (speeds_.size() > kDecelerationPeriods + 1)
            speeds_.pop_front();
        const std::int32_t then = speeds_.front();
        // The brake drives with the bound against the motion, more than any
        // drive of the experiment. Speeding up, a drive loses current to the
        // back-EMF that a brake gains, and a load that helps it (less than
        // the friction holds the axis: else it is a runaway) hinders the
        // brake less than the friction helps it: the brake slows the axis
        // down at least as fast. Slowing down, the back-EMF at speed may have
        // given as much again as the drive (a brake at a count a period has
        // none): at least half as fast. (From a stand-still on: a speed
        // within the noise goes either way.)
        const bool reversed =
            std::int64_t(then) * speed_ < 0 && std::min(magnitude(then), magnitude(speed_)) >= kBrakeSpeed;
        if (speeds_.size() > 1 && !reversed) {
            const double change =
                double(magnitude(speed_) - magnitude(then)) / (double(speeds_.size() - 1) * kSpeedPerCount);
            double &brake = braking_[speed_ > 0 ? 1 : 0];
            brake = std::max(brake, change > 0 ? change : -change / 2);
        }
        // Moving away from the start: the stop needs the reaction time and
        // then the braking distance, v^2 / (2 a). And the counter lags: it
        // is the sample taken at the period's start, whole counts cut off.
        const double v = double(magnitude(speed_)) / kSpeedPerCount;
        const double brake = braking_[speed_ > 0 ? 1 : 0];
        if (speed_ != 0 && (speed_ > 0) == (travel > 0))
            stopping = v * (kReactionPeriods + 1) + (brake > 0 ? v * v / (2 * brake) : 0) + kCounterLagCounts;
    }
    if (magnitude(travel) > bound || double(magnitude(travel)) + stopping > double(bound))
        throw TuneError(
            TuneError::Kind::TravelBound,
            "position " + std::to_string(sample) + " is " + std::to_string(travel) +
                " counts from the start " + std::to_string(start_) +
                (magnitude(travel) > bound
                     ? ""
                     : format(" and moving %.1f counts a period (stopping takes about %.0f counts)",
                              double(speed_) / kSpeedPerCount, stopping)) +
                ", beyond --max-travel " + std::to_string(options_.bounds.max_travel));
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

Watch begin(Axis &axis, const ExperimentOptions &options, std::optional<std::int32_t> origin) {
    axis.flush();
    axis.set_hold(false);
    axis.stop();
    Watch watch(axis, options, origin.value_or(axis.position()));
    axis.set_read_queue_size(kExperimentReadQueueBytes);
    return watch;
}

std::int32_t hold_at_rest(Axis &axis, Watch &watch, double period_s, const std::optional<LoopGains> &gains) {
    watch.rest(period_s);
    if (gains) {
        axis.set_gains(gains->gains);
        axis.set_max_integral(gains->max_integral);
    }
    axis.set_hold(true);
    return axis.position();
}

std::string stop_actively(Axis &axis, const ExperimentOptions &options, Watch &watch, double period_s,
                          const std::optional<LoopGains> &gains) {
    constexpr double kMostHoldTime_s = 1.0;
    const std::int32_t seen = watch.last();
    axis.flush();
    // Held with the gains where the module's clamp is the drive bound (255);
    // below it a load may ask more of the gains than any bound on their law
    // can promise, so the axis is braked with the bound itself.
    const bool hold = gains && options.bounds.max_pwm >= 255;
    std::string how;
    // Samples from here on are watched against the bound and the runaway
    // margin only: the stop itself is what the experiment does now.
    ExperimentOptions stopping;
    stopping.bounds = options.bounds;
    stopping.bounds.max_travel = options.bounds.max_travel + kRunawayOverrun / 2;
    Watch after(axis, stopping, watch.start(), false);
    try {
        if (hold) {
            axis.set_gains(gains->gains);
            axis.set_max_integral(gains->max_integral);
            axis.set_hold(true);
            axis.write_setpoints(std::span<const std::int32_t>(&seen, 1));
            how = "held at " + std::to_string(seen) + " with gains " + std::to_string(gains->gains.p) + " " +
                  std::to_string(gains->gains.i) + " " + std::to_string(gains->gains.d);
            // Until it stands, or held as well as the gains can; then it
            // must come to rest with the drive off, as the end of the
            // experiment leaves it.
            RestWindow recent(period_s);
            for (std::size_t k = 0; k < std::size_t(kMostHoldTime_s / period_s) && !recent.still(); ++k)
                recent.add(after.next());
        } else {
            how = "braked with drive " + std::to_string(options.bounds.max_pwm);
        }
        axis.set_hold(false);
        axis.stop();
        const std::int32_t x = after.rest(period_s, options.bounds.max_pwm);
        return how + ", at rest at " + std::to_string(x);
    } catch (const TuneError &e) {
        axis.set_hold(false);
        axis.stop();
        if (e.kind() == TuneError::Kind::TravelBound)
            throw TuneError(TuneError::Kind::Runaway,
                            how + ", but the axis runs on " + std::to_string(kRunawayOverrun / 2) +
                                " counts past --max-travel with the drive off (an overhauling load?); drive "
                                "off at " +
                                std::to_string(after.last()));
        throw TuneError(e.kind(),
                        how + ", but " + e.what() + "; drive off at " + std::to_string(after.last()));
    }
}

double law_drive(const LoopGains &g, double error, double change) {
    // The integral lies within +-|max-integral|, and its >> 8 rounds toward
    // minus infinity: a step further on the negative side.
    const double integral_steps = std::ceil(std::fabs(double(g.max_integral)) / 256.0);
    return (std::fabs(double(g.gains.p)) * error + std::fabs(double(g.gains.d)) * change +
            std::fabs(double(g.gains.i)) * integral_steps) /
           256.0;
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
