/*
 * Carries the control library's calls into a simulated process by staging their data in that
 * process's user memory. Reads and writes share one buffer that grows on demand and is kept
 * between calls, while ioctl uses a page allocated at construction. Both are unmapped by the
 * destructor, so the process must outlive this object.
 */
#include "process_calls.h"

#include "kernel/runtime/kernel.h"

#include <cerrno>

namespace mivo::host {

namespace {

constexpr std::uint32_t kArgsPage = sim::UserMemory::kPageSize;
constexpr std::uint32_t kResultOffset = 64; // the result sits behind the block
constexpr std::uint32_t kMinimumData = 4096;

} // namespace

ProcessCalls::ProcessCalls(sim::Process &process)
    : process_(process), args_(process.memory().allocate(kArgsPage)) {}

ProcessCalls::~ProcessCalls() {
    process_.memory().unmap(args_, kArgsPage);
    if (data_bytes_ != 0)
        process_.memory().unmap(data_, data_bytes_);
}

// Doubles from 4096 until count fits, so 5000 bytes get 8192. Growing discards the old contents
// and changes the address; a count of 0 before the first transfer maps nothing and returns 0.
std::uint32_t ProcessCalls::buffer(std::size_t count) {
    if (count > data_bytes_) {
        if (data_bytes_ != 0)
            process_.memory().unmap(data_, data_bytes_);
        std::uint32_t bytes = kMinimumData;
        while (bytes < count)
            bytes *= 2;
        data_ = process_.memory().allocate(bytes);
        data_bytes_ = bytes;
    }
    return data_;
}

int ProcessCalls::open(const std::string &path) {
    return int(process_.open(path, sim::kO_RDWR));
}

int ProcessCalls::close(int fd) {
    return int(process_.close(fd));
}

long ProcessCalls::read(int fd, void *to, std::size_t count) {
    if (count > UINT32_MAX)
        return -EINVAL;
    std::uint32_t user = buffer(count);
    long r = process_.read(fd, user, std::uint32_t(count));
    if (r > 0)
        process_.memory().peek(user, to, std::size_t(r));
    return r;
}

long ProcessCalls::write(int fd, const void *from, std::size_t count) {
    if (count > UINT32_MAX)
        return -EINVAL;
    std::uint32_t user = buffer(count);
    process_.memory().poke(user, from, count);
    return process_.write(fd, user, std::uint32_t(count));
}

long ProcessCalls::ioctl(int fd, unsigned command, const mivo_motor_args &args, void *result,
                         std::size_t result_bytes) {
    if (result_bytes > kArgsPage - kResultOffset)
        return -EINVAL;
    mivo_motor_args block = args;
    std::uint32_t result_address = args_ + kResultOffset;
    if (result_bytes != 0) {
        // The driver finds the result through word[0], which replaces the caller's value in the
        // copy. The result goes in as well as out, so after a call that leaves it untouched the
        // caller gets its own bytes back.
        block.word[0] = result_address;
        process_.memory().poke(result_address, result, result_bytes);
    }
    process_.memory().poke(args_, &block, sizeof block);
    long r = process_.ioctl(fd, command, args_);
    if (result_bytes != 0)
        process_.memory().peek(result_address, result, result_bytes);
    return r;
}

} // namespace mivo::host
