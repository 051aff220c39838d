#include "user_memory.h"

#include <stdexcept>

namespace sim {

namespace {
// One past the last address, held in 64 bits because 2^32 does not fit in 32.
constexpr std::uint64_t kLimit = std::uint64_t(1) << 32;

std::uint32_t first_page(std::uint32_t address) {
    return address / UserMemory::kPageSize;
}
std::uint64_t end_page(std::uint32_t address, std::uint32_t length) {
    return (std::uint64_t(address) + length + UserMemory::kPageSize - 1) / UserMemory::kPageSize;
}

// What the walk below does with each page's part: fill it from a buffer, or
// copy it out into one.
auto bytes_from(const void *from) {
    return [src = static_cast<const std::uint8_t *>(from)](std::uint8_t *bytes, std::size_t done,
                                                           std::size_t chunk) {
        std::memcpy(bytes, src + done, chunk);
    };
}
auto bytes_to(void *to) {
    return
        [dst = static_cast<std::uint8_t *>(to)](const std::uint8_t *bytes, std::size_t done,
                                                std::size_t chunk) { std::memcpy(dst + done, bytes, chunk); };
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

bool UserMemory::mapped(std::uint64_t address, unsigned need) const {
    const Page *p = page(address);
    // All bits in need must be set; with None this only asks whether the page exists.
    return p && (p->prot & need) == need;
}

// The one walk of the user copies and the program's loads and stores: the
// pages of [address, address + n) in order, as long as each is mapped with
// the permissions need, each part handed to visit(bytes, offset in the copy,
// length). The bytes are writable (only the non-const callers write). Returns
// the number of bytes it did not reach.
template <typename Visit>
std::size_t UserMemory::walk(std::uint64_t address, std::size_t n, unsigned need, Visit visit) const {
    std::size_t done = 0;
    while (done < n) {
        const Page *p = page(address + done);
        if (!p || (p->prot & need) != need)
            return n - done;
        std::size_t offset = (address + done) % kPageSize;
        std::size_t chunk = std::min<std::size_t>(n - done, kPageSize - offset);
        visit(p->data->data() + offset, done, chunk);
        done += chunk;
    }
    return 0;
}

std::size_t UserMemory::copy_to(std::uint64_t address, const void *from, std::size_t n) {
    return walk(address, n, Write, bytes_from(from));
}

std::size_t UserMemory::copy_from(void *to, std::uint64_t address, std::size_t n) const {
    return walk(address, n, Read, bytes_to(to));
}

void UserMemory::poke(std::uint32_t address, const void *from, std::size_t n) {
    if (walk(address, n, None, bytes_from(from)))
        throw std::out_of_range("store to unmapped user address");
}

void UserMemory::peek(std::uint32_t address, void *to, std::size_t n) const {
    if (walk(address, n, None, bytes_to(to)))
        throw std::out_of_range("load from unmapped user address");
}

std::vector<std::uint8_t> UserMemory::bytes(std::uint32_t address, std::size_t n) const {
    std::vector<std::uint8_t> out(n);
    peek(address, out.data(), n);
    return out;
}

} // namespace sim
