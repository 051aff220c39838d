// The FPGA's interrupt controller: sixteen sources sharing one processor line.
//
// Modelled: a 16-byte window of two 16-bit registers. Enable (offset 0x0) reads
// back the mask last written. Status (offset 0x2) reads the pending bits; writing
// it clears each bit written as 1 and leaves the others. A source raised while its
// enable bit is 0 still shows in status; the output line is high while
// (status & enable) != 0.
// Not modelled: edge detection inside the FPGA (a raise sets the pending bit; the
// sources are the FPGA's own blocks and the tests); offsets 0x4 to 0xF, which
// read 0 and are reported.
// Settled here: only 16-bit accesses are taken; others are reported, read 0 and
// write nothing. While the FPGA is not configured the window does not answer, the
// registers are cleared and the line stays low; a raise is dropped then.
// Knobs: a stuck source keeps its pending bit when acknowledged, and an
// acknowledgement of a source can raise another (two that raise each other
// are a storm of an alternating pair), so that a handler's loop bound can be
// tested.
#pragma once

#include "irq.h"
#include "model.h"

#include <array>
#include <cstdint>

namespace sim {

class FpgaInterruptController : public DeviceModel {
  public:
    static constexpr unsigned kSources = 16;
    static constexpr unsigned kIrqLine = 32;
    static constexpr std::uint32_t kWindowBytes = 16;

    static constexpr PhysAddr kEnable = 0x0;
    static constexpr PhysAddr kStatus = 0x2;

    FpgaInterruptController(IrqLines &lines, bool configured);

    std::string name() const override { return "FPGA interrupt controller"; }
    bool read(PhysAddr offset, Width width, std::uint32_t &value) override;
    bool write(PhysAddr offset, Width width, std::uint32_t value) override;
    // Both registers: a read of either has no effect.
    PlainWords plain_words() override {
        if (!configured_)
            return {};
        return {words_.data(), kEnable, sizeof words_, nullptr};
    }
    // Both registers: a write of either is the register's store below.
    PlainStores plain_stores() override;

    // Sets source's pending bit (source 0 to 15; others throw std::out_of_range).
    void raise(unsigned source);
    void set_stuck(unsigned source, bool stuck);
    // Each acknowledgement of source from raises source to; to == from
    // switches it off.
    void set_raise_on_ack(unsigned from, unsigned to);

    void set_configured(bool configured);
    bool configured() const { return configured_; }

    std::uint16_t enable() const { return words_[kEnable / 2]; }
    std::uint16_t status() const { return words_[kStatus / 2]; }
    bool line() const { return lines_.high(kIrqLine); }
    // Raises and status bits written as 1, per source, since power-on.
    std::uint64_t raises(unsigned source) const { return raises_.at(source); }
    std::uint64_t acknowledgements(unsigned source) const { return acks_.at(source); }

    void reset();

  private:
    // A 16-bit write of enable (index 0) or status (1).
    void store(unsigned long index, std::uint16_t value);
    void acknowledge(std::uint16_t bits);
    void update_irq();

    IrqLines &lines_;
    bool configured_;
    std::array<std::uint16_t, 2> words_{}; // enable and status, as the window holds them
    std::uint16_t stuck_ = 0;
    std::array<std::uint8_t, kSources> raise_on_ack_{}; // the source itself: none
    std::array<std::uint64_t, kSources> raises_{};
    std::array<std::uint64_t, kSources> acks_{};
};

} // namespace sim
