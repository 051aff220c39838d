// The board's system calls. Built on the host too, so that it stays compiled,
// but only the board's 32-bit build can hand its result addresses to the module.
#include "mivo/axis.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace mivo {

namespace {

long result_of(long r) {
    return r < 0 ? -long(errno) : r;
}

} // namespace

int PosixSystemCalls::open(const std::string &path) {
    return int(result_of(::open(path.c_str(), O_RDWR)));
}

int PosixSystemCalls::close(int fd) {
    return int(result_of(::close(fd)));
}

long PosixSystemCalls::read(int fd, void *buffer, std::size_t count) {
    return result_of(long(::read(fd, buffer, count)));
}

long PosixSystemCalls::write(int fd, const void *buffer, std::size_t count) {
    return result_of(long(::write(fd, buffer, count)));
}

long PosixSystemCalls::ioctl(int fd, unsigned command, const mivo_motor_args &args, void *result,
                             std::size_t result_bytes) {
    mivo_motor_args block = args;
    if (result_bytes != 0) {
        std::uintptr_t address = reinterpret_cast<std::uintptr_t>(result);
        if (address > UINT32_MAX)
            return -EFAULT;
        block.word[0] = unsigned(address);
    }
    return result_of(::ioctl(fd, (unsigned long)command, &block));
}

} // namespace mivo
