// The byte language of the system-call fuzzer: each operation is an opcode
// byte and its argument bytes, so that libFuzzer's mutations stay mostly
// meaningful and the seed corpus can be written by code (seeds.cpp).
//
// Byte 0 of an input sets the run: bit 0, whether the processes' signal
// handlers ask for restart (SA_RESTART); bits 1-2, the servo period setting
// index (1 ms, 0.1 ms, 2.56 ms, 0.5 ms). The operations follow; a truncated
// operation ends the input. Each operation names one of the three processes;
// a process still in a blocking call when its next operation comes skips it.
#pragma once

#include <cstdint>
#include <vector>

namespace mivo::fuzz {

constexpr unsigned kProcesses = 3;
constexpr unsigned kSlots = 6; // descriptors a process keeps

enum Op : std::uint8_t {
    kOpenMotor,       // proc, minor
    kOpenInterrupt,   // proc, minor
    kClose,           // proc, slot
    kRead,            // proc, slot, address kind, count (2 bytes, little-endian)
    kWrite,           // proc, slot, address kind, count (2 bytes), value seed
    kIoctl,           // proc, slot, command (4 bytes), block kind, result kind (or kRawWord0), words 0-3
    kFcntl,           // proc, slot, what (0 own, 1 async on, 2 async off)
    kSignal,          // proc, signal (0 SIGUSR1, 1 SIGIO)
    kWait,            // periods (1 byte), then microseconds (1 byte)
    kRaise,           // source
    kFailKmalloc,     // n - 1: the nth kernel allocation from now fails (n from 1 to 8)
    kMotorModule,     // 0 unload, 1 load
    kInterruptModule, // 0 unload, 1 load
    kSignalAtWakeup,  // proc, signal (0 SIGUSR1, 1 SIGIO), interrupt point after the next servo edge (1-32)
    kStick,           // source (1 to 15), 0 frees it, 1 makes its pending bit stick
    kLoadWithFault,   // module (0 motor, 1 interrupt), fault (0 ioremap, 1 cdev_add, 2 request_irq,
                      // 3 register_chrdev_region, 4 request_mem_region), n - 1
    kUnloadOpen,      // module (0 motor, 1 interrupt): unload refused, its files closed, unload again
    kUnmapBuffer,     // proc: the first page of its valid buffer unmapped, or mapped again
    kClient,          // call (0 register, 1 unregister, 2 enable, 3 disable, 4 time), source, mode
    kOps
};

// Where a buffer, an argument block or a result lies in the caller's space.
enum Where : std::uint8_t {
    kValid,    // a mapped, writable range
    kNull,     // address 0
    kUnmapped, // below the first mapping
    kKernel,   // above the top of user space
    kReadOnly, // a mapped page without write permission
    kPageEnd,  // the last bytes of a page, an unmapped page after it
    kTop,      // the last word below 2^32
    kOdd,      // a valid range at an odd address
    kWheres
};
// An ioctl's result kind at or above this passes word 0 as given.
constexpr std::uint8_t kRawWord0 = 0x80;

// Writes operations in the fuzzer's language, for seeds and tests.
class Program {
  public:
    explicit Program(bool restart = false, std::uint8_t period = 0) {
        bytes_.push_back(std::uint8_t((restart ? 1 : 0) | (period & 3) << 1));
    }
    Program &open_motor(unsigned proc, unsigned minor) { return op(kOpenMotor, {proc, minor}); }
    Program &open_interrupt(unsigned proc, unsigned minor) { return op(kOpenInterrupt, {proc, minor}); }
    Program &close(unsigned proc, unsigned slot) { return op(kClose, {proc, slot}); }
    Program &read(unsigned proc, unsigned slot, Where where, std::uint16_t count) {
        return op(kRead, {proc, slot, where, count & 0xFFu, unsigned(count) >> 8});
    }
    Program &write(unsigned proc, unsigned slot, Where where, std::uint16_t count, std::uint8_t seed = 1) {
        return op(kWrite, {proc, slot, where, count & 0xFFu, unsigned(count) >> 8, seed});
    }
    // result: where word 0 points (a getter's result), or kRawWord0 to pass w0.
    Program &ioctl(unsigned proc, unsigned slot, std::uint32_t command, std::uint8_t block,
                   std::uint8_t result, std::uint32_t w0 = 0, std::uint32_t w1 = 0, std::uint32_t w2 = 0,
                   std::uint32_t w3 = 0) {
        op(kIoctl, {proc, slot});
        word(command);
        bytes_.push_back(block);
        bytes_.push_back(result);
        for (std::uint32_t w : {w0, w1, w2, w3})
            word(w);
        return *this;
    }
    Program &fcntl(unsigned proc, unsigned slot, unsigned what) { return op(kFcntl, {proc, slot, what}); }
    Program &signal(unsigned proc, unsigned which) { return op(kSignal, {proc, which}); }
    Program &wait(unsigned periods, unsigned micros = 0) { return op(kWait, {periods, micros}); }
    Program &raise(unsigned source) { return op(kRaise, {source}); }
    Program &fail_kmalloc(unsigned n) { return op(kFailKmalloc, {n - 1}); }
    Program &motor_module(bool load) { return op(kMotorModule, {load ? 1u : 0u}); }
    Program &interrupt_module(bool load) { return op(kInterruptModule, {load ? 1u : 0u}); }
    Program &signal_at_wakeup(unsigned proc, unsigned which, unsigned point) {
        return op(kSignalAtWakeup, {proc, which, point - 1});
    }
    Program &stick(unsigned source, bool stuck) { return op(kStick, {source - 1, stuck ? 1u : 0u}); }
    // fault: 0 ioremap, 1 cdev_add, 2 request_irq, 3 register_chrdev_region,
    // 4 request_mem_region; the nth such call of the load fails.
    Program &load_with_fault(bool motor, unsigned fault, unsigned n) {
        return op(kLoadWithFault, {motor ? 0u : 1u, fault, n - 1});
    }
    Program &unload_open(bool motor) { return op(kUnloadOpen, {motor ? 0u : 1u}); }
    Program &unmap_buffer(unsigned proc) { return op(kUnmapBuffer, {proc}); }
    Program &client(unsigned call, std::uint8_t source, std::uint8_t mode = 1) {
        return op(kClient, {call, source, mode});
    }
    const std::vector<std::uint8_t> &bytes() const { return bytes_; }

  private:
    Program &op(Op code, std::initializer_list<unsigned> args) {
        bytes_.push_back(code);
        for (unsigned a : args)
            bytes_.push_back(std::uint8_t(a));
        return *this;
    }
    void word(std::uint32_t w) {
        for (int i = 0; i < 4; ++i)
            bytes_.push_back(std::uint8_t(w >> (8 * i)));
    }
    std::vector<std::uint8_t> bytes_;
};

} // namespace mivo::fuzz
