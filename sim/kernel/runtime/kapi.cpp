// The C entry points that modules call: the kernel's interface as the module
// headers declare it. Each runs on the one CPU in the caller's context; the
// ones that 2.6 would run with interrupts enabled are interrupt points.
#include "kernel/runtime/kernel_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

using sim::fatal;
using sim::kstate;

namespace {

void interrupt_point() {
    sim::Kernel::instance().interrupt_point();
}

// ioremap cookies lie in a reserved, inaccessible host range: a direct
// dereference faults at once, and only the accessors turn them into bus cycles.
// Each mapping has a slot of its own in the range, so that an access finds its
// mapping from the address alone.
constexpr std::size_t kSlotSize = 1 << 20;
constexpr std::size_t kSlots = sim::KernelState::kIoSlots;

std::uintptr_t reserve_cookie_range() {
    // PROT_NONE with MAP_NORESERVE takes address space only, so no memory stands behind the slots
    // and their addresses serve purely as numbers to look up.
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

// Kept out of line and cold so that the accessors' common path stays small. The accessor's name is
// passed along just for the message.
[[noreturn, gnu::noinline, gnu::cold]] void bad_io_address(const volatile void *addr, const char *accessor,
                                                           bool misaligned) {
    if (misaligned)
        fatal("%s of misaligned I/O address %p", accessor, addr);
    fatal("%s of I/O address %p, which no live ioremap covers", accessor, addr);
}

// Every register access of a module passes here: kept to a slot lookup.
inline sim::PhysAddr io_address(sim::KernelState &s, const volatile void *addr, sim::Width width,
                                const char *accessor) {
    auto a = reinterpret_cast<std::uintptr_t>(addr);
    std::uintptr_t offset = a - cookie_base(); // an address below the range wraps far above it
    if (offset < kSlotSize * kSlots) {
        const sim::Mapping &m = s.mappings[offset / kSlotSize];
        // Below the cookie wraps far above the slot; a free slot has size 0.
        std::uintptr_t inside = a - m.cookie;
        // The first test is needed for the second: for an address 2 below the cookie, inside is
        // close to the maximum and adding a width of 4 wraps to 2, which would pass as within the
        // size. Example: with size 0x10 a word at inside 0xc ends at 0x10 and is accepted, while a
        // word at 0xe is refused as not covered.
        if (inside < kSlotSize && inside + unsigned(width) <= m.size) {
            // Testing the host address is as good as testing the physical one: the range starts on
            // a page boundary, slots are 1 MiB apart and the cookie keeps the low 12 bits of
            // phys_addr.
            if (a & (unsigned(width) - 1)) [[unlikely]] // widths are powers of two
                bad_io_address(addr, accessor, true);
            return sim::PhysAddr(m.phys + inside);
        }
    }
    bad_io_address(addr, accessor, false);
}

std::uint32_t io_read(const volatile void *addr, sim::Width width, const char *accessor) {
    sim::KernelState &s = kstate();
    sim::PhysAddr phys = io_address(s, addr, width, accessor);
    // The value is taken before the interrupt point, so a handler that runs there cannot change
    // what this read returns.
    std::uint32_t value = s.bus.read(phys, width);
    s.interrupt_point();
    return value;
}

void io_write(std::uint32_t value, volatile void *addr, sim::Width width, const char *accessor) {
    sim::KernelState &s = kstate();
    sim::PhysAddr phys = io_address(s, addr, width, accessor);
    // The bus write comes before the interrupt point, so a handler that runs there already finds
    // the device as the write left it.
    s.bus.write(phys, width, value);
    s.interrupt_point();
}

// What may sleep on the board (a user copy that meets a page fault, an
// allocation that waits for memory): never in interrupt context, never with
// the CPU's interrupts off (a source disabled at its controller is no such
// thing). In the sleeping mode another ready process runs here.
void might_sleep(const char *what) {
    // Both checks run whether or not sleeping_calls is set, so a wrong call stops the run even
    // where no switch would follow. The switch itself also needs a current process and a non-empty
    // run queue.
    sim::KernelState &s = kstate();
    if (s.irq_depth() > 0)
        fatal("sleeping function %s called in interrupt context", what);
    if (!s.irqs_enabled())
        fatal("sleeping function %s called with the CPU's interrupts off", what);
    if (s.sleeping_calls && s.current && !s.runqueue.empty())
        s.schedule();
}

// Returns the process that is current at the time of the call. After a might_sleep, which may
// switch processes, it has to be called afresh rather than before it.
sim::ProcessState &process_context(const char *what) {
    sim::KernelState &s = kstate();
    if (s.irq_depth() > 0)
        fatal("%s called in interrupt context", what);
    if (!s.current)
        fatal("%s called without a process context", what);
    return *s.current;
}

// Links entry between the last element and the head of a circular list. The old tail is reached
// through head->prev, so that pointer must be overwritten last. On an empty list head->prev is
// head itself, and the same four lines work.
void list_add_tail(k::list_head *entry, k::list_head *head) {
    entry->prev = head->prev;
    entry->next = head;
    head->prev->next = entry;
    head->prev = entry;
}

void list_del_init(k::list_head *entry) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    // An entry that points to itself is the mark of being on no queue. prepare_to_wait and
    // finish_wait test for it, and unlinking such an entry again does no harm.
    entry->next = entry->prev = entry;
}

} // namespace

namespace k {
extern "C" {

// --- the log, memory and strings ---------------------------------------------------

int printk(const char *fmt, ...) {
    char text[1024];
    std::va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    kstate().log_text(text);
    // vsnprintf returns the length the full text would have had, so the result is capped to what
    // fits: a message of 1500 characters is logged and reported as 1023.
    return n < 0 ? 0 : std::min(n, int(sizeof text) - 1);
}

void *kmalloc(size_t size, gfp_t flags) {
    sim::KernelState &s = kstate();
    // GFP_KERNEL is compared as a whole mask, so flags that share only some of its bits do not
    // count as an allocation that may sleep. The check comes before the injected failure, so a
    // call from the wrong context is caught even when the allocation is made to fail.
    if ((flags & GFP_KERNEL) == GFP_KERNEL)
        might_sleep("kmalloc(GFP_KERNEL)");
    interrupt_point();
    if (s.fault_now(sim::KernelFault::Kmalloc))
        return nullptr;
    // A request for 0 bytes still gets a block of its own, which can be recorded and freed; it is
    // entered with size 0.
    void *block = std::malloc(size ? size : 1);
    if (!block)
        return nullptr;
    std::memset(block, 0xa5, size); // kmalloc does not clear: make stale bytes visible
    // The record is what makes the pointer acceptable to kfree, and its size is what kfree takes
    // off kmalloc_bytes again.
    s.blocks[block] = size;
    s.kmalloc_bytes += size;
    return block;
}

void kfree(const void *block) {
    if (!block)
        return;
    sim::KernelState &s = kstate();
    auto it = s.blocks.find(block);
    if (it == s.blocks.end())
        fatal("kfree(%p) of a block that kmalloc did not give, or freed twice", block);
    // The size must be read before the erase, which ends the life of the entry that the iterator
    // refers to.
    s.kmalloc_bytes -= it->second;
    s.blocks.erase(it);
    std::free(const_cast<void *>(block));
    interrupt_point();
}

// The instrumented build copies word by word, as the board's memcpy does, with
// an interrupt point and a noted access at each word; otherwise a copy is one
// interrupt point.
static void copy_words(char *to, const char *from, int fill, size_t n, const void *code, bool backwards) {
    // A null from means fill: each piece is set to the fill byte and only the write is noted. code
    // is the address that the accesses are attributed to.
    sim::KernelState &s = kstate();
    // The loop below makes no interrupt point for an empty copy, so it is made here.
    if (n == 0)
        interrupt_point();
    for (size_t done = 0; done < n;) {
        // For n = 10 the pieces are 4, 4 and 2 bytes long. Forwards they start at 0, 4 and 8,
        // backwards at 6, 2 and 0, so the short piece is done last either way.
        size_t piece = std::min<size_t>(4, n - done);
        size_t at = backwards ? n - done - piece : done;
        s.at_access = done > 0; // the first word's point is the copy's own
        s.interrupt_point();
        s.at_access = false;
        if (from)
            s.note_access(from + at, piece, false, code);
        s.note_access(to + at, piece, true, code);
        // memmove, because source and destination may be less than a piece apart and then overlap
        // within it.
        if (from)
            std::memmove(to + at, from + at, piece);
        else
            std::memset(to + at, fill, piece);
        done += piece;
    }
}

void *sim_kernel_memcpy(void *to, const void *from, size_t n) {
    if (sim::Kernel::instrumented_modules()) {
        // The return address is taken here and not in copy_words, where it would point into this
        // function instead of at its caller.
        copy_words(static_cast<char *>(to), static_cast<const char *>(from), 0, n,
                   __builtin_return_address(0), false);
        return to;
    }
    interrupt_point();
    return std::memcpy(to, from, n);
}

void *sim_kernel_memset(void *s, int c, size_t n) {
    if (sim::Kernel::instrumented_modules()) {
        copy_words(static_cast<char *>(s), nullptr, c, n, __builtin_return_address(0), false);
        return s;
    }
    interrupt_point();
    return std::memset(s, c, n);
}

void *sim_kernel_memmove(void *to, const void *from, size_t n) {
    if (sim::Kernel::instrumented_modules()) {
        // When the destination lies above the source the copy runs from the end. With to = from +
        // 4, a forward copy would overwrite bytes 4 to 7 of the source before reading them.
        copy_words(static_cast<char *>(to), static_cast<const char *>(from), 0, n,
                   __builtin_return_address(0), to > from);
        return to;
    }
    interrupt_point();
    return std::memmove(to, from, n);
}

// Unlike the copies, the comparison makes no interrupt point and notes no access, in the
// instrumented build too.
int sim_kernel_memcmp(const void *a, const void *b, size_t n) {
    return std::memcmp(a, b, n);
}
size_t sim_kernel_strlen(const char *s) {
    return std::strlen(s);
}

// --- the CPU's interrupt flag ---------------------------------------------------------

unsigned long __sim_local_irq_save(void) {
    sim::KernelState &s = kstate();
    // The result is the state before the call, so pairs nest: an inner save returns 0 and its
    // restore leaves interrupts off until the outer restore.
    unsigned long flags = s.irqs_enabled();
    s.set_irqs_enabled(false);
    return flags;
}

void __sim_local_irq_restore(unsigned long flags) {
    sim::KernelState &s = kstate();
    // In interrupt context the flag is left as it is, so a handler's restore cannot turn
    // interrupts on. Elsewhere the flag is set before the interrupt point, so that the point sees
    // the restored state.
    if (s.irq_depth() == 0)
        s.set_irqs_enabled(flags != 0);
    interrupt_point();
}

// A kernel with spin lock debugging stops at a lock that spin_lock_init never saw.
void __sim_spin_lock_check(struct __sim_spinlock *lock) {
    if (!lock->__sim_initialised)
        fatal("spin lock at %s used before spin_lock_init",
              sim::code_location(__builtin_return_address(0)).text().c_str());
}

// --- tasks, sleeping, wait queues ------------------------------------------------------

struct task_struct *__sim_get_current(void) {
    // Without a current process the idle task stands in, so callers always get a task whose state
    // they may write, as prepare_to_wait and finish_wait do.
    sim::KernelState &s = kstate();
    return s.current ? &s.current->task : &s.idle_task;
}

int signal_pending(struct task_struct *task) {
    sim::ProcessState *p = kstate().process_of(task);
    return p && p->pending_signals != 0;
}

void schedule(void) {
    kstate().schedule();
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state) {
    // The entry must have been initialised to point to itself. A loop may call this repeatedly
    // without queueing twice, and an entry that __wake_up took off is queued again.
    if (wait->task_list.next == &wait->task_list)
        list_add_tail(&wait->task_list, &q->task_list);
    // The entry is queued and the state set before the interrupt point. A handler that calls
    // __wake_up there finds both, so its wake-up is not lost if the caller tests its condition
    // after this call and before schedule.
    __sim_get_current()->state = state;
    interrupt_point();
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait) {
    (void)q;
    __sim_get_current()->state = TASK_RUNNING;
    // The entry may be off the queue already, as __wake_up unlinks what it wakes; only one still
    // queued is removed.
    if (wait->task_list.next != &wait->task_list)
        list_del_init(&wait->task_list);
    interrupt_point();
}

// Walks the whole queue and wakes each waiter whose task state has a bit in common with mode. The
// exclusive count is ignored, so one call can wake several; waiters that do not match stay queued.
void __wake_up(wait_queue_head_t *q, unsigned int mode, int /* nr_exclusive */) {
    sim::KernelState &s = kstate();
    list_head *pos = q->task_list.next;
    while (pos != &q->task_list) {
        // Read before the entry is unlinked: list_del_init makes pos point to itself, and
        // following it afterwards would never reach the head.
        list_head *next = pos->next;
        wait_queue_t *wait = reinterpret_cast<wait_queue_t *>(reinterpret_cast<char *>(pos) -
                                                              offsetof(wait_queue_t, task_list));
        sim::ProcessState *p = s.process_of(wait->task);
        if (p && (wait->task->state & long(mode))) {
            s.wake(p);
            list_del_init(pos); // the sleeper is off the queue once woken
        }
        pos = next;
    }
    interrupt_point();
}

// --- time ----------------------------------------------------------------------------------

void do_gettimeofday(struct timeval *tv) {
    long seconds, microseconds;
    sim::Kernel::instance().time_of_day(seconds, microseconds);
    tv->tv_sec = seconds;
    tv->tv_usec = microseconds;
}

// --- user copies ------------------------------------------------------------------------

int __sim_access_ok(int type, const void *addr, unsigned long size) {
    (void)type;
    auto a = std::uint64_t(reinterpret_cast<std::uintptr_t>(addr));
    // The first comparison catches a sum that wraps: 0xfffffffffffffff0 + 0x20 gives 0x10, which
    // would pass the second alone. A range that ends exactly at TASK_SIZE is accepted.
    return a + size >= a && a + size <= TASK_SIZE;
}

static unsigned long copy_out(void *to, const void *from, unsigned long n, const void *code) {
    // might_sleep may let another process run, so the current process is looked up only after it
    // returns.
    might_sleep("copy_to_user");
    sim::ProcessState &p = process_context("copy_to_user");
    interrupt_point();
    kstate().note_access(from, n, false, code);
    return p.memory->copy_to(reinterpret_cast<std::uintptr_t>(to), from, n);
}

static unsigned long copy_in(void *to, const void *from, unsigned long n, const void *code) {
    might_sleep("copy_from_user");
    sim::ProcessState &p = process_context("copy_from_user");
    interrupt_point();
    kstate().note_access(to, n, true, code);
    unsigned long left = p.memory->copy_from(to, reinterpret_cast<std::uintptr_t>(from), n);
    // left counts the bytes that could not be copied, and the tail they would have filled is
    // cleared: with n = 16 and left = 6, bytes 10 to 15 become 0. The caller's buffer thus keeps
    // no stale bytes.
    std::memset(static_cast<char *>(to) + (n - left), 0, left);
    return left;
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n) {
    // A refused range copies nothing and reports all n bytes as left. The context checks still
    // run, so a call from interrupt context is fatal whatever the address.
    if (!__sim_access_ok(VERIFY_WRITE, to, n)) {
        might_sleep("copy_to_user");
        process_context("copy_to_user");
        return n;
    }
    return copy_out(to, from, n, __builtin_return_address(0));
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n) {
    if (!__sim_access_ok(VERIFY_READ, from, n)) {
        might_sleep("copy_from_user");
        process_context("copy_from_user");
        // Nothing was copied, so the whole buffer is cleared, just as copy_in clears the part it
        // could not fill.
        std::memset(to, 0, n);
        return n;
    }
    return copy_in(to, from, n, __builtin_return_address(0));
}

// --- physical ranges and mappings ----------------------------------------------------------

struct resource iomem_resource = {"PCI mem", 0, ~0UL, IORESOURCE_MEM, nullptr, nullptr, nullptr};

struct resource *__request_region(struct resource *parent, unsigned long start, unsigned long n,
                                  const char *name) {
    if (parent != &iomem_resource)
        fatal("__request_region on a resource tree other than iomem_resource");
    interrupt_point();
    sim::KernelState &s = kstate();
    // An injected failure, a zero length and an overlap all give the same null result. Zero is
    // refused before claim_region, which computes the end as start + length - 1.
    if (s.fault_now(sim::KernelFault::RequestRegion))
        return nullptr;
    if (n == 0 || !sim::Kernel::instance().claim_region(start, n, name ? name : ""))
        return nullptr;
    // claim_region appends the new claim, so it is the last one as long as nothing else claims a
    // range in between. The caller gets a pointer into the claim itself, valid until the range is
    // released.
    sim::Claim &claim = kstate().claims.back();
    claim.resource.parent = parent;
    return &claim.resource;
}

void __release_region(struct resource *parent, unsigned long start, unsigned long n) {
    (void)parent;
    sim::KernelState &s = kstate();
    // release_region returns nothing, so a changed count is the only sign that it found a claim.
    // It removes a claim only if both start and length match; part of a range cannot be released.
    std::size_t before = s.claims.size();
    sim::Kernel::instance().release_region(start, n);
    if (s.claims.size() == before)
        printk("<3>Trying to free nonexistent resource <%08lx-%08lx>\n", start, start + n - 1);
    interrupt_point();
}

void *__ioremap(unsigned long phys_addr, size_t size, unsigned long flags) {
    (void)flags;
    sim::KernelState &s = kstate();
    interrupt_point();
    if (s.fault_now(sim::KernelFault::Ioremap))
        return nullptr;
    // The cookie keeps the offset within the page, which also counts against the slot: for
    // phys_addr 0x10000300 in slot 3 the cookie is the base + 0x300300, and at most 0xffd00 bytes
    // fit.
    std::size_t offset = phys_addr & 0xfff;
    if (size == 0 || offset + size > kSlotSize)
        return nullptr;
    std::size_t slot = 0;
    // Takes the lowest free slot, so a slot given back by __iounmap is used again. With all slots
    // taken the call fails like an injected failure, with null.
    while (slot < kSlots && s.mappings[slot].size != 0)
        ++slot;
    if (slot == kSlots)
        return nullptr;
    std::uintptr_t cookie = cookie_base() + slot * kSlotSize + offset;
    // The serial is the running count of ioremap calls, so a later mapping has a larger one
    // whatever slot it landed in. resolve_plain_windows sorts by it.
    s.mappings[slot] = {phys_addr, size, cookie, s.count_of(sim::KernelFault::Ioremap).calls};
    ++s.live_mappings;
    s.resolve_plain_windows();
    return reinterpret_cast<void *>(cookie);
}

} // extern "C"
} // namespace k

namespace sim {

// The two structures must agree in size and in the place of both fields; a change to one of them
// alone stops the build here.
static_assert(sizeof(Clock::Words) == sizeof(k::__sim_io_clock) &&
              offsetof(Clock::Words, now) == offsetof(k::__sim_io_clock, now) &&
              offsetof(Clock::Words, next_due) == offsetof(k::__sim_io_clock, next_due));

namespace {
unsigned char no_flag; // for plain words that clear no device flag
}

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
    for (const Mapping &m : mappings) {
        if (m.size == 0)
            continue;
        // The bus is asked about the mapping's whole physical range; 0 bytes means that it has no
        // plain words there. Reads and writes are judged separately, so a mapping can be a
        // candidate for one, both or neither.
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
    for (std::size_t i = 0; i < plain_words.size(); ++i) {
        k::__sim_io_window &w = k::__sim_io.window[i];
        // Each window is reset before it is filled, so one without a candidate keeps nothing of a
        // mapping that is gone. The flag pointer starts at no_flag and so is never null.
        w = {0, 0, nullptr, &no_flag, 0};
        plain_words[i] = 0;
        if (i < reads.size()) {
            const Mapping &m = *reads[i].mapping;
            const PlainRead &plain = reads[i].plain;
            // Turns a physical address into a cookie address: if the mapping starts at 0x1000 and
            // its plain words at 0x1020, the window begins 0x20 above the cookie.
            w.first = m.cookie + (plain.first - m.phys);
            w.word = plain.words;
            if (plain.cleared_by_read)
                w.cleared_by_read = reinterpret_cast<unsigned char *>(plain.cleared_by_read);
            w.cost = static_cast<unsigned long>(plain.cost);
            // Counted in halfwords: 64 plain bytes give 32.
            plain_words[i] = plain.bytes / 2;
        }
        k::__sim_io_stores &st = k::__sim_io.stores[i];
        st = {0, 0, nullptr, nullptr, 0};
        plain_stores[i] = 0;
        if (i < writes.size()) {
            const Mapping &m = *writes[i].mapping;
            const PlainWrite &plain = writes[i].stores;
            st.first = m.cookie + (plain.stores.first - m.phys);
            st.store = plain.stores.store;
            st.device = plain.stores.device;
            st.cost = static_cast<unsigned long>(plain.cost);
            plain_stores[i] = plain.stores.bytes / 2;
        }
    }
    note_irq_state();
    // Has to follow the loop, which has just set the counts and cleared the windows. Passing the
    // present flag opens or closes the new windows to match it.
    open_windows(k::__sim_io.open);
}

} // namespace sim

namespace k {
extern "C" {

void __iounmap(void *addr) {
    sim::KernelState &s = kstate();
    auto a = reinterpret_cast<std::uintptr_t>(addr);
    for (sim::Mapping &m : s.mappings) {
        // Only the exact cookie is accepted, not another address inside the mapping. The size test
        // matters for a null address: a free slot has cookie 0 and would otherwise match it.
        if (m.size != 0 && m.cookie == a) {
            m = {};
            --s.live_mappings;
            // The windows are worked out again before the interrupt point, so a handler that runs
            // there cannot reach the removed mapping through one of them.
            s.resolve_plain_windows();
            interrupt_point();
            return;
        }
    }
    fatal("iounmap(%p) of an address that ioremap did not give", addr);
}

// What the modules' inlined accesses and masking need (asm/io.h), kept by the kernel.
struct __sim_io_fast __sim_io;

void __sim_io_point_work(void) {
    kstate().point_work();
}

void __sim_io_irq_flag_changed(void) {
    kstate().note_irq_state();
}

u16 __raw_readw(const volatile void *addr) {
    return u16(io_read(addr, sim::Width::Half, "readw"));
}
u32 __raw_readl(const volatile void *addr) {
    return io_read(addr, sim::Width::Word, "readl");
}
void __raw_writew(u16 value, volatile void *addr) {
    io_write(value, addr, sim::Width::Half, "writew");
}
void __raw_writel(u32 value, volatile void *addr) {
    io_write(value, addr, sim::Width::Word, "writel");
}

// --- interrupt lines ----------------------------------------------------------------------

int request_irq(unsigned int irq, irqreturn_t (*handler)(int, void *, struct pt_regs *),
                unsigned long irqflags, const char *devname, void *dev_id) {
    sim::KernelState &s = kstate();
    interrupt_point();
    if (irq >= sim::IrqLines::kCount || !handler)
        return -EINVAL;
    if (s.fault_now(sim::KernelFault::RequestIrq))
        return -ENOMEM;
    // A line has a single handler: a second request is refused whatever its irqflags say.
    if (s.irq_requested(irq))
        return -EBUSY;
    s.irqs[irq] = {handler, irqflags, devname ? devname : "", dev_id};
    s.set_irq_requested(irq, true);
    // A new owner starts with the line enabled and both counts at 0, whatever the previous one
    // left behind.
    s.set_irq_disabled(irq, false);
    s.irq_count[irq] = s.irqs_unhandled[irq] = 0;
    return 0;
}

void free_irq(unsigned int irq, void *dev_id) {
    sim::KernelState &s = kstate();
    // dev_id must be the one given to request_irq. On a mismatch the handler stays installed and
    // only a message is logged.
    if (irq >= sim::IrqLines::kCount || !s.irq_requested(irq) || s.irqs[irq].dev_id != dev_id) {
        printk("<3>Trying to free free IRQ%u\n", irq);
        return;
    }
    s.irqs[irq] = {};
    s.set_irq_requested(irq, false);
    interrupt_point();
}

// --- character devices ------------------------------------------------------------------

int register_chrdev_region(dev_t from, unsigned count, const char *name) {
    sim::KernelState &s = kstate();
    interrupt_point();
    if (s.fault_now(sim::KernelFault::ChrdevRegion))
        return -ENOMEM;
    if (count == 0)
        return -EINVAL;
    for (const sim::ChrdevRegion &r : s.chrdev_regions) {
        // Both ranges exclude their end: with 10 to 13 taken, a request from 14 is accepted and
        // one from 13 is refused.
        if (from < r.first + r.count && r.first < from + count)
            return -EBUSY;
    }
    s.chrdev_regions.push_back({from, count, name ? name : ""});
    return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count) {
    sim::KernelState &s = kstate();
    // Only an entry with the same start and count goes; any other call changes nothing and gives
    // no message.
    std::erase_if(s.chrdev_regions,
                  [&](const sim::ChrdevRegion &r) { return r.first == from && r.count == count; });
    interrupt_point();
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops) {
    // This also clears __sim_added, so it must not be called on a device that is still added:
    // cdev_del would then refuse it while the list still points to it.
    std::memset(cdev, 0, sizeof *cdev);
    cdev->ops = fops;
}

int cdev_add(struct cdev *cdev, dev_t dev, unsigned count) {
    sim::KernelState &s = kstate();
    interrupt_point();
    if (s.fault_now(sim::KernelFault::CdevAdd))
        return -ENOMEM;
    if (count == 0 || cdev->__sim_added)
        return -EINVAL;
    for (const struct cdev *c : s.cdevs) {
        if (dev < c->dev + c->count && c->dev < dev + count)
            return -EBUSY;
    }
    cdev->dev = dev;
    cdev->count = count;
    cdev->__sim_added = 1;
    // The list keeps the caller's pointer, not a copy, so the structure must stay in place until
    // cdev_del.
    s.cdevs.push_back(cdev);
    return 0;
}

void cdev_del(struct cdev *cdev) {
    sim::KernelState &s = kstate();
    // 2.6 drops the kobject of whatever it is given: a device never added is a bug
    if (!cdev->__sim_added)
        fatal("cdev_del of a device that cdev_add did not take");
    std::erase(s.cdevs, cdev);
    cdev->__sim_added = 0;
    interrupt_point();
}

struct cdev *__sim_cdev_of(const struct inode *inode) {
    struct cdev *found = nullptr;
    for (struct cdev *c : kstate().cdevs) {
        // The first comparison keeps the difference from going below zero. A device at 100 with
        // count 4 takes 100 to 103. cdev_add refuses overlaps, so at most one entry matches and
        // the loop needs no early exit.
        if (inode->i_rdev >= c->dev && inode->i_rdev - c->dev < c->count)
            found = c;
    }
    return found;
}

// --- asynchronous notification -----------------------------------------------------------

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp) {
    sim::KernelState &s = kstate();
    // fp points to the link that leads to the entry, so unlinking works the same for the first
    // entry and for later ones.
    for (fasync_struct **fp = fapp; *fp; fp = &(*fp)->fa_next) {
        fasync_struct *fa = *fp;
        if (fa->fa_file != filp)
            continue;
        if (on) {
            // A file already on the list only gets its new descriptor. The result 0 says that the
            // list did not change; 1 stands for an entry added or removed.
            fa->fa_fd = fd;
            return 0;
        }
        *fp = fa->fa_next;
        s.fasync_entries.erase(fa); // frees it
        return 1;
    }
    if (!on)
        return 0;
    auto entry = std::make_unique<fasync_struct>();
    entry->magic = 0x4601;
    entry->fa_fd = fd;
    entry->fa_file = filp;
    entry->fa_next = *fapp;
    *fapp = entry.get();
    // fasync_entries takes ownership while the driver's list holds bare pointers, so an entry must
    // be unlinked before it is erased. std::move is only a cast, so entry.get() still yields the
    // pointer here.
    s.fasync_entries.emplace(entry.get(), std::move(entry));
    return 1;
}

void kill_fasync(struct fasync_struct **fp, int sig, int band) {
    // A negative owner is a process group: here every process leads a group
    // of its own (with its threads), so the group -N is process N.
    for (fasync_struct *fa = *fp; fa; fa = fa->fa_next) {
        // An owner of 0 means that nobody asked for the signal; 12 and -12 both reach process 12.
        k::pid_t owner = fa->fa_file->f_owner.pid;
        if (owner != 0)
            sim::Kernel::instance().send_signal(owner > 0 ? owner : -owner, sig, band);
    }
}

// --- module references ------------------------------------------------------------------

int try_module_get(struct module *module) {
    // A null module counts as a success without any record, and module_put ignores null in the
    // same way, so such pairs stay balanced.
    if (!module)
        return 1;
    sim::ModuleRecord *m = kstate().module_of(module);
    if (!m)
        fatal("try_module_get of a module that is not loaded");
    ++m->references;
    return 1;
}

void module_put(struct module *module) {
    if (!module)
        return;
    sim::ModuleRecord *m = kstate().module_of(module);
    // Stopping at 0 keeps the count from going below it, so an extra put shows at the call that
    // makes it.
    if (!m || m->references == 0)
        fatal("module_put without a matching try_module_get");
    --m->references;
}

} // extern "C"
} // namespace k
