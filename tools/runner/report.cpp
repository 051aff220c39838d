#include "report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace mivo::runner {

namespace {

int drive_of(std::uint16_t word) {
    int magnitude = word & 0xFF;
    return word & 0x0200 ? -magnitude : magnitude;
}

std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "''";
        else
            out += c;
    }
    return out + "'";
}

} // namespace

std::vector<Row> axis_rows(const AxisRun &run, const BoardRun &board, unsigned axis,
                           std::uint64_t first_edge) {
    const std::vector<MotorRecord> &records = board.records(axis);
    const double period_s = double(board.period()) * 1e-9;
    const double per_radian = board.counts_per_motor_radian(axis, run.bemf_calibrate);
    std::vector<Row> rows;
    rows.reserve(run.samples.size());
    for (std::size_t j = 0; j < run.samples.size(); ++j) {
        // Sample j came from the servo period at edge first_edge + 1 + j, which
        // integrated record first_edge + j; its drive ran in the next record.
        std::size_t measured = std::size_t(first_edge + j);
        Row r{};
        r.time_s = double(j) * period_s;
        r.setpoint = run.setpoints.at(j);
        r.position = run.samples[j];
        r.error = std::int32_t(std::uint32_t(r.setpoint) - std::uint32_t(r.position));
        if (measured < records.size()) {
            r.current_a = records[measured].current;
            r.true_position = records[measured].angle * per_radian;
        }
        if (measured + 1 < records.size())
            r.pwm = drive_of(records[measured + 1].pwm_word);
        rows.push_back(r);
    }
    return rows;
}

AxisReport analyse(const std::vector<Row> &rows, double period_s, double settle_band) {
    AxisReport a;
    if (rows.empty())
        return a;
    double squares = 0;
    std::size_t last_change = 0;
    for (std::size_t j = 0; j < rows.size(); ++j) {
        std::int32_t e = rows[j].error;
        squares += double(e) * double(e);
        a.max_error = std::max(a.max_error, std::abs(e));
        a.peak_current_a = std::max(a.peak_current_a, std::abs(rows[j].current_a));
        if (j > 0 && rows[j].setpoint != rows[j - 1].setpoint)
            last_change = j;
    }
    a.rms_error = std::sqrt(squares / double(rows.size()));
    a.final_error = rows.back().error;
    std::size_t settled = rows.size();
    while (settled > last_change && std::abs(rows[settled - 1].error) <= settle_band)
        --settled;
    if (settled < rows.size())
        a.settling_s = double(settled - last_change) * period_s;
    return a;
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

namespace {

// A row's fields as printf's "%.6f,%d,%d,%d,%d,%.4f,%.2f\n" writes them (to_chars
// gives the same digits), into a block that goes to the file when full.
class CsvWriter {
  public:
    explicit CsvWriter(const std::string &path) : path_(path), out_(path, std::ios::binary) {
        if (!out_)
            throw std::runtime_error("cannot write " + path);
    }
    void text(std::string_view s) {
        room(s.size());
        end_ = std::copy(s.begin(), s.end(), end_);
    }
    void row(const Row &r) {
        room(kLongestRow);
        fixed(r.time_s, 6);
        integer(r.setpoint);
        integer(r.position);
        integer(r.error);
        integer(r.pwm);
        fixed(r.current_a, 4);
        fixed(r.true_position, 2);
        end_[-1] = '\n';
    }
    void finish() {
        flush();
        out_.close();
        if (!out_)
            throw std::runtime_error("cannot write " + path_);
    }

  private:
    // Seven fields of at most 330 characters each (a double's fixed form) and
    // their separators.
    static constexpr std::size_t kLongestRow = 7 * 331;
    void room(std::size_t n) {
        if (std::size_t(block_.data() + block_.size() - end_) < n)
            flush();
    }
    void flush() {
        out_.write(block_.data(), end_ - block_.data());
        end_ = block_.data();
    }
    void fixed(double v, int precision) {
        end_ = std::to_chars(end_, block_.data() + block_.size(), v, std::chars_format::fixed, precision).ptr;
        *end_++ = ',';
    }
    void integer(int v) {
        end_ = std::to_chars(end_, block_.data() + block_.size(), v).ptr;
        *end_++ = ',';
    }

    std::string path_;
    std::ofstream out_;
    std::vector<char> block_ = std::vector<char>(std::size_t(1) << 16);
    char *end_ = block_.data();
};

} // namespace

void write_csv(const std::string &path, const std::vector<Row> &rows) {
    CsvWriter out(path);
    out.text("time_s,setpoint,position,error,pwm,current_a,true_position\n");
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
        int setpoint, position, error;
        if (std::sscanf(line.c_str(), "%lf,%d,%d,%d,%d,%lf,%lf", &r.time_s, &setpoint, &position, &error,
                        &r.pwm, &r.current_a, &r.true_position) != 7)
            throw std::runtime_error(path + ": bad row \"" + line + "\"");
        r.setpoint = setpoint;
        r.position = position;
        r.error = error;
        rows.push_back(r);
    }
    return rows;
}

void plot_axis(const std::string &csv, const std::string &png, const std::string &title) {
    FILE *gnuplot = popen("gnuplot", "w");
    if (!gnuplot)
        throw std::runtime_error("cannot start gnuplot (Debian package gnuplot-nox)");
    std::ostringstream script;
    script << "set terminal pngcairo size 1200,800\n"
           << "set output " << quoted(png) << "\n"
           << "set datafile separator ','\n"
           << "set grid\nset key top right\n"
           << "set multiplot layout 2,1 title " << quoted(title) << "\n"
           << "set ylabel 'counts'\n"
           << "plot " << quoted(csv) << " skip 1 using 1:2 with lines lw 2 title 'set-point', "
           << "'' skip 1 using 1:3 with lines title 'position'\n"
           << "set ylabel 'PWM drive'\nset xlabel 'time (s)'\nset yrange [-270:270]\n"
           << "plot " << quoted(csv) << " skip 1 using 1:5 with lines title 'PWM'\n"
           << "unset multiplot\nset output\n";
    std::string text = script.str();
    std::fwrite(text.data(), 1, text.size(), gnuplot);
    int status = pclose(gnuplot);
    if (status != 0)
        throw std::runtime_error("gnuplot failed drawing " + png + " (status " + std::to_string(status) +
                                 ")");
}

} // namespace mivo::runner
