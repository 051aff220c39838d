#include "report.h"

#include "board/motor_block.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace mivo::runner {

void AxisJoin::start(std::uint64_t first_edge) {
    first_edge_ = first_edge;
    while (first_record_ < first_edge && !records_.empty()) {
        records_.pop_front();
        ++first_record_;
    }
    emit_ready(false);
}

void AxisJoin::record(std::uint64_t c, const bringup::MotorRecord &r) {
    if (records_.empty())
        first_record_ = c;
    records_.push_back(r);
    emit_ready(false);
}

void AxisJoin::periods(const AxisBatch &batch) {
    for (std::size_t j = 0; j < batch.samples.size(); ++j)
        waiting_.push_back({batch.setpoints[j], batch.streamed[j], batch.samples[j]});
    emit_ready(false);
}

void AxisJoin::finish() {
    emit_ready(true);
}

const bringup::MotorRecord *AxisJoin::record_at(std::uint64_t c) const {
    if (c < first_record_ || c - first_record_ >= records_.size())
        return nullptr;
    return &records_[std::size_t(c - first_record_)];
}

void AxisJoin::emit_ready(bool all) {
    if (!first_edge_)
        return;
    while (!waiting_.empty()) {
        std::uint64_t measured = *first_edge_ + next_row_;
        const bringup::MotorRecord *now = record_at(measured), *next = record_at(measured + 1);
        if (!next && !all)
            return; // its drive is not known yet
        Row r{};
        r.time_s = double(next_row_) * period_s_;
        r.setpoint = waiting_.front().setpoint;
        r.streamed = waiting_.front().streamed;
        r.position = waiting_.front().sample;
        r.error = std::int32_t(std::uint32_t(r.setpoint) - std::uint32_t(r.position));
        if (now) {
            r.current_a = now->current;
            r.true_position = now->angle * per_radian_;
        }
        if (next)
            r.pwm = sim::PwmWord{next->pwm_word}.drive();
        sink_(r);
        waiting_.pop_front();
        ++next_row_;
        // The next row needs its own record and the one after.
        while (first_record_ < measured + 1 && !records_.empty()) {
            records_.pop_front();
            ++first_record_;
        }
    }
}

void RowAnalysis::add(const Row &r) {
    const std::size_t row = error_.count;
    peak_current_a_ = std::max(peak_current_a_, std::abs(r.current_a));
    if (row > 0 && r.setpoint != last_setpoint_)
        last_change_ = row;
    last_setpoint_ = r.setpoint;
    if (double(std::llabs(std::int64_t(r.error))) > band_) // |-2^31| does not fit 32 bits
        settled_from_ = row + 1;
    error_.add(r.error);
}

AxisReport RowAnalysis::report() const {
    AxisReport a;
    a.peak_current_a = peak_current_a_;
    const std::size_t rows = error_.count;
    if (rows == 0)
        return a;
    a.rms_error = error_.rms();
    a.max_error = error_.largest();
    a.final_error = std::int32_t(error_.last);
    // Settled from the later of the last change and the row after the last
    // error outside the band; not settled when that is past the last row.
    std::size_t settled = std::max(last_change_, settled_from_);
    if (settled < rows)
        a.settling_s = double(settled - last_change_) * period_s_;
    return a;
}

AxisReport analyse(const std::vector<Row> &rows, double period_s, double settle_band) {
    RowAnalysis analysis(period_s, settle_band);
    for (const Row &r : rows)
        analysis.add(r);
    return analysis.report();
}

std::string format_report(const std::array<AxisReport, kAxes> &axes, double duration_s,
                          double counts_per_revolution) {
    std::ostringstream out;
    out << std::fixed;
    out << "Tracking report: " << std::setprecision(3) << duration_s << " s of set-points, "
        << std::setprecision(0) << counts_per_revolution << " counts per output revolution\n";
    out << "axis  move               rms error  max error  final error  settling    peak current    servo\n";
    for (unsigned a = 0; a < kAxes; ++a) {
        const AxisReport &r = axes[a];
        std::ostringstream settling;
        if (r.settling_s < 0)
            settling << "not settled";
        else
            settling << std::fixed << std::setprecision(3) << r.settling_s << " s";
        out << std::setw(4) << a << "  " << std::left << std::setw(17) << r.name << std::right
            << std::setw(11) << std::setprecision(2) << r.rms_error << std::setw(11) << r.max_error
            << std::setw(13) << r.final_error << "  " << std::left << std::setw(11) << settling.str()
            << std::right << std::setw(9) << std::setprecision(3) << r.peak_current_a << " A" << std::setw(8)
            << r.frequency_hz << " Hz\n";
    }
    out << "(errors in counts: set-point minus the position sample of the same servo period;\n"
        << " servo: the measured servo frequency, command 1 on the axis's file)\n";
    return out.str();
}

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
