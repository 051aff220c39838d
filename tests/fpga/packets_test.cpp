// The FPGA configuration logic's decoder (fpga/packets.h) on streams
// written out here word by word: the CRC of both packet forms against known
// answers, what it says of streams it does not take, and the device table's ID
// check.
//
// The decoder and mkbit share one CRC routine per form, a shift register stepped
// per register write, so a wrong CRC would agree with itself in every stream
// mkbit writes. The known answers below were computed once by Reference*Crc, a
// plain long division of the whole message polynomial, which shares nothing with
// the shared routines; where the vendor's files are present the same reference
// reproduces every CRC that they write.
#include "bitfile.h"
#include "packets.h"
#include "vendor_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using mivo::fpga::Form;
using mivo::fpga::StreamDecoder;
namespace reg16 = mivo::fpga::reg16;
namespace reg32 = mivo::fpga::reg32;
namespace cmd = mivo::fpga::cmd;

// ---------------------------------------------------------------------------
// The reference: polynomials over GF(2) as bit vectors, the highest power first.

using Poly = std::vector<bool>;

// message mod generator, where generator has the given degree (degree + 1 bits).
std::uint32_t Remainder(Poly message, std::uint64_t generator, unsigned degree) {
    for (std::size_t i = 0; i + degree < message.size(); ++i) {
        if (!message[i])
            continue;
        for (unsigned k = 0; k <= degree; ++k)
            message[i + k] = message[i + k] != (((generator >> (degree - k)) & 1u) != 0);
    }
    std::uint32_t r = 0;
    for (std::size_t i = message.size() > degree ? message.size() - degree : 0; i < message.size(); ++i)
        r = (r << 1) | (message[i] ? 1u : 0u);
    return r;
}

struct Write {
    unsigned reg;
    std::uint32_t value; // one 16-bit word in the 16-bit form
};

// The 16-bit form: after N words the register holds
// sum over k of input_k * x^(N-1-k), mod x^22 + x^15 + x^12 + x^7 + 1,
// where input_k = address << 16 | word.
std::uint32_t Reference16Crc(const std::vector<Write> &writes) {
    const std::size_t n = writes.size();
    Poly by_power(n + 22, false);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t input = (writes[k].reg << 16) | writes[k].value;
        for (unsigned b = 0; b < 22; ++b)
            if ((input >> b) & 1u)
                by_power[n - 1 - k + b] = !by_power[n - 1 - k + b];
    }
    return Remainder(Poly(by_power.rbegin(), by_power.rend()), (1u << 22) | 0x9081u, 22);
}

// The 32-bit form: the message is every write's 32 data bits, then its 5
// address bits, each least significant first; the CRC is the message times x^16
// mod x^16 + x^15 + x^2 + 1, its bits in reverse order.
std::uint32_t Reference32Crc(const std::vector<Write> &writes) {
    Poly message;
    for (const Write &w : writes) {
        for (unsigned b = 0; b < 32; ++b)
            message.push_back(((w.value >> b) & 1u) != 0);
        for (unsigned b = 0; b < 5; ++b)
            message.push_back(((w.reg >> b) & 1u) != 0);
    }
    message.insert(message.end(), 16, false);
    const std::uint32_t remainder = Remainder(message, 0x18005u, 16);
    std::uint32_t reflected = 0;
    for (unsigned b = 0; b < 16; ++b)
        reflected |= ((remainder >> b) & 1u) << (15 - b);
    return reflected;
}

std::uint32_t ReferenceCrc(Form form, const std::vector<Write> &writes) {
    return form == Form::Words16 ? Reference16Crc(writes) : Reference32Crc(writes);
}

// The writes that go into the CRC, by the definition (not the decoder's table).
bool Folds(Form form, unsigned reg) {
    if (form == Form::Words32)
        return reg != reg32::kCrc;
    for (unsigned unfolded : {reg16::kCrc, reg16::kFdro, reg16::kStat, reg16::kLout, 0x12u, 0x1Cu})
        if (reg == unfolded)
            return false;
    return true;
}

// ---------------------------------------------------------------------------
// Known answers.

struct KnownAnswer {
    const char *name;
    Form form;
    std::vector<Write> writes; // since RCRC, all of them folded in
    std::uint32_t crc;
};

std::vector<Write> FrameWords(Form form, unsigned count) {
    std::vector<Write> writes;
    for (unsigned k = 0; k < count; ++k) {
        if (form == Form::Words16)
            writes.push_back({reg16::kFdri, (k * 0x9E37u + 0x1234u) & 0xFFFFu});
        else
            writes.push_back({reg32::kFdri, k * 0x9E3779B9u + 0x12345678u});
    }
    return writes;
}

const KnownAnswer kKnownAnswers[] = {
    {"one_word", Form::Words16, {{reg16::kCmd, cmd::kWcfg}}, 0x050001},
    {"options_of_an_xc3s50an",
     Form::Words16,
     {{reg16::kCor2, 0x09EE},
      {25, 0x3C84},
      {reg16::kFlr, 0x0049},
      {reg16::kCor1, 0x2F00},
      {reg16::kIdcode, 0x0261},
      {reg16::kIdcode, 0x0093},
      {reg16::kMask, 0xFFCF},
      {reg16::kCtl, 0x0081}},
     0x0D6471},
    // 40 steps: the feedback taps come in many times.
    {"forty_frame_words", Form::Words16, FrameWords(Form::Words16, 40), 0x3E6722},
    // Words of 0 still bring their address in.
    {"two_word_registers_of_zeros",
     Form::Words16,
     {{27, 0}, {27, 0}, {reg16::kFarMaj, 0}, {reg16::kFarMaj, 0}, {reg16::kCmd, cmd::kWcfg}},
     0x29D284},
    {"one_write", Form::Words32, {{reg32::kCmd, cmd::kWcfg}}, 0x19E0},
    {"options_of_an_xc3s100e",
     Form::Words32,
     {{reg32::kFlr, 0x30},
      {reg32::kCor, 0x020031E5},
      {reg32::kIdcode, 0x01C10093},
      {reg32::kMask, 0},
      {reg32::kCmd, cmd::kSwitch},
      {reg32::kFar, 0},
      {reg32::kCmd, cmd::kWcfg}},
     0xC5C8},
    {"sixteen_frame_words", Form::Words32, FrameWords(Form::Words32, 16), 0xE9EC},
};

void PrintTo(const KnownAnswer &c, std::ostream *os) {
    *os << c.name;
}

class CrcKnownAnswer : public testing::TestWithParam<KnownAnswer> {};

TEST_P(CrcKnownAnswer, SharedRoutineAndReferenceGiveIt) {
    const KnownAnswer &c = GetParam();
    std::uint32_t crc = 0;
    for (const Write &w : c.writes)
        crc = c.form == Form::Words16 ? mivo::fpga::Words16CrcUpdate(crc, w.reg, std::uint16_t(w.value))
                                      : mivo::fpga::Words32CrcUpdate(std::uint16_t(crc), w.reg, w.value);
    EXPECT_EQ(crc, c.crc) << std::hex << crc;
    EXPECT_EQ(ReferenceCrc(c.form, c.writes), c.crc);
}

// Writes packets by hand: type-1 packets of one register each, frame data as a
// type-2 write.
class Stream {
  public:
    explicit Stream(Form form) : form_(form) {
        if (form == Form::Words16) {
            Words({0xFFFF, 0xFFFF, 0xAA99});
        } else {
            Words({0xFFFFFFFF, 0xAA995566});
        }
        Type1(form == Form::Words16 ? reg16::kCmd : reg32::kCmd, {cmd::kRcrc});
    }
    Stream &Words(std::initializer_list<std::uint32_t> words) {
        for (std::uint32_t w : words)
            for (int shift = 8 * (Width() - 1); shift >= 0; shift -= 8)
                bytes_.push_back(std::uint8_t(w >> shift));
        return *this;
    }
    Stream &Type1(unsigned reg, const std::vector<std::uint32_t> &values) {
        const auto n = std::uint32_t(values.size());
        if (form_ == Form::Words16)
            Words({0x3000u | (reg << 5) | n});
        else
            Words({0x30000000u | (reg << 13) | n});
        for (std::uint32_t v : values)
            Words({v});
        return *this;
    }
    // The known answer's writes, consecutive words of a register in one packet;
    // frame data as a type-2 write, in the 32-bit form followed by the CRC word.
    Stream &Writes(const std::vector<Write> &writes, std::uint32_t auto_crc) {
        const unsigned fdri = form_ == Form::Words16 ? reg16::kFdri : reg32::kFdri;
        for (std::size_t i = 0; i < writes.size();) {
            std::vector<std::uint32_t> values;
            const unsigned reg = writes[i].reg;
            for (; i < writes.size() && writes[i].reg == reg; ++i)
                values.push_back(writes[i].value);
            if (reg != fdri) {
                Type1(reg, values);
                continue;
            }
            const auto n = std::uint32_t(values.size());
            if (form_ == Form::Words16) {
                Words({0x5000u | (fdri << 5), n >> 16, n & 0xFFFFu});
            } else {
                Words({0x30000000u | (fdri << 13), 0x50000000u | n});
            }
            for (std::uint32_t v : values)
                Words({v});
            if (form_ == Form::Words32)
                Words({auto_crc});
        }
        return *this;
    }
    Stream &Crc(std::uint32_t crc) {
        if (form_ == Form::Words16)
            return Type1(reg16::kCrc, {crc >> 16, crc & 0xFFFFu});
        return Type1(reg32::kCrc, {crc});
    }
    const Bytes &bytes() const { return bytes_; }

  private:
    int Width() const { return form_ == Form::Words16 ? 2 : 4; }
    Form form_;
    Bytes bytes_;
};

bool EndsInFrameData(const KnownAnswer &c) {
    return c.form == Form::Words32 && c.writes.back().reg == reg32::kFdri;
}

StreamDecoder Decode(const Bytes &bytes, std::optional<Form> form = std::nullopt) {
    StreamDecoder::Options options;
    options.form = form;
    StreamDecoder d(options);
    d.Feed(bytes);
    return d;
}

TEST_P(CrcKnownAnswer, DecoderTakesItInAStreamAndRefusesAnyOther) {
    const KnownAnswer &c = GetParam();
    for (std::uint32_t change : {0u, 1u, 0x8000u, c.form == Form::Words16 ? 0x200000u : 0x4000u}) {
        SCOPED_TRACE(change);
        Stream s(c.form);
        s.Writes(c.writes, c.crc ^ change);
        if (!EndsInFrameData(c))
            s.Crc(c.crc ^ change);
        const StreamDecoder d = Decode(s.bytes());
        ASSERT_EQ(d.crc_checks().size(), 1u);
        EXPECT_EQ(d.crc_checks()[0].computed, c.crc);
        EXPECT_EQ(d.crc_checks()[0].ok, change == 0);
        EXPECT_EQ(d.state() == StreamDecoder::State::Failed, change != 0) << d.failure();
        if (change != 0) {
            EXPECT_NE(d.failure().find("is not the CRC computed"), std::string::npos) << d.failure();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, CrcKnownAnswer, testing::ValuesIn(kKnownAnswers),
                         [](const auto &info) { return std::string(info.param.name); });

// Writes to CRC, FDRO, STAT, LOUT, 0x12 and 0x1C stay out of the 16-bit form's
// CRC, an RCRC command clears it (and is not folded in), and a check leaves it
// running: the second check covers everything since RCRC.
TEST(Crc16, UnfoldedRegistersRcrcAndASecondCheck) {
    const KnownAnswer &first = kKnownAnswers[1];  // the XC3S50AN's options
    const KnownAnswer &second = kKnownAnswers[3]; // two-word registers
    std::vector<Write> both = first.writes;
    both.insert(both.end(), second.writes.begin(), second.writes.end());
    const std::uint32_t both_crc = Reference16Crc(both);

    Stream s(Form::Words16);
    s.Type1(reg16::kCmd, {cmd::kRcrc}); // after the opening one: nothing folded in yet
    s.Type1(reg16::kLout, {0x1234}).Type1(reg16::kStat, {0x0001}).Type1(reg16::kFdro, {0x0002});
    s.Writes(first.writes, 0).Crc(first.crc);
    s.Type1(0x12, {0x5555}).Type1(0x1C, {0x6666, 0x7777});
    s.Writes(second.writes, 0).Crc(both_crc);
    s.Type1(reg16::kCmd, {cmd::kRcrc}).Writes(second.writes, 0).Crc(second.crc);
    const StreamDecoder d = Decode(s.bytes());
    ASSERT_EQ(d.crc_checks().size(), 3u) << d.failure();
    for (const mivo::fpga::CrcCheck &c : d.crc_checks())
        EXPECT_TRUE(c.ok) << std::hex << c.written << " computed " << c.computed;
    EXPECT_NE(d.state(), StreamDecoder::State::Failed) << d.failure();

    // A logic that reset its CRC at a check would compute the second alone.
    Stream reset_at_check(Form::Words16);
    reset_at_check.Writes(first.writes, 0).Crc(first.crc).Writes(second.writes, 0).Crc(second.crc);
    EXPECT_EQ(Decode(reset_at_check.bytes()).state(), StreamDecoder::State::Failed);
}

// ---------------------------------------------------------------------------
// The vendor's files, where present: the reference gives every CRC they write.

std::uint32_t WordAt(const Bytes &data, std::uint64_t offset, unsigned width) {
    std::uint32_t word = 0;
    for (unsigned k = 0; k < width; ++k)
        word = (word << 8) | data.at(offset + k);
    return word;
}

struct ReferenceCheck {
    std::uint32_t written, reference;
};

// Walks the packets the decoder found and checks each CRC written with the
// reference over the writes since RCRC (in the 32-bit form: since the last check).
std::vector<ReferenceCheck> ReferenceChecks(const Bytes &data, const StreamDecoder &d) {
    const Form form = *d.form();
    const unsigned width = form == Form::Words16 ? 2 : 4;
    const unsigned cmd_reg = form == Form::Words16 ? reg16::kCmd : reg32::kCmd;
    const unsigned crc_reg = form == Form::Words16 ? reg16::kCrc : reg32::kCrc;
    const unsigned fdri = form == Form::Words16 ? reg16::kFdri : reg32::kFdri;
    std::vector<ReferenceCheck> checks;
    std::vector<Write> since;
    auto check = [&](std::uint32_t written) {
        checks.push_back({written, ReferenceCrc(form, since)});
        if (form == Form::Words32)
            since.clear();
    };
    for (const mivo::fpga::Packet &p : d.packets()) {
        if (p.opcode != mivo::fpga::Opcode::Write)
            continue;
        const std::uint64_t first = p.offset + (form == Form::Words16 && p.type == 2 ? 3 : 1) * width;
        std::vector<std::uint32_t> words;
        for (std::uint32_t k = 0; k < p.words; ++k)
            words.push_back(WordAt(data, first + std::uint64_t(k) * width, width));
        if (p.reg == crc_reg) {
            check(form == Form::Words16 ? (words.at(0) << 16) | words.at(1) : words.at(0));
            continue;
        }
        for (std::uint32_t w : words) {
            if (p.reg == cmd_reg && w == cmd::kRcrc)
                since.clear();
            else if (Folds(form, p.reg))
                since.push_back({p.reg, w});
        }
        if (form == Form::Words32 && p.reg == fdri && p.words > 0)
            check(WordAt(data, first + std::uint64_t(p.words) * width, width));
    }
    return checks;
}

TEST(VendorFilesCrc, TheReferenceGivesEveryCrcTheyWrite) {
    SKIP_WITHOUT_VENDOR_FILES();
    unsigned files = 0;
    for (const std::filesystem::path &path : vendor_data::BitFiles()) {
        SCOPED_TRACE(path.filename().string());
        const Bytes data = vendor_data::DataOf(path);
        StreamDecoder::Options options;
        options.keep_packets = true;
        StreamDecoder d(options);
        d.Feed(data);
        if (d.LaterGeneration())
            continue; // not of this generation: named, not decoded
        const std::vector<ReferenceCheck> checks = ReferenceChecks(data, d);
        ASSERT_EQ(checks.size(), d.crc_checks().size());
        EXPECT_GE(checks.size(), 2u);
        for (std::size_t k = 0; k < checks.size(); ++k) {
            const std::uint32_t mask = *d.form() == Form::Words16 ? 0x3FFFFF : 0xFFFF;
            EXPECT_EQ(checks[k].written & mask, checks[k].reference) << "check " << k;
            EXPECT_EQ(d.crc_checks()[k].computed, checks[k].reference) << "check " << k;
            std::cout << path.filename().string() << ": CRC written " << std::hex << std::uppercase
                      << checks[k].written << ", reference " << checks[k].reference << std::dec << '\n';
        }
        ++files;
    }
    EXPECT_GT(files, 0u);
}

// ---------------------------------------------------------------------------
// What the decoder says of streams it does not take.

StreamDecoder OnBoard(const Bytes &bytes, const char *part) {
    StreamDecoder::Options options;
    const mivo::fpga::Device &device = mivo::fpga::DeviceNamed(part);
    options.form = device.form;
    options.board_idcode = device.idcode;
    options.keep_packets = true;
    StreamDecoder d(options);
    d.Feed(bytes);
    return d;
}

Bytes StreamFor(const char *part, std::optional<std::uint32_t> idcode = std::nullopt) {
    mkbit::StreamSpec spec = mkbit::ForPart(mivo::fpga::DeviceNamed(part), mkbit::GeneratePayload(300, 7));
    if (idcode)
        spec.idcode = *idcode;
    return mkbit::PacketStream(spec);
}

TEST(Decoder, StreamsCutInsideAPacketSayWhere) {
    // 32-bit form: 12 words into a type-1 write of 2047 words.
    Stream wide(Form::Words32);
    wide.Words({0x30000000u | (reg32::kCor << 13) | 2047});
    for (unsigned k = 0; k < 12; ++k)
        wide.Words({k});
    EXPECT_EQ(Decode(wide.bytes()).Incompleteness(),
              "the stream ends at byte 68, 12 words into a 2047-word write to COR");

    // 16-bit form: one word into the ID code, and inside a type-2 header's count.
    const Bytes narrow = StreamFor("XC3S50AN");
    const StreamDecoder whole = OnBoard(narrow, "XC3S50AN");
    ASSERT_TRUE(whole.Complete()) << whole.Incompleteness();
    const mivo::fpga::Packet *idcode = nullptr, *frames = nullptr;
    for (const mivo::fpga::Packet &p : whole.packets()) {
        if (p.reg == reg16::kIdcode)
            idcode = &p;
        if (p.type == 2)
            frames = &p;
    }
    ASSERT_TRUE(idcode && frames);
    const auto cut = [&](std::uint64_t n) {
        return OnBoard(Bytes(narrow.begin(), narrow.begin() + long(n)), "XC3S50AN").Incompleteness();
    };
    EXPECT_EQ(cut(idcode->offset + 4), "the stream ends at byte " + std::to_string(idcode->offset + 4) +
                                           ", 1 word into a 2-word write to IDCODE");
    EXPECT_EQ(cut(frames->offset + 4), "the stream ends at byte " + std::to_string(frames->offset + 4) +
                                           " inside the word count of a type-2 packet header");
    EXPECT_EQ(cut(frames->offset + 6 + 10), "the stream ends at byte " + std::to_string(frames->offset + 16) +
                                                " inside the frame data, after 5 of the 222 words announced");
}

TEST(Decoder, AFileOfTheOtherFormIsNamed) {
    const StreamDecoder narrow_on_wide = OnBoard(StreamFor("XC3S50AN"), "XC3S100E");
    EXPECT_EQ(narrow_on_wide.state(), StreamDecoder::State::Seeking);
    EXPECT_EQ(narrow_on_wide.Incompleteness(),
              "the file is in the 16-bit form (sync word AA99); an XC3S100E expects AA995566");
    const StreamDecoder wide_on_narrow = OnBoard(StreamFor("XC3S100E"), "XC3SD1800A");
    EXPECT_EQ(wide_on_narrow.state(), StreamDecoder::State::Failed);
    EXPECT_EQ(
        wide_on_narrow.failure(),
        "the file is in the 32-bit form (sync word AA995566); an XC3SD1800A expects AA99 (word at byte 6)");
    // Random bytes with an AA 99 in them are no 16-bit stream.
    EXPECT_EQ(OnBoard({0x00, 0xAA, 0x99, 0x12, 0x34, 0x00}, "XC3S100E").Incompleteness(),
              "no sync word in the 6 bytes");
}

// The head of a later generation's stream: 16-bit packets after AA995566.
const Bytes kLaterHead = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66, 0x30, 0xA1, 0x00, 0x07, 0x20, 0x00,
                          0x31, 0xA1, 0x04, 0x30, 0x31, 0xC2, 0x04, 0x00, 0x20, 0x93, 0x30, 0xA1, 0x00, 0x0D};

TEST(Decoder, ALaterGenerationsStreamIsNamedNotDecoded) {
    Bytes after_noops = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66, 0x20, 0x00, 0x20, 0x00};
    after_noops.insert(after_noops.end(), kLaterHead.begin() + 8, kLaterHead.end());
    for (const Bytes &bytes : {kLaterHead, after_noops}) {
        StreamDecoder::Options options;
        options.keep_packets = true;
        StreamDecoder as_it_stands(options);
        as_it_stands.Feed(bytes);
        EXPECT_TRUE(as_it_stands.LaterGeneration());
        EXPECT_EQ(as_it_stands.packets().size(), 0u);
        EXPECT_EQ(as_it_stands.packet_count(), 0u);
        EXPECT_TRUE(as_it_stands.commands().empty());
        const StreamDecoder on_board = OnBoard(bytes, "XC3S1600E");
        EXPECT_EQ(on_board.state(), StreamDecoder::State::Failed);
        EXPECT_EQ(on_board.failure().rfind("16-bit words after the sync word AA995566: the form of a later "
                                           "generation, which an XC3S1600E cannot take",
                                           0),
                  0u)
            << on_board.failure();
    }
    // The same header after packets of this generation is a corrupt one.
    Stream s(Form::Words32);
    s.Words({0x30A10007});
    const StreamDecoder corrupt = Decode(s.bytes());
    EXPECT_FALSE(corrupt.LaterGeneration());
    EXPECT_EQ(corrupt.failure(), "packet header 0x30A10007 names register 1288, beyond the 5 address bits of "
                                 "this generation (word at byte 16)");
}

// ---------------------------------------------------------------------------
// The device table.

TEST(Devices, EveryPartIsFoundByNameAndIdCodeAndChecksBits27To0) {
    std::set<std::uint32_t> codes;
    std::set<std::string> names;
    for (const mivo::fpga::Device &d : mivo::fpga::Devices()) {
        SCOPED_TRACE(d.name);
        EXPECT_TRUE(codes.insert(d.idcode & 0x0FFFFFFF).second) << "ID code twice";
        EXPECT_TRUE(names.insert(d.name).second) << "name twice";
        EXPECT_EQ(d.idcode & 0xF0000FFF, 0x093u) << "revision 0 and the vendor's code";
        std::string lower;
        for (const char *c = d.name + 2; *c; ++c)
            lower += char(std::tolower(static_cast<unsigned char>(*c)));
        EXPECT_EQ(mivo::fpga::FindDevice(lower), &d);
        EXPECT_EQ(mivo::fpga::FindDevice(d.idcode | 0xA0000000), &d) << "the revision is ignored";
        EXPECT_EQ(&mivo::fpga::DeviceNamed(d.name), &d);
        // On its own board: any revision; a code with bit 27 changed is another part.
        EXPECT_TRUE(OnBoard(StreamFor(d.name), d.name).Complete());
        EXPECT_TRUE(OnBoard(StreamFor(d.name, d.idcode | 0xF0000000), d.name).Complete());
        const StreamDecoder other = OnBoard(StreamFor(d.name, d.idcode ^ 0x08000000), d.name);
        EXPECT_EQ(other.state(), StreamDecoder::State::Failed);
        EXPECT_NE(other.failure().find("is not the board's FPGA"), std::string::npos) << other.failure();
    }
    EXPECT_EQ(codes.size(), 25u);
    EXPECT_EQ(mivo::fpga::FindDevice("XC3S300"), nullptr);
    EXPECT_THROW(mivo::fpga::DeviceNamed("XC3S300"), std::invalid_argument);
}

} // namespace
