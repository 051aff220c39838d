// Register access on the host: /dev/mem windows onto the simulated board's bus.
//
// A window's address is a reserved host range without access rights, so that a
// register touched directly rather than through this layer faults at once.

#include "regaccess.h"

#include "regaccess_host.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace regaccess {

namespace {

constexpr char kDevMem[] = "/dev/mem";
constexpr int kFirstDescriptor = 100; // far from the host's own, to catch mix-ups

// host identifies the window. reserved is the size in whole pages that munmap needs, while length
// is what the caller asked for and bounds the register offsets.
struct Window {
    void *host;
    std::size_t reserved;
    sim::PhysAddr phys;
    std::size_t length;
};

struct State {
    sim::Bus *bus = nullptr;
    int open_error = 0;
    int map_error = 0;
    std::uint64_t map_error_at = host::kEveryWindow;
    // The value of accesses at which to stop, not a count of those left; 0 means no limit.
    std::uint64_t budget = 0;
    std::uint64_t accesses = 0;
    int next_descriptor = kFirstDescriptor;
    std::vector<int> descriptors;
    std::vector<Window> windows;
    std::vector<std::string> calls;
};

State &state() {
    // One state for the whole process. Reset assigns over it in place, so references to it stay
    // valid.
    static State s;
    return s;
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(value));
    return text;
}

std::string Flags(int flags) {
    return flags == O_RDWR ? "O_RDWR" : Hex(std::uint32_t(flags));
}

void ReleaseWindows() {
    for (const Window &w : state().windows)
        ::munmap(w.host, w.reserved);
    state().windows.clear();
}

bool IsOpen(int fd) {
    const auto &d = state().descriptors;
    return std::find(d.begin(), d.end(), fd) != d.end();
}

// The bus address of a register, checked against the window it must lie in.
sim::PhysAddr Resolve(void *base, std::uint32_t offset) {
    State &s = state();
    auto it =
        std::find_if(s.windows.begin(), s.windows.end(), [&](const Window &w) { return w.host == base; });
    if (it == s.windows.end())
        throw std::logic_error("register access at offset " + Hex(offset) +
                               " through a window that is not mapped");
    // The sum is taken in 64 bits because offset 0xFFFFFFFC plus 4 would wrap to 0 in 32. In a
    // window of 204 bytes the last register accepted is at 200, as 200 + 4 = 204.
    if (std::uint64_t(offset) + 4 > it->length || offset % 4 != 0)
        throw std::logic_error("register offset " + Hex(offset) + " outside the window at " + Hex(it->phys));
    // Tested before counting, so a refused access neither reaches the bus nor shows in Accesses().
    if (s.budget != 0 && s.accesses >= s.budget)
        throw host::Stopped();
    ++s.accesses;
    return it->phys + offset;
}

} // namespace

int Open(const char *path, int flags) {
    State &s = state();
    if (std::strcmp(path, kDevMem) != 0 || s.open_error != 0) {
        // A wrong path gives ENOENT even while a failure is set by FailOpen; that error applies to
        // /dev/mem alone.
        errno = std::strcmp(path, kDevMem) != 0 ? ENOENT : s.open_error;
        s.calls.push_back(std::string("open ") + path + " " + Flags(flags) + " = -1");
        return -1;
    }
    int fd = s.next_descriptor++;
    s.descriptors.push_back(fd);
    s.calls.push_back(std::string("open ") + path + " " + Flags(flags) + " = " + std::to_string(fd));
    return fd;
}

void *Map(std::size_t length, int prot, int flags, int fd, std::uint32_t phys) {
    State &s = state();
    std::string call = "map " + Hex(phys) + " " + std::to_string(length);
    int error = 0;
    // The order decides which error is reported: the call's own mistakes first, then a missing
    // board, and last the failure set by FailMap, which thus only strikes a call that is otherwise
    // valid. With map_error 0 the last branch matches but leaves the call to succeed.
    if (!IsOpen(fd))
        error = EBADF;
    else if (prot != (PROT_READ | PROT_WRITE) || flags != MAP_SHARED || length == 0)
        error = EINVAL;
    else if (s.bus == nullptr)
        error = ENODEV;
    else if (s.map_error_at == host::kEveryWindow || s.map_error_at == phys)
        error = s.map_error;
    void *host = nullptr;
    std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages: with pages of 4096 bytes, 204 becomes (204 + 4095) / 4096 * 4096
    // = 4096.
    std::size_t reserved = (length + page - 1) / page * page;
    if (error == 0) {
        // The host picks a free range, so no two live windows share a base and Resolve can find a
        // window by its address alone.
        host = ::mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (host == MAP_FAILED) {
            host = nullptr;
            error = ENOMEM;
        }
    }
    if (error != 0) {
        s.calls.push_back(call + " = failed");
        errno = error;
        return nullptr;
    }
    s.windows.push_back({host, reserved, phys, length});
    // Logs the descriptor used, not the address returned, which may differ from run to run.
    s.calls.push_back(call + " = " + std::to_string(fd));
    return host;
}

int Close(int fd) {
    State &s = state();
    s.calls.push_back("close " + std::to_string(fd));
    auto it = std::find(s.descriptors.begin(), s.descriptors.end(), fd);
    if (it == s.descriptors.end()) {
        errno = EBADF;
        return -1;
    }
    // Windows mapped through the descriptor stay usable, as with a real mmap; they go in SetBus or
    // Reset.
    s.descriptors.erase(it);
    return 0;
}

void Usleep(unsigned microseconds) {
    State &s = state();
    s.calls.push_back("usleep " + std::to_string(microseconds));
    // Only virtual time moves; the host does not sleep. Without a board the call is just logged.
    if (s.bus != nullptr)
        s.bus->clock().advance(sim::Nanoseconds(microseconds) * sim::kMicrosecond);
}

std::uint32_t Read32(void *base, std::uint32_t offset) {
    // Resolve throws before the bus is touched. The bus cannot be null after it: Map refuses to
    // make a window without one, and SetBus drops the windows when the bus changes.
    sim::PhysAddr address = Resolve(base, offset);
    return state().bus->read(address, sim::Width::Word);
}

void Write32(void *base, std::uint32_t offset, std::uint32_t value) {
    sim::PhysAddr address = Resolve(base, offset);
    state().bus->write(address, sim::Width::Word, value);
}

namespace host {

void SetBus(sim::Bus *bus) {
    // Setting the same bus again keeps its windows. Open descriptors and the call log survive a
    // change of bus, unlike in Reset.
    if (bus != state().bus)
        ReleaseWindows();
    state().bus = bus;
}

void FailOpen(int error) {
    state().open_error = error;
}
void FailMap(int error, std::uint64_t only_at) {
    state().map_error = error;
    state().map_error_at = only_at;
}
void StopAfter(std::uint64_t accesses) {
    // Turned into an absolute count: after 10 accesses, StopAfter(5) stores 15, so accesses 11 to
    // 15 pass and the next one throws.
    state().budget = accesses == 0 ? 0 : state().accesses + accesses;
}
std::uint64_t Accesses() {
    return state().accesses;
}
const std::vector<std::string> &Calls() {
    return state().calls;
}
std::size_t OpenDescriptors() {
    return state().descriptors.size();
}

void Reset() {
    // Must come before the state is replaced, as the new one no longer knows the host ranges to
    // unmap.
    ReleaseWindows();
    state() = State{};
}

} // namespace host

} // namespace regaccess
