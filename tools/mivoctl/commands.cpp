/*
 * Carries out the mivoctl commands that open an axis, query or change it, close it and print the
 * result. Device errors pass to the caller as AxisError, except in the status report, which turns
 * them into table rows so that one bad axis does not hide the others. Setting gains also touches
 * the gains file, which is written only after the device has taken every assignment. Commands that
 * name several axes handle them one after another, with one axis open at a time.
 */
#include "commands.h"

#include "settings.h"

#include "mivo/gains_file.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace mivo::ctl {

namespace {

std::vector<unsigned> all_axes() {
    std::vector<unsigned> axes;
    for (unsigned a = 0; a < kAxes; ++a)
        axes.push_back(a);
    return axes;
}

struct AxisState {
    std::int32_t position, velocity, current, bemf, pwm;
    bool done;
};

AxisState query(Axis &axis) {
    return {axis.position(), axis.velocity(), axis.current(), axis.bemf(), axis.pwm(), axis.done()};
}

// A module-wide setting may go through any axis: the first one not open elsewhere.
Axis open_any_axis(SystemCalls &calls) {
    std::optional<AxisError> last;
    for (unsigned a = 0; a < kAxes; ++a) {
        try {
            return Axis(calls, a);
        } catch (const AxisError &e) {
            last = e;
        }
    }
    // Each pass either returned or stored its error, so last is filled here, with the error of the
    // highest axis. Errors other than a busy axis also move the search on.
    throw *last;
}

} // namespace

int status(const Options &options, SystemCalls &calls, std::ostream &out, std::ostream &err) {
    const std::vector<unsigned> axes = options.axes.empty() ? all_axes() : options.axes;
    // Rows are held back because the servo line is printed above them and is known only once some
    // axis has opened.
    std::vector<std::string> rows;
    std::optional<std::string> servo;
    int status = 0;
    for (unsigned a : axes) {
        try {
            Axis axis(calls, a);
            // These values are read once, through the first axis that answers both queries. If
            // either throws, servo stays empty and the next axis tries again.
            if (!servo) {
                std::int32_t hz = axis.frequency();
                std::uint16_t word = axis.status();
                servo = hz < 0 ? format("servo frequency: not measured yet (%d), status word: 0x%04x",
                                        int(hz), word)
                               : format("servo frequency: %d Hz, status word: 0x%04x", int(hz), word);
            }
            AxisState s = query(axis);
            // Closed before the row is added, so that an AxisError from closing gives the axis an
            // error row and not a second row.
            axis.close();
            rows.push_back(format("%4u %10d %10d %8d %8d %5d %5s", a, int(s.position), int(s.velocity),
                                  int(s.current), int(s.bemf), int(s.pwm), s.done ? "yes" : "no"));
        } catch (const AxisError &e) {
            // An axis held by another program is a normal finding: it gets a row, but nothing goes
            // to err and the exit status stays as it was. Other errors make the status 1.
            if (e.error() == EBUSY) {
                rows.push_back(format("%4u  busy (-%d): open in another program", a, EBUSY));
                continue;
            }
            rows.push_back(format("%4u  error: ", a) + e.call() + ": " + e.code().message());
            err << "mivoctl status: " << e.call() << ": " << e.code().message() << '\n';
            status = 1;
        }
    }
    out << servo.value_or("servo frequency: unknown, no axis could be opened") << '\n';
    out << "axis   position   velocity  current     bemf   pwm  done\n";
    for (const std::string &row : rows)
        out << row << '\n';
    return status;
}

int set(const Options &options, SystemCalls &calls, std::ostream &out) {
    // The whole request is parsed before an axis is opened, so a word refused here leaves the
    // device untouched.
    const SetRequest request = parse_set_words(options.words);
    Axis axis = request.axis >= 0 ? Axis(calls, unsigned(request.axis)) : open_any_axis(calls);
    // The gains and the integral bound set here are recorded in the gains
    // file; an integral bound alone only where the axis's gains are recorded.
    const GainsFile file(options.gains_dir);
    // The outer optional is empty until the file has been read, the inner one when the file has no
    // gains for this axis. The file is read at most once; later assignments work on this copy, so
    // a max-integral that follows gains in the same command joins them even if nothing was
    // recorded before.
    std::optional<std::optional<LoopGains>> recorded;
    bool record = false;
    for (const Assignment &assignment : request.assignments) {
        assignment.setting->apply(axis, assignment.values);
        const std::string name = assignment.setting->name;
        std::string note;
        if (name == "gains" || name == "max-integral") {
            if (!recorded)
                recorded = file.read(axis.number());
            const std::vector<std::int64_t> &v = assignment.values;
            if (name == "gains") {
                // Starting from the recorded entry keeps its integral bound when only the gains
                // change; with no entry the bound is the LoopGains default.
                LoopGains g = recorded->value_or(LoopGains{});
                g.gains =
                    Gains{std::int32_t(v[0]), std::int32_t(v[1]), std::int32_t(v[2]), std::int32_t(v[3])};
                *recorded = g;
                record = true;
            } else if (*recorded) {
                (*recorded)->max_integral = std::int32_t(v[0]);
                record = true;
            } else {
                note = " (not recorded: the axis's gains are not recorded in " + file.path() + ")";
            }
        }
        if (assignment.setting->module_wide)
            out << "all axes: " << describe(assignment) << " (through " << axis.path() << ")\n";
        else
            out << "axis " << axis.number() << ": " << describe(assignment) << note << '\n';
    }
    axis.close();
    // One write covers all assignments. An exception from an earlier step skips it, so the file
    // stays as it was although assignments already applied remain in force on the axis. record is
    // set only where both optionals are filled, which makes the double dereference valid.
    if (record)
        file.record(axis.number(), **recorded);
    return 0;
}

int position_get(const Options &options, SystemCalls &calls, std::ostream &out) {
    for (unsigned a : options.axes) {
        Axis axis(calls, a);
        std::int32_t position = axis.position();
        axis.close();
        out << "axis " << a << ": position " << position << '\n';
    }
    return 0;
}

int position_set(const Options &options, SystemCalls &calls, std::ostream &out) {
    // Only the first axis is used; at() throws std::out_of_range if none was given.
    Axis axis(calls, options.axes.at(0));
    axis.set_position(options.counts);
    axis.close();
    out << "axis " << axis.number() << ": position set to " << options.counts << '\n';
    return 0;
}

namespace {

// Opens each axis named in turn, acts on it, closes it and says what was done.
int on_each_axis(const Options &options, SystemCalls &calls, std::ostream &out, void (Axis::*act)(),
                 const char *done) {
    // An exception ends the loop: axes already reported stay done, and those after the failing one
    // are not opened. An empty list does nothing and returns 0.
    for (unsigned a : options.axes) {
        Axis axis(calls, a);
        (axis.*act)();
        axis.close();
        out << "axis " << a << ": " << done << '\n';
    }
    return 0;
}

} // namespace

int stop(const Options &options, SystemCalls &calls, std::ostream &out) {
    return on_each_axis(options, calls, out, &Axis::stop, "stopped");
}

int flush(const Options &options, SystemCalls &calls, std::ostream &out) {
    return on_each_axis(options, calls, out, &Axis::flush, "write queue flushed");
}

} // namespace mivo::ctl
