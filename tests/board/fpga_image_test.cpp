/*
 * Checks the CRC-32 helper and the byte layout that make_fpga_image wraps around a design. The CRC
 * is first tied to a known check value and to its incremental form. The layout tests then compare
 * whole images with bytes built by hand, using checksums given as constants. The last test relies
 * on sim::crc32 itself, so it proves which bytes are covered and not that the algorithm is right.
 */
#include "board/fpga_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FpgaImage, CrcMatchesTheCommonCheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(sim::crc32(reinterpret_cast<const std::uint8_t *>(check.data()), check.size()), 0xCBF43926u);
}

TEST(FpgaImage, IncrementalCrcEqualsWholeCrc) {
    Bytes data = {0x00, 0xFF, 0x12, 0x80, 0x7F};
    sim::Crc32 crc;
    for (std::uint8_t b : data)
        crc.update(b);
    EXPECT_EQ(crc.value(), sim::crc32(data.data(), data.size()));
    crc.reset();
    EXPECT_EQ(crc.value(), 0u) << "an empty run gives 0 after the final xor";
}

struct ImageCase {
    const char *name;
    Bytes design;
    std::uint32_t crc; // over length and design, from an independent implementation
};

class FpgaImageLayout : public ::testing::TestWithParam<ImageCase> {};

TEST_P(FpgaImageLayout, PaddingSyncTagLengthDesignCrc) {
    const ImageCase &c = GetParam();
    Bytes image = sim::make_fpga_image(c.design);
    // Padding, sync word, tag, length, design and CRC. An empty design still gives 32 bytes.
    ASSERT_EQ(image.size(), 16 + 4 + 4 + 4 + c.design.size() + 4);

    Bytes expected(16, 0xFF);
    expected.insert(expected.end(), {0xAA, 0x99, 0x55, 0x66, 'M', 'I', 'V', 'O'});
    std::uint32_t n = std::uint32_t(c.design.size());
    expected.insert(expected.end(),
                    {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    expected.insert(expected.end(), c.design.begin(), c.design.end());
    expected.insert(expected.end(), {std::uint8_t(c.crc >> 24), std::uint8_t(c.crc >> 16),
                                     std::uint8_t(c.crc >> 8), std::uint8_t(c.crc)});
    EXPECT_EQ(image, expected);
}

INSTANTIATE_TEST_SUITE_P(Designs, FpgaImageLayout,
                         ::testing::Values(ImageCase{"empty", {}, 0x2144DF1Cu},
                                           ImageCase{"three_bytes", {0x01, 0x02, 0x03}, 0x2524299Fu}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FpgaImage, LengthIsBigEndianForLongDesigns) {
    // 0x010203 is 66051 bytes, so the length bytes all differ and a swapped order would show.
    Bytes design(0x010203, 0x5A);
    Bytes image = sim::make_fpga_image(design);
    EXPECT_EQ(image[24], 0x00);
    EXPECT_EQ(image[25], 0x01);
    EXPECT_EQ(image[26], 0x02);
    EXPECT_EQ(image[27], 0x03);
    // The design starts at 16 + 4 + 4 + 4 = 28, and the CRC follows it directly.
    std::size_t crc_at = 28 + design.size();
    std::uint32_t stored = std::uint32_t(image[crc_at]) << 24 | std::uint32_t(image[crc_at + 1]) << 16 |
                           std::uint32_t(image[crc_at + 2]) << 8 | image[crc_at + 3];
    // The CRC starts at offset 24, the length field, so padding, sync word and tag are left out.
    EXPECT_EQ(stored, sim::crc32(image.data() + 24, 4 + design.size()));
}

} // namespace
