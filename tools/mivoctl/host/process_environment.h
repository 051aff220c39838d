// mivoctl's clock and Ctrl-C in a simulated process: the board's virtual
// clock, and a SIGINT handler installed with the process's sigaction.
#pragma once

#include "mivoctl.h"

#include <string>

namespace sim {
class Process;
}

namespace mivo::ctl::host {

class ProcessEnvironment : public Environment {
  public:
    ProcessEnvironment(sim::Process &process, std::string gains_directory)
        : process_(process), gains_directory_(std::move(gains_directory)) {}
    Nanoseconds now() override;
    void catch_interrupt() override;
    bool interrupted() override { return interrupted_; }
    std::string gains_directory() override { return gains_directory_; }

  private:
    sim::Process &process_;
    std::string gains_directory_;
    bool interrupted_ = false;
};

} // namespace mivo::ctl::host
