// FIFO put and get of one 4-byte record on the host: the module's own kfifo.c
// with the kernel stand-in's interrupt masking (the locked operations), the
// same without masking, beside a bare 4-byte copy and the stand-in's memcpy.
// A figure, no goal; the board's figures, in instructions, come from
// bench/arm/count.sh.
#include "bench_reporter.h"
#include "bench_table.h"
#include "fifo_ops.h"

#include "board/board.h"
#include "kernel/runtime/kernel.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

extern "C" void *sim_kernel_memcpy(void *to, const void *from, std::size_t n);

namespace {

// A kernel must exist: the masking and the copies are its calls.
struct Host {
    sim::Board board;
    sim::Kernel kernel{board.clock(), board.bus(), board.irq_lines()};
    kfifo *fifo = bench_fifo_create(256);
    Host() {
        if (!fifo)
            throw std::runtime_error("no FIFO");
    }
    ~Host() { bench_fifo_destroy(fifo); }
};

Host *host = nullptr;

void BM_FifoPutGetMasked(benchmark::State &state) {
    std::uint32_t in = 0x12345678, out = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench_fifo_put_get_locked(host->fifo, &in, &out));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FifoPutGetMasked);

void BM_FifoPutGetUnmasked(benchmark::State &state) {
    std::uint32_t in = 0x12345678, out = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench_fifo_put_get_unlocked(host->fifo, &in, &out));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FifoPutGetUnmasked);

void BM_Copy4Bytes(benchmark::State &state) {
    unsigned char in[4] = {1, 2, 3, 4}, out[4];
    for (auto _ : state) {
        benchmark::DoNotOptimize(in);
        std::memcpy(out, in, 4);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Copy4Bytes);

void BM_StandInMemcpy4Bytes(benchmark::State &state) {
    unsigned char in[4] = {1, 2, 3, 4}, out[4];
    for (auto _ : state) {
        benchmark::DoNotOptimize(sim_kernel_memcpy(out, in, 4));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_StandInMemcpy4Bytes);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Host h;
    host = &h;
    bench::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    host = nullptr;
    char value[96];
    std::snprintf(value, sizeof value, "%.1f ns (unmasked %.1f ns)", recorder.ns("BM_FifoPutGetMasked"),
                  recorder.ns("BM_FifoPutGetUnmasked"));
    char note[96];
    std::snprintf(note, sizeof note, "bare 4-byte copy %.1f ns, stand-in memcpy %.1f ns",
                  recorder.ns("BM_Copy4Bytes"), recorder.ns("BM_StandInMemcpy4Bytes"));
    bench::summary("host FIFO put+get of 4 bytes, masked", value, "(figure)", note);
    benchmark::Shutdown();
    return 0;
}
