// The scope's frames, trigger and capture, and the checks of commands, in-process.
#include "acquisition.h"
#include "engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace mivo::scope {
namespace {

// Frames of axis 1 whose set-point steps from 0 to 100 at period `at`, and
// whose position follows it one period later.
Frame frame_at(std::uint64_t k, std::uint64_t at) {
    // Periods not named here keep the Frame defaults. An `at` beyond the last period pushed gives
    // a flat trace with no step, which the continuous test relies on.
    Frame f;
    f.period = k;
    AxisSample &s = f.axes[1];
    s.setpoint = k >= at ? 100 : 0;
    s.step = k == at;
    s.position = k > at ? 100 : 0;
    // The drive is a pulse one period long: with at = 100 it is 255 at period 101 only, so it is
    // back at 0 at 102.
    s.drive = k == at + 1 ? 255 : 0;
    return f;
}

struct TriggerCase {
    const char *name;
    TriggerSettings settings;
    std::uint64_t fires_at; // the frame the capture's trigger mark must be
};

TEST(ScopeCapture, EachTriggerHoldsTheStepWithItsPreTriggerFrames) {
    auto settings = [](TriggerSettings::Kind kind, Trace trace, double level, bool rising) {
        TriggerSettings t;
        t.kind = kind;
        t.axis = 1;
        t.trace = trace;
        t.level = level;
        t.rising = rising;
        t.pre = 20;
        t.total = 50;
        return t;
    };
    // Each fires_at follows from frame_at with at = 100. The step flag is set at 100. The position
    // goes from 0 at 100 to 100 at 101, so it passes 50 at 101. The error is 100 - 0 = 100 at
    // period 100 alone, the one frame above 99.
    const TriggerCase cases[] = {
        {"step", settings(TriggerSettings::Kind::Step, Trace::Position, 0, true), 100},
        {"position rising through 50", settings(TriggerSettings::Kind::Level, Trace::Position, 50, true),
         101},
        // The drive is a trace that need not be shown; it falls back to 0 at 102.
        {"drive falling through 10", settings(TriggerSettings::Kind::Level, Trace::Drive, 10, false), 102},
        {"error above 99", settings(TriggerSettings::Kind::Error, Trace::Position, 99, true), 100},
    };
    for (const TriggerCase &c : cases) {
        SCOPED_TRACE(c.name);
        FrameRing ring(64);
        Capture capture(1000);
        capture.arm(c.settings);
        for (std::uint64_t k = 0; k < 200; ++k) {
            // The frame goes into the ring before on_frame, which is given only the ring and so
            // can see the newest frame only there.
            ring.push(frame_at(k, 100));
            capture.on_frame(ring);
        }
        ASSERT_EQ(capture.held_count(), 1u);
        EXPECT_EQ(capture.state(), Capture::State::Idle); // single: fired once
        const std::vector<Frame> &held = capture.held();
        // The size is asserted, not just expected, because the lines below index into the frames.
        ASSERT_EQ(held.size(), 50u);
        EXPECT_EQ(capture.held_trigger(), 20u);
        EXPECT_EQ(held[capture.held_trigger()].period, c.fires_at);
        EXPECT_EQ(held.front().period, c.fires_at - 20);
        // The trigger is at index 20 and the last frame at index 49, hence 29 periods later. For
        // the step case the capture runs from period 80 to 129.
        EXPECT_EQ(held.back().period, c.fires_at + 29);
    }
}

TEST(ScopeCapture, ContinuousCapturesEachStepAndKeepsTheLastHeldWhileFilling) {
    FrameRing ring(16);
    Capture capture(100);
    TriggerSettings t;
    t.axis = 1;
    t.continuous = true;
    // With 5 frames before the trigger and 10 in all, the steps at 10 and 40 give periods 5 to 14
    // and 35 to 44. The third capture would need period 74, but the loop ends at 72, so it is
    // still filling.
    t.pre = 5;
    t.total = 10;
    capture.arm(t);
    // Steps at 10, 40 and 70; the pre-trigger frames of the first come from the ring.
    for (std::uint64_t k = 0; k < 73; ++k) {
        // Period 1000 is never reached, so set-point, position and drive stay 0 and the flag set
        // on the next line is the only thing that can fire the trigger.
        Frame f = frame_at(k, 1000);
        f.axes[1].step = k % 30 == 10;
        ring.push(f);
        capture.on_frame(ring);
        if (k == 72) {
            EXPECT_EQ(capture.state(), Capture::State::Filling);
            EXPECT_EQ(capture.held()[capture.held_trigger()].period, 40u); // the last one full
        }
    }
    EXPECT_EQ(capture.held_count(), 2u);
    EXPECT_EQ(capture.state(), Capture::State::Filling);
}

TEST(ScopeCapture, AStepBeforeTheRingHoldsEnoughFramesKeepsWhatThereIs) {
    FrameRing ring(100);
    Capture capture(100);
    TriggerSettings t;
    t.axis = 1;
    // Only 3 frames precede the step, not 50. The total is still met: 3 frames before the trigger
    // and 57 from it on, instead of 50 and 10.
    t.pre = 50;
    t.total = 60;
    capture.arm(t);
    for (std::uint64_t k = 0; k < 100; ++k) {
        ring.push(frame_at(k, 3));
        capture.on_frame(ring);
    }
    ASSERT_EQ(capture.held_count(), 1u);
    EXPECT_EQ(capture.held_trigger(), 3u); // frames 0..2 before it
    EXPECT_EQ(capture.held().size(), 60u);
}

TEST(ScopeCapture, SettingsThatCannotBeUsedNameTheirField) {
    struct Case {
        std::function<void(TriggerSettings &)> change;
        const char *field;
    };
    const Case cases[] = {
        {[](TriggerSettings &t) { t.axis = 4; }, "axis"},
        {[](TriggerSettings &t) { t.total = 1; }, "total"},
        {[](TriggerSettings &t) { t.total = 2001; }, "total"},
        {[](TriggerSettings &t) { t.pre = t.total; }, "pre"},
        {[](TriggerSettings &t) {
             // The total is raised as well, so that pre stays below it and only the limit of 500
             // passed to check can refuse 600.
             t.pre = 600;
             t.total = 2000;
         },
         "pre"}, // more than the ring holds
        {[](TriggerSettings &t) {
             t.kind = TriggerSettings::Kind::Error;
             t.level = 0;
         },
         "level"},
        {[](TriggerSettings &t) { t.level = NAN; }, "level"},
    };
    for (const Case &c : cases) {
        TriggerSettings t;
        c.change(t);
        std::optional<FieldError> e = check(t, 2000, 500);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->field, c.field);
    }
    // The unchanged defaults pass, which shows that each refusal above comes from the one change
    // made to them.
    EXPECT_FALSE(check(TriggerSettings{}, 2000, 500));
}

TEST(ScopeCapture, CsvHasTheRunnersColumnsTimedFromTheTrigger) {
    std::vector<Frame> frames{frame_at(99, 100), frame_at(100, 100), frame_at(101, 100)};
    // -128 divided by the 256 passed to capture_csv gives the -0.5000 in the current_a column.
    frames[1].axes[1].current = -128;
    // The other two frames leave true_position unset, and their rows end in an empty column rather
    // than a 0.
    frames[2].axes[1].true_position = 99.5f;
    EXPECT_EQ(capture_csv(frames, 1, 1, 0.001, 256),
              "time_s,setpoint,position,error,pwm,current_a,true_position\n"
              "-0.001000,0,0,0,0,0.0000,\n"
              "0.000000,100,0,100,0,-0.5000,\n"
              "0.001000,100,100,0,255,0.0000,99.50\n");
}

TEST(ScopeCommands, NumbersTheToolsWouldRefuseAreRefusedWithTheirField) {
    struct Case {
        const char *name;
        std::function<void(Command &)> make;
        const char *field; // nullptr: accepted
    };
    const Case cases[] = {
        {"move",
         [](Command &c) {
             c.kind = Command::Kind::Move;
             c.target = 1000;
         },
         nullptr},
        {"speed 0",
         [](Command &c) {
             c.kind = Command::Kind::Move;
             c.speed = 0;
         },
         "speed"},
        {"accel inf",
         [](Command &c) {
             c.kind = Command::Kind::Move;
             c.accel = INFINITY;
         },
         "accel"},
        // Ten minutes at 1 kHz is the longest stream.
        {"too long",
         [](Command &c) {
             c.kind = Command::Kind::Move;
             // The target still fits a 32-bit int. What is refused is the length of the stream,
             // since ten minutes at 1000 Hz is 600000 periods, and the field named is speed, not
             // target.
             c.target = 2000000000;
             c.speed = 1;
         },
         "speed"},
        {"jog 0",
         [](Command &c) {
             c.kind = Command::Kind::Jog;
             c.distance = 0;
         },
         "distance"},
        {"axis 4",
         [](Command &c) {
             c.kind = Command::Kind::Step;
             c.axis = 4;
         },
         "axis"},
        {"tune", [](Command &c) { c.kind = Command::Kind::Tune; }, nullptr},
        {"tune step beyond half the travel",
         [](Command &c) {
             c.kind = Command::Kind::Tune;
             // Half of 800 is 400, so 401 is the first whole step beyond it.
             c.bounds.max_travel = 800;
             c.check_step = 401;
         },
         "check_step"},
        {"tune drive 0",
         [](Command &c) {
             c.kind = Command::Kind::Tune;
             c.bounds.max_pwm = 0;
         },
         "max_pwm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Command command;
        c.make(command);
        std::optional<FieldError> e = check(command, 1000);
        // A null field marks a command that must be accepted, so it has to be sorted out before
        // the comparison with the reported field.
        if (!c.field) {
            EXPECT_FALSE(e);
        } else {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->field, c.field);
        }
    }
}

} // namespace
} // namespace mivo::scope
