// A whole simulated board with its kernel: the board's devices, the kernel
// stand-in wired to its bus, clock and interrupt lines, and the device nodes
// that the board's load script makes for the two modules.
#pragma once

#include "board/board.h"
#include "kernel/runtime/kernel.h"

#include <string>

namespace sim {

constexpr unsigned kInterruptMajor = 210;
constexpr unsigned kInterruptMinors = 16;
constexpr unsigned kMotorMajor = 214;
constexpr unsigned kMotorMinors = 4;

std::string interrupt_node(unsigned minor); // "/dev/mivo_interrupt<minor>"
std::string motor_node(unsigned minor);     // "/dev/mivo_motor<minor>"

struct SystemOptions {
    BoardOptions board;
    KernelCosts costs;
    bool make_device_nodes = true;
};

class System {
  public:
    explicit System(const SystemOptions &options = {});

    // A module in module_dir() (system/data_files.h).
    static std::string module_path(const std::string &name);

    void make_device_nodes();
    // insmod of the two system modules, by name.
    int load_interrupt_module() { return kernel.insmod(module_path("mivointerrupt")); }
    int load_motor_module() { return kernel.insmod(module_path("mivomotor")); }

    Board board;
    Kernel kernel;
};

} // namespace sim
