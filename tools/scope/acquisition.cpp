/*
 * Records frames of the four axes into a ring and cuts captures out of it around a trigger. Each
 * frame is pushed into the FrameRing first and Capture::on_frame called after it, since on_frame
 * looks at the newest frame only. A capture goes from Armed through Filling to held, then back to
 * Armed when continuous or to Idle. The filling buffer is separate from the held one, so the last
 * complete capture stays readable while the next is made.
 */
#include "acquisition.h"

#include "text.hpp"

#include <algorithm>

namespace mivo::scope {

namespace {

// Indexed by the Trace value, so the order here must follow the enumerators; find_trace accepts
// exactly these spellings.
constexpr const char *kTraceNames[kTraces] = {"setpoint", "position", "error",
                                              "drive",    "current",  "true_position"};

} // namespace

const char *trace_name(Trace trace) {
    return kTraceNames[unsigned(trace)];
}

std::optional<Trace> find_trace(const std::string &name) {
    for (unsigned t = 0; t < kTraces; ++t)
        if (name == kTraceNames[t])
            return Trace(t);
    return std::nullopt;
}

double value(const Frame &frame, unsigned axis, Trace trace) {
    const AxisSample &s = frame.axes[axis];
    switch (trace) {
    case Trace::Setpoint:
        return s.setpoint;
    case Trace::Position:
        return s.position;
    case Trace::Error:
        return s.error();
    case Trace::Drive:
        return s.drive;
    case Trace::Current:
        return s.current;
    case Trace::TruePosition:
        return s.true_position;
    }
    return 0;
}

FrameRing::FrameRing(std::size_t capacity) : frames_(capacity) {}

void FrameRing::push(const Frame &frame) {
    // pushed_ counts every frame ever pushed and is never wrapped: with a capacity of 4, frame 5
    // goes to slot 1 and replaces frame 1.
    frames_[std::size_t(pushed_ % frames_.size())] = frame;
    ++pushed_;
}

std::optional<FieldError> check(const TriggerSettings &settings, std::size_t max_total,
                                std::size_t ring_capacity) {
    if (settings.axis >= kAxes)
        return FieldError{"axis", "an axis from 0 to 3"};
    // Tested before the comparison below, which a NaN would pass.
    if (!std::isfinite(settings.level))
        return FieldError{"level", "a number"};
    if (settings.kind == TriggerSettings::Kind::Error && settings.level <= 0)
        return FieldError{"level", "a bound on |error| above 0 counts"};
    if (settings.total < 2 || settings.total > max_total)
        return FieldError{"total", format("2 to %zu frames", max_total)};
    // The firing frame takes a place itself, in the capture and in the ring: a ring of 100 frames
    // gives at most 99 before the trigger.
    if (settings.pre >= settings.total || settings.pre >= ring_capacity)
        return FieldError{"pre", "fewer frames than the capture holds"};
    return std::nullopt;
}

Capture::Capture(std::size_t max_total) : max_total_(max_total) {
    filling_.reserve(max_total);
    held_.reserve(max_total);
}

// Drops a half-filled capture but leaves the held one. The settings are taken as they are; check()
// is what tests them.
void Capture::arm(const TriggerSettings &settings) {
    settings_ = settings;
    filling_.clear();
    state_ = State::Armed;
    armed_from_ = ~std::uint64_t(0); // set by the first frame watched
}

void Capture::disarm() {
    filling_.clear();
    state_ = State::Idle;
}

// Level fires on the crossing only: rising through 100, the pair 99, 100 fires and 100, 101 does
// not. A NaN in either frame makes the comparisons false.
bool Capture::fires(const Frame &previous, const Frame &now) const {
    const unsigned a = settings_.axis;
    switch (settings_.kind) {
    case TriggerSettings::Kind::Step:
        return now.axes[a].step;
    case TriggerSettings::Kind::Error:
        return std::abs(double(now.axes[a].error())) > settings_.level;
    case TriggerSettings::Kind::Level: {
        double before = value(previous, a, settings_.trace), after = value(now, a, settings_.trace);
        return settings_.rising ? before < settings_.level && after >= settings_.level
                                : before > settings_.level && after <= settings_.level;
    }
    }
    return false;
}

void Capture::on_frame(const FrameRing &ring) {
    if (state_ == State::Idle || ring.pushed() == 0)
        return;
    const std::uint64_t newest = ring.pushed() - 1;
    const Frame &now = ring.at(newest);
    if (state_ == State::Filling) {
        filling_.push_back(now);
    } else {
        if (armed_from_ == ~std::uint64_t(0))
            armed_from_ = newest; // the level needs a frame before the one it fires on
        if (newest <= armed_from_ && settings_.kind == TriggerSettings::Kind::Level)
            return;
        if (newest < armed_from_ || !fires(newest > 0 ? ring.at(newest - 1) : now, now))
            return;
        // Fired: the frames before it that the ring still holds, then this one.
        std::uint64_t first = newest - std::min<std::uint64_t>(settings_.pre, newest - ring.oldest());
        // With pre = 3 and frame 10 firing, first is 7 and the trigger index 3; if the ring's
        // oldest frame is 8, first is 8 and the index 2.
        filling_.clear();
        for (std::uint64_t k = first; k <= newest; ++k)
            filling_.push_back(ring.at(k));
        filling_trigger_ = std::size_t(newest - first);
        state_ = State::Filling;
    }
    if (filling_.size() < std::min<std::size_t>(settings_.total, max_total_))
        return;
    // Swapping copies no frames, and both vectors keep their reserved storage for the next
    // capture.
    std::swap(held_, filling_);
    held_trigger_ = filling_trigger_;
    ++held_count_;
    filling_.clear();
    if (settings_.continuous) {
        state_ = State::Armed;
        armed_from_ = ~std::uint64_t(0);
    } else {
        state_ = State::Idle;
    }
}

std::string capture_csv(const std::vector<Frame> &frames, std::size_t trigger, unsigned axis, double period_s,
                        double current_lsb_per_amp) {
    std::string text = "time_s,setpoint,position,error,pwm,current_a,true_position\n";
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const AxisSample &s = frames[k].axes[axis];
        // Converted before subtracting, as unsigned values would wrap: row 0 with the trigger at 3
        // and a 1 ms period is at -0.003 s.
        double t = (double(k) - double(trigger)) * period_s;
        text += format("%.6f,%d,%d,%d,%d,%.4f,", t, int(s.setpoint), int(s.position), int(s.error()),
                       int(s.drive), double(s.current) / current_lsb_per_amp);
        // A NaN true position leaves the last field empty; the comma before it is already written.
        if (!std::isnan(s.true_position))
            text += format("%.2f", double(s.true_position));
        text += '\n';
    }
    return text;
}

} // namespace mivo::scope
