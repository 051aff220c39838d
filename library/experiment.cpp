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
    : axis_(axis), options_(options), start_(start), forecast_(forecast) {}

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
// At rest: within this many counts over kRestTime_s.
constexpr std::int32_t kRestCounts = 1;
constexpr double kRestTime_s = 0.1;
constexpr double kMostRestTime_s = 3.0;
// A coasting axis slows down; one that has run this far with the drive off
// and is not slower than before gathers speed from its load.
constexpr std::int32_t kRunawayCounts = 20;
// The drive that brakes a coasting axis while it waits for rest.
constexpr std::int32_t kRestBrakeDrive = 40;
constexpr double kRunawaySpeed = 0.2; // counts a period: slower is creep, not a runaway
// The motion a brake acts against: over this long, short of the window, so
// that the brake follows the axis and does not swing it.
constexpr double kBrakeLook_s = 0.005;

std::int64_t magnitude(std::int32_t counts) {
    return std::llabs(std::int64_t(counts));
}

// The samples of the last kRestTime_s: at rest when they lie within
// kRestCounts of each other. Long enough that an axis its load turns slowly
// from a stand-still (an overhauling load only just above the friction)
// leaves it.
class RestWindow {
  public:
    explicit RestWindow(double period_s) : size_(std::size_t(kRestTime_s / period_s) + 1) {}
    void add(std::int32_t x) {
        recent_.push_back(x);
        if (recent_.size() > size_)
            recent_.pop_front();
    }
    void clear() { recent_.clear(); }
    std::size_t size() const { return size_; }
    bool full() const { return recent_.size() == size_; }
    bool still() const {
        const auto [low, high] =
            std::minmax_element(recent_.begin(), recent_.end(),
                                [](std::int32_t a, std::int32_t b) { return counts_between(b, a) < 0; });
        return full() && counts_between(*low, *high) <= kRestCounts;
    }
    // From the oldest sample to the newest, counts; or over the newest
    // periods only.
    std::int32_t drift() const { return counts_between(recent_.front(), recent_.back()); }
    std::int32_t drift(double periods) const {
        const std::size_t n = std::min(recent_.size() - 1, std::size_t(periods));
        return counts_between(recent_[recent_.size() - 1 - n], recent_.back());
    }
    std::int64_t moved() const { return magnitude(drift()); }
    // |drift| over the newest periods, counts a period.
    double speed(double periods) const {
        const std::size_t n = std::min(recent_.size() - 1, std::size_t(periods));
        return n ? double(magnitude(drift(periods))) / double(n) : 0.0;
    }

  private:
    std::size_t size_;
    std::deque<std::int32_t> recent_;
};

// The sign of a brake's drive: against the motion, on while the axis still
// moves against the brake over the brake's short look, off once it stands
// or turns there, on again when it is not at rest over the window and moves
// the window's way.
std::int32_t brake_direction(std::int32_t braking, const RestWindow &recent, double look) {
    const std::int32_t now = recent.drift(look);
    if (braking != 0)
        return now * braking < 0 ? braking : 0;
    if (recent.still())
        return 0;
    const std::int32_t drift = recent.drift();
    return drift > 0 && now > 0 ? -1 : drift < 0 && now < 0 ? 1 : 0;
}

} // namespace

std::int32_t Watch::rest(double period_s) {
    const std::size_t most = std::size_t(kMostRestTime_s / period_s);
    const double look = kBrakeLook_s / period_s;
    const std::int32_t first = next();
    RestWindow recent(period_s);
    recent.add(first);
    std::int32_t braking = 0;
    std::optional<double> speed_there; // counts a period, where it had run half the runaway distance
    for (std::size_t k = 0; k < most; ++k) {
        recent.add(next());
        // At rest for a whole window, the brake off now: the loop that holds
        // it next takes over from there.
        if (recent.still() && braking == 0)
            return last_;
        // An axis with little friction coasts on for long: a gentle drive
        // against its motion, while it moves, brings it to rest.
        if (const std::int32_t against = brake_direction(braking, recent, look); against != braking) {
            braking = against;
            axis_.set_pwm(braking * std::min(kRestBrakeDrive, options_.bounds.max_pwm));
        }
        // A coasting axis slows down, the more so against the brake; one
        // that runs on as fast as before is turned by its load.
        const std::int64_t moved = magnitude(counts_between(first, last_));
        const double speed = recent.speed(double(recent.size()));
        if (!speed_there && 2 * moved > kRunawayCounts)
            speed_there = speed;
        if (moved > kRunawayCounts && speed_there && speed >= 0.9 * *speed_there && speed >= kRunawaySpeed)
            throw TuneError(
                TuneError::Kind::Runaway,
                format("the axis runs on with the drive off and does not slow down (%lld counts in "
                       "%.0f ms, an overhauling load?): it cannot be held with the loop off",
                       (long long)moved, 1e3 * double(k + 1) * period_s));
    }
    throw TuneError(TuneError::Kind::Runaway,
                    "the axis did not come to rest within " + std::to_string(int(kMostRestTime_s)) +
                        " s with the drive off (a load that turns it against its friction?)");
}

void Watch::stays_at_rest(double period_s, double seconds) {
    const std::int32_t rested = last_;
    const std::size_t half = std::max(std::size_t(1), std::size_t(seconds / period_s / 2));
    std::int64_t first_half = 0;
    for (std::size_t k = 0; k < 2 * half; ++k) {
        next();
        if (k + 1 == half)
            first_half = magnitude(counts_between(rested, last_));
    }
    // A coasting axis (with little friction it drifts for long) keeps or
    // loses its speed; one that its load turns from a stand-still gathers it,
    // three times as far in the second half as in the first.
    const std::int64_t moved = magnitude(counts_between(rested, last_));
    if (moved > kRestCounts && moved - first_half > 2 * first_half + kRestCounts)
        throw TuneError(TuneError::Kind::Runaway,
                        format("the axis leaves its rest with the drive off and gathers speed (%lld counts "
                               "in %.0f ms, an overhauling load?): it cannot be held with the loop off",
                               (long long)moved, 1e3 * double(2 * half) * period_s));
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
    if (have_last_) {
        const std::int32_t speed = counts_between(last_, sample);
        if ((speed >= 0) == (speed_ >= 0) && magnitude(speed) < magnitude(speed_))
            deceleration_ = std::max(deceleration_, double(magnitude(speed_) - magnitude(speed)));
        speed_ = speed;
    }
    last_ = sample;
    have_last_ = true;
    const std::int32_t travel = counts_between(start_, sample);
    const std::int64_t bound = options_.bounds.max_travel;
    // Moving away from the start: the stop needs the reaction time and then
    // the braking distance, at the largest deceleration seen so far.
    double stopping = 0;
    if (forecast_ && speed_ != 0 && (speed_ > 0) == (travel > 0)) {
        const double v = double(magnitude(speed_));
        // The next sample may be the last one seen before the stop begins:
        // one period more; and against a load the brake decelerates less
        // than the experiment did: half of it.
        stopping = v * (kReactionPeriods + 1) + (deceleration_ > 0 ? v * v / deceleration_ : 0);
    }
    if (magnitude(travel) > bound || double(magnitude(travel)) + stopping > double(bound))
        throw TuneError(TuneError::Kind::TravelBound,
                        "position " + std::to_string(sample) + " is " + std::to_string(travel) +
                            " counts from the start " + std::to_string(start_) +
                            (magnitude(travel) > bound
                                 ? ""
                                 : format(" and moving %d counts a period (stopping takes about %.0f counts)",
                                          int(speed_), stopping)) +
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
    constexpr double kMostStopTime_s = 1.0;
    const std::int32_t seen = watch.last();
    axis.flush();
    // Held with the gains where the module's clamp is the drive bound (255);
    // below it a load may ask more of the gains than any bound on their law
    // can promise, so the axis is braked with the bound itself.
    const bool hold = gains && options.bounds.max_pwm >= 255;
    std::string how;
    if (hold) {
        axis.set_gains(gains->gains);
        axis.set_max_integral(gains->max_integral);
        axis.set_hold(true);
        axis.write_setpoints(std::span<const std::int32_t>(&seen, 1));
        how = "held at " + std::to_string(seen) + " with gains " + std::to_string(gains->gains.p) + " " +
              std::to_string(gains->gains.i) + " " + std::to_string(gains->gains.d);
    } else {
        axis.set_hold(false);
        axis.stop();
        how = "braked with drive " + std::to_string(options.bounds.max_pwm);
    }
    // Samples from here on are watched against the bound and the runaway
    // margin only: the stop itself is what the experiment does now.
    ExperimentOptions stopping;
    stopping.bounds = options.bounds;
    stopping.bounds.max_travel = options.bounds.max_travel + kRunawayOverrun / 2;
    Watch after(axis, stopping, watch.start(), false);
    const std::size_t most = std::size_t(kMostStopTime_s / period_s);
    std::int32_t braking = 0; // the drive's sign while braking, 0 once stopped
    RestWindow recent(period_s);
    bool released = false;
    try {
        for (std::size_t k = 0; k < most; ++k) {
            const std::int32_t x = after.next();
            recent.add(x);
            if (!hold && !released) {
                const std::int32_t want = k == 0 ? (watch.speed() > 0   ? -1
                                                    : watch.speed() < 0 ? 1
                                                                        : 0)
                                                 : brake_direction(braking, recent, kBrakeLook_s / period_s);
                if (k == 0 || want != braking) {
                    braking = want;
                    axis.set_pwm(braking * options.bounds.max_pwm);
                }
            }
            if (released && recent.moved() > kRestCounts)
                break; // it stood, and the drive off lets it go again
            if (!recent.still())
                continue;
            if (released)
                return how + ", at rest at " + std::to_string(x);
            // Standing: it must also stay with the drive off, as the end
            // of the experiment leaves it.
            axis.set_hold(false);
            axis.stop();
            released = true;
            braking = 0;
            recent.clear();
        }
    } catch (const TuneError &e) {
        if (e.kind() != TuneError::Kind::TravelBound)
            throw;
    }
    axis.set_hold(false);
    axis.stop();
    throw TuneError(TuneError::Kind::Runaway,
                    how +
                        (released ? ", but the axis does not stay at rest with the drive off"
                                  : ", but the axis is not at rest within " +
                                        format("%.0f ms", 1e3 * kMostStopTime_s) + " or runs " +
                                        std::to_string(kRunawayOverrun / 2) + " counts past --max-travel") +
                        " (an overhauling load?); drive off at " + std::to_string(after.last()));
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
