// CMemMap and the host's register-access layer on a bare bus.

#include "memmap.h"
#include "regaccess.h"
#include "regaccess_host.h"

#include "board/bus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace {

using regaccess::host::Calls;

// Registers that remember what was written and count how often they were read.
class Scratch : public sim::Device {
  public:
    std::string name() const override { return "scratch"; }
    // Returns the stored value plus the number of earlier reads of that offset, so a repeated read
    // gives a new value: a register set to 0x80 reads as 0x80, then 0x81. A value that was cached
    // or read once too often therefore shows.
    bool read(sim::PhysAddr offset, sim::Width, std::uint32_t &value) override {
        value = regs[offset] + reads[offset]++;
        return true;
    }
    bool write(sim::PhysAddr offset, sim::Width, std::uint32_t value) override {
        regs[offset] = value;
        return true;
    }
    std::map<sim::PhysAddr, std::uint32_t> regs;
    std::map<sim::PhysAddr, std::uint32_t> reads;
};

constexpr sim::PhysAddr kBase = 0x80840000;
constexpr std::uint32_t kLength = 204;

// A bus with the scratch device at kBase and a register-access session on it. The order of the
// members matters: the clock must exist before the bus that takes it, and the bus before the
// session.
class MemMap : public testing::Test {
  protected:
    MemMap() { bus.attach(kBase, kLength, scratch, 10); }
    sim::Clock clock;
    sim::Bus bus{clock};
    Scratch scratch;
    regaccess::host::Session session{bus};
};

TEST_F(MemMap, OpensMapsAndClosesDevMemForItself) {
    {
        CMemMap first(kBase, kLength);
        // No device is attached at this address; mapping it works all the same, since only an
        // access would need one.
        CMemMap second(0x808A0000, 24);
        EXPECT_EQ(regaccess::host::OpenDescriptors(), 2u);
    }
    // Each map opens a descriptor of its own, numbered from 100. The second is closed first
    // because local objects are destroyed in reverse order.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"open /dev/mem O_RDWR = 100", "map 0x80840000 204 = 100",
                                                 "open /dev/mem O_RDWR = 101", "map 0x808A0000 24 = 101",
                                                 "close 101", "close 100"}));
    EXPECT_EQ(regaccess::host::OpenDescriptors(), 0u);
}

TEST_F(MemMap, EveryAccessReachesTheBusAsOneWordInProgramOrder) {
    bus.set_tracing(true);
    CMemMap map(kBase, kLength);
    map.Uint(0x10) = 0x0A;
    // Set directly in the device, so this leaves no entry in the bus trace.
    scratch.regs[0x00] = 0x80;
    std::uint32_t first = map.Uint(0x00) & 0xFF;
    std::uint32_t second = map.Uint(0x00) & 0xFF;
    map.Uint(0x04) = map.Uint(0x10); // copies the value, not the register

    EXPECT_EQ(first, 0x80u);
    EXPECT_EQ(second, 0x81u); // read afresh, not cached
    EXPECT_EQ(scratch.regs[0x04], 0x0Au);
    struct Expected {
        sim::PhysAddr address;
        bool is_write;
        std::uint32_t value;
    };
    // The copy in the last statement counts as two accesses, a read of 0x10 followed by a write of
    // 0x04.
    const Expected expected[] = {
        {kBase + 0x10, true, 0x0A},  {kBase + 0x00, false, 0x80}, {kBase + 0x00, false, 0x81},
        {kBase + 0x10, false, 0x0A}, {kBase + 0x04, true, 0x0A},
    };
    // Must stop the test on a mismatch, because the loop below indexes the trace by the expected
    // count.
    ASSERT_EQ(bus.trace().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bus.trace()[i].address, expected[i].address);
        EXPECT_EQ(bus.trace()[i].width, sim::Width::Word);
        EXPECT_EQ(bus.trace()[i].is_write, expected[i].is_write);
        EXPECT_EQ(bus.trace()[i].value, expected[i].value);
    }
}

TEST_F(MemMap, FailuresAreToldByCheckAndNothingIsTouched) {
    struct Case {
        const char *name;
        int open_error;
        int map_error;
        // Also decides the expected result of Check: -1 where a line is printed, 0 where it is
        // empty.
        const char *line;
        // A failed map must still close the descriptor that was opened for it, while a failed open
        // leaves nothing to close.
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"open refused",
         EACCES,
         0,
         "Cannot open /dev/mem: Permission denied\n",
         {"open /dev/mem O_RDWR = -1"}},
        {"map refused",
         0,
         ENXIO,
         "Cannot map /dev/mem at 0x80840000 (204 bytes): No such device or address\n",
         {"open /dev/mem O_RDWR = 100", "map 0x80840000 204 = failed", "close 100"}},
        {"both work", 0, 0, "", {"open /dev/mem O_RDWR = 100", "map 0x80840000 204 = 100", "close 100"}},
    };
    bus.set_tracing(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects only its own calls, with descriptors counted from 100 again. The bus
        // is set once more after the reset.
        regaccess::host::Reset();
        regaccess::host::SetBus(&bus);
        // An error number of 0 means that the call succeeds.
        regaccess::host::FailOpen(c.open_error);
        regaccess::host::FailMap(c.map_error);
        testing::internal::CaptureStdout();
        int check;
        {
            // The inner scope ends the map's life before the calls are compared, so that its close
            // is among them.
            CMemMap map(kBase, kLength);
            check = map.Check();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(check, *c.line ? -1 : 0);
        EXPECT_EQ(Calls(), c.calls);
        // Opening and mapping alone must not touch a register.
        EXPECT_TRUE(bus.trace().empty());
    }
}

TEST_F(MemMap, AFailedWindowIsNeverReachedThroughTheLayer) {
    regaccess::host::FailMap(ENODEV);
    CMemMap map(kBase, kLength);
    // The inner cast asks for the register's value and the outer one discards it.
    EXPECT_THROW(static_cast<void>(static_cast<std::uint32_t>(map.Uint(0))), std::logic_error);
    EXPECT_THROW(map.Uint(0) = 1, std::logic_error);
    // The access must be stopped before the bus: it saw no unanswered access, and the device saw
    // no read.
    EXPECT_EQ(bus.unanswered(), 0u);
    EXPECT_TRUE(scratch.reads.empty());
}

TEST_F(MemMap, OffsetsOutsideTheWindowAreRefused) {
    CMemMap map(kBase, 24);
    // In a window of 24 bytes the last word starts at 20. Offset 24 lies just behind it, and
    // offset 2 lies inside but is not a multiple of four.
    EXPECT_NO_THROW(map.Uint(20) = 1);
    EXPECT_THROW(map.Uint(24) = 1, std::logic_error);
    EXPECT_THROW(map.Uint(2) = 1, std::logic_error);
}

TEST_F(MemMap, UsleepAdvancesTheBoardClock) {
    sim::Nanoseconds before = clock.now();
    regaccess::Usleep(100000);
    // 100000 microseconds are 100 milliseconds on the simulated clock.
    EXPECT_EQ(clock.now() - before, 100 * sim::kMillisecond);
    EXPECT_EQ(Calls().back(), "usleep 100000");
}

TEST_F(MemMap, StopsAProgramOnceItsAccessBudgetIsSpent) {
    CMemMap map(kBase, kLength);
    // The fourth access throws before it reaches the device, whose count stays at 3.
    regaccess::host::StopAfter(3);
    for (int i = 0; i < 3; ++i)
        EXPECT_NO_THROW(static_cast<void>(static_cast<std::uint32_t>(map.Uint(0))));
    EXPECT_THROW(static_cast<void>(static_cast<std::uint32_t>(map.Uint(0))), regaccess::host::Stopped);
    EXPECT_EQ(scratch.reads[0], 3u);
}

TEST(RegAccessHost, OpensNothingButDevMemAndNeedsABoardToMap) {
    regaccess::host::Reset();
    // Cleared so that the check below sees a value set by this Open.
    errno = 0;
    EXPECT_EQ(regaccess::Open("/etc/passwd", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    int fd = regaccess::Open("/dev/mem", O_RDWR);
    ASSERT_GE(fd, 0);
    // This test has no fixture and sets no bus, so /dev/mem opens but cannot be mapped.
    EXPECT_EQ(regaccess::Map(24, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0x808A0000), nullptr);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(regaccess::Close(fd), 0);
    EXPECT_EQ(regaccess::Close(fd), -1);
    regaccess::host::Reset();
}

} // namespace
