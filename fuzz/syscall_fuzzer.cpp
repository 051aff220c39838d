// Fuzzer of the device files: random sequences of open, close, read, write,
// ioctl and fcntl from three processes on the four motor and sixteen
// interrupt device files, with command numbers over the whole 32-bit range,
// buffers, argument blocks and result addresses at valid, null, unmapped,
// kernel, read-only, page-crossing, wrapping and odd addresses, signals, servo
// interrupts at several rates, other sources' interrupts, failing kernel
// allocations, and module unloads and loads (syscall_ops.h has the language).
//
// Every call's result must be the one the modules give for its arguments and
// the system's state (computed here for each call just before it is made), or
// for a blocking call that a signal ended, -EINTR or the whole records it had
// moved by then. After every operation and
// at every servo timer edge the motor module's invariants must hold (the probe
// build of mivomotor shows them); the kernel must hold exactly the blocks of
// what is loaded and open; and once the input is done, every call has
// returned, and after closing and unloading nothing is left. Any breach aborts,
// which libFuzzer reports with the input. MIVO_FUZZ_TRACE=1 in the
// environment prints every call and its result.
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
