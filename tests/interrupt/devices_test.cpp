// The sixteen device files: exclusive open, the logging operations, SIGIO for
// the holder that asks for it, and holds that survive another file's close.
#include "interrupt_fixture.h"

#include <cstdio>
#include <functional>

namespace mivo::test {
namespace {

using Lines = std::vector<std::string>;

// Lower case and without 0x, as the module logs it. The open line gives the minor this way but the
// release line gives it in decimal: minor 10 appears as "minor a" at the open and "minor 10" at
// the close.
std::string hex(unsigned long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%lx", value);
    return text;
}

// The address in a "data"/"private_data" line.
std::string address_in(const std::string &line) {
    // Takes what follows the last space. Without a space, npos + 1 wraps to 0 and the whole line
    // comes back.
    return line.substr(line.rfind(' ') + 1);
}

class DevicesTest : public InterruptTest {
  protected:
    void SetUp() override { load_both(); }

    // Runs body in a process that catches SIGIO, counting the signals.
    void with_process(const std::function<void(sim::Process &)> &body) {
        // A failed ASSERT leaves only this lambda, so body does not run without the handler, where
        // SIGIO would by default end the process. Files that body leaves open are closed when the
        // process ends.
        kernel_.run_process("holder", [&](sim::Process &p) {
            sim::SignalAction on_sigio;
            on_sigio.kind = sim::SignalAction::Kind::Handler;
            on_sigio.handler = [this](int) { ++sigio; };
            ASSERT_EQ(p.sigaction(kSIGIO, on_sigio), 0);
            body(p);
        });
    }
    // Asks for SIGIO on fd, to this process.
    static void notify(sim::Process &p, long fd, bool on) {
        // The owner is set before O_ASYNC goes on, so that an interrupt arriving right after the
        // second call already has a process to signal. It is the change of O_ASYNC in F_SETFL that
        // reaches the driver's fasync operation.
        ASSERT_EQ(p.fcntl(int(fd), sim::kF_SETOWN, p.pid()), 0);
        ASSERT_EQ(p.fcntl(int(fd), sim::kF_SETFL, on ? sim::kO_ASYNC : 0), 0);
    }
    // The board raises the source while the process makes a system call.
    void fire(sim::Process &p, unsigned source) {
        fpga().raise(source);
        // The yield is the system call in which the interrupt and the SIGIO it may cause are
        // delivered, so callers can check the counters as soon as fire returns.
        p.yield();
    }

    // Belongs to the fixture, not to a process: it adds up over a whole test and is not reset
    // between with_process calls.
    int sigio = 0;
};

class OpenTest : public DevicesTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(OpenTest, OpenIsExclusiveAndEachOperationLogsItsLines) {
    unsigned minor = GetParam();
    std::string m = std::to_string(minor);
    with_process([&](sim::Process &p) {
        clear_log();
        long first = p.open(node(minor), sim::kO_RDWR);
        ASSERT_GE(first, 0);
        Lines opened = log();
        // An ASSERT, since the lines below index the three entries.
        ASSERT_EQ(opened.size(), 3u);
        EXPECT_EQ(opened[0], "<5>mivo_interrupt: open " + m);
        EXPECT_EQ(opened[1].rfind("<5>mivo_interrupt: data ", 0), 0u) << opened[1];
        EXPECT_EQ(opened[2], "<5>mivo_interrupt: minor " + hex(minor));
        // The record's address is not known beforehand, so it is taken from the first open and
        // then expected in the lines of the refused open and of the close.
        std::string record = address_in(opened[1]);

        clear_log();
        EXPECT_EQ(p.open(node(minor), sim::kO_RDONLY), kEBUSY);
        // The refused open logs the first two lines and then stops: it finds the same record, sees
        // it held and does not get as far as the minor line.
        EXPECT_EQ(log(), (Lines{"<5>mivo_interrupt: open " + m, "<5>mivo_interrupt: data " + record}));

        clear_log();
        EXPECT_EQ(p.close(int(first)), 0);
        // The private_data line shows that the open stored the record in the file. The fasync line
        // comes although this file never asked for SIGIO, so the release takes that step
        // regardless.
        EXPECT_EQ(log(), (Lines{"<5>mivo_interrupt: release", "<5>mivo_interrupt: private_data " + record,
                                "<5>mivo_interrupt: minor " + m, "<5>mivo_interrupt: fasync"}));

        long again = p.open(node(minor), sim::kO_RDONLY);
        EXPECT_GE(again, 0) << "free again after the close";
    });
}

// The first and the last minor, and 10 and 15 as values whose hexadecimal and decimal forms differ
// in the log.
INSTANTIATE_TEST_SUITE_P(Minors, OpenTest, ::testing::Values(0u, 10u, 15u));

TEST_F(DevicesTest, EachMinorHasItsOwnRecord) {
    std::vector<std::string> records;
    with_process([&](sim::Process &p) {
        // Both files stay open until the process ends, so equal addresses could not be put down to
        // one record being freed and used again.
        for (unsigned minor : {3u, 4u}) {
            clear_log();
            ASSERT_GE(p.open(node(minor), sim::kO_RDONLY), 0);
            records.push_back(address_in(lines_containing(": data ").at(0)));
        }
    });
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0], records[1]);
}

TEST_F(DevicesTest, AKernelClientAndAFileExcludeEachOther) {
    ASSERT_EQ(register_source(0, 1), 0);
    with_process([&](sim::Process &p) {
        clear_log();
        EXPECT_EQ(p.open(node(0), sim::kO_RDONLY), kEBUSY);
        // No minor line means that the open was turned down at the hold, before it finished.
        EXPECT_TRUE(lines_containing(": minor ").empty());

        // Left open on purpose: the registration after with_process succeeds only because the end
        // of the process closes this file.
        long fd = p.open(node(1), sim::kO_RDONLY);
        ASSERT_GE(fd, 0);
        clear_log();
        EXPECT_EQ(client_.register_source(1, 1, 1), kEBUSY);
        EXPECT_TRUE(log().empty());
    });
    // The file's close gave source 1 back.
    EXPECT_EQ(register_source(1, 1), 0);
}

// Read, write and ioctl only log: no data moves, nothing is enabled.
struct CallCase {
    const char *name;
    std::function<long(sim::Process &, long fd, std::uint32_t buffer)> call;
    // A function rather than a fixed string, because most cases log the buffer's address, which is
    // known only once the test has allocated it.
    std::function<std::string(std::uint32_t buffer)> line;
    friend void PrintTo(const CallCase &c, std::ostream *out) { *out << c.name; }
};

// Each case runs on minor 6, which is why the read lines in the table contain a 6; the write and
// ioctl lines carry no minor.
class LoggingCallTest : public DevicesTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(LoggingCallTest, AnswersZeroAndLogsItsLine) {
    const CallCase &c = GetParam();
    with_process([&](sim::Process &p) {
        long fd = p.open(node(6), sim::kO_RDWR);
        ASSERT_GE(fd, 0);
        std::uint32_t buffer = p.memory().allocate(4096);
        // A non-zero pattern over the whole page: a read that copied data or cleared the buffer
        // would show in the comparison below.
        std::vector<std::uint8_t> pattern(4096, 0x5a);
        p.memory().poke(buffer, pattern.data(), pattern.size());
        clear_log();

        EXPECT_EQ(c.call(p, fd, buffer), 0);
        EXPECT_EQ(log(), Lines{c.line(buffer)});
        EXPECT_EQ(p.memory().bytes(buffer, 4096), pattern);
        EXPECT_EQ(fpga().enable(), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Calls, LoggingCallTest,
    ::testing::Values(
        CallCase{"read", [](sim::Process &p, long fd, std::uint32_t b) { return p.read(int(fd), b, 64); },
                 [](std::uint32_t b) { return "<5>mivo_interrupt: read 6 " + hex(b); }},
        CallCase{"read_whole_page",
                 [](sim::Process &p, long fd, std::uint32_t b) { return p.read(int(fd), b, 4096); },
                 [](std::uint32_t b) { return "<5>mivo_interrupt: read 6 " + hex(b); }},
        CallCase{"read_unmapped",
                 [](sim::Process &p, long fd, std::uint32_t) { return p.read(int(fd), 0x1000, 16); },
                 [](std::uint32_t) { return std::string("<5>mivo_interrupt: read 6 1000"); }},
        CallCase{"write", [](sim::Process &p, long fd, std::uint32_t b) { return p.write(int(fd), b, 20); },
                 [](std::uint32_t b) { return "<5>mivo_interrupt: write " + hex(b); }},
        CallCase{"write_nothing",
                 [](sim::Process &p, long fd, std::uint32_t b) { return p.write(int(fd), b, 0); },
                 [](std::uint32_t b) { return "<5>mivo_interrupt: write " + hex(b); }},
        CallCase{"ioctl",
                 [](sim::Process &p, long fd, std::uint32_t) { return p.ioctl(int(fd), 19, 0x10000000); },
                 [](std::uint32_t) { return std::string("<5>mivo_interrupt: ioctl 19 268435456"); }},
        CallCase{"ioctl_zero", [](sim::Process &p, long fd, std::uint32_t) { return p.ioctl(int(fd), 0, 0); },
                 [](std::uint32_t) { return std::string("<5>mivo_interrupt: ioctl 0 0"); }},
        CallCase{"ioctl_top_bits",
                 [](sim::Process &p, long fd, std::uint32_t) {
                     // The module logs both arguments as signed 32-bit numbers: 0x80000001 is
                     // -2147483648 + 1 = -2147483647, and 0xffffffff is -1.
                     return p.ioctl(int(fd), 0x80000001u, 0xffffffffu);
                 },
                 [](std::uint32_t) { return std::string("<5>mivo_interrupt: ioctl -2147483647 -1"); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DevicesTest, TheHolderThatAsksForNotificationGetsSigio) {
    with_process([&](sim::Process &p) {
        long fd = p.open(node(7), sim::kO_RDWR);
        ASSERT_GE(fd, 0);
        notify(p, fd, true);
        // Each source has the enable bit of its own number: 1 << 7 = 0x0080.
        EXPECT_EQ(fpga().enable(), 0x0080) << "notification on arms and enables the source";
        EXPECT_EQ(kernel_.fasync_entries(), 1u);

        // The interrupt is due 100 us into a sleep of 1 ms, so the sleep is still running when
        // SIGIO arrives and returns -4, the negated EINTR.
        board_.clock().schedule_in(100 * sim::kMicrosecond, [this] { fpga().raise(7); });
        EXPECT_EQ(p.sleep_for(sim::kMillisecond), -4) << "SIGIO ends the sleep";
        EXPECT_EQ(sigio, 1);
        EXPECT_EQ(fpga().acknowledgements(7), 1u);
        Stamp stamped;
        EXPECT_EQ(client_.time(7, &stamped.sec, &stamped.usec), 0);
        EXPECT_NE(stamped, Stamp{});

        // Off again: disabled and acknowledge-only, even when enabled by hand.
        notify(p, fd, false);
        EXPECT_EQ(fpga().enable(), 0);
        EXPECT_EQ(kernel_.fasync_entries(), 0u);
        // Notification off has cleared the enable bit. Setting it again lets the next interrupt
        // through, so the checks below see how the source behaves in mode 0 and not merely that it
        // is disabled.
        ASSERT_EQ(client_.enable(7), 0);
        p.sleep_for(sim::kMillisecond); // let the stamp's time move on
        fire(p, 7);
        EXPECT_EQ(sigio, 1);
        // The second interrupt was taken and acknowledged, which rules out that SIGIO and the
        // stamp stayed the same only because nothing arrived.
        EXPECT_EQ(fpga().acknowledgements(7), 2u);
        Stamp unchanged;
        EXPECT_EQ(client_.time(7, &unchanged.sec, &unchanged.usec), 0);
        EXPECT_EQ(unchanged, stamped) << "mode 0 again: no stamp";
    });
}

TEST_F(DevicesTest, ClosingAnArmedFileDisarmsAndFreesTheSource) {
    with_process([&](sim::Process &p) {
        long fd = p.open(node(12), sim::kO_RDONLY);
        ASSERT_GE(fd, 0);
        notify(p, fd, true);
        ASSERT_EQ(fpga().enable(), 0x1000);
        ASSERT_EQ(p.close(int(fd)), 0);
        EXPECT_EQ(fpga().enable(), 0);
        EXPECT_EQ(kernel_.fasync_entries(), 0u);
    });
    // A kernel client takes it over with its own mode: no trace of the file's.
    ASSERT_EQ(register_source(12, 0), 0);
    ASSERT_EQ(enable(12), 0);
    Stamp before;
    ASSERT_EQ(time(12, before), 0);
    // Moves the clock on between the two readings, so a stamp taken by the interrupt would differ
    // from the first one.
    board_.clock().advance(sim::kMillisecond);
    raise({12});
    Stamp after;
    ASSERT_EQ(time(12, after), 0);
    EXPECT_EQ(after, before) << "mode 0, as registered";
    EXPECT_EQ(sigio, 0);
}

// A kernel client may enable a source that a process holds. Only a file that
// armed SIGIO disarms it; the close frees the source and always leaves it
// disabled, with one read-modify-write of the enable register.
TEST_F(DevicesTest, CloseLeavesTheFreedSourceDisabledWhoeverEnabledIt) {
    for (bool armed : {false, true}) {
        SCOPED_TRACE(armed ? "the file armed SIGIO" : "the file never armed SIGIO");
        with_process([&](sim::Process &p) {
            long fd = p.open(node(8), sim::kO_RDONLY);
            ASSERT_GE(fd, 0);
            if (armed)
                notify(p, fd, true);
            // In the unarmed round this call is what sets the bit; in the armed round the bit is
            // set already. Both rounds therefore reach the close with 0x0100, bit 8.
            ASSERT_EQ(client_.enable(8), 0);
            ASSERT_EQ(fpga().enable(), 0x0100);
            // Tracing covers the close alone, so the accesses made by the arming and by the
            // client's enable are not counted.
            board_.bus().clear_trace();
            board_.bus().set_tracing(true);
            EXPECT_EQ(p.close(int(fd)), 0);
            board_.bus().set_tracing(false);
            std::vector<sim::BusAccess> during = accesses(kEnableRegister);
            // This holds for the armed file too: disarming and freeing together cost one read and
            // one write, not a pair for each.
            ASSERT_EQ(during.size(), 2u) << "one read-modify-write";
            EXPECT_FALSE(during[0].is_write);
            EXPECT_TRUE(during[1].is_write);
            EXPECT_EQ(fpga().enable(), 0);
            // Enabling a source that nobody holds is refused, so this answer proves that the hold
            // is gone; a source still held would give 0.
            EXPECT_EQ(client_.enable(8), kEACCES) << "free again";
        });
    }
}

// A quarantined source stays disabled while its file holds it, whatever the
// file does; the close ends the quarantine, and the next holder starts clean.
TEST_F(DevicesTest, QuarantineOfAFilesSourceEndsWithItsClose) {
    with_process([&](sim::Process &p) {
        long fd = p.open(node(11), sim::kO_RDONLY);
        ASSERT_GE(fd, 0);
        notify(p, fd, true);
        // While stuck, the status bit survives being acknowledged. The handler tries 1000 times,
        // then disables the source and logs it, so a single fire ends in quarantine.
        fpga().set_stuck(11, true);
        fire(p, 11);
        EXPECT_EQ(fpga().acknowledgements(11), 1000u);
        EXPECT_EQ(lines_containing("stuck"),
                  Lines{"<5>mivo_interrupt: source 11 stuck, disabled until released"});
        EXPECT_EQ(fpga().enable(), 0);

        fpga().set_stuck(11, false);
        notify(p, fd, false);
        notify(p, fd, true);
        // The call reports success although the enable register stays 0: during a quarantine the
        // answer does not tell whether the bit was set.
        EXPECT_EQ(client_.enable(11), 0);
        EXPECT_EQ(fpga().enable(), 0) << "still in quarantine";
        EXPECT_EQ(p.close(int(fd)), 0);

        // Only the difference counts, so the test does not depend on how many signals the stuck
        // interrupt caused.
        int before = sigio;
        fd = p.open(node(11), sim::kO_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fpga().status(), 0) << "the old bit went at the open";
        notify(p, fd, true);
        EXPECT_EQ(fpga().enable(), 0x0800);
        fire(p, 11);
        EXPECT_EQ(sigio, before + 1);
        // 1000 from the stuck interrupt, one that cleared the leftover status bit by the time of
        // the second open, and one for the new interrupt.
        EXPECT_EQ(fpga().acknowledgements(11), 1002u);
        EXPECT_EQ(p.close(int(fd)), 0);
    });
}

// A client frees a file's source and takes it; the file's later steps must not
// touch the client's hold, mode, callback or enable bit.
TEST_F(DevicesTest, AFileThatLostItsSourceLeavesTheNewHolderAlone) {
    with_process([&](sim::Process &p) {
        long fd = p.open(node(4), sim::kO_RDWR);
        ASSERT_GE(fd, 0);
        notify(p, fd, true);
        ASSERT_EQ(fpga().enable(), 0x0010);

        // Unregistering goes by source number and not by holder, so a client can free what a file
        // holds. The file stays open and does not learn of it.
        EXPECT_EQ(client_.unregister_source(4), 0);
        EXPECT_EQ(fpga().enable(), 0) << "unregister disables the file's source";
        EXPECT_EQ(client_.register_source(4, 1, 1), 0);
        EXPECT_EQ(client_.enable(4), 0);

        // The file is still on the source's list, and the client's mode signals.
        fire(p, 4);
        EXPECT_EQ(callbacks, std::vector<unsigned>{4});
        EXPECT_EQ(sigio, 1);

        notify(p, fd, false);
        EXPECT_EQ(fpga().enable(), 0x0010) << "notification off leaves the client's bit";
        // Armed again so that the close below meets the harder case: a file with notification on
        // whose source belongs to someone else.
        notify(p, fd, true);
        EXPECT_EQ(p.close(int(fd)), 0);
        EXPECT_EQ(fpga().enable(), 0x0010) << "the close leaves the client's bit";

        // Disabling works only for a held source, so a 0 here shows that the close did not free
        // the client's hold. The enable after it restores the bit for the next interrupt.
        EXPECT_EQ(client_.disable(4), 0) << "the client still holds the source";
        EXPECT_EQ(client_.enable(4), 0);
        fire(p, 4);
        EXPECT_EQ(callbacks, (std::vector<unsigned>{4, 4})) << "mode and callback are the client's";
        // Still 1: the close took the file off the source's list, so this interrupt reaches the
        // client's callback alone.
        EXPECT_EQ(sigio, 1);
        EXPECT_EQ(p.open(node(4), sim::kO_RDONLY), kEBUSY);
    });
}

TEST_F(DevicesTest, AFileThatLostItsSourceDoesNotFreeTheNextFilesHold) {
    with_process([&](sim::Process &p) {
        long first = p.open(node(9), sim::kO_RDONLY);
        ASSERT_GE(first, 0);
        EXPECT_EQ(client_.unregister_source(9), 0) << "a file's source can be freed under it";
        // Two open files now share one minor. The hold on the source makes an open exclusive, not
        // the number of open files.
        long second = p.open(node(9), sim::kO_RDONLY);
        ASSERT_GE(second, 0);

        // Both holds are files' holds here, so the release has to tell its own file from the
        // present holder; knowing that some file holds the source is not enough.
        EXPECT_EQ(p.close(int(first)), 0);
        EXPECT_EQ(client_.register_source(9, 1, 1), kEBUSY) << "the second file still holds it";
        EXPECT_EQ(p.close(int(second)), 0);
        EXPECT_EQ(client_.register_source(9, 1, 1), 0);
    });
}

} // namespace
} // namespace mivo::test
