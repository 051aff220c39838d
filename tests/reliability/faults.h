// The kernel stand-in's injectable faults, for the allocation-failure
// sweeps: arm one at the nth call from now, then ask whether the run made that
// call (and so met the fault).
#pragma once

#include "kernel/runtime/kernel.h"

#include <cstdint>

namespace mivo::rel {

using Fault = sim::KernelFault;
constexpr Fault kFaults[] = {Fault::Kmalloc,    Fault::Ioremap,      Fault::CdevAdd,
                             Fault::RequestIrq, Fault::ChrdevRegion, Fault::RequestRegion};
// The start of a module that met the fault fails with this (a claim refused
// is the modules' -EBUSY, the others -ENOMEM).
int fault_result(Fault fault);
const char *fault_name(Fault fault);

class ArmedFault {
  public:
    // Arms fault at the nth call from now (n >= 1).
    ArmedFault(sim::Kernel &kernel, Fault fault, std::uint64_t n);
    ~ArmedFault(); // disarms
    ArmedFault(const ArmedFault &) = delete;
    ArmedFault &operator=(const ArmedFault &) = delete;

    // Whether the calls since arming reached the nth: for kmalloc from the
    // kernel's count; for the others by making the missing calls here (from
    // the scheduler, on resources nobody uses) until one fails. Disarms.
    bool fired();

  private:
    sim::Kernel &kernel_;
    Fault fault_;
    std::uint64_t n_;
    std::uint64_t kmalloc_calls_;
    bool checked_ = false;
    bool fired_ = false;
};

} // namespace mivo::rel
