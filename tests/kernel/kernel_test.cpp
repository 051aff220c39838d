// The kernel stand-in, through test-only modules that use it as the board's
// drivers do: loading and symbols, processes and system calls, interrupts and
// masking, sleeping and signals, user copies, resources, memory, log and time.
#include "inlined_read.h"
#include "kernel/runtime/kernel.h"
#include "tk_dev.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <dlfcn.h>
#include <functional>
#include <set>
#include <string>

namespace {

using namespace sim;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr int kSIGUSR1 = 10;
constexpr int kSIGIO = 29;
constexpr int kPOLL_IN = 0x20001;

// The test driver's register window: status bit 0 pending (its line is high
// while set), write 1 to acknowledge; a scratch word.
class TestDevice : public Device {
  public:
    explicit TestDevice(IrqLines &lines) : lines_(lines) {}
    std::string name() const override { return "tk-device"; }
    bool read(PhysAddr offset, Width width, std::uint32_t &value) override {
        if (offset >= TK_REG_WORDS && width == Width::Half) {
            value = words[(offset - TK_REG_WORDS) / 2];
            word_unread = false;
            ++word_reads;
            return true;
        }
        if (offset == TK_REG_STATUS && status_answer) {
            value = status_answer();
            return true;
        }
        if (offset == TK_REG_SCRATCH && raise_at_scratch_reads > 0) { // an event during the bus cycle
            --raise_at_scratch_reads;
            set(true);
        }
        value = offset == TK_REG_STATUS ? std::uint32_t(pending_) : 0;
        return true;
    }
    bool write(PhysAddr offset, Width, std::uint32_t value) override {
        if (offset == TK_REG_STATUS && (value & 1) && !ignore_ack && !status_answer) {
            set(false);
            if (raise_again_on_ack > 0) { // another event arrives at once
                --raise_again_on_ack;
                set(true);
            }
        }
        return true;
    }
    PlainWords plain_words() override { return {words.data(), TK_REG_WORDS, 2 * TK_WORDS, &word_unread}; }
    void raise() { set(true); }
    std::array<std::uint16_t, TK_WORDS> words{1, 20, 300, 4000};
    bool word_unread = true; // cleared by every read of a word
    int word_reads = 0;      // through read()
    int raise_again_on_ack = 0;
    int raise_at_scratch_reads = 0; // so many reads of the scratch register raise the line
    bool ignore_ack = false;        // a status bit that never clears
    // When set, the status bit as each read finds it, whatever the line does
    // (the test drives the line itself): the handler's answer, read by read.
    std::function<std::uint32_t()> status_answer;

  private:
    void set(bool on) {
        pending_ = on;
        lines_.set(TK_IRQ, on);
    }
    IrqLines &lines_;
    bool pending_ = false;
};

std::string module(const std::string &name) {
    return std::string(TEST_MODULE_DIR) + "/" + name + ".ko.so";
}

// One board with the test driver's window, and a kernel on it.
struct Rig {
    Rig() {
        bus.attach(TK_PHYS, TK_LENGTH, device, 50);
        kernel.mknod("/dev/tk0", TK_MAJOR, 0);
        kernel.mknod("/dev/tk1", TK_MAJOR, 1);
    }
    Clock clock;
    Bus bus{clock};
    IrqLines lines;
    TestDevice device{lines};
    Kernel kernel{clock, bus, lines};
};

class KernelTest : public ::testing::Test {
  protected:
    void load_dev() { ASSERT_EQ(kernel.insmod(module("tk_dev")), 0); }

    template <typename Fn> Fn symbol(const std::string &mod, const std::string &name) {
        return reinterpret_cast<Fn>(kernel.module_symbol(mod, name));
    }

    int irq_count() {
        int n = 0;
        auto fn = symbol<int (*)()>("tk_dev", "tk_dev_irq_count");
        kernel.run_process("probe", [&](Process &) { n = fn(); });
        return n;
    }

    // The interrupt points one ioctl of the test device passes, counted on a run
    // of its own.
    std::uint64_t interrupt_points_of(unsigned command) {
        std::uint64_t points = 0;
        kernel.run_process("count", [&](Process &p) {
            int fd = int(p.open("/dev/tk0", kO_RDWR));
            std::uint64_t before = kernel.interrupt_points();
            p.ioctl(fd, command, 0);
            points = kernel.interrupt_points() - before;
            p.close(fd);
        });
        return points;
    }

    // The races of the command's call with the device's interrupt injected
    // at each of its interrupt points in turn.
    std::vector<Race> races_at_every_point(unsigned command) {
        std::vector<Race> races;
        std::uint64_t points = interrupt_points_of(command);
        for (std::uint64_t n = 1; n <= points; ++n) {
            kernel.run_process("sweep", [&](Process &p) {
                int fd = int(p.open("/dev/tk0", kO_RDWR));
                kernel.inject_at_point(n, [&] { device.raise(); });
                kernel.record_accesses();
                p.ioctl(fd, command, 0);
                for (const Race &race : find_races(kernel.stop_recording(), p.pid()))
                    races.push_back(race);
                p.close(fd);
            });
        }
        return races;
    }

    bool logged(const std::string &line) {
        auto lines = kernel.dmesg();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    Rig rig;
    Clock &clock = rig.clock;
    IrqLines &lines = rig.lines;
    TestDevice &device = rig.device;
    Kernel &kernel = rig.kernel;
};

// --- modules -------------------------------------------------------------------------

TEST_F(KernelTest, ModuleCallingTheHostLibraryIsRefusedBeforeItsInitRuns) {
    EXPECT_EQ(kernel.insmod(module("tk_libc")), -ENOENT);
    EXPECT_TRUE(logged("<4>tk_libc: Unknown symbol printf"));
    EXPECT_TRUE(logged("<4>tk_libc: Unknown symbol malloc"));
    EXPECT_FALSE(kernel.module_loaded("tk_libc"));
}

// The exports come from the stand-in library itself: its C entry points and
// the four C-library names that compiler-emitted calls need; nothing else of
// the library (C++ names, the linker's own) and nothing of the C library more.
TEST(KernelExports, AreTheStandInsEntryPointsAndTheCompilersFourCLibraryNames) {
    const std::vector<std::string> &exports = Kernel::kernel_exports();
    auto has = [&](const std::string &name) {
        return std::find(exports.begin(), exports.end(), name) != exports.end();
    };
    for (const char *name : {"printk", "kmalloc", "cdev_add", "__raw_readw", "request_irq", "copy_to_user",
                             "memcpy", "memset", "memmove", "memcmp"})
        EXPECT_TRUE(has(name)) << name;
    for (const char *name : {"printf", "malloc", "strlen", "_init", "_fini", "_end"})
        EXPECT_FALSE(has(name)) << name;
    for (const std::string &name : exports) {
        EXPECT_NE(name.rfind("_Z", 0), 0u) << name;
        EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), nullptr) << name << " is not there to bind to";
    }
}

TEST_F(KernelTest, ModuleBindsOnlyToExportsOfLoadedModules) {
    EXPECT_EQ(kernel.insmod(module("tk_user")), -ENOENT);
    EXPECT_TRUE(logged("<4>tk_user: Unknown symbol tk_dev_counter"));
    load_dev();
    ASSERT_EQ(kernel.insmod(module("tk_user")), 0);
    // Both modules have a global named io_base; each keeps its own.
    EXPECT_TRUE(logged("<5>tk_user: init counter 1 io_base 7"));
    EXPECT_EQ(kernel.module_symbol("tk_dev", "io_base"), nullptr);
    EXPECT_NE(kernel.module_symbol("tk_dev", "tk_dev_counter"), nullptr);
}

// A module's own variables, static ones included, by name, as a kernel's full
// symbol list gives them: what the module stores there is what a test reads.
TEST_F(KernelTest, AModulesStaticVariablesAreFoundByName) {
    load_dev();
    auto *counter = static_cast<const int *>(kernel.module_variable("tk_dev", "tk_counter"));
    ASSERT_NE(counter, nullptr);
    auto bump = reinterpret_cast<int (*)()>(kernel.module_symbol("tk_dev", "tk_dev_counter"));
    int now = kernel.run_process("counter", [&](Process &) { bump(); });
    EXPECT_EQ(now, 0);
    EXPECT_EQ(*counter, 1);
    EXPECT_EQ(kernel.module_variable("tk_dev", "tk_dev_counter"), nullptr) << "a function is no variable";
    EXPECT_EQ(kernel.module_variable("tk_dev", "no_such_name"), nullptr);
    EXPECT_EQ(kernel.module_variable("tk_user", "io_base"), nullptr) << "not loaded";
}

TEST_F(KernelTest, UnloadIsRefusedWhileUsedAndAReloadStartsFresh) {
    load_dev();
    ASSERT_EQ(kernel.insmod(module("tk_user")), 0);
    EXPECT_EQ(kernel.rmmod("tk_dev"), -EWOULDBLOCK);
    EXPECT_EQ(kernel.rmmod("tk_user"), 0);

    kernel.spawn("holder", [&](Process &p) {
        long fd = p.open("/dev/tk0", kO_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(kernel.rmmod("tk_dev"), -EWOULDBLOCK); // a file of its device is open
        p.close(int(fd));
        EXPECT_EQ(kernel.rmmod("tk_dev"), 0);
    });
    ASSERT_TRUE(kernel.run());
    EXPECT_FALSE(kernel.module_loaded("tk_dev"));

    load_dev(); // static data starts again from its initial values
    EXPECT_THAT(kernel.dmesg(), Contains("<5>tk_dev: init 1"));
    EXPECT_FALSE(logged("<5>tk_dev: init 2"));
}

// Where the C library keeps an unloaded object mapped (musl's dlclose unmaps
// nothing; here another handle holds it), a reload still starts from the
// initial values, and the modules bound to it bind to the fresh one.
TEST_F(KernelTest, AReloadIntoAnObjectStillMappedStartsFresh) {
    load_dev();
    void *held = dlopen(module("tk_dev").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(held, nullptr);
    for (int load = 0; load < 2; ++load) {
        if (load > 0)
            load_dev();
        ASSERT_EQ(kernel.insmod(module("tk_user")), 0);
        ASSERT_EQ(kernel.rmmod("tk_user"), 0);
        ASSERT_EQ(kernel.rmmod("tk_dev"), 0);
    }
    dlclose(held);
    auto lines = kernel.dmesg();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "<5>tk_dev: init 1"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "<5>tk_user: init counter 1 io_base 7"), 2);
    EXPECT_FALSE(logged("<5>tk_dev: init 2"));
}

// A name exported twice is refused before the second module is mapped,
// whichever of the two came first.
TEST_F(KernelTest, ModuleExportingALoadedModulesNameIsRefused) {
    struct Case {
        const char *first, *second;
    } cases[] = {{"tk_dev", "tk_dup"}, {"tk_dup", "tk_dev"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        ASSERT_EQ(kernel.insmod(module(c.first)), 0);
        EXPECT_EQ(kernel.insmod(module(c.second)), -ENOEXEC);
        EXPECT_TRUE(logged(std::string("<4>") + c.second +
                           ": exports duplicate symbol tk_dev_counter (owned by " + c.first + ")"));
        EXPECT_EQ(kernel.loaded_modules(), std::vector<std::string>{c.first});
        EXPECT_EQ(kernel.rmmod(c.first), 0);
    }
}

TEST_F(KernelTest, FailedInitLeavesTheModuleUnloadedAndNothingAllocated) {
    EXPECT_EQ(kernel.insmod(module("tk_fail")), -ENODEV);
    EXPECT_TRUE(logged("<5>tk_fail: init"));
    EXPECT_FALSE(kernel.module_loaded("tk_fail"));
    EXPECT_EQ(kernel.kmalloc_blocks(), 0u);
    EXPECT_EQ(kernel.rmmod("tk_fail"), -ENOENT);
}

// Every failure of the driver's start unwinds what came before: each injected
// fault ends in an error with nothing left claimed, mapped, added or allocated.
TEST(KernelStart, EveryStartFailureIsReachableAndLeavesNothingBehind) {
    struct Case {
        const char *what;
        std::function<void(Kernel &)> inject;
        int result;
        std::size_t regions, claims; // the test's own, still there afterwards
    };
    const Case cases[] = {
        {"chrdev region taken", [](Kernel &k) { k.reserve_chrdev_region(TK_MAJOR, 1, 1, "other"); }, -EBUSY,
         1, 0},
        {"range claimed", [](Kernel &k) { k.claim_region(TK_PHYS + 8, 4, "other"); }, -EBUSY, 0, 1},
        {"ioremap fails", [](Kernel &k) { k.fail_at(KernelFault::Ioremap, 1); }, -ENOMEM, 0, 0},
        {"first kmalloc fails", [](Kernel &k) { k.fail_at(KernelFault::Kmalloc, 1); }, -ENOMEM, 0, 0},
        {"second kmalloc fails", [](Kernel &k) { k.fail_at(KernelFault::Kmalloc, 2); }, -ENOMEM, 0, 0},
        {"second cdev_add fails", [](Kernel &k) { k.fail_at(KernelFault::CdevAdd, 2); }, -ENOMEM, 0, 0},
        {"request_irq fails", [](Kernel &k) { k.fail_at(KernelFault::RequestIrq, 1); }, -ENOMEM, 0, 0},
        {"irq taken", [](Kernel &k) { k.hold_irq(TK_IRQ, "other"); }, -EBUSY, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        Kernel &kernel = rig.kernel;
        c.inject(kernel);
        EXPECT_EQ(kernel.insmod(module("tk_dev")), c.result);
        EXPECT_FALSE(kernel.module_loaded("tk_dev"));
        EXPECT_EQ(kernel.kmalloc_blocks(), 0u);
        EXPECT_EQ(kernel.kmalloc_bytes(), 0u);
        EXPECT_EQ(kernel.mappings(), 0u);
        EXPECT_EQ(kernel.live_cdevs(), 0u);
        EXPECT_EQ(kernel.reserved_chrdev_regions(), c.regions);
        EXPECT_EQ(kernel.claimed_regions().size(), c.claims);
    }
}

TEST_F(KernelTest, LoadAndUnloadCyclesLeakNothing) {
    for (int i = 0; i < 3; ++i) {
        load_dev();
        EXPECT_GT(kernel.kmalloc_blocks(), 0u);
        ASSERT_EQ(kernel.rmmod("tk_dev"), 0);
        EXPECT_EQ(kernel.kmalloc_blocks(), 0u);
        EXPECT_EQ(kernel.mappings(), 0u);
        EXPECT_EQ(kernel.claimed_regions().size(), 0u);
        EXPECT_EQ(kernel.reserved_chrdev_regions(), 0u);
        EXPECT_TRUE(kernel.requested_irqs().empty());
    }
}

// --- processes, device nodes, system calls ------------------------------------------

TEST_F(KernelTest, NodesAreMadeOutsideTheModulesAndOpenFindsTheirDevice) {
    kernel.mknod("/dev/tk9", TK_MAJOR, 9);
    load_dev();
    kernel.run_process("user", [&](Process &p) {
        EXPECT_EQ(p.open("/dev/nowhere", kO_RDWR), -ENOENT);
        EXPECT_EQ(p.open("/dev/tk9", kO_RDWR), -ENXIO); // a number without a device
        long a = p.open("/dev/tk0", kO_RDWR);
        long b = p.open("/dev/tk1", kO_RDWR);
        EXPECT_EQ(a, 3);
        EXPECT_EQ(b, 4);
        EXPECT_EQ(p.close(int(a)), 0);
        EXPECT_EQ(p.close(int(a)), -EBADF);
        EXPECT_EQ(p.ioctl(int(b), 77, 0), -ENOTTY);
        EXPECT_EQ(p.fcntl(int(b), kF_GETFL, 0), kO_RDWR);
    });
    EXPECT_TRUE(logged("<5>tk_dev: open 0"));
    EXPECT_TRUE(logged("<5>tk_dev: open 1"));
    EXPECT_EQ(kernel.open_files(), 0u); // exit closed what the process left open
}

TEST_F(KernelTest, AWriterWakesASleepingReader) {
    load_dev();
    std::string got;
    Pid reader = kernel.spawn("reader", [&](Process &p) {
        int fd = int(p.open("/dev/tk0", kO_RDONLY));
        std::uint32_t buf = p.memory().allocate(64);
        long n = p.read(fd, buf, 64);
        ASSERT_EQ(n, 5);
        auto bytes = p.memory().bytes(buf, 5);
        got.assign(bytes.begin(), bytes.end());
    });
    kernel.run_for(kMillisecond);
    ASSERT_FALSE(kernel.process(reader)->exited()); // asleep in read
    kernel.run_process("writer", [&](Process &p) {
        int fd = int(p.open("/dev/tk1", kO_WRONLY));
        std::uint32_t buf = p.memory().allocate(16);
        p.memory().poke(buf, "hello", 5);
        EXPECT_EQ(p.write(fd, buf, 5), 5);
    });
    ASSERT_TRUE(kernel.run());
    EXPECT_EQ(got, "hello");
}

// Threads share the address space and the descriptors; a file closed by one
// thread while another sleeps in a call on it is released only after that call.
TEST_F(KernelTest, ThreadsShareFilesAndAFileLivesUntilItsLastCallReturns) {
    load_dev();
    std::uint32_t buf = 0;
    int fd = -1;
    long got = 0;
    Pid main = kernel.spawn("main", [&](Process &p) {
        fd = int(p.open("/dev/tk0", kO_RDWR));
        buf = p.memory().allocate(16);
        got = p.read(fd, buf, 16); // sleeps until the other thread writes
    });
    kernel.run_for(kMillisecond);
    kernel.spawn_thread(main, "helper", [&](Process &p) {
        EXPECT_EQ(p.close(fd), 0); // main's read still holds the file
        EXPECT_EQ(p.close(fd), -EBADF);
        int other = int(p.open("/dev/tk1", kO_WRONLY));
        p.memory().poke(buf, "ab", 2); // the same memory as main's
        EXPECT_EQ(p.write(other, buf, 2), 2);
        p.close(other);
    });
    ASSERT_TRUE(kernel.run());
    EXPECT_EQ(got, 2);
    auto log = kernel.dmesg();
    auto read_line = std::find(log.begin(), log.end(), "<5>tk_dev: read returns 2");
    ASSERT_NE(read_line, log.end());
    // The writer wakes main at once; the file closed under main's read is
    // released only once the read has returned.
    EXPECT_EQ(std::count(log.begin(), read_line, "<5>tk_dev: release"), 0);
    EXPECT_EQ(std::count(read_line, log.end(), "<5>tk_dev: release"), 2);
    EXPECT_EQ(kernel.open_files(), 0u);
}

// --- interrupts -------------------------------------------------------------------------

TEST_F(KernelTest, TheIdleCpuTakesAnInterruptAtOnce) {
    load_dev();
    clock.schedule_in(kMillisecond, [&] { device.raise(); });
    kernel.run_for(2 * kMillisecond);
    EXPECT_EQ(irq_count(), 1);
    EXPECT_FALSE(lines.high(TK_IRQ)); // the handler acknowledged it
}

// A level line is masked while its own handler runs: raised again inside the
// handler it is taken once the handler has returned, never nested.
TEST_F(KernelTest, ALineRaisedDuringItsHandlerIsTakenAfterItNotInside) {
    load_dev();
    device.raise_again_on_ack = 2;
    device.raise();
    kernel.run_for(kMillisecond);
    EXPECT_EQ(irq_count(), 3);
    int nested = -1;
    auto fn = symbol<int (*)()>("tk_dev", "tk_dev_nested");
    kernel.run_process("probe", [&](Process &) { nested = fn(); });
    EXPECT_EQ(nested, 0);
}

// 2.6's accounting: a line is switched off only when more than 99,900 of a
// window of 100,000 interrupts were answered "not mine", each window counted
// afresh. The line stays high for whole windows and drops at their end; every
// handled'th interrupt is claimed.
// A handler runs with the CPU's interrupts off, whether it interrupts the idle
// CPU or a process at an interrupt point.
TEST_F(KernelTest, HandlersRunWithTheCpusInterruptsOff) {
    load_dev();
    auto flags = symbol<unsigned long (*)()>("tk_dev", "tk_dev_irq_flags");
    device.raise();
    kernel.run_for(kMillisecond);
    EXPECT_EQ(flags(), 0u) << "taken by the idle CPU";
    kernel.run_process("interrupted", [&](Process &p) {
        int fd = int(p.open("/dev/tk0", kO_RDWR));
        kernel.inject_at_point(1, [&] { device.raise(); });
        p.ioctl(fd, TK_IOC_PATTERN, p.memory().allocate(16));
        p.close(fd);
    });
    EXPECT_EQ(irq_count(), 2);
    EXPECT_EQ(flags(), 0u) << "taken at an interrupt point of a process";
}

TEST(KernelIrqAccounting, OnlyUnhandledInterruptsCountTowardsSwitchingALineOff) {
    struct Case {
        const char *name;
        unsigned windows, handled_per_window;
        bool switched_off;
    };
    const Case cases[] = {
        {"every one unhandled", 1, 0, true},
        {"99,901 unhandled", 1, 99, true},
        {"99,900 unhandled", 1, 100, false},
        {"two windows of 60,000 unhandled, counted apart", 2, 40000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        ASSERT_EQ(r.kernel.insmod(module("tk_dev")), 0);
        unsigned reads = 0, windows = 0;
        r.device.status_answer = [&] {
            unsigned in_window = reads++ % 100000;
            bool handled = in_window < c.handled_per_window;
            if (in_window == 99999) { // the window's last interrupt: the line drops
                r.lines.set(TK_IRQ, false);
                if (++windows < c.windows)
                    r.clock.schedule_in(kMillisecond, [&] { r.lines.set(TK_IRQ, true); });
            }
            return std::uint32_t(handled);
        };
        r.lines.set(TK_IRQ, true);
        r.kernel.run_for(10 * kMillisecond * c.windows + kSecond);
        EXPECT_EQ(reads, 100000u * c.windows);
        auto log = r.kernel.dmesg();
        bool off = std::find(log.begin(), log.end(), "<0>irq 40: nobody cared, disabling it") != log.end();
        EXPECT_EQ(off, c.switched_off);
        // Switched off, the line is left alone; on, it is taken again.
        r.device.status_answer = nullptr;
        r.device.raise();
        r.kernel.run_for(kMillisecond);
        EXPECT_EQ(r.lines.high(TK_IRQ), c.switched_off);
        ASSERT_EQ(r.kernel.rmmod("tk_dev"), 0);
    }
}

// A handler that answers "handled" for a line that never drops keeps the CPU
// in interrupt handling for ever: on the board nothing else runs again. The
// stand-in stops the run once a second of virtual time has gone that way,
// naming the line and the handler.
TEST_F(KernelTest, ALineThatStaysHighWithAHandlerThatClaimsItIsALivelock) {
    EXPECT_DEATH(
        {
            load_dev();
            device.ignore_ack = true;
            device.raise();
            kernel.run_for(2 * kSecond);
        },
        "interrupt livelock on IRQ 40: handler tk_interrupt of \"tk_dev\"");
    // The same line with a process running between the interrupts is no livelock.
    load_dev();
    device.ignore_ack = false;
    for (int i = 0; i < 3000; ++i)
        clock.schedule_in(i * kMillisecond / 2, [&] { device.raise(); });
    kernel.run_for(2 * kSecond);
    EXPECT_EQ(irq_count(), 3000);
}

// An interrupt injected at each interrupt point of a call in turn: with the
// CPU's interrupts masked around the two stores the handler never sees the
// half-done state; without the mask some point does.
TEST_F(KernelTest, MaskingHoldsInterruptsOffAndInjectionFindsAMissingMask) {
    load_dev();
    auto seen = symbol<int (*)()>("tk_dev", "tk_dev_seen_by_irq");
    for (unsigned command : {unsigned(TK_IOC_MASKED), unsigned(TK_IOC_UNMASKED)}) {
        bool half_done_seen = false;
        std::uint64_t points = interrupt_points_of(command);
        ASSERT_GE(points, 3u); // entry, the register read between the stores, the restore
        for (std::uint64_t n = 1; n <= points; ++n) {
            int value = -1;
            kernel.run_process("sweep", [&](Process &p) {
                int fd = int(p.open("/dev/tk0", kO_RDWR));
                kernel.inject_at_point(n, [&] { device.raise(); });
                p.ioctl(fd, command, 0);
                value = seen();
                p.close(fd);
            });
            half_done_seen |= value == 1;
        }
        EXPECT_EQ(half_done_seen, command == TK_IOC_UNMASKED) << "command " << command;
    }
}

// A line that rises while the CPU's interrupts are masked, with nothing else
// waiting (the windows of the inlined accesses open, the masking inline in the
// host modules), is taken at the restore, before the call goes on: after the
// second store, where unmasked it is taken at the read between the two.
TEST_F(KernelTest, ALineRaisedWhileMaskedIsTakenAtTheRestore) {
    load_dev();
    auto seen = symbol<int (*)()>("tk_dev", "tk_dev_seen_by_irq");
    auto count = symbol<int (*)()>("tk_dev", "tk_dev_irq_count");
    for (unsigned command : {unsigned(TK_IOC_MASKED), unsigned(TK_IOC_UNMASKED)}) {
        SCOPED_TRACE(command);
        int before = irq_count(), taken = -1, value = -1;
        kernel.run_process("raiser", [&](Process &p) {
            int fd = int(p.open("/dev/tk0", kO_RDWR));
            device.raise_at_scratch_reads = 1;
            p.ioctl(fd, command, 0);
            taken = count() - before;
            value = seen();
            p.close(fd);
        });
        EXPECT_EQ(taken, 1) << "taken before the call returned";
        EXPECT_EQ(value, command == TK_IOC_MASKED ? 2 : 1);
    }
}

// The race report's rules over a call's accesses, written out by hand:
// process 7 is the caller; "H" accesses are a handler that interrupted it.
TEST(KernelRaces, AreFoundOnlyBetweenAHandlerAndTheCodeItInterrupted) {
    struct Step {
        char who; // 'P' the caller, 'H' a handler that interrupted it, 'I' a handler while idle, 'O' another
                  // process
        bool write;
        std::uintptr_t address;
        std::uint32_t size;
        bool held_off;
        bool handler_local = false; // on the handler's own stack
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::vector<Race::Kind> found;
    };
    const Case cases[] = {
        {"a handler's write read afterwards",
         {{'H', true, 100, 4, false}, {'P', false, 100, 4, false}},
         {Race::Kind::Written}},
        {"a byte of a handler's word written afterwards",
         {{'H', true, 100, 4, false}, {'P', true, 103, 1, false}},
         {Race::Kind::Written}},
        {"read afterwards with the interrupt held off",
         {{'H', true, 100, 4, false}, {'P', false, 100, 4, true}},
         {}},
        {"another location afterwards", {{'H', true, 100, 4, false}, {'P', false, 104, 4, false}}, {}},
        {"touched only before the handler", {{'P', false, 100, 4, false}, {'H', true, 100, 4, false}}, {}},
        {"a value read half way",
         {{'P', true, 100, 4, false}, {'H', false, 100, 4, false}, {'P', true, 100, 4, false}},
         {Race::Kind::Torn}},
        {"half way between two held-off sections",
         {{'P', true, 100, 4, true}, {'H', false, 100, 4, false}, {'P', true, 100, 4, true}},
         {}},
        {"written once, after the handler read it",
         {{'P', true, 200, 4, false}, {'H', false, 100, 4, false}, {'P', true, 100, 4, false}},
         {}},
        {"a handler while the caller slept",
         {{'P', true, 100, 4, false}, {'I', true, 100, 4, false}, {'P', true, 100, 4, false}},
         {}},
        {"another process after the handler", {{'H', true, 100, 4, false}, {'O', false, 100, 4, false}}, {}},
        {"half way after an earlier write held off",
         {{'P', true, 100, 4, true}, {'H', false, 100, 4, false}, {'P', true, 100, 4, false}},
         {}},
        {"a group read half updated",
         {{'P', true, 100, 4, false},
          {'H', false, 100, 4, false},
          {'H', false, 104, 4, false},
          {'P', true, 104, 4, false}},
         {Race::Kind::TornGroup}},
        {"a group updated with the interrupt held off",
         {{'P', true, 100, 4, true},
          {'H', false, 100, 4, false},
          {'H', false, 104, 4, false},
          {'P', true, 104, 4, true}},
         {}},
        {"a group whose earlier part was held off",
         {{'P', true, 100, 4, true},
          {'H', false, 100, 4, false},
          {'H', false, 104, 4, false},
          {'P', true, 104, 4, false}},
         {}},
        {"a handler's local, its stack reused afterwards",
         {{'H', true, 100, 4, false, true}, {'P', true, 100, 4, false}},
         {}},
        {"the earlier write not read by the handler",
         {{'P', true, 100, 4, false}, {'H', false, 104, 4, false}, {'P', true, 104, 4, false}},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MemoryAccess> accesses;
        for (const Step &step : c.steps) {
            MemoryAccess a;
            a.address = step.address;
            a.size = step.size;
            a.write = step.write;
            a.held_off = step.held_off;
            a.handler_local = step.handler_local;
            a.in_irq = step.who == 'H' || step.who == 'I';
            a.pid = step.who == 'I' ? 0 : step.who == 'O' ? 8 : 7;
            a.code = &accesses; // any address
            accesses.push_back(a);
        }
        std::vector<Race::Kind> found;
        for (const Race &race : find_races(accesses, 7))
            found.push_back(race.kind);
        EXPECT_EQ(found, c.found);
    }
}

// The same for a group of four words that the handler reads together: stored
// without masking, an interrupt between two of the stores is reported; masked,
// nothing is.
TEST_F(KernelTest, TheRaceReportFindsAGroupReadHalfUpdated) {
    if (!Kernel::instrumented_modules())
        GTEST_SKIP() << "needs the modules built with an interrupt point at every memory access";
    load_dev();
    for (unsigned command : {unsigned(TK_IOC_GROUP_MASKED), unsigned(TK_IOC_GROUP_UNMASKED)}) {
        std::set<Race::Kind> kinds;
        std::set<std::string> reports;
        for (const Race &race : races_at_every_point(command)) {
            kinds.insert(race.kind);
            reports.insert(race.text().substr(race.text().find(" (")));
        }
        if (command == TK_IOC_GROUP_MASKED) {
            EXPECT_TRUE(reports.empty()) << *reports.begin();
        } else {
            EXPECT_EQ(kinds, std::set<Race::Kind>{Race::Kind::TornGroup});
            ASSERT_FALSE(reports.empty());
            EXPECT_NE(reports.begin()->find("handler read at tk_dev: tk_interrupt"), std::string::npos)
                << *reports.begin();
            EXPECT_NE(reports.begin()->find("process write at tk_dev: tk_set_group"), std::string::npos)
                << *reports.begin();
        }
    }
}

// In the instrumented flavour, an interrupt at each access of the two-step
// command: unmasked, the handler reads the shared word between its two stores
// and the report names both lines; masked, nothing is reported.
TEST_F(KernelTest, TheRaceReportNamesBothSourceLines) {
    if (!Kernel::instrumented_modules())
        GTEST_SKIP() << "needs the modules built with an interrupt point at every memory access";
    load_dev();
    for (unsigned command : {unsigned(TK_IOC_MASKED), unsigned(TK_IOC_UNMASKED)}) {
        std::set<std::string> reports;
        for (const Race &race : races_at_every_point(command))
            reports.insert(race.text().substr(race.text().find(" (")));
        if (command == TK_IOC_MASKED) {
            EXPECT_TRUE(reports.empty()) << *reports.begin();
        } else {
            EXPECT_EQ(reports,
                      std::set<std::string>{
                          " (read by the handler between two writes of the interrupted code): handler read "
                          "at tk_dev: tk_interrupt (tk_dev.c:96); process write at tk_dev: tk_two_step "
                          "(tk_dev.c:190) in tk_ioctl"});
        }
    }
}

// What may sleep on the board stops the run when the CPU's interrupts are off.
TEST_F(KernelTest, CallsThatMaySleepStopTheRunWithInterruptsOff) {
    const struct {
        unsigned command;
        const char *message;
    } cases[] = {
        {TK_IOC_COPY_IRQS_OFF, "sleeping function copy_to_user called with the CPU's interrupts off"},
        {TK_IOC_ALLOC_IRQS_OFF,
         "sleeping function kmalloc\\(GFP_KERNEL\\) called with the CPU's interrupts off"},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(
            {
                load_dev();
                kernel.run_process("masked", [&](Process &p) {
                    int fd = int(p.open("/dev/tk0", kO_RDWR));
                    p.ioctl(fd, c.command, p.memory().allocate(16));
                });
            },
            c.message);
    }
}

// In the sleeping mode a user copy and a GFP_KERNEL allocation let another
// ready process run in the middle of the call; otherwise the call runs on.
TEST_F(KernelTest, SleepingModeRunsAnotherProcessInsideCopiesAndAllocations) {
    load_dev();
    for (bool sleeping : {false, true}) {
        for (unsigned command : {unsigned(TK_IOC_PATTERN), unsigned(TK_IOC_ALLOC)}) {
            SCOPED_TRACE(testing::Message() << "command " << command << (sleeping ? ", sleeping mode" : ""));
            kernel.set_sleeping_calls(sleeping);
            bool other_ran = false, ran_inside = false;
            kernel.spawn("caller", [&](Process &p) {
                int fd = int(p.open("/dev/tk0", kO_RDWR));
                std::uint32_t buffer = p.memory().allocate(16);
                p.yield(); // the other one is ready from now on
                bool before = other_ran;
                p.ioctl(fd, command, buffer);
                ran_inside = !before && other_ran;
                p.close(fd);
            });
            kernel.spawn("other", [&](Process &p) {
                p.yield();
                other_ran = true;
            });
            ASSERT_TRUE(kernel.run());
            EXPECT_EQ(ran_inside, sleeping);
        }
    }
    kernel.set_sleeping_calls(false);
}

TEST_F(KernelTest, AHandlerThatSleepsStopsTheRun) {
    load_dev();
    EXPECT_DEATH(
        {
            kernel.run_process("sleeper", [&](Process &p) {
                int fd = int(p.open("/dev/tk0", kO_RDWR));
                p.ioctl(fd, TK_IOC_SLEEP_IN_IRQ, 0);
            });
            device.raise();
            kernel.run_for(kMillisecond);
        },
        "schedule\\(\\) called in interrupt context");
}

TEST_F(KernelTest, ALockTakenBeforeSpinLockInitStopsTheRun) {
    load_dev();
    auto take_lock = [&](unsigned long initialised) {
        kernel.run_process("locker", [&](Process &p) {
            int fd = int(p.open("/dev/tk0", kO_RDWR));
            EXPECT_EQ(p.ioctl(fd, TK_IOC_LOCK, initialised), 0);
            p.close(fd);
        });
    };
    take_lock(1);
    EXPECT_DEATH(take_lock(0), "spin lock at tk_dev: tk_ioctl .* used before spin_lock_init");
}

TEST_F(KernelTest, DereferencingAnIoCookieFaultsAtOnce) {
    load_dev();
    EXPECT_DEATH(kernel.run_process("poke",
                                    [&](Process &p) {
                                        int fd = int(p.open("/dev/tk0", kO_RDWR));
                                        p.ioctl(fd, TK_IOC_BAD_COOKIE, 0);
                                    }),
                 "");
}

TEST_F(KernelTest, SigioReachesTheOwnerOfAnAsyncFile) {
    load_dev();
    for (bool group : {false, true}) {
        SCOPED_TRACE(group ? "owner given as its process group" : "owner given as its process");
        int sigio = 0, code = -1;
        kernel.spawn("listener", [&](Process &p) {
            p.sigaction(kSIGIO, {SignalAction::Kind::Handler,
                                 [&](int) {
                                     ++sigio;
                                     code = p.signal_code();
                                 },
                                 false});
            int fd = int(p.open("/dev/tk0", kO_RDWR));
            p.fcntl(fd, kF_SETOWN, group ? -p.pid() : p.pid());
            p.fcntl(fd, kF_SETFL, kO_ASYNC);
            EXPECT_EQ(kernel.fasync_entries(), 1u);
            p.sleep_for(10 * kMillisecond); // the signal cuts the sleep short
            p.close(fd);
            EXPECT_EQ(kernel.fasync_entries(), 0u);
        });
        clock.schedule_in(kMillisecond, [&] { device.raise(); });
        ASSERT_TRUE(kernel.run());
        EXPECT_EQ(sigio, 1);
        EXPECT_EQ(code, kPOLL_IN); // the band kill_fasync was given, as SA_SIGINFO shows it
    }
}

TEST_F(KernelTest, ASignalSentByKillHasTheUserCode) {
    int code = -1;
    kernel.run_process("target", [&](Process &p) {
        p.sigaction(kSIGIO, {SignalAction::Kind::Handler, [&](int) { code = p.signal_code(); }, false});
        p.kill(p.pid(), kSIGIO);
    });
    EXPECT_EQ(code, 0); // SI_USER
}

// --- sleeping and signals --------------------------------------------------------------------

TEST_F(KernelTest, ASignalEndsAnInterruptibleSleepAsItsDispositionSays) {
    load_dev();
    struct Case {
        const char *what;
        SignalAction action;
        long read_result; // what read() returns; 0 when the process dies first
        int exit_status;
    };
    const Case cases[] = {
        {"default kills", {}, 0, 128 + kSIGUSR1},
        {"handler, no restart", {SignalAction::Kind::Handler, [](int) {}, false}, -EINTR, 0},
        {"handler, restart", {SignalAction::Kind::Handler, [](int) {}, true}, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        long result = 0;
        Pid reader = kernel.spawn("reader", [&](Process &p) {
            p.sigaction(kSIGUSR1, c.action);
            int fd = int(p.open("/dev/tk0", kO_RDONLY));
            result = p.read(fd, p.memory().allocate(16), 16);
        });
        kernel.run_for(kMillisecond);
        kernel.send_signal(reader, kSIGUSR1);
        kernel.run_for(kMillisecond);
        kernel.run_process("writer", [&](Process &p) {
            int fd = int(p.open("/dev/tk1", kO_WRONLY));
            std::uint32_t buf = p.memory().allocate(4);
            p.write(fd, buf, 3);
        });
        kernel.run();
        EXPECT_EQ(result, c.read_result);
        EXPECT_EQ(kernel.process(reader)->exit_status(), c.exit_status);
        kernel.run_process("drain", [&](Process &p) { // leave the buffer empty for the next case
            int fd = int(p.open("/dev/tk0", kO_RDONLY));
            if (c.read_result != 3)
                p.read(fd, p.memory().allocate(16), 16);
        });
    }
}

// A signal that arrives inside the call, before the task goes to sleep, ends
// the sleep at once: the wait must not miss it.
TEST_F(KernelTest, ASignalPendingBeforeTheSleepEndsItAtOnce) {
    load_dev();
    long result = 1;
    kernel.spawn("reader", [&](Process &p) {
        p.sigaction(kSIGUSR1, {SignalAction::Kind::Handler, [](int) {}, false});
        int fd = int(p.open("/dev/tk0", kO_RDONLY));
        std::uint32_t buffer = p.memory().allocate(16);
        kernel.inject_at_point(1, [&] { kernel.send_signal(p.pid(), kSIGUSR1); });
        result = p.read(fd, buffer, 16);
    });
    kernel.run_for(10 * kMillisecond); // nothing is ever written
    EXPECT_EQ(result, -EINTR);
    EXPECT_EQ(kernel.live_processes(), 0u);
}

// SIGKILL runs none of the process's code: no handler can be set for it, and
// the frames it leaves are not unwound (no destructor runs), yet its files
// are released through the driver as at every exit.
TEST_F(KernelTest, SigkillEndsAProcessWithoutRunningItsCodeAndReleasesItsFiles) {
    load_dev();
    struct Cleanup {
        bool &ran;
        ~Cleanup() { ran = true; }
    };
    bool cleaned_up = false, returned = false;
    Pid victim = kernel.spawn("victim", [&](Process &p) {
        EXPECT_EQ(p.sigaction(9, {SignalAction::Kind::Handler, [](int) {}, false}), -EINVAL);
        Cleanup cleanup{cleaned_up};
        std::vector<int> owned(1000, 7); // what the dead frames own stays reachable
        int fd = int(p.open("/dev/tk0", kO_RDONLY));
        p.ioctl(fd, TK_IOC_SLEEP, 0);
        returned = true;
    });
    kernel.run_for(5 * kMillisecond);
    kernel.clear_log();
    kernel.send_signal(victim, 9);
    kernel.run_until([&] { return kernel.process(victim)->exited(); }, clock.now() + 10 * kMillisecond);
    ASSERT_TRUE(kernel.process(victim)->exited());
    EXPECT_EQ(kernel.process(victim)->exit_status(), 128 + 9);
    EXPECT_FALSE(returned) << "the process ran on after SIGKILL";
    EXPECT_FALSE(cleaned_up) << "SIGKILL unwound the process's frames";
    EXPECT_THAT(kernel.dmesg(), Contains("<5>tk_dev: release"));
    EXPECT_EQ(kernel.live_processes(), 0u);
    // The next process starts on a stack of its own and runs as ever.
    int ran = 0;
    kernel.run_process("next", [&](Process &) { ++ran; });
    EXPECT_EQ(ran, 1);
}

// A driver may set its task interruptible and call schedule() without looking
// for a signal first: schedule() itself keeps a task with a signal pending
// awake, or the signal that came before the sleep is missed and nothing ever
// ends it. Nothing but a signal ends this sleep, so the second case shows that
// it is a sleep at all.
TEST_F(KernelTest, ScheduleKeepsAnInterruptibleTaskWithASignalPendingAwake) {
    load_dev();
    for (bool before : {true, false}) {
        SCOPED_TRACE(before ? "signal pending before schedule()" : "signal during the sleep");
        long result = 1;
        Nanoseconds returned_at = 0;
        Pid sleeper = kernel.spawn("sleeper", [&](Process &p) {
            p.sigaction(kSIGUSR1, {SignalAction::Kind::Handler, [](int) {}, false});
            int fd = int(p.open("/dev/tk0", kO_RDONLY));
            if (before) // at the ioctl's entry, before the driver sets the task's state
                kernel.inject_at_point(1, [&] { kernel.send_signal(p.pid(), kSIGUSR1); });
            result = p.ioctl(fd, TK_IOC_SLEEP, 0);
            returned_at = clock.now();
        });
        Nanoseconds start = clock.now();
        if (!before) {
            kernel.run_for(5 * kMillisecond);
            EXPECT_EQ(result, 1) << "the sleep ended with no signal";
            kernel.send_signal(sleeper, kSIGUSR1);
        }
        Nanoseconds signalled = before ? start : clock.now();
        // A bounded wait: a sleep that missed its signal is still asleep at the end.
        bool ended = kernel.run_until([&] { return kernel.process(sleeper)->exited(); },
                                      clock.now() + 10 * kMillisecond);
        EXPECT_TRUE(ended) << "the task sleeps on with a signal pending";
        EXPECT_EQ(result, -EINTR);
        if (ended)
            EXPECT_LT(returned_at - signalled, kMillisecond) << "the signal ended the sleep at once";
        else
            kernel.send_signal(sleeper, 9), kernel.run(); // no sleeper left for the next case
    }
}

// --- user memory -------------------------------------------------------------------------------

TEST_F(KernelTest, UserCopiesStopAtTheFirstInaccessibleByte) {
    load_dev();
    kernel.run_process("user", [&](Process &p) {
        int fd = int(p.open("/dev/tk0", kO_RDWR));
        UserMemory &m = p.memory();
        std::uint32_t page = m.allocate(UserMemory::kPageSize); // the next page is a guard
        std::uint32_t ro = m.allocate(UserMemory::kPageSize, UserMemory::Read);
        struct Case {
            const char *what;
            std::uint32_t address;
            long not_copied;
        };
        const Case cases[] = {
            {"inside a page", page, 0},
            {"6 bytes before the guard", page + UserMemory::kPageSize - 6, 10},
            {"address 0", 0, 16},
            {"read-only page", ro, 16},
            {"top of user space", 0xbefffff8, 16},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(p.ioctl(fd, TK_IOC_PATTERN, c.address), c.not_copied);
        }
        EXPECT_EQ(m.bytes(page + UserMemory::kPageSize - 6, 6),
                  (std::vector<std::uint8_t>{'0', '1', '2', '3', '4', '5'}));
        // A 32-bit word widened with its sign lands above 4 GiB on a 64-bit host,
        // above the top of user space on a 32-bit one: either way it faults.
        EXPECT_EQ(p.ioctl(fd, TK_IOC_SIGNEXT, 0xfffff000u), 4);
    });
}

TEST_F(KernelTest, CopyFromUserFillsWhatItCannotReadWithZeros) {
    load_dev();
    kernel.run_process("user", [&](Process &p) {
        int fd = int(p.open("/dev/tk0", kO_RDWR));
        UserMemory &m = p.memory();
        std::uint32_t in = m.allocate(UserMemory::kPageSize) + UserMemory::kPageSize - 4; // then the guard
        m.poke(in, "WXYZ", 4);
        std::uint32_t out = m.allocate(16);
        std::uint32_t where = m.allocate(8);
        m.store<std::uint32_t>(where, in);
        m.store<std::uint32_t>(where + 4, out);
        EXPECT_EQ(p.ioctl(fd, TK_IOC_ECHO, where), 0);
        std::vector<std::uint8_t> want{'W', 'X', 'Y', 'Z', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(m.bytes(out, 16), want);
        // A page the process may write but not read gives nothing either.
        std::uint32_t write_only = m.allocate(UserMemory::kPageSize, UserMemory::Write);
        m.poke(write_only, "0123456789abcdef", 16);
        m.store<std::uint32_t>(where, write_only);
        EXPECT_EQ(p.ioctl(fd, TK_IOC_ECHO, where), 0);
        EXPECT_EQ(m.bytes(out, 16), std::vector<std::uint8_t>(16, 0));
    });
    EXPECT_TRUE(logged("<5>tk_dev: echo short"));
}

TEST_F(KernelTest, CountsAboveIntMaxAreRefusedBeforeTheDriver) {
    load_dev();
    kernel.run_process("user", [&](Process &p) {
        int fd = int(p.open("/dev/tk0", kO_RDWR));
        EXPECT_EQ(p.read(fd, p.memory().allocate(16), 0x80000000u), -EINVAL);
        EXPECT_EQ(p.write(fd, 0xbf000000u - 4, 8), -EFAULT); // runs past the top of user space
    });
    EXPECT_FALSE(logged("<5>tk_dev: read 2147483648"));
}

TEST_F(KernelTest, AFileOpenedForOneDirectionRefusesTheOtherBeforeTheDriver) {
    load_dev();
    kernel.run_process("user", [&](Process &p) {
        std::uint32_t buf = p.memory().allocate(16);
        p.memory().poke(buf, "x", 1);
        EXPECT_EQ(p.write(int(p.open("/dev/tk0", kO_RDONLY)), buf, 1), -EBADF);
        EXPECT_EQ(p.read(int(p.open("/dev/tk1", kO_WRONLY)), buf, 1), -EBADF);
    });
    EXPECT_FALSE(logged("<5>tk_dev: read 1"));
}

// --- log and time ------------------------------------------------------------------------------

TEST_F(KernelTest, LogKeepsLevelsAndContinuesAnUnfinishedLine) {
    ASSERT_EQ(kernel.insmod(module("tk_log")), 0);
    auto lines = kernel.dmesg();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_THAT(lines, Contains("<1>tk_log: no newline<5>tk_log: goes on"));
    EXPECT_THAT(lines, Contains("<4>tk_log: no level"));
    EXPECT_THAT(lines, Contains("<5>tk_log: 2000"));
}

// The log is a ring of 16 KiB: the newest lines that fit, whole, the others
// counted as lost; a listener sees every line as it comes.
TEST_F(KernelTest, TheLogKeepsTheNewestSixteenKibibytesAndCountsTheLinesLost) {
    std::size_t heard = 0;
    kernel.set_log_listener([&](const std::string &) { ++heard; });
    std::uint64_t lost_before = kernel.log_lines_lost();
    std::size_t kept_before = kernel.dmesg().size();
    for (int i = 0; i < 2000; ++i)
        tk_printk(("<5>line " + std::to_string(i) + "\n").c_str());
    kernel.set_log_listener(nullptr);
    std::vector<std::string> lines = kernel.dmesg();
    std::size_t bytes = 0;
    for (const std::string &line : lines)
        bytes += line.size() + 1;
    EXPECT_LE(bytes, 16384u);
    EXPECT_GT(bytes, 16384u - 16) << "no more room lost than the next line needs";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "<5>line 1999");
    EXPECT_EQ(lines.front(), "<5>line " + std::to_string(2000 - lines.size()));
    EXPECT_EQ(kernel.log_lines_lost() - lost_before, kept_before + 2000 - lines.size());
    EXPECT_EQ(heard, 2000u);
}

TEST_F(KernelTest, TimeOfDayFollowsTheBoardClockAndPollingSeesTimePass) {
    load_dev();
    kernel.set_epoch(1000);
    kernel.run_process("poller", [&](Process &p) {
        int fd = int(p.open("/dev/tk0", kO_RDWR));
        std::uint32_t tv = p.memory().allocate(16);
        p.ioctl(fd, TK_IOC_TIME, tv);
        long sec0 = p.memory().load<long>(tv);
        EXPECT_EQ(sec0, 1000);
        // A raise scheduled 1 ms ahead is taken while the process only polls.
        clock.schedule_in(kMillisecond, [&] { device.raise(); });
        auto count = symbol<int (*)()>("tk_dev", "tk_dev_irq_count");
        int polls = 0;
        while (count() == 0 && polls < 100000) {
            p.ioctl(fd, TK_IOC_TIME, tv);
            ++polls;
        }
        EXPECT_EQ(count(), 1);
        EXPECT_GT(polls, 100); // a system call costs a few microseconds
        EXPECT_LT(polls, 1000);
    });
}

// A module's 16-bit reads of plain words take the stand-in's inlined way
// unless the bus trace is on (then every access goes the full way; always in
// the instrumented build), and are
// bus accesses and interrupt points either way: the line that an event raises
// while the k-th read's bus cycle lasts is taken at that read, before the next.
TEST(KernelPlainReads, AreTheSameBusAccessesAndInterruptPointsAsTheFullWay) {
    constexpr unsigned long kReads = 1000;
    struct Run {
        long sum;
        int reads_seen_by_handler, device_reads;
        std::uint64_t points;
        Nanoseconds now;
        bool word_unread;
    };
    auto run = [](bool full_way) {
        Rig rig;
        rig.bus.set_tracing(full_way);
        EXPECT_EQ(rig.kernel.insmod(module("tk_dev")), 0);
        Run out{};
        rig.kernel.run_process("reader", [&](Process &p) {
            int fd = int(p.open("/dev/tk0", kO_RDWR));
            // Reads cost 50 ns each: this falls inside the loop.
            rig.clock.schedule_in(30 * kMicrosecond, [&] { rig.device.raise(); });
            std::uint64_t before = rig.kernel.interrupt_points();
            out.sum = p.ioctl(fd, TK_IOC_READ_WORDS, kReads);
            out.points = rig.kernel.interrupt_points() - before;
            out.now = rig.clock.now();
            p.close(fd);
        });
        auto seen = reinterpret_cast<int (*)()>(rig.kernel.module_symbol("tk_dev", "tk_dev_seen_by_irq"));
        rig.kernel.run_process("probe", [&](Process &) { out.reads_seen_by_handler = seen(); });
        out.device_reads = rig.device.word_reads;
        out.word_unread = rig.device.word_unread;
        return out;
    };
    Run full = run(true), inlined = run(false);
    EXPECT_EQ(full.sum, long(kReads / TK_WORDS * (1 + 20 + 300 + 4000)));
    EXPECT_EQ(full.device_reads, int(kReads));
    if (Kernel::instrumented_modules())
        EXPECT_EQ(inlined.device_reads, int(kReads)) << "the instrumented modules' readw is the full way";
    else
        EXPECT_LT(inlined.device_reads, 10) << "the inlined way, but around the event";
    EXPECT_GT(full.reads_seen_by_handler, 0);
    EXPECT_LT(full.reads_seen_by_handler, int(kReads));
    EXPECT_EQ(inlined.sum, full.sum);
    EXPECT_EQ(inlined.reads_seen_by_handler, full.reads_seen_by_handler);
    EXPECT_EQ(inlined.points, full.points);
    EXPECT_EQ(inlined.now, full.now);
    EXPECT_FALSE(inlined.word_unread);
    EXPECT_FALSE(full.word_unread);
}

// An injection waits for its point: at the read that reaches point n it runs
// there, inlined way or full way, and the handler it starts sees the reads
// done before that one.
TEST(KernelPlainReads, AnInjectionAtPointNRunsAtTheReadThatReachesIt) {
    auto seen_at = [](bool full_way, std::uint64_t n) {
        Rig rig;
        rig.bus.set_tracing(full_way);
        EXPECT_EQ(rig.kernel.insmod(module("tk_dev")), 0);
        std::uint64_t at = 0;
        rig.kernel.run_process("reader", [&](Process &p) {
            int fd = int(p.open("/dev/tk0", kO_RDWR));
            std::uint64_t start = rig.kernel.interrupt_points();
            rig.kernel.inject_at_point(n, [&] {
                at = rig.kernel.interrupt_points() - start;
                rig.device.raise();
            });
            p.ioctl(fd, TK_IOC_READ_WORDS, 100);
            p.close(fd);
        });
        EXPECT_EQ(at, n) << (full_way ? "full way" : "inlined way");
        auto seen = reinterpret_cast<int (*)()>(rig.kernel.module_symbol("tk_dev", "tk_dev_seen_by_irq"));
        int reads = -1;
        rig.kernel.run_process("probe", [&](Process &) { reads = seen(); });
        return reads;
    };
    for (std::uint64_t n : {20u, 50u, 80u}) {
        SCOPED_TRACE(n);
        int full = seen_at(true, n);
        EXPECT_GT(full, 0);
        EXPECT_LT(full, 100);
        EXPECT_EQ(seen_at(false, n), full);
    }
    if (!Kernel::instrumented_modules()) { // there every load and store is a point too
        EXPECT_EQ(seen_at(false, 51), seen_at(false, 50) + 1) << "one point later, one more read done";
    }
}

// A long call (two seconds of slow reads) during which interrupts come at a
// steady rate runs its own code between them: no livelock, every interrupt
// handled.
TEST(KernelLivelock, ALongCallThatTakesInterruptsAtASteadyRateIsNone) {
    Clock clock;
    Bus bus{clock};
    IrqLines lines;
    TestDevice device{lines};
    bus.attach(TK_PHYS, TK_LENGTH, device, 10 * kMicrosecond);
    Kernel kernel{clock, bus, lines};
    kernel.mknod("/dev/tk0", TK_MAJOR, 0);
    ASSERT_EQ(kernel.insmod(module("tk_dev")), 0);
    for (int i = 1; i <= 3000; ++i)
        clock.schedule_in(i * kMillisecond / 2, [&] { device.raise(); });
    kernel.run_process("reader", [&](Process &p) {
        int fd = int(p.open("/dev/tk0", kO_RDWR));
        p.ioctl(fd, TK_IOC_READ_WORDS, 200000);
        p.close(fd);
    });
    EXPECT_GT(clock.now(), 2 * kSecond);
    auto count = reinterpret_cast<int (*)()>(kernel.module_symbol("tk_dev", "tk_dev_irq_count"));
    int taken = 0;
    kernel.run_process("probe", [&](Process &) { taken = count(); });
    EXPECT_EQ(taken, 3000);
}

// A line that is high when an inlined read comes is taken at that read, as at
// every interrupt point: here it rose with no interrupt point between.
TEST_F(KernelTest, AnInlinedReadTakesAPendingInterrupt) {
    load_dev();
    kernel.run_process("reader", [&](Process &) {
        void *window = tk_ioremap(TK_PHYS, TK_LENGTH);
        ASSERT_NE(window, nullptr);
        char *words = static_cast<char *>(window) + TK_REG_WORDS;
        EXPECT_EQ(inlined_readw(words + 2), 20);
        int before = device.word_reads;
        device.raise();
        EXPECT_EQ(inlined_readw(words + 4), 300);
        EXPECT_EQ(device.word_reads, before + 1) << "the full way";
        EXPECT_FALSE(lines.high(TK_IRQ)) << "taken and acknowledged at the read";
        EXPECT_EQ(inlined_readw(words + 6), 4000);
        EXPECT_EQ(device.word_reads, before + 1) << "the inlined way again";
        tk_iounmap(window);
    });
    EXPECT_EQ(irq_count(), 1);
}

// The same scenario twice gives the same log, the same interrupts at the same
// virtual times and the same bus trace.
TEST(KernelDeterminism, TheSameRunTwiceIsTheSameBitForBit) {
    auto run = [] {
        Clock clock;
        Bus bus{clock};
        IrqLines lines;
        TestDevice device{lines};
        bus.attach(TK_PHYS, TK_LENGTH, device, 50);
        bus.set_tracing(true);
        Kernel kernel{clock, bus, lines};
        kernel.mknod("/dev/tk0", TK_MAJOR, 0);
        kernel.insmod(module("tk_dev"));
        for (int i = 1; i <= 5; ++i)
            clock.schedule_at(i * 300 * kMicrosecond, [&] { device.raise(); });
        kernel.spawn("a", [&](Process &p) {
            int fd = int(p.open("/dev/tk0", kO_RDWR));
            for (int i = 0; i < 50; ++i)
                p.ioctl(fd, TK_IOC_UNMASKED, 0);
        });
        kernel.run();
        std::string out;
        for (const BusAccess &a : bus.trace())
            out += std::to_string(a.time) + ":" + std::to_string(a.address) + (a.is_write ? "w" : "r") + " ";
        for (const std::string &line : kernel.dmesg())
            out += line + "\n";
        return out + std::to_string(clock.now());
    };
    std::string first = run();
    EXPECT_EQ(first, run());
    EXPECT_THAT(first, HasSubstr("tk_dev: init 1"));
}

} // namespace
