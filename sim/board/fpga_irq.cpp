/*
 * Holds the enable mask and pending bits in words_ and derives one processor line from them. Bus
 * writes and the direct store hook both end in store(), which replaces the mask or passes the bits
 * to acknowledge(); raise() sets pending bits from the other side. Each path that changes the
 * words must finish with update_irq(), since the line's level is computed only there.
 */
#include "fpga_irq.h"

#include <bit>
#include <stdexcept>
#include <string>

namespace sim {

namespace {
constexpr std::uint32_t kRegisterMask = 0xFFFF;

void check_source(unsigned source) {
    if (source >= FpgaInterruptController::kSources)
        throw std::out_of_range("FPGA interrupt source " + std::to_string(source) + " is not 0 to 15");
}
} // namespace

FpgaInterruptController::FpgaInterruptController(IrqLines &lines, bool configured)
    : lines_(lines), configured_(configured) {
    // An entry equal to its own index means no chained raise. Left at zero, acknowledging any of
    // sources 1 to 15 would raise source 0.
    for (unsigned i = 0; i < kSources; ++i)
        raise_on_ack_[i] = std::uint8_t(i);
    update_irq();
}

// Stuck sources, chained raises and the counters carry over a reset.
void FpgaInterruptController::reset() {
    words_[kEnable / 2] = 0;
    words_[kStatus / 2] = 0;
    update_irq();
}

void FpgaInterruptController::set_configured(bool configured) {
    // Set before reset(), whose update_irq() reads it.
    configured_ = configured;
    reset();
    plain_words_changed();
}

bool FpgaInterruptController::read(PhysAddr offset, Width width, std::uint32_t &value) {
    if (!configured_)
        return false;
    value = 0;
    if (!check_width(offset, width, Width::Half, false, 0))
        return true;
    switch (offset) {
    case kEnable:
        value = words_[kEnable / 2];
        break;
    case kStatus:
        value = words_[kStatus / 2];
        break;
    default:
        report(offset, width, false, 0, "no register at this offset");
        break;
    }
    return true;
}

bool FpgaInterruptController::write(PhysAddr offset, Width width, std::uint32_t value) {
    if (!configured_)
        return false;
    if (!check_width(offset, width, Width::Half, true, value))
        return true;
    if (offset == kEnable || offset == kStatus) {
        store(offset / 2, std::uint16_t(value & kRegisterMask));
        return true;
    }
    report(offset, width, true, value, "no register at this offset");
    update_irq();
    return true;
}

void FpgaInterruptController::store(unsigned long index, std::uint16_t value) {
    if (index == kEnable / 2)
        words_[kEnable / 2] = value;
    else
        acknowledge(value);
    update_irq();
}

PlainStores FpgaInterruptController::plain_stores() {
    if (!configured_)
        return {};
    auto store = [](void *device, unsigned long index, std::uint16_t value) {
        static_cast<FpgaInterruptController *>(device)->store(index, value);
    };
    return {store, this, kEnable, sizeof words_};
}

void FpgaInterruptController::acknowledge(std::uint16_t bits) {
    std::uint16_t raised = 0;
    for (unsigned i = 0; i < kSources; ++i) {
        // A bit written as 1 counts, and sets off its chained raise, even if that source was not
        // pending.
        if (bits & (1u << i)) {
            ++acks_[i];
            if (raise_on_ack_[i] != i) {
                ++raises_[raise_on_ack_[i]];
                raised = std::uint16_t(raised | 1u << raise_on_ack_[i]);
            }
        }
    }
    // Stuck bits are left out of the clearing mask, and raised is ORed in last so that a chained
    // raise survives a write that also clears its bit. With 0 chained to 1 and status 0x0003,
    // writing 0x0003 leaves 0x0002.
    words_[kStatus / 2] = std::uint16_t((words_[kStatus / 2] & ~(bits & ~stuck_)) | raised);
}

void FpgaInterruptController::raise(unsigned source) {
    check_source(source);
    if (!configured_)
        return;
    ++raises_[source];
    words_[kStatus / 2] = std::uint16_t(words_[kStatus / 2] | (1u << source));
    update_irq();
}

void FpgaInterruptController::set_stuck(unsigned source, bool stuck) {
    check_source(source);
    std::uint16_t bit = std::uint16_t(1u << source);
    stuck_ = std::uint16_t(stuck ? (stuck_ | bit) : (stuck_ & ~bit));
}

void FpgaInterruptController::set_raise_on_ack(unsigned from, unsigned to) {
    check_source(from);
    check_source(to);
    raise_on_ack_[from] = std::uint8_t(to);
}

void FpgaInterruptController::update_irq() {
    // Status 0x0004 with enable 0x0001 keeps the line low; enabling 0x0004 later drives it high
    // without a new raise().
    lines_.set(kIrqLine, configured_ && (words_[kStatus / 2] & words_[kEnable / 2]) != 0);
}

} // namespace sim
