// Tuning an axis: the step-response measurement on samples whose figures are
// known, step responses through the module's loop on a motor whose response is
// exact, the tuner on a DC motor, and the tuner's safety: its bounds, an
// interruption and a failed call all leave the axis stopped with the gains it
// was given. Virtual time: 1 ms servo periods; positions in counts.
#include "bringup_fixture.h"
#include "watched_motor.h"

#include "board/dc_motor.h"
#include "libc/process_calls.h"
#include "mivo/tuning.hpp"
#include "motor_settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using bringup_test::BoardTest;
using bringup_test::kSlowestRunaway;
using bringup_test::noisy_motor;
using bringup_test::overhaul_acceleration;
using bringup_test::tried_motors;
using bringup_test::TriedMotor;
using bringup_test::WatchedMotor;
using mivo::Axis;
using mivo::LoopGains;
using mivo::StepMetrics;
using mivo::TuneError;

constexpr double kPeriod_s = 1e-3;

// --- the measurement on scripted samples ------------------------------------------

struct MeasureCase {
    const char *name;
    std::vector<std::int32_t> samples;
    std::int32_t from, to;
    double band;
    double rise_s, overshoot, settling_s, steady_state_error;
    std::int32_t peak, max_error;
};

TEST(MeasureStep, FiguresOfScriptedResponses) {
    const MeasureCase cases[] = {
        // 10% at sample 1, 90% at sample 9: rise 8 periods; 10% beyond the
        // target at the peak; |to - x| <= 5 from sample 11 on.
        {"ramp with overshoot",
         {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 110, 104, 101, 100, 100, 100, 100, 100, 100, 100},
         0,
         100,
         5,
         8e-3,
         0.10,
         11e-3,
         0.0,
         110,
         100},
        // The same shape downwards from 1000 to 900.
        {"downward",
         {1000, 990, 980, 970, 960, 950, 940, 930, 920, 910,
          890,  896, 899, 900, 900, 900, 900, 900, 900, 900},
         1000,
         900,
         5,
         8e-3,
         0.10,
         11e-3,
         0.0,
         890,
         100},
        // Stops at 80 counts of 100: never at 90%, never within 5 counts, 20 short.
        {"stuck short", {0, 40, 70, 80, 80, 80, 80, 80, 80, 80}, 0, 100, 5, -1, 0.0, -1, 20.0, 80, 100},
        // Settles, but 3 counts short: the steady-state error is the tail's mean.
        {"offset within the band",
         {0, 60, 95, 97, 97, 97, 97, 97, 97, 97},
         0,
         100,
         5,
         1e-3,
         0.0,
         2e-3,
         3.0,
         97,
         100},
        // Already there: a step of 0 is settled from the start.
        {"no step", {50, 50, 51, 50}, 50, 50, 5, 0.0, 0.0, 0.0, 0.0, 51, 1},
        // One sample out of the band late in the record sets the settling time.
        {"late excursion",
         {0, 100, 100, 100, 100, 112, 100, 100, 100, 100},
         0,
         100,
         10,
         0.0,
         0.12,
         6e-3,
         0.0,
         112,
         100},
    };
    for (const MeasureCase &c : cases) {
        SCOPED_TRACE(c.name);
        StepMetrics m = mivo::measure_step(c.samples, c.from, c.to, kPeriod_s, c.band);
        EXPECT_NEAR(m.rise_s, c.rise_s, 1e-9);
        EXPECT_NEAR(m.overshoot, c.overshoot, 1e-9);
        EXPECT_NEAR(m.settling_s, c.settling_s, 1e-9);
        EXPECT_NEAR(m.steady_state_error, c.steady_state_error, 1e-9);
        EXPECT_EQ(m.peak, c.peak);
        EXPECT_EQ(m.max_error, c.max_error);
    }
}

TEST(MeasureStep, SecondOrderResponseGivesItsTextbookFigures) {
    // x(t) = 1000 (1 - e^(-zeta w t) (cos(wd t) + zeta / sqrt(1 - zeta^2) sin(wd t))),
    // zeta 0.5, w 50 rad/s: overshoot e^(-pi zeta / sqrt(1 - zeta^2)) = 16.3%,
    // the peak at pi / wd = 72.6 ms.
    const double zeta = 0.5, w = 50, wd = w * std::sqrt(1 - zeta * zeta);
    std::vector<std::int32_t> samples;
    for (int k = 0; k < 1000; ++k) {
        double t = k * kPeriod_s;
        double x = 1000 * (1 - std::exp(-zeta * w * t) *
                                   (std::cos(wd * t) + zeta / std::sqrt(1 - zeta * zeta) * std::sin(wd * t)));
        samples.push_back(std::int32_t(std::lround(x)));
    }
    StepMetrics m = mivo::measure_step(samples, 0, 1000, kPeriod_s, 20);
    EXPECT_NEAR(m.overshoot, std::exp(-M_PI * zeta / std::sqrt(1 - zeta * zeta)), 0.002);
    EXPECT_NEAR(m.peak, 1163, 1);
    // Within 2%: the envelope e^(-zeta w t) < 0.02 sqrt(1 - zeta^2) bounds it
    // from above (165 ms); the last crossing of the band comes a little before.
    EXPECT_GT(m.settling_s, 0.10);
    EXPECT_LE(m.settling_s, 0.165);
    EXPECT_NEAR(m.steady_state_error, 0, 0.5);
    EXPECT_GT(m.rise_s, 0.020);
    EXPECT_LT(m.rise_s, 0.040); // 10-90% of a zeta 0.5 loop: about 1.6 / w = 32 ms
}

// --- system calls with a fault or an interruption where a test wants it --------

// Passes the calls on, records the commands and the drives set, and fails a
// read with EIO or turns "interrupted" at the n-th read after the k-th gains
// command.
class FaultyCalls : public mivo::SystemCalls {
  public:
    explicit FaultyCalls(mivo::SystemCalls &inner) : inner_(inner) {}

    struct Trigger {
        unsigned after_gains = 0; // gains commands (16) seen before counting reads
        unsigned reads = 0;       // the read at which it happens; 0: never
        bool interrupt = false;   // true: interrupted() turns true; false: the read fails with EIO
    };
    Trigger trigger;
    std::vector<mivo::Gains> gains_set;
    std::vector<std::int32_t> max_integrals_set;
    std::vector<std::int32_t> drives_set;
    std::vector<std::uint32_t> read_queue_sizes;
    // Every command in order, with word 0 (a getter's: its 32-bit result).
    std::vector<std::pair<unsigned, std::int32_t>> commands;
    unsigned reads_counted = 0;
    bool interrupted = false;
    bool failed = false;

    int open(const std::string &path) override { return inner_.open(path); }
    int close(int fd) override { return inner_.close(fd); }
    long write(int fd, const void *buffer, std::size_t count) override {
        return inner_.write(fd, buffer, count);
    }
    long read(int fd, void *buffer, std::size_t count) override {
        if (trigger.reads && gains_set.size() >= trigger.after_gains && !interrupted && !failed &&
            ++reads_counted == trigger.reads) {
            if (trigger.interrupt)
                interrupted = true;
            else {
                failed = true;
                return -EIO;
            }
        }
        return inner_.read(fd, buffer, count);
    }
    long ioctl(int fd, unsigned command, const mivo_motor_args &args, void *result,
               std::size_t result_bytes) override {
        const auto *w = args.word;
        if (command == MIVO_MOTOR_SET_PIDV_GAINS)
            gains_set.push_back(
                {std::int32_t(w[0]), std::int32_t(w[1]), std::int32_t(w[2]), std::int32_t(w[3])});
        if (command == MIVO_MOTOR_SET_MAX_INTEGRAL)
            max_integrals_set.push_back(std::int32_t(w[0]));
        if (command == MIVO_MOTOR_SET_PWM)
            drives_set.push_back(std::int32_t(w[0]));
        if (command == MIVO_MOTOR_SET_READ_QUEUE_SIZE)
            read_queue_sizes.push_back(w[0]);
        long r = inner_.ioctl(fd, command, args, result, result_bytes);
        std::int32_t word = std::int32_t(w[0]);
        if (result_bytes == 4)
            std::memcpy(&word, result, 4);
        commands.emplace_back(command, word);
        return r;
    }

  private:
    mivo::SystemCalls &inner_;
};

// --- a motor whose response is exact -------------------------------------------

// Moves a quarter count per period per PWM step of the word in force: no inertia,
// no friction. With P = 256 g the loop's drive is g e PWM steps and the error
// shrinks by a factor (1 - g / 4) every period.
class IdealMotor : public sim::MotorModel {
  public:
    void run_period(const sim::MotorPeriod &period, sim::AxisSamples &samples) override {
        int drive = period.pwm_word & 0xFF;
        if (period.pwm_word & 0x0200)
            drive = -drive;
        if (!(period.pwm_word & 0x0300) || (period.pwm_word & 0x0300) == 0x0300)
            drive = 0;
        // 16 samples of 32 per step: a sum of 512 per step, a quarter count.
        samples.bemf.fill(std::int16_t(32 * drive));
        samples.current.fill(0);
    }
};

class TuningBoard : public BoardTest {
  protected:
    void use_motor(std::unique_ptr<sim::MotorModel> motor) {
        auto source = std::make_unique<sim::MotorModelSamples>();
        source->set_motor(0, std::move(motor));
        system.board.motor_block().set_sample_source(std::move(source));
    }
    void SetUp() override { load_both(); }

    // Runs body on axis 0 (back-EMF wait set, the axis at rest at position 0,
    // the servo frequency measured) through FaultyCalls.
    void on_axis(const std::function<void(Axis &, FaultyCalls &)> &body) {
        run([&](mivo::SystemCalls &calls) {
            FaultyCalls faulty(calls);
            Axis axis(faulty, 0);
            axis.set_bemf_timing(100);
            axis.read_samples(1000); // what an earlier program left moving has come to rest
            axis.set_position(0);
            body(axis, faulty);
        });
    }
};

struct KnownStep {
    const char *name;
    std::int32_t gain_p, step;
    std::vector<std::int32_t> first; // the first samples, from the period that took the step
    double rise_s, overshoot, settling_s;
};

TEST_F(TuningBoard, StepResponseOfAMotorWithAnExactResponse) {
    use_motor(std::make_unique<IdealMotor>());
    // g = 2: the error halves each period (position_accum keeps the fractions:
    // 50, 75, 87.5, 93.75 ...). g = 6: it changes sign and halves, 50% overshoot.
    const KnownStep cases[] = {
        {"halving", 512, 100, {0, 50, 75, 87, 94, 97, 98}, 3e-3, 0.0, 4e-3},
        {"overshooting", 1536, 40, {0, 60, 30, 45, 37, 42, 39}, 0.0, 0.5, 2e-3},
    };
    for (const KnownStep &c : cases) {
        SCOPED_TRACE(c.name);
        mivo::StepRun run;
        on_axis([&](Axis &axis, FaultyCalls &) {
            mivo::StepOptions so;
            so.duration_s = 0.05;
            so.band = 10;
            so.gains = LoopGains{{c.gain_p, 0, 0, 0}, 0};
            run = mivo::step_response(axis, c.step, so);
        });
        ASSERT_EQ(run.samples.size(), 50u);
        EXPECT_EQ(std::vector<std::int32_t>(run.samples.begin(), run.samples.begin() + c.first.size()),
                  c.first);
        EXPECT_EQ(run.metrics.from, 0);
        EXPECT_EQ(run.metrics.to, c.step);
        EXPECT_NEAR(run.metrics.rise_s, c.rise_s, 1e-9);
        EXPECT_NEAR(run.metrics.overshoot, c.overshoot, 1e-9);
        EXPECT_NEAR(run.metrics.settling_s, c.settling_s, 1e-9);
        EXPECT_NEAR(run.period_s, kPeriod_s, 1e-9);
        // The drive read back after each sample is the loop's: g e.
        EXPECT_EQ(run.drive[0], c.gain_p / 256 * c.step);
    }
}

// --- the tuner on DC motors ----------------------------------------------------

TEST_F(TuningBoard, TunerIdentifiesAFrictionlessMotorAndMeetsTheGoal) {
    // Without friction the relay sees the electrical and mechanical constants
    // alone: K = (Vs / 255) d Kt / (R b) x counts per radian, with d the share of
    // the period that drives (the last 132 us are the back-EMF window) and b the
    // back-EMF's damping Kt Ke / R over the driven share plus the viscous
    // friction; tau = J / b.
    mivo::bringup::MotorSettings settings;
    settings.friction = 0;
    sim::DcMotorParams p = mivo::bringup::apply(settings);
    use_motor(std::make_unique<sim::DcMotor>(p));
    const double driven = 1.0 - 132e-6 / kPeriod_s;
    const double damping = driven * p.torque_constant * p.back_emf_constant / p.resistance;
    const double inertia = p.rotor_inertia + p.load_inertia / (p.gear_ratio * p.gear_ratio);
    const double counts_per_rad = 16 * p.back_emf_constant * p.bemf_lsb_per_volt / (2048 * kPeriod_s);
    const double k =
        p.supply_voltage / 255 * driven * p.torque_constant / (p.resistance * damping) * counts_per_rad;
    const double tau = inertia / damping;

    mivo::TuneResult result;
    const LoopGains before{{2048, 0, 16384, 0}, 0};
    on_axis([&](Axis &axis, FaultyCalls &) {
        mivo::TuneOptions to;
        to.restore = before;
        result = mivo::tune_axis(axis, to);
    });
    EXPECT_NEAR(result.model.gain, k, 0.15 * k);
    EXPECT_NEAR(result.model.tau_s, tau, 0.10 * tau);
    EXPECT_TRUE(result.goal_met);
    EXPECT_LE(result.check.metrics.overshoot, 0.10);
    EXPECT_GE(result.check.metrics.settling_s, 0);
    EXPECT_LE(result.check.metrics.settling_s, 0.3);
    EXPECT_LE(result.relay.drive, 255);
}

// --- safety ------------------------------------------------------------------------

struct SafetyCase {
    const char *name;
    mivo::Bounds bounds;
    FaultyCalls::Trigger trigger;
    // Expected: a TuneError of this kind, or (none) an AxisError with EIO.
    std::optional<TuneError::Kind> kind;
};

TEST_F(TuningBoard, EveryEndOfTheTunerStopsTheAxisAndPutsTheGainsBack) {
    use_motor(std::make_unique<sim::DcMotor>());
    const LoopGains before{{1000, 3, 9000, 0}, 77};
    const SafetyCase cases[] = {
        // The relay swings about 14 counts either way: beyond a travel of 5.
        {"travel crossed in the relay", {255, 5}, {}, TuneError::Kind::TravelBound},
        {"interrupted in the relay", {255, 1000}, {0, 200, true}, TuneError::Kind::Interrupted},
        {"interrupted in the check", {255, 1000}, {1, 100, true}, TuneError::Kind::Interrupted},
        {"read fails in the relay", {255, 1000}, {0, 300, false}, std::nullopt},
        {"read fails in the check", {255, 1000}, {1, 50, false}, std::nullopt},
        // A relay drive of 5 does not move the axis against its friction.
        {"too little drive allowed", {5, 1000}, {}, TuneError::Kind::Failed},
    };
    for (const SafetyCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TuneError::Kind> thrown;
        int error = 0;
        std::int32_t word_after = -1, word_later = -1, start = 0, after = 0;
        bool done_after = false;
        std::vector<std::int32_t> drives;
        std::vector<mivo::Gains> gains;
        std::vector<std::int32_t> max_integrals;
        std::vector<std::uint32_t> queue_sizes;
        on_axis([&](Axis &axis, FaultyCalls &calls) {
            calls.trigger = c.trigger;
            mivo::TuneOptions to;
            to.bounds = c.bounds;
            to.restore = before;
            to.interrupted = [&calls] { return calls.interrupted; };
            start = axis.position();
            try {
                mivo::tune_axis(axis, to);
            } catch (const TuneError &e) {
                thrown = e.kind();
            } catch (const mivo::AxisError &e) {
                error = e.error();
            }
            // Stopped: the drive off, no stream, no hold (a holding loop would
            // drive against the coasting shaft).
            word_after = axis.pwm();
            done_after = axis.done();
            axis.read_samples(100);
            word_later = axis.pwm();
            after = axis.position();
            drives = calls.drives_set;
            gains = calls.gains_set;
            max_integrals = calls.max_integrals_set;
            queue_sizes = calls.read_queue_sizes;
        });
        if (c.kind) {
            EXPECT_EQ(thrown, c.kind);
        } else {
            EXPECT_FALSE(thrown);
            EXPECT_EQ(error, EIO);
        }
        EXPECT_EQ(word_after, 0);
        EXPECT_EQ(word_later, 0);
        EXPECT_TRUE(done_after);
        for (std::int32_t d : drives)
            EXPECT_LE(std::abs(d), c.bounds.max_pwm) << "a drive beyond --max-pwm";
        ASSERT_FALSE(gains.empty());
        EXPECT_EQ(gains.back().p, before.gains.p);
        EXPECT_EQ(gains.back().i, before.gains.i);
        EXPECT_EQ(gains.back().d, before.gains.d);
        ASSERT_FALSE(max_integrals.empty());
        EXPECT_EQ(max_integrals.back(), before.max_integral);
        ASSERT_FALSE(queue_sizes.empty());
        EXPECT_EQ(queue_sizes.back(), 20u) << "the read threshold back at the module's default";
        // Stopped in time: the coasting after the stop adds little to the bound.
        EXPECT_LE(std::abs(after - start), c.bounds.max_travel + 40);
    }
}

TEST_F(TuningBoard, AStepStopsWhenTheLoopDrivesBeyondTheBound) {
    use_motor(std::make_unique<sim::DcMotor>());
    std::optional<TuneError::Kind> kind;
    std::string what;
    std::int32_t word_after = -1;
    std::vector<mivo::Gains> gains;
    on_axis([&](Axis &axis, FaultyCalls &calls) {
        mivo::StepOptions so;
        so.bounds.max_pwm = 50;
        so.gains = LoopGains{{2048, 0, 16384, 0}, 0}; // 72 PWM steps per count at the step
        so.restore = LoopGains{{512, 0, 0, 0}, 0};
        try {
            mivo::step_response(axis, 100, so);
        } catch (const TuneError &e) {
            kind = e.kind();
            what = e.what();
        }
        word_after = axis.pwm();
        gains = calls.gains_set;
    });
    EXPECT_EQ(kind, TuneError::Kind::DriveBound);
    EXPECT_NE(what.find("--max-pwm 50"), std::string::npos) << what;
    EXPECT_EQ(word_after, 0);
    ASSERT_GE(gains.size(), 2u);
    EXPECT_EQ(gains.back().p, 512);
    // A step beyond the travel is refused before anything moves.
    kind.reset();
    on_axis([&](Axis &axis, FaultyCalls &calls) {
        mivo::StepOptions so;
        so.bounds.max_travel = 99;
        try {
            mivo::step_response(axis, 100, so);
        } catch (const TuneError &e) {
            kind = e.kind();
        }
        EXPECT_TRUE(calls.gains_set.empty());
        EXPECT_TRUE(calls.drives_set.empty());
    });
    EXPECT_EQ(kind, TuneError::Kind::TravelBound);
}

TEST_F(TuningBoard, ALowDriveBoundStopsEveryCheckThatCrossesItAtOnce) {
    use_motor(std::make_unique<sim::DcMotor>());
    std::optional<mivo::TuneResult> result;
    std::optional<TuneError::Kind> kind;
    std::vector<std::pair<unsigned, std::int32_t>> commands;
    std::vector<std::string> progress;
    on_axis([&](Axis &axis, FaultyCalls &calls) {
        mivo::TuneOptions to;
        to.bounds.max_pwm = 120;
        to.progress = [&](const std::string &line) { progress.push_back(line); };
        try {
            result = mivo::tune_axis(axis, to);
        } catch (const TuneError &e) {
            kind = e.kind();
        }
        commands = calls.commands;
    });
    // The tuner's own drives stay within the bound; a loop's drive read back
    // beyond it is followed at once by the release and the stop.
    unsigned crossings = 0;
    for (std::size_t k = 0; k < commands.size(); ++k) {
        auto [command, word] = commands[k];
        if (command == MIVO_MOTOR_SET_PWM) {
            EXPECT_LE(std::abs(word), 120);
        }
        if (command == MIVO_MOTOR_GET_PWM && std::abs(word) > 120) {
            ++crossings;
            // The stop begins at once: the stream dropped, then held or braked.
            ASSERT_LT(k + 1, commands.size());
            EXPECT_EQ(commands[k + 1].first, unsigned(MIVO_MOTOR_FLUSH_WRITE_QUEUE));
        }
    }
    unsigned stopped = 0;
    for (const std::string &line : progress)
        stopped += line.find(": stopped: drive") != std::string::npos;
    EXPECT_EQ(crossings, stopped + (kind ? 1 : 0));
    if (result) {
        for (std::int32_t d : result->check.drive)
            EXPECT_LE(std::abs(d), 120);
    } else {
        EXPECT_EQ(kind, TuneError::Kind::DriveBound);
    }
}

// --- the bounds from the motor block's own record, over many motors ----------------

// The motors tried: a few in CI, all 200 one variable away
// (MIVO_TUNING_MOTORS=200); and three in every run: two overhauling ones, 2606
// light and fast, 2615 heavy and slow; and 2786, a light axis, whose stop a
// brake that swung it to and fro once reported as a runaway.
constexpr unsigned kMotorsInCi = 6;

struct BoundCase {
    const char *name;
    mivo::Bounds bounds;
    std::int32_t check_step;
};

TEST_F(TuningBoard, NoWordBeyondTheDriveBoundAndNoPositionBeyondTheTravelOnAnyMotor) {
    const BoundCase cases[] = {
        {"the README's gentle run", {80, 200}, 50},
        {"a drive bound of 120", {120, 400}, 100},
        {"a drive bound of 200", {200, 1000}, 500},
    };
    const std::vector<TriedMotor> motors = tried_motors(kMotorsInCi, {2606, 2615, 2786});
    std::mt19937_64 moments(2026);
    // Tunes that proposed an integral term: its drive is within the bound too.
    unsigned with_integral = 0;
    for (std::size_t m = 0; m < motors.size(); ++m) {
        for (const BoundCase &c : cases) {
            for (bool interrupt : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", motor " + std::to_string(motors[m].seed) + " (" +
                             mivo::bringup::describe(motors[m].settings) + ")" +
                             (interrupt ? ", SIGINT" : ""));
                std::vector<WatchedMotor::Period> record;
                use_motor(std::make_unique<WatchedMotor>(noisy_motor(motors[m].settings, m + 1), record));
                std::optional<TuneError::Kind> kind;
                std::string what;
                bool left_running = false;
                std::size_t first = 0, reported = 0;
                on_axis([&](Axis &axis, FaultyCalls &calls) {
                    if (interrupt)
                        calls.trigger = {0, unsigned(std::uniform_int_distribution<int>(1, 3000)(moments)),
                                         true};
                    mivo::TuneOptions to;
                    to.bounds = c.bounds;
                    to.check_step = c.check_step;
                    to.restore = LoopGains{mivo::kHoldingGains, 0};
                    to.interrupted = [&calls] { return calls.interrupted; };
                    first = record.size();
                    system.board.motor_block().clear_pwm_writes();
                    system.board.motor_block().set_pwm_recording(true);
                    try {
                        const mivo::TuneResult result = mivo::tune_axis(axis, to);
                        with_integral += result.proposed.gains.i != 0;
                        what = result.left_running;
                        left_running = !what.empty();
                    } catch (const TuneError &e) {
                        kind = e.kind();
                        what = e.what();
                    }
                    reported = record.size();
                    // Released, the drive off: an axis left at rest stays there for a second.
                    axis.read_samples(1000);
                    system.board.motor_block().set_pwm_recording(false);
                });
                ASSERT_GT(record.size(), first);
                for (const sim::PwmWrite &w : system.board.motor_block().pwm_writes()) {
                    if (w.axis == 0) {
                        ASSERT_LE(w.word & 0xFF, c.bounds.max_pwm) << "at " << w.time << " ns; " << what;
                    }
                }
                const double start = record[first].position;
                auto farthest = [&](std::size_t end) {
                    double most = 0;
                    for (std::size_t k = first; k < end; ++k)
                        most = std::max(most, std::fabs(record[k].position - start));
                    return most;
                };
                // A runaway ends the tune, or is reported with its figures
                // when the checks' loop held the axis.
                const bool runaway = kind == TuneError::Kind::Runaway || left_running;
                // Reported exactly for a load that turns the axis with the
                // drive off: never where the friction holds it, and always
                // where it turns it faster than a stop's rest window can
                // miss. After the report, the drive off, it runs on gathering
                // speed: further in the second half of the second than in the
                // first.
                const double overhaul = overhaul_acceleration(motors[m].settings);
                if (runaway) {
                    EXPECT_GT(overhaul, 0)
                        << "a runaway reported where the friction holds the load: " << what;
                }
                if (overhaul >= kSlowestRunaway) {
                    ASSERT_TRUE(runaway) << what;
                    const std::size_t half = (record.size() + reported) / 2;
                    EXPECT_GT(std::fabs(record.back().position - record[half].position),
                              std::fabs(record[half].position - record[reported - 1].position) + 1)
                        << what;
                }
                if (runaway) {
                    // Reported before it ran far past the bound, the drive off
                    // from the report on.
                    EXPECT_LE(farthest(reported), c.bounds.max_travel + mivo::kRunawayOverrun) << what;
                    for (std::size_t k = reported; k < record.size(); ++k) {
                        ASSERT_EQ(record[k].pwm_word & 0xFF, 0)
                            << "the drive " << k - reported << " periods after the report; " << what;
                    }
                } else {
                    // Left at rest: there it stays, unless a load too slow to
                    // be seen turns it on after the tool has ended.
                    EXPECT_LE(farthest(overhaul > 0 ? reported : record.size()), c.bounds.max_travel)
                        << what << "; at the report " << record[reported - 1].position - start
                        << ", at the end " << record.back().position - start;
                }
                if (interrupt && !runaway) {
                    EXPECT_TRUE(kind == TuneError::Kind::Interrupted || !kind ||
                                kind == TuneError::Kind::Failed)
                        << what;
                }
            }
        }
    }
    EXPECT_GT(with_integral, 0u) << "no loaded motor among these: the integral term's bound went untried";
}

// Motor 2792, heavy and loaded the way it moves out, tuned with a bound of
// 1000: the tuner's move of the check's 500 counts with the proposed gains
// (P 10), led, from 500 on, crawls toward --max-travel at a count or two a
// period. Forecast from whole counts a period, the brake seemed to take 1
// count a period per period (one count's jump of the quantised speed) where
// it takes 0.08: the trip came at 989 and the axis ended at 1000.5. By the
// motor's true position it ends within the bound.
TEST_F(TuningBoard, AStopAtTheTravelBoundEndsWithinItByTheTruePosition) {
    const std::uint64_t seed = 2792;
    std::vector<WatchedMotor::Period> record;
    // The converters' noise as the sweep over 200 motors draws it for this one.
    use_motor(std::make_unique<WatchedMotor>(
        noisy_motor(mivo::bringup::draw_motor_settings(seed), seed - 2600 + 1), record));
    std::string what;
    std::size_t first = 0;
    on_axis([&](Axis &axis, FaultyCalls &) {
        mivo::TuneOptions to;
        to.bounds = {200, 1000};
        to.check_step = 500;
        to.restore = LoopGains{mivo::kHoldingGains, 0};
        first = record.size();
        const std::int32_t origin = axis.position();
        const mivo::TuneResult result = mivo::tune_axis(axis, to);
        mivo::StepOptions so;
        static_cast<mivo::ExperimentOptions &>(so) = to;
        so.origin = origin;
        so.gains = result.proposed;
        const double period = 1.0 / axis.frequency();
        try {
            mivo::measure_lead(axis, 500, 1667, so, {result.lead_s / period, 0});
        } catch (const TuneError &e) {
            what = e.what();
        }
        axis.read_samples(1000);
    });
    ASSERT_GT(record.size(), first);
    EXPECT_NE(what.find("beyond --max-travel 1000"), std::string::npos) << what;
    double farthest = 0;
    for (std::size_t k = first; k < record.size(); ++k)
        farthest = std::max(farthest, std::fabs(record[k].position - record[first].position));
    EXPECT_LE(farthest, 1000) << what;
}

// --- a loaded axis: the integral term ------------------------------------------------

struct LoadCase {
    const char *name;
    mivo::bringup::MotorSettings settings;
    bool integral; // expected
};

// Where the relay shows a static load that P alone leaves the axis short by
// more than the band (heavy friction and a load against it, at 6 V), the
// tuner adds an integral term with a max-integral in whole steps of its >> 8,
// and a 100-count step with the tuned gains ends within the band, also by the
// motor's true position, where the same gains without it stall short. A
// motor without a load gets none.
TEST_F(TuningBoard, TheTunerAddsAnIntegralTermWhereTheRelayShowsALoad) {
    const LoadCase cases[] = {
        {"heavy, three times the friction, a load against it, 6 V", {5, 3, -0.08, 6}, true},
        {"no load", {1, 1, 0, 12}, false},
    };
    constexpr std::int32_t kStep = 100;
    constexpr double kBand = 10;
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<WatchedMotor::Period> record;
        sim::DcMotorParams params = mivo::bringup::apply(c.settings);
        params.bemf_noise_lsb = 1.0;
        params.current_noise_lsb = 1.0;
        use_motor(std::make_unique<WatchedMotor>(params, record));
        mivo::TuneResult result;
        // The step's target by the motor's true position, and where it ended
        // (the mean of its last 100 periods), with and without the integral.
        struct Ended {
            mivo::StepRun run;
            double target = 0, end = 0;
        };
        Ended with, without;
        on_axis([&](Axis &axis, FaultyCalls &) {
            mivo::TuneOptions to;
            to.restore = LoopGains{mivo::kHoldingGains, 0};
            result = mivo::tune_axis(axis, to);
            auto step = [&](const LoopGains &gains) {
                mivo::StepOptions so;
                so.gains = gains;
                so.band = kBand;
                so.duration_s = 1.0;
                Ended e;
                e.run = mivo::step_response(axis, kStep, so);
                // The step's first sample is the period that took the set-point.
                const std::size_t first = record.size() - e.run.samples.size();
                e.target = record[first - 1].position + kStep;
                for (std::size_t k = record.size() - 100; k < record.size(); ++k)
                    e.end += record[k].position / 100;
                return e;
            };
            with = step(result.proposed);
            LoopGains proportional = result.proposed;
            proportional.gains.i = 0;
            proportional.max_integral = 0;
            if (c.integral)
                without = step(proportional);
        });
        const LoopGains &g = result.proposed;
        EXPECT_EQ(g.gains.i != 0, c.integral) << g.gains.i;
        EXPECT_EQ(g.max_integral % 256, 0);
        EXPECT_EQ(g.max_integral > 0, c.integral);
        EXPECT_GE(with.run.metrics.settling_s, 0);
        EXPECT_LE(std::fabs(with.run.metrics.steady_state_error), kBand);
        EXPECT_NEAR(with.end, with.target, kBand);
        if (c.integral) {
            EXPECT_GT(std::fabs(without.end - without.target), kBand) << "P alone reaches the target too";
        }
    }
}

// --- the relay's drive ---------------------------------------------------------------

// The exact motor of IdealMotor behind a friction that a drive must exceed;
// the friction rises to `later` once the motor has been driven `driven`
// periods (a load that comes on).
class StickyMotor : public sim::MotorModel {
  public:
    StickyMotor(int friction, int later, unsigned driven)
        : friction_(friction), later_(later), driven_(driven) {}
    void run_period(const sim::MotorPeriod &period, sim::AxisSamples &samples) override {
        int drive = period.pwm_word & 0xFF;
        if (period.pwm_word & 0x0200)
            drive = -drive;
        if (drive != 0 && ++periods_ == driven_)
            friction_ = later_;
        if (std::abs(drive) <= friction_)
            drive = 0;
        // 1.6 x 16 / 2048 counts per PWM step: 40 moves it half a count a
        // period, 80 a whole one, so the relay's turns lie alike at either.
        samples.bemf.fill(std::int16_t(drive * 8 / 5));
        samples.current.fill(0);
    }

  private:
    int friction_, later_;
    unsigned driven_, periods_ = 0;
};

TEST_F(TuningBoard, TheRelayRaisesItsDriveUpToTheBoundAndCountsOnlyTheCyclesAtTheLast) {
    struct Case {
        const char *name;
        int friction, later;
        unsigned driven;
        std::int32_t max_pwm;
        std::int32_t drive; // the relay's drive in the end
    };
    const Case cases[] = {
        {"stuck at 40, free at 80", 50, 50, 0, 255, 80},
        {"stuck at 40, the bound 60 is the most", 50, 50, 0, 60, 60},
        // Cycles at 40 first; then a load comes on and 40 no longer moves
        // the axis: the cycles at 40 must not count with those at 80.
        {"cycles at 40, then a load", 0, 50, 300, 255, 80},
    };
    std::optional<std::string> reference;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        use_motor(std::make_unique<StickyMotor>(c.friction, c.later, c.driven));
        std::string relay; // the relay's line: drive, oscillation, period
        std::vector<std::int32_t> drives;
        on_axis([&](Axis &axis, FaultyCalls &calls) {
            mivo::TuneOptions to;
            to.bounds.max_pwm = c.max_pwm;
            to.check_step = 40;
            to.progress = [&](const std::string &line) {
                if (line.rfind("relay drive ", 0) == 0)
                    relay = line;
            };
            try {
                mivo::tune_axis(axis, to);
            } catch (const TuneError &) {
                // What the checks make of this motor does not matter here.
            }
            drives = calls.drives_set;
        });
        ASSERT_FALSE(drives.empty());
        std::int32_t most = 0;
        for (std::int32_t d : drives)
            most = std::max(most, std::abs(d));
        EXPECT_LE(most, c.max_pwm);
        EXPECT_EQ(most, c.drive);
        if (c.max_pwm == 255) {
            EXPECT_EQ(relay.rfind("relay drive " + std::to_string(c.drive) + ": oscillation of ", 0), 0u)
                << relay;
            // The same oscillation, amplitude and period, as where 80 was the
            // first drive that moved it.
            const std::string figures = relay.substr(0, relay.find(", mean drive"));
            if (!reference)
                reference = figures;
            else
                EXPECT_EQ(figures, *reference);
        }
    }
}

// A motor whose position reads a count off every other period while the
// drive is at least kDisturbing (a sensor that a strong drive disturbs). At
// rest D's kick for such a count is that drive when D is half the full drive a
// count: the loop holds in a limit cycle of its own noise.
class DisturbedMotor : public sim::MotorModel {
  public:
    static constexpr int kDisturbing = 64;
    explicit DisturbedMotor(const sim::DcMotorParams &params) : motor_(params) {}
    void run_period(const sim::MotorPeriod &period, sim::AxisSamples &samples) override {
        motor_.run_period(period, samples);
        const unsigned direction = period.pwm_word & 0x0300;
        const bool driven =
            (direction == 0x0100 || direction == 0x0200) && (period.pwm_word & 0xFF) >= kDisturbing;
        // 16 samples of 128: a sum of 2048, one count, on and then off.
        const int shift = driven || off_ ? (off_ ? -128 : 128) : 0;
        off_ = shift > 0;
        for (std::int16_t &sample : samples.bemf)
            sample = std::int16_t(std::clamp(sample + shift, -32768, 32767));
    }

  private:
    sim::DcMotor motor_;
    bool off_ = false;
};

// The check with D at half the full drive a count sees the limit cycle at
// rest and halves D; the gains proposed rest quietly.
TEST_F(TuningBoard, AChecksLimitCycleAtRestHalvesD) {
    use_motor(std::make_unique<DisturbedMotor>(mivo::bringup::apply(mivo::bringup::MotorSettings{})));
    mivo::TuneResult result;
    std::vector<std::string> lines;
    on_axis([&](Axis &axis, FaultyCalls &) {
        mivo::TuneOptions to;
        to.restore = LoopGains{mivo::kHoldingGains, 0};
        to.progress = [&](const std::string &line) { lines.push_back(line); };
        result = mivo::tune_axis(axis, to);
    });
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    EXPECT_NE(all.find("D halved"), std::string::npos) << all;
    EXPECT_LT(result.proposed.gains.d, 128 * 256) << all;
    EXPECT_LE(result.rest.flips_per_s, 100) << all;
}

// Ctrl-C before an experiment has read its first sample: the stop holds the
// axis where the experiment began, far from position 0 here, and the motor's
// true position stays there.
TEST_F(TuningBoard, AStopBeforeTheFirstSampleHoldsTheAxisWhereItIs) {
    std::vector<WatchedMotor::Period> record;
    use_motor(std::make_unique<WatchedMotor>(mivo::bringup::apply(mivo::bringup::MotorSettings{}), record));
    std::optional<TuneError::Kind> kind;
    std::string what;
    std::size_t first = 0;
    on_axis([&](Axis &axis, FaultyCalls &) {
        axis.set_position(100000);
        mivo::StepOptions so;
        so.restore = LoopGains{mivo::kHoldingGains, 0};
        so.interrupted = [] { return true; };
        first = record.size();
        try {
            mivo::step_response(axis, 100, so);
        } catch (const TuneError &e) {
            kind = e.kind();
            what = e.what();
        }
        axis.read_samples(300);
    });
    EXPECT_EQ(kind, TuneError::Kind::Interrupted) << what;
    ASSERT_GT(record.size(), first);
    for (std::size_t k = first; k < record.size(); ++k)
        ASSERT_NEAR(record[k].position, record[first].position, 2.0)
            << "period " << k - first << "; " << what;
}

TEST_F(TuningBoard, AStepEitherWayStopsAtTheDriveBound) {
    use_motor(std::make_unique<sim::DcMotor>());
    for (std::int32_t counts : {100, -100}) {
        SCOPED_TRACE(counts);
        std::optional<TuneError::Kind> kind;
        std::vector<std::pair<unsigned, std::int32_t>> commands;
        on_axis([&](Axis &axis, FaultyCalls &calls) {
            mivo::StepOptions so;
            so.bounds.max_pwm = 50;
            so.gains = LoopGains{{2048, 0, 16384, 0}, 0}; // 72 PWM steps per count at the step
            try {
                mivo::step_response(axis, counts, so);
            } catch (const TuneError &e) {
                kind = e.kind();
            }
            commands = calls.commands;
        });
        EXPECT_EQ(kind, TuneError::Kind::DriveBound);
        // The first word read back beyond the bound, either sign, is the last
        // one the loop drives: the stop follows at once.
        std::size_t beyond = commands.size();
        for (std::size_t k = 0; k < commands.size() && beyond == commands.size(); ++k)
            if (commands[k].first == MIVO_MOTOR_GET_PWM && std::abs(commands[k].second) > 50)
                beyond = k;
        ASSERT_LT(beyond + 1, commands.size());
        EXPECT_EQ(commands[beyond].second * counts > 0, true) << "the drive toward the step";
        EXPECT_EQ(commands[beyond + 1].first, unsigned(MIVO_MOTOR_FLUSH_WRITE_QUEUE));
    }
}

// --- SIGKILL ------------------------------------------------------------------------

// A killed tuner runs none of its own code: no stop, no gains put back. The
// release of its device file is what stops the axis (drive 0), which then
// coasts; the gains of the experiment stay.
TEST_F(TuningBoard, AKilledTunerLeavesTheAxisStoppedByTheReleaseOnly) {
    use_motor(std::make_unique<sim::DcMotor>());
    const LoopGains before{{1000, 3, 9000, 0}, 77};
    for (unsigned at_ms : {300u, 1500u, 2500u}) { // in the relay, and in the checks
        SCOPED_TRACE(at_ms);
        bool returned = false;
        sim::Pid pid = system.kernel.spawn("tuner", [&](sim::Process &p) {
            mivo::host::ProcessCalls inner(p);
            FaultyCalls calls(inner);
            Axis axis(calls, 0);
            axis.set_bemf_timing(100);
            axis.read_samples(300);
            mivo::TuneOptions to;
            to.restore = before;
            try {
                mivo::tune_axis(axis, to);
            } catch (const TuneError &) {
            }
            returned = true;
        });
        system.kernel.run_for(sim::Nanoseconds(at_ms) * 1000000);
        ASSERT_FALSE(system.kernel.process(pid)->exited());
        system.board.motor_block().clear_pwm_writes();
        system.board.motor_block().set_pwm_recording(true);
        system.kernel.clear_log();
        system.kernel.send_signal(pid, SIGKILL);
        system.kernel.run_until([&] { return system.kernel.process(pid)->exited(); });
        periods(200);
        system.board.motor_block().set_pwm_recording(false);
        EXPECT_EQ(system.kernel.process(pid)->exit_status(), 128 + SIGKILL);
        EXPECT_FALSE(returned);
        const std::vector<sim::PwmWrite> &writes = system.board.motor_block().pwm_writes();
        std::vector<std::uint16_t> axis0;
        for (const sim::PwmWrite &w : writes)
            if (w.axis == 0)
                axis0.push_back(w.word);
        // At most the period that ran before the release, then the release's 0.
        ASSERT_FALSE(axis0.empty());
        EXPECT_EQ(axis0.back(), 0u);
        EXPECT_LE(axis0.size(), 3u);
        EXPECT_EQ(system.board.motor_block().pwm_word(0), 0u);
        EXPECT_EQ(log_containing("stop 0").size(), 1u) << "the release's stop, and no other";
    }
}

} // namespace
