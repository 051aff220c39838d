// The bit file reader against hand-made byte sequences.

#include "bitstream.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

constexpr char kFill = 'Z'; // what record and buffer hold before a parse
// 'Z' is 0x5A, so an integer the parse never wrote reads as this in either byte order.
constexpr std::uint32_t kUntouched32 = 0x5A5A5A5Au;
constexpr std::uint16_t kUntouched16 = 0x5A5A;
constexpr std::size_t kGuard = 8; // bytes past the room that must stay as they were

// Keeps the low 16 bits of v, high byte first: 6 becomes 00 06. The braces list the two bytes, so
// a zero byte stays in the string.
std::string Be16(std::size_t v) {
    return {char(v >> 8 & 0xFF), char(v & 0xFF)};
}
// The upper half goes first, so 5 becomes 00 00 00 05.
std::string Be32(std::uint32_t v) {
    return Be16(v >> 16) + Be16(v & 0xFFFF);
}
// One text as the file holds it: key, two-byte length, bytes with no ending zero. Text('b',
// "part") is 'b', 00 04, "part".
std::string Text(char key, const std::string &text) {
    return key + Be16(text.size()) + text;
}
// The data differs from the texts in having a four-byte length, so it can pass 65535 bytes.
std::string Data(const std::string &bytes) {
    std::string field = "e";
    field += Be32(std::uint32_t(bytes.size()));
    field += bytes;
    return field;
}
// A field after a copy of text into it: the text, then what the field held before.
std::string Field(const std::string &text, std::size_t room) {
    // The text must not be longer than room, or the subtraction wraps and the string constructor
    // throws.
    return text + std::string(room - text.size(), kFill);
}

// A leading block of length 0, so the scan for key a starts right after these two bytes.
const std::string kNoLead = Be16(0);
// These strings must stay defined above kParseCases: globals of one source file are initialised
// from top to bottom, and the table copies them.
const std::string kTexts = Text('a', "design") + Text('b', "part") + Text('c', "date") + Text('d', "time");

// How the parse is called: with both pointers, with a null buffer, or with a null size. The table
// expects either null to end the parse after text d, with no data read.
enum class Mode { Full, NullData, NullSize };

// One file and all that the parse should leave behind. A case names only what differs from a
// record left unwritten, so a failure that writes nothing needs just .file and .result. The
// designated initialisers must follow the order of the members here.
struct ParseCase {
    const char *name;
    std::string file;
    int result;
    std::uint32_t room = 16;
    Mode mode = Mode::Full;
    // Expected contents; the defaults are a record that was not written.
    std::string design_name = Field("", 32);
    std::string part_name = Field("", 16);
    std::string date = Field("", 16);
    std::string time = Field("", 16);
    std::uint32_t data_length = kUntouched32;
    std::uint16_t data_sum = kUntouched16;
    std::uint32_t size = 16; // *size after the call; the room unless the parse stored the length
    std::string data = {};   // the start of the buffer; the rest keeps kFill
};

// The four texts of kTexts as they land in the record.
ParseCase WithTexts(ParseCase c) {
    // These overwrite whatever the case set, so a case whose texts differ from kTexts must not be
    // wrapped in this.
    c.design_name = Field("design", 32);
    c.part_name = Field("part", 16);
    c.date = Field("date", 16);
    c.time = Field("time", 16);
    return c;
}

// 36 bytes with the ending zero, which is added by hand because the length in the file counts it.
// The cut at 32 falls inside the number, after five of its eight F digits.
const std::string kLongName = std::string("motor_control.ncd;UserID=0xFFFFFFFF") + '\0';
// Exactly as long as design_name, and k16 as long as the other three fields, so one more byte
// tests the first length that does not fit.
const std::string k32(32, 'A');
const std::string k16(16, 'B');

// The expected sum is the byte values plus one for each byte read, modulo 65536: 00 01 FF gives
// 0x100 + 3 = 0x0103, and 256 bytes of 0xFF give 65280 + 256, which wraps to 0. It counts bytes
// read and not the announced length: 01 02 of an announced five give 3 + 2 = 5. A text a that is
// too long is cut, while b, c and d are refused. After a failure the fields read before it keep
// their contents.
const ParseCase kParseCases[] = {
    WithTexts({.name = "three data bytes sum to 0x0103",
               .file = kNoLead + kTexts + Data({'\x00', '\x01', '\xFF'}),
               .result = 0,
               .data_length = 3,
               .data_sum = 0x0103,
               .size = 3,
               .data = {'\x00', '\x01', '\xFF'}}),
    WithTexts({.name = "256 bytes of 0xFF sum to 0",
               .file = kNoLead + kTexts + Data(std::string(256, '\xFF')),
               .result = 0,
               .room = 256,
               .data_length = 256,
               .data_sum = 0,
               .size = 256,
               .data = std::string(256, '\xFF')}),
    WithTexts({.name = "leading block is skipped unread, keys inside it included",
               .file = Be16(5) + "abcde" + kTexts + Data("xy"),
               .result = 0,
               .data_length = 2,
               .data_sum = 'x' + 'y' + 2,
               .size = 2,
               .data = "xy"}),
    WithTexts({.name = "gap bytes are dropped, a 0x62 before key a included",
               .file = kNoLead + "\x62\x00\x62"s + Text('a', "design") + "ca" + Text('b', "part") + "\xFF" +
                       Text('c', "date") + "e" + Text('d', "time") + "abcd" + Data("q") + "trailing",
               .result = 0,
               .data_length = 1,
               .data_sum = 'q' + 1,
               .size = 1,
               .data = "q"}),
    WithTexts({.name = "a gap of the longest length is dropped",
               .file = kNoLead + std::string(CBitstream::kMaxGap, '\0') + kTexts + Data("q"),
               .result = 0,
               .data_length = 1,
               .data_sum = 'q' + 1,
               .size = 1,
               .data = "q"}),
    WithTexts({.name = "a gap one above the longest fails before the key",
               .file = kNoLead + kTexts + std::string(CBitstream::kMaxGap + 1, 'x') + Data("q"),
               .result = -1}),
    {.name = "texts that fill their rooms exactly, with no zero",
     .file = kNoLead + Text('a', k32) + Text('b', k16) + Text('c', k16) + Text('d', k16) + Data(""),
     .result = 0,
     .design_name = k32,
     .part_name = k16,
     .date = k16,
     .time = k16,
     .data_length = 0,
     .data_sum = 0,
     .size = 0},
    {.name = "text a one above its room keeps its first 32 bytes",
     .file = kNoLead + Text('a', k32 + "b") + Text('b', "p") + Text('c', "c") + Text('d', "d") + Data("z"),
     .result = 0,
     .design_name = k32,
     .part_name = Field("p", 16),
     .date = Field("c", 16),
     .time = Field("d", 16),
     .data_length = 1,
     .data_sum = 'z' + 1,
     .size = 1,
     .data = "z"},
    {.name = "vendor design name with UserID is cut to 32 bytes",
     .file = kNoLead + Text('a', kLongName) + Text('b', "p") + Text('c', "c") + Text('d', "d") + Data("z"),
     .result = 0,
     .design_name = "motor_control.ncd;UserID=0xFFFFF",
     .part_name = Field("p", 16),
     .date = Field("c", 16),
     .time = Field("d", 16),
     .data_length = 1,
     .data_sum = 'z' + 1,
     .size = 1,
     .data = "z"},
    {.name = "text b one above its room is refused",
     .file = kNoLead + Text('a', "n") + Text('b', k16 + "x") + Text('c', "c") + Text('d', "d") + Data(""),
     .result = -1,
     .design_name = Field("n", 32)},
    {.name = "text c one above its room is refused",
     .file = kNoLead + Text('a', "n") + Text('b', "p") + Text('c', k16 + "x") + Text('d', "d") + Data(""),
     .result = -1,
     .design_name = Field("n", 32),
     .part_name = Field("p", 16)},
    {.name = "text d one above its room is refused",
     .file = kNoLead + Text('a', "n") + Text('b', "p") + Text('c', "c") + Text('d', k16 + "x") + Data(""),
     .result = -1,
     .design_name = Field("n", 32),
     .part_name = Field("p", 16),
     .date = Field("c", 16)},
    {.name = "texts of length 0 leave their fields as they were",
     .file = kNoLead + Text('a', "") + Text('b', "") + Text('c', "") + Text('d', "") + Data("k"),
     .result = 0,
     .data_length = 1,
     .data_sum = 'k' + 1,
     .size = 1,
     .data = "k"},
    WithTexts({.name = "data length equal to the room is accepted",
               .file = kNoLead + kTexts + Data("0123456789abcdef"),
               .result = 0,
               .data_length = 16,
               .data_sum = 0x0472, // 16 + the byte values
               .size = 16,
               .data = "0123456789abcdef"}),
    WithTexts({.name = "data length one above the room is refused, size and buffer untouched",
               .file = kNoLead + kTexts + Data("0123456789abcdefg"),
               .result = -1,
               .data_length = 17}),
    WithTexts({.name = "data length 0 gives size 0 and sum 0",
               .file = kNoLead + kTexts + Data(""),
               .result = 0,
               .data_length = 0,
               .data_sum = 0,
               .size = 0}),
    WithTexts({.name = "header-only with null data ends after text d",
               .file = kNoLead + kTexts,
               .result = 0,
               .mode = Mode::NullData}),
    WithTexts({.name = "header-only with null size reads no data",
               .file = kNoLead + kTexts + Data("abc"),
               .result = 0,
               .mode = Mode::NullSize}),
    WithTexts({.name = "full mode needs key e", .file = kNoLead + kTexts + "xyz", .result = -1}),
    {.name = "empty file", .file = "", .result = -1},
    {.name = "ends inside the leading length", .file = "\x00"s, .result = -1},
    {.name = "ends inside the leading block", .file = Be16(4) + "abc", .result = -1},
    {.name = "leading block reaches the end of the file", .file = Be16(100) + kTexts, .result = -1},
    {.name = "no key a", .file = kNoLead + "bcde", .result = -1},
    {.name = "ends inside the length of text a", .file = kNoLead + "a\x00"s, .result = -1},
    {.name = "ends inside text a, the bytes read stay",
     .file = kNoLead + "a" + Be16(6) + "des",
     .result = -1,
     .design_name = Field("des", 32)},
    {.name = "ends inside the dropped tail of a long text a",
     .file = kNoLead + "a" + Be16(40) + k32 + "xyz",
     .result = -1,
     .design_name = k32},
    {.name = "no key b",
     .file = kNoLead + Text('a', "design"),
     .result = -1,
     .design_name = Field("design", 32)},
    {.name = "ends inside text b",
     .file = kNoLead + Text('a', "design") + "b" + Be16(4) + "pa",
     .result = -1,
     .design_name = Field("design", 32),
     .part_name = Field("pa", 16)},
    {.name = "ends inside text c",
     .file = kNoLead + Text('a', "design") + Text('b', "part") + "c" + Be16(4) + "d",
     .result = -1,
     .design_name = Field("design", 32),
     .part_name = Field("part", 16),
     .date = Field("d", 16)},
    {.name = "ends inside the length of text d",
     .file = kNoLead + Text('a', "design") + Text('b', "part") + Text('c', "date") + "d\x00"s,
     .result = -1,
     .design_name = Field("design", 32),
     .part_name = Field("part", 16),
     .date = Field("date", 16)},
    WithTexts({.name = "ends right after text d in full mode", .file = kNoLead + kTexts, .result = -1}),
    WithTexts({.name = "ends inside the data length, the bytes read are stored",
               .file = kNoLead + kTexts + "e\x00\x00\x01"s,
               .result = -1,
               .data_length = 1}),
    WithTexts({.name = "ends inside the data, bytes and sum so far stay, size untouched",
               .file = kNoLead + kTexts + "e" + Be32(5) + "\x01\x02",
               .result = -1,
               .data_length = 5,
               .data_sum = 5,
               .data = "\x01\x02"}),
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const ParseCase &c, std::ostream *os) {
    *os << c.name;
}

class ParseTable : public testing::TestWithParam<ParseCase> {};

// Fills record and buffer with a known byte, parses once, then compares every field, so a write
// that should not have happened shows up as well as one that is missing.
TEST_P(ParseTable, ResultAndRecord) {
    const ParseCase &c = GetParam();
    std::istringstream in(c.file, std::ios::in | std::ios::binary);
    SBitstreamInfo info;
    // Not zeroed: zero is a value the parse may store, as for a data length of 0, and could not be
    // told from a field left alone.
    std::memset(&info, kFill, sizeof info);
    // The parse is told of c.room bytes only; the guard behind them belongs to the vector, so a
    // small overrun is seen in the comparison and does not damage other memory.
    std::vector<std::uint8_t> buffer(c.room + kGuard, kFill);
    // Room on the way in, data length on the way out. A parse that fails or reads no data must
    // leave it at the room.
    std::uint32_t size = c.room;

    // With a null buffer the size is still passed, and with a null size the buffer is, so each
    // null is tested alone.
    int result = CBitstream::ParseBitstream(in, c.mode == Mode::NullData ? nullptr : buffer.data(),
                                            c.mode == Mode::NullSize ? nullptr : &size, &info);

    EXPECT_EQ(result, c.result);
    // Expected in every case, the empty file included, so the magic has to be stored whatever the
    // result.
    EXPECT_EQ(info.magic, CBitstream::kMagic);
    // Built with an explicit length since a text that fills its field has no ending zero.
    EXPECT_EQ(std::string(info.design_name, sizeof info.design_name), c.design_name);
    EXPECT_EQ(std::string(info.part_name, sizeof info.part_name), c.part_name);
    EXPECT_EQ(std::string(info.date, sizeof info.date), c.date);
    EXPECT_EQ(std::string(info.time, sizeof info.time), c.time);
    EXPECT_EQ(info.data_length, c.data_length);
    EXPECT_EQ(info.data_sum, c.data_sum);
    EXPECT_EQ(size, c.size);
    // Covers the guard too, so bytes behind the data and past the room must both still hold the
    // fill.
    std::string expected_buffer = c.data + std::string(buffer.size() - c.data.size(), kFill);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), expected_buffer);
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique, so
// two cases must differ in more than punctuation.
INSTANTIATE_TEST_SUITE_P(Reader, ParseTable, testing::ValuesIn(kParseCases), [](const auto &info) {
    std::string name = info.param.name;
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

// The empty stream makes the parse fail, which does not matter here as the magic is stored all the
// same. FE CA in memory is 0xCAFE on a little-endian host.
TEST(Reader, MagicLiesLowByteFirst) {
    std::istringstream in("");
    SBitstreamInfo info{};
    CBitstream::ParseBitstream(in, nullptr, nullptr, &info);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&info.magic);
    EXPECT_EQ(bytes[0], 0xFE);
    EXPECT_EQ(bytes[1], 0xCA);
}

// The table compares fields by name and would not notice a changed layout. The offsets add up with
// no padding: 32 + 3 * 16 = 80 for the length, 84 for the sum, 86 for the magic.
TEST(Reader, RecordFieldsInOrder) {
    EXPECT_EQ(offsetof(SBitstreamInfo, design_name), 0u);
    EXPECT_EQ(offsetof(SBitstreamInfo, part_name), 32u);
    EXPECT_EQ(offsetof(SBitstreamInfo, date), 48u);
    EXPECT_EQ(offsetof(SBitstreamInfo, time), 64u);
    EXPECT_EQ(offsetof(SBitstreamInfo, data_length), 80u);
    EXPECT_EQ(offsetof(SBitstreamInfo, data_sum), 84u);
    EXPECT_EQ(offsetof(SBitstreamInfo, magic), 86u);
}

// ends_early is the expected failure state of the stream, the only sign that value came from too
// few bytes.
struct IntegerCase {
    std::string bytes;
    int len;
    std::uint32_t value;
    bool ends_early;
};

// A short read returns what it got without shifting for the missing bytes: 01 read as two bytes
// gives 0x01, not 0x0100. The value alone cannot show the failure, so callers have to look at the
// stream. Bytes beyond len must not make the stream fail.
TEST(Reader, GetIntegerIsBigEndianAndReportsTheEndThroughTheStream) {
    const IntegerCase cases[] = {
        {"\x7F", 1, 0x7F, false},
        {"\x01\x02\x03", 2, 0x0102, false},
        {"\x01\x02\x03\x04", 4, 0x01020304, false},
        {"\xFF\xFF\xFF\xFF", 4, 0xFFFFFFFF, false},
        {"\x12\x34\x56", 3, 0x123456, false},
        {"\x01", 2, 0x01, true},
        {"", 1, 0, true},
    };
    for (const IntegerCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "len " << c.len << ", " << c.bytes.size() << " bytes");
        std::istringstream in(c.bytes);
        EXPECT_EQ(CBitstream::GetInteger(in, c.len), c.value);
        EXPECT_EQ(in.fail(), c.ends_early);
    }
}

// Five bytes do not fit the 32-bit result. EXPECT_DEATH runs the call in a child process and looks
// for the text in its standard error, so this test process goes on.
TEST(ReaderDeathTest, GetIntegerStopsOnAWiderCount) {
    std::istringstream in("\x01\x02\x03\x04\x05");
    EXPECT_DEATH(CBitstream::GetInteger(in, 5), "len 5");
}

// A stream that only goes forward: one byte at a time, no seek, no putback.
// It counts what was taken from it, so a test can tell how far the reader read.
class ForwardOnlyBuf : public std::streambuf {
  public:
    explicit ForwardOnlyBuf(std::string bytes) : bytes_(std::move(bytes)) {}
    // next_ counts bytes handed to the get area, and a byte still lying there was only peeked at.
    // After a peek at the first byte this is 1 - 1 = 0, and 1 once it is taken.
    std::size_t consumed() const { return next_ - std::size_t(egptr() - gptr()); }
    bool misused() const { return misused_; }

  protected:
    // Called whenever the get area is used up. An area of one byte brings every further byte
    // through here, which keeps the count exact.
    int_type underflow() override {
        if (next_ >= bytes_.size())
            return traits_type::eof();
        current_ = bytes_[next_++];
        setg(&current_, &current_, &current_ + 1);
        // The conversion keeps a byte of 0xFF apart from the end-of-file value.
        return traits_type::to_int_type(current_);
    }
    int_type pbackfail(int_type) override {
        misused_ = true;
        return traits_type::eof();
    }
    // tellg arrives here as well, so even asking for the position counts as misuse.
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override {
        misused_ = true;
        return pos_type(off_type(-1));
    }
    pos_type seekpos(pos_type, std::ios_base::openmode) override {
        misused_ = true;
        return pos_type(off_type(-1));
    }

  private:
    std::string bytes_;
    std::size_t next_ = 0;
    // The get area points at this member, so it has to live in the object and not in underflow.
    char current_ = 0;
    bool misused_ = false;
};

// Checks the exact byte at which the parse stops, so that a caller could go on reading the same
// stream from there.
TEST(Reader, ReadsForwardOnlyAndStopsBehindWhatItNeeds) {
    // The 0x62 is the key of text b, placed before key a, where it must be dropped as a gap byte.
    const std::string head = Be16(3) + "xyz" + "\x62" + kTexts;
    const std::string file = head + "gap" + Data("\x10\x20\x30") + "after the data";
    const std::size_t end_of_data = file.size() - std::strlen("after the data");
    std::uint8_t buffer[8];

    struct Run {
        bool header_only;
        std::size_t stops_at;
    };
    // The full run ends with the last data byte, leaving the 14 bytes of the tail. The header-only
    // run ends with text d and must not even take the gap behind it.
    for (Run run : {Run{false, end_of_data}, Run{true, head.size()}}) {
        SCOPED_TRACE(run.header_only ? "header-only" : "full");
        ForwardOnlyBuf buf(file);
        std::istream in(&buf);
        SBitstreamInfo info{};
        std::uint32_t size = sizeof buffer;
        EXPECT_EQ(CBitstream::ParseBitstream(in, run.header_only ? nullptr : buffer, &size, &info), 0);
        EXPECT_FALSE(buf.misused());
        EXPECT_EQ(buf.consumed(), run.stops_at);
    }
}

// What a device such as /dev/zero gives: the bytes given, then zero bytes for ever.
class EndlessBuf : public std::streambuf {
  public:
    explicit EndlessBuf(std::string start) : start_(std::move(start)) {}
    // Counts every byte handed out, also one only peeked at. That can only raise the number, which
    // suits a check against an upper limit.
    std::size_t consumed() const { return taken_; }

  protected:
    int_type underflow() override {
        // No end of file is ever returned, so only a limit in the reader itself can end the parse.
        current_ = taken_ < start_.size() ? start_[taken_] : '\0';
        ++taken_;
        setg(&current_, &current_, &current_ + 1);
        return traits_type::to_int_type(current_);
    }

  private:
    std::string start_;
    std::size_t taken_ = 0;
    char current_ = 0;
};

// A file that never ends fails in the scan for the next key, as one too long.
TEST(Reader, AStreamThatNeverEndsFails) {
    const struct {
        const char *name;
        std::string start;
        bool header_only;
    } cases[] = {
        {"from the first byte", "", false},
        {"after text a", kNoLead + Text('a', "design"), true},
        {"after text d", kNoLead + kTexts, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EndlessBuf buf(c.start);
        std::istream in(&buf);
        SBitstreamInfo info{};
        std::uint8_t data[4];
        std::uint32_t size = sizeof data;
        EXPECT_EQ(CBitstream::ParseBitstream(in, c.header_only ? nullptr : data, &size, &info), -1);
        // 2 for the leading length, which the endless zeros supply when start is empty, then the
        // longest gap, then the one byte that shows the gap to be too long. Where start already
        // holds the leading length, the 2 is slack.
        EXPECT_LE(buf.consumed(), c.start.size() + 2 + CBitstream::kMaxGap + 1);
    }
}

struct FieldCase {
    const char *name;
    std::string bytes;
    CBitstream::Overlong overlong;
    int result;
    std::string field; // the 4-byte buffer afterwards
    std::size_t left;  // bytes of the input not read
};

// The bytes left tell the two ways apart. Of the 11 bytes in the long input, a refusal takes just
// the length and leaves 9, while a cut takes the length and all five text bytes and leaves 4, so
// the next field starts in the right place.
TEST(Reader, CopyFieldReadsNothingAfterARefusedLength) {
    const FieldCase cases[] = {
        {"fits", Be16(3) + "abcREST", CBitstream::Overlong::Refuse, 0, "abcZ", 4},
        {"too long, refused", Be16(5) + "abcdeREST", CBitstream::Overlong::Refuse, -1, "ZZZZ", 9},
        {"too long, cut", Be16(5) + "abcdeREST", CBitstream::Overlong::Truncate, 0, "abcd", 4},
    };
    for (const FieldCase &c : cases) {
        SCOPED_TRACE(c.name);
        ForwardOnlyBuf buf(c.bytes);
        std::istream in(&buf);
        // No room for an ending zero, and the shorter text shows that none is added: its fourth
        // byte stays as it was.
        char field[4] = {kFill, kFill, kFill, kFill};
        EXPECT_EQ(CBitstream::CopyField(in, field, sizeof field, c.overlong), c.result);
        EXPECT_EQ(std::string(field, sizeof field), c.field);
        EXPECT_EQ(c.bytes.size() - buf.consumed(), c.left);
    }
}

} // namespace
