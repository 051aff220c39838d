// What the reliability sweeps, the soak and the system-call fuzzer share: the
// kernel's accounting as one comparable record, the probe build of the motor
// module and the invariants read through it, a hook that runs at every servo
// timer edge, the samples that a test can check period by period, and the
// lines that print the runs' figures.
#pragma once

#include "errno_values.h"
#include "probe/motprobe.h"
#include "system/system.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace mivo::rel {

using namespace mivo::test; // the errno values
constexpr int kSIGKILL = 9, kSIGUSR1 = 10, kSIGIO = 29;

// Everything the kernel stand-in accounts for, so that a run can show it left
// nothing behind.
struct Footprint {
    std::size_t bytes = 0, blocks = 0, mappings = 0, chrdev_regions = 0, cdevs = 0, fasync = 0,
                open_files = 0;
    std::vector<std::string> regions, modules;
    std::vector<unsigned> irqs;
    bool operator==(const Footprint &) const = default;
};
Footprint footprint(const sim::Kernel &kernel);
std::ostream &operator<<(std::ostream &out, const Footprint &f);

// The probe build of the motor module: mivomotor's sources and motprobe.c (tests/support/probe).
constexpr const char *kProbeModule = "mivomotor_probe";
std::string probe_module_path();
std::string probe_module_dir();

// The probe's copy of the motor module's state; nullopt while the probe
// module is not loaded.
std::optional<motprobe_state> snapshot(const sim::Kernel &kernel);

// The invariants that hold between any two steps of the motor module:
// position is the accumulator shifted by 11, an open axis has its two FIFOs of
// 256 bytes holding whole records, the thresholds lie within 4 and 256. With
// read_bound, each read queue holds at most that many bytes (the read
// threshold, right after a servo period). Returns what is broken, one line
// each; empty when all hold.
// The interrupt module's own words, read by name from the loaded module: the
// enable register as the module last wrote it (the copy that its handler
// goes by) and the sources in quarantine. nullopt while it is not loaded.
struct InterruptWords {
    std::uint16_t enabled = 0, quarantined = 0;
};
std::optional<InterruptWords> interrupt_words(const sim::Kernel &kernel);

std::vector<std::string> motor_invariants(const motprobe_state &s,
                                          std::optional<std::uint32_t> read_bound = std::nullopt);
std::string join(const std::vector<std::string> &lines);

std::uint32_t queue_length(const motprobe_queue &q);
std::int64_t accumulator(const motprobe_axis &a);

// Runs on_edge at every edge of the motor block's servo timer, after the
// block has latched the period's samples and raised source 0, before the
// handler runs: the previous period's handler is over unless the CPU is still
// in it (the callback sees the kernel's in_irq()). The callback must not
// call into the kernel's processes. Stops with the object.
class EdgeWatch {
  public:
    EdgeWatch(sim::System &system, std::function<void(std::uint64_t edge)> on_edge);
    ~EdgeWatch();
    EdgeWatch(const EdgeWatch &) = delete;
    EdgeWatch &operator=(const EdgeWatch &) = delete;

  private:
    void arm();
    sim::System &system_;
    std::function<void(std::uint64_t)> on_edge_;
    std::optional<sim::Clock::EventId> event_;
};

// Samples in whole counts that tell the periods apart: in period i the
// back-EMF of axis k sums to step(k, i) x 2048, so that with the default
// calibration its position moves by step(k, i) counts. Axes listed as still
// stay at rest (their position never changes, so that their PWM word shows
// the set-point directly). Steps 1, 2 and 4 times (k + 1) follow each other
// in a cycle of three; any two in a row sum to a value no single step has,
// so a lost, repeated or swapped sample shows.
class StepSource : public sim::SampleSource {
  public:
    explicit StepSource(std::array<bool, 4> still = {}) : still_(still) {}
    static std::int32_t step(unsigned axis, std::uint64_t index) {
        return std::int32_t((axis + 1) << (index % 3));
    }
    sim::PeriodSamples next_period(const sim::PeriodInputs &inputs) override;
    std::uint64_t last_index() const { return last_index_; }
    std::int32_t last_step(unsigned axis) const { return still_[axis] ? 0 : step(axis, last_index_); }
    bool still(unsigned axis) const { return still_[axis]; }

  private:
    std::array<bool, 4> still_;
    std::uint64_t last_index_ = 0;
};

// The position increment that the servo period makes from a back-EMF sum, as
// the module computes it (offset and calibration of commands 8 and 14).
std::int32_t position_delta(std::int32_t sum, std::int16_t offset, std::uint16_t calibrate);

// Checks that samples are successive periods of a StepSource axis whose steps
// are scaled by the calibration: each difference is the step of the period
// after the one before. Returns what is wrong, or an empty string.
std::string check_step_samples(const std::vector<std::int32_t> &samples, unsigned axis,
                               std::int16_t offset = 0, std::uint16_t calibrate = 2048);

// The set-points that an axis took, from the PWM words written for it while
// its position stays 0 and its loop is P only with gain 256 (pwm = set-point):
// runs of one word are one set-point; 0 words (stop, idle) are not set-points.
std::vector<std::int32_t> taken_setpoints(const std::vector<sim::PwmWrite> &writes, unsigned axis);

// Checks taken against the set-points offered to the axis, in order: every
// taken one was offered, in the order offered, none twice; with exact, none
// is missing either. Returns what is wrong, or an empty string.
std::string check_setpoints(const std::vector<std::int32_t> &offered, const std::vector<std::int32_t> &taken,
                            bool exact);

// One line of figures on standard output, "[figures] what: text", for the
// runs' closing notes.
void print_figures(const std::string &what, const std::string &text);

// Writes and reads of 32-bit values in a simulated process's memory.
std::vector<std::int32_t> load_words(sim::UserMemory &memory, std::uint32_t address, std::size_t count);

} // namespace mivo::rel
