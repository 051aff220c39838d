// mkbit: writes an FPGA configuration bit file.
//
// By default the data is the configuration packet stream of a generated design
// for the simulated board's FPGA (--fpga names another part, whose generation
// fixes the packet form), so the file configures it; --data takes the data from
// a file as it stands.

#include "bitfile.h"

#include <CLI/CLI.hpp>

#include <cctype>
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
    bool raw = false; // generated design as data, without the packets around it
    std::string fpga; // empty: the sample's part
    bool part_given = false;
};

// Text b as the vendor's tools write it, without the package: "3s200a".
std::string PartText(const mivo::fpga::Device &device) {
    std::string text;
    for (const char *c = device.name + 2; *c; ++c)
        text += char(std::tolower(static_cast<unsigned char>(*c)));
    return text;
}

mkbit::Bytes ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open data file " + path);
    return mkbit::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parses argv into options; an empty result means the run is over with status:
// 0 after --help, 2 after a usage error (printed with the program's name).
std::optional<Options> Parse(int argc, char **argv, int &status) {
    Options options;
    CLI::App app{"Writes an FPGA configuration bit file.", "mkbit"};
    app.add_option("-o,--output", options.output, "Bit file to write")->required();
    app.add_option("--design", options.file.design_name, "Design name (text a)")->capture_default_str();
    auto *part = app.add_option("--part", options.file.part_name,
                                "Part name (text b; with --fpga its name, as \"3s200a\")")
                     ->capture_default_str();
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
    auto *raw = app.add_flag("--raw", options.raw, "Write the generated design without the packets around it")
                    ->excludes(data);
    app.add_option("--fpga", options.fpga,
                   "The part the stream is for, any of the XC3S generation (default: the sample's, XC3S100E)")
        ->excludes(data)
        ->excludes(raw);
    try {
        app.parse(argc, argv);
        options.part_given = part->count() > 0;
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        status = 0;
        return std::nullopt;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "mkbit: %s\nRun with --help for more information.\n", e.what());
        status = 2;
        return std::nullopt;
    }
    return options;
}

void Run(Options &options) {
    if (!options.data_path.empty()) {
        options.file.data = ReadAll(options.data_path);
    } else {
        mkbit::Bytes payload = mkbit::GeneratePayload(options.design_bytes, options.seed);
        const mivo::fpga::Device &device = mivo::fpga::DeviceNamed(
            options.fpga.empty() ? mivo::fpga::FindDevice(mivo::fpga::kSampleIdcode)->name : options.fpga);
        if (!options.fpga.empty() && !options.part_given)
            options.file.part_name = PartText(device);
        options.file.data = options.raw ? payload : mkbit::PacketStream(mkbit::ForPart(device, payload));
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
