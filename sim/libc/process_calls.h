// The control library's system calls on the host: those of a simulated process,
// whose buffers live in its own 32-bit user memory. Data is copied in before a
// call and out after it, as the board's C library would hand its own memory over.
// Use it from the process's body only.
#pragma once

#include "mivo/axis.hpp"

#include <cstdint>

namespace sim {
class Process;
}

namespace mivo::host {

class ProcessCalls : public SystemCalls {
  public:
    explicit ProcessCalls(sim::Process &process);
    ~ProcessCalls() override;
    ProcessCalls(const ProcessCalls &) = delete;
    ProcessCalls &operator=(const ProcessCalls &) = delete;

    int open(const std::string &path) override;
    int close(int fd) override;
    long read(int fd, void *buffer, std::size_t count) override;
    long write(int fd, const void *buffer, std::size_t count) override;
    long ioctl(int fd, unsigned command, const mivo_motor_args &args, void *result,
               std::size_t result_bytes) override;

    sim::Process &process() { return process_; }

  private:
    // The user buffer for a transfer of count bytes; grown when too small.
    std::uint32_t buffer(std::size_t count);

    sim::Process &process_;
    std::uint32_t args_;     // the argument block and the result behind it
    std::uint32_t data_ = 0; // read and write buffer
    std::uint32_t data_bytes_ = 0;
};

} // namespace mivo::host
