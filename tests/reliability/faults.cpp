/*
 * Arms a single failure in the simulated kernel, the n-th call of one kernel function, and finds
 * out afterwards whether the run under test got that far. For kmalloc the kernel's call counter
 * answers; for the other kinds the code makes trial calls on spare resources and sees whether the
 * failure is still waiting. Asking also disarms the fault, so whatever the caller does next runs
 * without it.
 */
#include "faults.h"

#include "errno_values.h"
#include "kernel/runtime/kapi_types.h"

namespace mivo::rel {
using namespace mivo::test; // the errno values

namespace {

// A line, a device number and a physical range that nothing on the board uses.
constexpr unsigned kSpareIrq = 60;
constexpr unsigned kSpareMajor = 250;
constexpr unsigned long kSparePhys = 0x30000000;

k::irqreturn_t spare_handler(int, void *, k::pt_regs *) {
    return IRQ_NONE;
}

// One call of the fault's kernel function: true when it failed.
bool call_fails(Fault fault) {
    switch (fault) {
    case Fault::Kmalloc:
        break;
    case Fault::Ioremap: {
        void *cookie = k::__ioremap(kSparePhys, 4, 0);
        if (!cookie)
            return true;
        k::__iounmap(cookie);
        return false;
    }
    case Fault::CdevAdd: {
        k::cdev device;
        k::cdev_init(&device, nullptr);
        if (k::cdev_add(&device, MKDEV(kSpareMajor, 0), 1) != 0)
            return true;
        k::cdev_del(&device);
        return false;
    }
    case Fault::RequestIrq:
        if (k::request_irq(kSpareIrq, spare_handler, 0, "fault probe", nullptr) != 0)
            return true;
        k::free_irq(kSpareIrq, nullptr);
        return false;
    case Fault::ChrdevRegion:
        if (k::register_chrdev_region(MKDEV(kSpareMajor, 0), 1, "fault probe") != 0)
            return true;
        k::unregister_chrdev_region(MKDEV(kSpareMajor, 0), 1);
        return false;
    case Fault::RequestRegion:
        if (!k::__request_region(&k::iomem_resource, kSparePhys, 4, "fault probe"))
            return true;
        k::__release_region(&k::iomem_resource, kSparePhys, 4);
        return false;
    }
    return false;
}

} // namespace

const char *fault_name(Fault fault) {
    switch (fault) {
    case Fault::Kmalloc:
        return "kmalloc";
    case Fault::Ioremap:
        return "ioremap";
    case Fault::CdevAdd:
        return "cdev_add";
    case Fault::RequestIrq:
        return "request_irq";
    case Fault::ChrdevRegion:
        return "register_chrdev_region";
    case Fault::RequestRegion:
        return "request_mem_region";
    }
    return "?";
}

int fault_result(Fault fault) {
    return fault == Fault::RequestRegion ? kEBUSY : kENOMEM;
}

// The kmalloc count is noted when the fault is armed, so earlier calls do not count towards n.
ArmedFault::ArmedFault(sim::Kernel &kernel, Fault fault, std::uint64_t n)
    : kernel_(kernel), fault_(fault), n_(n), kmalloc_calls_(kernel.kmalloc_calls()) {
    kernel_.fail_at(fault_, n_);
}

// Covers a caller that leaves without asking, so that the fault cannot hit later code.
ArmedFault::~ArmedFault() {
    kernel_.fail_at(fault_, 0);
}

bool ArmedFault::fired() {
    // Probing uses up a waiting fault, so the first answer is kept; probing again would find
    // nothing waiting and report true.
    if (checked_)
        return fired_;
    checked_ = true;
    if (fault_ == Fault::Kmalloc) {
        fired_ = kernel_.kmalloc_calls() - kmalloc_calls_ >= n_;
    } else {
        // The fault still waits at call n: the run made fewer; find it here.
        fired_ = true;
        // With n = 3 and a run that made one call, the second trial fails and fired_ turns false;
        // had the run made three, all three trials would succeed and it would stay true.
        for (std::uint64_t i = 0; i < n_ && fired_; ++i)
            fired_ = !call_fails(fault_);
    }
    kernel_.fail_at(fault_, 0);
    return fired_;
}

} // namespace mivo::rel
