// The 32-bit address space of one simulated process: pages with permissions.
//
// Address 0 is never mapped. The kernel's user copies go through copy_to() and
// copy_from(), which stop at the first byte that is unmapped or lacks the
// permission and report how many bytes were not copied. Any address at or above
// 2^32 faults, so a 32-bit word sign-extended to a 64-bit pointer is caught.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace sim {

class UserMemory {
  public:
    static constexpr std::uint32_t kPageSize = 4096;
    enum Prot : unsigned { None = 0, Read = 1, Write = 2, ReadWrite = 3 };

    // Maps whole pages covering [address, address + length), zero-filled.
    void map(std::uint32_t address, std::uint32_t length, unsigned prot);
    void unmap(std::uint32_t address, std::uint32_t length);
    void protect(std::uint32_t address, std::uint32_t length, unsigned prot);
    // Maps a fresh range (with an unmapped guard page after it) and returns its
    // address: the process's malloc.
    std::uint32_t allocate(std::uint32_t length, unsigned prot = ReadWrite);
    bool mapped(std::uint64_t address, unsigned need) const;

    // Kernel side: the user copies. Both return the number of bytes NOT copied.
    std::size_t copy_to(std::uint64_t address, const void *from, std::size_t n);
    std::size_t copy_from(void *to, std::uint64_t address, std::size_t n) const;

    // Process side: the program's own loads and stores. They need mapped pages
    // (writes ignore the write permission, as a program's own setup would) and
    // throw std::out_of_range otherwise.
    void poke(std::uint32_t address, const void *from, std::size_t n);
    void peek(std::uint32_t address, void *to, std::size_t n) const;
    template <typename T> void store(std::uint32_t address, T value) { poke(address, &value, sizeof value); }
    template <typename T> T load(std::uint32_t address) const {
        T value;
        peek(address, &value, sizeof value);
        return value;
    }
    std::vector<std::uint8_t> bytes(std::uint32_t address, std::size_t n) const;

  private:
    struct Page {
        std::unique_ptr<std::array<std::uint8_t, kPageSize>> data;
        unsigned prot;
    };
    const Page *page(std::uint64_t address) const;
    template <typename Visit>
    std::size_t walk(std::uint64_t address, std::size_t n, unsigned need, Visit visit) const;

    std::map<std::uint32_t, Page> pages_; // by page number
    std::uint32_t next_free_ = 0x10000000;
};

} // namespace sim
