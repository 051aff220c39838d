// Module start and exit: what is claimed, what is written, every failure path
// and what it leaves behind, and the rules that keep the module loaded.
#include "interrupt_fixture.h"

#include <functional>

namespace mivo::test {
namespace {

using Lines = std::vector<std::string>;

constexpr unsigned kFpgaBank = sim::StaticMemoryController::kFpgaBank;
// Bank configuration registers are 32 bits apart, so the address is the controller's base plus
// four bytes per bank. It has to fall in the 12 bytes from kSmcBase that the bus set-up test
// filters its trace by.
constexpr sim::PhysAddr kBankConfig = sim::kSmcBase + 4 * kFpgaBank;
constexpr std::uint32_t kFpgaBankTiming = 0x10000440;

class ModuleTest : public InterruptTest {};

// The footprint taken before the load is compared again after the unload, so whatever start claims
// has to be given back by exit, including things not checked one by one here. Minors 0 and 15 are
// the ends of the reserved range; minor 16 shows that it stops there.
TEST_F(ModuleTest, StartClaimsWindowDevicesAndLineAndExitGivesThemBack) {
    Footprint before = footprint();
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(log(), Lines{"<5>mivo_interrupt: init"});
    EXPECT_EQ(kernel_.claimed_regions(), Lines{"mivo_interrupt 20000ff0-20000fff"});
    EXPECT_EQ(kernel_.mappings(), 1u);
    EXPECT_EQ(kernel_.kmalloc_blocks(), 1u);
    EXPECT_TRUE(kernel_.chrdev_region_reserved(kMajor, 0));
    EXPECT_TRUE(kernel_.chrdev_region_reserved(kMajor, 15));
    EXPECT_FALSE(kernel_.chrdev_region_reserved(kMajor, 16));
    EXPECT_EQ(kernel_.live_cdevs(), 16u);
    EXPECT_EQ(kernel_.requested_irqs(), std::vector<unsigned>{kIrq});

    // Drops the init line, so that the comparison below sees only what exit logs.
    clear_log();
    ASSERT_EQ(kernel_.rmmod("mivointerrupt"), 0);
    EXPECT_EQ(log(), Lines{"<5>mivo_interrupt: exit"});
    EXPECT_EQ(footprint(), before);
}

TEST_F(ModuleTest, StartMasksEverySourceBeforeItTakesTheLine) {
    // Left over from before the module: every source enabled, one pending.
    board_.bus().write(kEnableRegister, sim::Width::Half, 0xFFFF);
    fpga().raise(4);
    // Without a line that is really asserted before the load, the checks below would pass even if
    // start masked nothing.
    ASSERT_TRUE(fpga().line());

    ASSERT_EQ(load(), 0);
    EXPECT_EQ(fpga().enable(), 0);
    EXPECT_FALSE(fpga().line());
    // The idle context takes an interrupt at once, so if the line were requested before the mask
    // was written, source 4 would be counted here.
    EXPECT_EQ(kernel_.interrupts_taken(), 0u);
}

TEST_F(ModuleTest, ExitMasksEverySourceAndFreesTheLine) {
    ASSERT_EQ(load(), 0);
    // Sets bits 0, 5, 10 and 15 straight on the bus, without the module's functions. Exit
    // therefore has to clear the whole register, not just sources that a client enabled.
    board_.bus().write(kEnableRegister, sim::Width::Half, 0x8421);
    ASSERT_EQ(kernel_.rmmod("mivointerrupt"), 0);
    EXPECT_EQ(fpga().enable(), 0);
    EXPECT_TRUE(kernel_.requested_irqs().empty());
    // The line is free for another driver.
    EXPECT_TRUE(kernel_.hold_irq(kIrq, "other"));
}

// The bus set-up of the FPGA's bank: one 32-bit write when the controller's
// range can be claimed, nothing (and no log line) otherwise.
struct BusSetupCase {
    const char *name;
    // Runs before the load and puts the kernel in the state that the case needs.
    std::function<void(InterruptTest &)> arrange;
    bool written;
    // In order of claiming: a range the case itself claimed comes before the module's window.
    Lines regions_after_load;
    friend void PrintTo(const BusSetupCase &c, std::ostream *out) { *out << c.name; }
};

class BusSetupTest : public InterruptTest, public ::testing::WithParamInterface<BusSetupCase> {};

TEST_P(BusSetupTest, WritesTheBankTimingOnlyWhenItCanClaimAndMap) {
    const BusSetupCase &c = GetParam();
    c.arrange(*this);
    // Switched on after arrange, so the trace holds only what the load does.
    board_.bus().set_tracing(true);
    ASSERT_EQ(load(), 0);
    std::vector<sim::BusAccess> soc;
    for (const sim::BusAccess &a : board_.bus().trace()) {
        // Keeps the accesses to the 12 bytes of the memory controller; the module's accesses to
        // its own window, such as the masking write, are left out.
        if (a.address >= sim::kSmcBase && a.address < sim::kSmcBase + 12)
            soc.push_back(a);
    }
    if (c.written) {
        ASSERT_EQ(soc.size(), 1u);
        EXPECT_EQ(soc[0].address, kBankConfig);
        EXPECT_TRUE(soc[0].is_write);
        EXPECT_EQ(soc[0].width, sim::Width::Word);
        EXPECT_EQ(soc[0].value, kFpgaBankTiming);
        EXPECT_EQ(board_.smc().bank_config(kFpgaBank), kFpgaBankTiming);
    } else {
        EXPECT_TRUE(soc.empty());
        EXPECT_EQ(board_.smc().bank_config(kFpgaBank), sim::StaticMemoryController::kBankConfigPowerOn);
    }
    EXPECT_EQ(board_.smc().bad_access_count(), 0u);
    EXPECT_EQ(log(), Lines{"<5>mivo_interrupt: init"});
    EXPECT_EQ(kernel_.claimed_regions(), c.regions_after_load);
    // In the "free" case the set-up has mapped the controller too, so a count of one also proves
    // that this temporary mapping was undone.
    EXPECT_EQ(kernel_.mappings(), 1u) << "only the controller's window stays mapped";
}

// The load succeeds in each case, since the bus set-up is optional. In "mapping_fails" the claim
// works and the first mapping does not; the expected regions lack the controller's range, so the
// claim must be released on that path as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusSetupTest,
    ::testing::Values(
        BusSetupCase{"free", [](InterruptTest &) {}, true, {"mivo_interrupt 20000ff0-20000fff"}},
        BusSetupCase{"claimed_elsewhere",
                     [](InterruptTest &t) { ASSERT_TRUE(t.kernel_.claim_region(sim::kSmcBase, 12, "smc")); },
                     false,
                     {"smc 80080000-8008000b", "mivo_interrupt 20000ff0-20000fff"}},
        BusSetupCase{"mapping_fails",
                     [](InterruptTest &t) { t.kernel_.fail_at(sim::KernelFault::Ioremap, 1); },
                     false,
                     {"mivo_interrupt 20000ff0-20000fff"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Each step of start that can fail, with what start says and returns. A failed
// start leaves the kernel exactly as it found it.
struct StartFailure {
    const char *name;
    std::function<void(InterruptTest &)> arrange;
    int result;
    const char *alert;
    friend void PrintTo(const StartFailure &c, std::ostream *out) { *out << c.name; }
};

class StartFailureTest : public InterruptTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, FailsWithItsResultAndLeavesNothingBehind) {
    const StartFailure &c = GetParam();
    c.arrange(*this);
    // Taken after arrange, so that the obstacle itself (a region, a device number or a line held
    // by "other") belongs to the baseline and must survive the failed start.
    Footprint before = footprint();

    EXPECT_EQ(load(), c.result);
    EXPECT_EQ(log(), (Lines{"<5>mivo_interrupt: init", c.alert}));
    EXPECT_FALSE(kernel_.module_loaded("mivointerrupt"));
    EXPECT_EQ(footprint(), before);
    // Nothing of it is left for a client to bind to.
    EXPECT_EQ(load_client(), kENOENT);
}

// The cases follow the order of start's steps, so each later one has more to undo. One taken
// minor, 9, is enough to refuse the whole range of 16, and four bytes at 20000ff8 are enough to
// refuse the window 20000ff0-20000fff. The two interrupt cases log the same alert but differ in
// result, so start has to hand on the error it got.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartFailureTest,
    ::testing::Values(
        StartFailure{
            "device_numbers_taken",
            [](InterruptTest &t) { ASSERT_TRUE(t.kernel_.reserve_chrdev_region(kMajor, 9, 1, "other")); },
            kEBUSY, "<1>mivo_interrupt: unable to register"},
        StartFailure{"window_taken",
                     [](InterruptTest &t) { ASSERT_TRUE(t.kernel_.claim_region(0x20000ff8, 4, "other")); },
                     kEBUSY, "<1>mivo_interrupt: memory request failed"},
        // The first mapping is the bus set-up's, the second the controller's.
        StartFailure{"window_mapping_fails",
                     [](InterruptTest &t) { t.kernel_.fail_at(sim::KernelFault::Ioremap, 2); }, kENOMEM,
                     "<1>mivo_interrupt: memory mapping failed"},
        StartFailure{"table_allocation_fails",
                     [](InterruptTest &t) { t.kernel_.fail_at(sim::KernelFault::Kmalloc, 1); }, kENOMEM,
                     "<1>mivo_interrupt: out of memory"},
        StartFailure{"irq_taken", [](InterruptTest &t) { ASSERT_TRUE(t.kernel_.hold_irq(kIrq, "other")); },
                     kEBUSY, "<1>mivo_interrupt: unable to request interrupt"},
        StartFailure{"irq_request_fails",
                     [](InterruptTest &t) { t.kernel_.fail_at(sim::KernelFault::RequestIrq, 1); }, kENOMEM,
                     "<1>mivo_interrupt: unable to request interrupt"}),
    [](const auto &info) { return std::string(info.param.name); });

// A device that cannot be added is logged; start goes on and the other fifteen serve.
class DeviceAddFailureTest : public InterruptTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(DeviceAddFailureTest, LogsTheDeviceAndServesTheOthers) {
    unsigned failing = GetParam();
    Footprint before = footprint();
    // Faults are counted from 1 and devices are added in minor order, so minor 7 is hit by failing
    // the eighth add.
    kernel_.fail_at(sim::KernelFault::CdevAdd, failing + 1);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(log(), (Lines{"<5>mivo_interrupt: init",
                            "<1>mivo_interrupt: error adding device " + std::to_string(failing)}));
    EXPECT_EQ(kernel_.live_cdevs(), 15u);

    std::vector<long> opens(16);
    // The files are opened in one process and not closed there. The unload further down relies on
    // the end of that process closing them, because an open device file makes rmmod refuse.
    call([&] {
        sim::Process &p = *kernel_.current_process();
        for (unsigned minor = 0; minor < 16; ++minor)
            opens[minor] = p.open(node(minor), sim::kO_RDONLY);
        // call() stores the function's result in a variable, so the lambda has to return
        // something; the value is not used.
        return 0;
    });
    for (unsigned minor = 0; minor < 16; ++minor) {
        if (minor == failing)
            EXPECT_EQ(opens[minor], kENXIO);
        else
            EXPECT_GE(opens[minor], 0) << "minor " << minor;
    }
    ASSERT_EQ(kernel_.rmmod("mivointerrupt"), 0);
    EXPECT_EQ(footprint(), before);
}

// The first, a middle and the last minor.
INSTANTIATE_TEST_SUITE_P(Minors, DeviceAddFailureTest, ::testing::Values(0u, 7u, 15u));

TEST_F(ModuleTest, LoadUnloadCyclesLeakNothingAndStartFresh) {
    Footprint before = footprint();
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        load_both();
        // A fresh table: the stamp of a source that never fired is zero.
        Stamp fresh{-1, -1};
        // Nobody holds source 6 yet, so the call is refused, but the stamp is still copied out:
        // the preset of -1 has to turn into zero. From the second cycle on, this also proves that
        // the stamp of the previous load is gone.
        EXPECT_EQ(time(6, fresh), kEACCES);
        EXPECT_EQ(fresh, Stamp{});

        // Use it: a stamped interrupt, and a device file with notification on.
        ASSERT_EQ(register_source(6, 1), 0);
        ASSERT_EQ(enable(6), 0);
        raise({6});
        call([&] {
            sim::Process &p = *kernel_.current_process();
            long fd = p.open(node(2), sim::kO_RDWR);
            EXPECT_GE(fd, 0);
            // Turning on O_ASYNC adds a notification entry for the file. The close has to remove
            // it, and the footprint counts such entries.
            EXPECT_EQ(p.fcntl(int(fd), sim::kF_SETFL, sim::kO_ASYNC), 0);
            EXPECT_EQ(p.close(int(fd)), 0);
            return 0;
        });
        // The list belongs to the fixture and is not cleared between cycles, so it grows by one
        // callback per load.
        EXPECT_EQ(callbacks.size(), std::size_t(cycle + 1));

        // The client goes first: while it is loaded and bound to the exports, the interrupt module
        // cannot be unloaded.
        ASSERT_EQ(kernel_.rmmod("irqclient"), 0);
        ASSERT_EQ(kernel_.rmmod("mivointerrupt"), 0);
        EXPECT_EQ(footprint(), before);
    }
}

TEST_F(ModuleTest, UnloadIsRefusedWhileADeviceFileIsOpen) {
    ASSERT_EQ(load(), 0);
    call([&] {
        sim::Process &p = *kernel_.current_process();
        long fd = p.open(node(11), sim::kO_RDONLY);
        EXPECT_GE(fd, 0);
        // Tried from inside the process, while the descriptor is still open.
        EXPECT_EQ(kernel_.rmmod("mivointerrupt"), kEWOULDBLOCK);
        // A read of zero bytes returns at once with 0, so it can show that the refused unload left
        // the module working without waiting for an interrupt.
        EXPECT_EQ(p.read(int(fd), 0, 0), 0) << "the module still serves";
        EXPECT_EQ(p.close(int(fd)), 0);
        return 0;
    });
    // The close dropped the last hold, so the same call now succeeds.
    EXPECT_EQ(kernel_.rmmod("mivointerrupt"), 0);
}

TEST_F(ModuleTest, UnloadIsRefusedWhileAClientIsLoaded) {
    load_both();
    EXPECT_EQ(kernel_.rmmod("mivointerrupt"), kEWOULDBLOCK);
    EXPECT_TRUE(kernel_.module_loaded("mivointerrupt"));
    ASSERT_EQ(kernel_.rmmod("irqclient"), 0);
    EXPECT_EQ(kernel_.rmmod("mivointerrupt"), 0);
}

TEST_F(ModuleTest, AClientDoesNotLoadWithoutTheModule) {
    // The client's symbols cannot be resolved, so insmod itself fails; the log line checked next
    // names the missing export.
    EXPECT_EQ(load_client(), kENOENT);
    EXPECT_FALSE(lines_containing("<4>irqclient: Unknown symbol mivo_interrupt_register").empty());
}

} // namespace
} // namespace mivo::test
