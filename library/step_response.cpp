/*
 * Moves an axis under given gains and reduces what it did to figures: a single step for rise,
 * overshoot and settling, or a cruise out and back for the lead. Both experiments check the
 * bounds, set up a guard and a watch, run the motion inside stopping_actively, and compute their
 * results after the guard has finished. Samples come one per period from the watch, and position
 * differences go through counts_between, so a wrap at 32 bits does no harm.
 */
#include "experiment.h"

#include "mivo/motion.hpp"
#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace mivo {

// The subtraction is done unsigned, where overflow is defined, and read back as signed: from
// 2147483647 to -2147483648 gives 1. The result is the true distance as long as that fits in 32
// bits.
std::int32_t counts_between(std::int32_t from, std::int32_t to) {
    return std::int32_t(std::uint32_t(to) - std::uint32_t(from));
}

// A rise or settling time of -1 means it was not reached. For a step from 0 to 100 with band 2,
// period 0.001 s and samples 0, 50, 95, 103, 101: 10% is passed at sample 1 and 90% at sample 2,
// so the rise is 0.001 s; the peak of 103 is an overshoot of 0.03; sample 3 is the last outside
// the band, so settling is 0.004 s.
StepMetrics measure_step(std::span<const std::int32_t> samples, std::int32_t from, std::int32_t to,
                         double period_s, double band) {
    StepMetrics m;
    m.from = from;
    m.to = to;
    m.band = band;
    m.peak = samples.empty() ? from : samples.front();
    // Positions wrap at 32 bits: every figure comes from differences.
    const double step = counts_between(from, to);
    const double direction = step < 0 ? -1.0 : 1.0;
    // The share of the step made, 1 at the target.
    auto made = [&](std::int32_t x) { return step == 0 ? 1.0 : double(counts_between(from, x)) / step; };

    std::ptrdiff_t at10 = -1, at90 = -1, last_out = -1;
    double squares = 0;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const std::int32_t x = samples[k];
        const double share = made(x);
        if (at10 < 0 && share >= 0.1)
            at10 = std::ptrdiff_t(k);
        if (at90 < 0 && share >= 0.9)
            at90 = std::ptrdiff_t(k);
        if (direction * double(counts_between(m.peak, x)) > 0)
            m.peak = x;
        const double error = counts_between(x, to);
        if (std::fabs(error) > band)
            last_out = std::ptrdiff_t(k);
        squares += error * error;
        // The error's size can be 2147483648, one more than an int32 holds, so it is capped before
        // the conversion.
        m.max_error = std::max(m.max_error, std::int32_t(std::min(std::fabs(error), 2147483647.0)));
    }
    if (samples.empty())
        return m;
    m.rise_s = at90 < 0 ? -1 : double(at90 - std::max<std::ptrdiff_t>(at10, 0)) * period_s;
    m.overshoot = step == 0 ? 0 : std::max(0.0, made(m.peak) - 1.0);
    // A last sample outside the band means not settled. If no sample was outside, last_out is
    // still -1 and the settling time is 0.
    m.settling_s = last_out + 1 == std::ptrdiff_t(samples.size()) ? -1 : double(last_out + 1) * period_s;
    m.rms_error = std::sqrt(squares / double(samples.size()));
    const std::size_t tail = std::max<std::size_t>(1, samples.size() / 10);
    double sum = 0;
    for (std::size_t k = samples.size() - tail; k < samples.size(); ++k)
        sum += counts_between(samples[k], to);
    m.steady_state_error = sum / double(tail);
    return m;
}

DriveAtRest drive_at_rest(const StepRun &run, double tail_s) {
    DriveAtRest a;
    const std::size_t tail = std::min(run.drive.size(), std::size_t(tail_s / run.period_s));
    const std::size_t from = run.drive.size() - tail;
    unsigned flips = 0;
    double sum = 0;
    for (std::size_t k = from; k < run.drive.size(); ++k) {
        sum += std::abs(run.drive[k]);
        // Only neighbouring samples of opposite sign count: 5, -5, 5 is two flips, while 5, 0, -5
        // is none.
        if (k > from && run.drive[k] != 0 && run.drive[k - 1] != 0 &&
            (run.drive[k] > 0) != (run.drive[k - 1] > 0))
            ++flips;
    }
    if (tail) {
        a.flips_per_s = flips / (double(tail) * run.period_s);
        a.mean_drive = sum / double(tail);
    }
    return a;
}

namespace {

constexpr double kStuckTime_s = 0.25;

} // namespace

StepRun step_response(Axis &axis, std::int32_t counts, const StepOptions &options) {
    experiment::check_bounds(options.bounds);
    if (!(options.duration_s > 0))
        throw TuneError(TuneError::Kind::Failed, "a step needs a duration above 0");
    if (!(options.band >= 0) || !std::isfinite(options.band))
        throw TuneError(TuneError::Kind::Failed,
                        "--band " + format("%g", options.band) + " is not a number of counts of 0 or more");
    if (std::llabs(counts) > options.bounds.max_travel && !options.origin)
        throw TuneError(TuneError::Kind::TravelBound, "a step of " + std::to_string(counts) +
                                                          " counts is beyond --max-travel " +
                                                          std::to_string(options.bounds.max_travel));
    StepRun run;
    run.period_s = experiment::period_s(axis);
    const std::size_t n =
        std::max<std::size_t>(1, std::size_t(std::lround(options.duration_s / run.period_s)));

    experiment::Guard guard(axis, options);
    experiment::Watch watch = experiment::begin(axis, options, options.origin);
    std::int32_t from = 0, to = 0;
    experiment::stopping_actively(axis, options, watch, run.period_s, [&] {
        from = experiment::hold_at_rest(axis, watch, run.period_s, options.gains);
        watch.align();
        std::int32_t step = counts;
        // With an absolute target, counts gives only the largest size of the step, not its
        // direction: from 1003 toward 1000 with counts of 500, the step is -3.
        if (options.to) {
            const std::int32_t wanted = counts_between(from, *options.to);
            const std::int64_t most = std::llabs(std::int64_t(counts));
            step = std::int32_t(std::clamp<std::int64_t>(wanted, -most, most));
        }
        to = std::int32_t(std::uint32_t(from) + std::uint32_t(step));
        axis.write_setpoints(std::span<const std::int32_t>(&to, 1));
        run.samples.reserve(n);
        run.drive.reserve(n);
        watch.drive(); // the held periods before the step
        // An axis that has not moved after this long with the loop's drive
        // on it is stuck (an end stop, a brake): no figures to wait for.
        const std::size_t stuck_after = std::size_t(kStuckTime_s / run.period_s);
        std::int64_t moved = 0;
        for (std::size_t k = 0; k < n; ++k) {
            run.samples.push_back(watch.next());
            run.drive.push_back(watch.drive());
            moved = std::max<std::int64_t>(
                moved, std::llabs(std::int64_t(counts_between(from, run.samples.back()))));
            // Tested once, at that one period, so a run shorter than kStuckTime_s ends without
            // this test. One count of movement still passes for position noise.
            if (k == stuck_after && to != from && moved <= 1)
                throw TuneError(
                    TuneError::Kind::Failed,
                    format("the axis did not move: at most 1 count from %d in %.2f s with drive %d "
                           "toward %d",
                           int(from), kStuckTime_s, int(run.drive.back()), int(to)));
        }
    });
    guard.finish();
    run.metrics = measure_step(run.samples, from, to, run.period_s, options.band);
    return run;
}

// The error at cruise is taken as a fixed part plus the speed times the lead. Subtracting the
// half-speed leg from the full-speed leg in the same direction cancels the fixed part. At 1000
// counts/s with leg errors of 30, 26, 18 and 14, both differences are 12, and 12 / 500 gives a
// lead of 0.024 s. speed must be above 0, since it divides.
LeadRun measure_lead(Axis &axis, std::int32_t distance, double speed, const StepOptions &options,
                     const StreamShaping &shaping) {
    constexpr double kRamp_s = 0.1;
    constexpr std::size_t kAhead = 32, kBatch = 16; // set-points queued ahead of the samples read
    experiment::check_bounds(options.bounds);
    const double period = experiment::period_s(axis);
    const double rate = 1.0 / period;
    LeadRun run;
    run.speed = speed;
    experiment::Guard guard(axis, options);
    experiment::Watch watch = experiment::begin(axis, options, options.origin);
    // The error at cruise is a share that grows with the speed (the lead's)
    // and one that does not (friction's, a load's).
    struct Leg {
        std::vector<std::int32_t> setpoints;
        std::size_t cruise_from = 0, cruise_to = 0; // the second half of the cruise
        double error = 0;                           // mean there, in the leg's direction
    };
    auto leg = [&](std::int32_t from, std::int32_t counts, double v) {
        Leg l;
        const std::int32_t to = std::int32_t(std::uint32_t(from) + std::uint32_t(counts));
        l.setpoints = trapezoid_setpoints({from, to, v, speed / kRamp_s, rate});
        const TrapezoidProfile profile(counts, v, speed / kRamp_s);
        // A move too short to reach its speed ramps for half its duration at most. With 500
        // set-points and a ramp of 100, the cruise ends at 400 and the measured half starts at
        // 250, after the ramp's transient has had time to fade.
        const std::size_t ramp = std::size_t(std::min(v / (speed / kRamp_s), profile.duration() / 2) * rate);
        l.cruise_to = l.setpoints.size() > ramp ? l.setpoints.size() - ramp : 0;
        l.cruise_from = (ramp + l.cruise_to) / 2;
        return l;
    };
    // Out and back at the speed, then at half of it: a load helps one way and
    // hinders the other, so each direction is compared with itself.
    constexpr std::size_t kLegs = 4;
    Leg legs[kLegs];
    experiment::stopping_actively(axis, options, watch, period, [&] {
        const std::int32_t from = experiment::hold_at_rest(axis, watch, period, options.gains);
        const std::int32_t to = std::int32_t(std::uint32_t(from) + std::uint32_t(distance));
        std::vector<std::int32_t> setpoints;
        std::vector<std::size_t> starts;
        for (std::size_t w = 0; w < kLegs; ++w) {
            const bool out = w % 2 == 0;
            legs[w] = leg(out ? from : to, out ? distance : -distance, w < 2 ? speed : speed / 2);
            starts.push_back(setpoints.size());
            setpoints.insert(setpoints.end(), legs[w].setpoints.begin(), legs[w].setpoints.end());
        }
        // What the module takes: the trajectory shaped (the errors stay
        // against the trajectory).
        std::vector<std::int32_t> streamed(setpoints.size());
        // Shaping may ask for set-points beyond the end; the index is held at the last one, as if
        // the axis stayed there.
        for (std::size_t k = 0; k < setpoints.size(); ++k)
            streamed[k] = shaped_setpoint(
                [&](std::size_t j) { return setpoints[std::min(j, setpoints.size() - 1)]; }, k, shaping);
        axis.set_write_queue_size(experiment::kStreamQueueBytes);
        watch.align();
        std::size_t written = 0;
        double sums[kLegs] = {};
        for (std::size_t k = 0; k < setpoints.size(); ++k) {
            // At most one batch is written per period. Periods 0, 1 and 2 bring written to 16, 32
            // and 48; the next batch waits until period 17, when 48 is below 17 + 32.
            if (written < setpoints.size() && written < k + kAhead) {
                const std::size_t count = std::min(kBatch, setpoints.size() - written);
                axis.write_setpoints(std::span<const std::int32_t>(streamed).subspan(written, count));
                written += count;
            }
            const std::int32_t x = watch.next();
            watch.drive();
            // The first start beyond k, less one, is the leg that holds k: with starts 0, 500 and
            // 1000, period 500 belongs to leg 1.
            const std::size_t which =
                std::size_t(std::upper_bound(starts.begin(), starts.end(), k) - starts.begin()) - 1;
            const std::size_t at = k - starts[which];
            if (at >= legs[which].cruise_from && at < legs[which].cruise_to)
                sums[which] += counts_between(x, setpoints[k]);
            run.max_error = std::max<std::int64_t>(run.max_error,
                                                   std::llabs(std::int64_t(counts_between(x, setpoints[k]))));
        }
        for (std::size_t w = 0; w < kLegs; ++w) {
            // On a short leg cruise_from can exceed cruise_to; the min makes n 0 there instead of
            // wrapping the unsigned difference, and the error is then left at 0.
            const std::size_t n = legs[w].cruise_to - std::min(legs[w].cruise_from, legs[w].cruise_to);
            // Turns the sign so that lagging behind counts as positive on the way out and back,
            // for a negative distance too.
            const double direction = (w % 2 == 0) == (distance >= 0) ? 1.0 : -1.0;
            legs[w].error = n ? direction * sums[w] / double(n) : 0;
        }
    });
    guard.finish();
    run.cruise_error = legs[0].error;
    const double grows = 0.5 * ((legs[0].error - legs[2].error) + (legs[1].error - legs[3].error));
    run.lead_s = std::max(0.0, grows / (speed - speed / 2));
    return run;
}

} // namespace mivo
