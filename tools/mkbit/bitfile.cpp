#include "bitfile.h"

#include "board/fpga_image.h"

#include <fstream>
#include <limits>
#include <stdexcept>

namespace mkbit {

namespace {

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
    out.insert(out.end(), file.gap_before_a.begin(), file.gap_before_a.end());
    AppendText(out, 'a', file.design_name, file.zero_terminated, "design name");
    AppendText(out, 'b', file.part_name, file.zero_terminated, "part name");
    AppendText(out, 'c', file.date, file.zero_terminated, "date");
    AppendText(out, 'd', file.time, file.zero_terminated, "time");
    out.push_back('e');
    if (std::uint64_t(file.data.size()) > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("data of " + std::to_string(file.data.size()) +
                                " bytes does not fit a 32-bit length");
    AppendBe(out, file.data.size(), 4);
    out.insert(out.end(), file.data.begin(), file.data.end());
    return out;
}

void WriteFile(const std::string &path, const BitFile &file) {
    Bytes bytes = Serialize(file);
    std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot create " + path);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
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
        byte = std::uint8_t(state >> 24);
    }
    return payload;
}

Bytes FpgaData(const Bytes &payload) {
    return sim::make_fpga_image(payload);
}

} // namespace mkbit
