// Module start and exit of mivomotor: the loader's symbol check, every failure
// path with its unwinding, the board set-up, and unloading.
#include "device_fixture.h"

#include <algorithm>

namespace mivo::test {
namespace {

class StartTest : public DeviceTest {
  protected:
    // Compares whole lines, level prefix such as <1> included, so a message that is merely part of
    // a longer line does not count.
    bool logged(const std::string &line) const {
        auto log = sys_.kernel.dmesg();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
};

TEST_F(StartTest, RefusedByTheLoaderWithoutTheInterruptModule) {
    Footprint before = footprint();
    EXPECT_EQ(load_motor(), kENOENT);
    EXPECT_FALSE(kernel().module_loaded("mivomotor"));
    EXPECT_FALSE(logged("<5>mivo_motor: init")) << "init must not run";
    bool unknown = false;
    for (const std::string &line : kernel().dmesg())
        unknown |= line.find("Unknown symbol mivo_interrupt_") != std::string::npos;
    EXPECT_TRUE(unknown);
    EXPECT_EQ(footprint(), before);
}

// Each case puts one obstacle in place, expects its error code and alert, then clears the obstacle
// and shows with a normal load and unload that the failed start kept nothing. The interrupt module
// is loaded once up front and stays, since without it the loader would refuse the motor module
// before its start code ran.
TEST_F(StartTest, EveryFailedStartUnwindsAndLeavesSourceZeroFree) {
    struct Case {
        const char *what;
        std::function<void()> arrange, clean_up;
        long result;
        const char *alert;
    };
    sim::Pid holder = 0;
    Case cases[] = {
        {"window claimed elsewhere", [&] { ASSERT_TRUE(kernel().claim_region(0x200003F0, 16, "other")); },
         [&] { kernel().release_region(0x200003F0, 16); }, kEBUSY, "<1>mivo_motor: memory request failed"},
        {"window not mapped", [&] { kernel().fail_at(sim::KernelFault::Ioremap, 1); }, [] {}, kENOMEM,
         "<1>mivo_motor: unable to map memory"},
        {"source 0 held by an open interrupt device file",
         [&] {
             holder = spawn("holder", [](Program &p) {
                 ASSERT_GE(p.process().open(sim::interrupt_node(0), sim::kO_RDONLY), 0);
                 p.process().sleep_for(10 * sim::kSecond);
             });
             // The process must have opened the file before the load is tried, otherwise source 0
             // would still be free.
             let_processes_run();
         },
         [&] {
             // Ending the process closes its file and so frees source 0 for the clean load that
             // follows.
             kernel().send_signal(holder, 9);
             kernel().run();
         },
         kEBUSY, "<1>mivo_motor: interrupt already taken"},
        {"no memory for the device records", [&] { kernel().fail_at(sim::KernelFault::Kmalloc, 1); }, [] {},
         kENOMEM, "<1>mivo_motor: out of memory"},
        {"no memory for the axis records", [&] { kernel().fail_at(sim::KernelFault::Kmalloc, 2); }, [] {},
         kENOMEM, "<1>mivo_motor: out of memory"},
    };
    ASSERT_EQ(load_interrupt(), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // Taken after the obstacle is in place: a foreign claim or an open file then counts on
        // both sides, and only what the failed start itself left makes a difference.
        Footprint before = footprint();
        // The two memory cases expect the same alert, so a line left from the first would satisfy
        // the second.
        kernel().clear_log();
        EXPECT_EQ(load_motor(), c.result);
        EXPECT_TRUE(logged(c.alert));
        EXPECT_EQ(footprint(), before);
        EXPECT_EQ(fpga().enable(), 0) << "source 0 must not have been enabled";
        // Does nothing for injected faults: the failed load has used the fault up, so the next
        // load meets none.
        c.clean_up();
        // nothing half-made: a clean load and unload follow
        ASSERT_EQ(load_motor(), 0);
        EXPECT_EQ(fpga().enable() & 1, 1);
        ASSERT_EQ(kernel().rmmod("mivomotor"), 0);
    }
}

TEST_F(StartTest, DeviceNumbersTakenByAnotherDriver) {
    ASSERT_EQ(load_interrupt(), 0);
    ASSERT_TRUE(kernel().reserve_chrdev_region(214, 3, 1, "other"));
    Footprint before = footprint();
    EXPECT_EQ(load_motor(), kEBUSY);
    EXPECT_TRUE(logged("<1>mivo_motor: unable to register")) << "a line without its newline";
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(fpga().enable(), 0);
}

TEST_F(StartTest, DeviceThatCannotBeAddedIsLoggedAndTheOthersWork) {
    ASSERT_EQ(load_interrupt(), 0);
    // Armed only after the interrupt module is in, so that its own cdev_add calls are not counted.
    // Calls count from 1 and devices from 0, so the second call is device 1.
    kernel().fail_at(sim::KernelFault::CdevAdd, 2);
    ASSERT_EQ(load_motor(), 0);
    EXPECT_TRUE(logged("<1>mivo_motor: error adding device 1"));
    run([](Program &p) {
        EXPECT_EQ(p.open(1), kENXIO);
        for (unsigned axis : {0u, 2u, 3u})
            EXPECT_GE(p.open(axis), 0) << axis;
    });
    EXPECT_EQ(kernel().rmmod("mivomotor"), 0);
    EXPECT_EQ(kernel().live_cdevs(), 16u) << "only the interrupt module's devices remain";
}

TEST_F(StartTest, BoardSetUpSetsItsBitsAndKeepsTheOthers) {
    // A range held by another driver makes the set-up skip that register while the start still
    // succeeds, so each case pairs what is free with what must change.
    struct Case {
        bool syscon_free, gpio_free;
        bool devcfg_set, gpio_set;
    } cases[] = {{true, true, true, true}, {false, true, false, false}, {true, false, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "syscon " << c.syscon_free << ", gpio " << c.gpio_free);
        sim::Bus &bus = sys_.board.bus();
        // bits that were there before, which the set-up must keep
        bus.write(sim::kSysconBase + 0xC0, sim::Width::Word, 0xAA);
        // None of these bits is among those the set-up adds: 0x40000002 becomes 0x48000802, a gain
        // of 0x08000800, and on the port 0x80 becomes 0x81. A plain overwrite would lose the old
        // bits and fail the checks below.
        bus.write(sim::kSysconBase + 0x80, sim::Width::Word, 0x40000002);
        bus.write(sim::kGpioBase + 0x18, sim::Width::Word, 0x80);
        bus.write(sim::kGpioBase + 0x08, sim::Width::Word, 0x80); // line 7, an output
        if (!c.syscon_free) {
            ASSERT_TRUE(kernel().claim_region(0x80930000, 196, "other syscon"));
        }
        if (!c.gpio_free) {
            ASSERT_TRUE(kernel().claim_region(0x80840000, 28, "other gpio"));
        }
        ASSERT_EQ(load_interrupt(), 0);
        ASSERT_EQ(load_motor(), 0);
        EXPECT_EQ(sys_.board.syscon().device_config(), c.devcfg_set ? 0x48000802u : 0x40000002u);
        EXPECT_EQ(sys_.board.gpio().direction(sim::GpioPort::C), c.gpio_set ? 0x81 : 0x80);
        EXPECT_EQ(sys_.board.gpio().latch(sim::GpioPort::C), c.gpio_set ? 0x81 : 0x80);
        for (const std::string &region : kernel().claimed_regions()) {
            EXPECT_EQ(region.find("syscon ports"), std::string::npos) << "claimed only for the writes";
            EXPECT_EQ(region.find("gpio ports"), std::string::npos) << "claimed only for the writes";
        }
        ASSERT_EQ(kernel().rmmod("mivomotor"), 0);
        ASSERT_EQ(kernel().rmmod("mivointerrupt"), 0);
        // The next case may need the range free: the second holds syscon, the third expects it to
        // be set up.
        kernel().release_region(0x80930000, 196);
        kernel().release_region(0x80840000, 28);
    }
}

TEST_F(StartTest, LoadStartsServoPeriodsAndUnloadStopsThemFirst) {
    ASSERT_EQ(load_interrupt(), 0);
    // One snapshot serves all three cycles, so something left behind by an early cycle also shows
    // in the later ones.
    Footprint before = footprint();
    for (int cycle = 0; cycle < 3; ++cycle) {
        kernel().clear_log();
        ASSERT_EQ(load_motor(), 0);
        EXPECT_EQ(fpga().enable(), 1);
        std::vector<std::string> started = motor_log();
        EXPECT_EQ(started, (std::vector<std::string>{"<5>mivo_motor: init", "<5>mivo_motor(motor): init"}));
        start_timer();
        run([](Program &p) {
            int fd = p.open(2);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(p.read_bytes(fd, 8), 8) << "samples arrive: servo periods run";
            EXPECT_EQ(p.write_setpoints(fd, {1, 2, 3}), 12);
        });
        stop_timer();
        ASSERT_EQ(kernel().rmmod("mivomotor"), 0);
        EXPECT_EQ(fpga().enable(), 0);
        EXPECT_EQ(footprint(), before) << "cycle " << cycle;
        std::vector<std::string> log = motor_log();
        // The log since the clearing also holds this cycle's init lines, so only its last two
        // lines are compared.
        std::vector<std::string> tail(log.end() - 2, log.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"<5>mivo_motor: exit", "<5>mivo_motor(motor): exit"}));
    }
    EXPECT_EQ(kernel().rmmod("mivointerrupt"), 0);
}

TEST_F(StartTest, UnloadRefusedWhileADeviceFileIsOpen) {
    load_both();
    sim::Pid pid = spawn("holder", [](Program &p) {
        ASSERT_GE(p.open(3), 0);
        p.process().sleep_for(sim::kSecond);
    });
    // Lets the holder reach its sleep with the file open; an unload tried earlier would find the
    // device unused.
    let_processes_run();
    EXPECT_EQ(kernel().rmmod("mivomotor"), kEWOULDBLOCK);
    EXPECT_EQ(kernel().rmmod("mivointerrupt"), kEWOULDBLOCK) << "the motor module uses its functions";
    EXPECT_TRUE(kernel().module_loaded("mivomotor"));
    kernel().send_signal(pid, 9);
    kernel().run();
    // The order matters: the interrupt module can go only once the motor module, which uses its
    // functions, is out.
    EXPECT_EQ(kernel().rmmod("mivomotor"), 0);
    EXPECT_EQ(kernel().rmmod("mivointerrupt"), 0);
}

} // namespace
} // namespace mivo::test
