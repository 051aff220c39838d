/*
 * Formats a run's results and settings as plain text, each function returning a string and leaving
 * the writing to its caller. The table and the description are built in string streams, whose
 * notation and precision stay in force until changed, so the order of the manipulators matters.
 */
#include "report.h"

#include <iomanip>
#include <sstream>

namespace mivo::runner {

std::string format_report(const std::array<AxisReport, kAxes> &axes, double duration_s,
                          double counts_per_revolution) {
    std::ostringstream out;
    out << std::fixed;
    // Precision 0 rounds the scale to a whole count: 979.62 prints as 980.
    out << "Tracking report: " << std::setprecision(3) << duration_s << " s of set-points, "
        << std::setprecision(0) << counts_per_revolution << " counts per output revolution\n";
    out << "axis  move               rms error  max error  final error  settling    peak current    servo\n";
    for (unsigned a = 0; a < kAxes; ++a) {
        const AxisReport &r = axes[a];
        // Number and unit are joined in a stream of their own, so that setw pads "0.125 s" as one
        // field.
        std::ostringstream settling;
        // RowAnalysis leaves -1 for an axis that did not settle. The text is 11 characters long
        // and just fills its column.
        if (r.settling_s < 0)
            settling << "not settled";
        else
            settling << std::fixed << std::setprecision(3) << r.settling_s << " s";
        // The widths match the header line above and must change together with it. setw holds for
        // one field only, while left and right stay on, hence the switching back for the numbers.
        out << std::setw(4) << a << "  " << std::left << std::setw(17) << r.name << std::right
            << std::setw(11) << std::setprecision(2) << r.rms_error << std::setw(11) << r.max_error
            << std::setw(13) << r.final_error << "  " << std::left << std::setw(11) << settling.str()
            << std::right << std::setw(9) << std::setprecision(3) << r.peak_current_a << " A" << std::setw(8)
            << r.frequency_hz << " Hz\n";
    }
    out << "(errors in counts: set-point minus the position sample of the same servo period;\n"
        << " servo: the measured servo frequency, command 1 on the axis's file)\n";
    return out.str();
}

std::string motors_text(const Options &options) {
    std::string text;
    for (unsigned a = 0; a < kAxes; ++a) {
        // Compares values, so an axis whose --motor settings equal the defaults gets no line
        // either.
        if (!(options.motors[a] == bringup::MotorSettings{}))
            text += "motor of axis " + std::to_string(a) + ": " + bringup::describe(options.motors[a]) + "\n";
    }
    return text;
}

std::string run_description(const Options &options, double duration_s) {
    std::ostringstream out;
    // defaultfloat ends the fixed notation of the duration: a noise of 0.5 prints as 0.5, not
    // 0.500.
    out << "mivo-run " << MIVO_VERSION << ": " << std::fixed << std::setprecision(3) << duration_s
        << " s of set-points from "
        << (options.trajectory_file.empty() ? std::string("the built-in moves") : options.trajectory_file)
        << std::defaultfloat << "; seed " << options.seed << ", noise " << options.noise_lsb
        << " LSB, back-EMF wait " << options.wait_interval_us << " us, settle band " << options.settle_band
        << " counts";
    // A lead of 0 means none and is left out; 5000000 ns prints as 5.000 ms.
    if (options.lead_ns > 0)
        out << "; set-points streamed " << std::fixed << std::setprecision(3)
            << double(options.lead_ns) * 1e-6 << std::defaultfloat << " ms ahead (--lead)";
    if (options.accel_lead_ns > 0)
        out << "; pre-shaped for the acceleration by " << std::fixed << std::setprecision(3)
            << double(options.accel_lead_ns) * 1e-6 << std::defaultfloat << " ms (--accel-lead)";
    out << "\n";
    for (unsigned a = 0; a < kAxes; ++a) {
        const AxisSettings &s = options.axes[a];
        out << "axis " << a << " gains P " << s.gains.p << " I " << s.gains.i << " D " << s.gains.d
            << ", max-integral " << s.max_integral << "\n";
    }
    return out.str() + "\n";
}

} // namespace mivo::runner
