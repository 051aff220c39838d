// I/O resources and mappings: the claims of physical ranges, ioremap's
// cookies, the accessors that turn a cookie into bus accesses, and the windows
// of plain words that the modules' inlined accesses take.
#include "kernel/runtime/kernel_state.h"

#include <algorithm>
#include <cstdio>
#include <sys/mman.h>

namespace sim {

namespace {

// ioremap cookies lie in a reserved, inaccessible host range: a direct
// dereference faults at once, and only the accessors turn them into bus cycles.
// Each mapping has a slot of its own in the range, so that an access finds its
// mapping from the address alone.
constexpr std::size_t kSlotSize = 1 << 20;
constexpr std::size_t kSlots = IoMemory::kSlots;

std::uintptr_t reserve_cookie_range() {
    void *p =
        mmap(nullptr, kSlotSize * kSlots, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        fatal("cannot reserve the I/O cookie range");
    return reinterpret_cast<std::uintptr_t>(p);
}

// Reserved when the library loads, so that the accessors read a plain constant.
const std::uintptr_t cookie_range = reserve_cookie_range();

std::uintptr_t cookie_base() {
    return cookie_range;
}

[[noreturn, gnu::noinline, gnu::cold]] void bad_io_address(const volatile void *addr, const char *accessor,
                                                           bool misaligned) {
    if (misaligned)
        fatal("%s of misaligned I/O address %p", accessor, addr);
    fatal("%s of I/O address %p, which no live ioremap covers", accessor, addr);
}

// Every register access of a module passes here: kept to a slot lookup.
inline PhysAddr io_address(KernelState &s, const volatile void *addr, Width width, const char *accessor) {
    auto a = reinterpret_cast<std::uintptr_t>(addr);
    std::uintptr_t offset = a - cookie_base(); // an address below the range wraps far above it
    if (offset < kSlotSize * kSlots) {
        const Mapping &m = s.io.mappings[offset / kSlotSize];
        // Below the cookie wraps far above the slot; a free slot has size 0.
        std::uintptr_t inside = a - m.cookie;
        if (inside < kSlotSize && inside + unsigned(width) <= m.size) {
            if (a & (unsigned(width) - 1)) [[unlikely]] // widths are powers of two
                bad_io_address(addr, accessor, true);
            return PhysAddr(m.phys + inside);
        }
    }
    bad_io_address(addr, accessor, false);
}

std::uint32_t io_read(const volatile void *addr, Width width, const char *accessor) {
    KernelState &s = kstate();
    PhysAddr phys = io_address(s, addr, width, accessor);
    std::uint32_t value = s.bus.read(phys, width);
    s.interrupt_point();
    return value;
}

void io_write(std::uint32_t value, volatile void *addr, Width width, const char *accessor) {
    KernelState &s = kstate();
    PhysAddr phys = io_address(s, addr, width, accessor);
    s.bus.write(phys, width, value);
    s.interrupt_point();
}

unsigned char no_flag; // for plain words that clear no device flag

} // namespace

static_assert(sizeof(Clock::Words) == sizeof(k::__sim_io_clock) &&
              offsetof(Clock::Words, now) == offsetof(k::__sim_io_clock, now) &&
              offsetof(Clock::Words, next_due) == offsetof(k::__sim_io_clock, next_due));

// The two newest live mappings with plain words become the inlined reads'
// windows, the newest first (a driver reads most what it has just mapped), and
// likewise the two newest with plain stores the inlined writes'.
void KernelState::resolve_plain_windows() {
    struct Candidate {
        const Mapping *mapping;
        PlainRead plain;
        PlainWrite stores;
    };
    std::vector<Candidate> reads, writes;
    for (const Mapping &m : io.mappings) {
        if (m.size == 0)
            continue;
        PlainRead plain = bus.plain_read(PhysAddr(m.phys), std::uint32_t(m.size));
        if (plain.bytes != 0)
            reads.push_back({&m, plain, {}});
        PlainWrite stores = bus.plain_write(PhysAddr(m.phys), std::uint32_t(m.size));
        if (stores.stores.bytes != 0)
            writes.push_back({&m, {}, stores});
    }
    auto newest_first = [](const Candidate &a, const Candidate &b) {
        return a.mapping->serial > b.mapping->serial;
    };
    std::sort(reads.begin(), reads.end(), newest_first);
    std::sort(writes.begin(), writes.end(), newest_first);
    for (std::size_t i = 0; i < io.plain_words.size(); ++i) {
        k::__sim_io_window &w = k::__sim_io.window[i];
        w = {{0, 0, 0}, nullptr, &no_flag};
        io.plain_words[i] = 0;
        if (i < reads.size()) {
            const Mapping &m = *reads[i].mapping;
            const PlainRead &plain = reads[i].plain;
            w.span.first = m.cookie + (plain.first - m.phys);
            w.word = plain.words;
            if (plain.cleared_by_read)
                w.cleared_by_read = reinterpret_cast<unsigned char *>(plain.cleared_by_read);
            w.span.cost = static_cast<unsigned long>(plain.cost);
            io.plain_words[i] = plain.bytes / 2;
        }
        k::__sim_io_stores &st = k::__sim_io.stores[i];
        st = {{0, 0, 0}, nullptr, nullptr};
        io.plain_stores[i] = 0;
        if (i < writes.size()) {
            const Mapping &m = *writes[i].mapping;
            const PlainWrite &plain = writes[i].stores;
            st.span.first = m.cookie + (plain.stores.first - m.phys);
            st.store = plain.stores.store;
            st.device = plain.stores.device;
            st.span.cost = static_cast<unsigned long>(plain.cost);
            io.plain_stores[i] = plain.stores.bytes / 2;
        }
    }
    follow_irq_state();
    io.open_windows(k::__sim_io.open);
}

bool Kernel::claim_region(unsigned long start, unsigned long length, const std::string &name) {
    for (const Claim &c : s_->io.claims) {
        if (start <= c.resource.end && c.resource.start <= start + length - 1)
            return false;
    }
    Claim &c = s_->io.claims.emplace_back();
    c.name = name;
    c.resource.name = c.name.c_str();
    c.resource.start = start;
    c.resource.end = start + length - 1;
    c.resource.flags = IORESOURCE_BUSY | IORESOURCE_MEM;
    return true;
}

void Kernel::release_region(unsigned long start, unsigned long length) {
    s_->io.claims.remove_if(
        [&](const Claim &c) { return c.resource.start == start && c.resource.end == start + length - 1; });
}

std::vector<std::string> Kernel::claimed_regions() const {
    std::vector<std::string> out;
    for (const Claim &c : s_->io.claims) {
        char range[64];
        std::snprintf(range, sizeof range, " %08lx-%08lx", c.resource.start, c.resource.end);
        out.push_back(c.name + range);
    }
    return out;
}

std::size_t Kernel::mappings() const {
    return s_->io.live_mappings;
}

} // namespace sim

namespace k {
extern "C" {

struct resource iomem_resource = {"PCI mem", 0, ~0UL, IORESOURCE_MEM, nullptr, nullptr, nullptr};

struct resource *__request_region(struct resource *parent, unsigned long start, unsigned long n,
                                  const char *name) {
    if (parent != &iomem_resource)
        sim::fatal("__request_region on a resource tree other than iomem_resource");
    sim::KernelState &s = sim::kstate();
    s.interrupt_point();
    if (s.faults.fail_now(sim::KernelFault::RequestRegion))
        return nullptr;
    if (n == 0 || !s.kernel.claim_region(start, n, name ? name : ""))
        return nullptr;
    sim::Claim &claim = s.io.claims.back();
    claim.resource.parent = parent;
    return &claim.resource;
}

void __release_region(struct resource *parent, unsigned long start, unsigned long n) {
    (void)parent;
    sim::KernelState &s = sim::kstate();
    std::size_t before = s.io.claims.size();
    s.kernel.release_region(start, n);
    if (s.io.claims.size() == before)
        printk("<3>Trying to free nonexistent resource <%08lx-%08lx>\n", start, start + n - 1);
    s.interrupt_point();
}

void *__ioremap(unsigned long phys_addr, size_t size, unsigned long flags) {
    (void)flags;
    sim::KernelState &s = sim::kstate();
    s.interrupt_point();
    if (s.faults.fail_now(sim::KernelFault::Ioremap))
        return nullptr;
    std::size_t offset = phys_addr & 0xfff;
    if (size == 0 || offset + size > sim::kSlotSize)
        return nullptr;
    std::size_t slot = 0;
    while (slot < sim::kSlots && s.io.mappings[slot].size != 0)
        ++slot;
    if (slot == sim::kSlots)
        return nullptr;
    std::uintptr_t cookie = sim::cookie_base() + slot * sim::kSlotSize + offset;
    s.io.mappings[slot] = {phys_addr, size, cookie, s.faults.of(sim::KernelFault::Ioremap).calls};
    ++s.io.live_mappings;
    s.resolve_plain_windows();
    return reinterpret_cast<void *>(cookie);
}

void __iounmap(void *addr) {
    sim::KernelState &s = sim::kstate();
    auto a = reinterpret_cast<std::uintptr_t>(addr);
    for (sim::Mapping &m : s.io.mappings) {
        if (m.size != 0 && m.cookie == a) {
            m = {};
            --s.io.live_mappings;
            s.resolve_plain_windows();
            s.interrupt_point();
            return;
        }
    }
    sim::fatal("iounmap(%p) of an address that ioremap did not give", addr);
}

u16 __raw_readw(const volatile void *addr) {
    return u16(sim::io_read(addr, sim::Width::Half, "readw"));
}
u32 __raw_readl(const volatile void *addr) {
    return sim::io_read(addr, sim::Width::Word, "readl");
}
void __raw_writew(u16 value, volatile void *addr) {
    sim::io_write(value, addr, sim::Width::Half, "writew");
}
void __raw_writel(u32 value, volatile void *addr) {
    sim::io_write(value, addr, sim::Width::Word, "writel");
}

// The inlined accesses' full way: the same accesses.
__sim_u16 __sim_io_readw(const volatile void *addr) {
    return u16(sim::io_read(addr, sim::Width::Half, "readw"));
}
void __sim_io_writew(__sim_u16 value, volatile void *addr) {
    sim::io_write(value, addr, sim::Width::Half, "writew");
}

} // extern "C"
} // namespace k
