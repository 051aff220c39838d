// The board's physical bus: device models answer 8-, 16- and 32-bit reads and
// writes at their physical addresses.
//
// Every access costs virtual time (the static-memory bus and the SoC's APB are
// slow next to the core), so a program that polls a register sees time pass.
// An access where no device answers reads as a floating bus (all ones) and is
// counted, so tests can tell that a window was dead.
#pragma once

#include "clock.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

using PhysAddr = std::uint32_t;

enum class Width : std::uint8_t { Byte = 1, Half = 2, Word = 4 };

// What a read where no device answers gives: a floating bus.
constexpr std::uint32_t floating_value(Width width) {
    return width == Width::Byte ? 0xFFu : width == Width::Half ? 0xFFFFu : 0xFFFFFFFFu;
}

class Bus;

// 16-bit words of a device that a reader may take straight from the device's
// memory: a 16-bit read of one has no effect beyond clearing *cleared_by_read
// (when given) and gives the word as it is stored.
struct PlainWords {
    const std::uint16_t *words = nullptr; // the word at offset first
    PhysAddr first = 0;
    std::uint32_t bytes = 0; // 0: none
    bool *cleared_by_read = nullptr;
};

// 16-bit words of a device that a writer may store without the bus: a 16-bit
// write of one has no effect beyond store(device, index, value), index the
// word's from first, and schedules no clock event.
struct PlainStores {
    void (*store)(void *device, unsigned long index, std::uint16_t value) = nullptr;
    void *device = nullptr;
    PhysAddr first = 0;
    std::uint32_t bytes = 0; // 0: none
};

// A device model on the bus. Offsets are relative to the device's base.
class Device {
  public:
    virtual ~Device() = default;
    virtual std::string name() const = 0;
    // Returns false when the device does not answer (for instance an FPGA block
    // while the FPGA is not configured); the bus then reads all ones.
    virtual bool read(PhysAddr offset, Width width, std::uint32_t &value) = 0;
    virtual bool write(PhysAddr offset, Width width, std::uint32_t value) = 0;
    // Its plain words as they are now (none while it does not answer).
    virtual PlainWords plain_words() { return {}; }
    // Its plain stores as they are now (none while it does not answer).
    virtual PlainStores plain_stores() { return {}; }

  protected:
    // To be called whenever what plain_words() gives changes.
    void plain_words_changed();

  private:
    friend class Bus;
    Bus *bus_ = nullptr;
};

// Plain words at their physical addresses, with the cost of an access.
struct PlainRead {
    const std::uint16_t *words = nullptr; // the word at physical address first
    PhysAddr first = 0;
    std::uint32_t bytes = 0; // 0: none
    bool *cleared_by_read = nullptr;
    Nanoseconds cost = 0;
};

// Plain stores at their physical addresses, with the cost of an access.
struct PlainWrite {
    PlainStores stores; // first: the physical address
    Nanoseconds cost = 0;
};

struct BusAccess {
    Nanoseconds time;
    PhysAddr address;
    Width width;
    bool is_write;
    std::uint32_t value;
    bool answered;
};

class Bus {
  public:
    explicit Bus(Clock &clock) : clock_(clock) {}

    // The device answers at [base, base + length). Ranges must not overlap.
    void attach(PhysAddr base, std::uint32_t length, Device &device, Nanoseconds access_cost);

    // Inline: every register access of the simulation passes here.
    std::uint32_t read(PhysAddr address, Width width) {
        const Range *r = find(address, width);
        std::uint32_t value = floating_value(width);
        bool answered = r && r->device->read(address - r->base, width, value);
        if (!answered) [[unlikely]]
            value = floating_value(width);
        record(address, width, false, value, answered);
        clock_.advance(r ? r->cost : kUnansweredCost);
        return value;
    }
    void write(PhysAddr address, Width width, std::uint32_t value) {
        const Range *r = find(address, width);
        bool answered = r && r->device->write(address - r->base, width, value);
        record(address, width, true, value, answered);
        clock_.advance(r ? r->cost : kUnansweredCost);
    }

    // The plain words of one device inside [base, base + length), which a
    // reader may take without read(); none while the trace is on.
    PlainRead plain_read(PhysAddr base, std::uint32_t length) const;
    // The plain stores of one device, all inside [base, base + length), which
    // a writer may make without write(); none while the trace is on.
    PlainWrite plain_write(PhysAddr base, std::uint32_t length) const;
    // Called whenever what plain_read() or plain_write() give may have changed.
    void set_plain_listener(std::function<void()> listener) { plain_listener_ = std::move(listener); }

    // Trace of accesses, off by default. Tests switch it on and read it back.
    void set_tracing(bool on) {
        tracing_ = on;
        plain_words_changed();
    }
    const std::vector<BusAccess> &trace() const { return trace_; }
    void clear_trace() { trace_.clear(); }
    // Accesses that no device answered, since power-on.
    std::uint64_t unanswered() const { return unanswered_; }
    Clock &clock() { return clock_; }

  private:
    static constexpr Nanoseconds kUnansweredCost = 100; // a dead window still costs a bus cycle
    struct Range {
        PhysAddr base;
        std::uint32_t length;
        Device *device;
        Nanoseconds cost;
    };
    static bool inside(const Range &r, PhysAddr address, Width width) {
        return address >= r.base &&
               std::uint64_t(address) + unsigned(width) <= std::uint64_t(r.base) + r.length;
    }
    // Inline for the common case, the window of the last access.
    const Range *find(PhysAddr address, Width width) const {
        if (last_ && inside(*last_, address, width))
            return last_;
        return find_other(address, width);
    }
    const Range *find_other(PhysAddr address, Width width) const;
    const Range *plain_range(PhysAddr base, std::uint32_t length) const;
    void record(PhysAddr address, Width width, bool is_write, std::uint32_t value, bool answered) {
        if (!answered) [[unlikely]]
            ++unanswered_;
        if (tracing_) [[unlikely]]
            append_trace(address, width, is_write, value, answered);
    }
    void append_trace(PhysAddr address, Width width, bool is_write, std::uint32_t value, bool answered);
    friend class Device;
    void plain_words_changed() {
        if (plain_listener_)
            plain_listener_();
    }

    Clock &clock_;
    std::vector<Range> ranges_;
    mutable const Range *last_ = nullptr; // drivers touch one window many times in a row
    bool tracing_ = false;
    std::vector<BusAccess> trace_;
    std::uint64_t unanswered_ = 0;
    std::function<void()> plain_listener_;
};

} // namespace sim
