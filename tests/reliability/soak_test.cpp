// A short soak in CTest (a minute of board time); scripts/reliability.sh runs
// the hour with mivo-soak.
#include "soak.h"

#include "harness.h"

#include <gtest/gtest.h>

namespace mivo::rel {
namespace {

TEST(Soak, FourAxesWithReopensFlushesStopsHoldsAndThresholds) {
    SoakOptions options;
    options.hours = 1.0 / 60;
    SoakResult r = run_soak(options);
    print_figures("soak", r.figures());
    EXPECT_TRUE(r.broken.empty()) << join(r.broken);
    EXPECT_EQ(r.leaks, 0u);
    EXPECT_EQ(r.missed_periods, 0u);
    // The run did what it is for: every kind of disturbance, and samples.
    EXPECT_GE(r.board_hours, options.hours);
    EXPECT_GT(r.samples_checked, 100000u);
    EXPECT_GT(r.settled_moves, 0u);
    EXPECT_GT(r.reopens, 0u);
    EXPECT_GT(r.flushes, 0u);
    EXPECT_GT(r.stops, 0u);
    EXPECT_GT(r.holds, 0u);
    EXPECT_GT(r.threshold_changes, 0u);
    EXPECT_GT(r.vector_reads, 0u);
}

} // namespace
} // namespace mivo::rel
