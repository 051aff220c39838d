// mivomotor loaded on mivointerrupt in the kernel stand-in of a whole simulated
// board, reached the way the board's control programs reach it: through the
// device files of simulated processes.
#pragma once

#include "errno_values.h"
#include "mivo/motor_ioctl.h"
#include "system/system.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mivo::test {

constexpr int kSIGUSR1 = 10;
// An address below the top of user space that no page backs, and one above it.
constexpr std::uint32_t kUnmapped = 0x00001000, kKernelSpace = 0xC0000000;

// A control program's view of the motor device files.
class Program {
  public:
    explicit Program(sim::Process &p);
    sim::Process &process() { return p_; }
    sim::UserMemory &memory() { return p_.memory(); }

    int open(unsigned axis);
    long close(int fd) { return p_.close(fd); }
    // ioctl with a 20-byte block holding the words.
    long command(int fd, unsigned command, std::array<std::uint32_t, 5> words = {});
    // A getter: its result address in word 0; returns the 32-bit result.
    std::int32_t get32(int fd, unsigned command);
    std::uint16_t get16(int fd, unsigned command);
    std::array<std::int32_t, 4> get_vector(int fd, unsigned command);

    long write_setpoints(int fd, const std::vector<std::int32_t> &values);
    // Reads count bytes into a fresh buffer; the values read stay in last_read().
    long read_bytes(int fd, std::uint32_t count);
    std::vector<std::int32_t> last_samples() const;
    std::uint32_t last_buffer() const { return buffer_; }

  private:
    sim::Process &p_;
    std::uint32_t block_, result_, buffer_ = 0;
    std::vector<std::uint8_t> last_read_;
};

class DeviceTest : public ::testing::Test {
  protected:
    DeviceTest();

    int load_interrupt() { return sys_.load_interrupt_module(); }
    int load_motor() { return sys_.load_motor_module(); }
    void load_both();
    void start_timer(); // 1 kHz, first edge 1 ms later
    void stop_timer();

    // Runs body as a control program and returns when it exits.
    void run(const std::function<void(Program &)> &body);
    // Starts body as a control program that runs alongside the test.
    sim::Pid spawn(const std::string &name, const std::function<void(Program &)> &body);
    void periods(unsigned n);
    void let_processes_run() { kernel().run_for(50 * sim::kMicrosecond); }
    std::uint64_t edges() { return block().edges(); }

    // Every period: each axis's back-EMF sums to bemf[k], its current to current[k].
    void push_sums(const std::array<std::int32_t, 4> &bemf, const std::array<std::int32_t, 4> &current = {});

    std::vector<std::string> motor_log() const; // lines of the two motor tags
    sim::Kernel &kernel() { return sys_.kernel; }
    sim::MotorBlock &block() { return sys_.board.motor_block(); }
    sim::FpgaInterruptController &fpga() { return sys_.board.fpga_irq(); }

  public:
    struct Footprint {
        std::vector<std::string> regions;
        std::size_t mappings, blocks, bytes, chrdev_regions, cdevs, open_files;
        std::vector<std::string> modules;
        bool operator==(const Footprint &) const = default;
    };

  protected:
    Footprint footprint();

    sim::System sys_;
};

std::ostream &operator<<(std::ostream &out, const DeviceTest::Footprint &f);

} // namespace mivo::test
