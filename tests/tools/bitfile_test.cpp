// The bit-file writer, read back by our reader.

#include "bitfile.h"
#include "bitstream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// Checks mkbit's writer two ways: against byte sequences spelled out by hand, and by passing its
// output to CBitstream::ParseBitstream and comparing the fields that come back. Parse carries
// bytes in memory through the reader and returns its result, texts and data together in a Parsed.
// The remaining tests cover the 16-bit length limits, the repeatability of the generated payload
// and the sample file named by MIVO_SAMPLE_BIT.
struct Parsed {
    int result;
    SBitstreamInfo info;
    mkbit::Bytes data;
};

Parsed Parse(const mkbit::Bytes &bytes, std::uint32_t room = 1024) {
    std::istringstream in(std::string(bytes.begin(), bytes.end()), std::ios::in | std::ios::binary);
    Parsed p{};
    p.data.resize(room);
    // The size goes in as the buffer's capacity and comes back as the number of data bytes. It is
    // trusted for the final resize on result 0 alone; after a refusal data is left empty.
    std::uint32_t size = room;
    p.result = CBitstream::ParseBitstream(in, p.data.data(), &size, &p.info);
    p.data.resize(p.result == 0 ? size : 0);
    return p;
}

// Takes exactly room characters, zeros included. A 36-byte design name fills its 32 bytes and
// leaves no terminator, so building a string from the bare pointer would read past the field.
std::string Field(const char *field, std::size_t room) {
    return std::string(field, room);
}

TEST(BitFile, LayoutOfASmallFile) {
    mkbit::BitFile file{.design_name = "d", .part_name = "p", .date = "c", .time = "t", .data = {0xAB, 0xCD}};
    const mkbit::Bytes expected = {
        0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, // leading length and block
        0x00, 0x01,                                                       // before key a
        'a',  0x00, 0x02, 'd',  0x00, 'b',  0x00, 0x02, 'p',  0x00, 'c',  0x00, 0x02, 'c',
        0x00, 'd',  0x00, 0x02, 't',  0x00, 'e',  0x00, 0x00, 0x00, 0x02, 0xAB, 0xCD};
    EXPECT_EQ(mkbit::Serialize(file), expected);

    // Without the zero each text's length drops from 2 to 1, and an empty leading block still
    // writes its length, 00 00.
    file.zero_terminated = false;
    file.leading = {};
    file.gap_before_a = {};
    const mkbit::Bytes bare = {0x00, 0x00, 'a',  0x00, 0x01, 'd', 'b',  0x00, 0x01, 'p',  'c',  0x00, 0x01,
                               'c',  'd',  0x00, 0x01, 't',  'e', 0x00, 0x00, 0x00, 0x02, 0xAB, 0xCD};
    EXPECT_EQ(mkbit::Serialize(file), bare);
}

TEST(BitFile, ReadsBackThroughTheReader) {
    mkbit::BitFile file;
    file.part_name = "3s250evq100";
    file.data = mkbit::FpgaData(mkbit::GeneratePayload(100, 7));
    Parsed p = Parse(mkbit::Serialize(file));
    ASSERT_EQ(p.result, 0);
    // The vendor-style name with its zero is 36 bytes: the reader keeps 32.
    EXPECT_EQ(Field(p.info.design_name, 32), "motor_control.ncd;UserID=0xFFFFF");
    EXPECT_EQ(std::string(p.info.part_name), "3s250evq100");
    EXPECT_EQ(std::string(p.info.date), "2026/01/01");
    EXPECT_EQ(std::string(p.info.time), "00:00:00");
    EXPECT_EQ(p.data, file.data);
    EXPECT_EQ(p.info.data_length, file.data.size());
}

TEST(BitFile, RefusesLengthsItsFieldsCannotHold) {
    mkbit::BitFile file;
    file.zero_terminated = false;
    // 65535 is the largest value of a 16-bit length.
    file.design_name = std::string(65535, 'n');
    EXPECT_NO_THROW(mkbit::Serialize(file));
    file.zero_terminated = true; // the zero makes it one too many
    EXPECT_THROW(mkbit::Serialize(file), std::length_error);
    // The short name makes the leading block, one byte over its own 16-bit length, the sole reason
    // left to throw.
    file.design_name = std::string("n");
    file.leading = mkbit::Bytes(65536, 0);
    EXPECT_THROW(mkbit::Serialize(file), std::length_error);
}

TEST(BitFile, GeneratedPayloadDependsOnlyOnTheSeed) {
    EXPECT_EQ(mkbit::GeneratePayload(64, 3), mkbit::GeneratePayload(64, 3));
    EXPECT_NE(mkbit::GeneratePayload(64, 3), mkbit::GeneratePayload(64, 4));
    mkbit::Bytes p = mkbit::GeneratePayload(64, 0);
    EXPECT_NE(p, mkbit::Bytes(64, 0)); // a zero seed must not give a zero stream
}

TEST(BitFile, SampleFileOfTheBuildCarriesAnImageForTheFpga) {
    std::ifstream in(MIVO_SAMPLE_BIT, std::ios::in | std::ios::binary);
    ASSERT_TRUE(in) << MIVO_SAMPLE_BIT;
    std::vector<std::uint8_t> data(0x20000);
    std::uint32_t size = std::uint32_t(data.size());
    SBitstreamInfo info{};
    ASSERT_EQ(CBitstream::ParseBitstream(in, data.data(), &size, &info), 0);
    EXPECT_EQ(Field(info.design_name, 32), "motor_control.ncd;UserID=0xFFFFF");
    data.resize(size);
    EXPECT_EQ(data, mkbit::FpgaData(mkbit::GeneratePayload(2048, 1)));
}

} // namespace
