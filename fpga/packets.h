// The configuration packets that follow the sync word of an FPGA configuration
// stream, decoded as the part's configuration logic reads them.
//
// The XC3S generation of the vendor's parts writes one of two forms:
// - 32-bit packets after the sync word AA 99 55 66 (the plain XC3S and the -E
//   parts): a type-1 header is 001 | opcode (2 bits) | register (14 bits, 5 used)
//   | 2 bits reserved | word count (11 bits); a type-2 header is 010 | opcode |
//   word count (27 bits) and writes the register of the type-1 header before it.
//   Every frame data write is followed by one word that the logic compares with
//   its CRC (the "auto CRC" word). The CRC is a 16-bit CRC with the polynomial
//   x^16 + x^15 + x^2 + 1, shifted in least significant bit first over 37 bits
//   per register write: the 32 data bits, then the 5 register address bits (in
//   reflected form: polynomial 0xA001, initial value 0). A write to the CRC
//   register (or the auto CRC word) is compared with it; when they agree, the CRC
//   folded over that write is 0 again, so the next check covers what follows.
// - 16-bit packets after the sync word AA 99 (the -A, -AN and -A DSP parts): a
//   type-1 header is 001 | opcode | register (6 bits) | word count (5 bits); a
//   type-2 header is 010 | opcode | register | 00000, followed by a 32-bit word
//   count in two words, most significant first. 32-bit registers (ID code, CRC)
//   take two words, most significant first. The CRC is 22 bits wide and moves
//   one step per 16-bit word written: r' = (x * r + input) mod
//   (x^22 + x^15 + x^12 + x^7 + 1), the input being the register address (6
//   bits) above the 16 data bits. Every data word of a register write goes in
//   with the register's address (frame data with FDRI's), except writes to CRC,
//   FDRO, STAT, LOUT and the registers 0x12 and 0x1C; headers, NOOPs and a
//   type-2 header's count words do not. A CRC write is compared with the low 22
//   bits of its value and leaves the CRC as it is: the second check of a stream
//   covers everything since RCRC.
// In both forms the RCRC command sets the CRC to 0.
//
// Both were settled on the vendor's own files in ../shared/bitfiles: frame data
// counts of (FLR + 1)-word frames, and every CRC that the files write.
//
// A later generation writes 16-bit packets after the 32-bit sync word; read as
// 32-bit packets their headers name registers beyond the 5 address bits. Such a
// stream is named (LaterGeneration()), not decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::fpga {

enum class Form {
    Words32, // AA 99 55 66, 32-bit packets
    Words16  // AA 99, 16-bit packets
};

const char *FormName(Form form); // "32-bit packets after AA995566"

struct Device {
    std::uint32_t idcode; // as a bit stream writes it: revision bits 31..28 zero
    const char *name;     // "XC3S100E"
    Form form;
};

// Every part of the XC3S generation: the plain XC3S, -E, -A, -AN and -A DSP parts.
std::span<const Device> Devices();
// The names of Devices(), "XC3S50, XC3S200, ...", for messages.
std::string DeviceNames();
// The device of an ID code, comparing bits 27..0 (the revision is ignored);
// nullptr if unknown.
const Device *FindDevice(std::uint32_t idcode);
// By name, upper or lower case, with or without the leading "XC"; nullptr if unknown.
const Device *FindDevice(std::string_view name);
// The same, or std::invalid_argument "no FPGA named NAME is known (the parts: ...)".
const Device &DeviceNamed(std::string_view name);

// The device that the project's sample bit file is built for, and so the FPGA of
// the simulated board unless its options say otherwise.
constexpr std::uint32_t kSampleIdcode = 0x01C10093; // XC3S100E

enum class Opcode : unsigned { Noop = 0, Read = 1, Write = 2, Reserved = 3 };

namespace reg32 {
constexpr unsigned kCrc = 0, kFar = 1, kFdri = 2, kFdro = 3, kCmd = 4, kCtl = 5, kMask = 6, kStat = 7,
                   kLout = 8, kCor = 9, kMfwr = 10, kFlr = 11, kIdcode = 14;
}
namespace reg16 {
constexpr unsigned kCrc = 0, kFarMaj = 1, kFarMin = 2, kFdri = 3, kFdro = 4, kCmd = 5, kCtl = 6, kMask = 7,
                   kStat = 8, kLout = 9, kCor1 = 10, kCor2 = 11, kPwrdn = 12, kFlr = 13, kIdcode = 14;
}
namespace cmd {
constexpr unsigned kNull = 0, kWcfg = 1, kMfwr = 2, kLfrm = 3, kRcfg = 4, kStart = 5, kRcap = 6, kRcrc = 7,
                   kAghigh = 8, kSwitch = 9, kGrestore = 10, kShutdown = 11, kGcapture = 12, kDesync = 13;
}

// "CMD", "FLR", ...; nullptr for a register without a name here.
const char *RegisterName(Form form, unsigned reg);
// "WCFG", "START", ...; nullptr for a code without a name here.
const char *CommandName(Form form, unsigned code);
// The register name, or "register N".
std::string RegisterLabel(Form form, unsigned reg);
std::string CommandLabel(Form form, unsigned code);

// The 32-bit form's CRC over one register write.
std::uint16_t Words32CrcUpdate(std::uint16_t crc, unsigned reg, std::uint32_t value);
// The 16-bit form's CRC over one 16-bit word written to reg.
std::uint32_t Words16CrcUpdate(std::uint32_t crc, unsigned reg, std::uint16_t word);
// Whether the words written to reg go into the form's CRC (the CRC register
// itself and the read-only ones do not).
bool FoldsIntoCrc(Form form, unsigned reg);
// The bits of a CRC write that are compared: 16 in the 32-bit form, 22 in the 16-bit one.
std::uint32_t CrcMask(Form form);

struct Packet {
    std::uint64_t offset = 0; // of its header, from the start of the stream
    unsigned type = 0;        // 1 or 2
    Opcode opcode = Opcode::Noop;
    unsigned reg = 0;
    std::uint32_t words = 0;           // its word count
    std::vector<std::uint32_t> values; // the first kKeptValues words it writes
    static constexpr std::size_t kKeptValues = 4;
};

struct Command {
    std::uint64_t offset; // of the word that wrote it
    unsigned code;
};

struct CrcCheck {
    std::uint64_t offset; // of the word written
    std::uint32_t written;
    std::uint32_t computed;
    bool automatic; // the word after frame data
    bool ok;
};

class StreamDecoder {
  public:
    struct Options {
        std::optional<Form> form;                  // empty: either sync word
        std::optional<std::uint32_t> board_idcode; // an ID code write must match it
        bool keep_packets = false;                 // keep every packet for a listing
    };
    enum class State {
        Seeking,  // before the sync word: any bytes
        Packets,  // reading packets
        Desynced, // the DESYNC command came; nothing after it is read
        Failed    // the logic stopped (see failure())
    };

    StreamDecoder() : StreamDecoder(Options{}) {}
    explicit StreamDecoder(const Options &options);

    void Feed(std::uint8_t byte);
    void Feed(std::span<const std::uint8_t> bytes);

    State state() const { return state_; }
    std::optional<Form> form() const { return form_; }
    std::uint64_t bytes_fed() const { return fed_; }
    std::optional<std::uint64_t> sync_offset() const { return sync_offset_; }
    // Where the DESYNC command ended, or where the logic stopped.
    std::optional<std::uint64_t> end_offset() const { return end_offset_; }
    const std::string &failure() const { return failure_; }
    // The 16-bit words of a later generation after the 32-bit sync word: the
    // decoder stopped at the first header and lists no packets.
    bool LaterGeneration() const { return later_generation_; }

    std::optional<std::uint32_t> idcode() const { return idcode_; }
    std::optional<std::uint32_t> frame_length_register() const { return flr_; }
    // Frame length in words: the frame length register plus one.
    std::optional<std::uint32_t> frame_words() const;
    std::uint64_t frame_words_announced() const { return frame_announced_; }
    std::uint64_t frame_words_written() const { return frame_written_; }
    // The last value written to each options register, in the order first written.
    const std::vector<std::pair<unsigned, std::uint32_t>> &options() const { return options_; }
    const std::vector<Command> &commands() const { return commands_; }
    const std::vector<CrcCheck> &crc_checks() const { return crc_checks_; }
    const std::vector<Packet> &packets() const { return packets_; }
    std::uint64_t packet_count() const { return packet_count_; }
    bool started() const { return started_; }

    // Whether the logic would start the part: the stream desynchronised after a
    // START command, with whole frames of frame data after WCFG (in the 32-bit
    // form followed by their CRC word), and every CRC written equal to the one
    // computed.
    bool Complete() const { return Incompleteness().empty(); }
    // Why it would not, empty when Complete().
    std::string Incompleteness() const;

  private:
    enum class Step { Header, Type2Count, Data, AutoCrc };

    void Seek(std::uint8_t byte);
    void Synced(Form form);
    void Word(std::uint32_t word);
    void Header(std::uint32_t word);
    void BeginPacket(unsigned type, Opcode opcode, unsigned reg, std::uint32_t words);
    void EndOfPacketData();
    void Write(std::uint32_t value);
    void WriteCommand(std::uint32_t code);
    void CheckCrc(std::uint32_t written, bool automatic);
    void Fold(unsigned reg, std::uint32_t value);
    void Fail(const std::string &why);
    void RefuseLaterGeneration(std::uint32_t word);
    bool Is(unsigned reg32, unsigned reg16) const;
    std::string BoardName() const;

    Options opts_;
    State state_ = State::Seeking;
    std::optional<Form> form_;
    std::uint64_t fed_ = 0;
    std::uint32_t recent_ = 0; // the last bytes before the sync word
    unsigned recent_count_ = 0;
    std::optional<std::uint64_t> sync_offset_;
    std::optional<std::uint64_t> other_form_sync_; // a 16-bit form's AA 99 met by a 32-bit board
    std::optional<std::uint64_t> end_offset_;
    std::string failure_;
    bool later_generation_ = false;

    unsigned word_bytes_ = 4;
    std::uint32_t assembling_ = 0;
    unsigned assembled_ = 0;
    std::uint64_t word_offset_ = 0; // of the word being assembled

    Step step_ = Step::Header;
    std::optional<unsigned> last_reg_; // of the last type-1 header (32-bit form)
    unsigned reg_ = 0;
    Opcode opcode_ = Opcode::Noop;
    std::uint32_t remaining_ = 0;
    std::uint32_t packet_words_ = 0; // the word count of the packet being read
    std::uint32_t index_ = 0;        // of the word inside the packet's data
    std::uint32_t pending_ = 0;      // the first half of a 32-bit register (16-bit form)
    unsigned count_words_ = 0;       // of a 16-bit type-2 count read so far
    Packet *current_ = nullptr;

    std::uint32_t crc_ = 0;
    bool frame_data_since_check_ = false;
    bool wcfg_ = false;
    bool frames_without_wcfg_ = false;
    std::optional<std::uint32_t> idcode_;
    std::optional<std::uint32_t> flr_;
    std::uint64_t frame_announced_ = 0;
    std::uint64_t frame_written_ = 0;
    std::vector<std::pair<unsigned, std::uint32_t>> options_;
    std::vector<Command> commands_;
    std::vector<CrcCheck> crc_checks_;
    std::vector<Packet> packets_;
    Packet scratch_;
    std::uint64_t packet_count_ = 0;
    std::uint64_t noops_ = 0; // of the packets
    bool started_ = false;
};

} // namespace mivo::fpga
