// The vendor's own bit files (../shared/bitfiles, read from there) through config
// on the simulated board and through the configuration logic's decoder: they
// configure a board with their part, every prefix that ends before their DESYNC
// command fails, and single-bit flips in their frame data fail the CRC.
#include "bitfile.h"
#include "bitinfo.h"
#include "bitstream.h"
#include "board/board.h"
#include "fpga/packets.h"
#include "fpgac.h"
#include "regaccess_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using mivo::fpga::StreamDecoder;

// RunConfig and OnBoard read only idcode from this, so OnAnotherPartTheyDoNotConfigure can pass
// entries with an empty command list and zero counts just to name another part.
struct VendorFile {
    const char *name;
    std::uint32_t idcode;
    std::vector<unsigned> commands;
    std::uint64_t frame_words;
    std::size_t crc_checks;
};

// The order matters: the bit-flip test takes kFiles[0] and looks there for a type 2 packet of
// 32-bit words. Commands stand in stream order and are compared as a whole list.
const VendorFile kFiles[] = {
    {"adder3-xc3s100e.bit", 0x01C10093, {7, 9, 1, 10, 3, 5, 13}, 18081, 2},
    {"bscan_spi-xc3s50an.bit", 0x02610093, {7, 1, 10, 3, 5, 13}, 27232, 2},
};

void PrintTo(const VendorFile &f, std::ostream *os) {
    *os << f.name;
}

std::string PathOf(const VendorFile &f) {
    return std::string(MIVO_SHARED_BITFILES) + "/" + f.name;
}

// The process id keeps test processes that run at the same time from overwriting each other's cut
// files.
std::string TempPath(const std::string &name) {
    return testing::TempDir() + "mivo_vendor_" + std::to_string(getpid()) + "_" + name;
}

// The configuration data as config's reader takes them.
Bytes DataOf(const std::string &path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    Bytes data(kConfigDataRoom);
    // size goes in as the room in data and comes back as the length of the configuration data,
    // which the resize below uses to drop the unused tail.
    std::uint32_t size = kConfigDataRoom;
    SBitstreamInfo info{};
    if (CBitstream::ParseBitstream(in, data.data(), &size, &info) != 0)
        throw std::runtime_error(path + ": config's reader refuses it");
    data.resize(size);
    return data;
}

// FindDevice's result is dereferenced at once, so f.idcode has to be in the device table.
StreamDecoder::Options OnBoard(const VendorFile &f) {
    StreamDecoder::Options options;
    options.form = mivo::fpga::FindDevice(f.idcode)->form;
    options.board_idcode = f.idcode;
    return options;
}

// config's one line for path on a fresh board whose FPGA is f's part.
std::string RunConfig(const VendorFile &f, const std::string &path, bool *configured = nullptr) {
    sim::BoardOptions options;
    options.fpga_configured = false;
    options.fpga_idcode = f.idcode;
    // Locals are destroyed in reverse order, so the session, which works on this board's bus, goes
    // before the board does.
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

class VendorFiles : public testing::TestWithParam<VendorFile> {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so DataOf is not called on an absent path, and a skip in
        // SetUp also keeps the test body from running.
        if (!std::filesystem::is_directory(MIVO_SHARED_BITFILES))
            GTEST_SKIP() << "no vendor bit files here: " << MIVO_SHARED_BITFILES << " is absent";
        path = PathOf(GetParam());
        data = DataOf(path);
    }
    std::string path;
    Bytes data;
};

TEST_P(VendorFiles, ConfigureABoardWithTheirPartAndShowTheirPackets) {
    const VendorFile &f = GetParam();
    bool configured = false;
    EXPECT_EQ(RunConfig(f, path, &configured), "Configuration successful\n");
    EXPECT_TRUE(configured);

    mivo::bitinfo::InspectOptions options;
    options.board_idcode = f.idcode;
    options.packets = true;
    const mivo::bitinfo::Report report = mivo::bitinfo::inspect(path, options);
    std::ostringstream listing;
    mivo::bitinfo::print(report, listing, true);
    std::cout << listing.str(); // the decoded packets, for the record
    EXPECT_EQ(mivo::bitinfo::config_line(report), "Configuration successful");

    const StreamDecoder &s = *report.stream;
    EXPECT_TRUE(s.Complete()) << s.Incompleteness();
    EXPECT_EQ(s.idcode(), f.idcode);
    std::vector<unsigned> commands;
    for (const mivo::fpga::Command &c : s.commands())
        commands.push_back(c.code);
    EXPECT_EQ(commands, f.commands);
    EXPECT_EQ(s.frame_words_written(), f.frame_words);
    EXPECT_EQ(s.frame_words_written() % *s.frame_words(), 0u);
    // The count comes first: with no CRC check recorded, the loop below would pass without testing
    // anything.
    ASSERT_EQ(s.crc_checks().size(), f.crc_checks);
    for (const mivo::fpga::CrcCheck &c : s.crc_checks())
        EXPECT_TRUE(c.ok) << std::hex << c.written << " " << c.computed;
    EXPECT_EQ(s.packet_count(), s.packets().size());
}

TEST_P(VendorFiles, EveryPrefixEndingBeforeTheDesyncFails) {
    const VendorFile &f = GetParam();
    StreamDecoder whole(OnBoard(f));
    whole.Feed(data);
    ASSERT_TRUE(whole.Complete()) << whole.Incompleteness();
    const std::uint64_t desync_end = *whole.end_offset();

    // The decoder is fed byte by byte: its state after n bytes is the prefix's.
    StreamDecoder growing(OnBoard(f));
    std::uint64_t complete_prefixes = 0;
    // Complete() is asked before byte n is fed, so pass n judges the prefix of n bytes, for
    // lengths 0 to desync_end - 1. After the loop the decoder has taken desync_end bytes and must
    // be complete.
    for (std::uint64_t n = 0; n < desync_end; ++n) {
        complete_prefixes += growing.Complete();
        growing.Feed(data[n]);
    }
    EXPECT_EQ(complete_prefixes, 0u);
    EXPECT_TRUE(growing.Complete()) << "the prefix that ends with DESYNC";

    // config on prefixes cut at some packets, in the frame data and one byte short.
    const std::uint64_t cuts[] = {0, 4, data.size() / 3, data.size() / 2, desync_end - 5, desync_end - 1};
    for (std::uint64_t cut : cuts) {
        SCOPED_TRACE(cut);
        mkbit::BitFile file;
        file.data.assign(data.begin(), data.begin() + long(cut));
        const std::string cut_path = TempPath("cut.bit");
        mkbit::WriteFile(cut_path, file);
        bool configured = true;
        const std::string line = RunConfig(f, cut_path, &configured);
        // Where the cut falls decides the line: ready dropping during the data gives the error,
        // done staying low after the data gives the failure.
        EXPECT_TRUE(line == "Configuration failed\n" || line == "Configuration error\n") << line;
        EXPECT_FALSE(configured);
        std::remove(cut_path.c_str());
    }
}

TEST_P(VendorFiles, OnAnotherPartTheyDoNotConfigure) {
    const VendorFile &f = GetParam();
    // The xc3s100e file meets a board with 0x02610093, the other file one with 0x01C10093. These
    // parts are of different generations, so any line but success is accepted.
    const VendorFile other = {f.name, f.idcode == 0x01C10093 ? 0x02610093u : 0x01C10093u, {}, 0, 0};
    bool configured = true;
    const std::string line = RunConfig(other, path, &configured);
    EXPECT_FALSE(configured);
    EXPECT_NE(line, "Configuration successful\n");
    // The same part's generation with another ID code: ready falls at the ID code.
    const VendorFile sibling = {f.name, f.idcode == 0x01C10093 ? 0x01C1A093u : 0x02210093u, {}, 0, 0};
    EXPECT_EQ(RunConfig(sibling, path), "Configuration error\n");
}

// Test names must be unique within a suite. Each ID code other than 0x01C10093 yields xc3s50an, so
// a third entry in kFiles needs a name of its own here.
INSTANTIATE_TEST_SUITE_P(Shared, VendorFiles, testing::ValuesIn(kFiles), [](const auto &info) {
    return std::string(info.param.idcode == 0x01C10093 ? "xc3s100e" : "xc3s50an");
});

TEST(VendorFile32, EverySingleBitFlipInASampleOfFrameWordsFailsTheCrc) {
    if (!std::filesystem::is_directory(MIVO_SHARED_BITFILES))
        GTEST_SKIP() << "no vendor bit files here: " << MIVO_SHARED_BITFILES << " is absent";
    const VendorFile &f = kFiles[0];
    const Bytes data = DataOf(PathOf(f));
    StreamDecoder::Options options = OnBoard(f);
    options.keep_packets = true;
    StreamDecoder whole(options);
    whole.Feed(data);
    const mivo::fpga::Packet *fdri = nullptr;
    for (const mivo::fpga::Packet &p : whole.packets())
        if (p.type == 2 && p.reg == mivo::fpga::reg32::kFdri)
            fdri = &p;
    ASSERT_NE(fdri, nullptr);
    // The packet's offset is that of its 4-byte header; the frame data start right behind it.
    const std::uint64_t first = fdri->offset + 4;
    constexpr std::uint64_t kSampledWords = 16;
    // k = 0 gives word 0 and k = 15 gives words - 1. With 18081 words, k = 1 gives 18080 / 15 =
    // 1205.
    for (std::uint64_t k = 0; k < kSampledWords; ++k) {
        // Spread over the frame data, its first and last word included.
        const std::uint64_t word = k * (fdri->words - 1) / (kSampledWords - 1);
        for (unsigned bit = 0; bit < 32; ++bit) {
            Bytes flipped = data;
            // Words are stored high byte first: bit 0 is mask 0x01 in byte 3 of the word, bit 31
            // is mask 0x80 in byte 0.
            flipped[first + 4 * word + 3 - bit / 8] ^= std::uint8_t(1u << (bit % 8));
            StreamDecoder s(OnBoard(f));
            s.Feed(flipped);
            ASSERT_EQ(s.state(), StreamDecoder::State::Failed) << "word " << word << " bit " << bit;
            // The failed state alone could have another cause, so the message must name the CRC
            // word as well.
            ASSERT_NE(s.failure().find("the CRC word after the frame data"), std::string::npos)
                << s.failure();
        }
    }
}

} // namespace
