// The board's clock and bus, on their own.
#include "board/bus.h"
#include "board/clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace sim;

// The two events at 100 must run in the order they were scheduled. The advance to 250 passes 200,
// where the cancelled event would have added 99, and stops short of 300.
TEST(Clock, RunsEventsInTimeOrderAndTiesInScheduleOrder) {
    Clock clock;
    std::vector<int> order;
    clock.schedule_at(300, [&] { order.push_back(3); });
    clock.schedule_at(100, [&] { order.push_back(1); });
    clock.schedule_at(100, [&] { order.push_back(2); });
    auto cancelled = clock.schedule_at(200, [&] { order.push_back(99); });
    clock.cancel(cancelled);
    clock.advance_to(250);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(clock.now(), 250u);
    Nanoseconds next = 0;
    ASSERT_TRUE(clock.next_event(next));
    EXPECT_EQ(next, 300u);
    EXPECT_TRUE(clock.run_next_event());
    EXPECT_EQ(order.back(), 3);
    EXPECT_FALSE(clock.run_next_event());
}

// A single advance must also run events that are scheduled while it is under way: 500 schedules
// 1500, which schedules 2500, and the third call schedules nothing more.
TEST(Clock, AnEventSeesItsOwnTimeAndMayScheduleMore) {
    Clock clock;
    std::vector<Nanoseconds> seen;
    std::function<void()> tick = [&] {
        seen.push_back(clock.now());
        if (seen.size() < 3)
            clock.schedule_in(1000, tick);
    };
    clock.schedule_at(500, tick);
    clock.advance(10000);
    EXPECT_EQ(seen, (std::vector<Nanoseconds>{500, 1500, 2500}));
}

// One word at offset 0 of its window. Other offsets read 0 and drop writes but still return true,
// so the bus does not count them as unanswered.
class Scratch : public Device {
  public:
    std::string name() const override { return "scratch"; }
    bool read(PhysAddr offset, Width, std::uint32_t &value) override {
        value = offset == 0 ? word : 0;
        return true;
    }
    bool write(PhysAddr offset, Width, std::uint32_t value) override {
        if (offset == 0)
            word = value;
        return true;
    }
    std::uint32_t word = 0;
};

TEST(Bus, RoutesAccessesChargesTimeAndTracesThem) {
    Clock clock;
    Bus bus(clock);
    Scratch scratch;
    bus.attach(0x1000, 0x10, scratch, 70);
    bus.set_tracing(true);
    bus.write(0x1000, Width::Word, 0xdeadbeef);
    EXPECT_EQ(bus.read(0x1000, Width::Word), 0xdeadbeefu);
    EXPECT_EQ(clock.now(), 140u);
    ASSERT_EQ(bus.trace().size(), 2u);
    EXPECT_TRUE(bus.trace()[0].is_write);
    // Two accesses at 70 ns make 140. The read is stamped 70, the time at which it starts, before
    // its own cost is added.
    EXPECT_EQ(bus.trace()[1].time, 70u);
    EXPECT_EQ(bus.unanswered(), 0u);
}

TEST(Bus, DeadAddressesFloatHighAndAreCounted) {
    Clock clock;
    Bus bus(clock);
    Scratch scratch;
    bus.attach(0x1000, 0x10, scratch, 70);
    EXPECT_EQ(bus.read(0x2000, Width::Half), 0xffffu);
    // The window ends at 0x1010, and a word at 0x100e would reach 0x1012.
    EXPECT_EQ(bus.read(0x100e, Width::Word), 0xffffffffu); // runs past the window's end
    EXPECT_EQ(bus.unanswered(), 2u);
    // 0x1008 to 0x1018 overlaps the window already attached at 0x1000, so the bus refuses it.
    EXPECT_THROW(bus.attach(0x1008, 0x10, scratch, 1), std::invalid_argument);
}

} // namespace
