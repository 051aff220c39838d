// The config program's way to the hardware: /dev/mem, its mappings, register
// accesses and sleeping. This is the one header whose implementation differs
// between the builds: on the board (board/regaccess.cpp) the real system calls
// and volatile accesses of the mapping; on the host
// (tools/bringup/regaccess_host.cpp) the simulated board's bus and clock, never
// the host's /dev/mem.
#pragma once

#include <cstddef>
#include <cstdint>

namespace regaccess {

// As open(2): a descriptor, or -1 with errno set.
int Open(const char *path, int flags);

// As mmap(2) of length bytes of fd at file offset phys, at an address of the
// system's choosing: the mapping, or nullptr with errno set.
void *Map(std::size_t length, int prot, int flags, int fd, std::uint32_t phys);

// As close(2).
int Close(int fd);

// As usleep(3).
void Usleep(unsigned microseconds);

// One 32-bit access at a byte offset of a mapping, never cached or merged.
std::uint32_t Read32(void *base, std::uint32_t offset);
void Write32(void *base, std::uint32_t offset, std::uint32_t value);

} // namespace regaccess
