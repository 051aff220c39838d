// The kernel's C records as the runtime sees them.
//
// The module headers define the kernel's own fixed-width types (dev_t, pid_t,
// loff_t ...), which differ from the host C library's; they are brought in
// inside namespace k so that both sets can live in one translation unit. The
// functions declared there keep C linkage, so defining them in namespace k
// defines the very symbols that modules bind to.
#pragma once

// The C and C++ libraries' headers that the runtime uses come first: the
// kernel headers' macros (__init, current, ...) would change what they declare.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// Not the kernel's memcpy, memset, ... (<linux/string.h>, which <linux/signal.h>
// and <linux/slab.h> bring): in C++ they would declare the C library's
// functions again (one extern "C" function in every namespace), with other
// noexcept qualifiers. The runtime defines them under their link names
// (sim_kernel_memcpy, ...).
#define __SIM_LINUX_STRING_H

namespace k {
extern "C" {
#include "kernel/include/asm/io.h"
#include "kernel/include/asm/signal.h"
#include "kernel/include/asm/system.h"
#include "kernel/include/asm/uaccess.h"
#include "kernel/include/linux/cdev.h"
#include "kernel/include/linux/fs.h"
#include "kernel/include/linux/interrupt.h"
#include "kernel/include/linux/ioport.h"
#include "kernel/include/linux/kernel.h"
#include "kernel/include/linux/module.h"
#include "kernel/include/linux/sched.h"
#include "kernel/include/linux/slab.h"
#include "kernel/include/linux/spinlock.h"
#include "kernel/include/linux/time.h"
#include "kernel/include/linux/wait.h"
#include "kernel/inline/io.h"
}
} // namespace k

// Function-like macros of the kernel headers that would clash with C++ names.
#undef current
#undef min
#undef max
#undef NULL
#define NULL nullptr

namespace sim {
constexpr long kERESTARTSYS = 512;
}
