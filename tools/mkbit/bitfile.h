// Writer of FPGA configuration bit files, for fixtures and the sample file.
//
// The layout is the one our reader takes: a 2-byte leading length and leading
// block, the keyed texts a (design name), b (part), c (date) and d (time), each
// with a 2-byte length, then key 'e', a 4-byte length and the data; all lengths
// big-endian. Vendor tools write a 9-byte leading block followed by the two bytes
// 00 01 before key 'a', and end every text with a zero byte; so do we by default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkbit {

using Bytes = std::vector<std::uint8_t>;

struct BitFile {
    Bytes leading = {0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00};
    Bytes gap_before_a = {0x00, 0x01};
    std::string design_name = "motor_control.ncd;UserID=0xFFFFFFFF";
    std::string part_name = "mivo_fpga";
    std::string date = "2026/01/01";
    std::string time = "00:00:00";
    bool zero_terminated = true; // a zero byte after each text, counted in its length
    Bytes data;
};

// The file's bytes. Throws std::length_error when a text or the leading block
// does not fit its 16-bit length, or the data its 32-bit length.
Bytes Serialize(const BitFile &file);

// Writes Serialize(file) to path; throws std::runtime_error naming the path.
void WriteFile(const std::string &path, const BitFile &file);

// A design payload of length bytes, the same for the same seed.
Bytes GeneratePayload(std::size_t length, std::uint32_t seed);

// Configuration data that our simulated FPGA accepts: the image of payload.
Bytes FpgaData(const Bytes &payload);

} // namespace mkbit
