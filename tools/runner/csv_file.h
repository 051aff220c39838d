// The axis files of a run, axisN.csv: written row by row as the run makes
// them, and read back (tests). The columns stand here once, for both.
#pragma once

#include "row.h"

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace mivo::runner {

// Header: time_s,setpoint,position,error,pwm,current_a,true_position, and with
// streamed a last column, streamed.
void write_csv(const std::string &path, const std::vector<Row> &rows, bool streamed = false);
// The same file row by row: the rows as printf's "%.6f,%d,%d,%d,%d,%.4f,%.2f"
// (and ",%d" with streamed) writes them (the same digits, made without printf), formatted as they come
// into a buffer of 64 KiB that is written whenever it is nearly full (on the
// run's own thread: threads of the files' own made the job slower). Only the
// constructor (the file cannot be made) and finish (a write failed) throw.
class CsvFile {
  public:
    explicit CsvFile(const std::string &path, bool streamed = false);
    // A file not finished: the rows it was given are written.
    ~CsvFile();
    CsvFile(const CsvFile &) = delete;
    CsvFile &operator=(const CsvFile &) = delete;

    void row(const Row &r);
    // Every row written and the file closed.
    void finish();

  private:
    // Eight fields of at most 330 characters each (a double's fixed form) and
    // their separators.
    static constexpr std::size_t kLongestRow = 8 * 331;

    void room(std::size_t n) {
        if (std::size_t(text_.data() + text_.size() - end_) < n)
            flush();
    }
    void flush();
    void fixed(double v, int precision); // precision 0 to 6
    void integer(int v);

    std::string path_;
    bool streamed_;
    std::ofstream out_;
    int write_error_ = 0; // errno of the first failed write
    std::vector<char> text_ = std::vector<char>(std::size_t(1) << 16);
    char *end_ = text_.data();
};
// Rows read back from such a file (tests); streamed is the set-point where the
// file has no such column.
std::vector<Row> read_csv(const std::string &path);

} // namespace mivo::runner
