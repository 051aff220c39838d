/*
 * Keeps a sparse table from page number to a heap block of 4096 bytes with its permission bits.
 * The mapping calls edit that table one page at a time, while the copying calls look up each page
 * through page() and move one chunk per page, because neighbouring pages have unrelated blocks.
 * copy_to and copy_from test the permission and return what is left over; poke and peek test only
 * that the page exists and throw. Bytes moved before such a stop stay moved.
 */
#include "user_memory.h"

#include <stdexcept>

namespace sim {

namespace {
// One past the last address, held in 64 bits because 2^32 does not fit in 32.
constexpr std::uint64_t kLimit = std::uint64_t(1) << 32;

std::uint32_t first_page(std::uint32_t address) {
    return address / UserMemory::kPageSize;
}
// Exclusive end, rounded up. The sum is taken in 64 bits so that a range reaching 2^32 does not
// wrap to page 0. Address 0x1FFF with length 2 gives 3, so pages 1 and 2 are covered.
std::uint64_t end_page(std::uint32_t address, std::uint32_t length) {
    return (std::uint64_t(address) + length + UserMemory::kPageSize - 1) / UserMemory::kPageSize;
}
} // namespace

void UserMemory::map(std::uint32_t address, std::uint32_t length, unsigned prot) {
    for (std::uint64_t p = first_page(address); p < end_page(address, length); ++p) {
        // Only the first page of a range can be page 0, so this throws before anything has been
        // changed.
        if (p == 0)
            throw std::invalid_argument("page 0 is never mapped");
        Page &page = pages_[std::uint32_t(p)];
        // A page that is already mapped gets a new block here, so its old contents are lost.
        page.data = std::make_unique<std::array<std::uint8_t, kPageSize>>();
        page.prot = prot;
    }
}

void UserMemory::unmap(std::uint32_t address, std::uint32_t length) {
    for (std::uint64_t p = first_page(address); p < end_page(address, length); ++p)
        pages_.erase(std::uint32_t(p));
}

void UserMemory::protect(std::uint32_t address, std::uint32_t length, unsigned prot) {
    for (std::uint64_t p = first_page(address); p < end_page(address, length); ++p) {
        auto it = pages_.find(std::uint32_t(p));
        // Pages before the hole have already taken the new permission when this throws.
        if (it == pages_.end())
            throw std::out_of_range("protect of an unmapped page");
        it->second.prot = prot;
    }
}

std::uint32_t UserMemory::allocate(std::uint32_t length, unsigned prot) {
    // A length of 0 takes a page too, so each call advances next_free_. A length of 4097 takes 2
    // pages and moves next_free_ by 3.
    std::uint32_t pages = std::uint32_t(end_page(0, length ? length : 1));
    std::uint32_t address = next_free_;
    map(address, pages * kPageSize, prot);
    next_free_ += (pages + 1) * kPageSize; // one unmapped guard page behind
    return address;
}

const UserMemory::Page *UserMemory::page(std::uint64_t address) const {
    // Tested before the page number is narrowed to 32 bits, where an address of 2^44 or more could
    // alias a low page.
    if (address >= kLimit)
        return nullptr;
    auto it = pages_.find(std::uint32_t(address / kPageSize));
    return it == pages_.end() ? nullptr : &it->second;
}

UserMemory::Page *UserMemory::page(std::uint64_t address) {
    return const_cast<Page *>(static_cast<const UserMemory *>(this)->page(address));
}

bool UserMemory::mapped(std::uint64_t address, unsigned need) const {
    const Page *p = page(address);
    // All bits in need must be set; with None this only asks whether the page exists.
    return p && (p->prot & need) == need;
}

std::size_t UserMemory::copy_to(std::uint64_t address, const void *from, std::size_t n) {
    auto src = static_cast<const std::uint8_t *>(from);
    while (n > 0) {
        Page *p = page(address);
        if (!p || !(p->prot & Write))
            return n;
        std::size_t offset = address % kPageSize;
        // A chunk ends at the page boundary: 5 bytes at 0x1FFE go as 2, then 3 from the start of
        // the next page.
        std::size_t chunk = std::min<std::size_t>(n, kPageSize - offset);
        std::memcpy(p->data->data() + offset, src, chunk);
        src += chunk;
        address += chunk;
        n -= chunk;
    }
    return 0;
}

std::size_t UserMemory::copy_from(void *to, std::uint64_t address, std::size_t n) const {
    auto dst = static_cast<std::uint8_t *>(to);
    while (n > 0) {
        const Page *p = page(address);
        if (!p || !(p->prot & Read))
            return n;
        std::size_t offset = address % kPageSize;
        std::size_t chunk = std::min<std::size_t>(n, kPageSize - offset);
        std::memcpy(dst, p->data->data() + offset, chunk);
        dst += chunk;
        address += chunk;
        n -= chunk;
    }
    return 0;
}

void UserMemory::poke(std::uint32_t address, const void *from, std::size_t n) {
    auto src = static_cast<const std::uint8_t *>(from);
    // A 64-bit cursor lets a range that runs past 0xFFFFFFFF reach 2^32 and throw instead of
    // wrapping to address 0.
    std::uint64_t at = address;
    while (n > 0) {
        Page *p = page(at);
        if (!p)
            throw std::out_of_range("store to unmapped user address");
        std::size_t offset = at % kPageSize;
        std::size_t chunk = std::min<std::size_t>(n, kPageSize - offset);
        std::memcpy(p->data->data() + offset, src, chunk);
        src += chunk;
        at += chunk;
        n -= chunk;
    }
}

void UserMemory::peek(std::uint32_t address, void *to, std::size_t n) const {
    auto dst = static_cast<std::uint8_t *>(to);
    std::uint64_t at = address;
    while (n > 0) {
        const Page *p = page(at);
        if (!p)
            throw std::out_of_range("load from unmapped user address");
        std::size_t offset = at % kPageSize;
        std::size_t chunk = std::min<std::size_t>(n, kPageSize - offset);
        std::memcpy(dst, p->data->data() + offset, chunk);
        dst += chunk;
        at += chunk;
        n -= chunk;
    }
}

std::vector<std::uint8_t> UserMemory::bytes(std::uint32_t address, std::size_t n) const {
    std::vector<std::uint8_t> out(n);
    peek(address, out.data(), n);
    return out;
}

} // namespace sim
