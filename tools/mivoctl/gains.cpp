// gains show, save and load: the gains file of the control library, which
// records the gains the tools set, since the module cannot report them.
#include "commands.h"

#include "tool_error.h"

#include "mivo/gains_file.hpp"

namespace mivo::ctl {

namespace {

// An empty list of axes on the command line stands for all of them, so with kAxes at 4 no argument
// gives 0, 1, 2, 3.
std::vector<unsigned> axes_or_all(const Options &options) {
    if (!options.axes.empty())
        return options.axes;
    std::vector<unsigned> axes;
    for (unsigned a = 0; a < kAxes; ++a)
        axes.push_back(a);
    return axes;
}

} // namespace

int gains_show(const Options &options, std::ostream &out) {
    const GainsFile file(options.gains_dir);
    const RecordedGains recorded = file.read();
    out << "gains recorded in " << file.path() << ":\n";
    for (unsigned a : axes_or_all(options))
        out << "axis " << a << ": " << (recorded[a] ? describe(*recorded[a]) : "none recorded") << '\n';
    return 0;
}

int gains_save(const Options &options, std::ostream &out) {
    const std::vector<std::int32_t> &v = options.gains_values;
    // at() throws if fewer than four values arrive; the parser's expected(4, 5) keeps that from
    // happening. A missing fifth value records a limit of 0.
    const LoopGains gains{{v.at(0), v.at(1), v.at(2), v.at(3)}, v.size() > 4 ? v[4] : 0};
    const GainsFile file(options.gains_dir);
    file.record(options.axis, gains);
    out << "axis " << options.axis << ": recorded " << describe(gains) << " in " << file.path() << '\n';
    return 0;
}

int gains_load(const Options &options, SystemCalls &calls, std::ostream &out) {
    const GainsFile file(options.gains_dir);
    const RecordedGains recorded = file.read();
    std::vector<unsigned> axes;
    // All records are checked before an axis is opened. With records for 0 and 2, a bare load
    // takes those two, while naming 0 and 1 throws before axis 0 is touched.
    for (unsigned a : axes_or_all(options)) {
        if (recorded[a])
            axes.push_back(a);
        else if (!options.axes.empty())
            throw ToolError("axis " + std::to_string(a) + ": no gains recorded in " + file.path());
    }
    if (axes.empty())
        throw ToolError("no gains recorded in " + file.path());
    for (unsigned a : axes) {
        Axis axis(calls, a);
        axis.set_gains(recorded[a]->gains);
        axis.set_max_integral(recorded[a]->max_integral);
        // Closing here keeps one axis open at a time. A throw on a later axis leaves the earlier
        // ones set and their lines printed.
        axis.close();
        out << "axis " << a << ": gains " << describe(*recorded[a]) << " (from " << file.path() << ")\n";
    }
    return 0;
}

} // namespace mivo::ctl
