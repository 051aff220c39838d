/*
 * Builds FPGA configuration packet streams and wraps them in the keyed bit file layout.
 * PacketStream sends every word through a PacketWriter, which appends it big-endian and keeps a
 * running CRC, so the order of the calls decides the check values written into the stream. The
 * stream becomes the data of a BitFile, which Serialize lays out and WriteFile stores. Generated
 * payloads depend only on length and seed, which makes the results repeatable.
 */
#include "bitfile.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace mkbit {

namespace {

// Writes the highest of the width bytes first and drops anything above them: 0x1234 with width 2
// gives 12 34. Callers check the range where a loss would matter.
void AppendBe(Bytes &out, std::uint64_t value, int width) {
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(value >> shift));
}

void AppendLength16(Bytes &out, std::size_t length, const char *what) {
    if (length > std::numeric_limits<std::uint16_t>::max())
        throw std::length_error(std::string(what) + " of " + std::to_string(length) +
                                " bytes does not fit a 16-bit length");
    AppendBe(out, length, 2);
}

void AppendText(Bytes &out, char key, const std::string &text, bool zero_terminated, const char *what) {
    out.push_back(std::uint8_t(key));
    // The ending zero counts towards the length: the ten characters of "2026/01/01" give 00 0B
    // when zero-terminated.
    AppendLength16(out, text.size() + (zero_terminated ? 1 : 0), what);
    out.insert(out.end(), text.begin(), text.end());
    if (zero_terminated)
        out.push_back(0);
}

} // namespace

Bytes Serialize(const BitFile &file) {
    Bytes out;
    AppendLength16(out, file.leading.size(), "leading block");
    out.insert(out.end(), file.leading.begin(), file.leading.end());
    // The gap has no length field of its own; its bytes simply stand between the leading block and
    // key 'a'.
    out.insert(out.end(), file.gap_before_a.begin(), file.gap_before_a.end());
    AppendText(out, 'a', file.design_name, file.zero_terminated, "design name");
    AppendText(out, 'b', file.part_name, file.zero_terminated, "part name");
    AppendText(out, 'c', file.date, file.zero_terminated, "date");
    AppendText(out, 'd', file.time, file.zero_terminated, "time");
    out.push_back('e');
    // Checked before the length is written, since AppendBe would silently cut a larger size to its
    // low 32 bits.
    if (std::uint64_t(file.data.size()) > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("data of " + std::to_string(file.data.size()) +
                                " bytes does not fit a 32-bit length");
    AppendBe(out, file.data.size(), 4);
    out.insert(out.end(), file.data.begin(), file.data.end());
    return out;
}

void WriteFile(const std::string &path, const BitFile &file) {
    // Serialized before the file is opened, so a length error leaves an existing file untouched
    // instead of truncated.
    Bytes bytes = Serialize(file);
    std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot create " + path);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    // Closing flushes the buffer, so the check after it also catches errors that show up only when
    // the last bytes are written.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

Bytes GeneratePayload(std::size_t length, std::uint32_t seed) {
    // xorshift32; a zero state would stay zero.
    std::uint32_t state = seed != 0 ? seed : 0x9E3779B9u;
    Bytes payload(length);
    for (std::uint8_t &byte : payload) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Takes the top byte of each state. For one seed, a shorter payload is therefore a prefix
        // of a longer one.
        byte = std::uint8_t(state >> 24);
    }
    return payload;
}

namespace {

using mivo::fpga::Form;
namespace cmd = mivo::fpga::cmd;

// Writes packets of one form and keeps the CRC that the part computes over them.
class PacketWriter {
  public:
    explicit PacketWriter(Form form) : form_(form), word_bytes_(form == Form::Words32 ? 4 : 2) {}

    Bytes &bytes() { return out_; }
    // Appends a word without touching the CRC. Packet headers, sync words and NOOPs go this way,
    // while register values go through Data.
    void Raw(std::uint32_t word) { AppendBe(out_, word, word_bytes_); }
    void Noop() { Raw(form_ == Form::Words32 ? 0x20000000u : 0x2000u); }
    // A type-1 write of words to reg (32-bit values split in two in the 16-bit form).
    void Write(unsigned reg, const std::vector<std::uint32_t> &words) {
        // The word count shares the header with the register number: one word to register 1 gives
        // 0x30002001 in the 32-bit form and 0x3021 in the 16-bit form. In the latter a count above
        // 31 would run into the register bits.
        if (form_ == Form::Words32) {
            Raw(0x30000000u | (reg << 13) | std::uint32_t(words.size()));
        } else {
            Raw(0x3000u | (reg << 5) | std::uint32_t(words.size()));
        }
        for (std::uint32_t word : words)
            Data(reg, word);
    }
    void Command(unsigned code) {
        Write(form_ == Form::Words32 ? mivo::fpga::reg32::kCmd : mivo::fpga::reg16::kCmd, {code});
    }
    void Crc() {
        if (form_ == Form::Words32) {
            Write(mivo::fpga::reg32::kCrc, {crc_});
            crc_ = 0; // a matching check leaves the part's CRC at 0
        } else {
            // Both halves are taken from crc_ before Write starts, so they belong to the same
            // value even if writing them changes it.
            Write(mivo::fpga::reg16::kCrc, {crc_ >> 16, crc_ & 0xFFFFu}); // the CRC runs on
        }
    }
    // The size of frames must be a multiple of the word size, or the loop below would read past
    // the end; WholeFrames sees to that.
    void FrameData(const Bytes &frames) {
        const unsigned fdri = form_ == Form::Words32 ? mivo::fpga::reg32::kFdri : mivo::fpga::reg16::kFdri;
        // One frame of 49 words is 196 bytes, so the 32-bit type-2 header becomes 0x50000031. The
        // 16-bit form sends the count as two words, high half first.
        const std::uint32_t words = std::uint32_t(frames.size() / word_bytes_);
        if (form_ == Form::Words32) {
            Raw(0x30000000u | (fdri << 13)); // type 1, no words: names the register for the type 2
            Raw(0x50000000u | words);
        } else {
            Raw(0x5000u | (fdri << 5));
            Raw(words >> 16);
            Raw(words & 0xFFFFu);
        }
        for (std::size_t i = 0; i < frames.size(); i += word_bytes_) {
            std::uint32_t word = 0;
            for (unsigned k = 0; k < word_bytes_; ++k)
                word = (word << 8) | frames[i + k];
            Data(fdri, word);
        }
        if (form_ == Form::Words32) {
            Raw(crc_); // the word after the frame data is compared with the CRC
            crc_ = 0;
        } else {
            Crc(); // as the vendor's tools write it
        }
    }

  private:
    void Data(unsigned reg, std::uint32_t word) {
        Raw(word);
        const unsigned cmd_reg = form_ == Form::Words32 ? mivo::fpga::reg32::kCmd : mivo::fpga::reg16::kCmd;
        // RCRC clears the CRC and is not folded in itself, so the sum starts from 0 with the next
        // register value. Other words count only where FoldsIntoCrc says the register does.
        if (reg == cmd_reg && word == cmd::kRcrc)
            crc_ = 0;
        else if (mivo::fpga::FoldsIntoCrc(form_, reg))
            crc_ = form_ == Form::Words32 ? mivo::fpga::Words32CrcUpdate(std::uint16_t(crc_), reg, word)
                                          : mivo::fpga::Words16CrcUpdate(crc_, reg, std::uint16_t(word));
    }

    Form form_;
    unsigned word_bytes_;
    Bytes out_;
    std::uint32_t crc_ = 0;
};

Bytes WholeFrames(const Bytes &payload, std::size_t frame_bytes) {
    Bytes frames = payload;
    // Rounds up to whole frames: 200 bytes with 196-byte frames make two frames, the last 192
    // bytes zero. An empty payload still gives one zero frame.
    std::size_t count = std::max<std::size_t>(1, (payload.size() + frame_bytes - 1) / frame_bytes);
    frames.resize(count * frame_bytes, 0);
    return frames;
}

} // namespace

Bytes PacketStream(const StreamSpec &spec) {
    namespace r32 = mivo::fpga::reg32;
    namespace r16 = mivo::fpga::reg16;
    const bool wide = spec.form == Form::Words32;
    PacketWriter w(spec.form);
    // The register holds the words per frame minus one: 0x30 means 49 words, or 196 bytes in the
    // 32-bit form.
    const std::size_t frame_bytes = std::size_t(spec.frame_length_register + 1) * (wide ? 4 : 2);
    if (wide) {
        w.Raw(0xFFFFFFFFu);
        w.Raw(0xAA995566u);
        // Comes before the first register values, so that both this writer and the part start
        // their CRC from 0.
        w.Command(cmd::kRcrc);
        w.Write(r32::kFlr, {spec.frame_length_register});
        w.Write(r32::kCor, {0x00003FE5u});
        w.Write(r32::kIdcode, {spec.idcode});
        w.Write(r32::kMask, {0});
        w.Command(cmd::kSwitch);
        w.Write(r32::kFar, {0});
    } else {
        w.Raw(0xFFFFu);
        w.Raw(0xFFFFu);
        w.Raw(0xAA99u);
        w.Command(cmd::kRcrc);
        w.Noop();
        w.Write(r16::kFlr, {spec.frame_length_register});
        w.Write(r16::kCor1, {0x2F00u});
        w.Write(r16::kIdcode, {spec.idcode >> 16, spec.idcode & 0xFFFFu});
        w.Write(r16::kMask, {0xFFCFu});
        w.Write(r16::kCtl, {0x0081u});
        w.Write(r16::kFarMaj, {0, 0});
    }
    if (spec.wcfg)
        w.Command(cmd::kWcfg);
    w.FrameData(WholeFrames(spec.payload, frame_bytes));
    w.Command(cmd::kGrestore);
    w.Command(cmd::kLfrm);
    for (int i = 0; i < 4; ++i)
        w.Noop();
    if (spec.start)
        w.Command(cmd::kStart);
    w.Write(wide ? r32::kCtl : r16::kCtl, {0});
    // Covers the values written since the frame data's check, so it has to follow CTL and come
    // before DESYNC.
    if (spec.final_crc)
        w.Crc();
    if (spec.desync)
        w.Command(cmd::kDesync);
    for (int i = 0; i < 4; ++i)
        w.Noop();
    // Adds whole words only, so the result can pass pad_to: a 948-byte stream padded to 1001 ends
    // at 1004. A stream already longer is left as it is.
    while (w.bytes().size() < spec.pad_to)
        w.Noop();
    return w.bytes();
}

StreamSpec ForPart(const mivo::fpga::Device &device, Bytes payload) {
    StreamSpec spec;
    spec.form = device.form;
    spec.idcode = device.idcode;
    // The 32-bit form keeps the default frame length.
    if (device.form == Form::Words16)
        spec.frame_length_register = 73;
    spec.payload = std::move(payload);
    return spec;
}

Bytes FpgaData(const Bytes &payload) {
    StreamSpec spec;
    spec.payload = payload;
    return PacketStream(spec);
}

Bytes FpgaDataOfLength(std::size_t length, std::uint32_t seed) {
    StreamSpec spec;
    const std::size_t frame_bytes = std::size_t(spec.frame_length_register + 1) * 4;
    // Measures the stream for an empty payload, which holds one zero frame; here that is 360
    // bytes.
    const std::size_t one_frame = PacketStream(spec).size();
    if (length < one_frame)
        throw std::length_error("a stream of " + std::to_string(length) + " bytes holds no whole frame");
    // Each further frame adds exactly frame_bytes, as the headers keep their size. For length
    // 1000, (1000 - 360) / 196 gives 3 more frames, so 4 in all and 948 bytes, and 13 NOOPs fill
    // the rest.
    spec.payload = GeneratePayload(frame_bytes * (1 + (length - one_frame) / frame_bytes), seed);
    spec.pad_to = length;
    Bytes stream = PacketStream(spec);
    // Fails when length is not a multiple of 4, because the NOOP padding then overshoots.
    if (stream.size() != length)
        throw std::length_error("no stream of " + std::to_string(length) +
                                " bytes: " + std::to_string(stream.size()));
    return stream;
}

} // namespace mkbit
