/*
 * Turns the command line into Options in two stages. CLI11 first writes the plain values straight
 * into Options and leaves those with a syntax of their own as text in OptionTexts; parse_texts
 * then converts these and checks the options against each other. Both stages report bad input as a
 * CLI11 parse error, so a single handler in parse_options prints it. An option that was not given
 * leaves the default that Options came with.
 */
#include "run_options.h"

#include "text.hpp"
#include "units.h"

#include <CLI/CLI.hpp>

#include <climits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace mivo::runner {

namespace {

constexpr double kMostSeconds = 3600; // of set-points

// The options that CLI11 takes as text, checked here once all are parsed.
struct OptionTexts {
    // A text or list that is still empty after parsing counts as not given, and parse_texts passes
    // over it.
    std::string fpga_part;
    std::vector<std::string> gains;
    std::string seed;
    std::vector<std::string> motors;
    std::string lead;
    std::string accel_lead;
};

// "AXIS:P,I,D[,MAXINT]" for --gains; each gain a 32-bit integer (on every
// host: a long would be 32 bits on some and let a larger value through).
void parse_gains(const std::string &text, Options &options) {
    // "2:100,5,0,8000" sets axis 2 to P 100, I 5, D 0 and max-integral 8000. Nothing is stored
    // until every field has passed, so a bad text leaves the axis as it was.
    const std::string usage = "\"" + text + "\" is not AXIS:P,I,D[,MAXINTEGRAL] with AXIS 0 to 3";
    std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        throw CLI::ValidationError("--gains", usage);
    std::optional<std::int64_t> axis = parse_integer(text.substr(0, colon), 0, kAxes - 1);
    std::vector<std::string> fields;
    // Splits at the commas; the last field is the one with no comma after it. An empty field still
    // counts: "1:4,5," gives three, the last one empty.
    for (std::size_t from = colon + 1;;) {
        std::size_t comma = text.find(',', from);
        fields.push_back(text.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    if (!axis || (fields.size() != 3 && fields.size() != 4))
        throw CLI::ValidationError("--gains", usage);
    const char *names[] = {"P", "I", "D", "MAXINTEGRAL"};
    std::int32_t values[4] = {};
    for (std::size_t k = 0; k < fields.size(); ++k) {
        std::optional<std::int64_t> v = parse_integer(fields[k], INT32_MIN, INT32_MAX);
        // A second try with a far wider range tells a number that is too large from text that is
        // no number: 3000000000 gets the message about the range, "abc" the usage.
        if (!v && parse_integer(fields[k], INT64_MIN / 2, INT64_MAX / 2))
            throw CLI::ValidationError("--gains", "\"" + text + "\": " + names[k] + " " + fields[k] +
                                                      " is outside -2147483648 to 2147483647");
        if (!v)
            throw CLI::ValidationError("--gains", usage);
        values[k] = std::int32_t(*v);
    }
    AxisSettings &a = options.axes[std::size_t(*axis)];
    a.gains = {values[0], values[1], values[2], 0};
    // Without a fourth field the value set before stays: "1:1,2,3,400" followed by "1:4,5,6"
    // leaves axis 1 with gains 4, 5, 6 and max-integral 400.
    if (fields.size() == 4)
        a.max_integral = values[3];
}

// --fpga PART: a known part; the sample bit file is for its own part only.
void parse_fpga(const std::string &part, Options &options) {
    try {
        options.fpga_idcode = fpga::DeviceNamed(part).idcode;
    } catch (const std::invalid_argument &e) {
        // Rethrown as a CLI11 error, because parse_options catches no std::invalid_argument.
        throw CLI::ValidationError("--fpga", e.what());
    }
    // bit_file is already filled in here, so the order of --bit and --fpga on the command line
    // does not matter. Naming the sample's own part passes without --bit.
    if (options.bit_file.empty() && options.fpga_idcode != fpga::kSampleIdcode)
        throw CLI::ValidationError("--fpga", "the sample bit file is for the " +
                                                 std::string(fpga::FindDevice(fpga::kSampleIdcode)->name) +
                                                 ": an " + fpga::FindDevice(options.fpga_idcode)->name +
                                                 " needs --bit FILE");
}

void parse_seed(const std::string &text, Options &options) {
    // The qualified name is needed: a plain parse_seed would find this function, which takes two
    // arguments.
    std::optional<std::uint64_t> value = mivo::parse_seed(text);
    if (!value)
        throw CLI::ValidationError("--seed", "'" + text + "' is not " + kSeedRange);
    options.seed = *value;
}

// --motor AXIS:NAME=VALUE,...
void parse_motor(const std::string &text, Options &options) {
    // Starts from fresh settings for each text, so a second --motor for the same axis replaces the
    // first one whole instead of adding to it.
    bringup::MotorSettings settings;
    try {
        unsigned axis = bringup::parse_axis_motor_settings(text, settings);
        options.motors[axis] = settings;
    } catch (const std::invalid_argument &e) {
        throw CLI::ValidationError("--motor", e.what());
    }
}

// --lead and --accel-lead.
void parse_lead(const char *option, const std::string &text, std::int64_t &lead_ns) {
    const std::optional<ctl::Nanoseconds> ns = ctl::parse_duration(text);
    // The limit itself is allowed: 1s passes, 1001ms does not.
    if (!ns || *ns > ctl::kSecond)
        throw CLI::ValidationError(option,
                                   "'" + text + "' is not a duration above 0 and at most 1s (as 5ms)");
    lead_ns = *ns;
}

// The options given as text, and the checks across options.
void parse_texts(const OptionTexts &texts, Options &options) {
    if (!texts.fpga_part.empty())
        parse_fpga(texts.fpga_part, options);
    // Repeated options are taken in the order given, so for one axis the later gains win.
    for (const std::string &g : texts.gains)
        parse_gains(g, options);
    if (!texts.seed.empty())
        parse_seed(texts.seed, options);
    for (const std::string &m : texts.motors)
        parse_motor(m, options);
    if (!texts.lead.empty())
        parse_lead("--lead", texts.lead, options.lead_ns);
    if (!texts.accel_lead.empty())
        parse_lead("--accel-lead", texts.accel_lead, options.accel_lead_ns);
    // Has to wait until both options are known: --duration itself accepts 0, which with a
    // trajectory file means the file's own length.
    if (options.trajectory_file.empty() && options.duration_s <= 0)
        throw CLI::ValidationError("--duration", "the built-in moves need a duration above 0");
}

// A check for a number from 0 to most, with a message in the option's terms
// (CLI11's own prints the largest double in full).
CLI::Validator up_to(double most, const std::string &unit) {
    std::ostringstream text;
    // The stream's default precision of six digits keeps the message short: 3600 stays 3600, and
    // 2147483647 becomes 2.14748e+09.
    text << "0 to " << most;
    // The lambda captures copies, since the validator is used long after this call has returned.
    return CLI::Validator(
        [most, unit, range = text.str()](std::string &value) -> std::string {
            double x = 0;
            std::istringstream in(value);
            // Only white space may follow the number: "5 " passes, "5x" does not. The range is
            // tested as a negated condition so that a NaN, for which every comparison is false, is
            // refused too.
            if (!(in >> x) || !(in >> std::ws).eof() || !(x >= 0 && x <= most))
                return "'" + value + "' is not a number of " + unit + " from " + range;
            return "";
        },
        unit + " " + text.str());
}

// What the job runs on and from: the board, its files, the set-points and gains.
void add_input_options(CLI::App &app, Options &options, OptionTexts &texts) {
    // CLI11 keeps references to these variables and writes to them during the parse, so options
    // and texts must outlive it.
    app.add_option("--bit", options.bit_file,
                   "FPGA bit file for config (default: the sample bit file beside the program, or "
                   "MIVO_SAMPLE_BIT)")
        ->check(CLI::ExistingFile);
    app.add_option("--fpga", texts.fpga_part,
                   "the board's FPGA, any part of the XC3S generation (default: the sample's, XC3S100E; "
                   "another part needs --bit)")
        ->type_name("PART");
    app.add_option("--module-dir", options.module_dir,
                   "directory of mivointerrupt.ko.so and mivomotor.ko.so (default: beside the program, or "
                   "MIVO_MODULE_DIR)")
        ->check(CLI::ExistingDirectory);
    app.add_option("--trajectory", options.trajectory_file,
                   "CSV of set-points, one row per servo period, one column (counts) per axis")
        ->check(CLI::ExistingFile);
    app.add_option("--gains", texts.gains, "AXIS:P,I,D[,MAXINTEGRAL], for each axis to change (repeatable)");
    // capture_default_str puts the value that duration_s holds now into the help text, so the
    // defaults must be in Options before this call.
    app.add_option("--duration", options.duration_s,
                   "seconds of set-points (with --trajectory: 0 keeps the file's length)")
        ->check(up_to(kMostSeconds, "seconds"))
        ->capture_default_str();
}

// How the run goes and what it writes.
void add_run_options(CLI::App &app, Options &options, OptionTexts &texts) {
    // The default shown comes from options.seed, because the text bound here is still empty.
    app.add_option("--seed", texts.seed, "seed of the motors' converter noise (decimal or 0x hex)")
        ->type_name("UINT")
        ->default_str(std::to_string(options.seed));
    app.add_option("--noise", options.noise_lsb, "rms noise per converter sample, LSB")
        ->check(up_to(1000, "LSB"))
        ->capture_default_str();
    app.add_option("--wait", options.wait_interval_us, "back-EMF wait interval, microseconds (command 15)")
        ->check(CLI::Range(0u, 255u))
        ->capture_default_str();
    // The limit is the largest 32-bit integer, as the errors compared with the band are 32-bit
    // counts.
    app.add_option("--settle-band", options.settle_band, "|error| in counts that counts as settled")
        ->check(up_to(2147483647, "counts"))
        ->capture_default_str();
    app.add_flag("--realtime", options.realtime, "run at the board's pace, not as fast as possible");
    app.add_option("-o,--output", options.output_dir, "directory for the CSV files and plots")
        ->capture_default_str();
    // The exclamation mark makes this a negative flag: giving --no-plots sets plots to false.
    app.add_flag("!--no-plots", options.plots, "write no PNG plots");
    app.add_option("--motor", texts.motors,
                   "AXIS:NAME=VALUE,... the DC motor of an axis: inertia and friction as factors of the "
                   "default motor's, load in N m on the output shaft, supply in V (repeatable)");
    app.add_flag("--step-response", options.step_response,
                 "report the step response of every axis whose set-points make one step, and plot it");
    app.add_option("--lead", texts.lead,
                   "stream the set-points this far ahead of the trajectory (as 5ms, at most 1s; mivoctl tune "
                   "recommends one); each axisN.csv adds the streamed set-point as a last column, the errors "
                   "stay against the trajectory")
        ->type_name("DURATION");
    app.add_option("--accel-lead", texts.accel_lead,
                   "pre-shape the streamed set-points for the acceleration: add this long squared times the "
                   "trajectory's acceleration (as 5ms, at most 1s; mivoctl tune recommends one), as --lead "
                   "does in the CSV files")
        ->type_name("DURATION");
}

} // namespace

Parse parse_options(int argc, char **argv, Options &options, std::ostream &out, std::ostream &err) {
    CLI::App app{
        "Runs the main job on the simulated board: config with a bit file, mivointerrupt and mivomotor, "
        "a four-axis control program with DC motors, and a tracking report with CSV files and plots.",
        "mivo-run"};
    // Declared out here because app refers to its members until the parse is over, and parse_texts
    // reads them afterwards.
    OptionTexts texts;
    add_input_options(app, options, texts);
    add_run_options(app, options, texts);
    try {
        // Values are stored as the parse goes on, so after Parse::Error options may be partly
        // filled in and should not be used.
        app.parse(argc, argv);
        parse_texts(texts, options);
    } catch (const CLI::CallForHelp &) {
        // A request for help is a ParseError as well, so its handler has to come first; otherwise
        // --help would end as an error on err.
        out << app.help();
        return Parse::Done;
    } catch (const CLI::ParseError &e) {
        err << "mivo-run: " << e.what() << '\n';
        return Parse::Error;
    }
    return Parse::Continue;
}

} // namespace mivo::runner
