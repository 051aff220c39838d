// The handler of IRQ 32, seen from the bus and from the client's callback:
// what each mode does, the order of stamp, call and acknowledgment, and the
// bound for a source whose status bit never clears.
#include "interrupt_fixture.h"

namespace mivo::test {
namespace {

using Lines = std::vector<std::string>;

// As the module's header sets it: a source pending in this many consecutive
// passes of one run of the handler is taken as stuck.
constexpr unsigned kStuckPasses = 1000;

class HandlerTest : public InterruptTest {
  protected:
    void SetUp() override { load_both(); }

    Stamp now() const {
        Stamp s;
        kernel_.time_of_day(s.sec, s.usec);
        return s;
    }

    struct StatusAccess {
        bool is_write;
        std::uint32_t value;
        bool operator==(const StatusAccess &) const = default;
        friend void PrintTo(const StatusAccess &a, std::ostream *out) {
            *out << (a.is_write ? "write 0x" : "read 0x") << std::hex << a.value << std::dec;
        }
    };
    std::vector<StatusAccess> status_accesses() {
        std::vector<StatusAccess> out;
        for (const sim::BusAccess &a : accesses(kStatusRegister))
            out.push_back({a.is_write, a.value});
        return out;
    }
};

TEST_F(HandlerTest, Status0009CallsSourceZeroThenAcknowledgesBothInOrder) {
    ASSERT_EQ(register_source(0, 1), 0);
    ASSERT_EQ(enable(0), 0);
    fpga().raise(3); // free and disabled: no interrupt of its own
    ASSERT_FALSE(fpga().line());

    struct Seen {
        std::uint16_t status;
        std::size_t status_writes;
        Stamp stamp;
        int time_result;
        Stamp at;
    };
    std::vector<Seen> seen;
    on_callback = [&](unsigned char source) {
        ASSERT_EQ(source, 0);
        Seen s{fpga().status(), 0, {}, 0, now()};
        for (const StatusAccess &a : status_accesses())
            s.status_writes += a.is_write;
        s.time_result = client_.time(source, &s.stamp.sec, &s.stamp.usec);
        seen.push_back(s);
    };
    Stamp raised = now();
    board_.bus().set_tracing(true);
    raise({0});

    ASSERT_EQ(callbacks, std::vector<unsigned>{0});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, 0x0009) << "the callback runs before its source is acknowledged";
    EXPECT_EQ(seen[0].status_writes, 0u);
    EXPECT_EQ(seen[0].time_result, 0);
    EXPECT_GE(seen[0].stamp.micros(), raised.micros()) << "last_time holds this interrupt's time";
    EXPECT_LE(seen[0].stamp.micros(), seen[0].at.micros());

    EXPECT_EQ(status_accesses(),
              (std::vector<StatusAccess>{{false, 0x0009}, {true, 0x0001}, {true, 0x0008}, {false, 0}}));
    Stamp free_source{-1, -1};
    EXPECT_EQ(time(3, free_source), kEACCES);
    EXPECT_EQ(free_source, Stamp{}) << "a source in mode 0 is not stamped";
}

TEST_F(HandlerTest, EmptyStatusWritesNothing) {
    board_.bus().set_tracing(true);
    std::uint64_t taken = kernel_.interrupts_taken();
    board_.irq_lines().set(kIrq, true); // a line raised with nothing pending
    kernel_.run_until([&] { return kernel_.interrupts_taken() > taken; },
                      board_.clock().now() + sim::kMillisecond);
    board_.irq_lines().set(kIrq, false);

    EXPECT_EQ(kernel_.interrupts_taken(), taken + 1);
    EXPECT_EQ(status_accesses(), (std::vector<StatusAccess>{{false, 0}}));
    EXPECT_TRUE(accesses(kEnableRegister).empty());
}

// What a source's mode and callback make the handler do; it acknowledges always.
struct ModeCase {
    const char *name;
    unsigned char mode;
    bool with_callback;
    bool stamped;
    bool called;
    friend void PrintTo(const ModeCase &c, std::ostream *out) { *out << c.name; }
};

class ModeTest : public HandlerTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, StampsAndCallsAsTheModeSays) {
    const ModeCase &c = GetParam();
    ASSERT_EQ(register_source(6, c.mode, c.with_callback), 0);
    ASSERT_EQ(enable(6), 0);
    board_.clock().advance(sim::kSecond);
    raise({6});

    EXPECT_EQ(callbacks, c.called ? std::vector<unsigned>{6} : std::vector<unsigned>{});
    EXPECT_EQ(fpga().status(), 0);
    EXPECT_EQ(fpga().acknowledgements(6), 1u);
    Stamp stamp;
    ASSERT_EQ(time(6, stamp), 0);
    EXPECT_EQ(stamp != Stamp{}, c.stamped);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         ::testing::Values(ModeCase{"ack_only", 0, true, false, false},
                                           ModeCase{"call", 1, true, true, true},
                                           ModeCase{"call_without_callback", 1, false, true, false},
                                           ModeCase{"signal", 2, true, true, false},
                                           ModeCase{"other_nonzero", 255, true, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HandlerTest, DisabledPendingSourceIsHandledWhenAnotherRaisesTheLine) {
    ASSERT_EQ(register_source(3, 1), 0);
    ASSERT_EQ(register_source(1, 1), 0);
    ASSERT_EQ(enable(1), 0);
    raise({3});
    EXPECT_TRUE(callbacks.empty()) << "a disabled source does not interrupt";
    EXPECT_EQ(fpga().status(), 0x0008);

    raise({1});
    EXPECT_EQ(callbacks, (std::vector<unsigned>{1, 3}));
    EXPECT_EQ(fpga().status(), 0);
    EXPECT_EQ(fpga().enable(), 0x0002) << "the handler never enables";
}

TEST_F(HandlerTest, SourceRaisedDuringAPassIsSeenOnTheNextRead) {
    ASSERT_EQ(register_source(2, 1), 0);
    ASSERT_EQ(register_source(4, 1), 0);
    ASSERT_EQ(enable(2), 0);
    on_callback = [&](unsigned char source) {
        if (source == 2)
            fpga().raise(4); // disabled, pending only
    };
    board_.bus().set_tracing(true);
    raise({2});

    EXPECT_EQ(callbacks, (std::vector<unsigned>{2, 4}));
    EXPECT_EQ(status_accesses(),
              (std::vector<StatusAccess>{
                  {false, 0x0004}, {true, 0x0004}, {false, 0x0010}, {true, 0x0010}, {false, 0}}));
}

TEST_F(HandlerTest, StuckSourceIsDisabledLoggedOnceAndLeftOutUntilEnabled) {
    ASSERT_EQ(register_source(5, 1), 0);
    ASSERT_EQ(register_source(2, 1), 0);
    ASSERT_EQ(enable(5), 0);
    ASSERT_EQ(enable(2), 0);
    fpga().set_stuck(5, true);
    raise({5});

    EXPECT_EQ(callbacks.size(), kStuckPasses);
    EXPECT_EQ(fpga().acknowledgements(5), kStuckPasses);
    EXPECT_EQ(lines_containing("stuck"), Lines{"<5>mivo_interrupt: source 5 stuck, disabled"});
    EXPECT_EQ(fpga().enable(), 0x0004);
    EXPECT_FALSE(fpga().line());
    EXPECT_EQ(fpga().status(), 0x0020);
    EXPECT_EQ(kernel_.requested_irqs(), std::vector<unsigned>{kIrq})
        << "the kernel never had to switch the line off";

    // Another source's interrupt leaves the stuck one alone: no stamp, call or
    // acknowledgment. (Freed, so that reading its stamp does not enable it.)
    ASSERT_EQ(unregister_source(5), 0);
    Stamp before;
    ASSERT_EQ(time(5, before), kEACCES);
    callbacks.clear();
    clear_log();
    board_.clock().advance(sim::kMillisecond);
    raise({2});
    EXPECT_EQ(callbacks, std::vector<unsigned>{2});
    EXPECT_EQ(fpga().acknowledgements(5), kStuckPasses);
    EXPECT_TRUE(lines_containing("stuck").empty());
    Stamp after;
    ASSERT_EQ(time(5, after), kEACCES);
    EXPECT_EQ(after, before);

    // A holder enables it again: it is watched afresh, and found stuck again.
    ASSERT_EQ(register_source(5, 1), 0);
    ASSERT_EQ(enable(5), 0);
    settle();
    EXPECT_EQ(callbacks.size(), 1 + kStuckPasses);
    EXPECT_EQ(lines_containing("stuck"), Lines{"<5>mivo_interrupt: source 5 stuck, disabled"});

    // Once its bit clears, it is handled as any other source.
    fpga().set_stuck(5, false);
    callbacks.clear();
    ASSERT_EQ(enable(5), 0);
    settle();
    EXPECT_EQ(callbacks, std::vector<unsigned>{5});
    EXPECT_EQ(fpga().status(), 0);
}

TEST_F(HandlerTest, StuckDisabledSourceDoesNotKeepTheHandlerInItsLoop) {
    ASSERT_EQ(register_source(1, 1), 0);
    ASSERT_EQ(enable(1), 0);
    fpga().set_stuck(9, true); // free and disabled
    fpga().raise(9);
    raise({1});

    EXPECT_EQ(callbacks, std::vector<unsigned>{1});
    EXPECT_EQ(fpga().acknowledgements(9), kStuckPasses);
    EXPECT_EQ(lines_containing("stuck"), Lines{"<5>mivo_interrupt: source 9 stuck, disabled"});
    EXPECT_EQ(fpga().enable(), 0x0002);

    // Later interrupts of source 1 run one pass each.
    callbacks.clear();
    raise({1});
    raise({1});
    EXPECT_EQ(callbacks, (std::vector<unsigned>{1, 1}));
    EXPECT_EQ(fpga().acknowledgements(9), kStuckPasses);
}

TEST_F(HandlerTest, UsesOnlyHalfWordAccessesOfTheTwoRegisters) {
    ASSERT_EQ(register_source(0, 1), 0);
    ASSERT_EQ(enable(0), 0);
    board_.bus().set_tracing(true);
    raise({0, 7, 12});
    for (const sim::BusAccess &a : board_.bus().trace()) {
        EXPECT_EQ(a.width, sim::Width::Half);
        EXPECT_TRUE(a.address == kEnableRegister || a.address == kStatusRegister);
    }
    EXPECT_EQ(fpga().bad_access_count(), 0u);
    EXPECT_EQ(fpga().status(), 0);
}

} // namespace
} // namespace mivo::test
