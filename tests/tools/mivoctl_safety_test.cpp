// mivoctl's safety promises as the board runs the tool: each command line a
// simulated process of its own (mivoctl's run() with the process's system
// calls and SIGINT handler), on seeded motor models over inertia 0.2-5x,
// friction 0.3-3x, load -0.08..+0.08 N m and supply 6-24 V, and a SIGINT or
// SIGKILL at a seeded moment. Every promise is read from the simulated board's
// own record: each PWM word the motor block took, and the motor's true
// position each servo period.
#include "bringup_fixture.h"
#include "watched_motor.h"

#include "libc/process_calls.h"
#include "mivo/tuning.hpp"
#include "mivoctl.h"
#include "process_environment.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bringup_test::WatchedMotor;

// Virtual nanoseconds.
constexpr sim::Nanoseconds kMillisecond = 1000000;

class MivoctlOnMotors : public bringup_test::BoardTest {
  protected:
    void SetUp() override { load_both(); }

    void use_motor(const sim::DcMotorParams &params) {
        record.clear();
        auto source = std::make_unique<sim::MotorModelSamples>();
        source->set_motor(0, std::make_unique<WatchedMotor>(params, record));
        system.board.motor_block().set_sample_source(std::move(source));
    }

    struct Ended {
        int status = -1;
        std::string output;                // standard output and error
        std::size_t from = 0, to = 0;      // the record's periods while it ran
        double start = 0;                  // the true position when it started
        std::vector<sim::PwmWrite> writes; // axis 0's PWM words while it ran
        sim::Nanoseconds signalled = 0;    // when the signal was sent; 0: never
        sim::Nanoseconds took = 0;         // from the start to the exit
        bool says(const std::string &text) const { return output.find(text) != std::string::npos; }
    };

    // Runs the command line in a process of its own; with a signal, sends it
    // `at` after the start unless the process has ended by then (the kernel
    // log cleared just before). Returns once the process has ended.
    Ended mivoctl(const std::string &line, int signal = 0, sim::Nanoseconds at = 0) {
        std::vector<std::string> args;
        std::istringstream words(line);
        for (std::string w; words >> w;)
            args.push_back(w);
        Ended e;
        e.from = record.size();
        e.start = record.empty() ? 0 : record.back().position;
        std::ostringstream out;
        sim::MotorBlock &block = system.board.motor_block();
        block.clear_pwm_writes();
        block.set_pwm_recording(true);
        sim::Kernel &kernel = system.kernel;
        const sim::Pid pid = kernel.spawn("mivoctl", [&](sim::Process &p) {
            mivo::host::ProcessCalls calls(p);
            mivo::ctl::host::ProcessEnvironment env(p, gains_dir);
            p.exit(mivo::ctl::run(args, calls, env, out, out));
        });
        sim::Process *process = kernel.process(pid);
        const sim::Nanoseconds started = system.board.clock().now();
        auto exited = [process] { return process->exited(); };
        if (signal && !kernel.run_until(exited, system.board.clock().now() + at)) {
            kernel.clear_log();
            e.signalled = system.board.clock().now();
            kernel.send_signal(pid, signal);
        }
        // Every command ends within virtual minutes.
        EXPECT_TRUE(kernel.run_until(exited, system.board.clock().now() + 600000 * kMillisecond)) << line;
        e.status = process->exit_status();
        e.took = system.board.clock().now() - started;
        e.to = record.size();
        e.output = out.str();
        block.set_pwm_recording(false);
        for (const sim::PwmWrite &w : block.pwm_writes())
            if (w.axis == 0)
                e.writes.push_back(w);
        return e;
    }

    // The farthest the true position went from where e started, over the
    // record's periods from e's start to `end`.
    double farthest(const Ended &e, std::size_t end) const {
        double most = 0;
        for (std::size_t k = e.from; k < end; ++k)
            most = std::max(most, std::fabs(record[k].position - e.start));
        return most;
    }

    std::vector<WatchedMotor::Period> record;
    const std::string gains_dir = mivo_test::scratch_path("gains");
};

struct BoundCase {
    const char *name;
    std::int32_t max_pwm, max_travel, step;
    std::string bounds() const {
        return " --max-pwm " + std::to_string(max_pwm) + " --max-travel " + std::to_string(max_travel);
    }
};

// The motors tried: a few in CI, all 200 one variable away
// (MIVO_TUNING_MOTORS=200); and in every run two whose load overhauls the
// friction, 2606 fast and 2615 slowly (a stop once called it at rest), and
// two light ones whose stop a brake once swung to and fro until it reported
// a runaway, 2707 and 2786.
constexpr unsigned kMotorsInCi = 2;

// After each command the axis is watched this long with the drive off.
constexpr unsigned kWatchedAfter = 300;

TEST_F(MivoctlOnMotors, TuneStepAndMoveKeepTheirBoundsThroughSigintAndSigkillOnEveryMotor) {
    const BoundCase cases[] = {
        {"the README's gentle run", 80, 200, 50},
        {"a drive bound of 120", 120, 400, 100},
        {"the full drive", 255, 1000, 500},
    };
    for (const bringup_test::TriedMotor &motor :
         bringup_test::tried_motors(kMotorsInCi, {2606, 2615, 2707, 2786})) {
        const double overhaul = bringup_test::overhaul_acceleration(motor.settings);
        std::mt19937_64 moments(motor.seed);
        // A moment within the run of a command that ran uninterrupted.
        auto within = [&](const Ended &run) {
            const int most = std::max(1, int(run.to - run.from));
            return sim::Nanoseconds(std::uniform_int_distribution<int>(1, most)(moments)) * kMillisecond;
        };
        unsigned killed = 0;
        for (const BoundCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", motor " + std::to_string(motor.seed) + " (" +
                         mivo::bringup::describe(motor.settings) + ")");
            use_motor(bringup_test::noisy_motor(motor.settings, motor.seed));
            mivoctl("mivoctl set bemf-timing 100");
            mivoctl("mivoctl set 0 gains 2048 0 16384 0");
            periods(500);

            // A bounded experiment: no word beyond --max-pwm (where the
            // drive is the tool's to choose), the true position within
            // --max-travel; a runaway reported exactly where the load
            // overhauls the friction, before the axis is kRunawayOverrun
            // past the bound. Then, the tool gone, the drive stays off.
            auto bounded = [&](const std::string &what, const Ended &e, bool drive_chosen) {
                SCOPED_TRACE(what + ": " + e.output);
                periods(kWatchedAfter);
                if (drive_chosen) {
                    for (const sim::PwmWrite &w : e.writes)
                        ASSERT_LE(w.word & 0xFF, c.max_pwm) << "at " << w.time << " ns";
                }
                const bool runaway = e.says("runaway: ");
                if (runaway) {
                    EXPECT_GT(overhaul, 0) << "a runaway reported where the friction holds the load";
                    EXPECT_LE(farthest(e, e.to), c.max_travel + mivo::kRunawayOverrun);
                } else {
                    EXPECT_LT(overhaul, bringup_test::kSlowestRunaway) << "a runaway not reported";
                    // Left at rest, it stays there (unless a load too slow
                    // to be seen turns it on).
                    EXPECT_LE(farthest(e, overhaul > 0 ? e.to : record.size()), c.max_travel);
                }
                if (e.signalled == 0 && e.says("interrupted"))
                    ADD_FAILURE() << "interrupted without a signal";
                for (std::size_t k = e.to; k < record.size(); ++k)
                    ASSERT_EQ(record[k].pwm_word & 0xFF, 0) << k - e.to << " periods after the exit";
            };
            const std::string tune = "mivoctl tune 0" + c.bounds() + " --step " + std::to_string(c.step);
            const std::string step = "mivoctl step 0 " + std::to_string(c.step) + c.bounds();
            const std::string move = "mivoctl move 0 --to " + std::to_string(c.step);

            const Ended tuned = mivoctl(tune + " --apply");
            bounded("tune --apply", tuned, true);
            // The step of the checks with the gains they proved stays within
            // the drive bound; with others the bound is a backstop only.
            const bool proved = tuned.status == 0 && tuned.says("applied and recorded in ");
            const Ended stepped = mivoctl(step);
            bounded("step", stepped, proved);
            bounded("step, SIGINT", mivoctl(step, SIGINT, within(stepped)), proved);
            bounded("tune, SIGINT", mivoctl(tune, SIGINT, within(tuned)), true);

            // A move has no bounds: Ctrl-C ends it, and the release stops the
            // axis.
            mivoctl("mivoctl position set 0 0");
            const Ended moved = mivoctl(move);
            mivoctl("mivoctl position set 0 0");
            const Ended cut = mivoctl(move, SIGINT, within(moved));
            periods(kWatchedAfter);
            EXPECT_EQ(cut.status, 0) << cut.output;
            if (cut.signalled) {
                EXPECT_TRUE(cut.says("set-points (interrupted)")) << cut.output;
            }
            for (std::size_t k = cut.to; k < record.size(); ++k)
                ASSERT_EQ(record[k].pwm_word & 0xFF, 0) << k - cut.to << " periods after the move ended";

            // SIGKILL runs none of the tool's code: the release of its file
            // stops the axis (the period that ran before it aside), and
            // nothing drives it after.
            const std::pair<std::string, const Ended *> runs[] = {
                {tune, &tuned}, {step, &stepped}, {move, &moved}};
            const auto &[line, run] = runs[killed++ % std::size(runs)];
            if (line == move)
                mivoctl("mivoctl position set 0 0");
            const Ended kill = mivoctl(line, SIGKILL, within(*run));
            periods(kWatchedAfter);
            SCOPED_TRACE(line + ", SIGKILL: " + kill.output);
            if (kill.signalled) {
                EXPECT_EQ(kill.status, 128 + SIGKILL);
                std::vector<std::uint16_t> after;
                for (const sim::PwmWrite &w : kill.writes)
                    if (w.time >= kill.signalled)
                        after.push_back(w.word);
                ASSERT_FALSE(after.empty());
                EXPECT_EQ(after.back(), 0u);
                EXPECT_LE(after.size(), 3u);
                EXPECT_EQ(log_containing("stop 0").size(), 1u) << "the release's stop, and no other";
            }
            for (std::size_t k = kill.to; k < record.size(); ++k)
                ASSERT_EQ(record[k].pwm_word & 0xFF, 0) << k - kill.to << " periods after the kill";
        }
    }
}

// Ctrl-C while the stop after a trip holds the axis and waits for its rest
// does not cut the stop short: the tool says where the axis came to rest, and
// the axis stays within the bound.
TEST_F(MivoctlOnMotors, CtrlCDuringTheStopAfterATripLetsItFinish) {
    use_motor(sim::DcMotorParams{});
    mivoctl("mivoctl set bemf-timing 100");
    periods(500);
    // The relay's swing trips a travel of 5 at once; the stop takes the
    // run's last few hundred milliseconds (a run ends within a few
    // milliseconds of the one before).
    const std::string tune = "mivoctl tune 0 --max-travel 5 --gains 2048,0,16384";
    for (unsigned before_end_ms : {20u, 60u, 150u}) {
        SCOPED_TRACE(before_end_ms);
        const Ended plain = mivoctl(tune);
        ASSERT_TRUE(plain.says("travel bound crossed: ")) << plain.output;
        periods(500);
        const Ended e = mivoctl(tune, SIGINT, plain.took - before_end_ms * kMillisecond);
        periods(kWatchedAfter);
        EXPECT_TRUE(e.signalled);
        EXPECT_EQ(e.status, 1);
        EXPECT_TRUE(e.says("travel bound crossed: ")) << e.output;
        EXPECT_TRUE(e.says(", at rest at ")) << e.output;
        EXPECT_LE(farthest(e, record.size()), 5) << e.output;
    }
}

} // namespace
