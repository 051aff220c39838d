// The five functions that kernel clients call, through the test client module:
// results in their order, the enable register, the log, the stored stamp.
#include "interrupt_fixture.h"

#include <climits>
#include <functional>

namespace mivo::test {
namespace {

using Lines = std::vector<std::string>;

class SourcesTest : public InterruptTest {
  protected:
    // Both modules are fresh for each test: no source is held and the enable register is 0, which
    // the masks expected below build on.
    void SetUp() override { load_both(); }
};

// A source number outside 0 to 15 is refused before the table is looked at,
// and nothing changes: enable register, log, the caller's stamp.
struct RangeCase {
    const char *name;
    // The stamp is there for the time cases, which pass it on. The others ignore it, and it must
    // come back unchanged from them as well.
    std::function<int(InterruptTest &, Stamp &)> call;
    friend void PrintTo(const RangeCase &c, std::ostream *out) { *out << c.name; }
};

class RangeTest : public SourcesTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeTest, RefusesWithEinvalAndChangesNothing) {
    // Holding both ends makes a wrapped number show. Cut to four bits, 16 and 256 become 0, while
    // 255 and -1 become 15, so a call that wrapped its argument would hit a held source and return
    // something other than EINVAL.
    ASSERT_EQ(register_source(0, 1), 0);
    ASSERT_EQ(register_source(15, 1), 0);
    ASSERT_EQ(enable(0), 0);
    ASSERT_EQ(enable(15), 0);
    // Bit 0 and bit 15: 0x0001 | 0x8000.
    ASSERT_EQ(fpga().enable(), 0x8001);
    clear_log();

    Stamp preset{123, 456};
    EXPECT_EQ(GetParam().call(*this, preset), kEINVAL);
    EXPECT_EQ(fpga().enable(), 0x8001);
    EXPECT_EQ(preset, (Stamp{123, 456}));
    EXPECT_TRUE(log().empty());
    // The sources at both ends are still their client's.
    EXPECT_EQ(register_source(0, 1), kEBUSY);
    EXPECT_EQ(register_source(15, 1), kEBUSY);
}

// enable, disable and register take an unsigned char, so 255 is their largest number. unregister
// and time take an int, which adds negative numbers and 256; narrowed to a byte, 256 would pass
// for source 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeTest,
    ::testing::Values(
        RangeCase{"enable_16", [](InterruptTest &t, Stamp &) { return t.enable(16); }},
        RangeCase{"enable_255", [](InterruptTest &t, Stamp &) { return t.enable(255); }},
        RangeCase{"disable_16", [](InterruptTest &t, Stamp &) { return t.disable(16); }},
        RangeCase{"disable_255", [](InterruptTest &t, Stamp &) { return t.disable(255); }},
        RangeCase{"register_16", [](InterruptTest &t, Stamp &) { return t.register_source(16, 1); }},
        RangeCase{"register_255", [](InterruptTest &t, Stamp &) { return t.register_source(255, 1); }},
        RangeCase{"unregister_minus_1", [](InterruptTest &t, Stamp &) { return t.unregister_source(-1); }},
        RangeCase{"unregister_16", [](InterruptTest &t, Stamp &) { return t.unregister_source(16); }},
        RangeCase{"unregister_int_min",
                  [](InterruptTest &t, Stamp &) { return t.unregister_source(INT_MIN); }},
        RangeCase{"unregister_256", [](InterruptTest &t, Stamp &) { return t.unregister_source(256); }},
        RangeCase{"time_minus_1", [](InterruptTest &t, Stamp &s) { return t.time(-1, s); }},
        RangeCase{"time_16", [](InterruptTest &t, Stamp &s) { return t.time(16, s); }},
        RangeCase{"time_256", [](InterruptTest &t, Stamp &s) { return t.time(256, s); }},
        RangeCase{"time_int_max", [](InterruptTest &t, Stamp &s) { return t.time(INT_MAX, s); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SourcesTest, RegisterHoldsTheSourceDisabledAndRefusesASecondHolder) {
    clear_log();
    EXPECT_EQ(register_source(9, 1), 0);
    EXPECT_EQ(log(), Lines{"<5>mivo_interrupt: register 9"});
    EXPECT_EQ(fpga().enable(), 0) << "register leaves the source disabled";

    clear_log();
    // Asks for another mode than the first holder did, so a refusal that still overwrote the table
    // entry could show when the source fires below.
    EXPECT_EQ(register_source(9, 2), kEBUSY);
    EXPECT_TRUE(log().empty()) << "a refused register logs nothing";

    // The first registration still stands: mode 1 with its callback.
    ASSERT_EQ(enable(9), 0);
    raise({9});
    EXPECT_EQ(callbacks, std::vector<unsigned>{9});
}

TEST_F(SourcesTest, UnregisterDisablesAndFreesOnlyAHeldSource) {
    ASSERT_EQ(register_source(2, 1), 0);
    ASSERT_EQ(register_source(3, 1), 0);
    ASSERT_EQ(enable(2), 0);
    ASSERT_EQ(enable(3), 0);
    clear_log();

    EXPECT_EQ(unregister_source(3), 0);
    EXPECT_EQ(log(), Lines{"<5>mivo_interrupt: unregister 3"});
    // Sources 2 and 3 gave 0x000c; clearing bit 3 leaves 0x0004, so the neighbour stays enabled.
    EXPECT_EQ(fpga().enable(), 0x0004);
    EXPECT_EQ(enable(3), kEACCES) << "a freed source is not held";

    clear_log();
    // A source that was freed and one that was never held, 12, are refused alike.
    EXPECT_EQ(unregister_source(3), kEACCES);
    EXPECT_EQ(unregister_source(12), kEACCES);
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(fpga().enable(), 0x0004);

    // Freed means free: mode and callback are gone, another holder may come.
    ASSERT_EQ(register_source(3, 0), 0);
    ASSERT_EQ(enable(3), 0);
    raise({3});
    EXPECT_TRUE(callbacks.empty());
}

TEST_F(SourcesTest, EnableAndDisableRefuseAFreeSourceWithoutTouchingTheRegister) {
    ASSERT_EQ(register_source(1, 1), 0);
    ASSERT_EQ(enable(1), 0);
    // Source 1 is set up before tracing starts, so its writes do not count. An empty list then
    // means that the refused calls did not even read the register.
    board_.bus().set_tracing(true);
    EXPECT_EQ(enable(7), kEACCES);
    EXPECT_EQ(disable(7), kEACCES);
    EXPECT_TRUE(accesses(kEnableRegister).empty());
    EXPECT_EQ(fpga().enable(), 0x0002);
}

// Sources 0 and 5 held and enabled; the mask is a bit, not a count.
TEST_F(SourcesTest, DisableAndEnableChangeOnlyTheirBitAndDoNotNest) {
    ASSERT_EQ(register_source(0, 1), 0);
    ASSERT_EQ(register_source(5, 1), 0);
    ASSERT_EQ(enable(0), 0);
    ASSERT_EQ(enable(5), 0);
    // Bit 0 and bit 5: 1 + 32 = 33, or 0x21.
    ASSERT_EQ(fpga().enable(), 0x0021);

    struct Step {
        const char *what;
        std::function<int()> call;
        std::uint16_t mask;
    };
    // The steps build on each other and must stay in this order. After two disables a single
    // enable brings bit 0 back; a nesting count would still hold it at 0 there.
    const Step steps[] = {
        {"disable 0", [&] { return disable(0); }, 0x0020},
        {"disable 0 again", [&] { return disable(0); }, 0x0020},
        {"enable 0 once", [&] { return enable(0); }, 0x0021},
        {"enable 0 again", [&] { return enable(0); }, 0x0021},
        {"disable 5", [&] { return disable(5); }, 0x0001},
    };
    for (const Step &step : steps) {
        EXPECT_EQ(step.call(), 0) << step.what;
        EXPECT_EQ(fpga().enable(), step.mask) << step.what;
    }
}

// The handler may change the enable register in the middle of a client's
// read-modify-write (here source 5's callback masks source 9): at every
// interrupt point of enable and disable, neither change may be lost.
TEST_F(SourcesTest, HandlerChangingAnotherBitMidwayIsNotLost) {
    for (unsigned char source : {2, 5, 9})
        ASSERT_EQ(register_source(source, 1), 0);
    // This runs inside the interrupt, so it calls the client's function directly; the fixture's
    // disable would start a new process.
    on_callback = [&](unsigned char source) {
        if (source == 5)
            client_.disable(9);
    };
    struct Step {
        const char *what;
        std::function<int()> call;
        std::uint16_t bit_of_2;
    };
    // Direct client calls again, because the loops below already run them inside a process through
    // call().
    const Step steps[] = {
        {"enable 2", [&] { return client_.enable(2); }, 0x0004},
        {"disable 2", [&] { return client_.disable(2); }, 0},
    };
    for (const Step &step : steps) {
        // Puts 5 and 9 on and source 2 in the opposite state of what the step leaves, so that the
        // step has a bit to change. It has to run before each pass, as a pass ends with 9 masked
        // and 2 changed.
        auto arrange = [&] {
            ASSERT_EQ(enable(5), 0);
            ASSERT_EQ(enable(9), 0);
            ASSERT_EQ(step.bit_of_2 ? disable(2) : enable(2), 0);
        };
        arrange();
        // A first run without an interrupt counts the points at which one could come in; the loop
        // then visits them one by one, counting from 1.
        std::uint64_t before = kernel_.interrupt_points();
        ASSERT_EQ(call(step.call), 0);
        std::uint64_t points = kernel_.interrupt_points() - before;
        // Keeps the sweep from passing with nothing tried: with no points the loop would not run
        // at all.
        ASSERT_GE(points, 2u);
        for (std::uint64_t n = 1; n <= points; ++n) {
            SCOPED_TRACE(testing::Message() << step.what << ", interrupt at point " << n);
            arrange();
            std::uint64_t acks = fpga().acknowledgements(5);
            kernel_.inject_at_point(n, [this] { fpga().raise(5); });
            EXPECT_EQ(call(step.call), 0);
            // Takes an interrupt that was raised during the call but is still waiting after it.
            settle();
            EXPECT_EQ(fpga().acknowledgements(5), acks + 1);
            // For "enable 2" the register starts at 0x0220 and must end at 0x0024. If the call
            // wrote back a value it had read before the handler ran, bit 9 would return and give
            // 0x0224.
            EXPECT_EQ(fpga().enable(), 0x0020 | step.bit_of_2)
                << "source 9 masked, source 2 as the call left it";
        }
    }
}

TEST_F(SourcesTest, EnableAndDisableTouchOnlyTheEnableRegisterWithHalfWords) {
    ASSERT_EQ(register_source(4, 1), 0);
    // Register leaves the source disabled, so this stays pending through the disable and is taken
    // after the enable.
    fpga().raise(4);
    board_.bus().set_tracing(true);
    ASSERT_EQ(disable(4), 0);
    ASSERT_EQ(enable(4), 0);
    settle();
    // Tracing stays on until after settle, so accesses made while the interrupt is handled are
    // held to 16 bits as well.
    for (const sim::BusAccess &a : board_.bus().trace())
        EXPECT_EQ(a.width, sim::Width::Half);
    EXPECT_EQ(fpga().bad_access_count(), 0u);
    // Neither acknowledges: the pending source is handled once it can interrupt.
    EXPECT_EQ(callbacks, std::vector<unsigned>{4});
}

TEST_F(SourcesTest, TimeOfAHeldSourceCopiesTheStampAndLeavesItEnabled) {
    ASSERT_EQ(register_source(8, 2), 0);
    ASSERT_EQ(enable(8), 0);
    board_.clock().advance(3 * sim::kSecond + 250 * sim::kMicrosecond);
    long sec = 0, usec = 0;
    // Read before the interrupt is raised, which makes it the lower bound for the stamp. The clock
    // was moved on by 3,000,250 microseconds first, so both seconds and microseconds have
    // advanced.
    kernel_.time_of_day(sec, usec);
    raise({8});
    // Masks the source so that the last check can see time turn it on again: bit 8 is 0x0100.
    ASSERT_EQ(disable(8), 0);

    Stamp got{-1, -1};
    EXPECT_EQ(time(8, got), 0);
    std::int64_t raised = Stamp{sec, usec}.micros();
    EXPECT_GE(got.micros(), raised);
    EXPECT_LT(got.micros(), raised + 100) << "stamped as it was handled";
    EXPECT_EQ(fpga().enable(), 0x0100) << "time enables a held source whatever its state before";
}

TEST_F(SourcesTest, TimeOfAFreeSourceCopiesTheKeptStampAndRefuses) {
    Stamp never{-1, -1};
    EXPECT_EQ(time(10, never), kEACCES);
    EXPECT_EQ(never, Stamp{}) << "a source that never fired has a zero stamp";

    ASSERT_EQ(register_source(10, 3), 0);
    ASSERT_EQ(enable(10), 0);
    raise({10});
    Stamp held;
    ASSERT_EQ(time(10, held), 0);
    // Without this, the comparison after unregister could pass with two zero stamps and prove
    // nothing.
    ASSERT_NE(held, Stamp{});
    ASSERT_EQ(unregister_source(10), 0);

    // Started after unregister, which changes the enable register itself. From here on the refused
    // time must leave the register alone, although time on a held source enables it.
    board_.bus().set_tracing(true);
    Stamp kept{-1, -1};
    EXPECT_EQ(time(10, kept), kEACCES);
    EXPECT_EQ(kept, held) << "unregister keeps the stamp";
    EXPECT_TRUE(accesses(kEnableRegister).empty());
}

} // namespace
} // namespace mivo::test
