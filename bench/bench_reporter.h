// A console reporter for Google Benchmark that also keeps each benchmark's
// time, so that a bench program can print its summary rows (bench_table.h)
// after the runs.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace bench {

class Recorder : public benchmark::ConsoleReporter {
  public:
    // In colour only on a terminal: scripts/bench.sh keeps the output in a file.
    Recorder() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // With repetitions, the median stands for the benchmark.
            bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median")
                continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty())
                name += "/" + run.run_name.args;
            if (aggregate || !ns_.count(name))
                ns_[name] = run.GetAdjustedRealTime() * to_ns(run.time_unit);
            for (const auto &[key, counter] : run.counters)
                counters_[name + ":" + key] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Real time per iteration in nanoseconds, by function name (and /args).
    double ns(const std::string &name) const {
        auto it = ns_.find(name);
        return it == ns_.end() ? 0.0 : it->second;
    }
    double counter(const std::string &name, const std::string &key) const {
        auto it = counters_.find(name + ":" + key);
        return it == counters_.end() ? 0.0 : it->second;
    }

  private:
    static double to_ns(benchmark::TimeUnit unit) {
        switch (unit) {
        case benchmark::kNanosecond:
            return 1.0;
        case benchmark::kMicrosecond:
            return 1e3;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kSecond:
            return 1e9;
        }
        return 1.0;
    }
    std::map<std::string, double> ns_;
    std::map<std::string, double> counters_;
};

} // namespace bench
