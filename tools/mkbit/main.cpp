// mkbit: writes an FPGA configuration bit file.
//
// By default the data is the configuration image of a generated design, so the
// file configures the simulated board's FPGA; --data takes the data from a file
// as it stands.

#include "bitfile.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

struct Options {
    std::string output;
    mkbit::BitFile file;
    std::string data_path;           // empty: generate
    std::size_t design_bytes = 2048; // length of the generated design
    std::uint32_t seed = 1;
    bool raw = false; // generated design as data, without the image around it
};

mkbit::Bytes ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open data file " + path);
    return mkbit::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parses argv into options; an empty result means the run is over (help) with status.
std::optional<Options> Parse(int argc, char **argv, int &status) {
    Options options;
    CLI::App app{"Writes an FPGA configuration bit file."};
    app.add_option("-o,--output", options.output, "Bit file to write")->required();
    app.add_option("--design", options.file.design_name, "Design name (text a)")->capture_default_str();
    app.add_option("--part", options.file.part_name, "Part name (text b)")->capture_default_str();
    app.add_option("--date", options.file.date, "Date (text c)")->capture_default_str();
    app.add_option("--time", options.file.time, "Time (text d)")->capture_default_str();
    app.add_flag("!--no-zero", options.file.zero_terminated, "Write the texts without a terminating zero");
    auto *data = app.add_option("--data", options.data_path, "Take the configuration data from this file")
                     ->check(CLI::ExistingFile);
    app.add_option("--design-bytes", options.design_bytes, "Length of the generated design")
        ->capture_default_str()
        ->excludes(data);
    app.add_option("--seed", options.seed, "Seed of the generated design")
        ->capture_default_str()
        ->excludes(data);
    app.add_flag("--raw", options.raw, "Write the generated design without the FPGA image around it")
        ->excludes(data);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        status = app.exit(e);
        return std::nullopt;
    }
    return options;
}

void Run(Options &options) {
    if (!options.data_path.empty()) {
        options.file.data = ReadAll(options.data_path);
    } else {
        mkbit::Bytes payload = mkbit::GeneratePayload(options.design_bytes, options.seed);
        options.file.data = options.raw ? payload : mkbit::FpgaData(payload);
    }
    mkbit::WriteFile(options.output, options.file);
}

} // namespace

int main(int argc, char **argv) {
    int status = 0;
    std::optional<Options> options = Parse(argc, argv, status);
    if (!options)
        return status;
    try {
        Run(*options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mkbit: %s\n", e.what());
        return 1;
    }
    return 0;
}
