#include "packets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace mivo::fpga {

namespace {

constexpr std::uint32_t kSync32 = 0xAA995566u;
constexpr std::uint32_t kSync16 = 0xAA99u;
constexpr std::uint32_t kRevisionMask = 0x0FFFFFFFu;
constexpr std::uint16_t kCrcPolynomial = 0xA001u; // x^16 + x^15 + x^2 + 1, reflected
constexpr unsigned kCrcAddressBits = 5;
constexpr unsigned kLastRegister32 = 31; // 5 of the 14 bits of the register field are used
// The 16-bit form's CRC: 22 bits, x^22 + x^15 + x^12 + x^7 + 1.
constexpr std::uint32_t kCrc16Mask = 0x3FFFFFu;
constexpr std::uint32_t kCrc16Taps = 0x009081u;
constexpr unsigned kCrc16Top = 21;
// Registers of the 16-bit form whose writes stay out of its CRC besides CRC itself.
constexpr unsigned kWords16Unfolded[] = {reg16::kFdro, reg16::kStat, reg16::kLout, 0x12, 0x1C};

constexpr Device kDevices[] = {
    {0x0140D093, "XC3S50", Form::Words32},     {0x01414093, "XC3S200", Form::Words32},
    {0x0141C093, "XC3S400", Form::Words32},    {0x01428093, "XC3S1000", Form::Words32},
    {0x01434093, "XC3S1500", Form::Words32},   {0x01440093, "XC3S2000", Form::Words32},
    {0x01448093, "XC3S4000", Form::Words32},   {0x01450093, "XC3S5000", Form::Words32},
    {0x01C10093, "XC3S100E", Form::Words32},   {0x01C1A093, "XC3S250E", Form::Words32},
    {0x01C22093, "XC3S500E", Form::Words32},   {0x01C2E093, "XC3S1200E", Form::Words32},
    {0x01C3A093, "XC3S1600E", Form::Words32},  {0x02210093, "XC3S50A", Form::Words16},
    {0x02218093, "XC3S200A", Form::Words16},   {0x02220093, "XC3S400A", Form::Words16},
    {0x02228093, "XC3S700A", Form::Words16},   {0x02230093, "XC3S1400A", Form::Words16},
    {0x02610093, "XC3S50AN", Form::Words16},   {0x02618093, "XC3S200AN", Form::Words16},
    {0x02620093, "XC3S400AN", Form::Words16},  {0x02628093, "XC3S700AN", Form::Words16},
    {0x02630093, "XC3S1400AN", Form::Words16}, {0x03840093, "XC3SD1800A", Form::Words16},
    {0x0384E093, "XC3SD3400A", Form::Words16},
};

struct Name {
    unsigned code;
    const char *name;
};

constexpr Name kRegisters32[] = {{reg32::kCrc, "CRC"},      {reg32::kFar, "FAR"},   {reg32::kFdri, "FDRI"},
                                 {reg32::kFdro, "FDRO"},    {reg32::kCmd, "CMD"},   {reg32::kCtl, "CTL"},
                                 {reg32::kMask, "MASK"},    {reg32::kStat, "STAT"}, {reg32::kLout, "LOUT"},
                                 {reg32::kCor, "COR"},      {reg32::kMfwr, "MFWR"}, {reg32::kFlr, "FLR"},
                                 {reg32::kIdcode, "IDCODE"}};
constexpr Name kRegisters16[] = {
    {reg16::kCrc, "CRC"},         {reg16::kFarMaj, "FAR_MAJ"}, {reg16::kFarMin, "FAR_MIN"},
    {reg16::kFdri, "FDRI"},       {reg16::kFdro, "FDRO"},      {reg16::kCmd, "CMD"},
    {reg16::kCtl, "CTL"},         {reg16::kMask, "MASK"},      {reg16::kStat, "STAT"},
    {reg16::kLout, "LOUT"},       {reg16::kCor1, "COR1"},      {reg16::kCor2, "COR2"},
    {reg16::kPwrdn, "PWRDN_REG"}, {reg16::kFlr, "FLR"},        {reg16::kIdcode, "IDCODE"}};
constexpr Name kCommands[] = {
    {cmd::kNull, "NULL"},         {cmd::kWcfg, "WCFG"},         {cmd::kMfwr, "MFWR"},
    {cmd::kLfrm, "LFRM"},         {cmd::kRcfg, "RCFG"},         {cmd::kStart, "START"},
    {cmd::kRcap, "RCAP"},         {cmd::kRcrc, "RCRC"},         {cmd::kAghigh, "AGHIGH"},
    {cmd::kSwitch, "SWITCH"},     {cmd::kGrestore, "GRESTORE"}, {cmd::kShutdown, "SHUTDOWN"},
    {cmd::kGcapture, "GCAPTURE"}, {cmd::kDesync, "DESYNC"}};
// Codes of the 32-bit generation that the 16-bit one is not known to have.
constexpr unsigned kWords32OnlyCommands[] = {cmd::kRcap, cmd::kSwitch, cmd::kGcapture};

template <std::size_t N> const char *Lookup(const Name (&names)[N], unsigned code) {
    for (const Name &n : names)
        if (n.code == code)
            return n.name;
    return nullptr;
}

std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, unsigned(value));
    return text;
}

std::string DeviceLabel(std::uint32_t idcode) {
    const Device *device = FindDevice(idcode);
    return Hex(idcode, 8) +
           (device ? std::string(" (") + device->name + ")" : std::string(" (unknown part)"));
}

} // namespace

const char *FormName(Form form) {
    return form == Form::Words32 ? "32-bit packets after AA995566" : "16-bit packets after AA99";
}

std::span<const Device> Devices() {
    return kDevices;
}

std::string DeviceNames() {
    std::string names;
    for (const Device &d : kDevices)
        names += (names.empty() ? "" : ", ") + std::string(d.name);
    return names;
}

const Device *FindDevice(std::uint32_t idcode) {
    for (const Device &d : kDevices)
        if (d.idcode == (idcode & kRevisionMask))
            return &d;
    return nullptr;
}

const Device *FindDevice(std::string_view name) {
    std::string wanted;
    for (char c : name)
        wanted += char(std::toupper(static_cast<unsigned char>(c)));
    if (wanted.rfind("XC", 0) != 0)
        wanted = "XC" + wanted;
    for (const Device &d : kDevices)
        if (wanted == d.name)
            return &d;
    return nullptr;
}

const Device &DeviceNamed(std::string_view name) {
    const Device *device = FindDevice(name);
    if (!device)
        throw std::invalid_argument("no FPGA named " + std::string(name) +
                                    " is known (the parts: " + DeviceNames() + ")");
    return *device;
}

const char *RegisterName(Form form, unsigned reg) {
    return form == Form::Words32 ? Lookup(kRegisters32, reg) : Lookup(kRegisters16, reg);
}

const char *CommandName(Form form, unsigned code) {
    if (form == Form::Words16 && std::find(std::begin(kWords32OnlyCommands), std::end(kWords32OnlyCommands),
                                           code) != std::end(kWords32OnlyCommands))
        return nullptr;
    return Lookup(kCommands, code);
}

std::string RegisterLabel(Form form, unsigned reg) {
    const char *name = RegisterName(form, reg);
    return name ? name : "register " + std::to_string(reg);
}

std::string CommandLabel(Form form, unsigned code) {
    const char *name = CommandName(form, code);
    return name ? name : "command " + std::to_string(code);
}

std::uint16_t Words32CrcUpdate(std::uint16_t crc, unsigned reg, std::uint32_t value) {
    const std::uint64_t bits = (std::uint64_t(reg) << 32) | value;
    for (unsigned i = 0; i < 32 + kCrcAddressBits; ++i) {
        const bool feedback = ((crc ^ (bits >> i)) & 1u) != 0;
        crc = std::uint16_t(crc >> 1);
        if (feedback)
            crc ^= kCrcPolynomial;
    }
    return crc;
}

std::uint32_t Words16CrcUpdate(std::uint32_t crc, unsigned reg, std::uint16_t word) {
    const bool feedback = ((crc >> kCrc16Top) & 1u) != 0;
    crc = ((crc << 1) & kCrc16Mask) ^ ((std::uint32_t(reg & 0x3Fu) << 16) | word);
    return feedback ? crc ^ kCrc16Taps : crc;
}

bool FoldsIntoCrc(Form form, unsigned reg) {
    if (form == Form::Words32)
        return reg != reg32::kCrc;
    return reg != reg16::kCrc && std::find(std::begin(kWords16Unfolded), std::end(kWords16Unfolded), reg) ==
                                     std::end(kWords16Unfolded);
}

std::uint32_t CrcMask(Form form) {
    return form == Form::Words32 ? 0xFFFFu : kCrc16Mask;
}

StreamDecoder::StreamDecoder(const Options &options) : opts_(options) {}

std::optional<std::uint32_t> StreamDecoder::frame_words() const {
    if (!flr_)
        return std::nullopt;
    return *flr_ + 1;
}

void StreamDecoder::Feed(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (state_ == State::Desynced || state_ == State::Failed) {
            fed_ += bytes.size() - i; // nothing after the end is read
            return;
        }
        Feed(bytes[i]);
    }
}

void StreamDecoder::Feed(std::uint8_t byte) {
    const std::uint64_t offset = fed_++;
    switch (state_) {
    case State::Seeking:
        return Seek(byte);
    case State::Packets:
        if (assembled_ == 0)
            word_offset_ = offset;
        assembling_ = (assembling_ << 8) | byte;
        if (++assembled_ < word_bytes_)
            return;
        assembled_ = 0;
        return Word(word_bytes_ == 4 ? assembling_ : assembling_ & 0xFFFFu);
    case State::Desynced:
    case State::Failed:
        return;
    }
}

void StreamDecoder::Seek(std::uint8_t byte) {
    recent_ = (recent_ << 8) | byte;
    if (recent_count_ < 4)
        ++recent_count_;
    const bool want32 = !opts_.form || *opts_.form == Form::Words32;
    const bool want16 = !opts_.form || *opts_.form == Form::Words16;
    if (want32 && recent_count_ >= 4 && recent_ == kSync32) {
        sync_offset_ = fed_ - 4;
        return Synced(Form::Words32);
    }
    if (want16 && opts_.form && (recent_ & 0xFFFFu) == kSync16) {
        sync_offset_ = fed_ - 2;
        return Synced(Form::Words16);
    }
    // A board of the 32-bit form notes the 16-bit form's sync word followed by a
    // type-1 header, to say what the stream is when it never syncs.
    if (!want16 && !other_form_sync_ && recent_count_ >= 4 && (recent_ >> 16) == kSync16 &&
        ((recent_ >> 13) & 7u) == 1)
        other_form_sync_ = fed_ - 4;
    // Either form: AA 99 followed by anything but 55 66 is the 16-bit sync word,
    // and the two bytes after it are the first word.
    if (want16 && !opts_.form && recent_count_ >= 4 && (recent_ >> 16) == kSync16 && recent_ != kSync32) {
        sync_offset_ = fed_ - 4;
        Synced(Form::Words16);
        word_offset_ = fed_ - 2;
        Word(recent_ & 0xFFFFu);
    }
}

void StreamDecoder::Synced(Form form) {
    form_ = form;
    word_bytes_ = form == Form::Words32 ? 4 : 2;
    state_ = State::Packets;
    step_ = Step::Header;
    assembled_ = 0;
}

bool StreamDecoder::Is(unsigned reg32, unsigned reg16) const {
    return reg_ == (form_ == Form::Words32 ? reg32 : reg16);
}

std::string StreamDecoder::BoardName() const {
    const Device *device = opts_.board_idcode ? FindDevice(*opts_.board_idcode) : nullptr;
    return device ? device->name : "FPGA of this form";
}

void StreamDecoder::Fail(const std::string &why) {
    state_ = State::Failed;
    failure_ = why + " (word at byte " + std::to_string(word_offset_) + ")";
    end_offset_ = word_offset_ + word_bytes_;
}

void StreamDecoder::Word(std::uint32_t word) {
    switch (step_) {
    case Step::Header:
        return Header(word);
    case Step::Type2Count:
        remaining_ = (remaining_ << 16) | word;
        if (++count_words_ < 2)
            return;
        return BeginPacket(2, opcode_, reg_, remaining_);
    case Step::Data:
        if (opcode_ == Opcode::Write)
            Write(word);
        ++index_;
        if (state_ == State::Packets && --remaining_ == 0)
            EndOfPacketData();
        return;
    case Step::AutoCrc:
        step_ = Step::Header;
        return CheckCrc(word, true);
    }
}

void StreamDecoder::Header(std::uint32_t word) {
    unsigned type, reg;
    Opcode opcode;
    std::uint32_t words;
    if (form_ == Form::Words32) {
        type = word >> 29;
        opcode = Opcode((word >> 27) & 3u);
        reg = (word >> 13) & 0x3FFFu;
        words = type == 1 ? word & 0x7FFu : word & 0x07FFFFFFu;
    } else {
        type = word >> 13;
        opcode = Opcode((word >> 11) & 3u);
        reg = (word >> 5) & 0x3Fu;
        words = word & 0x1Fu;
    }
    const int digits = form_ == Form::Words32 ? 8 : 4;
    if (form_ == Form::Words16 && word == (kSync32 & 0xFFFFu) && word_offset_ == *sync_offset_ + 2)
        return Fail("the file is in the 32-bit form (sync word AA995566); an " + BoardName() +
                    " expects AA99");
    if (type != 1 && type != 2)
        return Fail("packet header " + Hex(word, digits) + " is of type " + std::to_string(type) +
                    ", neither 1 nor 2");
    if (opcode == Opcode::Reserved)
        return Fail("packet header " + Hex(word, digits) + " has the reserved opcode 3");
    if (form_ == Form::Words32) {
        if (type == 1 && reg > kLastRegister32)
            return RefuseLaterGeneration(word);
        if (type == 1) {
            last_reg_ = reg;
        } else {
            if (!last_reg_)
                return Fail("type-2 packet " + Hex(word, digits) + " without a type-1 packet before it");
            reg = *last_reg_;
        }
        return BeginPacket(type, opcode, reg, words);
    }
    if (type == 2) {
        if (words != 0)
            return Fail("type-2 packet header " + Hex(word, digits) + " with a word count in it");
        reg_ = reg;
        opcode_ = opcode;
        remaining_ = 0;
        count_words_ = 0;
        step_ = Step::Type2Count;
        return;
    }
    BeginPacket(type, opcode, reg, words);
}

// A header naming a register beyond the 5 address bits: right after the sync
// word (or NOOPs) the stream is the 16-bit form of a later generation, whose
// words were never this generation's packets; later it is a corrupt header.
void StreamDecoder::RefuseLaterGeneration(std::uint32_t word) {
    if (packet_count_ != noops_)
        return Fail("packet header " + Hex(word, 8) + " names register " +
                    std::to_string((word >> 13) & 0x3FFFu) +
                    ", beyond the 5 address bits of this generation");
    later_generation_ = true;
    packets_.clear();
    packet_count_ = 0;
    Fail("16-bit words after the sync word AA995566: the form of a later generation, which an " +
         BoardName() + " cannot take");
}

void StreamDecoder::BeginPacket(unsigned type, Opcode opcode, unsigned reg, std::uint32_t words) {
    ++packet_count_;
    if (opcode == Opcode::Noop)
        ++noops_;
    const std::uint64_t header_bytes = type == 2 && form_ == Form::Words16 ? 3 * word_bytes_ : word_bytes_;
    if (opts_.keep_packets) {
        packets_.push_back(Packet{word_offset_ + word_bytes_ - header_bytes, type, opcode, reg, words, {}});
        current_ = &packets_.back();
    } else {
        scratch_ = Packet{word_offset_ + word_bytes_ - header_bytes, type, opcode, reg, words, {}};
        current_ = &scratch_;
    }
    reg_ = reg;
    opcode_ = opcode;
    remaining_ = words;
    packet_words_ = words;
    index_ = 0;
    step_ = Step::Header;
    if (opcode == Opcode::Write && Is(reg32::kFdri, reg16::kFdri) && words > 0) {
        frame_announced_ += words;
        if (!wcfg_)
            frames_without_wcfg_ = true;
    }
    // A read sends its words out: none of them come in.
    if (opcode == Opcode::Read || words == 0)
        return;
    step_ = Step::Data;
}

void StreamDecoder::EndOfPacketData() {
    step_ = Step::Header;
    if (form_ == Form::Words32 && opcode_ == Opcode::Write && Is(reg32::kFdri, reg16::kFdri))
        step_ = Step::AutoCrc;
}

void StreamDecoder::Fold(unsigned reg, std::uint32_t value) {
    if (!FoldsIntoCrc(*form_, reg))
        return;
    crc_ = form_ == Form::Words32 ? Words32CrcUpdate(std::uint16_t(crc_), reg, value)
                                  : Words16CrcUpdate(crc_, reg, std::uint16_t(value));
}

void StreamDecoder::Write(std::uint32_t value) {
    if (current_->values.size() < Packet::kKeptValues)
        current_->values.push_back(value);
    const bool second_half = form_ == Form::Words16 && index_ % 2 == 1;
    if (Is(reg32::kCrc, reg16::kCrc)) {
        if (form_ == Form::Words32)
            return CheckCrc(value, false);
        if (second_half)
            CheckCrc((pending_ << 16) | value, false);
        pending_ = value;
        return;
    }
    Fold(reg_, value);
    if (Is(reg32::kFdri, reg16::kFdri)) {
        ++frame_written_;
        frame_data_since_check_ = true;
        return;
    }
    if (Is(reg32::kCmd, reg16::kCmd))
        return WriteCommand(value);
    if (Is(reg32::kFlr, reg16::kFlr)) {
        flr_ = value;
        return;
    }
    if (Is(reg32::kIdcode, reg16::kIdcode)) {
        if (form_ == Form::Words16 && !second_half) {
            pending_ = value;
            return;
        }
        idcode_ = form_ == Form::Words32 ? value : (pending_ << 16) | value;
        if (opts_.board_idcode && (*idcode_ & kRevisionMask) != (*opts_.board_idcode & kRevisionMask))
            Fail("ID code " + DeviceLabel(*idcode_) + " is not the board's FPGA, " +
                 DeviceLabel(*opts_.board_idcode));
        return;
    }
    // Everything else is an option of the part: keep the last value of each.
    std::uint32_t whole = second_half ? (pending_ << 16) | value : value;
    pending_ = value;
    auto it = std::find_if(options_.begin(), options_.end(), [&](const auto &o) { return o.first == reg_; });
    if (it == options_.end())
        options_.emplace_back(reg_, whole);
    else
        it->second = whole;
}

void StreamDecoder::WriteCommand(std::uint32_t code) {
    commands_.push_back(Command{word_offset_, code});
    switch (code) {
    case cmd::kRcrc:
        crc_ = 0;
        return;
    case cmd::kWcfg:
        wcfg_ = true;
        return;
    case cmd::kStart:
        started_ = true;
        return;
    case cmd::kDesync:
        state_ = State::Desynced;
        end_offset_ = word_offset_ + word_bytes_;
        return;
    default:
        return;
    }
}

void StreamDecoder::CheckCrc(std::uint32_t written, bool automatic) {
    const std::uint32_t compared = written & CrcMask(*form_);
    const bool ok = compared == crc_;
    crc_checks_.push_back(CrcCheck{word_offset_, written, crc_, automatic, ok});
    frame_data_since_check_ = false;
    const int digits = form_ == Form::Words32 ? 4 : 8;
    if (!ok)
        return Fail(std::string(automatic ? "the CRC word after the frame data, " : "the CRC written, ") +
                    Hex(compared, digits) + ", is not the CRC computed, " + Hex(crc_, digits));
    // In the 32-bit form folding the matching CRC in gives 0: the next check
    // starts afresh. The 16-bit form's runs on.
    if (form_ == Form::Words32)
        crc_ = 0;
}

std::string StreamDecoder::Incompleteness() const {
    switch (state_) {
    case State::Failed:
        return failure_;
    case State::Seeking:
        if (other_form_sync_)
            return "the file is in the 16-bit form (sync word AA99); an " + BoardName() + " expects AA995566";
        return fed_ == 0 ? "no data" : "no sync word in the " + std::to_string(fed_) + " bytes";
    case State::Packets: {
        std::string where = "the stream ends at byte " + std::to_string(fed_);
        if (step_ == Step::Data && opcode_ == Opcode::Write && Is(reg32::kFdri, reg16::kFdri))
            return where + " inside the frame data, after " + std::to_string(frame_written_) + " of the " +
                   std::to_string(frame_announced_) + " words announced";
        if (step_ == Step::Data)
            return where + ", " + std::to_string(index_) + (index_ == 1 ? " word" : " words") + " into a " +
                   std::to_string(packet_words_) + "-word " +
                   (opcode_ == Opcode::Write ? "write to " + RegisterLabel(*form_, reg_) : "NOOP");
        if (step_ == Step::AutoCrc)
            return where + ", before the CRC word after the frame data";
        if (step_ == Step::Type2Count)
            return where + " inside the word count of a type-2 packet header";
        return where + " before a DESYNC command" + (started_ ? "" : " (and no START command came)");
    }
    case State::Desynced:
        break;
    }
    if (!started_)
        return "DESYNC without a START command before it: the part does not start";
    if (frame_announced_ == 0)
        return "no frame data";
    if (frames_without_wcfg_)
        return "frame data written without a WCFG command before it";
    if (!flr_)
        return "no frame length (FLR) written";
    if (frame_announced_ % *frame_words() != 0)
        return std::to_string(frame_announced_) + " words of frame data are not whole frames of " +
               std::to_string(*frame_words()) + " words";
    if (form_ == Form::Words32 && frame_data_since_check_)
        return "no CRC check after the frame data";
    return "";
}

} // namespace mivo::fpga
