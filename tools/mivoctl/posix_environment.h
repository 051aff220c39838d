// The board's clock and Ctrl-C, for mivoctl's board build.
#pragma once

#include "mivoctl.h"

namespace mivo::ctl {

class PosixEnvironment : public Environment {
  public:
    Nanoseconds now() override;
    // A SIGINT handler without SA_RESTART, so a blocked read ends with EINTR.
    void catch_interrupt() override;
    bool interrupted() override;
    std::string gains_directory() override;
};

} // namespace mivo::ctl
