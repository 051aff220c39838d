#include "bitinfo.h"

#include "bitstream.h"
#include "mivo/text.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace mivo::bitinfo {

namespace {

constexpr std::uint8_t kTextKeys[] = {'a', 'b', 'c', 'd'};
constexpr std::uint8_t kDataKey = 'e';
constexpr std::uint8_t kPadByte = 0xFF;
constexpr std::uint8_t kSyncWord[] = {0xAA, 0x99, 0x55, 0x66};

// Quoted, with every byte that is not printable ASCII escaped.
std::string Quote(const std::string &bytes) {
    std::string text = "\"";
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

void Refuse(Report &r, const std::string &why) {
    if (r.refusal.empty())
        r.refusal = why;
}

std::uint64_t Offset(std::ifstream &in) {
    return std::uint64_t(std::streamoff(in.tellg()));
}

// Reads up to n bytes; gives what the file had.
std::string ReadUpTo(std::istream &in, std::uint64_t n) {
    std::string bytes;
    char c;
    while (bytes.size() < n && in.get(c))
        bytes += c;
    return bytes;
}

// The file in the order config's reader takes it, with the texts in full and
// config's refusals noted where the reader would meet them.
void Walk(std::ifstream &in, Report &r) {
    std::uint32_t leading = CBitstream::GetInteger(in, 2);
    if (!in)
        return Refuse(r, "the file ends inside the leading length");
    if (leading > r.file_size - 2)
        return Refuse(r, format("the file ends inside its %u-byte leading block", unsigned(leading)));
    in.ignore(leading);

    std::string after_text = "the leading block";
    const char *after = after_text.c_str();
    for (std::size_t k = 0; k < r.texts.size(); ++k) {
        Text &text = r.texts[k];
        if (CBitstream::ScanForByte(in, kTextKeys[k]) < 0)
            return Refuse(r, format("no key '%c' (%s) after %s", kTextKeys[k], text.label, after));
        text.declared = CBitstream::GetInteger(in, 2);
        if (!in)
            return Refuse(r, std::string("the file ends inside the length of the ") + text.label);
        // config cuts an overlong design name to its room and refuses the others.
        if (k != 0 && text.declared > text.room)
            Refuse(r, format("the %s is %u bytes, more than config's %u", text.label, unsigned(text.declared),
                             unsigned(text.room)));
        text.bytes = ReadUpTo(in, text.declared);
        if (text.bytes.size() < text.declared) {
            text.state = Text::State::Partial;
            return Refuse(r, std::string("the file ends inside the ") + text.label);
        }
        text.state = Text::State::Whole;
        after_text = std::string("the ") + text.label;
        after = after_text.c_str();
    }

    if (CBitstream::ScanForByte(in, kDataKey) < 0)
        return Refuse(r, "no key 'e' (data) after the time");
    r.data_length = CBitstream::GetInteger(in, 4);
    if (!in)
        return Refuse(r, "the file ends inside the data length");
    r.has_data_length = true;
    r.data_offset = Offset(in);
    if (r.data_length > kConfigDataRoom)
        Refuse(r, format("the data length %u is more than config's %u-byte buffer", unsigned(r.data_length),
                         unsigned(kConfigDataRoom)));
    std::string data = ReadUpTo(in, r.data_length);
    r.data.assign(data.begin(), data.end());
    for (std::uint8_t byte : r.data)
        r.data_sum = std::uint16_t(r.data_sum + byte + 1);
    if (r.data.size() < r.data_length)
        Refuse(r, format("the file ends %zu bytes into the %u bytes of data", r.data.size(),
                         unsigned(r.data_length)));
}

// config's own parse, as config runs it; the walk is checked against it.
void Verdict(const std::string &path, Report &r) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    std::vector<std::uint8_t> buffer(kConfigDataRoom);
    std::uint32_t size = kConfigDataRoom;
    SBitstreamInfo info{};
    r.accepted = CBitstream::ParseBitstream(in, buffer.data(), &size, &info) == 0;

    if (r.accepted != r.refusal.empty())
        r.disagreements.push_back(r.accepted ? "config's reader accepts the file"
                                             : "config's reader refuses the file");
    if (!r.accepted)
        return;
    if (info.data_sum != r.data_sum)
        r.disagreements.push_back(format("config's reader sums the data to 0x%04x", info.data_sum));
    if (size != r.data.size())
        r.disagreements.push_back(format("config's reader takes %u bytes of data", unsigned(size)));
    char *fields[] = {info.design_name, info.part_name, info.date, info.time};
    for (std::size_t k = 0; k < r.texts.size(); ++k) {
        const Text &text = r.texts[k];
        std::size_t kept = std::min<std::size_t>(text.bytes.size(), text.room);
        if (text.bytes.compare(0, kept, fields[k], kept) != 0)
            r.disagreements.push_back(std::string("config's reader reads another ") + text.label);
    }
}

std::string DescribeText(const Text &text) {
    switch (text.state) {
    case Text::State::Missing:
        return "missing";
    case Text::State::Partial:
        return Quote(text.bytes) + format(" (%zu of %u bytes: the file ends inside it)", text.bytes.size(),
                                          unsigned(text.declared));
    case Text::State::Whole:
        break;
    }
    std::string line = Quote(text.bytes) + format(" (%u bytes", unsigned(text.declared));
    if (text.declared > text.room && text.room == 32)
        line += format("; config keeps the first %u: ", unsigned(text.room)) +
                Quote(text.bytes.substr(0, text.room));
    else if (text.declared > text.room)
        line += format("; more than config's %u", unsigned(text.room));
    return line + ")";
}

std::string DescribeStart(const std::vector<std::uint8_t> &data) {
    if (data.empty())
        return "no data";
    std::size_t padding = 0;
    while (padding < data.size() && data[padding] == kPadByte)
        ++padding;
    std::string line = padding ? format("%zu bytes of 0xFF padding", padding) : std::string("no padding");
    std::size_t left = data.size() - padding;
    if (left >= sizeof kSyncWord &&
        std::equal(kSyncWord, kSyncWord + sizeof kSyncWord, data.begin() + long(padding)))
        return line + ", then the sync word AA 99 55 66";
    if (left == 0)
        return line + ", no sync word: the data ends";
    line += ", no sync word: then";
    for (std::size_t k = padding; k < data.size() && k < padding + sizeof kSyncWord; ++k)
        line += format(" %02X", data[k]);
    return line;
}

std::string DescribeSize(const Report &r) {
    std::string line = format("%llu bytes", (unsigned long long)r.file_size);
    if (!r.has_data_length)
        return line;
    const std::uint64_t end = r.data_offset + r.data_length;
    if (end == r.file_size)
        return line + ": matches the declared length";
    if (end < r.file_size)
        return line + format(": %llu bytes follow the data (config never reads them)",
                             (unsigned long long)(r.file_size - end));
    return line + format(": %llu bytes short of the declared length (truncated)",
                         (unsigned long long)(end - r.file_size));
}

} // namespace

Report Inspect(const std::string &path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
    Report r;
    r.path = path;
    in.seekg(0, std::ios::end);
    r.file_size = Offset(in);
    in.seekg(0, std::ios::beg);
    const char *const labels[] = {"design name", "part name", "date", "time"};
    const std::uint32_t rooms[] = {sizeof SBitstreamInfo::design_name, sizeof SBitstreamInfo::part_name,
                                   sizeof SBitstreamInfo::date, sizeof SBitstreamInfo::time};
    for (std::size_t k = 0; k < r.texts.size(); ++k) {
        r.texts[k].label = labels[k];
        r.texts[k].room = rooms[k];
    }
    Walk(in, r);
    Verdict(path, r);
    return r;
}

void Print(const Report &r, std::ostream &out) {
    out << r.path << ":\n";
    for (const Text &text : r.texts) {
        std::string label = text.label;
        label.resize(12, ' ');
        out << "  " << label << ' ' << DescribeText(text) << '\n';
    }
    if (r.has_data_length) {
        out << "  data length  " << r.data_length << " bytes, from offset " << r.data_offset << '\n';
        out << "  data sum     " << format("0x%04x", r.data_sum);
        if (r.data.size() < r.data_length)
            out << " over the " << r.data.size() << " bytes present";
        out << '\n';
    } else {
        out << "  data length  missing\n";
    }
    out << "  file size    " << DescribeSize(r) << '\n';
    if (r.has_data_length)
        out << "  data start   " << DescribeStart(r.data) << '\n';
    if (r.accepted)
        out << "  config       accepts the file\n";
    else
        out << "  config       refuses the file: " << (r.refusal.empty() ? "(no reason found)" : r.refusal)
            << '\n';
    for (const std::string &d : r.disagreements)
        out << "  warning      the inspector and config disagree: " << d << '\n';
}

int Main(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    CLI::App app("Show what FPGA bit files hold (the four texts in full, the data's length, sum and start)\n"
                 "and whether config would accept them. Exit status 0 when config would accept every file.",
                 "mivo-bitinfo");
    std::vector<std::string> files;
    app.add_option("file", files, "Bit files")->required()->type_name("FILE");
    std::vector<const char *> argv = {"mivo-bitinfo"};
    for (std::size_t k = 1; k < args.size(); ++k)
        argv.push_back(args[k].c_str());
    try {
        app.parse(int(argv.size()), argv.data());
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0)
            return app.exit(e, out, err) == 0 ? 0 : 1;
        err << "mivo-bitinfo: " << e.what() << "\nRun 'mivo-bitinfo --help' for more information.\n";
        return 1;
    }
    int status = 0;
    bool first = true;
    for (const std::string &file : files) {
        try {
            Report report = Inspect(file);
            if (!first)
                out << '\n';
            first = false;
            Print(report, out);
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
