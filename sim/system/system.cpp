#include "system/system.h"

#include <cstdlib>

namespace sim {

std::string interrupt_node(unsigned minor) {
    return "/dev/mivo_interrupt" + std::to_string(minor);
}
std::string motor_node(unsigned minor) {
    return "/dev/mivo_motor" + std::to_string(minor);
}

System::System(const SystemOptions &options)
    : board(options.board), kernel(board.clock(), board.bus(), board.irq_lines(), options.costs) {
    if (options.make_device_nodes)
        make_device_nodes();
}

std::string System::module_path(const std::string &name) {
    const char *dir = std::getenv("MIVO_MODULE_DIR");
    return std::string(dir && *dir ? dir : MIVO_BUILT_MODULE_DIR) + "/" + name + ".ko.so";
}

void System::make_device_nodes() {
    for (unsigned i = 0; i < kInterruptMinors; ++i)
        kernel.mknod(interrupt_node(i), kInterruptMajor, i);
    for (unsigned i = 0; i < kMotorMinors; ++i)
        kernel.mknod(motor_node(i), kMotorMajor, i);
}

} // namespace sim
