// The vendor's own bit files (../shared/bitfiles, read from there) through config
// on the simulated board and through the configuration logic's decoder. Every
// file of the XC3S generation there decodes with each CRC check "ok" and
// configures a board of its part (through config where config's buffer holds
// it), every prefix of it that ends before its DESYNC command fails, and a
// seeded sample of single-bit flips in its frame data fails the CRC; a file of a
// later generation is named and refused.
#include "bitfile.h"
#include "bitinfo.h"
#include "board/board.h"
#include "fpgac.h"
#include "packets.h"
#include "regaccess_host.h"

#include "scratch_dir.h"
#include "vendor_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

namespace {

using Bytes = std::vector<std::uint8_t>;
using mivo::fpga::StreamDecoder;

using vendor_data::BitFiles;
using vendor_data::DataOf;

StreamDecoder::Options OnBoard(std::uint32_t idcode, bool keep_packets = false) {
    StreamDecoder::Options options;
    options.form = mivo::fpga::FindDevice(idcode)->form;
    options.board_idcode = idcode;
    options.keep_packets = keep_packets;
    return options;
}

StreamDecoder Decode(const Bytes &data, const StreamDecoder::Options &options) {
    StreamDecoder d(options);
    d.Feed(data);
    return d;
}

// config's one line for path on a fresh board whose FPGA is the part of idcode.
std::string RunConfig(std::uint32_t idcode, const std::string &path, bool *configured = nullptr) {
    sim::BoardOptions options;
    options.fpga_configured = false;
    options.fpga_idcode = idcode;
    sim::Board board(options);
    regaccess::host::Session session(board.bus());
    std::string program = "config", file = path;
    char *argv[] = {program.data(), file.data(), nullptr};
    testing::internal::CaptureStdout();
    ConfigMain(2, argv);
    std::string out = testing::internal::GetCapturedStdout();
    if (configured)
        *configured = board.fpga().configured();
    return out;
}

std::string WriteData(const std::string &name, const Bytes &data) {
    mkbit::BitFile file;
    file.data = data;
    const std::string path = mivo_test::scratch_path(name);
    mkbit::WriteFile(path, file);
    return path;
}

// A part of the same form with another ID code, and one of the other form.
std::uint32_t Sibling(const mivo::fpga::Device &d) {
    for (const mivo::fpga::Device &other : mivo::fpga::Devices())
        if (other.form == d.form && other.idcode != d.idcode)
            return other.idcode;
    return 0;
}
std::uint32_t OfTheOtherForm(const mivo::fpga::Device &d) {
    for (const mivo::fpga::Device &other : mivo::fpga::Devices())
        if (other.form != d.form)
            return other.idcode;
    return 0;
}

// Every file: decoded, checked, configured on its part; the table printed is
// the one of the closing note.
TEST(VendorFiles, EachDecodesWithEveryCrcOkAndConfiguresItsPartOrIsNamed) {
    SKIP_WITHOUT_VENDOR_FILES();
    std::cout << "file | part | form | frame data | CRC checks | config on a board of its part\n";
    unsigned of_this_generation = 0, named = 0;
    for (const std::filesystem::path &path : BitFiles()) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        const Bytes data = DataOf(path);
        StreamDecoder::Options as_they_stand;
        as_they_stand.keep_packets = true;
        const StreamDecoder s = Decode(data, as_they_stand);
        mivo::bitinfo::InspectOptions inspect;

        if (s.LaterGeneration()) {
            ++named;
            EXPECT_TRUE(s.packets().empty());
            std::ostringstream listing;
            mivo::bitinfo::print(mivo::bitinfo::inspect(path.string(), inspect), listing, true);
            EXPECT_NE(
                listing.str().find("  packets      none: 16-bit words after the sync word AA995566 at data "
                                   "byte "),
                std::string::npos)
                << listing.str();
            EXPECT_EQ(listing.str().find("  packet  "), std::string::npos) << "no packet is listed";
            for (std::uint32_t board : {mivo::fpga::kSampleIdcode, 0x02610093u}) {
                const StreamDecoder on_board = Decode(data, OnBoard(board));
                EXPECT_EQ(on_board.state(), StreamDecoder::State::Failed) << on_board.Incompleteness();
            }
            std::cout << name
                      << " | later generation | 16-bit words after AA995566 | - | - | named, refused\n";
            continue;
        }

        ++of_this_generation;
        ASSERT_TRUE(s.idcode().has_value());
        const mivo::fpga::Device *part = mivo::fpga::FindDevice(*s.idcode());
        ASSERT_NE(part, nullptr) << std::hex << *s.idcode();
        const StreamDecoder on_part = Decode(data, OnBoard(part->idcode));
        EXPECT_TRUE(on_part.Complete()) << on_part.Incompleteness();
        std::string checks;
        for (const mivo::fpga::CrcCheck &c : s.crc_checks()) {
            EXPECT_TRUE(c.ok) << std::hex << c.written << " computed " << c.computed;
            char text[40];
            std::snprintf(text, sizeof text, "%s0x%0*X %s", checks.empty() ? "" : ", ",
                          s.form() == mivo::fpga::Form::Words32 ? 4 : 8,
                          unsigned(c.written & mivo::fpga::CrcMask(*s.form())), c.ok ? "ok" : "MISMATCH");
            checks += text;
        }
        EXPECT_GE(s.crc_checks().size(), 2u);

        inspect.board_idcode = part->idcode;
        const mivo::bitinfo::Report report = mivo::bitinfo::inspect(path.string(), inspect);
        std::string line;
        if (data.size() <= kConfigDataRoom) {
            bool configured = false;
            line = RunConfig(part->idcode, path.string(), &configured);
            EXPECT_EQ(line, "Configuration successful\n");
            EXPECT_TRUE(configured);
            line.pop_back();
        } else {
            // Too big for config's buffer: config's own line for it; the inspector says why.
            EXPECT_EQ(RunConfig(part->idcode, path.string()), "Cannot parse bitstream\n");
            EXPECT_NE(report.refusal.find("more than config's 131072-byte buffer"), std::string::npos)
                << report.refusal;
            line = "Cannot parse bitstream (" + std::to_string(data.size()) + " bytes of data)";
        }
        EXPECT_EQ(mivo::bitinfo::config_line(report), line.substr(0, line.find(" (")));
        std::cout << name << " | " << part->name << " | " << mivo::fpga::FormName(*s.form()) << " | "
                  << s.frame_words_written() << " words, " << s.frame_words_written() / *s.frame_words()
                  << " frames | " << checks << " | " << line << '\n';
    }
    EXPECT_GT(of_this_generation, 0u);
    std::cout << of_this_generation << " files of the XC3S generation, " << named << " of a later one\n";
}

// The files' details, where present.
struct VendorFile {
    const char *name;
    std::uint32_t idcode;
    std::vector<unsigned> commands;
    std::uint64_t frame_words;
};

const VendorFile kFiles[] = {
    {"adder3-xc3s100e.bit", 0x01C10093, {7, 9, 1, 10, 3, 5, 13}, 18081},
    {"bscan_spi-xc3s50an.bit", 0x02610093, {7, 1, 10, 3, 5, 13}, 27232},
    {"bscan_spi-xc3s200an.bit", 0x02618093, {7, 1, 10, 3, 5, 13}, 74658},
    {"bscan_spi-xc3s200a.bit", 0x02218093, {7, 1, 10, 3, 5, 13}, 74658},
};

void PrintTo(const VendorFile &f, std::ostream *os) {
    *os << f.name;
}

class KnownFile : public testing::TestWithParam<VendorFile> {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_VENDOR_FILES();
        path = std::string(MIVO_SHARED_BITFILES) + "/" + GetParam().name;
        if (!std::filesystem::exists(path))
            GTEST_SKIP() << path << " is absent";
        data = DataOf(path);
    }
    std::string path;
    Bytes data;
};

TEST_P(KnownFile, ShowsItsPacketsCommandsAndFrames) {
    const VendorFile &f = GetParam();
    mivo::bitinfo::InspectOptions options;
    options.board_idcode = f.idcode;
    options.packets = true;
    const mivo::bitinfo::Report report = mivo::bitinfo::inspect(path, options);
    std::ostringstream listing;
    mivo::bitinfo::print(report, listing, true);
    std::cout << listing.str(); // the decoded packets, for the record

    const StreamDecoder &s = *report.stream;
    EXPECT_TRUE(s.Complete()) << s.Incompleteness();
    EXPECT_EQ(s.idcode(), f.idcode);
    std::vector<unsigned> commands;
    for (const mivo::fpga::Command &c : s.commands())
        commands.push_back(c.code);
    EXPECT_EQ(commands, f.commands);
    EXPECT_EQ(s.frame_words_written(), f.frame_words);
    EXPECT_EQ(s.frame_words_written() % *s.frame_words(), 0u);
    EXPECT_EQ(s.packet_count(), s.packets().size());
}

TEST_P(KnownFile, EveryPrefixEndingBeforeTheDesyncFails) {
    const VendorFile &f = GetParam();
    const StreamDecoder whole = Decode(data, OnBoard(f.idcode));
    ASSERT_TRUE(whole.Complete()) << whole.Incompleteness();
    const std::uint64_t desync_end = *whole.end_offset();

    // The decoder is fed byte by byte: its state after n bytes is the prefix's.
    StreamDecoder growing(OnBoard(f.idcode));
    std::uint64_t complete_prefixes = 0;
    for (std::uint64_t n = 0; n < desync_end; ++n) {
        complete_prefixes += growing.Complete();
        growing.Feed(data[n]);
    }
    EXPECT_EQ(complete_prefixes, 0u);
    EXPECT_TRUE(growing.Complete()) << "the prefix that ends with DESYNC";

    // config on prefixes cut at some packets, in the frame data and one byte
    // short, as far as its buffer holds them.
    const std::uint64_t cuts[] = {0, 4, data.size() / 3, data.size() / 2, desync_end - 5, desync_end - 1};
    for (std::uint64_t cut : cuts) {
        if (cut > kConfigDataRoom)
            continue;
        SCOPED_TRACE(cut);
        const std::string cut_path = WriteData("cut.bit", Bytes(data.begin(), data.begin() + long(cut)));
        bool configured = true;
        const std::string line = RunConfig(f.idcode, cut_path, &configured);
        EXPECT_TRUE(line == "Configuration failed\n" || line == "Configuration error\n") << line;
        EXPECT_FALSE(configured);
        std::remove(cut_path.c_str());
    }
}

TEST_P(KnownFile, OnAnotherPartItDoesNotConfigure) {
    const mivo::fpga::Device &part = *mivo::fpga::FindDevice(GetParam().idcode);
    // The other form: never synced (a 32-bit board) or refused at the sync word.
    const StreamDecoder other_form = Decode(data, OnBoard(OfTheOtherForm(part)));
    EXPECT_FALSE(other_form.Complete());
    EXPECT_NE(other_form.Incompleteness().find("the file is in the "), std::string::npos)
        << other_form.Incompleteness();
    // The same form with another ID code: ready falls at the ID code.
    const StreamDecoder sibling = Decode(data, OnBoard(Sibling(part)));
    EXPECT_EQ(sibling.state(), StreamDecoder::State::Failed);
    EXPECT_NE(sibling.failure().find("is not the board's FPGA"), std::string::npos) << sibling.failure();
    if (data.size() <= kConfigDataRoom) {
        EXPECT_EQ(RunConfig(Sibling(part), path), "Configuration error\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Shared, KnownFile, testing::ValuesIn(kFiles), [](const auto &info) {
    std::string name = mivo::fpga::FindDevice(info.param.idcode)->name;
    for (char &c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return name;
});

// One flipped bit anywhere in the frame data fails the CRC: a seeded sample of
// flips spread over each file's frame data, and every bit of its first, middle
// and last frame word. The CRC is linear, so a flip that it misses would be
// missed wherever the same bit stands in the same position from the check.
TEST(VendorFiles, FlippedFrameDataBitsFailTheCrc) {
    SKIP_WITHOUT_VENDOR_FILES();
    constexpr unsigned kRandomFlips = 40;
    std::mt19937 random(20260103);
    unsigned files = 0;
    for (const std::filesystem::path &path : BitFiles()) {
        SCOPED_TRACE(path.filename().string());
        const Bytes data = DataOf(path);
        StreamDecoder::Options as_they_stand;
        as_they_stand.keep_packets = true;
        const StreamDecoder whole = Decode(data, as_they_stand);
        if (whole.LaterGeneration())
            continue;
        const StreamDecoder::Options on_part = OnBoard(*whole.idcode());
        const bool wide = whole.form() == mivo::fpga::Form::Words32;
        const unsigned width = wide ? 4 : 2;
        const unsigned fdri = wide ? mivo::fpga::reg32::kFdri : mivo::fpga::reg16::kFdri;
        const mivo::fpga::Packet *frames = nullptr;
        for (const mivo::fpga::Packet &p : whole.packets())
            if (p.type == 2 && p.reg == fdri)
                frames = &p;
        ASSERT_NE(frames, nullptr);
        const std::uint64_t first = frames->offset + (wide ? 4 : 6);
        const std::uint64_t bits = std::uint64_t(frames->words) * width * 8;

        std::vector<std::uint64_t> flips; // bit numbers in the frame data, from its first byte's MSB
        std::uniform_int_distribution<std::uint64_t> anywhere(0, bits - 1);
        for (unsigned k = 0; k < kRandomFlips; ++k)
            flips.push_back(anywhere(random));
        for (std::uint64_t word :
             {std::uint64_t(0), std::uint64_t(frames->words / 2), std::uint64_t(frames->words - 1)})
            for (unsigned bit = 0; bit < width * 8; ++bit)
                flips.push_back(word * width * 8 + bit);
        for (std::uint64_t flip : flips) {
            Bytes flipped = data;
            flipped[first + flip / 8] ^= std::uint8_t(0x80u >> (flip % 8));
            const StreamDecoder s = Decode(flipped, on_part);
            ASSERT_EQ(s.state(), StreamDecoder::State::Failed) << "bit " << flip;
            ASSERT_NE(s.failure().find("is not the CRC computed"), std::string::npos) << s.failure();
            // Through config, once a file: ready falls at the CRC, as INIT_B does.
            if (flip == flips.front() && data.size() <= kConfigDataRoom) {
                bool configured = true;
                EXPECT_EQ(RunConfig(*whole.idcode(), WriteData("flipped.bit", flipped), &configured),
                          "Configuration error\n");
                EXPECT_FALSE(configured);
            }
        }
        std::cout << path.filename().string() << ": " << flips.size() << " flips in " << frames->words
                  << " frame words, each failed the CRC\n";
        ++files;
    }
    EXPECT_GT(files, 0u);
}

} // namespace
