// Configuration of the FPGA with the largest image config takes (131,072
// bytes of data): the virtual time that config needs on the simulated board,
// beside the serial port's physical limit, and the host time to read and
// parse the bit file and to run the whole configuration.
//
// The serial port clocks a byte in 8 bit times at 7.3728 MHz / prescale 2,
// 3,686,400 bit/s; config waits after every byte until the transmit FIFO is
// empty and then reads the ready line, and after the data and 10 trailing
// bytes it sleeps 100 ms. The FIFO hands a byte to the shift register as soon
// as the shifter is free, so config's next byte waits in the FIFO while the
// last one shifts and the line stays busy: the model comes within the byte
// time's rounding to whole nanoseconds (2171 ns for 2170.14) of the limit.
// Each register access costs the model 50 ns (the SoC's APB).
#include "bench_reporter.h"
#include "bench_table.h"

#include "bitfile.h"
#include "bitstream.h"
#include "board/board.h"
#include "fpgac.h"
#include "regaccess_host.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t kDataBytes = kConfigDataRoom; // 131,072
constexpr unsigned kTrailingBytes = 10;
constexpr double kBitRate = 7372800.0 / 2;
constexpr double kWaitSeconds = 0.1;

std::string bit_path;

std::string write_bit_file() {
    auto path = std::filesystem::temp_directory_path() / ("mivo-bench-" + std::to_string(getpid()) + ".bit");
    mkbit::BitFile file;
    file.data = mkbit::FpgaDataOfLength(kDataBytes, 1);
    mkbit::WriteFile(path.string(), file);
    return path.string();
}

struct ConfigRun {
    int status = 0;
    sim::Nanoseconds virtual_ns = 0;
    std::uint64_t accesses = 0;
};

// config <file> on a board whose FPGA is not configured yet.
ConfigRun run_config() {
    sim::BoardOptions options;
    options.fpga_configured = false;
    sim::Board board(options);
    regaccess::host::Session session(board.bus());
    std::string program = "config", file = bit_path;
    char *argv[] = {program.data(), file.data(), nullptr};
    ConfigRun r;
    sim::Nanoseconds start = board.clock().now();
    r.status = ConfigMain(2, argv);
    std::fflush(stdout);
    r.virtual_ns = board.clock().now() - start;
    r.accesses = regaccess::host::Accesses();
    if (r.status != 0 || !board.fpga().configured())
        throw std::runtime_error("config did not configure the FPGA");
    return r;
}

void BM_ReadAndParse(benchmark::State &state) {
    std::vector<std::uint8_t> data(kConfigDataRoom);
    for (auto _ : state) {
        std::ifstream in(bit_path, std::ios::in | std::ios::binary);
        std::uint32_t size = kConfigDataRoom;
        SBitstreamInfo info;
        if (CBitstream::ParseBitstream(in, data.data(), &size, &info) != 0 || size != kDataBytes)
            throw std::runtime_error("the bit file did not parse");
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(BM_ReadAndParse)->Unit(benchmark::kMicrosecond);

void BM_WholeConfiguration(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(run_config());
}
BENCHMARK(BM_WholeConfiguration)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bit_path = write_bit_file();
    ConfigRun r = run_config();

    const double bytes = kDataBytes + kTrailingBytes;
    const double limit = bytes * 8 / kBitRate;
    const double seconds = double(r.virtual_ns) * 1e-9;
    std::printf("Configuration of %u data bytes (+%u trailing), virtual time:\n", kDataBytes, kTrailingBytes);
    std::printf("  config on the model           %.6f s  (%llu register accesses, %.1f per byte)\n", seconds,
                (unsigned long long)r.accesses, double(r.accesses) / bytes);
    std::printf("  serial port's physical limit  %.6f s  (%.0f bytes x 8 bits / %.0f bit/s) + %.3f s wait "
                "= %.6f s\n",
                limit, bytes, kBitRate, kWaitSeconds, limit + kWaitSeconds);
    std::printf("  per byte: %.1f ns on the model, %.1f ns on the wire; the model's register access costs "
                "50 ns\n",
                (seconds - kWaitSeconds) / bytes * 1e9, 8 / kBitRate * 1e9);

    bench::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    std::filesystem::remove(bit_path);

    char value[64], goal[64], note[128];
    std::snprintf(value, sizeof value, "%.3f s virtual", seconds);
    std::snprintf(goal, sizeof goal, "limit %.3f s", limit + kWaitSeconds);
    std::snprintf(note, sizeof note, "%.2f%% above; %.1f register accesses per byte at 50 ns",
                  (seconds / (limit + kWaitSeconds) - 1) * 100, double(r.accesses) / bytes);
    bench::summary("config, 131072-byte image", value, goal, note);
    std::snprintf(value, sizeof value, "%.0f us", recorder.ns("BM_ReadAndParse") / 1e3);
    std::snprintf(note, sizeof note, "whole configuration on the host: %.0f ms",
                  recorder.ns("BM_WholeConfiguration") / 1e6);
    bench::summary("config, host time to read and parse the file", value, "(figure)", note);
    benchmark::Shutdown();
    return 0;
}
