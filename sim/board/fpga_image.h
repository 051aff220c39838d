// Configuration image format of the board's FPGA model, shared with the tool that
// writes our .bit files (the image is the configuration data of such a file).
//
//   offset        bytes  content
//   0             16     0xFF padding
//   16            4      sync word AA 99 55 66
//   20            4      tag 'M' 'I' 'V' 'O'
//   24            4      L, the design's length, big-endian
//   28            L      the design bytes
//   28 + L        4      CRC-32 over the length bytes and the design bytes, big-endian
//
// The CRC is the common reflected CRC-32 (polynomial 0xEDB88320, initial value and
// final xor 0xFFFFFFFF; "123456789" gives 0xCBF43926). The configuration logic
// checks it byte by byte as the image is clocked in and drops its ready line on a
// mismatch, as a real part does on a CRC error. The padding and sync word are what
// any configuration stream starts with; the tag tells our images from others.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

constexpr std::size_t kFpgaImagePaddingBytes = 16;
constexpr std::uint8_t kFpgaPadByte = 0xFF;
constexpr std::array<std::uint8_t, 4> kFpgaSyncWord = {0xAA, 0x99, 0x55, 0x66};
constexpr std::array<std::uint8_t, 4> kFpgaImageTag = {'M', 'I', 'V', 'O'};
// Bytes of an image besides the design: padding, sync, tag, length, CRC.
constexpr std::size_t kFpgaImageOverheadBytes = kFpgaImagePaddingBytes + 4 + 4 + 4 + 4;

// Incremental CRC-32, so that a receiver can check an image as it arrives.
class Crc32 {
  public:
    void update(std::uint8_t byte);
    void update(const std::uint8_t *data, std::size_t length);
    std::uint32_t value() const { return ~state_; }
    void reset() { state_ = 0xFFFFFFFFu; }

  private:
    std::uint32_t state_ = 0xFFFFFFFFu;
};

std::uint32_t crc32(const std::uint8_t *data, std::size_t length);

// The image that configures the FPGA with design. Throws std::length_error for a
// design whose length does not fit the 32-bit length field.
std::vector<std::uint8_t> make_fpga_image(const std::vector<std::uint8_t> &design);

} // namespace sim
