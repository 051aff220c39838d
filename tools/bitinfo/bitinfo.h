// mivo-bitinfo: what a bit file holds and whether config would take it.
//
// The file is walked with config's own reader functions (GetInteger and
// ScanForByte, in the order ParseBitstream uses them), but with the texts read
// in full; the verdict comes from ParseBitstream itself with config's buffer.
// The data are decoded with the FPGA configuration logic's own decoder
// (fpga/packets.h): once as they stand, for the summary and the packet
// list, and once as the board's FPGA reads them, for what config would report.
#pragma once

#include "packets.h"

#include <optional>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fpgac.h" // kConfigDataRoom: config's data buffer

namespace mivo::bitinfo {

struct Text {
    const char *label = ""; // "design name"
    std::uint32_t room = 0; // what config's record holds
    enum class State { Missing, Partial, Whole } state = State::Missing;
    std::uint32_t declared = 0; // its length field
    std::string bytes;          // as in the file (fewer than declared when Partial)
};

struct Report {
    std::string path;
    std::string kind;            // "a pipe or FIFO", "a directory", "a device"; empty: a regular file
    std::uint64_t file_size = 0; // the bytes read
    bool read_all = true;        // false: more than the inspector reads
    std::string read_error;      // why reading stopped early (a directory: "Is a directory")
    std::array<Text, 4> texts;

    bool has_data_length = false;
    std::uint32_t data_length = 0; // as declared
    std::uint64_t data_offset = 0;
    std::vector<std::uint8_t> data; // the data bytes that the file holds
    std::uint16_t data_sum = 0;     // config's sum, over the bytes the file holds

    std::string refusal;   // why config refuses the file, from the walk; empty: no reason found
    bool accepted = false; // ParseBitstream's verdict
    std::vector<std::string> disagreements; // between the walk and the reader: a bug if not empty

    std::optional<fpga::StreamDecoder> stream; // the data decoded as they stand
    std::optional<fpga::StreamDecoder> board;  // as the board's FPGA reads them
    const fpga::Device *board_fpga = nullptr;
};

struct InspectOptions {
    std::uint32_t board_idcode = fpga::kSampleIdcode; // the simulated board's FPGA by default
    bool packets = false;                             // keep every packet for the listing
};

// Throws std::runtime_error "PATH: cannot open: ..." when the file cannot be read.
Report inspect(const std::string &path, const InspectOptions &options = {});
void print(const Report &report, std::ostream &out, bool packets = false);
// The line that config prints for the file on the simulated board.
std::string config_line(const Report &report);

// The whole program: args[0] is its name. 0 when config would take every file,
// else 1 (also for a file that cannot be opened, or bad arguments).
// board_idcode is the board's FPGA without --fpga.
int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
        std::uint32_t board_idcode = fpga::kSampleIdcode);

} // namespace mivo::bitinfo
