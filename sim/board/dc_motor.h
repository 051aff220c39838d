// A brushed DC motor with a gearbox and a load, behind one axis of the FPGA's
// H-bridge and converters: the motor model of one axis of the motor block.
//
// Modelled, per servo period of length T:
// - Drive phase, from the period's start to the measurement window: the PWM
//   word's duty (bits 0-7, of 255) and direction (bit 8 positive, bit 9
//   negative) give the averaged terminal voltage +-Vs x duty / 255. The bridge
//   recirculates through its low side between pulses (slow decay), so a drive of
//   duty 0 with a direction bit shorts the motor and brakes it. 16 current
//   samples are taken, one at the end of each sixteenth of the drive phase.
// - Measurement window, the last wait + 16 x spacing of the period: the bridge
//   is off. A current still flowing returns to the supply through the bridge's
//   diodes (fast decay), clamping the terminals at -+(Vs + 2 Vd); once it has
//   died out the terminals show the back-EMF Ke x w. After the wait interval
//   (the register's value, handed over by the motor block) the 16 back-EMF
//   samples are taken, spacing apart. A wait too short for the current to decay
//   yields clamp voltages instead of back-EMF, as on the bench.
// - A PWM word without a direction bit, or with both (the motor block reports
//   that), switches the bridge off for the whole period: the motor coasts.
// - Electrical: L di/dt = v - R i - Ke w. Mechanical, at the motor shaft:
//   J dw/dt = Kt i - b w - Tc sgn(w) + T_load / N with J = J_rotor + J_load / N^2.
//
// Integration is a fixed step per pair of current samples in the drive phase
// (the first sample of a pair read at the step's middle), one for the wait,
// then one per back-EMF sample while a current decays and one for the rest of
// the window. The
// current is advanced exactly for a constant speed over the step (exponential
// with L/R, so any step is stable); the speed semi-implicitly, with the viscous
// term implicit and Coulomb friction as an impulse that may stop the shaft but
// never reverse it (stiction). Both stay stable for any step length.
//
// Converters: 12-bit signed, clamped to -2048..2047. Back-EMF 128 LSB per volt
// (+-16 V full scale); current 256 LSB per ampere (+-8 A), signed, positive in
// the positive direction. A period's 16 back-EMF samples then add up to
//   16 x Ke x 128 / T per motor radian turned in the period
// (bemf_sum_per_radian()): 40960 at a 1 ms period with the defaults. What that
// is in the servo loop's counts depends on the module's scale and calibration,
// which the control library knows (mivo/motion.hpp).
//
// Noise: optional Gaussian noise on every sample, in LSB rms, from a generator
// seeded per motor; the same seed gives the same samples, bit for bit. The
// Gaussian is drawn as one of 4096 equally likely levels (its quantiles, scaled
// to unit variance; tails end at 3.5 sigma): 12 random bits per sample, which
// keeps the noise cheap beside the converters' own 1 LSB steps.
// Not modelled: PWM ripple inside the drive phase, brush and commutation
// effects, gear backlash and compliance, temperature.
#pragma once

#include "samples.h"
#include "twister.h"

#include <array>
#include <bit>
#include <cstdint>

namespace sim {

// Defaults: a small 12 V gear motor (30:1) with an arm on its output shaft.
struct DcMotorParams {
    double supply_voltage = 12.0;       // V, the H-bridge's supply
    double resistance = 4.0;            // ohm, armature and brushes
    double inductance = 0.3e-3;         // H
    double torque_constant = 0.02;      // N m per A
    double back_emf_constant = 0.02;    // V s per rad, at the motor shaft
    double rotor_inertia = 3.0e-6;      // kg m^2
    double gear_ratio = 30.0;           // motor turns per output turn
    double load_inertia = 2.0e-3;       // kg m^2, at the output shaft
    double viscous_friction = 2.0e-6;   // N m s per rad, at the motor shaft
    double coulomb_friction = 2.0e-3;   // N m, at the motor shaft (motor and gearbox)
    double load_torque = 0.0;           // N m on the output shaft, positive in the positive direction
    double diode_drop = 0.7;            // V across each bridge diode in fast decay
    double bemf_lsb_per_volt = 128.0;   // back-EMF converter scale
    double current_lsb_per_amp = 256.0; // current converter scale
    Nanoseconds bemf_sample_spacing = 2 * kMicrosecond;
    double bemf_noise_lsb = 0.0;    // rms noise on each back-EMF sample
    double current_noise_lsb = 0.0; // rms noise on each current sample
    std::uint64_t seed = 1;         // of the noise generator
};

class DcMotor : public MotorModel {
  public:
    static constexpr int kAdcMin = -2048;
    static constexpr int kAdcMax = 2047;

    explicit DcMotor(const DcMotorParams &params = {});

    void run_period(const MotorPeriod &period, AxisSamples &samples) override;

    const DcMotorParams &params() const { return p_; }

    // State at the end of the last period.
    double angle() const { return angle_; }     // motor shaft, rad
    double speed() const { return speed_; }     // motor shaft, rad/s
    double current() const { return current_; } // A
    // Mean current over the last period's drive phase (0 when it had none), A.
    double drive_current() const { return drive_current_; }

    void set_state(double angle, double speed, double current);

    // The 16-sample back-EMF sum of a servo period of this length in which the
    // motor shaft turns one radian at a steady speed.
    double bemf_sum_per_radian(Nanoseconds period) const;

  private:
    // What a step of h seconds needs, computed once per length: a period has
    // three (drive slice, wait, sample spacing).
    struct Step {
        double h = -1.0;
        double decay = 0.0;       // exp(-h R / L)
        double mid_decay = 0.0;   // exp(-h R / 2L), at the step's middle
        double mean_gain = 0.0;   // (1 - decay) L / (R h): the mean's share of the transient
        double keep_speed = 0.0;  // J / (J + h b)
        double torque_gain = 0.0; // h / (J + h b)
        double friction = 0.0;    // h Tc / (J + h b), the Coulomb impulse
    };
    // The helpers are inline, used in dc_motor.cpp only: in the shared library
    // they are then bound locally and inlined into run_period.
    const Step &step(double h);
    // Returns the current at the step's middle.
    double drive_step(const Step &s, double volts);
    void off_step(const Step &s);
    void mechanical_step(const Step &s, double mean_current);
    void coast(double h);
    void draw_noise(double noise_lsb, std::array<double, kSamplesPerPeriod> &noise);

    // A period's converter values before noise and rounding, in LSB.
    struct Converted {
        std::array<double, kSamplesPerPeriod> current{}, bemf{};
    };
    // The period's physics: the state advanced, its converter values.
    void simulate(const MotorPeriod &period, Converted &lsb);
    void convert(const std::array<double, kSamplesPerPeriod> &lsb, double noise_lsb,
                 std::array<std::int16_t, kSamplesPerPeriod> &samples);

    // Compared bit for bit: a period is a function of the state and its input
    // alone (the noise goes into the samples only).
    struct State {
        double angle, speed, current;
        bool operator==(const State &other) const {
            return std::bit_cast<std::uint64_t>(angle) == std::bit_cast<std::uint64_t>(other.angle) &&
                   std::bit_cast<std::uint64_t>(speed) == std::bit_cast<std::uint64_t>(other.speed) &&
                   std::bit_cast<std::uint64_t>(current) == std::bit_cast<std::uint64_t>(other.current);
        }
    };

    DcMotorParams p_;
    double inertia_;       // at the motor shaft
    double load_at_motor_; // load torque at the motor shaft
    double clamp_volts_;
    double conductance_; // 1 / R   // terminal voltage while a current decays through the diodes

    double angle_ = 0.0;
    double speed_ = 0.0;
    double current_ = 0.0;
    double drive_current_ = 0.0;

    static constexpr unsigned kSteps = 4; // drive (two slices), slice, wait, sample spacing
    Step steps_[kSteps];
    unsigned next_step_ = 0;

    // The last period simulated, valid when it ended in the state it began in
    // (a motor held at rest, or stalled by friction under a constant drive).
    struct Repeat {
        bool valid = false;
        MotorPeriod input;
        State state{};
        double drive_current = 0.0;
        Converted lsb;
    };
    Repeat repeat_;

    const double *levels_; // the 4096 noise levels, shared by all motors
    Twister random_;
    std::uint64_t bits_ = 0; // unused random bits, 12 per draw
    unsigned bits_left_ = 0;
};

} // namespace sim
