// What mivo-scope keeps of the axes: one frame per servo period (set-point,
// position, drive and current of every axis, and on the simulated board the
// motor's true position), the most recent of them in a ring of fixed size, and
// a triggered capture taken from that ring. Memory is fixed when they are made:
// however long the scope runs, they never grow.
#pragma once

#include "mivo/axis.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mivo::scope {

// The traces of one axis, in the order the page and the CSV files list them.
enum class Trace : unsigned { Setpoint, Position, Error, Drive, Current, TruePosition };
constexpr unsigned kTraces = 6;
const char *trace_name(Trace trace); // "setpoint", "position", "error", "drive", "current", "true_position"
std::optional<Trace> find_trace(const std::string &name);

struct AxisSample {
    std::int32_t setpoint = 0;
    std::int32_t position = 0;
    std::int32_t drive = 0;              // command 7, polled
    std::int32_t current = 0;            // command 10 (converter units), polled
    float true_position = std::nanf(""); // counts; NaN where there is no model (the board)
    bool step = false;                   // this period took a step's set-point
    std::int32_t error() const { return std::int32_t(std::uint32_t(setpoint) - std::uint32_t(position)); }
};

struct Frame {
    std::uint64_t period = 0; // servo periods since the scope started
    std::array<AxisSample, kAxes> axes{};
};

// A trace's value in a frame, as a double (current in converter units).
double value(const Frame &frame, unsigned axis, Trace trace);

// The newest frames, in a buffer of fixed capacity; the oldest go first.
class FrameRing {
  public:
    explicit FrameRing(std::size_t capacity);
    void push(const Frame &frame);
    std::size_t capacity() const { return frames_.size(); }
    // Frames pushed so far; frame k (0 the first ever) is held while
    // k >= pushed() - size().
    std::uint64_t pushed() const { return pushed_; }
    std::size_t size() const { return std::size_t(std::min<std::uint64_t>(pushed_, frames_.size())); }
    std::uint64_t oldest() const { return pushed_ - size(); }
    const Frame &at(std::uint64_t k) const { return frames_[std::size_t(k % frames_.size())]; }

  private:
    std::vector<Frame> frames_;
    std::uint64_t pushed_ = 0;
};

// What fires a capture.
struct TriggerSettings {
    enum class Kind { Step, Level, Error } kind = Kind::Step;
    unsigned axis = 0;
    Trace trace = Trace::Position; // Level: the trace watched (it need not be shown)
    double level = 0;              // Level: the value crossed; Error: the bound on |error|
    bool rising = true;            // Level: crossing upward (else downward)
    bool continuous = false;       // re-arm after each capture (else single)
    unsigned pre = 100;            // frames before the trigger
    unsigned total = 1000;         // frames in the capture, the trigger's included
};

// A setting that cannot be used: the field's name and the message beside it.
struct FieldError {
    std::string field, message;
};
// Checks settings against a capture of at most max_total frames and a ring of
// ring_capacity frames (the pre-trigger frames come from the ring).
std::optional<FieldError> check(const TriggerSettings &settings, std::size_t max_total,
                                std::size_t ring_capacity);

// A capture: armed, it watches each frame as it is pushed to the ring; once
// the trigger fires it copies the pre-trigger frames from the ring and keeps
// the following ones until it is full, then holds them. Continuous mode arms
// again at once; the capture held stays until the next one is full.
class Capture {
  public:
    enum class State { Idle, Armed, Filling };
    explicit Capture(std::size_t max_total);

    void arm(const TriggerSettings &settings); // settings already checked
    void disarm();                             // stops watching; the held capture stays
    // After ring.push(frame): watch it.
    void on_frame(const FrameRing &ring);

    State state() const { return state_; }
    const TriggerSettings &settings() const { return settings_; }
    // The last full capture (empty before the first): its frames, and the index
    // in them of the frame that fired.
    const std::vector<Frame> &held() const { return held_; }
    std::size_t held_trigger() const { return held_trigger_; }
    std::uint64_t held_count() const { return held_count_; } // captures completed so far

  private:
    bool fires(const Frame &previous, const Frame &now) const;

    std::size_t max_total_;
    TriggerSettings settings_;
    State state_ = State::Idle;
    std::vector<Frame> filling_, held_;
    std::size_t filling_trigger_ = 0, held_trigger_ = 0;
    std::uint64_t held_count_ = 0;
    std::uint64_t armed_from_ = 0; // the first frame the trigger may fire on
};

// The capture of one axis as CSV, in mivo-run's columns:
// time_s,setpoint,position,error,pwm,current_a,true_position. Time is counted
// from the trigger; true_position is empty where there is no model.
std::string capture_csv(const std::vector<Frame> &frames, std::size_t trigger, unsigned axis, double period_s,
                        double current_lsb_per_amp);

} // namespace mivo::scope
