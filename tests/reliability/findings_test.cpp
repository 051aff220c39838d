// Faults that the reliability sweeps found, each shown by a test of its own
// on the deliverable modules. A test whose fault is not fixed yet is named
// DISABLED_ (it would stop CI); its comment names the fault. Run them with
//   reliability_findings_test --gtest_also_run_disabled_tests
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mivo::rel {
namespace {

// mivomotor registers its servo callback for source 0 (step 5 of its start)
// before mot_init has made the axis records and set the register pointers
// (step 11), relying on the source staying masked until step 12. But the
// interrupt module handles every pending status bit whenever IRQ 32 is raised
// for any source, masked or not, by the source's mode alone; and source 0's
// bit is pending, since the motor block's timer raises it every period. So an
// interrupt of another source during the start (here source 3, whose device
// file a process holds with SIGIO on) runs mivo_motor_callback on records that
// do not exist yet: the stand-in stopped at a read of I/O address 0 (on the
// board, a read near address 0 in the handler). Fixed: the callback does
// nothing until mot_init has published the records.
//
// The start runs again for each of its interrupt points with source 3 raised
// there, in a child process, since the stand-in stops the whole run on the
// bad read.
TEST(FindingsTest, MotorStartWhileAnotherSourceInterrupts) {
    EXPECT_EXIT(
        {
            for (std::uint64_t n = 1; n <= 200; ++n) {
                sim::System sys;
                if (sys.load_interrupt_module() != 0)
                    std::exit(2);
                std::uint64_t points = 0;
                sys.kernel.run_process("holder", [&](sim::Process &p) {
                    long fd = p.open(sim::interrupt_node(3), sim::kO_RDONLY);
                    p.sigaction(kSIGIO, {sim::SignalAction::Kind::Handler, [](int) {}, false});
                    if (fd < 0 || p.fcntl(int(fd), sim::kF_SETOWN, p.pid()) != 0 ||
                        p.fcntl(int(fd), sim::kF_SETFL, sim::kO_ASYNC) != 0)
                        std::exit(3);
                    p.sleep_for(3 * sim::kMillisecond); // source 0 pending from the timer
                    std::uint64_t before = sys.kernel.interrupt_points();
                    sys.kernel.inject_at_point(n, [&sys] { sys.board.fpga_irq().raise(3); });
                    if (sys.kernel.insmod(sim::System::module_path("mivomotor")) != 0)
                        std::exit(4);
                    points = sys.kernel.interrupt_points() - before;
                });
                if (n > points)
                    break;
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// mivomotor's read and write compute the user address of each piece as
// buf + done on the __user pointer. When the program passes address 0 (the
// kernel's own check lets it through: the range lies below the top of user
// space), that is arithmetic on a null pointer, undefined in C even with an
// offset of 0. The result is the right one (-EFAULT, nothing written), so only
// a build with clang's pointer-overflow check shows it (scripts/reliability.sh
// findings). Fixed: the module now forms each piece's address in unsigned
// arithmetic and converts it to a pointer once.
// Exit status 0 when read and write with buffer 0 both give -EFAULT.
int read_and_write_at_address_zero() {
    sim::System sys;
    if (sys.load_interrupt_module() != 0 || sys.load_motor_module() != 0)
        return 2;
    long read = 0, write = 0;
    sys.kernel.run_process("user", [&](sim::Process &p) {
        long fd = p.open(sim::motor_node(1), sim::kO_RDWR);
        read = p.read(int(fd), 0, 8);
        write = p.write(int(fd), 0, 8);
    });
    return read == kEFAULT && write == kEFAULT ? 0 : 3;
}

TEST(FindingsTest, NullUserBufferOffset) {
    EXPECT_EXIT(std::exit(read_and_write_at_address_zero()), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace mivo::rel
