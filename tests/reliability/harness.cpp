/*
 * Gathers what a test run can observe of the simulated kernel and motor module, and judges it.
 * State is read through kernel counters and symbols looked up by name in the loaded modules, then
 * held against fixed rules. A clock hook follows the servo edges by rescheduling itself, and a
 * sample generator gives each period a recognisable step. The check functions replay those steps,
 * or the offered set-points, against what came out. They report problems as text and leave failing
 * the test to the caller, with an empty result meaning that nothing was wrong.
 */
#include "harness.h"

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace mivo::rel {

// A default Footprint means that nothing is held. The interleaving sweep compares against it once
// the modules are unloaded, so a counter added here has to read zero at that point.
Footprint footprint(const sim::Kernel &kernel) {
    Footprint f;
    f.bytes = kernel.kmalloc_bytes();
    f.blocks = kernel.kmalloc_blocks();
    f.mappings = kernel.mappings();
    f.chrdev_regions = kernel.reserved_chrdev_regions();
    f.cdevs = kernel.live_cdevs();
    f.fasync = kernel.fasync_entries();
    f.open_files = kernel.open_files();
    f.regions = kernel.claimed_regions();
    f.modules = kernel.loaded_modules();
    f.irqs = kernel.requested_irqs();
    return f;
}

std::ostream &operator<<(std::ostream &out, const Footprint &f) {
    out << "{" << f.bytes << " bytes in " << f.blocks << " blocks, " << f.mappings << " mappings, "
        << f.chrdev_regions << " device-number regions, " << f.cdevs << " cdevs, " << f.fasync
        << " fasync entries, " << f.open_files << " open files; regions:";
    for (const std::string &r : f.regions)
        out << " [" << r << "]";
    out << "; irqs:";
    for (unsigned irq : f.irqs)
        out << " " << irq;
    out << "; modules:";
    for (const std::string &m : f.modules)
        out << " " << m;
    return out << "}";
}

std::string probe_module_dir() {
    const char *dir = std::getenv("MIVO_RELIABILITY_MODULE_DIR");
    // A variable that is set but empty counts as unset and gives the built-in directory.
    return dir && *dir ? dir : MIVO_PROBE_MODULE_DIR;
}

std::string probe_module_path() {
    return probe_module_dir() + "/" + kProbeModule + ".ko.so";
}

std::optional<motprobe_state> snapshot(const sim::Kernel &kernel) {
    // Looked up anew on each call, so no pointer into the module is kept across an unload and
    // reload.
    void *symbol = kernel.module_symbol(kProbeModule, "motprobe_snapshot");
    if (!symbol)
        return std::nullopt;
    motprobe_state state{};
    reinterpret_cast<motprobe_snapshot_t>(symbol)(&state);
    return state;
}

std::optional<InterruptWords> interrupt_words(const sim::Kernel &kernel) {
    auto *enabled = static_cast<const unsigned *>(kernel.module_variable("mivointerrupt", "mivo_enabled"));
    auto *quarantined =
        static_cast<const unsigned *>(kernel.module_variable("mivointerrupt", "mivo_quarantined"));
    if (!enabled || !quarantined)
        return std::nullopt;
    return InterruptWords{std::uint16_t(*enabled), std::uint16_t(*quarantined)};
}

std::uint32_t queue_length(const motprobe_queue &q) {
    // The indices run on without being reduced to the buffer size, and unsigned subtraction
    // survives their wrap: in 2 and out 0xFFFFFFFE give 4.
    return q.in - q.out;
}

std::int64_t accumulator(const motprobe_axis &a) {
    // The high half goes through unsigned types so that the shift is defined for negative values
    // too: high -1 with low 0xFFFFF800 gives -2048.
    return std::int64_t((std::uint64_t(std::uint32_t(a.accum_high)) << 32) | a.accum_low);
}

std::vector<std::string> motor_invariants(const motprobe_state &s, std::optional<std::uint32_t> read_bound) {
    std::vector<std::string> broken;
    auto add = [&](unsigned axis, const std::string &what) {
        broken.push_back("axis " + std::to_string(axis) + ": " + what);
    };
    auto threshold_ok = [](std::uint32_t t) { return t >= 4 && t <= 256 && t % 4 == 0; };
    if (!threshold_ok(s.write_queue_size))
        broken.push_back("write threshold " + std::to_string(s.write_queue_size));
    if (!threshold_ok(s.read_queue_size))
        broken.push_back("read threshold " + std::to_string(s.read_queue_size));
    // The thresholds exist without the axis records and are checked first; without records there
    // is nothing more to read.
    if (!s.records)
        return broken;
    for (unsigned k = 0; k < MOTPROBE_AXES; ++k) {
        const motprobe_axis &a = s.axis[k];
        // Keeps bits 11 to 42. The shift brings in zeros at the top, but the cut to 32 bits drops
        // them, so an accumulator of -2048 still gives -1.
        auto shifted = std::int32_t(std::uint32_t(std::uint64_t(accumulator(a)) >> 11));
        if (a.position != shifted)
            add(k, "position " + std::to_string(a.position) + " but accumulator " +
                       std::to_string(accumulator(a)) + " >> 11 = " + std::to_string(shifted));
        if (a.idle_count < 0 || a.idle_count > 50)
            add(k, "idle count " + std::to_string(a.idle_count));
        if (a.running > 1)
            add(k, "running flag " + std::to_string(a.running));
        // Only the queue checks depend on the axis being open; position, idle count and running
        // flag are checked for closed axes too.
        if (!a.open)
            continue;
        const motprobe_queue *queues[] = {&a.write_queue, &a.read_queue};
        const char *names[] = {"write queue", "read queue"};
        for (int q = 0; q < 2; ++q) {
            const motprobe_queue &fifo = *queues[q];
            if (!fifo.exists) {
                add(k, std::string("open without its ") + names[q]);
                continue;
            }
            std::uint32_t len = queue_length(fifo);
            if (fifo.size != 256)
                add(k, std::string(names[q]) + " of " + std::to_string(fifo.size) + " bytes");
            // Also catches an out index ahead of in: in 4 and out 8 give a length of 4294967292.
            if (len > fifo.size)
                add(k, std::string(names[q]) + " holds " + std::to_string(len) + " bytes (in " +
                           std::to_string(fifo.in) + ", out " + std::to_string(fifo.out) + ")");
            else if (len % 4 != 0)
                add(k, std::string(names[q]) + " holds " + std::to_string(len) + " bytes, not whole records");
        }
        if (read_bound && a.read_queue.exists && queue_length(a.read_queue) > *read_bound)
            add(k, "read queue holds " + std::to_string(queue_length(a.read_queue)) +
                       " bytes after a servo period, above its threshold " + std::to_string(*read_bound));
    }
    return broken;
}

std::string join(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &line : lines)
        out += (out.empty() ? "" : "; ") + line;
    return out;
}

EdgeWatch::EdgeWatch(sim::System &system, std::function<void(std::uint64_t)> on_edge)
    : system_(system), on_edge_(std::move(on_edge)) {
    arm();
}

EdgeWatch::~EdgeWatch() {
    if (event_)
        system_.board.clock().cancel(*event_);
}

void EdgeWatch::arm() {
    // Forgets the event that has just run, whose id is spent.
    event_.reset();
    std::optional<sim::Nanoseconds> next = system_.board.motor_block().next_edge();
    sim::Clock &clock = system_.board.clock();
    // Scheduled after the block's own edge event for the same time, so it runs
    // after it; a stopped timer is looked at again a little later.
    sim::Nanoseconds at = next ? *next : clock.now() + sim::kMillisecond;
    // The count at arming tells a real edge from a mere look at the timer: if it is unchanged when
    // the event runs, on_edge_ is skipped and only the next event is scheduled.
    std::uint64_t edges = system_.board.motor_block().edges();
    event_ = clock.schedule_at(at, [this, edges] {
        std::uint64_t now_edges = system_.board.motor_block().edges();
        if (now_edges != edges)
            on_edge_(now_edges);
        // Comes after on_edge_, so the next edge time is asked for once the callback has made its
        // changes.
        arm();
    });
}

sim::PeriodSamples StepSource::next_period(const sim::PeriodInputs &inputs) {
    // Kept for last_step(), from which the sweep works out how far each axis should have moved.
    last_index_ = inputs.index;
    sim::PeriodSamples period{};
    for (unsigned k = 0; k < 4; ++k) {
        // Still axes keep the zeros of the initialisation. For axis 0 at index 2 the step is 4, so
        // each sample is 4 * 2048 / 16 = 512.
        if (!still_[k])
            period[k].bemf.fill(std::int16_t(step(k, inputs.index) * 2048 / 16));
        period[k].current.fill(std::int16_t(k + 1));
    }
    return period;
}

std::int32_t position_delta(std::int32_t sum, std::int16_t offset, std::uint16_t calibrate) {
    // Unsigned arithmetic lets the product wrap without undefined behaviour. Adding 1024, half of
    // 2048, rounds the shift to nearest: sum 3 with calibration 1024 gives (3072 + 1024) >> 11 =
    // 2, where plain truncation would give 1.
    std::uint32_t product = (std::uint32_t(sum) - std::uint32_t(std::int32_t(offset))) * calibrate + 1024u;
    return std::int32_t(product) >> 11;
}

std::string check_step_samples(const std::vector<std::int32_t> &samples, unsigned axis, std::int16_t offset,
                               std::uint16_t calibrate) {
    auto counts = [&](unsigned phase) {
        return position_delta(StepSource::step(axis, phase) * 2048, offset, calibrate) / 2048;
    };
    // -1 means the phase is unknown, so the first difference may match any of the three steps;
    // after that only the successor is accepted. On axis 0 with default calibration, samples 0, 2,
    // 6, 7 pass (steps 2, 4, 1), while 0, 2, 3 fail because 4 must follow 2. Fewer than two
    // samples pass unchecked.
    int phase = -1;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        std::int32_t d = std::int32_t(std::uint32_t(samples[i]) - std::uint32_t(samples[i - 1]));
        int found = -1;
        for (unsigned p = 0; p < 3; ++p) {
            if (counts(p) == d && (phase < 0 || unsigned(phase + 1) % 3 == p))
                found = int(p);
        }
        if (found < 0) {
            std::ostringstream out;
            out << "samples " << i - 1 << " and " << i << " (" << samples[i - 1] << ", " << samples[i]
                << ") differ by " << d << ", not by the step of the period after the one before (";
            for (unsigned p = 0; p < 3; ++p)
                out << (p ? ", " : "") << counts(p);
            out << " in turn); all:";
            for (std::int32_t s : samples)
                out << " " << s;
            return out.str();
        }
        phase = found;
    }
    return {};
}

std::vector<std::int32_t> taken_setpoints(const std::vector<sim::PwmWrite> &writes, unsigned axis) {
    std::vector<std::int32_t> taken;
    std::uint16_t last = 0;
    for (const sim::PwmWrite &w : writes) {
        if (w.axis != axis)
            continue;
        // A repeated word adds nothing, but a 0 in between starts afresh: 30, 30, 0, 30 yields two
        // set-points. Equal set-points taken back to back merge into one, so a test has to offer
        // differing neighbours to count them.
        if (w.word != 0 && w.word != last) {
            std::int32_t magnitude = w.word & 0xFF;
            // The low byte is the magnitude and bit 0x0200 the sign: 0x021E is -30.
            taken.push_back(w.word & 0x0200 ? -magnitude : magnitude);
        }
        last = w.word;
    }
    return taken;
}

std::string check_setpoints(const std::vector<std::int32_t> &offered, const std::vector<std::int32_t> &taken,
                            bool exact) {
    // Moves forward only, which is what catches reordering and duplicates. With 1, 2, 3 offered,
    // taking 1, 3 skips the 2 and passes unless exact is set; taking 1, 1 runs off the end and is
    // reported.
    std::size_t at = 0;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        while (at < offered.size() && offered[at] != taken[i]) {
            if (exact)
                return "set-point " + std::to_string(offered[at]) + " (number " + std::to_string(at) +
                       ") was neither taken nor dropped by a flush";
            ++at;
        }
        if (at == offered.size())
            return "set-point " + std::to_string(taken[i]) + " taken as number " + std::to_string(i) +
                   " was not offered there (out of order, twice, or never written)";
        ++at;
    }
    // The loop stops at the last taken value, so set-points left over after it are noticed only
    // here.
    if (exact && at != offered.size())
        return std::to_string(offered.size() - at) + " set-points from number " + std::to_string(at) +
               " were never taken";
    return {};
}

void print_figures(const std::string &what, const std::string &text) {
    // std::endl flushes, so the line is out even if the process is stopped later in the run.
    std::cout << "[figures] " << what << ": " << text << std::endl;
}

std::vector<std::int32_t> load_words(sim::UserMemory &memory, std::uint32_t address, std::size_t count) {
    std::vector<std::int32_t> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = memory.load<std::int32_t>(address + std::uint32_t(4 * i));
    return out;
}

} // namespace mivo::rel
