/*
 * Builds a configuration image around a design and computes the CRC-32 that closes it.
 * make_fpga_image lays the parts down in order in one growing vector, then runs crc32 over bytes
 * it has just written, so the checksum covers what is stored. Crc32 carries its state between
 * calls, so feeding bytes singly or in blocks gives the same value.
 */
#include "fpga_image.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

constexpr std::uint32_t kCrcPolynomial = 0xEDB88320u; // reflected 0x04C11DB7

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? (c >> 1) ^ kCrcPolynomial : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

void append_be32(std::vector<std::uint8_t> &out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(value >> shift));
}

} // namespace

void Crc32::update(std::uint8_t byte) {
    // The low byte of the state, mixed with the input, picks an entry worth eight single-bit
    // steps; the upper 24 bits move down.
    state_ = kCrcTable[(state_ ^ byte) & 0xFFu] ^ (state_ >> 8);
}

void Crc32::update(const std::uint8_t *data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        update(data[i]);
}

std::uint32_t crc32(const std::uint8_t *data, std::size_t length) {
    Crc32 crc;
    crc.update(data, length);
    return crc.value();
}

std::vector<std::uint8_t> make_fpga_image(const std::vector<std::uint8_t> &design) {
    if (std::uint64_t(design.size()) > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("FPGA design of " + std::to_string(design.size()) +
                                " bytes does not fit the image's 32-bit length");
    std::vector<std::uint8_t> image(kFpgaImagePaddingBytes, kFpgaPadByte);
    image.reserve(kFpgaImageOverheadBytes + design.size());
    image.insert(image.end(), kFpgaSyncWord.begin(), kFpgaSyncWord.end());
    image.insert(image.end(), kFpgaImageTag.begin(), kFpgaImageTag.end());
    // The CRC starts at the length field, offset 24, so a 3-byte design has 4 + 3 = 7 covered
    // bytes. The size is taken before the CRC's own bytes are appended.
    std::size_t length_at = image.size();
    append_be32(image, std::uint32_t(design.size()));
    image.insert(image.end(), design.begin(), design.end());
    append_be32(image, crc32(image.data() + length_at, image.size() - length_at));
    return image;
}

} // namespace sim
