#include "csv_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace mivo::runner {

CsvFile::CsvFile(const std::string &path, bool streamed)
    : path_(path), streamed_(streamed), out_(path, std::ios::binary) {
    if (!out_)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    static constexpr std::string_view kHeader = "time_s,setpoint,position,error,pwm,current_a,true_position";
    static constexpr std::string_view kStreamed = ",streamed";
    end_ = std::copy(kHeader.begin(), kHeader.end(), end_);
    if (streamed_)
        end_ = std::copy(kStreamed.begin(), kStreamed.end(), end_);
    *end_++ = '\n';
}

CsvFile::~CsvFile() {
    if (out_.is_open())
        flush();
}

void CsvFile::row(const Row &r) {
    room(kLongestRow);
    fixed(r.time_s, 6);
    integer(r.setpoint);
    integer(r.position);
    integer(r.error);
    integer(r.pwm);
    fixed(r.current_a, 4);
    fixed(r.true_position, 2);
    if (streamed_)
        integer(r.streamed);
    end_[-1] = '\n';
}

void CsvFile::finish() {
    flush();
    out_.close();
    if (!out_ && write_error_ == 0)
        write_error_ = errno;
    if (!out_)
        throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(write_error_));
}

void CsvFile::flush() {
    out_.write(text_.data(), end_ - text_.data());
    end_ = text_.data();
    // Kept for finish, from the first failure.
    if (!out_ && write_error_ == 0)
        write_error_ = errno;
}

// printf rounds the exact binary value to the nearest, ties to even. v * 10^p
// is exactly hi + lo (fma gives lo); hi rounded to an integer is that unless
// hi lies half way between two, where the sign of lo decides. Beyond 2^52
// (and for NaN or an infinity) to_chars, which is exact but slower.
void CsvFile::fixed(double v, int precision) {
    static constexpr double kScale[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    const double scale = kScale[precision];
    const double hi = v * scale;
    if (!(std::fabs(hi) < 0x1p52)) {
        end_ = std::to_chars(end_, text_.data() + text_.size(), v, std::chars_format::fixed, precision).ptr;
        *end_++ = ',';
        return;
    }
    const double lo = std::fma(v, scale, -hi);
    double n = std::nearbyint(hi);
    if (hi - n == 0.5 && lo > 0)
        n += 1;
    else if (hi - n == -0.5 && lo < 0)
        n -= 1;
    auto m = std::uint64_t(std::fabs(n));
    char text[24]; // 16 digits, the point, the sign
    char *p = std::end(text);
    for (int k = 0; k < precision; ++k, m /= 10)
        *--p = char('0' + m % 10);
    if (precision > 0)
        *--p = '.';
    do
        *--p = char('0' + m % 10);
    while (m /= 10);
    if (std::signbit(v)) // as printf: -0.00 for a negative value that rounds to zero
        *--p = '-';
    end_ = std::copy(p, std::end(text), end_);
    *end_++ = ',';
}

void CsvFile::integer(int v) {
    end_ = std::to_chars(end_, text_.data() + text_.size(), v).ptr;
    *end_++ = ',';
}

void write_csv(const std::string &path, const std::vector<Row> &rows, bool streamed) {
    CsvFile out(path, streamed);
    for (const Row &r : rows)
        out.row(r);
    out.finish();
}

std::vector<Row> read_csv(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::vector<Row> rows;
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        Row r{};
        int setpoint, position, error, streamed;
        const int fields = std::sscanf(line.c_str(), "%lf,%d,%d,%d,%d,%lf,%lf,%d", &r.time_s, &setpoint,
                                       &position, &error, &r.pwm, &r.current_a, &r.true_position, &streamed);
        if (fields != 7 && fields != 8)
            throw std::runtime_error(path + ": bad row \"" + line + "\"");
        r.setpoint = setpoint;
        r.streamed = fields == 8 ? streamed : setpoint;
        r.position = position;
        r.error = error;
        rows.push_back(r);
    }
    return rows;
}

} // namespace mivo::runner
