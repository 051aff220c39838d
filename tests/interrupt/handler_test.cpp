// The handler of IRQ 32, seen from the bus and from the client's callback:
// what each mode does, the order of stamp, call and acknowledgment, sources
// that are pending while disabled, and the bound of one run with the
// quarantine of the sources that keep it going.
#include "interrupt_fixture.h"

#include <algorithm>
#include <map>

namespace mivo::test {
namespace {

using Lines = std::vector<std::string>;

// As the module's header sets it: the passes of one run of the handler.
constexpr unsigned kMaxPasses = 1000;
const std::string kStuckNotice = "<5>mivo_interrupt: source %u stuck, disabled until released";
std::string stuck_notice(unsigned source) {
    std::string line = kStuckNotice;
    return line.replace(line.find("%u"), 2, std::to_string(source));
}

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

TEST_F(HandlerTest, Status0009CallsSourceZeroAcknowledgesItAndLeavesTheFreeSourcePending) {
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

    // Source 3 is free, so disabled: its bit stays for whoever takes it next.
    EXPECT_EQ(status_accesses(),
              (std::vector<StatusAccess>{{false, 0x0009}, {true, 0x0001}, {false, 0x0008}}));
    EXPECT_EQ(fpga().status(), 0x0008);
    EXPECT_EQ(fpga().acknowledgements(3), 0u);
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

TEST_F(HandlerTest, DisabledPendingSourceWaitsForItsHolderToEnableIt) {
    ASSERT_EQ(register_source(3, 1), 0);
    ASSERT_EQ(register_source(1, 1), 0);
    ASSERT_EQ(enable(1), 0);
    raise({3});
    EXPECT_TRUE(callbacks.empty()) << "a disabled source does not interrupt";

    board_.bus().set_tracing(true);
    raise({1});
    EXPECT_EQ(callbacks, std::vector<unsigned>{1}) << "another source's interrupt leaves it alone";
    EXPECT_EQ(fpga().status(), 0x0008);
    EXPECT_EQ(fpga().acknowledgements(3), 0u);
    EXPECT_EQ(status_accesses(),
              (std::vector<StatusAccess>{{false, 0x000a}, {true, 0x0002}, {false, 0x0008}}))
        << "the run ends when no enabled source is pending";
    EXPECT_EQ(fpga().enable(), 0x0002) << "the handler never enables";

    ASSERT_EQ(enable(3), 0);
    EXPECT_EQ(callbacks, (std::vector<unsigned>{1, 3})) << "handled once, as soon as it is enabled";
    EXPECT_EQ(fpga().status(), 0);
}

// Source 0's client masks it around a section, as the motor module does; its
// callback reads the stamp, whose enable inside would unmask it. An edge of
// source 0 inside the section must wait, whichever other source raises the
// line meanwhile, and be handled once at the unmask.
TEST_F(HandlerTest, MaskedSourceIsNotHandledWhenAnotherEnabledSourceRaisesTheLine) {
    ASSERT_EQ(register_source(0, 1), 0);
    ASSERT_EQ(register_source(5, 2), 0);
    ASSERT_EQ(enable(0), 0);
    ASSERT_EQ(enable(5), 0);
    std::vector<std::uint16_t> enable_at_call;
    on_callback = [&](unsigned char source) {
        long sec, usec;
        client_.time(source, &sec, &usec);
        enable_at_call.push_back(fpga().enable());
    };
    call([&] {
        client_.disable(0); // the masked section begins
        fpga().raise(0);
        fpga().raise(5);
        kernel_.interrupt_point(); // where the interrupt is taken
        EXPECT_TRUE(callbacks.empty()) << "source 0 was handled inside its masked section";
        EXPECT_EQ(fpga().acknowledgements(5), 1u) << "source 5 was handled";
        EXPECT_EQ(fpga().enable(), 0x0020) << "the section is still masked";
        client_.enable(0); // the section ends; the edge is taken here
        EXPECT_EQ(callbacks, std::vector<unsigned>{0});
        return 0;
    });
    EXPECT_EQ(callbacks, std::vector<unsigned>{0}) << "the deferred edge is handled once";
    EXPECT_EQ(enable_at_call, std::vector<std::uint16_t>{0x0021});
    EXPECT_EQ(fpga().status(), 0);
}

// Source 0 and a second enabled source interrupt at every point of
// unregister of source 0: its callback runs only while its enable bit is set,
// never in the window after unregister has disabled it.
TEST_F(HandlerTest, UnregisterWindowNeverCallsTheSourceItDisabled) {
    auto set_up = [&] {
        EXPECT_EQ(register_source(0, 1), 0);
        EXPECT_EQ(register_source(5, 2), 0);
        EXPECT_EQ(enable(0), 0);
        EXPECT_EQ(enable(5), 0);
    };
    set_up();
    std::uint64_t before = kernel_.interrupt_points();
    ASSERT_EQ(unregister_source(0), 0);
    std::uint64_t points = kernel_.interrupt_points() - before;
    ASSERT_GT(points, 2u);
    ASSERT_EQ(unregister_source(5), 0);

    std::vector<std::uint16_t> enable_at_call;
    on_callback = [&](unsigned char) { enable_at_call.push_back(fpga().enable()); };
    for (std::uint64_t n = 1; n <= points; ++n) {
        SCOPED_TRACE(testing::Message() << "interrupt at point " << n << " of " << points);
        set_up();
        enable_at_call.clear();
        std::uint64_t acks = fpga().acknowledgements(5);
        kernel_.inject_at_point(n, [this] {
            fpga().raise(0);
            fpga().raise(5);
        });
        ASSERT_EQ(call([&] { return client_.unregister_source(0); }), 0);
        settle();
        for (std::uint16_t mask : enable_at_call)
            EXPECT_TRUE(mask & 1) << "source 0 handled while disabled";
        EXPECT_EQ(fpga().acknowledgements(5), acks + 1) << "the second source was handled";
        EXPECT_EQ(fpga().enable(), 0x0020);
        ASSERT_EQ(unregister_source(5), 0);
    }
}

TEST_F(HandlerTest, SourceRaisedDuringAPassIsSeenOnTheNextRead) {
    ASSERT_EQ(register_source(2, 1), 0);
    ASSERT_EQ(register_source(4, 1), 0);
    ASSERT_EQ(enable(2), 0);
    ASSERT_EQ(enable(4), 0);
    on_callback = [&](unsigned char source) {
        if (source == 2)
            fpga().raise(4);
    };
    board_.bus().set_tracing(true);
    raise({2});

    EXPECT_EQ(callbacks, (std::vector<unsigned>{2, 4}));
    EXPECT_EQ(status_accesses(),
              (std::vector<StatusAccess>{
                  {false, 0x0004}, {true, 0x0004}, {false, 0x0010}, {true, 0x0010}, {false, 0}}));
}

// A callback that masks a later source of the same pass: that source waits.
TEST_F(HandlerTest, SourceMaskedEarlierInThePassWaits) {
    ASSERT_EQ(register_source(2, 1), 0);
    ASSERT_EQ(register_source(9, 1), 0);
    ASSERT_EQ(enable(2), 0);
    ASSERT_EQ(enable(9), 0);
    on_callback = [&](unsigned char source) {
        if (source == 2)
            client_.disable(9);
    };
    raise({2, 9});
    EXPECT_EQ(callbacks, std::vector<unsigned>{2});
    EXPECT_EQ(fpga().status(), 0x0200);
    ASSERT_EQ(enable(9), 0);
    EXPECT_EQ(callbacks, (std::vector<unsigned>{2, 9}));
}

// A source left pending by its last holder (or by nobody) is acknowledged when
// it is taken, by register or by the open of its device file, without a
// stamp, signal or call: the new holder's first event is a new one.
TEST_F(HandlerTest, StaleBitIsAcknowledgedWhenTheSourceIsTaken) {
    for (bool by_open : {false, true}) {
        SCOPED_TRACE(by_open ? "taken by open" : "taken by register");
        callbacks.clear();
        fpga().raise(6); // free: it stays pending
        std::uint64_t acks = fpga().acknowledgements(6);
        kernel_.run_process("holder", [&](sim::Process &p) {
            long fd = -1;
            if (by_open)
                fd = p.open(node(6), sim::kO_RDONLY);
            else
                ASSERT_EQ(client_.register_source(6, 1, 1), 0);
            EXPECT_EQ(fpga().status(), 0);
            EXPECT_EQ(fpga().acknowledgements(6), acks + 1);
            EXPECT_EQ(client_.enable(6), 0);
            p.yield();
            EXPECT_TRUE(callbacks.empty());
            Stamp stamp;
            EXPECT_EQ(client_.time(6, &stamp.sec, &stamp.usec), 0);
            EXPECT_EQ(stamp, Stamp{}) << "the old event left no stamp";
            if (by_open)
                EXPECT_EQ(p.close(int(fd)), 0);
            else
                EXPECT_EQ(client_.unregister_source(6), 0);
        });
        // A take with nothing pending writes no acknowledgment.
        ASSERT_EQ(register_source(6, 1), 0);
        EXPECT_EQ(fpga().acknowledgements(6), acks + 1);
        ASSERT_EQ(unregister_source(6), 0);
    }
}

TEST_F(HandlerTest, DisabledPendingSourceNeverKeepsTheHandlerInItsLoop) {
    ASSERT_EQ(register_source(1, 1), 0);
    ASSERT_EQ(enable(1), 0);
    fpga().set_stuck(9, true); // free and disabled
    fpga().raise(9);
    board_.bus().set_tracing(true);
    raise({1});
    raise({1});

    EXPECT_EQ(callbacks, (std::vector<unsigned>{1, 1}));
    EXPECT_EQ(fpga().acknowledgements(9), 0u);
    EXPECT_TRUE(lines_containing("stuck").empty());
    EXPECT_EQ(status_accesses().size(), 6u) << "two runs of one pass each";
    EXPECT_EQ(fpga().enable(), 0x0002);
}

TEST_F(HandlerTest, QuarantineOfAStuckSourceLastsUntilItIsFreed) {
    ASSERT_EQ(register_source(5, 1), 0);
    ASSERT_EQ(register_source(2, 1), 0);
    ASSERT_EQ(enable(5), 0);
    ASSERT_EQ(enable(2), 0);
    fpga().set_stuck(5, true);
    raise({5});

    EXPECT_EQ(callbacks.size(), kMaxPasses);
    EXPECT_EQ(fpga().acknowledgements(5), kMaxPasses);
    EXPECT_EQ(lines_containing("stuck"), Lines{stuck_notice(5)});
    EXPECT_EQ(fpga().enable(), 0x0004);
    EXPECT_FALSE(fpga().line());
    EXPECT_EQ(fpga().status(), 0x0020);
    EXPECT_EQ(kernel_.requested_irqs(), std::vector<unsigned>{kIrq})
        << "the kernel never had to switch the line off";

    // Its holder's enables succeed and leave it disabled, the stamp's included;
    // even once its bit would clear.
    callbacks.clear();
    clear_log();
    Stamp stamp;
    EXPECT_EQ(enable(5), 0);
    EXPECT_EQ(time(5, stamp), 0);
    fpga().set_stuck(5, false);
    EXPECT_EQ(enable(5), 0);
    settle();
    EXPECT_EQ(fpga().enable(), 0x0004);
    EXPECT_TRUE(callbacks.empty());
    EXPECT_EQ(fpga().acknowledgements(5), kMaxPasses);

    // Another source's interrupt leaves it alone.
    raise({2});
    EXPECT_EQ(callbacks, std::vector<unsigned>{2});
    EXPECT_EQ(fpga().acknowledgements(5), kMaxPasses);
    EXPECT_TRUE(lines_containing("stuck").empty());

    // Freed and taken again, it starts clean: its old bit acknowledged at the
    // take, then handled as any other source.
    ASSERT_EQ(unregister_source(5), 0);
    ASSERT_EQ(register_source(5, 1), 0);
    EXPECT_EQ(fpga().status(), 0);
    callbacks.clear();
    ASSERT_EQ(enable(5), 0);
    EXPECT_EQ(fpga().enable(), 0x0024);
    raise({5});
    EXPECT_EQ(callbacks, std::vector<unsigned>{5});

    // Stuck again under the new holder: one more burst and notice.
    fpga().set_stuck(5, true);
    callbacks.clear();
    raise({5});
    EXPECT_EQ(callbacks.size(), kMaxPasses);
    EXPECT_EQ(lines_containing("stuck"), Lines{stuck_notice(5)});
}

// Sources that keep one run of the handler going, whatever they do: the run
// ends after its last allowed pass, the sources that kept it busy are put in
// quarantine with a notice each, and a healthy source 0 beside them is not.
struct StormCase {
    const char *name;
    std::vector<unsigned> stuck;         // bits that never clear
    std::map<unsigned, unsigned> raises; // a source's callback raises another
    std::vector<unsigned> quarantined;   // ascending
    std::size_t storm_callbacks;         // of the sources other than 0
    friend void PrintTo(const StormCase &c, std::ostream *out) { *out << c.name; }
};

class StormTest : public HandlerTest, public ::testing::WithParamInterface<StormCase> {};

TEST_P(StormTest, RunIsBoundedAndItsCulpritsQuarantined) {
    const StormCase &c = GetParam();
    for (unsigned source : {0u, 3u, 4u, 6u}) {
        ASSERT_EQ(register_source(source, 1), 0);
        ASSERT_EQ(enable(source), 0);
    }
    for (unsigned source : c.stuck)
        fpga().set_stuck(source, true);
    on_callback = [&](unsigned char source) {
        auto next = c.raises.find(source);
        // an unbounded handler would never return: the storm ends here then
        if (next != c.raises.end() && callbacks.size() < 20 * kMaxPasses)
            fpga().raise(next->second);
    };
    raise({0, 3});

    std::size_t of_zero = std::size_t(std::count(callbacks.begin(), callbacks.end(), 0u));
    EXPECT_EQ(of_zero, 1u);
    EXPECT_EQ(callbacks.size() - of_zero, c.storm_callbacks);
    Lines notices;
    std::uint16_t enabled = 0x0059;
    for (unsigned source : c.quarantined) {
        notices.push_back(stuck_notice(source));
        enabled = std::uint16_t(enabled & ~(1u << source));
    }
    EXPECT_EQ(lines_containing("stuck"), notices);
    EXPECT_EQ(fpga().enable(), enabled);
    EXPECT_FALSE(fpga().line());
    EXPECT_EQ(kernel_.requested_irqs(), std::vector<unsigned>{kIrq});

    callbacks.clear();
    raise({0});
    EXPECT_EQ(callbacks, std::vector<unsigned>{0}) << "source 0 goes on as before";
}

INSTANTIATE_TEST_SUITE_P(
    Storms, StormTest,
    ::testing::Values(StormCase{"stuck_bit", {3}, {}, {3}, kMaxPasses},
                      // each is handled in exactly half of the passes
                      StormCase{"pair_raising_each_other", {}, {{3, 4}, {4, 3}}, {3, 4}, kMaxPasses},
                      // none reaches half: the busiest goes, which breaks the ring
                      StormCase{"ring_of_three", {}, {{3, 4}, {4, 6}, {6, 3}}, {3}, kMaxPasses + 2}),
    [](const auto &info) { return std::string(info.param.name); });

// A source handled in exactly half of a run's passes is no culprit: beside a
// stuck source, one that the stuck source's callback raises every other time
// is handled in 500 of the 1000 passes, and only the stuck one goes.
TEST_F(HandlerTest, ASourceHandledInExactlyHalfThePassesIsNoCulprit) {
    for (unsigned source : {3u, 4u}) {
        ASSERT_EQ(register_source(source, 1), 0);
        ASSERT_EQ(enable(source), 0);
    }
    fpga().set_stuck(3, true);
    unsigned calls_of_3 = 0;
    on_callback = [&](unsigned char source) {
        if (source == 3 && ++calls_of_3 % 2 == 1)
            fpga().raise(4);
    };
    raise({3});
    EXPECT_EQ(std::count(callbacks.begin(), callbacks.end(), 4u), long(kMaxPasses / 2));
    EXPECT_EQ(lines_containing("stuck"), Lines{stuck_notice(3)});
    EXPECT_EQ(fpga().enable(), 0x0010);
}

// Taking a source acknowledges what that source left pending, and nothing
// of another's: a masked source's pending event waits for its holder's unmask.
TEST_F(HandlerTest, TakingASourceKeepsAnotherHoldersMaskedPendingEvent) {
    for (bool by_open : {false, true}) {
        SCOPED_TRACE(by_open ? "taken by open" : "taken by register");
        callbacks.clear();
        ASSERT_EQ(register_source(2, 1), 0);
        ASSERT_EQ(enable(2), 0);
        ASSERT_EQ(disable(2), 0);
        fpga().raise(2);
        fpga().raise(6);
        kernel_.run_process("taker", [&](sim::Process &p) {
            long fd = -1;
            if (by_open)
                fd = p.open(node(6), sim::kO_RDONLY);
            else
                ASSERT_EQ(client_.register_source(6, 1, 1), 0);
            EXPECT_EQ(fpga().status(), 0x0004) << "only source 6's own bit goes";
            if (by_open)
                EXPECT_EQ(p.close(int(fd)), 0);
            else
                EXPECT_EQ(client_.unregister_source(6), 0);
        });
        EXPECT_TRUE(callbacks.empty());
        ASSERT_EQ(enable(2), 0);
        EXPECT_EQ(callbacks, std::vector<unsigned>{2}) << "handled once, at the unmask";
        ASSERT_EQ(unregister_source(2), 0);
    }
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
    EXPECT_EQ(fpga().status(), 0x1080) << "the free sources stay pending";
}

} // namespace
} // namespace mivo::test
