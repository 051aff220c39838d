// The scope's engine on the booted board, in-process: which period each
// frame's set-point and sample belong to, read from the motor block's own
// record of every PWM word.
#include "engine.h"

#include "board/dc_motor.h"
#include "bringup_fixture.h"
#include "libc/process_calls.h"
#include "motor_settings.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mivo::scope {
namespace {

constexpr unsigned kTunedAxis = 1;
// Each other axis steps, the first too: the alignment reads it first.
constexpr unsigned kSteppedAxes[] = {0, 2, 3};
constexpr std::int32_t kStep = 200;  // counts: the drive stays below the PWM word's 255
constexpr std::size_t kChecked = 16; // frames from the step's on

// Moves a quarter count per period per PWM step of the word in force, and
// stands still undriven: with P = 256 alone the drive is the error, so each
// PWM word is the set-point its period took less that period's sample.
class QuarterCountPerStep : public sim::MotorModel {
  public:
    void run_period(const sim::MotorPeriod &period, sim::AxisSamples &samples) override {
        // 16 samples of 32 per step: a sum of 512, a quarter count.
        samples.bemf.fill(std::int16_t(32 * sim::PwmWord{period.pwm_word}.drive()));
        samples.current.fill(0);
    }
};

class ScopeEngine : public bringup_test::BoardTest {
  protected:
    void SetUp() override {
        load_both();
        auto source = std::make_unique<sim::MotorModelSamples>();
        bringup::MotorSettings frictionless;
        frictionless.friction = 0;
        source->set_motor(kTunedAxis, std::make_unique<sim::DcMotor>(bringup::apply(frictionless)));
        for (unsigned a : kSteppedAxes)
            source->set_motor(a, std::make_unique<QuarterCountPerStep>());
        system.board.motor_block().set_sample_source(std::move(source));
        system.board.motor_block().set_pwm_recording(true);
    }
    // Runs the board in slices of virtual time until done() or the limit.
    bool run_until(const std::function<bool()> &done, sim::Nanoseconds limit) {
        const sim::Nanoseconds end = system.kernel.clock().now() + limit;
        while (!done()) {
            if (system.kernel.clock().now() >= end)
                return false;
            system.kernel.run_for(10 * sim::kMillisecond);
        }
        return true;
    }
};

// A tune ends with the other axes' queues holding what its read threshold
// kept of their samples; the commands queued behind the tune are carried out
// right after it, so their frames show whether those samples were read away.
TEST_F(ScopeEngine, AfterATuneEachFrameHoldsTheSetpointAndTheSampleOfOnePeriod) {
    EngineOptions options;
    options.gains_dir = mivo_test::scratch_path("gains");
    Engine engine(options);
    std::string failure;
    const sim::Pid pid = system.kernel.spawn("mivo-scope", [&](sim::Process &p) {
        host::ProcessCalls calls(p);
        try {
            Axis(calls, 0).set_bemf_timing(kBemfWaitMicroseconds);
            for (unsigned a : kSteppedAxes)
                Axis(calls, a).set_gains({256, 0, 0, 0});
            engine.run(calls);
        } catch (const std::exception &e) {
            failure = e.what();
        }
    });
    sim::Process *process = system.kernel.process(pid);
    auto pushed = [&] {
        std::uint64_t n = 0;
        engine.with_view([&](const Engine::View &v) { n = v.ring.pushed(); });
        return n;
    };
    ASSERT_TRUE(run_until([&] { return pushed() >= 100; }, sim::kSecond));

    // With the board paused, the tune and then the steps are queued together,
    // in that order. A submit waits for the engine's answer: each is made in
    // a thread of its own, the next once it is under way.
    std::vector<std::thread> submitters;
    auto submit = [&](const Command &command, std::optional<Outcome> *answer) {
        std::promise<void> started;
        std::future<void> under_way = started.get_future();
        submitters.emplace_back([&engine, command, answer, started = std::move(started)]() mutable {
            started.set_value();
            const Outcome o = engine.submit(command);
            if (answer)
                *answer = o;
        });
        under_way.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // into the queue
    };
    Command tune;
    tune.kind = Command::Kind::Tune;
    tune.axis = kTunedAxis;
    ASSERT_FALSE(check(tune, 1000));
    std::optional<Outcome> tune_answer;
    submit(tune, &tune_answer);
    for (unsigned a : kSteppedAxes) {
        Command step;
        step.kind = Command::Kind::Step;
        step.axis = a;
        step.target = kStep;
        submit(step, nullptr);
    }

    // The frame of each step, once kChecked frames from it on are there.
    std::array<std::optional<std::uint64_t>, kAxes> step_frame;
    std::string note;
    auto all_stepped = [&] {
        bool all = true;
        engine.with_view([&](const Engine::View &v) {
            note = v.axes[kTunedAxis].note;
            for (unsigned a : kSteppedAxes) {
                for (std::uint64_t k = v.ring.oldest(); !step_frame[a] && k < v.ring.pushed(); ++k)
                    if (v.ring.at(k).axes[a].step)
                        step_frame[a] = k;
                all = all && step_frame[a] && v.ring.pushed() >= *step_frame[a] + kChecked;
            }
        });
        return all;
    };
    const bool stepped = run_until(all_stepped, 60 * sim::kSecond);
    engine.stop();
    EXPECT_TRUE(run_until([&] { return process->exited(); }, sim::kSecond));
    for (std::thread &t : submitters)
        t.join();
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(tune_answer && tune_answer->ok) << "the tune was taken";
    ASSERT_TRUE(stepped) << "not every axis stepped; axis " << kTunedAxis << ": " << note;
    EXPECT_EQ(note.rfind("proposed", 0), 0u) << note;

    for (unsigned a : kSteppedAxes) {
        SCOPED_TRACE("axis " + std::to_string(a));
        // The axis stood undriven until its step: its first drive is the
        // step's period's.
        const std::vector<int> d = drives(a);
        std::size_t first = 0;
        while (first < d.size() && d[first] == 0)
            ++first;
        ASSERT_GE(d.size(), first + kChecked);
        EXPECT_EQ(d[first], kStep);
        engine.with_view([&](const Engine::View &v) {
            ASSERT_LE(v.ring.oldest(), *step_frame[a]);
            for (std::size_t m = 0; m < kChecked; ++m) {
                const AxisSample &s = v.ring.at(*step_frame[a] + m).axes[a];
                EXPECT_EQ(s.setpoint, kStep) << "frame " << m << " from the step's";
                EXPECT_EQ(s.setpoint - s.position, d[first + m])
                    << "frame " << m
                    << " from the step's: its sample is of another period than its set-point";
            }
        });
    }
}

} // namespace
} // namespace mivo::scope
