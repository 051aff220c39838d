/*
 * Inspects a bit file by reading its bytes once into memory and then examining that copy in three
 * ways: a walk over the fields that notes why config would refuse the file, config's own parser
 * for the verdict, and packet decoding of the data. inspect() runs them in that order on one
 * shared Report, and the later steps need the earlier ones: the verdict is compared with what the
 * walk found, and the decoders are fed the data that the walk collected. print() and config_line()
 * only read the finished Report, so they take one that inspect() returned. run() puts a command
 * line around this and turns the verdicts into an exit status.
 */
#include "bitinfo.h"

#include "bitstream.h"
#include "text.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace mivo::bitinfo {

namespace {

// Parallel to Report::texts: walk() uses one index for both, so key k must introduce text k.
constexpr std::uint8_t kTextKeys[] = {'a', 'b', 'c', 'd'};
constexpr std::uint8_t kDataKey = 'e';
constexpr std::uint8_t kPadByte = 0xFF;
constexpr std::uint8_t kSyncWord[] = {0xAA, 0x99, 0x55, 0x66};
// More than config's buffer and any bit file's header: what is read of a file.
constexpr std::uint64_t kMostBytesRead = 64 * 1024 * 1024;

// Quoted, with every byte that is not printable ASCII escaped.
std::string quote(const std::string &bytes) {
    // Example: the four bytes a, ", 0x00, 0x0A come out as "a\"\0\x0a", with the outer quotes
    // included.
    std::string text = "\"";
    // Taken as unsigned so that a byte from 0x80 up stays positive: 0xE9 fails the printable test
    // and becomes \xe9, not a sign-extended number.
    for (unsigned char c : bytes) {
        if (c == 0)
            text += "\\0";
        else if (c == '"' || c == '\\')
            text += std::string("\\") + char(c);
        else if (c >= 0x20 && c < 0x7F)
            text += char(c);
        else
            text += format("\\x%02x", c);
    }
    return text + "\"";
}

// Keeps only the first reason. walk() goes on after some refusals in order to collect more for the
// report, and what it meets later must not replace the reason noted first.
void refuse(Report &r, const std::string &why) {
    if (r.refusal.empty())
        r.refusal = why;
}

// tellg() gives -1 on a failed stream, which would turn into a huge offset here, so the caller
// tests the stream first.
std::uint64_t offset(std::istream &in) {
    return std::uint64_t(std::streamoff(in.tellg()));
}

// The file's bytes, read once from start to end as config reads it, so that a
// pipe, a FIFO or a device gives what it holds (it cannot be read twice or
// measured by seeking). A directory opens but cannot be read.
void read_contents(const std::string &path, Report &r, std::string &bytes) {
    int fd = ::open(path.c_str(), O_RDONLY);
    // Failing to open is the one error thrown from here. An error while reading goes into the
    // report instead, together with the bytes that did arrive.
    if (fd < 0)
        throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
    struct stat st {};
    // kind stays empty for a regular file, and also when fstat fails; neither stops the reading.
    if (::fstat(fd, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            r.kind = "a directory";
        else if (S_ISFIFO(st.st_mode))
            r.kind = "a pipe or FIFO";
        else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            r.kind = "a device";
    }
    char chunk[65536];
    for (;;) {
        // Asks for at most one byte beyond the limit. With exactly the limit in hand, want is 1: a
        // read of 0 then means the file ends there, while a byte means that it is longer. The
        // subtraction cannot wrap, because the loop ends as soon as the size passes the limit.
        std::size_t want = std::min<std::size_t>(sizeof chunk, kMostBytesRead + 1 - bytes.size());
        ssize_t n = ::read(fd, chunk, want);
        // A signal interrupted the read before it gave anything; that is no error of the file, so
        // the read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            r.read_error = std::strerror(errno);
            break;
        }
        if (n == 0)
            break;
        bytes.append(chunk, std::size_t(n));
        if (bytes.size() > kMostBytesRead) {
            // Drops the extra byte that only served to show that the file goes on, so that
            // file_size is then exactly the limit.
            bytes.resize(kMostBytesRead);
            r.read_all = false;
            break;
        }
    }
    ::close(fd);
    // Counts the bytes kept instead of using fstat's size, which says nothing useful for a pipe or
    // a device.
    r.file_size = bytes.size();
}

// Reads up to n bytes; gives what the file had.
std::string read_up_to(std::istream &in, std::uint64_t n) {
    // Grows with what arrives and reserves nothing for n, since n comes from the file: a declared
    // length of 4294967295 with ten bytes left costs ten bytes, not 4 GiB.
    std::string bytes;
    char c;
    // The size is tested before the read, so the byte after the n-th stays in the stream for the
    // next field.
    while (bytes.size() < n && in.get(c))
        bytes += c;
    return bytes;
}

// The file in the order config's reader takes it, with the texts in full and
// config's refusals noted where the reader would meet them.
void walk(std::istream &in, Report &r) {
    std::uint32_t leading = CBitstream::GetInteger(in, 2);
    if (!in)
        return refuse(r, "the file ends inside the leading length");
    // The two length bytes are already taken, hence file_size - 2: in a 10-byte file a leading
    // length of 9 is refused, as 8 bytes remain. ignore() alone would not give this reason; the
    // walk would go on and complain of a missing key. A file cut at the read limit is exempt,
    // because its true size is unknown.
    if (r.read_all && leading > r.file_size - 2)
        return refuse(r, format("the file ends inside its %u-byte leading block", unsigned(leading)));
    in.ignore(leading);

    std::string after_text = "the leading block";
    const char *after = after_text.c_str();
    for (std::size_t k = 0; k < r.texts.size(); ++k) {
        Text &text = r.texts[k];
        // A negative result means that the key was not found before the end. The texts not reached
        // keep their state Missing, which is how describe_text() shows them.
        if (CBitstream::ScanForByte(in, kTextKeys[k]) < 0)
            return refuse(r, format("no key '%c' (%s) after %s", kTextKeys[k], text.label, after));
        text.declared = CBitstream::GetInteger(in, 2);
        if (!in)
            return refuse(r, std::string("the file ends inside the length of the ") + text.label);
        // config cuts an overlong design name to its room and refuses the others.
        if (k != 0 && text.declared > text.room)
            refuse(r, format("the %s is %u bytes, more than config's %u", text.label, unsigned(text.declared),
                             unsigned(text.room)));
        // Read in full even when config has no room for it, so that the report shows the whole
        // text and the scan for the next key starts behind it, not inside it.
        text.bytes = read_up_to(in, text.declared);
        if (text.bytes.size() < text.declared) {
            text.state = Text::State::Partial;
            return refuse(r, std::string("the file ends inside the ") + text.label);
        }
        text.state = Text::State::Whole;
        after_text = std::string("the ") + text.label;
        // Taken again after each assignment, because the string may have moved its buffer and left
        // the old pointer dangling.
        after = after_text.c_str();
    }

    if (CBitstream::ScanForByte(in, kDataKey) < 0)
        return refuse(r, "no key 'e' (data) after the time");
    r.data_length = CBitstream::GetInteger(in, 4);
    if (!in)
        return refuse(r, "the file ends inside the data length");
    r.has_data_length = true;
    // The position just after the length field, so the first data byte. describe_size() adds the
    // declared length to it to find where the file should end.
    r.data_offset = offset(in);
    // No return here: the refusal is noted, but the data are still read, summed and later decoded
    // for the report.
    if (r.data_length > kConfigDataRoom)
        refuse(r, format("the data length %u is more than config's %u-byte buffer", unsigned(r.data_length),
                         unsigned(kConfigDataRoom)));
    std::string data = read_up_to(in, r.data_length);
    r.data.assign(data.begin(), data.end());
    // Each byte adds its value plus one, modulo 65536, so zero bytes count too. FF FF AA gives 256
    // + 256 + 171 = 683, or 0x02ab.
    for (std::uint8_t byte : r.data)
        r.data_sum = std::uint16_t(r.data_sum + byte + 1);
    if (r.data.size() < r.data_length)
        refuse(r, format("the file ends %zu bytes into the %u bytes of data", r.data.size(),
                         unsigned(r.data_length)));
}

// config's own parse, as config runs it; the walk is checked against it.
void verdict(const std::string &bytes, Report &r) {
    // A stream of its own, because the parser has to start at the first byte and the walk has used
    // up the other one.
    std::istringstream in(bytes, std::ios::in | std::ios::binary);
    std::vector<std::uint8_t> buffer(kConfigDataRoom);
    // Goes in as the room in the buffer; after an accepted parse it is compared with the number of
    // data bytes the walk collected.
    std::uint32_t size = kConfigDataRoom;
    SBitstreamInfo info{};
    r.accepted = CBitstream::ParseBitstream(in, buffer.data(), &size, &info) == 0;

    // The two agree when the file is accepted and no refusal was noted, or refused with one noted.
    // Either other combination is recorded as a disagreement, which makes run() return 1.
    if (r.accepted != r.refusal.empty())
        r.disagreements.push_back(r.accepted ? "config's reader accepts the file"
                                             : "config's reader refuses the file");
    // The comparisons below are made only for an accepted file.
    if (!r.accepted)
        return;
    if (info.data_sum != r.data_sum)
        r.disagreements.push_back(format("config's reader sums the data to 0x%04x", info.data_sum));
    if (size != r.data.size())
        r.disagreements.push_back(format("config's reader takes %u bytes of data", unsigned(size)));
    // In the order of Report::texts, since the loop below pairs them by index.
    char *fields[] = {info.design_name, info.part_name, info.date, info.time};
    for (std::size_t k = 0; k < r.texts.size(); ++k) {
        const Text &text = r.texts[k];
        // Limits the comparison to what config's record can hold: of a 40-byte text with room for
        // 32, the first 32 bytes are compared. The explicit length also makes zero bytes inside a
        // text count, where a C string comparison would stop.
        std::size_t kept = std::min<std::size_t>(text.bytes.size(), text.room);
        if (text.bytes.compare(0, kept, fields[k], kept) != 0)
            r.disagreements.push_back(std::string("config's reader reads another ") + text.label);
    }
}

// Shows the bytes as the file has them next to the declared length; for a Partial text both
// numbers appear, as in "(5 of 12 bytes: the file ends inside it)".
std::string describe_text(const Text &text) {
    switch (text.state) {
    case Text::State::Missing:
        return "missing";
    case Text::State::Partial:
        return quote(text.bytes) + format(" (%zu of %u bytes: the file ends inside it)", text.bytes.size(),
                                          unsigned(text.declared));
    case Text::State::Whole:
        break;
    }
    std::string line = quote(text.bytes) + format(" (%u bytes", unsigned(text.declared));
    // An overlong text with room for 32 is followed by its first 32 bytes, quoted a second time as
    // config keeps them; with any other room only the limit is named.
    if (text.declared > text.room && text.room == 32)
        line += format("; config keeps the first %u: ", unsigned(text.room)) +
                quote(text.bytes.substr(0, text.room));
    else if (text.declared > text.room)
        line += format("; more than config's %u", unsigned(text.room));
    return line + ")";
}

// Looks for the sync word only directly behind the leading 0xFF bytes and does not search further.
// FF FF AA 99 55 66 gives "2 bytes of 0xFF padding, then the sync word AA 99 55 66".
std::string describe_start(const std::vector<std::uint8_t> &data) {
    if (data.empty())
        return "no data";
    std::size_t padding = 0;
    while (padding < data.size() && data[padding] == kPadByte)
        ++padding;
    std::string line = padding ? format("%zu bytes of 0xFF padding", padding) : std::string("no padding");
    std::size_t left = data.size() - padding;
    // The four-byte word is tried before the two-byte one, which is its beginning and would
    // otherwise match first. Testing left beforehand keeps std::equal from running past the end of
    // the data.
    if (left >= sizeof kSyncWord &&
        std::equal(kSyncWord, kSyncWord + sizeof kSyncWord, data.begin() + long(padding)))
        return line + ", then the sync word AA 99 55 66";
    // The FPGA's 16-bit families take AA 99 alone as the whole sync word.
    if (left >= 2 && std::equal(kSyncWord, kSyncWord + 2, data.begin() + long(padding)))
        return line + ", then the 16-bit sync word AA 99";
    if (left == 0)
        return line + ", no sync word: the data ends";
    line += ", no sync word: then";
    // Shows up to four of the bytes found in place of a sync word, fewer when the data end sooner.
    for (std::size_t k = padding; k < data.size() && k < padding + sizeof kSyncWord; ++k)
        line += format(" %02X", data[k]);
    return line;
}

std::string describe_size(const Report &r) {
    // The read error and the read limit come first because file_size is then only what was
    // obtained, and comparing it with the declared length would call a file truncated that may not
    // be.
    if (!r.read_error.empty())
        return format("%llu bytes read, then reading fails: ", (unsigned long long)r.file_size) +
               r.read_error;
    if (!r.read_all)
        return format("more than %llu bytes (read no further)", (unsigned long long)r.file_size);
    std::string line = format("%llu bytes", (unsigned long long)r.file_size);
    if (!r.kind.empty())
        line += " read from " + r.kind;
    if (!r.has_data_length)
        return line;
    // Added in 64 bits, so even the largest 32-bit length cannot wrap. With offset 100, length
    // 1000 and a file of 1105 bytes, end is 1100 and 5 bytes follow the data.
    const std::uint64_t end = r.data_offset + r.data_length;
    if (end == r.file_size)
        return line + ": matches the declared length";
    if (end < r.file_size)
        return line + format(": %llu bytes follow the data (config never reads them)",
                             (unsigned long long)(r.file_size - end));
    return line + format(": %llu bytes short of the declared length (truncated)",
                         (unsigned long long)(end - r.file_size));
}

std::string hex8(std::uint32_t value) {
    return format("0x%08X", unsigned(value));
}

// Feeds the same data to two decoders. The first is given no form or part and reports what it
// finds; the second is tied to the form and ID code of the board's FPGA, so the two can come to
// different results for a file meant for another part.
void decode(Report &r, const InspectOptions &options) {
    fpga::StreamDecoder::Options as_they_stand;
    // Ties the listing to this option: print() with packets set needs a report made with
    // options.packets set as well.
    as_they_stand.keep_packets = options.packets;
    r.stream.emplace(as_they_stand);
    r.stream->Feed(r.data);
    // board_idcode must be one that FindDevice() knows, since the result is dereferenced here and
    // again in print().
    r.board_fpga = fpga::FindDevice(options.board_idcode);
    fpga::StreamDecoder::Options on_board;
    on_board.form = r.board_fpga->form;
    on_board.board_idcode = r.board_fpga->idcode;
    r.board.emplace(on_board);
    r.board->Feed(r.data);
}

std::string describe_device(const fpga::StreamDecoder &s) {
    if (!s.idcode())
        return "no ID code written";
    // An ID code that is not in the device table gives null and is still shown by its number.
    const fpga::Device *device = fpga::FindDevice(*s.idcode());
    return "ID code " + hex8(*s.idcode()) + ": " + (device ? device->name : "a part unknown here");
}

std::string describe_frames(const fpga::StreamDecoder &s) {
    std::string line;
    if (s.frame_words())
        line = format("frames of %u words (FLR %u); ", unsigned(*s.frame_words()),
                      unsigned(*s.frame_length_register()));
    else
        line = "no frame length; ";
    const unsigned bytes_per_word = s.form() == fpga::Form::Words32 ? 4 : 2;
    line += format("frame data %llu words (%llu bytes)", (unsigned long long)s.frame_words_written(),
                   (unsigned long long)(s.frame_words_written() * bytes_per_word));
    // Frames are counted only when the words divide evenly: with frames of 37 words, 74 words are
    // reported as 2 frames, while 75 get no frame count.
    if (s.frame_words() && s.frame_words_written() % *s.frame_words() == 0)
        line += format(", %llu frames", (unsigned long long)(s.frame_words_written() / *s.frame_words()));
    if (s.frame_words_written() != s.frame_words_announced())
        line += format(" of the %llu words announced", (unsigned long long)s.frame_words_announced());
    return line;
}

// Dereferences the form, as do the command, CRC and packet functions below; print() calls them
// only after it has found that the stream has one.
std::string describe_options(const fpga::StreamDecoder &s) {
    std::string line;
    for (const auto &[reg, value] : s.options())
        line += (line.empty() ? "" : ", ") + fpga::RegisterLabel(*s.form(), reg) + " " + hex8(value);
    return line.empty() ? "none" : line;
}

std::string describe_commands(const fpga::StreamDecoder &s) {
    std::string line;
    for (const fpga::Command &c : s.commands())
        line += (line.empty() ? "" : " ") + fpga::CommandLabel(*s.form(), c.code);
    return line.empty() ? "none" : line;
}

std::string describe_crc(const fpga::StreamDecoder &s) {
    if (s.crc_checks().empty())
        return "none written";
    // The 32-bit form's CRC is 16 bits wide, the 16-bit form's 22.
    const int digits = s.form() == fpga::Form::Words32 ? 4 : 8;
    std::string line;
    // One check that fails makes the closing words "a mismatch"; the value computed is shown only
    // beside the checks that failed.
    bool all_ok = true;
    for (const fpga::CrcCheck &c : s.crc_checks()) {
        line += (line.empty() ? "" : ", ") +
                format("0x%0*X", digits, unsigned(c.written & fpga::CrcMask(*s.form())));
        line += c.automatic ? " after the frame data" : " to CRC";
        if (!c.ok)
            line += format(" (computed 0x%0*X)", digits, unsigned(c.computed));
        all_ok = all_ok && c.ok;
    }
    return line + ": " + (all_ok ? "each equal to the CRC computed" : "a mismatch");
}

std::string describe_end(const Report &r, const fpga::StreamDecoder &s) {
    using State = fpga::StreamDecoder::State;
    const std::string of = format(" of %zu", r.data.size());
    // end_offset() is dereferenced only in the two states where the stream has ended. In the other
    // two the data ran out first, so the final return tells what is still lacking. A stream that
    // reached DESYNC can be incomplete as well.
    switch (s.state()) {
    case State::Desynced:
        return format("DESYNC ends it at data byte %llu", (unsigned long long)*s.end_offset()) + of +
               (s.Complete() ? ": complete" : ": incomplete, " + s.Incompleteness());
    case State::Failed:
        return format("stops at data byte %llu", (unsigned long long)*s.end_offset()) + of + ": " +
               s.failure();
    case State::Seeking:
    case State::Packets:
        break;
    }
    return "incomplete: " + s.Incompleteness();
}

void print_packets(const fpga::StreamDecoder &s, std::ostream &out) {
    for (const fpga::Packet &p : s.packets()) {
        static const char *const kOpcodes[] = {"NOOP", "read", "write", "reserved"};
        // The opcode's number is the index into kOpcodes, so the names must stay in the order of
        // the enum's values.
        std::string line = format("  packet       %6llu  type %u %-5s", (unsigned long long)p.offset, p.type,
                                  kOpcodes[unsigned(p.opcode)]);
        if (p.opcode != fpga::Opcode::Noop)
            line += " " + fpga::RegisterLabel(*s.form(), p.reg);
        line += format(", %u word%s", unsigned(p.words), p.words == 1 ? "" : "s");
        // The command register has its own number in each form. Values written to it are followed
        // by the command's name.
        const bool command =
            p.opcode == fpga::Opcode::Write &&
            p.reg == (s.form() == fpga::Form::Words32 ? fpga::reg32::kCmd : fpga::reg16::kCmd);
        const int digits = s.form() == fpga::Form::Words32 ? 8 : 4;
        // A register of two 16-bit words (ID code, CRC, FAR_MAJ and FAR_MIN) is one value.
        if (s.form() == fpga::Form::Words16 && p.type == 1 && p.opcode == fpga::Opcode::Write &&
            p.words == 2 && p.values.size() == 2) {
            // The first word is the high half: 0x1234 and 0x5678 are printed as 0x12345678.
            out << line << ' ' << hex8((p.values[0] << 16) | p.values[1]) << '\n';
            continue;
        }
        for (std::uint32_t value : p.values) {
            line += format(" 0x%0*X", digits, unsigned(value));
            if (command)
                line += " (" + fpga::CommandLabel(*s.form(), value) + ")";
        }
        // The packet declares more words than the decoder kept values for; the dots mark the rest.
        if (p.words > p.values.size())
            line += " ...";
        out << line << '\n';
    }
}

} // namespace

// The order of the tests matters. A refused file never reaches the FPGA, so the board decoder
// counts only after acceptance, and a stream that failed is told apart from one that merely ended
// incomplete.
std::string config_line(const Report &r) {
    if (!r.accepted)
        return "Cannot parse bitstream";
    if (r.board->state() == fpga::StreamDecoder::State::Failed)
        return "Configuration error";
    return r.board->Complete() ? "Configuration successful" : "Configuration failed";
}

Report inspect(const std::string &path, const InspectOptions &options) {
    Report r;
    r.path = path;
    std::string bytes;
    read_contents(path, r, bytes);
    std::istringstream in(bytes, std::ios::in | std::ios::binary);
    const char *const labels[] = {"design name", "part name", "date", "time"};
    // Taken from the fields of config's own record, so the limits follow when that record changes.
    // They must be set before walk() compares lengths with them.
    const std::uint32_t rooms[] = {sizeof SBitstreamInfo::design_name, sizeof SBitstreamInfo::part_name,
                                   sizeof SBitstreamInfo::date, sizeof SBitstreamInfo::time};
    for (std::size_t k = 0; k < r.texts.size(); ++k) {
        r.texts[k].label = labels[k];
        r.texts[k].room = rooms[k];
    }
    walk(in, r);
    // Replaces whatever the walk noted: it saw only the bytes before the error, so its reason
    // would be a mere consequence. A directory gives "reading the file fails (a directory: Is a
    // directory)".
    if (!r.read_error.empty())
        r.refusal = "reading the file fails (" + r.kind + (r.kind.empty() ? "" : ": ") + r.read_error + ")";
    verdict(bytes, r);
    decode(r, options);
    return r;
}

void print(const Report &r, std::ostream &out, bool packets) {
    out << r.path << ":\n";
    for (const Text &text : r.texts) {
        std::string label = text.label;
        // Pads each label to 12 characters to line up the column; the longest, "design name", has
        // 11.
        label.resize(12, ' ');
        out << "  " << label << ' ' << describe_text(text) << '\n';
    }
    if (r.has_data_length) {
        out << "  data length  " << r.data_length << " bytes, from offset " << r.data_offset << '\n';
        // config sums the data only of a file it takes.
        if (r.accepted)
            out << "  data sum     " << format("0x%04x", r.data_sum) << '\n';
        else
            out << "  data sum     none: config refuses the file\n";
    } else {
        out << "  data length  missing\n";
    }
    out << "  file size    " << describe_size(r) << '\n';
    if (r.has_data_length)
        out << "  data start   " << describe_start(r.data) << '\n';
    if (r.accepted)
        out << "  config       accepts the file\n";
    else
        out << "  config       refuses the file: " << (r.refusal.empty() ? "(no reason found)" : r.refusal)
            << '\n';
    for (const std::string &d : r.disagreements)
        out << "  warning      the inspector and config disagree: " << d << '\n';
    // Without a data length the walk collected no data, so there is nothing to say about packets
    // or the FPGA.
    if (!r.has_data_length)
        return;
    const fpga::StreamDecoder &s = *r.stream;
    // Data that hold no packets of this generation are named in one line.
    const std::string cannot = std::string("; an ") + r.board_fpga->name + " cannot take them\n";
    // Asked before form(), so that data of a later generation are named as such and not reported
    // as lacking a sync word.
    if (s.LaterGeneration()) {
        out << "  packets      none: "
            << format("16-bit words after the sync word AA995566 at data byte %llu, the form of a later "
                      "generation",
                      (unsigned long long)*s.sync_offset())
            << cannot;
    } else if (!s.form()) {
        out << "  packets      none: "
            << (r.data.empty() ? std::string("no data")
                               : format("no sync word in the %zu bytes of data", r.data.size()))
            << cannot;
    } else {
        out << "  packets      " << fpga::FormName(*s.form())
            << format(", sync word at data byte %llu; %llu packets\n", (unsigned long long)*s.sync_offset(),
                      (unsigned long long)s.packet_count());
        out << "  device       " << describe_device(s) << '\n';
        out << "  frames       " << describe_frames(s) << '\n';
        out << "  options      " << describe_options(s) << '\n';
        out << "  commands     " << describe_commands(s) << '\n';
        out << "  CRC          " << describe_crc(s) << '\n';
        out << "  stream       " << describe_end(r, s) << '\n';
        if (packets)
            print_packets(s, out);
    }
    // Comes from the second decoder and is printed whatever the lines above say: a stream can be
    // listed in full there and still not start the board's FPGA.
    std::string fpga_line = std::string("  FPGA         an ") + r.board_fpga->name;
    if (r.board->Complete())
        fpga_line += " configures from it";
    else
        fpga_line += " does not start: " + r.board->Incompleteness();
    out << fpga_line << "; config on the simulated board: \"" << config_line(r) << "\"\n";
}

int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
        std::uint32_t board_idcode) {
    CLI::App app("Show what FPGA bit files hold (the four texts in full, the data's length, sum and start)\n"
                 "and whether config would accept them. Exit status 0 when config would accept every file.",
                 "mivo-bitinfo");
    std::vector<std::string> files;
    app.add_option("file", files, "Bit files")->required()->type_name("FILE");
    InspectOptions options;
    bool packets = false;
    // The default is the name of the board's part, so the help text shows it and the lookup after
    // parsing treats it like a name the user gave.
    std::string board_fpga = fpga::FindDevice(board_idcode)->name;
    app.add_flag("--packets", packets, "List every configuration packet");
    app.add_option("--fpga", board_fpga,
                   "The board's FPGA, any part of the XC3S generation (the simulated board's by default)")
        ->capture_default_str();
    // The fixed name stands in for args[0]; the other pointers refer to the strings in args, which
    // outlive the parse.
    std::vector<const char *> argv = {"mivo-bitinfo"};
    for (std::size_t k = 1; k < args.size(); ++k)
        argv.push_back(args[k].c_str());
    try {
        app.parse(int(argv.size()), argv.data());
    } catch (const CLI::ParseError &e) {
        // CLI11 also reports a request for help as a ParseError, with exit code 0. That text goes
        // through app.exit(); real errors get the program's own message and status 1.
        if (e.get_exit_code() == 0)
            return app.exit(e, out, err) == 0 ? 0 : 1;
        err << "mivo-bitinfo: " << e.what() << "\nRun 'mivo-bitinfo --help' for more information.\n";
        return 1;
    }
    try {
        options.board_idcode = fpga::DeviceNamed(board_fpga).idcode;
    } catch (const std::invalid_argument &e) {
        err << "mivo-bitinfo: --fpga: " << e.what() << '\n';
        return 1;
    }
    options.packets = packets;
    int status = 0;
    bool first = true;
    for (const std::string &file : files) {
        // Caught for each file separately, so one that cannot be opened sets the status to 1 and
        // the remaining files are still shown.
        try {
            Report report = inspect(file, options);
            if (!first)
                out << '\n';
            // Cleared only after inspect() has succeeded, so a file that cannot be opened does not
            // cause a blank line before the first report.
            first = false;
            print(report, out, packets);
            // An accepted file with disagreements also gives 1, because the report then
            // contradicts itself.
            if (!report.accepted || !report.disagreements.empty())
                status = 1;
        } catch (const std::exception &e) {
            err << "mivo-bitinfo: " << e.what() << '\n';
            status = 1;
        }
    }
    out.flush();
    return status;
}

} // namespace mivo::bitinfo
