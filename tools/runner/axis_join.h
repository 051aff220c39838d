// The rows of an axis, made as the run goes from the program's stream and the
// motor's records.
#pragma once

#include "host_board.h"
#include "row.h"

#include "mivo/setpoint_stream.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace mivo::runner {

// Joins one axis's periods as the program's stream hands them on (sample and
// set-points) with its motor's records as both come in, and hands each row on
// as soon as it is whole, so that a long job keeps only the rows in flight.
// Sample j came from the servo period at edge first_edge + 1 + j, which
// integrated record first_edge + j; its drive ran in the next record. Nothing
// here throws once started: it runs inside the simulation.
class AxisJoin {
  public:
    using Sink = std::function<void(const Row &)>;
    AxisJoin(double period_s, double counts_per_radian, Sink sink)
        : period_s_(period_s), per_radian_(counts_per_radian), sink_(std::move(sink)) {}
    // first_edge: the motor block's edge count when the program's
    // on_stream_start ran.
    void start(std::uint64_t first_edge);
    // The record of the period that ended at servo edge c + 1; c counts up by one.
    void record(std::uint64_t c, const bringup::MotorRecord &r);
    // The axis's part of the stream's next batch: batches come in order.
    void periods(const AxisBatch &batch);
    // The rows still waiting, with what their records give (none after the run's end).
    void finish();

  private:
    void emit_ready(bool all);
    const bringup::MotorRecord *record_at(std::uint64_t c) const;

    struct Period {
        std::int32_t setpoint, streamed, sample;
    };

    double period_s_;
    double per_radian_;
    Sink sink_;
    std::optional<std::uint64_t> first_edge_;
    std::deque<bringup::MotorRecord> records_; // from record first_record_ on
    std::uint64_t first_record_ = 0;
    std::deque<Period> waiting_; // from row next_row_ on
    std::size_t next_row_ = 0;
};

} // namespace mivo::runner
