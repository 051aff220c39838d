// The DC motor model alone: one axis driven period by period, as the motor block
// calls it. Times are nanoseconds of virtual time; currents in A, speeds in
// rad/s at the motor shaft, samples in converter LSB.
#include "board/dc_motor.h"
#include "mivo/motion.hpp"
#include "motor_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>

namespace {

using sim::AxisSamples;
using sim::DcMotor;
using sim::DcMotorParams;
using sim::kMicrosecond;
using sim::kMillisecond;
using sim::MotorPeriod;
using sim::Nanoseconds;

constexpr Nanoseconds kPeriod = kMillisecond;
constexpr Nanoseconds kWait = 100 * kMicrosecond;

AxisSamples run(DcMotor &motor, std::uint16_t word, unsigned periods, Nanoseconds wait = kWait,
                Nanoseconds period = kPeriod) {
    AxisSamples samples;
    for (unsigned i = 0; i < periods; ++i)
        motor.run_period({word, wait, period}, samples);
    return samples;
}

int sum(const std::array<std::int16_t, 16> &values) {
    return std::accumulate(values.begin(), values.end(), 0);
}

// A shaft that cannot turn within a few periods: the electrical side alone.
DcMotorParams locked_shaft() {
    DcMotorParams p;
    p.load_inertia = 1e6;
    return p;
}

struct DriveCase {
    const char *name;
    std::uint16_t word;
    int direction; // of the speed that results: +1, -1, or 0 for none
};

class Drive : public ::testing::TestWithParam<DriveCase> {};

TEST_P(Drive, DirectionBitsChooseTheSenseOfRotation) {
    const DriveCase &c = GetParam();
    DcMotor motor;
    AxisSamples s = run(motor, c.word, 200);
    if (c.direction == 0) {
        EXPECT_EQ(motor.speed(), 0.0);
        EXPECT_EQ(motor.angle(), 0.0);
        EXPECT_EQ(sum(s.bemf), 0);
        EXPECT_EQ(sum(s.current), 0);
        return;
    }
    EXPECT_GT(motor.speed() * c.direction, 50.0);
    EXPECT_GT(sum(s.bemf) * c.direction, 0) << "back-EMF has the sign of the speed";
    EXPECT_GT(sum(s.current) * c.direction, 0) << "current has the sign of the drive";
}

INSTANTIATE_TEST_SUITE_P(Words, Drive,
                         ::testing::Values(DriveCase{"positive", 0x01C0, +1},
                                           DriveCase{"negative", 0x02C0, -1}, DriveCase{"off", 0x0000, 0},
                                           DriveCase{"both_bits_coast", 0x03C0, 0},
                                           DriveCase{"no_direction_coasts", 0x00C0, 0},
                                           DriveCase{"zero_duty_positive", 0x0100, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DcMotor, FullDriveSettlesAtTheSpeedWhereTorqueMeetsFriction) {
    DcMotorParams p;
    DcMotor motor(p);
    run(motor, 0x01FF, 2000); // 2 s, some 40 mechanical time constants
    // The bridge is off for the measurement window and the current decays at
    // once there, so the torque comes from the drive phase alone.
    double drive = 1.0 - double(kWait + 16 * p.bemf_sample_spacing) / double(kPeriod);
    double w = motor.speed();
    EXPECT_NEAR(p.torque_constant * motor.drive_current() * drive,
                p.viscous_friction * w + p.coulomb_friction, 0.02 * p.coulomb_friction);
    EXPECT_LT(w, p.supply_voltage / p.back_emf_constant);
    EXPECT_GT(w, 0.8 * drive * p.supply_voltage / p.back_emf_constant);
    // Settled: the next period changes nothing that a converter would see.
    AxisSamples s = run(motor, 0x01FF, 1);
    for (std::int16_t b : s.bemf)
        EXPECT_NEAR(b, p.back_emf_constant * w * p.bemf_lsb_per_volt, 1.0);
}

TEST(DcMotor, LockedShaftDrawsTheStallCurrentOfTheDrive) {
    for (std::uint16_t word : {std::uint16_t(0x01FF), std::uint16_t(0x0280)}) {
        DcMotorParams p = locked_shaft();
        DcMotor motor(p);
        AxisSamples s = run(motor, word, 3);
        double volts = (word & 0x0100 ? 1 : -1) * (word & 0xFF) / 255.0 * p.supply_voltage;
        EXPECT_NEAR(s.current[15], volts / p.resistance * p.current_lsb_per_amp, 2.0) << std::hex << word;
        EXPECT_LT(std::abs(motor.speed()), 1e-3);
    }
}

// The back-EMF samples need the current to have died out: with too short a wait
// they read the diode clamp of the decaying current.
TEST(DcMotor, BackEmfSamplesNeedTheWaitForTheCurrentToDecay) {
    struct Case {
        Nanoseconds wait;
        bool first_clean, last_clean;
    } cases[] = {{0, false, false},
                 {10 * kMicrosecond, false, true},
                 {100 * kMicrosecond, true, true},
                 {255 * kMicrosecond, true, true}};
    for (const Case &c : cases) {
        DcMotorParams p = locked_shaft();
        DcMotor motor(p);
        // Turning at 100 rad/s under full drive: 2.5 A flow when the bridge
        // switches off, and decay through the diodes in about 37 us.
        motor.set_state(0.0, 100.0, 0.0);
        AxisSamples s = run(motor, 0x01FF, 1, c.wait);
        double clamp = -(p.supply_voltage + 2 * p.diode_drop) * p.bemf_lsb_per_volt;
        double emf = p.back_emf_constant * 100.0 * p.bemf_lsb_per_volt;
        EXPECT_NEAR(s.bemf[0], c.first_clean ? emf : clamp, 1.0) << "wait " << c.wait << " ns";
        EXPECT_NEAR(s.bemf[15], c.last_clean ? emf : clamp, 1.0) << "wait " << c.wait << " ns";
    }
}

TEST(DcMotor, CoulombFrictionHoldsTheShaftAgainstASmallDrive) {
    DcMotorParams p;
    // Stall torque Kt x Vs x duty / R against 2 mN m of friction: duty 4 gives
    // 0.94 mN m and must not move the shaft; duty 40 gives 9.4 mN m.
    DcMotor weak(p);
    run(weak, 0x0104, 500);
    EXPECT_EQ(weak.angle(), 0.0);
    EXPECT_EQ(weak.speed(), 0.0);
    DcMotor strong(p);
    run(strong, 0x0128, 500);
    EXPECT_GT(strong.speed(), 10.0);
    // Coasting from speed, friction stops the shaft and does not turn it back.
    run(strong, 0x0000, 3000);
    EXPECT_EQ(strong.speed(), 0.0);
    double stopped_at = strong.angle();
    run(strong, 0x0000, 10);
    EXPECT_EQ(strong.angle(), stopped_at);
}

// Fixed steps from 100 us to 2.56 ms periods: the electrical time constant is
// 75 us, so an explicit step would blow up at the long ones. The physical bounds
// hold instead: no speed beyond Vs/Ke, no current beyond the stall current.
TEST(DcMotor, IntegrationStaysWithinPhysicalBoundsForEveryPeriod) {
    DcMotorParams p;
    for (Nanoseconds period : {100 * kMicrosecond, kMillisecond, 2560 * kMicrosecond}) {
        DcMotor motor(p);
        double peak_current = 0, peak_speed = 0;
        unsigned periods = unsigned(3 * sim::kSecond / period);
        for (unsigned i = 0; i < periods; ++i) {
            std::uint16_t word =
                (i * period / (500 * kMillisecond)) % 2 ? 0x02FF : 0x01FF; // reversals at full drive
            AxisSamples s;
            motor.run_period({word, 20 * kMicrosecond, period}, s);
            peak_current = std::max(peak_current, std::abs(motor.current()));
            peak_speed = std::max(peak_speed, std::abs(motor.speed()));
            ASSERT_TRUE(std::isfinite(motor.angle())) << "period " << period << " ns";
        }
        EXPECT_LE(peak_speed, p.supply_voltage / p.back_emf_constant) << "period " << period << " ns";
        // A reversal puts supply plus back-EMF across the winding: at most twice the stall current.
        EXPECT_LE(peak_current, 2 * p.supply_voltage / p.resistance) << "period " << period << " ns";
        EXPECT_GT(peak_speed, 200.0) << "period " << period << " ns";
    }
}

// Every corner of the settings' ranges (each at its least or its most) is a
// motor whose numbers stay numbers: reversals at full drive for 2 s.
TEST(DcMotor, EveryCornerOfTheSettingsRangesStaysFinite) {
    constexpr unsigned kSettings = std::size(mivo::bringup::kMotorSettingRanges);
    for (unsigned corner = 0; corner < (1u << kSettings); ++corner) {
        mivo::bringup::MotorSettings settings;
        for (unsigned k = 0; k < kSettings; ++k) {
            const mivo::bringup::MotorSettingRange &range = mivo::bringup::kMotorSettingRanges[k];
            settings.*range.field = corner & (1u << k) ? range.most : range.least;
        }
        SCOPED_TRACE(mivo::bringup::describe(settings));
        DcMotor motor(mivo::bringup::apply(settings));
        for (unsigned i = 0; i < 2000; ++i) {
            AxisSamples s;
            motor.run_period({std::uint16_t(i / 250 % 2 ? 0x02FF : 0x01FF), kWait, kPeriod}, s);
            ASSERT_TRUE(std::isfinite(motor.angle()) && std::isfinite(motor.speed()) &&
                        std::isfinite(motor.current()))
                << "period " << i;
        }
    }
}

// The servo loop's integration (sum of the 16 samples, 2048 units per count)
// against the shaft's true angle: the documented scale.
TEST(DcMotor, BackEmfIntegratesToTheDocumentedCountsPerRevolution) {
    DcMotorParams p;
    DcMotor motor(p);
    const double per_radian = motor.bemf_sum_per_radian(kPeriod) * mivo::counts_per_bemf_sum(2048);
    EXPECT_NEAR(per_radian * 2.0 * std::numbers::pi * p.gear_ratio, 3770.0, 1.0);
    std::int64_t accum = 0;
    for (unsigned i = 0; i < 3000; ++i) {
        std::uint16_t word = i < 1500 ? 0x0190 : 0x0000; // run, then coast to a stop
        AxisSamples s;
        motor.run_period({word, kWait, kPeriod}, s);
        accum += sum(s.bemf);
    }
    ASSERT_EQ(motor.speed(), 0.0);
    double counts = double(accum) / 2048.0;
    double expected = motor.angle() * per_radian;
    EXPECT_GT(expected, 3000.0);
    EXPECT_NEAR(counts, expected, 0.01 * expected);
}

TEST(DcMotor, NoiseComesFromTheSeedAlone) {
    auto samples_of = [](double noise, std::uint64_t seed) {
        DcMotorParams p;
        p.bemf_noise_lsb = noise;
        p.current_noise_lsb = noise;
        p.seed = seed;
        DcMotor motor(p);
        std::vector<std::int16_t> out;
        for (unsigned i = 0; i < 50; ++i) {
            AxisSamples s = run(motor, 0x0180, 1);
            out.insert(out.end(), s.bemf.begin(), s.bemf.end());
            out.insert(out.end(), s.current.begin(), s.current.end());
        }
        return out;
    };
    EXPECT_EQ(samples_of(3.0, 7), samples_of(3.0, 7)) << "same seed, same samples";
    EXPECT_NE(samples_of(3.0, 7), samples_of(3.0, 8));
    EXPECT_EQ(samples_of(0.0, 7), samples_of(0.0, 8)) << "without noise the seed does not matter";
    EXPECT_NE(samples_of(3.0, 7), samples_of(0.0, 7));
}

TEST(DcMotor, ConvertersClampAtTwelveBits) {
    DcMotorParams p = locked_shaft();
    p.current_lsb_per_amp = 4096; // 3 A of stall current is far beyond full scale
    p.bemf_lsb_per_volt = 1024;
    DcMotor motor(p);
    AxisSamples s = run(motor, 0x01FF, 2, 0);
    EXPECT_EQ(s.current[15], DcMotor::kAdcMax);
    EXPECT_EQ(s.bemf[0], DcMotor::kAdcMin) << "the clamp voltage of a positive current, without a wait";
    s = run(motor, 0x02FF, 2, 0);
    EXPECT_EQ(s.current[15], DcMotor::kAdcMin);
    EXPECT_EQ(s.bemf[0], DcMotor::kAdcMax);
}

} // namespace
