// mivo/setpoint_stream.hpp -- the control library's set-point stream: one
// set-point per servo period to one or more axes at once, and the position
// sample of every period back, each sample beside the set-point that its
// period took.
#pragma once

#include "mivo/axis.hpp"
#include "mivo/motion.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace mivo {

// The queue sizes of a stream, chosen so that the program sleeps once per
// batch and nothing wakes it in between. The servo period wakes an axis's
// sleepers, readers and writers alike, when a take finds at most half the
// write threshold queued (32 of 64 set-points), and when the sample queue
// holds half the read threshold. So: the set-points queued stay between
// 64 - kStreamBatch and 64 (above 32), and the read threshold is two batches,
// so that the wake-up comes exactly when one batch of samples is there. The
// read threshold also bounds the samples kept: a reader more than two batches
// late loses the oldest.
constexpr std::size_t kStreamBatch = 28; // records per write and per read, below 32
constexpr unsigned kStreamWriteQueueBytes = MIVO_MOTOR_QUEUE_BYTES;
constexpr std::size_t kStreamQueuedMost = kStreamWriteQueueBytes / MIVO_MOTOR_RECORD_BYTES; // 64
constexpr unsigned kStreamReadQueueBytes = 2 * kStreamBatch * MIVO_MOTOR_RECORD_BYTES;      // 56 samples
constexpr std::size_t kStreamPrefill = kStreamQueuedMost - kStreamBatch; // queued before the first read
static_assert(kStreamBatch < kStreamQueuedMost / 2 && kStreamReadQueueBytes <= MIVO_MOTOR_QUEUE_BYTES);

// After the stream each axis reports done once its loop has seen
// MIVO_MOTOR_IDLE_PERIODS periods in a row without a set-point; the wait for
// it gives up after this many periods.
constexpr unsigned kStreamDoneWaitPeriods = 200;
static_assert(kStreamDoneWaitPeriods > MIVO_MOTOR_IDLE_PERIODS);

// One axis's part of a batch: the same periods in all three.
struct AxisBatch {
    std::span<const std::int32_t> setpoints; // the trajectory's
    std::span<const std::int32_t> streamed;  // what the module took: the trajectory's, shaped
    std::span<const std::int32_t> samples;   // samples[j]: the position in the period that took streamed[j]
};

// The periods of one batch, as read: first counts from the stream's first
// period, axes[i] is the stream's axis i.
struct StreamBatch {
    std::size_t first = 0;
    std::vector<AxisBatch> axes;
    std::size_t size() const { return axes.empty() ? 0 : axes.front().samples.size(); }
};

// Streams periods set-points to every axis of axes (the first also carries
// the module-wide commands; the axes outlive the stream). trajectory(i, k) is
// the set-point of axis i (in axes) for period k, for every k: its last one
// beyond its end. The set-point streamed in period k is the trajectory's
// shaped (shaped_setpoint: led, and pre-shaped for the acceleration); without
// shaping, the trajectory's own.
//
// The stream owns the module-wide queue thresholds while it lives and puts
// both back at the module's default when it ends (end() or the destructor),
// unless told to leave them.
// Every call may throw AxisError (EINTR on a signal, say); the stream is over
// then, and only end() or the destructor may follow.
class SetpointStream {
  public:
    using Setpoints = std::function<std::int32_t(std::size_t axis, std::size_t k)>;

    SetpointStream(std::span<Axis> axes, std::size_t periods, Setpoints trajectory,
                   StreamShaping shaping = {});
    ~SetpointStream();
    SetpointStream(const SetpointStream &) = delete;
    SetpointStream &operator=(const SetpointStream &) = delete;

    // Lines the stream up with the servo periods (align_with_period, through
    // read_one when given): the set-points of the first call of next() are
    // taken from the next period on. False when read_one said stop. Without
    // read_one the queues must hold no sample from before: axes opened just
    // now, with no period since.
    bool align(const std::function<AlignRead(Axis &)> &read_one = {});
    // Queues what the module takes next and reads the next batch of periods
    // into batch(), which holds until the next call: false, reading nothing,
    // once every period has been read.
    bool next();
    const StreamBatch &batch() const { return batch_; }
    std::size_t read() const { return read_; } // periods read so far

    // After the last batch: waits until every axis reports done, at most
    // kStreamDoneWaitPeriods periods.
    void wait_until_done();
    // Both queue thresholds back at the module's default now, reporting a
    // failure (the destructor cannot); once only.
    void end();
    // The end leaves the thresholds as the stream set them: for a program
    // that has the board to itself and closes every axis after the stream.
    void leave_queue_sizes() { restore_ = false; }

  private:
    void write(std::size_t most);

    bool shaped() const { return shaping_.lead_periods > 0 || shaping_.accel_lead_periods > 0; }

    std::span<Axis> axes_;
    std::size_t periods_;
    Setpoints trajectory_;
    StreamShaping shaping_;
    bool restore_ = true; // the thresholds at the end
    std::size_t written_ = 0, read_ = 0;
    struct AxisState {
        // Queued and not yet read back, the oldest first; the trajectory's
        // only when shaped (else they are the streamed ones).
        std::vector<std::int32_t> queued_setpoints, queued_streamed;
        std::vector<std::int32_t> setpoints, streamed, samples; // the batch handed on
    };
    std::vector<AxisState> state_;
    std::vector<std::int32_t> out_; // one write's set-points
    StreamBatch batch_;
};

} // namespace mivo
