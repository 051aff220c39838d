// mivo/axis.hpp -- the control library: one motor axis through its device file
// /dev/mivo_motor<axis>, every command as a typed call, set-point writes and
// sample reads. Failures throw mivo::AxisError, which carries the errno and the
// call that failed.
//
// The library reaches the device files through SystemCalls, so that the same
// control program runs on the board (PosixSystemCalls: open, read, write, ioctl
// and close of the C library) and on the host against the simulated board (a
// simulated process's system calls, sim/libc/process_calls.h).
#pragma once

#include "mivo/motor_ioctl.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace mivo {

constexpr unsigned kAxes = MIVO_MOTOR_AXES;

// The system calls of a control program. Each returns its value, or -errno.
class SystemCalls {
  public:
    virtual ~SystemCalls() = default;
    // open(path, O_RDWR)
    virtual int open(const std::string &path) = 0;
    virtual int close(int fd) = 0;
    virtual long read(int fd, void *buffer, std::size_t count) = 0;
    virtual long write(int fd, const void *buffer, std::size_t count) = 0;
    // ioctl(fd, command, &block). When result_bytes is not 0, word 0 of the block
    // is replaced by the address of a result buffer of that size in the caller's
    // memory, whose content is copied to result after the call.
    virtual long ioctl(int fd, unsigned command, const mivo_motor_args &args, void *result,
                       std::size_t result_bytes) = 0;
};

// The board's C library. Result addresses cross the ioctl boundary as 32-bit
// words, as the board's pointers are; where a pointer does not fit (a 64-bit
// build) the ioctl fails with EFAULT rather than pass a cut address.
class PosixSystemCalls : public SystemCalls {
  public:
    int open(const std::string &path) override;
    int close(int fd) override;
    long read(int fd, void *buffer, std::size_t count) override;
    long write(int fd, const void *buffer, std::size_t count) override;
    long ioctl(int fd, unsigned command, const mivo_motor_args &args, void *result,
               std::size_t result_bytes) override;
};

class AxisError : public std::system_error {
  public:
    // error: a positive errno; call: what was attempted, e.g.
    // "ioctl 16 (set gains) on /dev/mivo_motor2".
    AxisError(int error, const std::string &call);
    int error() const { return code().value(); }
    const std::string &call() const { return call_; }

  private:
    std::string call_;
};

struct Gains {
    std::int32_t p = 0, i = 0, d = 0, v = 0;
    bool operator==(const Gains &) const = default;
};

// The gains of command 16 with the integral bound of command 18.
struct LoopGains {
    Gains gains;
    std::int32_t max_integral = 0;
    bool operator==(const LoopGains &) const = default;
};

// What a freshly loaded mivomotor needs before the first move, as mivo-run and
// mivo-sim-shell set it up: a back-EMF wait (command 15) long enough for the
// drive current to die out before the back-EMF is sampled (with the wait at 0
// a move goes wrong by a thousand counts), and gains that hold an axis: 8 PWM
// steps per count of error, 64 per count per period.
constexpr unsigned kBemfWaitMicroseconds = 100;
constexpr Gains kHoldingGains{2048, 0, 16384, 0};

// The name of a command (0 to 25) in error messages, e.g. "set gains".
const char *command_name(unsigned command);

std::string axis_path(unsigned axis); // "/dev/mivo_motor<axis>"

class Axis {
  public:
    // Opens the axis's device file (exclusive: EBUSY while another has it open).
    Axis(SystemCalls &calls, unsigned axis);
    Axis(SystemCalls &calls, unsigned axis, const std::string &path);
    ~Axis(); // closes; releases the hold and stops the axis
    Axis(Axis &&other) noexcept;
    Axis &operator=(Axis &&other) noexcept;
    Axis(const Axis &) = delete;
    Axis &operator=(const Axis &) = delete;

    unsigned number() const { return axis_; }
    const std::string &path() const { return path_; }
    // Closes now, reporting a failure (the destructor cannot).
    void close();

    // --- commands; "all" ones act on every axis alike ------------------------
    void set_period(unsigned setting);            // 0, all: period setting, low 8 bits
    std::int32_t frequency();                     // 1, all: servo rate in Hz, -1 unmeasured
    std::uint16_t status();                       // 2, all
    void set_mode(std::uint16_t mode);            // 3
    std::int32_t position();                      // 4, counts
    std::array<std::int32_t, kAxes> positions();  // 5, all
    void set_pwm(std::int32_t drive);             // 6, -255 to 255
    std::int32_t pwm();                           // 7, the drive in the PWM word
    void set_bemf_offset(std::int16_t offset);    // 8
    void set_position(std::int32_t counts);       // 9
    std::int32_t current();                       // 10, mean current sample, drive's sign
    std::array<std::int32_t, kAxes> currents();   // 11, all
    std::int32_t velocity();                      // 12, 1/2048 counts per period
    std::array<std::int32_t, kAxes> velocities(); // 13, all
    void set_bemf_calibrate(std::uint16_t scale); // 14, 2048 is 1.0
    void set_bemf_timing(unsigned wait);          // 15, all: back-EMF wait interval
    void set_gains(const Gains &gains);           // 16
    void set_max_error(std::int32_t value);       // 17
    void set_max_integral(std::int32_t value);    // 18
    bool done();                                  // 19: no set-point stream runs
    void set_hold(bool hold);                     // 20
    std::int32_t bemf();                          // 21, sum of the last 16 samples
    void flush();                                 // 22: drops the queued set-points
    void set_write_queue_size(unsigned bytes);    // 23, all: 4 to 256
    void stop();                                  // 24
    void set_read_queue_size(unsigned bytes);     // 25, all: 4 to 256

    // --- streams ----------------------------------------------------------------
    // Queues the set-points (counts); blocks until all are queued.
    void write_setpoints(std::span<const std::int32_t> setpoints);
    // Blocks until samples.size() position samples have been read.
    void read_samples(std::span<std::int32_t> samples);
    std::vector<std::int32_t> read_samples(std::size_t count);

  private:
    long command(unsigned number, const mivo_motor_args &args, void *result = nullptr,
                 std::size_t result_bytes = 0);
    void set(unsigned number, std::uint32_t value);
    std::int32_t get32(unsigned number);
    std::array<std::int32_t, kAxes> get_vector(unsigned number);
    std::uint16_t get16(unsigned number);
    [[noreturn]] void fail(long result, const std::string &what) const;
    // Repeats the write (or read) until all of bytes has moved, since a device
    // file may move fewer; count and noun name the records in errors.
    void transfer(std::span<unsigned char> bytes, bool write, std::size_t count, const char *noun);

    SystemCalls *calls_;
    unsigned axis_;
    std::string path_;
    int fd_ = -1;
};

} // namespace mivo
