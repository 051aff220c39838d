/*
 * Builds a board and a kernel on top of its clock, bus and interrupt lines, then makes the device
 * nodes if the options ask for them.
 */
#include "system/system.h"

#include "system/data_files.h"

namespace sim {

std::string interrupt_node(unsigned minor) {
    return "/dev/mivo_interrupt" + std::to_string(minor);
}
std::string motor_node(unsigned minor) {
    return "/dev/mivo_motor" + std::to_string(minor);
}

// The board must stay declared before the kernel, whose constructor arguments are taken from it.
System::System(const SystemOptions &options)
    : board(options.board), kernel(board.clock(), board.bus(), board.irq_lines(), options.costs) {
    if (options.make_device_nodes)
        make_device_nodes();
}

std::string System::module_path(const std::string &name) {
    return module_dir() + "/" + name + ".ko.so";
}

void System::make_device_nodes() {
    for (unsigned i = 0; i < kInterruptMinors; ++i)
        kernel.mknod(interrupt_node(i), kInterruptMajor, i);
    for (unsigned i = 0; i < kMotorMinors; ++i)
        kernel.mknod(motor_node(i), kMotorMajor, i);
}

} // namespace sim
