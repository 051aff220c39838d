// Writer of FPGA configuration bit files, for fixtures and the sample file.
//
// The layout is the one our reader takes: a 2-byte leading length and leading
// block, the keyed texts a (design name), b (part), c (date) and d (time), each
// with a 2-byte length, then key 'e', a 4-byte length and the data; all lengths
// big-endian. Vendor tools write a 9-byte leading block followed by the two bytes
// 00 01 before key 'a', and end every text with a zero byte; so do we by default.
#pragma once

#include "packets.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mkbit {

using Bytes = std::vector<std::uint8_t>;

struct BitFile {
    Bytes leading = {0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00};
    Bytes gap_before_a = {0x00, 0x01};
    std::string design_name = "motor_control.ncd;UserID=0xFFFFFFFF";
    std::string part_name = "3s100ecp132"; // the XC3S100E, the sample's part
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

// A configuration packet stream as the vendor's tools write them for the part:
// dummy words and the sync word, RCRC, FLR, the options, IDCODE, MASK, (SWITCH,)
// FAR, WCFG, the frame data (the payload, zero-padded to whole frames, at least
// one), its CRC, GRESTORE, LFRM, START, CTL, the CRC, DESYNC and NOOPs. The CRC
// values are the part's. The flags leave steps out, for streams that must not
// configure.
struct StreamSpec {
    mivo::fpga::Form form = mivo::fpga::Form::Words32;
    std::uint32_t idcode = mivo::fpga::kSampleIdcode;
    // Frame length register: frames of FLR + 1 words (the XC3S100E's 49 words).
    std::uint32_t frame_length_register = 0x30;
    Bytes payload;
    bool wcfg = true;
    bool start = true;
    bool final_crc = true;
    bool desync = true;
    std::size_t pad_to = 0; // NOOP words at the end up to this many bytes
};
Bytes PacketStream(const StreamSpec &spec);
// The stream description for the part: its form and ID code, and frames of the
// sample's 49 words or, in the 16-bit form, the XC3S50AN's 74.
StreamSpec ForPart(const mivo::fpga::Device &device, Bytes payload);

// The stream for the board's FPGA (the sample's part) with payload as its frame data.
Bytes FpgaData(const Bytes &payload);
// Such a stream of exactly length bytes: as many whole frames of generated data
// as fit, then NOOPs. Throws std::length_error below the length of one frame's stream.
Bytes FpgaDataOfLength(std::size_t length, std::uint32_t seed);

} // namespace mkbit
