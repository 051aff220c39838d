// mivo/motion.hpp -- the control library's motion: the module's position
// scale, the trapezoidal profile, set-point files, lining a stream up with the
// servo periods, and how well a position followed its set-points.
#pragma once

#include "mivo/axis.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <span>
#include <string>
#include <vector>

namespace mivo {

// The module integrates position from back-EMF: each servo period adds
// (sum - offset) x calibrate / 2048 to a position kept in 1/2048 counts, where
// sum is the period's 16 back-EMF samples added up.
constexpr std::uint16_t kBemfCalibrateDefault = MIVO_MOTOR_BEMF_CALIBRATE_ONE; // 1.0: the scale after load
constexpr double kPositionUnitsPerCount = 1u << MIVO_MOTOR_POSITION_FRACTION_BITS; // also the velocity's unit

// Position counts that one unit of the back-EMF sum adds in a servo period, at
// the back-EMF scale calibrate (command 14).
constexpr double counts_per_bemf_sum(std::uint16_t calibrate) {
    return double(calibrate) / (double(kBemfCalibrateDefault) * kPositionUnitsPerCount);
}

// A move of distance counts (either sign) from rest to rest: constant
// acceleration up to the velocity, a cruise, and the same deceleration; a
// triangle below the velocity when the distance is too short to reach it.
class TrapezoidProfile {
  public:
    // velocity in counts per second and acceleration in counts per second
    // squared, both above 0 (std::invalid_argument otherwise).
    TrapezoidProfile(double distance, double velocity, double acceleration);
    double duration() const { return total_; } // s
    // Counts from the start at t seconds: 0 before the move, distance after it.
    double position(double t) const;

  private:
    double sign_, distance_, acceleration_, velocity_;
    double ramp_, cruise_, total_; // s
};

// Longest stream a move takes: ten minutes at 1 kHz.
constexpr std::size_t kMaxSetpoints = 600000;
constexpr std::size_t kLongestSetpointLine = 4096; // characters of a set-point file's line

// A trapezoidal move between two positions, one set-point per servo period.
struct TrapezoidMove {
    std::int32_t from = 0;
    std::int32_t to = 0;
    double speed = 0;   // counts per second, > 0
    double accel = 0;   // counts per second squared, > 0
    double rate_hz = 0; // servo periods per second, > 0
};

// The first set-point one period after the start, the last exactly at `to`; a
// move of no distance gives the one set-point `to`. Throws
// std::invalid_argument for a bad parameter and std::length_error for a move
// longer than kMaxSetpoints periods.
std::vector<std::int32_t> trapezoid_setpoints(const TrapezoidMove &move);

// A set-point file (the format the README's "Set-point files" describes): text,
// one row per servo period, 1 to max_columns set-points per row separated by
// commas, one column per axis, axis 0 first. A set-point is a 32-bit count,
// decimal or 0x-hexadecimal, with an optional sign; blanks around it do not
// count. Blank lines, lines that begin with '#', and a first row that is not
// numeric (a header) are skipped. Every row has the columns of the first. A
// UTF-8 byte-order mark at the start is dropped; a line may hold at most
// kLongestSetpointLine characters.
// Returns the columns (each as long as the file), empty for a file without
// set-points. Throws std::invalid_argument naming the file and the line at fault,
// also beyond max_rows rows.
std::vector<std::vector<std::int32_t>> read_setpoints(std::istream &in, const std::string &name,
                                                      std::size_t max_columns,
                                                      std::size_t max_rows = kMaxSetpoints);

// A stream that leads its trajectory: the module's loop has no feed-forward
// (its V gain is stored only), so a loop of proportional gain kp PWM steps per
// count on an axis of K counts/s per PWM step follows a ramp of v counts/s
// v / (K kp) counts behind. Set-points are streamed ahead anyway; streamed
// that much earlier, the ramp is followed without that error. The set-point
// streamed in period k is then the trajectory's lead_periods later, linearly
// interpolated between two periods (positions wrap at 32 bits: differences);
// setpoint_at(j) gives the trajectory's set-point of period j, its last one
// for j beyond its end. A lead of 0 streams the trajectory as it is.
std::int32_t led_setpoint(const std::function<std::int32_t(std::size_t)> &setpoint_at, std::size_t k,
                          double lead_periods);

// Pre-shaping for the acceleration, beside the lead: a loop of P alone needs
// an error of tau a / (K kp) to give an axis of time constant tau the drive
// that accelerates it at a, less what the loop's D already gives from the led
// stream's own rise, and a lead of L periods already brings L^2 / 2 of it.
// The rest is accel_lead_periods^2 times the trajectory's acceleration, taken
// as its second difference over accel_lead_periods either side of the led time
// (linear between periods; the trajectory rests at its first set-point before
// it and at its last after it) and added to the led set-point. 0 streams the
// led set-point as it is.
struct StreamShaping {
    double lead_periods = 0;       // led_setpoint's lead
    double accel_lead_periods = 0; // the acceleration's, 0 or more
};
std::int32_t shaped_setpoint(const std::function<std::int32_t(std::size_t)> &setpoint_at, std::size_t k,
                             const StreamShaping &shaping);

// The lead that removes the velocity error of gains P (the module's 1/256 PWM
// steps per count) on an axis of gain counts/s per PWM step with a dead time:
// 256 / (gain P) + the dead time, seconds; 0 where either is not above 0.
double recommended_lead_s(double gain, std::int32_t p, double delay_s);

// The acceleration's lead that goes with a lead of lead_s (seconds, dead time
// delay_s included) for gains P and D on an axis of time constant tau_s: the
// loop's velocity error per count/s, lead_s - delay_s, times tau less D's
// share (D period / P) plus the dead time, less the lead's own lead_s^2 / 2,
// its square root; 0 where that is not above 0 (the loop's D already leads the
// acceleration enough).
double recommended_accel_lead_s(double lead_s, double delay_s, double tau_s, const Gains &gains,
                                double period_s);

// What a read of one sample did, for align_with_period.
enum class AlignRead {
    waited, // it waited for a servo period
    stale,  // it returned at once with a sample queued before: read again
    stop,   // the caller stops (Ctrl-C, say)
};
constexpr unsigned kAlignReads = 8; // stale reads at most

// The one way to line a stream up with the servo periods, once the axes' read
// queues hold one record (set_read_queue_size(MIVO_MOTOR_RECORD_BYTES)): a read
// of one sample then returns just after a servo period, the set-points written
// at once are taken from the next period on, and the next sample read comes
// from the period that takes the first of them. read_one reads one sample of
// the axis and says how. The first axis reads until a read waited; that
// period left each other axis's queue its own sample alone (the queue holds
// one), which one read takes. False when read_one said stop.
bool align_with_period(std::span<Axis> axes, const std::function<AlignRead(Axis &)> &read_one);
// Without a clock to tell a stale read, the caller says how many samples the
// queues may hold from before the threshold went to one record: the first
// axis reads that many more than one, so that at least one of its samples
// comes from a period after the change, which left each other axis its own
// sample alone; each other axis then reads one. 0 for axes opened just now,
// with no period since; kSamplesQueuedMost whatever came before (a tuner's
// threshold, the default one), at the cost of as many periods when the queues
// hold less.
constexpr std::size_t kSamplesQueuedMost = MIVO_MOTOR_QUEUE_BYTES / MIVO_MOTOR_RECORD_BYTES;
void align_with_period(std::span<Axis> axes, std::size_t queued_most);

// How a position followed its set-points, one servo period at a time: the
// error of the largest magnitude (the first such, with its sign, and its
// index), the root mean square and the last error. An error is set-point less
// position, as counts_between gives it.
struct FollowingError {
    std::int64_t max = 0;   // 0 before any error
    std::size_t max_at = 0; // max's index, from 0
    std::int64_t last = 0;
    std::size_t count = 0;
    double sum_squares = 0;

    void add(std::int64_t error);
    double rms() const;                                           // 0 before any error
    std::int64_t largest() const { return max < 0 ? -max : max; } // |max|: 2^31 for an error of -2^31
};

} // namespace mivo
