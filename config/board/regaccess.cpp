// Register access on the board: the real /dev/mem and volatile accesses.

// The SoC's blocks lie above 2 GiB: file offsets must not be a signed 32-bit type.
#define _FILE_OFFSET_BITS 64

#include "regaccess.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

namespace regaccess {

namespace {
volatile std::uint32_t *At(void *base, std::uint32_t offset) {
    return reinterpret_cast<volatile std::uint32_t *>(static_cast<unsigned char *>(base) + offset);
}
} // namespace

int Open(const char *path, int flags) {
    return ::open(path, flags);
}

void *Map(std::size_t length, int prot, int flags, int fd, std::uint32_t phys) {
    void *mapping = ::mmap(nullptr, length, prot, flags, fd, off_t(phys));
    return mapping == MAP_FAILED ? nullptr : mapping;
}

int Close(int fd) {
    return ::close(fd);
}

void Usleep(unsigned microseconds) {
    ::usleep(microseconds);
}

std::uint32_t Read32(void *base, std::uint32_t offset) {
    return *At(base, offset);
}

void Write32(void *base, std::uint32_t offset, std::uint32_t value) {
    *At(base, offset) = value;
}

} // namespace regaccess
