// mivoctl's clock and Ctrl-C in a simulated process: the board's virtual
// clock, and a SIGINT handler installed with the process's sigaction.
#pragma once

#include "mivoctl.h"

namespace sim {
class Process;
}

namespace mivo::ctl::host {

class ProcessEnvironment : public Environment {
  public:
    explicit ProcessEnvironment(sim::Process &process) : process_(process) {}
    Nanoseconds now() override;
    void catch_interrupt() override;
    bool interrupted() override { return interrupted_; }

  private:
    sim::Process &process_;
    bool interrupted_ = false;
};

} // namespace mivo::ctl::host
