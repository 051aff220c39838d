// Control of the host's register-access layer, for the host's config executable,
// the runner and tests. The config program itself sees only regaccess.h.
//
// The layer stands for the board's /dev/mem: opening "/dev/mem" gives a
// descriptor of its own (never a host descriptor), mapping gives a window whose
// 32-bit accesses become accesses of the current board's bus at the window's
// physical address, and usleep advances the board's clock.
#pragma once

#include "board/bus.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace regaccess::host {

// Thrown by a register access once the budget set by StopAfter is spent: the
// host's stand-in for stopping a program from outside.
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("register access budget spent") {}
};

// The board that the program reaches. Changing it releases the windows mapped
// on the previous one.
void SetBus(sim::Bus *bus);

// Makes opening or mapping /dev/mem fail with this errno (0: succeed); a map
// failure may be kept to the window at one physical address.
constexpr std::uint64_t kEveryWindow = ~std::uint64_t(0);
void FailOpen(int error);
void FailMap(int error, std::uint64_t only_at = kEveryWindow);

// Lets only this many more register accesses through (0: no limit).
void StopAfter(std::uint64_t accesses);
// Register accesses since the last Reset.
std::uint64_t Accesses();

// Opens, maps, closes and sleeps in the order the program made them, as lines
// such as "open /dev/mem O_RDWR = 100", "map 0x80840000 204 = 100", "close 100",
// "usleep 1".
const std::vector<std::string> &Calls();
// Descriptors opened and not yet closed.
std::size_t OpenDescriptors();

// No board, no failures, no budget, no calls, no windows.
void Reset();

// Points the layer at a board for a scope, and resets it afterwards.
class Session {
  public:
    explicit Session(sim::Bus &bus) {
        Reset();
        SetBus(&bus);
    }
    ~Session() { Reset(); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
};

} // namespace regaccess::host
