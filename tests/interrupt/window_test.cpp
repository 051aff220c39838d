// A source changing hands while the handler runs: at every interrupt point of
// a free (unregister, or the close of the holding file) and of a take
// (register), another source interrupts, gets stuck or, from its callback,
// enables the source that changes hands. Whatever the point, a quarantine
// set meanwhile is kept, a freed source stays disabled and a new holder's
// interrupts are whole (stamped and called, or neither).
#include "interrupt_fixture.h"

#include <algorithm>

namespace mivo::test {
namespace {

using Lines = std::vector<std::string>;

constexpr unsigned kChanging = 9; // the source that changes hands
constexpr unsigned kOther = 5;    // held by the client throughout, mode 1, enabled
constexpr unsigned kMaxPasses = 1000;

struct Release {
    const char *name;
    bool by_close; // the holder is a file, which the close frees; else a client's unregister
    friend void PrintTo(const Release &r, std::ostream *out) { *out << r.name; }
};

class ReleaseWindowTest : public InterruptTest, public ::testing::WithParamInterface<Release> {
  protected:
    void SetUp() override {
        load_both();
        ASSERT_EQ(register_source(kOther, 1), 0);
    }

    // Takes kChanging (enabled), then frees it with action injected at point
    // n of the free (none when n is 0); returns the free's interrupt points.
    std::uint64_t release(std::uint64_t n, std::function<void()> action = {}) {
        std::uint64_t points = 0;
        kernel_.run_process("holder", [&](sim::Process &p) {
            long fd = -1;
            if (GetParam().by_close) {
                fd = p.open(node(kChanging), sim::kO_RDONLY);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(p.fcntl(int(fd), sim::kF_SETOWN, p.pid()), 0);
                ASSERT_EQ(p.fcntl(int(fd), sim::kF_SETFL, sim::kO_ASYNC), 0);
            } else {
                ASSERT_EQ(client_.register_source(kChanging, 1, 1), 0);
                ASSERT_EQ(client_.enable(kChanging), 0);
            }
            ASSERT_EQ(client_.enable(kOther), 0);
            if (n > 0)
                kernel_.inject_at_point(n, std::move(action));
            std::uint64_t before = kernel_.interrupt_points();
            if (GetParam().by_close)
                EXPECT_EQ(p.close(int(fd)), 0);
            else
                EXPECT_EQ(client_.unregister_source(kChanging), 0);
            points = kernel_.interrupt_points() - before;
        });
        settle();
        return points;
    }

    std::size_t callbacks_of(unsigned source) const {
        return std::size_t(std::count(callbacks.begin(), callbacks.end(), source));
    }
};

// The handler puts the stuck source in quarantine while the free of another
// updates the same word: the quarantine must survive, so that the stuck
// source's holder, unmasking it, gets no second burst and no second notice.
TEST_P(ReleaseWindowTest, AQuarantineSetMeanwhileIsKept) {
    std::uint64_t points = release(0);
    ASSERT_GT(points, 2u);
    for (std::uint64_t n = 1; n <= points; ++n) {
        SCOPED_TRACE(testing::Message() << "stuck at point " << n << " of " << points);
        clear_log();
        callbacks.clear();
        release(n, [this] {
            fpga().set_stuck(kOther, true);
            fpga().raise(kOther);
        });
        ASSERT_EQ(callbacks_of(kOther), kMaxPasses);
        EXPECT_EQ(enable(kOther), 0);
        settle();
        EXPECT_EQ(fpga().enable(), 0) << "the quarantine of source 5 was lost";
        EXPECT_EQ(callbacks_of(kOther), kMaxPasses) << "a second burst";
        EXPECT_EQ(lines_containing("stuck"),
                  Lines{"<5>mivo_interrupt: source 5 stuck, disabled until released"});
        // Freed and taken again, it starts clean.
        fpga().set_stuck(kOther, false);
        ASSERT_EQ(unregister_source(kOther), 0);
        ASSERT_EQ(register_source(kOther, 1), 0);
    }
}

// Another source's callback enables the source being freed: before the free
// it may, after it the source is nobody's and refuses; never is a freed
// source left enabled.
TEST_P(ReleaseWindowTest, AnotherSourcesCallbackCannotEnableTheFreedSource) {
    std::uint64_t points = release(0);
    std::vector<int> answers;
    on_callback = [&](unsigned char source) {
        if (source == kOther)
            answers.push_back(client_.enable(kChanging));
    };
    for (std::uint64_t n = 1; n <= points; ++n) {
        SCOPED_TRACE(testing::Message() << "interrupt at point " << n << " of " << points);
        answers.clear();
        release(n, [this] { fpga().raise(kOther); });
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(fpga().enable(), 1u << kOther) << "the free source " << kChanging << " is enabled";
        EXPECT_EQ(enable(kChanging), kEACCES);
    }
}

INSTANTIATE_TEST_SUITE_P(Frees, ReleaseWindowTest,
                         ::testing::Values(Release{"unregister", false}, Release{"close", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A register met by an interrupt of another source, whose callback enables
// the source being taken, and by the taken source's own: an interrupt of the
// new holder is stamped and called, or (pending from before, acknowledged by
// the take) neither, never stamped without its call.
TEST_F(InterruptTest, ATakeMetByAnotherSourcesCallbackGivesWholeInterrupts) {
    load_both();
    ASSERT_EQ(register_source(kOther, 1), 0);
    ASSERT_EQ(enable(kOther), 0);
    on_callback = [&](unsigned char source) {
        if (source == kOther)
            client_.enable(kChanging);
    };
    std::uint64_t before = kernel_.interrupt_points();
    ASSERT_EQ(register_source(kChanging, 1), 0);
    std::uint64_t points = kernel_.interrupt_points() - before;
    ASSERT_EQ(unregister_source(kChanging), 0);
    for (std::uint64_t n = 1; n <= points; ++n) {
        SCOPED_TRACE(testing::Message() << "interrupt at point " << n << " of " << points);
        callbacks.clear();
        kernel_.run_process("client", [&](sim::Process &) {
            kernel_.inject_at_point(n, [this] {
                fpga().raise(kOther);
                fpga().raise(kChanging);
            });
            ASSERT_EQ(client_.register_source(kChanging, 1, 1), 0);
        });
        settle();
        std::size_t called = std::size_t(std::count(callbacks.begin(), callbacks.end(), kChanging));
        Stamp stamp;
        ASSERT_EQ(time(kChanging, stamp), 0);
        EXPECT_LE(called, 1u);
        EXPECT_EQ(called == 1, stamp != Stamp{}) << "stamped " << (stamp != Stamp{}) << ", called " << called;
        ASSERT_EQ(unregister_source(kChanging), 0);
        // The stamp outlives the hold: each run starts from a source never stamped.
        ASSERT_EQ(kernel_.rmmod("irqclient"), 0);
        ASSERT_EQ(kernel_.rmmod("mivointerrupt"), 0);
        load_both();
        ASSERT_EQ(register_source(kOther, 1), 0);
        ASSERT_EQ(enable(kOther), 0);
    }
}

} // namespace
} // namespace mivo::test
