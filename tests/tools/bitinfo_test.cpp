// mivo-bitinfo as a process on bit files made with mkbit's writer: what it
// reports of each, and that its verdict is config's own (config is run on
// every file as well).

#include "bitfile.h"
#include "program_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using tools_test::Outcome;

// Runs mivo-bitinfo on small files built for each test and compares its exit status, standard
// output and standard error with exact text. Write puts the bytes at a temporary path, Bitinfo
// runs the tool on it, and ConfigRefuses runs config on the same path where the two verdicts are
// to be compared. Small gives the base file, which the With functions change in one field, so that
// a difference in the report comes from that field. The tests remove the files they make, as
// several reuse one name.
std::string Write(const std::string &name, const mkbit::Bytes &bytes) {
    std::string path = tools_test::TempPath(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

Outcome Bitinfo(const std::vector<std::string> &args) {
    return tools_test::RunProgram(MIVO_BITINFO, args);
}

// The whole output has to equal this one message. Any other output, even that of a configuration
// that fails later, counts as a file that config could parse.
bool ConfigRefuses(const std::string &path) {
    Outcome config = tools_test::RunProgram(MIVO_CONFIG_EXE, {path});
    return config.out == "Cannot parse bitstream\n";
}

// Adds one more than each of the first n bytes and keeps the low 16 bits. For Small's data 00 01
// FF that is 1 + 2 + 256 = 259, the 0x0103 of its report. The full 131072-byte case reaches at
// most 131072 * 256, which still fits the unsigned sum before the cut.
std::uint16_t Sum(const mkbit::Bytes &data, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t k = 0; k < n; ++k)
        sum += data[k] + 1u;
    return std::uint16_t(sum);
}

// Six characters and the terminator fit the buffer for the 16-bit sums passed here.
std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// The three data bytes hold no sync word. Tests also count back from the end of the serialized
// file using this length of 3, so changing the data means changing those offsets and cuts too.
mkbit::BitFile Small() {
    mkbit::BitFile f;
    f.design_name = "top.ncd";
    f.part_name = "xc3s400";
    f.date = "2026/03/01";
    f.time = "12:34:56";
    f.data = {0x00, 0x01, 0xFF};
    return f;
}

TEST(ToolsBitinfo, ReportOfASmallFile) {
    mkbit::Bytes bytes = mkbit::Serialize(Small());
    const std::string path = Write("small.bit", bytes);
    Outcome o = Bitinfo({path});
    // The data are the last thing in the file, so they start 3 bytes before its end.
    const std::size_t offset = bytes.size() - 3;
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    // The report is compared whole, so order, spacing and wording all count. The byte counts
    // include the terminating zero, shown as \0: top.ncd is 7 characters and reported as 8 bytes.
    EXPECT_EQ(o.out,
              path +
                  ":\n"
                  "  design name  \"top.ncd\\0\" (8 bytes)\n"
                  "  part name    \"xc3s400\\0\" (8 bytes)\n"
                  "  date         \"2026/03/01\\0\" (11 bytes)\n"
                  "  time         \"12:34:56\\0\" (9 bytes)\n"
                  "  data length  3 bytes, from offset " +
                  std::to_string(offset) +
                  "\n"
                  "  data sum     0x0103\n"
                  "  file size    " +
                  std::to_string(bytes.size()) +
                  " bytes: matches the declared length\n"
                  "  data start   no padding, no sync word: then 00 01 FF\n"
                  "  config       accepts the file\n"
                  "  packets      none: no sync word in the 3 bytes of data; an XC3S100E cannot take them\n"
                  "  FPGA         an XC3S100E does not start: no sync word in the 3 bytes; config on the "
                  "simulated board: \"Configuration failed\"\n");
    std::remove(path.c_str());
}

// One file and what is expected of it. The name also becomes the temporary file's name, so it must
// be unlike the others and fit a path. The status serves twice, as the tool's exit status and as
// config's expected verdict.
struct Case {
    const char *name;
    mkbit::BitFile file;
    long cut = 0;                   // bytes cut from the end (negative: bytes of 0xEE appended)
    int status;                     // 0 when config takes it
    std::vector<std::string> lines; // among the report's lines
};

mkbit::BitFile WithData(mkbit::Bytes data) {
    mkbit::BitFile f = Small();
    f.data = std::move(data);
    return f;
}

// The name may be longer than the 32 bytes config keeps: that shortens the kept text but does not
// make the file refused, unlike a part name over its 16 bytes.
mkbit::BitFile WithDesign(const std::string &name) {
    mkbit::BitFile f = Small();
    f.design_name = name;
    return f;
}

mkbit::BitFile WithPart(const std::string &name) {
    mkbit::BitFile f = Small();
    f.part_name = name;
    return f;
}

TEST(ToolsBitinfo, FilesConfigTakesAndFilesItRefuses) {
    const mkbit::Bytes image = mkbit::FpgaData(mkbit::GeneratePayload(200, 3));
    // Exactly as many bytes as config's buffer holds, 128 KiB; the copy with one byte more has to
    // be refused.
    const mkbit::Bytes room = mkbit::GeneratePayload(131072, 4);
    mkbit::Bytes over = room;
    over.push_back(0x42);
    const std::string d40(40, 'd');
    // The limits are tried from both sides: a part name of 15 characters and its zero fills the 16
    // bytes, one more character is refused. The cuts count back from the end of Small: 12 bytes
    // remove the data (3), the length (4), the key (1) and 4 of the time's 9 bytes, leaving
    // "12:34"; 8 bytes stop right after the whole time, so just the key is missed.
    const Case cases[] = {
        {"image",
         WithData(image),
         0,
         0,
         {"  data start   4 bytes of 0xFF padding, then the sync word AA 99 55 66",
          "  config       accepts the file"}},
        {"truncated_data",
         WithData(image),
         100,
         1,
         {"  data sum     none: config refuses the file",
          "  config       refuses the file: the file ends " + std::to_string(image.size() - 100) +
              " bytes into the " + std::to_string(image.size()) + " bytes of data"}},
        {"trailing_bytes", WithData(image), -3, 0, {"  config       accepts the file"}},
        // The FPGA's 16-bit families take AA 99 alone as the sync word.
        {"sync_word_16_bit",
         WithData({0xFF, 0xFF, 0xAA, 0x99, 0x30, 0xA1, 0x00, 0x07}),
         0,
         0,
         {"  data sum     " + Hex4(Sum({0xFF, 0xFF, 0xAA, 0x99, 0x30, 0xA1, 0x00, 0x07}, 8)),
          "  data start   2 bytes of 0xFF padding, then the 16-bit sync word AA 99",
          "  config       accepts the file"}},
        {"broken_sync_word",
         WithData({0xFF, 0xAA, 0x55, 0x66}),
         0,
         0,
         {"  data start   1 bytes of 0xFF padding, no sync word: then AA 55 66"}},
        {"data_at_the_limit",
         WithData(room),
         0,
         0,
         {"  data length  131072 bytes, from offset " + std::to_string(mkbit::Serialize(Small()).size() - 3),
          "  data sum     " + Hex4(Sum(room, room.size())), "  config       accepts the file"}},
        {"data_over_the_limit",
         WithData(over),
         0,
         1,
         {"  data sum     none: config refuses the file",
          "  config       refuses the file: the data length 131073 is more than config's 131072-byte "
          "buffer"}},
        {"long_design_name",
         WithDesign(d40),
         0,
         0,
         {"  design name  \"" + d40 + "\\0\" (41 bytes; config keeps the first 32: \"" + d40.substr(0, 32) +
              "\")",
          "  config       accepts the file"}},
        {"part_name_fills_its_room",
         WithPart("xc3s400-4pq208c"),
         0,
         0,
         {"  part name    \"xc3s400-4pq208c\\0\" (16 bytes)", "  config       accepts the file"}},
        {"part_name_over_its_room",
         WithPart("xc3s400-4pq208cX"),
         0,
         1,
         {"  part name    \"xc3s400-4pq208cX\\0\" (17 bytes; more than config's 16)",
          "  config       refuses the file: the part name is 17 bytes, more than config's 16"}},
        {"truncated_text",
         Small(),
         3 + 4 + 1 + 4, // data, length, key, 4 bytes of the time
         1,
         {"  time         \"12:34\" (5 of 9 bytes: the file ends inside it)", "  data length  missing",
          "  config       refuses the file: the file ends inside the time"}},
        {"no_data_key",
         Small(),
         3 + 4 + 1,
         1,
         {"  time         \"12:34:56\\0\" (9 bytes)", "  data length  missing",
          "  config       refuses the file: no key 'e' (data) after the time"}},
    };
    for (const Case &c : cases) {
        mkbit::Bytes bytes = mkbit::Serialize(c.file);
        // A cut of 0 takes the other branch and appends nothing; -3 appends three bytes of 0xEE
        // after the data.
        if (c.cut > 0)
            bytes.resize(bytes.size() - std::size_t(c.cut));
        else
            bytes.insert(bytes.end(), std::size_t(-c.cut), 0xEE);
        const std::string path = Write(std::string(c.name) + ".bit", bytes);
        Outcome o = Bitinfo({path});
        EXPECT_EQ(o.status, c.status) << c.name << '\n' << o.out;
        EXPECT_EQ(o.err, "") << c.name;
        // The newlines on both sides make each expected text match a whole line, so a line with
        // something added to it fails. The report's first line, the path, has no newline before it
        // and cannot be matched this way.
        for (const std::string &line : c.lines)
            EXPECT_NE(o.out.find("\n" + line + "\n"), std::string::npos) << c.name << ": no line\n"
                                                                         << line << "\nin\n"
                                                                         << o.out;
        // The report begins with the path, so neither a case name nor the temporary directory may
        // contain this word.
        EXPECT_EQ(o.out.find("warning"), std::string::npos) << c.name << '\n' << o.out;
        // Compares the expected status with what config does on the same bytes, so the table
        // cannot drift from config while the tool still agrees with the table.
        EXPECT_EQ(ConfigRefuses(path), c.status != 0) << c.name << ": config itself disagrees";
        std::remove(path.c_str());
    }
}

TEST(ToolsBitinfo, FileSizeAgainstTheDeclaredLength) {
    const mkbit::Bytes bytes = mkbit::Serialize(Small());
    struct SizeCase {
        long change;
        std::string line;
    };
    // The declared data length stays 3 throughout; the file's real size alone changes. A change of
    // -2 leaves one data byte, and 5 adds five zeros after the data.
    const SizeCase cases[] = {
        {0, " bytes: matches the declared length"},
        {-2, " bytes: 2 bytes short of the declared length (truncated)"},
        {5, " bytes: 5 bytes follow the data (config never reads them)"},
    };
    for (const SizeCase &c : cases) {
        mkbit::Bytes file = bytes;
        file.resize(std::size_t(long(file.size()) + c.change), 0x00);
        const std::string path = Write("size.bit", file);
        Outcome o = Bitinfo({path});
        EXPECT_NE(o.out.find("  file size    " + std::to_string(file.size()) + c.line + "\n"),
                  std::string::npos)
            << o.out;
        std::remove(path.c_str());
    }
}

TEST(ToolsBitinfo, FilesEndingBeforeTheTexts) {
    struct EarlyCase {
        mkbit::Bytes bytes;
        std::string refusal;
    };
    // Each file stops one step further into the format: before or inside the leading length,
    // inside the block (3 of 16 bytes), without key a, after one of the two length bytes of the
    // design name, and after a design name of length 0, where key b is due. The first case is an
    // empty file.
    const EarlyCase cases[] = {
        {{}, "the file ends inside the leading length"},
        {{0x00}, "the file ends inside the leading length"},
        {{0x00, 0x10, 1, 2, 3}, "the file ends inside its 16-byte leading block"},
        {{0x00, 0x00, 'b', 'c', 'd', 'e'}, "no key 'a' (design name) after the leading block"},
        {{0x00, 0x00, 'a', 0x00}, "the file ends inside the length of the design name"},
        {{0x00, 0x00, 'a', 0x00, 0x00}, "no key 'b' (part name) after the design name"},
    };
    for (const EarlyCase &c : cases) {
        const std::string path = Write("early.bit", c.bytes);
        Outcome o = Bitinfo({path});
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.out.find("  config       refuses the file: " + c.refusal + "\n"), std::string::npos)
            << o.out;
        // No file here reaches the data, so config has to refuse them all as well.
        EXPECT_TRUE(ConfigRefuses(path)) << c.refusal;
        std::remove(path.c_str());
    }
}

// Files that are not regular files are read once, as config reads them: a FIFO
// gives its bytes and their number (seeking it gives none), a directory opens
// but cannot be read. config's verdict on the same input is the reference.
TEST(ToolsBitinfo, AFifoAndADirectory) {
    const mkbit::Bytes bytes = mkbit::Serialize(WithData(mkbit::FpgaData(mkbit::GeneratePayload(200, 3))));
    const std::string fifo = tools_test::TempPath("fifo.bit");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Feeds the FIFO once to the next reader (a reader that never comes hangs
    // the test until its time-out).
    auto feed = [&] {
        // The thread is needed because opening a FIFO for writing waits until someone opens it for
        // reading, and the program started next is that reader. Opening it in the test's own
        // thread would block before the program could run.
        return std::thread([&] {
            int fd = ::open(fifo.c_str(), O_WRONLY);
            if (fd < 0)
                return;
            std::size_t done = 0;
            // A write to a FIFO may take fewer bytes than asked, so the loop goes on from where
            // the last one stopped and gives up on an error.
            while (done < bytes.size()) {
                ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0)
                    break;
                done += std::size_t(n);
            }
            ::close(fd);
        });
    };
    std::thread writer = feed();
    Outcome o = Bitinfo({fifo});
    writer.join();
    EXPECT_EQ(o.status, 0) << o.out;
    // The size is the number of bytes read, which has to equal what the thread fed in.
    EXPECT_NE(o.out.find("\n  file size    " + std::to_string(bytes.size()) +
                         " bytes read from a pipe or FIFO: matches the declared length\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("\n  config       accepts the file\n"), std::string::npos) << o.out;
    // The bytes are gone once read, so config needs a feed of its own. The earlier join has to
    // come first: assigning to a thread object that is still joinable ends the process.
    writer = feed();
    EXPECT_FALSE(ConfigRefuses(fifo)) << "config itself disagrees";
    writer.join();
    std::remove(fifo.c_str());

    const std::string dir = tools_test::TempPath("dir.bit");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    o = Bitinfo({dir});
    EXPECT_EQ(o.status, 1);
    // The three lines are matched as one block, so they must follow each other directly. Opening
    // succeeds and the read fails, which is why 0 bytes are reported together with the system's
    // error text.
    EXPECT_NE(o.out.find("\n  data length  missing\n"
                         "  file size    0 bytes read, then reading fails: Is a directory\n"
                         "  config       refuses the file: reading the file fails (a directory: Is a "
                         "directory)\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("warning"), std::string::npos) << o.out;
    EXPECT_TRUE(ConfigRefuses(dir)) << "config itself disagrees";
    ::rmdir(dir.c_str());
}

TEST(ToolsBitinfo, SeveralFilesAndOneMissing) {
    const std::string good = Write("good.bit", mkbit::Serialize(Small()));
    // Twenty characters and the zero make 21 bytes, over the 16 for a part name, so config refuses
    // this file.
    const std::string refused = Write("refused.bit", mkbit::Serialize(WithPart(std::string(20, 'p'))));
    Outcome both = Bitinfo({good, good});
    EXPECT_EQ(both.status, 0);
    const std::string one = Bitinfo({good}).out;
    // Each report ends with a newline, and the extra one makes the blank line between two reports.
    EXPECT_EQ(both.out, one + "\n" + one);

    // The missing file stands in the middle to show that the files after it are still reported. It
    // adds its message to standard error and nothing to standard output, not even a second blank
    // line.
    Outcome mixed = Bitinfo({good, "/nonexistent/x.bit", refused});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.err, "mivo-bitinfo: /nonexistent/x.bit: cannot open: No such file or directory\n");
    EXPECT_EQ(mixed.out, one + "\n" + Bitinfo({refused}).out);

    // In the mixed run the refused file could account for status 1 by itself; here the missing
    // file is the only cause.
    Outcome only_good_but_missing = Bitinfo({good, "/nonexistent/x.bit"});
    EXPECT_EQ(only_good_but_missing.status, 1);
    std::remove(good.c_str());
    std::remove(refused.c_str());
}

TEST(ToolsBitinfo, StreamsOfMkbitForEachPartAndTheBoardsVerdict) {
    // The part the stream is made for and the board it is judged against are separate, so a case
    // can pair two that do not match.
    struct PartCase {
        const char *part;  // mkbit --fpga
        const char *board; // mivo-bitinfo --fpga
        std::string packets, fpga;
    };
    // The first four cases pair a part with itself, two for each word size. The next two cross the
    // word sizes, and the last has the right form but another part's ID code. In the XC3S700A case
    // AA 99 at data bytes 4 and 5 is taken as the sync word, so the word that stops it is 55 66 at
    // byte 6. The spellings vary on purpose of the lookup: lower case and a name without xc are
    // accepted by mkbit.
    const PartCase cases[] = {
        {"XC3S100E", "XC3S100E", "32-bit packets after AA995566",
         "an XC3S100E configures from it; config on the simulated board: \"Configuration successful\""},
        {"xc3s50an", "XC3S50AN", "16-bit packets after AA99",
         "an XC3S50AN configures from it; config on the simulated board: \"Configuration successful\""},
        {"XC3S200", "XC3S200", "32-bit packets after AA995566",
         "an XC3S200 configures from it; config on the simulated board: \"Configuration successful\""},
        {"XC3SD3400A", "XC3SD3400A", "16-bit packets after AA99",
         "an XC3SD3400A configures from it; config on the simulated board: \"Configuration successful\""},
        // The 32-bit part syncs on AA 99 55 66 only; the 16-bit one takes the 55 66 for a header.
        {"xc3s50an", "XC3S100E", "16-bit packets after AA99",
         "an XC3S100E does not start: the file is in the 16-bit form (sync word AA99); an XC3S100E expects "
         "AA995566; config on the simulated board: \"Configuration failed\""},
        {"XC3S100E", "XC3S700A", "32-bit packets after AA995566",
         "an XC3S700A does not start: the file is in the 32-bit form (sync word AA995566); an XC3S700A "
         "expects AA99 (word at byte 6); config on the simulated board: \"Configuration error\""},
        {"3s250e", "XC3S100E", "32-bit packets after AA995566",
         "an XC3S100E does not start: ID code 0x01C1A093 (XC3S250E) is not the board's FPGA, 0x01C10093 "
         "(XC3S100E) (word at byte 36); config on the simulated board: \"Configuration error\""},
    };
    for (const PartCase &c : cases) {
        SCOPED_TRACE(std::string(c.part) + " on " + c.board);
        const std::string path = tools_test::TempPath("part.bit");
        ASSERT_EQ(tools_test::RunProgram(MIVO_MKBIT, {"-o", path, "--fpga", c.part}).status, 0);
        Outcome o = Bitinfo({"--fpga", c.board, path});
        // The status is 0 even where the FPGA does not start: it follows whether config accepts
        // the file, and the board's verdict appears in the text alone.
        EXPECT_EQ(o.status, 0) << o.err;
        // The comma ends the compared part; what follows it on the line is left open.
        EXPECT_NE(o.out.find("  packets      " + c.packets + ","), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("  commands     RCRC"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("  FPGA         " + c.fpga + "\n"), std::string::npos) << o.out;
        std::remove(path.c_str());
    }
    EXPECT_EQ(
        tools_test::RunProgram(MIVO_MKBIT, {"-o", tools_test::TempPath("x.bit"), "--fpga", "xc9"}).status, 1);
    // No x.bit has been written under this name, so the message has to be about the part and not
    // about the file.
    Outcome unknown = Bitinfo({"--fpga", "xc9", "x.bit"});
    EXPECT_EQ(unknown.status, 1);
    // Searching backwards from position 0 can match at the start alone, so this tests the
    // beginning of the message and leaves the rest of the list of parts free.
    EXPECT_EQ(unknown.err.rfind(
                  "mivo-bitinfo: --fpga: no FPGA named xc9 is known (the parts: XC3S50, XC3S200, ", 0),
              0u)
        << unknown.err;
}

// Data without packets of this generation: one line says what they are, and no
// packet is listed.
TEST(ToolsBitinfo, DataWithoutPacketsOfThisGenerationAreNamedInOneLine) {
    mkbit::BitFile blank;
    blank.design_name = "blank";
    blank.part_name = "3s50an";
    blank.date = "2026/01/01";
    blank.time = "12:00";
    // 24 bytes of 0xFF, then zeros up to 56. With 60 bytes of leading block, texts, keys and
    // lengths before them the file comes to the 116 bytes asserted below.
    blank.data = mkbit::Bytes(24, 0xFF);
    blank.data.resize(56, 0x00);
    const mkbit::Bytes blank_bytes = mkbit::Serialize(blank);
    ASSERT_EQ(blank_bytes.size(), 116u) << "as the vendor's files of this kind";
    mkbit::BitFile later = Small();
    // The sync word is the four-byte one at data byte 4, but the words after it are 16 bits wide,
    // like those that follow AA 99 alone in the sync_word_16_bit case. That mixture is what the
    // tool has to name instead of listing packets.
    later.data = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66, 0x30, 0xA1, 0x00,
                  0x07, 0x20, 0x00, 0x31, 0xA1, 0x04, 0x30, 0x30, 0xA1, 0x00, 0x0D};
    const struct {
        std::string path, packets, fpga;
    } cases[] = {
        {Write("blank.bit", blank_bytes),
         "  packets      none: no sync word in the 56 bytes of data; an XC3S100E cannot take them\n",
         "config on the simulated board: \"Configuration failed\"\n"},
        {Write("later.bit", mkbit::Serialize(later)),
         "  packets      none: 16-bit words after the sync word AA995566 at data byte 4, the form of a later "
         "generation; an XC3S100E cannot take them\n",
         "config on the simulated board: \"Configuration error\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // The packet listing is asked for explicitly, so its absence below comes from the data and
        // not from a missing option.
        Outcome o = Bitinfo({"--packets", c.path});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find(c.packets), std::string::npos) << o.out;
        // The board's verdict has to be the last thing printed, with nothing listed after it.
        EXPECT_TRUE(o.out.ends_with(c.fpga)) << o.out;
        // The space after each word matters: "  packet " does not match the "  packets " line that
        // has to be there.
        for (const char *absent : {"  packet ", "  stream ", "  device ", "  commands "})
            EXPECT_EQ(o.out.find(absent), std::string::npos) << absent << " in\n" << o.out;
        std::remove(c.path.c_str());
    }
}

TEST(ToolsBitinfo, SixteenBitFormsTwoWordRegistersAndCrc) {
    const std::string path = tools_test::TempPath("xc3s50an.bit");
    ASSERT_EQ(tools_test::RunProgram(MIVO_MKBIT, {"-o", path, "--fpga", "XC3S50AN"}).status, 0);
    Outcome o = Bitinfo({"--packets", "--fpga", "XC3S50AN", path});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("  part name    \"3s50an\\0\" (7 bytes)\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" type 1 write IDCODE, 2 words 0x02610093\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" type 1 write FAR_MAJ, 2 words 0x00000000\n"), std::string::npos) << o.out;
    // The value has 22 bits, at most 0x003FFFFF, so its first two hex digits are zero whatever the
    // stream; the other digits are not checked.
    EXPECT_NE(o.out.find(" type 1 write CRC, 2 words 0x00"), std::string::npos) << o.out;
    // The check after the frame data and the one before DESYNC, 22 bits each.
    const std::size_t crc = o.out.find("  CRC          0x00");
    ASSERT_NE(crc, std::string::npos) << o.out;
    const std::string line = o.out.substr(crc, o.out.find('\n', crc) - crc);
    // Compares lengths, not text. The two CRC values in the sample only set the width, so the
    // check holds for other values but fails if the line lists one CRC or three.
    EXPECT_EQ(
        line.size(),
        std::string("  CRC          0x0011688B to CRC, 0x0024CAE2 to CRC: each equal to the CRC computed")
            .size())
        << line;
    EXPECT_TRUE(line.ends_with(" to CRC: each equal to the CRC computed")) << line;
    std::remove(path.c_str());
}

TEST(ToolsBitinfo, HelpAndUsage) {
    Outcome help = Bitinfo({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: mivo-bitinfo [OPTIONS] file..."), std::string::npos) << help.out;
    // Without a file the tool has to fail with status 1 and explain itself on standard error,
    // leaving standard output empty.
    Outcome none = Bitinfo({});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("file is required"), std::string::npos) << none.err;
}

} // namespace
