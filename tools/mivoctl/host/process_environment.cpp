/*
 * Takes the time from the simulated kernel's clock and turns SIGINT into a flag, which the command
 * reads through interrupted().
 */
#include "process_environment.h"

#include "kernel/runtime/kernel.h"

#include <csignal>

namespace mivo::ctl::host {

Nanoseconds ProcessEnvironment::now() {
    return Nanoseconds(sim::Kernel::instance().clock().now());
}

void ProcessEnvironment::catch_interrupt() {
    sim::SignalAction action;
    action.kind = sim::SignalAction::Kind::Handler;
    // The handler keeps a pointer to this object, which must therefore live as long as the handler
    // may run.
    action.handler = [this](int) { interrupted_ = true; };
    action.restart = false;
    process_.sigaction(SIGINT, std::move(action));
}

} // namespace mivo::ctl::host
