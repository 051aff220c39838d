// Fuzzer of the device files: random sequences of open, close, read, write,
// ioctl and fcntl from three processes on the four motor and sixteen
// interrupt device files, with command numbers over the whole 32-bit range,
// buffers, argument blocks and result addresses at valid, null, unmapped,
// kernel, read-only, page-crossing, wrapping and odd addresses, signals
// between operations and at the wake-ups of sleeping calls, servo interrupts
// at several rates, other sources' interrupts, sources whose pending bit
// sticks, failing kernel allocations, mappings, device additions and
// interrupt-line requests, buffers unmapped under a sleeping call, and module
// unloads (also while a file is open, then after closing it) and loads
// (syscall_ops.h has the language).
//
// Every call's result must be the one the modules give for its arguments and
// the system's state (computed for each call just before it is made); a
// sleeping call gives -EINTR (without SA_RESTART) or the whole records it had
// moved only when a signal was handled during it. What a getter answers and
// the samples a read delivers must be what the axis held; each servo period
// must move each axis as its back-EMF arithmetic says; SIGIO (POLL_IN) comes
// to the owner of an armed interrupt file whose source was raised and to no
// one else; the enable register and the stuck-source notices are what the
// interrupt module's model says. After every operation and at every servo
// timer edge the motor module's invariants must hold (the probe build of
// mivomotor shows them); the kernel must hold exactly the blocks of what is
// loaded and open; and once the input is done, every call has returned, and
// after closing and unloading nothing is left. Any breach aborts, which
// libFuzzer reports with the input. MIVO_FUZZ_TRACE=1 in the environment
// prints every call and its result.
//
// The engine (syscall_engine.h) decodes the input and runs it; each
// operation is an entry of the table in syscall_cases.cpp.
#include "syscall_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t n) {
    if (n == 0)
        return 0;
    mivo::fuzz::Input in(data + 1, n - 1);
    mivo::fuzz::Engine engine(data[0]);
    engine.run(in);
    return 0;
}
