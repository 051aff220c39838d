// The engine of the interleaving sweeps (see interleave_engine.h).
#include "interleave_engine.h"
#include "point_count.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

namespace mivo::rel {
namespace {

const char *inject_name(Inject i) {
    switch (i) {
    case Inject::None:
        return "no interrupt";
    case Inject::Servo:
        return "servo interrupt";
    case Inject::Second:
        return "second source";
    case Inject::Both:
        return "servo and second source";
    case Inject::Stuck:
        return "stuck source";
    case Inject::Storm:
        return "storm of a pair";
    case Inject::Signal:
        return "signal";
    }
    return "?";
}

// A blocking call that a signal ends gives -EINTR, or the whole records it
// had moved by then (short of its full count).
bool allowed(const Case &c, long r, Inject inject) {
    for (long a : c.allowed) {
        if (a == r || (a == kFd && r >= 0))
            return true;
    }
    bool signalled = inject != Inject::Servo; // SIGIO, or the signal itself
    bool short_count = r > 0 && r % 4 == 0 && r < c.allowed.front();
    return c.blocks && signalled && (r == kEINTR || short_count);
}

// What one run did, for the sweep.
struct Outcome {
    std::uint64_t points = 0;               // interrupt points of the call
    std::vector<std::uint64_t> call_points; // those in the caller's own context, numbered from 1
    std::uint64_t access_points = 0;        // of those, the memory accesses' own (instrumented flavour)
    std::vector<sim::Race> races;           // of the caller against the injected interrupt
    bool leaked = false;                    // something was left behind at the end
    std::vector<std::string> broken;
};

constexpr std::uint16_t kStormPair = 1u << kSignalSource | 1u << kStormSource;

void interrupt(Caller &r, Inject inject, unsigned second) {
    sim::System &s = r.sys;
    sim::FpgaInterruptController &fpga = s.board.fpga_irq();
    switch (inject) {
    case Inject::Stuck:
        r.quarantine_may = fpga.enable() & 1u << kSignalSource;
        fpga.set_stuck(kSignalSource, true);
        fpga.raise(kSignalSource);
        return;
    case Inject::Storm:
        r.quarantine_may = (fpga.enable() & kStormPair) == kStormPair ? kStormPair : 0;
        fpga.set_raise_on_ack(kSignalSource, kStormSource);
        fpga.set_raise_on_ack(kStormSource, kSignalSource);
        fpga.raise(kSignalSource);
        return;
    case Inject::Signal:
        s.kernel.send_signal(r.p.pid(), kSIGUSR1);
        return;
    default:
        break;
    }
    if (inject == Inject::Second || inject == Inject::Both)
        fpga.raise(second);
    // The next edge, brought forward to this point; unless an edge is
    // already pending here, which a second one would overrun.
    bool pending = s.board.fpga_irq().status() & 1;
    if ((inject == Inject::Servo || inject == Inject::Both) && !pending) {
        if (std::optional<sim::Nanoseconds> edge = s.board.motor_block().next_edge())
            s.board.clock().advance_to(*edge);
    }
}

// The state every call starts from: both axes open and streaming, the
// caller's SIGIO source armed, axis 1's read queue full.
void set_up(Caller &r) {
    r.irq_signal = r.open_signal_source(kSignalSource);
    r.irq_storm = r.open_signal_source(kStormSource);
    r.axis1 = r.open_axis(kSubjectAxis);
    r.axis2 = r.open_axis(kLedgerAxis);
    if (r.axis1 < 0 || r.axis2 < 0)
        return;
    if (r.write_values(r.axis1, {30, 31, 32}) != 12 || r.write_ledger(4) != 16)
        r.fail("the set-up's writes");
    // Long enough for the read queue to fill to its threshold.
    for (int i = 0; i < 7; ++i) {
        if (!r.wait_period())
            r.fail("no servo period in the set-up");
    }
}

// The interrupt module's copy of the enable register equals the register.
void check_enable_copy(Caller &r, const char *when) {
    if (!r.kernel().module_loaded("mivointerrupt"))
        return;
    std::optional<InterruptWords> words = interrupt_words(r.kernel());
    if (!words)
        return r.fail("the interrupt module's words cannot be read");
    std::uint16_t reg = r.sys.board.fpga_irq().enable();
    if (words->enabled != reg)
        r.fail(std::string(when) + ": the module's copy of the enable register is " +
               std::to_string(words->enabled) + ", the register " + std::to_string(reg));
}

// After a stuck source or a storm that met its sources enabled: some of them
// (the stuck one, one or both of the pair) are in quarantine, with one notice
// each, and their holder's unmask (SIGIO off and on again) leaves them
// disabled while they are still stuck; then the board is calm again. Nobody
// else is in quarantine or noticed.
void check_quarantine(Caller &r) {
    sim::FpgaInterruptController &fpga = r.sys.board.fpga_irq();
    std::optional<InterruptWords> words = interrupt_words(r.kernel());
    r.quarantined = words ? words->quarantined : 0;
    if ((r.quarantined & ~r.quarantine_may) || (r.quarantine_may && !r.quarantined))
        r.fail("in quarantine: " + std::to_string(r.quarantined) + ", expected some of " +
               std::to_string(r.quarantine_may));
    for (unsigned source : {kSignalSource, kStormSource}) {
        int fd = source == kSignalSource ? r.irq_signal : r.irq_storm;
        if (!(r.quarantined >> source & 1) || fd < 0)
            continue;
        if (r.p.fcntl(fd, sim::kF_SETFL, 0) != 0 || r.p.fcntl(fd, sim::kF_SETFL, sim::kO_ASYNC) != 0)
            r.fail("SIGIO off and on for source " + std::to_string(source));
        if (fpga.enable() >> source & 1)
            r.fail("source " + std::to_string(source) + " left its quarantine at its holder's unmask");
    }
    fpga.set_stuck(kSignalSource, false);
    fpga.set_raise_on_ack(kSignalSource, kSignalSource);
    fpga.set_raise_on_ack(kStormSource, kStormSource);
    for (unsigned source = 0; source < 16; ++source) {
        unsigned due = r.quarantined >> source & 1;
        if (r.stuck_notices[source] != due)
            r.fail("source " + std::to_string(source) + ": " + std::to_string(r.stuck_notices[source]) +
                   " stuck notices, expected " + std::to_string(due));
    }
    check_enable_copy(r, "after the quarantine");
}

// The invariants after the call (see the file's head).
void check(Caller &r) {
    r.check_probe("right after the call");
    sim::Kernel &k = r.kernel();
    // The caller's threads end their calls (a closed file goes only then).
    for (int i = 0; i < 1000 && r.helpers; ++i)
        r.p.sleep_for(100 * sim::kMicrosecond);
    if (r.helpers)
        return r.fail("a thread of the caller is still in its call");
    // Back to the usual state: both modules, the axes and the SIGIO source.
    if (!k.module_loaded("mivointerrupt") && k.insmod(sim::System::module_path("mivointerrupt")) != 0)
        return r.fail("the interrupt module does not load again");
    if (r.irq_signal < 0)
        r.irq_signal = r.open_signal_source(kSignalSource);
    if (r.irq_storm < 0)
        r.irq_storm = r.open_signal_source(kStormSource);
    if (!k.module_loaded(kProbeModule) && k.insmod(probe_module_path()) != 0)
        return r.fail("the motor module does not load again");
    if (r.axis1 < 0)
        r.axis1 = r.open_axis(kSubjectAxis);
    if (r.axis2 < 0)
        r.axis2 = r.open_axis(kLedgerAxis);
    if (r.axis1 < 0 || r.axis2 < 0)
        return;
    if (r.kernel().module_loaded(kProbeModule) && !(r.sys.board.fpga_irq().enable() & 1))
        r.fail("source 0 is left masked");
    // The enable register as the holders left it: the caller's SIGIO
    // source on, and no source that nobody holds.
    std::uint16_t enabled = r.sys.board.fpga_irq().enable();
    unsigned held = 1u | kStormPair | r.client_held | (r.irq_file >= 0 ? 1u << kFileSource : 0u);
    if (enabled & ~held)
        r.fail("a source that nobody holds is enabled: " + std::to_string(enabled & ~held));
    if ((enabled | r.quarantined) != (enabled | kStormPair))
        r.fail("a SIGIO source of the caller is left disabled: " + std::to_string(enabled));
    check_enable_copy(r, "after the call");
    if (!r.wait_period())
        return r.fail("the servo interrupt has stopped");
    std::optional<motprobe_state> s = r.probe();
    r.check_probe("after a servo period", s ? std::optional(s->read_queue_size) : std::nullopt);

    // One period moves every axis by that period's step.
    r.command(r.axis1, MIVO_MOTOR_GET_POSITION_VECTOR, {r.result});
    std::vector<std::int32_t> p1 = load_words(r.p.memory(), r.result, 4);
    if (!r.wait_period())
        return r.fail("the servo interrupt has stopped");
    r.command(r.axis1, MIVO_MOTOR_GET_POSITION_VECTOR, {r.result});
    std::vector<std::int32_t> p2 = load_words(r.p.memory(), r.result, 4);
    for (unsigned k = 0; k < 4; ++k) {
        std::int32_t sum = r.source.last_step(k) * 2048;
        std::int32_t expect = k == kSubjectAxis ? position_delta(sum, r.offset1, r.calibrate1) / 2048
                                                : position_delta(sum, 0, 2048) / 2048;
        if (std::int32_t(std::uint32_t(p2[k]) - std::uint32_t(p1[k])) != expect)
            r.fail("axis " + std::to_string(k) + " moved from " + std::to_string(p1[k]) + " to " +
                   std::to_string(p2[k]) + " in one period, not by " + std::to_string(expect));
    }

    // The samples of axis 1: what was queued, then only new ones.
    std::uint32_t threshold = s ? s->read_queue_size / 4 : 5;
    for (int round = 0; round < 2; ++round) {
        long got = 0;
        std::vector<std::int32_t> samples = r.read_samples(r.axis1, threshold, got);
        if (got != long(4 * threshold)) {
            r.fail("read of the samples gave " + std::to_string(got));
            break;
        }
        std::string bad = check_step_samples(samples, kSubjectAxis, r.offset1, r.calibrate1);
        if (!bad.empty() && !(round == 0 && r.samples_break))
            r.fail(std::string(round ? "new" : "queued") + " samples: " + bad);
    }

    // Every set-point of axis 2 taken in order once its queue is empty.
    for (int i = 0; i < 200; ++i) {
        std::optional<motprobe_state> now = r.probe();
        if (now && now->axis[kLedgerAxis].open && queue_length(now->axis[kLedgerAxis].write_queue) == 0)
            break;
        r.wait_period();
    }
    r.wait_period();
    std::vector<std::int32_t> taken = taken_setpoints(r.sys.board.motor_block().pwm_writes(), kLedgerAxis);
    std::string bad = check_setpoints(r.offered, taken, !r.ledger_may_drop);
    if (!bad.empty())
        r.fail("set-points of axis 2: " + bad);
    r.check_probe("at the end");
}

// Sweeps the case: a run without an interrupt gives the number of points,

// Runs the case once on a fresh board, with the injection at point n of
// the call (none when n is 0).
Outcome run_case(const Case &c, Inject inject, std::uint64_t n) {
    sim::SystemOptions options;
    auto sys = std::make_unique<sim::System>(options);
    // Copies and allocations may sleep, as on the board: the caller's
    // threads run in the middle of its calls there.
    sys->kernel.set_sleeping_calls(true);
    auto owned = std::make_unique<StepSource>(std::array<bool, 4>{false, false, true, false});
    StepSource &source = *owned;
    sys->board.motor_block().set_sample_source(std::move(owned));
    sys->board.motor_block().set_pwm_recording(true);
    Outcome out;
    if (sys->load_interrupt_module() != 0 || sys->kernel.insmod(probe_module_path()) != 0) {
        out.broken.push_back("the modules did not load");
        return out;
    }
    sim::System &s = *sys;
    std::array<unsigned, 16> *notices = nullptr; // the caller's count, while it runs
    s.kernel.set_log_listener([&notices](const std::string &line) {
        unsigned source = 0;
        if (notices && std::sscanf(line.c_str(), "<5>mivo_interrupt: source %u stuck", &source) == 1 &&
            source < 16)
            ++(*notices)[source];
    });
    s.kernel.run_process("caller", [&](sim::Process &p) {
        Caller r(s, source, p);
        r.block = p.memory().allocate(sizeof(mivo_motor_args));
        r.result = p.memory().allocate(16);
        r.buffer = p.memory().allocate(1024);
        p.sigaction(kSIGIO, {sim::SignalAction::Kind::Handler, [&r](int) { ++r.sigio; }, false});
        p.sigaction(kSIGUSR1, {sim::SignalAction::Kind::Handler, [&r](int) { ++r.sigusr1; }, false});
        notices = &r.stuck_notices;
        set_up(r);
        c.prepare(r);
        if (!r.broken.empty()) {
            out.broken = r.broken;
            return;
        }
        std::uint64_t before = s.kernel.interrupt_points();
        // The dry run notes every interrupt point that the caller itself
        // reaches (not those of handlers that run meanwhile: an edge forced
        // inside the servo handler would only tear the FPGA's samples, as a
        // period overrun on the board does).
        std::optional<test::PointCount> count;
        if (n > 0)
            s.kernel.inject_at_point(n, [&r, inject, &c] { interrupt(r, inject, c.second_source); });
        else
            count.emplace(s.kernel, c.in_handler ? test::PointCount::Context::Handler
                                                 : test::PointCount::Context::Process);
        // The race report: the accesses of the call, with the injected
        // source's own mask, for one source at a time.
        bool recording = sim::Kernel::instrumented_modules() && n > 0 && inject != Inject::Both &&
                         inject != Inject::Signal;
        unsigned source = inject == Inject::Servo    ? 0
                          : inject == Inject::Second ? c.second_source
                                                     : kSignalSource;
        // A source that the handler put in quarantine is masked by the
        // handler, not held off by the interrupted code: what that code does
        // afterwards still meets what the handler did.
        if (recording)
            s.kernel.record_accesses([&s, source] {
                std::optional<InterruptWords> words = interrupt_words(s.kernel);
                bool quarantined = words && (words->quarantined >> source & 1);
                return !(s.board.fpga_irq().enable() >> source & 1) && !quarantined;
            });
        long result = c.call(r);
        if (recording)
            out.races = sim::find_races(s.kernel.stop_recording(), p.pid());
        if (count) {
            count->stop();
            out.call_points = count->points();
            out.access_points = count->access_points();
        }
        out.points = s.kernel.interrupt_points() - before;
        if (!allowed(c, result, inject))
            r.fail("the call gave " + std::to_string(result));
        check_quarantine(r);
        check(r);
        out.broken = std::move(r.broken);
    });
    notices = nullptr;
    s.kernel.set_log_listener(nullptr);
    s.kernel.run(s.board.clock().now() + sim::kSecond); // threads the caller left
    // Everything goes: files with the caller, then both modules.
    if (s.kernel.module_loaded(kProbeModule) && s.kernel.rmmod(kProbeModule) != 0)
        out.broken.push_back("the motor module did not unload");
    if (s.kernel.module_loaded(kClientModule) && s.kernel.rmmod(kClientModule) != 0)
        out.broken.push_back("the test client did not unload");
    if (s.kernel.module_loaded("mivointerrupt") && s.kernel.rmmod("mivointerrupt") != 0)
        out.broken.push_back("the interrupt module did not unload");
    Footprint left = footprint(s.kernel);
    if (!(left == Footprint{})) {
        std::ostringstream text;
        text << "left behind: " << left;
        out.broken.push_back(text.str());
        out.leaked = true;
    }
    return out;
}

} // namespace

void InterleaveSweeper::sweep(const Case &c) {
    SCOPED_TRACE(c.name);
    std::uint64_t call_runs = 0;
    Outcome dry = run_case(c, Inject::None, 0);
    ASSERT_TRUE(dry.broken.empty()) << "without an injected interrupt: " << join(dry.broken);
    ASSERT_GT(dry.call_points.size(), 0u);
    for (Inject inject :
         {Inject::Servo, Inject::Second, Inject::Both, Inject::Stuck, Inject::Storm, Inject::Signal}) {
        if (c.in_handler && (inject == Inject::Servo || inject == Inject::Both))
            continue; // the servo interrupt is the one running
        if (inject != Inject::Servo && !c.known_fault.empty()) {
            skipped_ += dry.call_points.size();
            std::cout << "skipped: " << c.name << ", " << inject_name(inject) << ": " << c.known_fault
                      << "\n";
            continue;
        }
        unsigned failures = 0;
        for (std::uint64_t n : dry.call_points) {
            Outcome o = run_case(c, inject, n);
            ++runs_;
            ++call_runs;
            ++injections_[inject];
            leaks_ += o.leaked;
            for (const sim::Race &race : o.races)
                note_race(c.name, inject, n, race);
            if (!o.broken.empty() && ++failures <= 3)
                ADD_FAILURE() << c.name << ", " << inject_name(inject) << " at point " << n << " of "
                              << dry.points << ": " << join(o.broken);
        }
        EXPECT_EQ(failures, 0u) << c.name << ", " << inject_name(inject) << ": runs that broke an invariant";
    }
    points_ += dry.call_points.size();
    access_points_ += dry.access_points;
    ++calls_;
    std::cout << "[figures] interleaving sweep, " << c.name << ": " << dry.call_points.size()
              << " interrupt points (" << dry.call_points.size() - dry.access_points
              << " without the memory accesses), " << call_runs << " interleavings" << std::endl;
}

// A race found at some interleaving: known ones (the suppressions, each
// with why it is harmless) are counted; any other fails the sweep.
void InterleaveSweeper::note_race(const std::string &call, Inject inject, std::uint64_t n,
                                  const sim::Race &race) {
    std::string text = race.text();
    text = text.substr(text.find(" (")); // one entry per pair of source lines, wherever the data lay
    const char *why = suppressed(race);
    auto [it, fresh] = races_.try_emplace(text, 0);
    ++it->second;
    if (!fresh)
        return;
    if (why)
        std::cout << "race (suppressed: " << why << "): " << text << "\n";
    else
        ADD_FAILURE() << call << ", " << inject_name(inject) << " at point " << n << ": " << text;
}

void InterleaveSweeper::print(const std::string &what) {
    std::size_t known = races_.size();
    std::string kinds;
    for (const auto &[inject, runs] : injections_)
        kinds += (kinds.empty() ? "" : ", ") + std::string(inject_name(inject)) + " " + std::to_string(runs);
    print_figures("interleaving sweep, " + what,
                  std::to_string(calls_) + " calls, " + std::to_string(points_) + " interrupt points (" +
                      std::to_string(points_ - access_points_) + " without the memory accesses), " +
                      std::to_string(runs_) + " interleavings explored (injections: " + kinds + ")" +
                      (skipped_ ? " (" + std::to_string(skipped_) + " skipped for a known fault)" : "") +
                      ", leaks " + std::to_string(leaks_) +
                      (sim::Kernel::instrumented_modules()
                           ? ", races " + std::to_string(known) + " (" + std::to_string(suppressed_) +
                                 " shown harmless)"
                           : ""));
}

const char *InterleaveSweeper::suppressed(const sim::Race &race) {
    const char *why = nullptr;
    sim::CodeLocation handler = sim::code_location(race.handler.code);
    sim::CodeLocation process = sim::code_location(race.process.code);
    for (const RaceSuppression &e : suppressions_) {
        if (handler.function == e.handler_function && process.function == e.process_function) {
            why = e.why;
            break;
        }
    }
    std::string text = race.text();
    suppressed_ += why != nullptr && races_.count(text.substr(text.find(" ("))) == 0;
    return why;
}

} // namespace mivo::rel
