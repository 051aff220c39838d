/*
 * Turns the command line into one Options record, with CLI11 parsing and the code here checking
 * what spans several options. parse_options() builds the grammar, looks for an unknown subcommand,
 * parses, and lets finish() convert the text held in SessionFlags. CLI11 writes through references
 * into both records, so they must exist before the grammar is built and outlive the parse. The
 * callback of the chosen subcommand stores the command and its name, which finish() and the error
 * messages rely on.
 */
#include "options.h"

#include "settings.h"

#include "mivo/axis.hpp"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdint>
#include <tuple>

namespace mivo::ctl {

namespace {

const char *const kAxisRange = "an axis, 0 to 3";

// The options that every session takes.
struct SessionFlags {
    // Held as text until finish() converts it; an empty string counts as not given. The same goes
    // for the other strings here.
    std::string duration;
    // Optional, so that finish() can tell a missing --every from any number and pick the default
    // by command.
    std::optional<unsigned> every;
    std::string gains;      // tune --gains
    std::string lead;       // move --lead
    std::string accel_lead; // move --accel-lead
};

// "P,I,D[,MAXINTEGRAL]" for tune --gains.
std::optional<LoopGains> parse_gains(const std::string &text) {
    // Collects the fields between the commas: 40,0,12 gives three values and leaves max_integral
    // at LoopGains's own default, while 40,0,12,500 sets it to 500. One bad field rejects the
    // whole text.
    std::vector<std::int64_t> values;
    std::size_t at = 0;
    for (;;) {
        std::size_t comma = text.find(',', at);
        // The last field has no comma after it, so its length is npos, which substr takes as the
        // rest of the text. After a trailing comma, at equals the size, where substr gives an
        // empty string and does not throw.
        std::optional<std::int64_t> v =
            parse_integer(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at),
                          INT32_MIN, INT32_MAX);
        if (!v)
            return std::nullopt;
        values.push_back(*v);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    // Any other count is refused, which also makes the indexes 0 to 2 below valid.
    if (values.size() != 3 && values.size() != 4)
        return std::nullopt;
    LoopGains g;
    // The fourth gain is fixed at 0 here; a fourth number in the text is the integral limit and
    // not that gain. The casts rely on parse_integer keeping to the 32-bit bounds passed above.
    g.gains = {std::int32_t(values[0]), std::int32_t(values[1]), std::int32_t(values[2]), 0};
    if (values.size() == 4)
        g.max_integral = std::int32_t(values[3]);
    return g;
}

// Shared by tune and step. capture_default_str() reads the bound variable at once, so the help
// shows the values Options holds while the grammar is being built.
void add_bound_options(CLI::App &sub, Options &options) {
    sub.add_option("--max-pwm", options.max_pwm, "Largest drive the experiment may use or see, 1 to 255")
        ->check(CLI::Range(1, 255))
        ->capture_default_str();
    sub.add_option("--max-travel", options.max_travel, "Largest excursion from the start, counts")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
}

// Shared by hold, pwm, watch and move. The duration and the row interval go to flags for finish()
// to settle, while --csv needs no conversion and goes straight to options.
void add_session_options(CLI::App &sub, SessionFlags &flags, Options &options, const char *duration_help) {
    sub.add_option("--for", flags.duration, duration_help)->type_name("DURATION");
    sub.add_option("--every", flags.every, "Print a row every N servo periods")->type_name("N");
    sub.add_flag("--csv", options.csv, "Rows as CSV");
}

// Checks across options and conversions that CLI11 does not make; the
// messages name the option.
std::optional<std::string> finish(const CLI::App &app, Options &options, const SessionFlags &flags) {
    // Runs after a successful parse, when options.command is set. Returns the first problem found,
    // or nothing when options is ready for the command.
    if (!flags.duration.empty()) {
        options.duration = parse_duration(flags.duration);
        // An empty duration would look the same as no --for at all, so bad text has to be refused
        // here and not passed on.
        if (!options.duration)
            return "--for: bad duration '" + flags.duration +
                   "' (a number with us, ms, s or min, as 2s or 500ms)";
    }
    switch (options.command) {
    case Command::PositionSet:
    case Command::Hold:
    case Command::Pwm:
    case Command::Move:
    case Command::Tune:
    case Command::Step:
        // These commands take a single axis; copying it lets code that reads the list work for
        // them too, so pwm on axis 2 has axes = {2}. For the list commands axes is left as parsed,
        // and gains save is read through options.axis.
        options.axes = {options.axis};
        break;
    default:
        break;
    }
    if (!flags.gains.empty()) {
        options.restore = parse_gains(flags.gains);
        if (!options.restore)
            return "--gains: '" + flags.gains + "' is not P,I,D[,MAXINTEGRAL] (32-bit integers)";
    }
    // The stream's leads: durations above 0, at most a second.
    for (auto [name, text, lead] : {std::tuple{"--lead", &flags.lead, &options.lead},
                                    std::tuple{"--accel-lead", &flags.accel_lead, &options.accel_lead}}) {
        // Without the option, the lead already in options stays.
        if (text->empty())
            continue;
        std::optional<Nanoseconds> value = parse_duration(*text);
        // The limit is inclusive: 1s passes and 1001ms is refused.
        if (!value || *value > kSecond)
            return std::string(name) + ": bad duration '" + *text + "' (above 0, at most 1s, as 5ms)";
        *lead = *value;
    }
    // The isfinite test is needed for NaN as well as infinity: NaN < 0 is false, so the comparison
    // alone would let it through.
    if (!std::isfinite(options.band) || options.band < 0)
        return "--band: " + format("%g", options.band) + " is not a number of counts of 0 or more";
    // A given --every wins for any command; without it watch gets kWatchEvery and the others 0.
    options.every = flags.every.value_or(options.command == Command::Watch ? kWatchEvery : 0);
    if (options.command == Command::Move) {
        const CLI::App *move = app.get_subcommand("move");
        // count() tells whether an option was typed, whatever its value, so --to 0 is a real
        // target and not a missing one.
        bool to = move->count("--to") > 0, file = move->count("--file") > 0;
        if (to && file)
            return std::string("--to and --file exclude each other");
        if (!to && !file)
            return std::string("give the target with --to or a set-point file with --file");
        // Speed and acceleration hold defaults even when nobody typed them, so their values could
        // not reveal a conflict with --file; the counts do.
        if (file && (move->count("--speed") || move->count("--accel")))
            return std::string("--speed and --accel go with --to, not with --file");
    }
    return std::nullopt;
}

// "mivoctl position set": the subcommands that the parse had reached.
std::string reached(const CLI::App &app) {
    std::string name = app.get_name();
    // Without a filter, get_subcommands() lists those the parse has met, not those defined. Taking
    // the first at each level gives the full name even when the parse stopped at a later argument.
    for (const CLI::App *at = &app; !at->get_subcommands().empty();) {
        at = at->get_subcommands().front();
        name += " " + at->get_name();
    }
    return name;
}

// A word where a subcommand must stand that names none: CLI11 would only say
// that a subcommand is required.
std::optional<std::string> unknown_subcommand(const CLI::App &app, const std::vector<std::string> &args) {
    // Walks the words down the tree of defined subcommands, with at as the present node and path
    // as its name. For position foo it steps to position, then reports foo with the choices get,
    // set.
    const CLI::App *at = &app;
    std::string path = app.get_name();
    for (std::size_t k = 1; k < args.size(); ++k) {
        // In --gains-dir show gains, the word show would otherwise be reported as unknown or taken
        // for a command. The form --gains-dir=DIR is a single word and is passed over by the dash
        // test below.
        if (args[k] == "--gains-dir") { // its value is no subcommand
            ++k;
            continue;
        }
        // Options and empty words are left for CLI11 to judge, so position --help still reaches
        // its help text.
        if (args[k].empty() || args[k][0] == '-')
            continue;
        // A filter that accepts everything yields all the defined subcommands; the call without
        // one would yield the parsed ones, and nothing is parsed yet.
        std::vector<const CLI::App *> subs = at->get_subcommands([](const CLI::App *) { return true; });
        // A node without children is a complete command, and the words after it are its arguments,
        // like the 2 in stop 2.
        if (subs.empty())
            return std::nullopt;
        const CLI::App *next = nullptr;
        // The names are gathered during the search, so the full list is there when a miss has to
        // be reported.
        std::string names;
        for (const CLI::App *sub : subs) {
            names += (names.empty() ? "" : ", ") + sub->get_name();
            if (sub->get_name() == args[k])
                next = sub;
        }
        if (!next)
            return path + ": unknown subcommand '" + args[k] + "' (" + names + ")\nRun '" + path +
                   " --help' for more information.";
        at = next;
        path += " " + next->get_name();
    }
    // Also reached when the words end too early, as with position alone; require_subcommand()
    // makes the parse report that.
    return std::nullopt;
}

// The subcommands and their options as CLI11 takes them, filling one options
// record (and the flags that finish() turns into it).
class Grammar {
  public:
    // Grammar only keeps references to the caller's objects. CLI11 binds to the fields behind
    // them, so those objects must outlast the parse, while the Grammar itself need not.
    Grammar(CLI::App &app, Options &options, SessionFlags &flags)
        : app_(app), options_(options), flags_(flags) {}

    // status, set, position get and set, stop, flush
    void add_queries() {
        // required() is not chained for status, so naming no axis is accepted and leaves axes
        // empty.
        CLI::App *status =
            command(&app_, "status", Command::Status, "Show the axes, the servo frequency and status word",
                    "Every axis that is not open in another program shows its position, velocity\n"
                    "(1/2048 counts per period), current, back-EMF sum, PWM drive and done; an axis\n"
                    "open elsewhere shows as busy (-16).");
        axes_option(status, "Axes to show (default: all)");

        // The help text need only live until this statement ends, because footer() keeps its own
        // copy.
        CLI::App *set =
            command(&app_, "set", Command::Set, "Set loop parameters by name", settings_help().c_str());
        // Everything after set arrives as one list, the optional axis included. Neither axis nor
        // axes is filled for this command, and CLI11 checks only that there is at least one word.
        set->add_option("words", options_.words, "[AXIS] NAME VALUE... [NAME VALUE...]...")
            ->type_name("WORD")
            ->required();

        CLI::App *position = app_.add_subcommand("position", "Get or set the position counter of axes");
        // position has no callback of its own, so without this rule the bare word would parse and
        // leave options.command as it was.
        position->require_subcommand(1);
        axes_option(
            command(position, "get", Command::PositionGet, "Print the position of each axis (counts)", ""),
            kAxisRange)
            ->required();
        CLI::App *pset = command(position, "set", Command::PositionSet, "Set the position counter (counts)",
                                 "The position stays after the tool exits; the set-point is not changed.");
        // Positionals are filled in the order they are added: position set 2 500 puts 2 in axis
        // and 500 in counts. Swapping these statements would swap the arguments.
        axis_option(pset);
        pset->add_option("counts", options_.counts, "The new position")->type_name("COUNTS")->required();

        // Unlike status, stop and flush insist on an axis, so leaving it out is an error and does
        // not mean all of them.
        axes_option(command(&app_, "stop", Command::Stop, "Stop axes",
                            "Drops the queued set-points, ends the stream and switches the drive off. An\n"
                            "axis that another program has open is busy (-16); closing its device file\n"
                            "stops it."),
                    kAxisRange)
            ->required();
        axes_option(command(&app_, "flush", Command::Flush, "Drop the queued set-points of axes",
                            "An axis that another program has open is busy (-16)."),
                    kAxisRange)
            ->required();
    }

    // hold, pwm, watch, move
    void add_sessions() {
        CLI::App *hold = command(&app_, "hold", Command::Hold, "Hold an axis at its present position",
                                 "The loop holds with the gains set before, until Ctrl-C or for --for; the\n"
                                 "hold ends with the tool, which reports the position and error then.");
        axis_option(hold);
        add_session_options(*hold, flags_, options_,
                            "End after this long (2s, 500ms, 100us, 1min); default: at Ctrl-C");

        CLI::App *pwm =
            command(&app_, "pwm", Command::Pwm, "Drive an axis directly",
                    "The drive (-255 to 255) stays until Ctrl-C or for --for and ends with the\n"
                    "tool. Current reads 0 here: the module measures it for its loop's drive only.");
        axis_option(pwm);
        // The range is checked during the parse, so a drive of 300 is refused before the command
        // is run.
        pwm->add_option("drive", options_.drive, "Signed drive, -255 to 255")
            ->type_name("DRIVE")
            ->required()
            ->check(CLI::Range(-255, 255));
        add_session_options(*pwm, flags_, options_,
                            "End after this long (2s, 500ms, 100us, 1min); default: at Ctrl-C");

        CLI::App *watch = command(&app_, "watch", Command::Watch, "Stream the position samples of axes",
                                  "Each row has the samples of one servo period and each axis's velocity,\n"
                                  "current, back-EMF and drive at that time; a row every 100 periods unless\n"
                                  "--every says otherwise, until Ctrl-C or for --for.");
        axes_option(watch, "Axes to watch")->required();
        add_session_options(*watch, flags_, options_,
                            "End after this long (2s, 500ms, 100us, 1min); default: at Ctrl-C");

        CLI::App *move =
            command(&app_, "move", Command::Move, "Stream a move to an axis and report the following error",
                    "A trapezoidal move from the present position (--to, --speed, --accel) or the\n"
                    "set-points of a file (--file), one per servo period. The following error is\n"
                    "the set-point less the position sample of the period that took it. Both queue\n"
                    "sizes are 256 bytes while it streams.");
        axis_option(move);
        // Optional as far as CLI11 knows, like --file below; finish() enforces that exactly one of
        // the two is given.
        move->add_option("--to", options_.to, "Target position (counts)")->type_name("COUNTS");
        move->add_option("--speed", options_.speed, "Cruise speed, counts per second")
            ->check(CLI::PositiveNumber)
            ->capture_default_str();
        move->add_option("--accel", options_.accel, "Acceleration, counts per second squared")
            ->check(CLI::PositiveNumber)
            ->capture_default_str();
        // Both leads are kept as text in flags, and finish() applies the limit of one second.
        move->add_option("--lead", flags_.lead,
                         "Stream each set-point this long ahead of the trajectory (feed-forward; tune "
                         "recommends one), errors still against the trajectory")
            ->type_name("DURATION");
        move->add_option("--accel-lead", flags_.accel_lead,
                         "Pre-shape the streamed set-points for the acceleration: add this long squared "
                         "times the trajectory's acceleration (tune recommends one)")
            ->type_name("DURATION");
        move->add_option("--file", options_.file,
                         "Set-points, one count per line ('#' starts a comment line)")
            ->type_name("FILE");
        add_session_options(*move, flags_, options_,
                            "Cut the move short after this long (2s, 500ms, 100us, 1min)");
    }

    // gains show, save, load
    void add_gains() {
        CLI::App *gains = app_.add_subcommand(
            "gains", "Show, record or set again the gains recorded for the axes (the gains file)");
        gains->require_subcommand(1);
        gains->footer("The module cannot report its gains and starts every load with 0 0 0 0, so the\n"
                      "tools record the gains they set in the gains file (--gains-dir, default\n"
                      "/var/lib/mivo): mivoctl set AXIS gains and max-integral, gains save and load,\n"
                      "tune --apply. tune puts the recorded gains back after its experiments.");
        axes_option(command(gains, "show", Command::GainsShow, "Print the recorded gains of axes",
                            "Reads the gains file only; no device file is opened."),
                    "Axes to show (default: all)");
        CLI::App *save =
            command(gains, "save", Command::GainsSave, "Record gains for an axis without setting them",
                    "For gains already in force, set by another program: the file then says\n"
                    "what the axis runs with. MAX-INTEGRAL is 0 when not given.");
        axis_option(save);
        // gains_save reads the first four by index, so fewer must not get through. gains save 1 40
        // 0 12 0 500 gives axis 1, the gains 40 0 12 0 and the limit 500.
        save->add_option("values", options_.gains_values, "P I D V [MAX-INTEGRAL]")
            ->type_name("VALUE")
            ->required()
            ->expected(4, 5);
        // An empty list makes gains_load pick the axes that have a record, whereas a named axis
        // without one is an error there.
        axes_option(command(gains, "load", Command::GainsLoad, "Set the recorded gains on axes again",
                            "After a module load, say: each axis named (default: every axis with a\n"
                            "record) gets its recorded gains and max-integral (commands 16 and 18)."),
                    "Axes to set (default: every recorded one)");
    }

    // tune, step
    void add_tuning() {
        CLI::App *tune = command(
            &app_, "tune", Command::Tune, "Find gains for an axis: relay experiment, model, checking steps",
            "With the loop off, the drive is switched between +d and -d whenever the position\n"
            "passes its start by 8 counts (d from 40, raised while the axis does not move,\n"
            "never above --max-pwm); the oscillation's period and amplitude give a model, the\n"
            "model PD gains, and steps of --step counts out and back check them (gentler ones\n"
            "while a check misses 0.3 s settling within 10 counts and 10% overshoot). Beyond\n"
            "--max-travel, beyond --max-pwm, on Ctrl-C or on any failure the axis is stopped at\n"
            "once and the gains put back. The module cannot report its gains: give the ones in\n"
            "force with --gains, or the axis is left with 0 0 0 0 (its gains at load). --apply\n"
            "sets the proposed gains instead.");
        axis_option(tune);
        add_bound_options(*tune, options_);
        tune->add_option("--step", options_.check_step,
                         "Checking step, counts (at most half of --max-travel)")
            ->check(CLI::Range(1, 1000000))
            ->capture_default_str();
        // finish() turns this text into options.restore, and leaves restore untouched when the
        // option is absent.
        tune->add_option("--gains", flags_.gains, "The gains in force, put back after the experiments")
            ->type_name("P,I,D[,MAXINTEGRAL]");
        tune->add_flag("--apply", options_.apply, "Set the proposed gains");

        CLI::App *step =
            command(&app_, "step", Command::Step, "Measure the response to a set-point step",
                    "Stops the axis and lets it come to rest, holds it there with the gains in\n"
                    "force, steps the set-point by COUNTS and records the position samples (--for,\n"
                    "default 1s): rise time (10% to 90%), overshoot, settling time within --band\n"
                    "counts, steady-state error. Beyond --max-travel or --max-pwm, or on Ctrl-C,\n"
                    "the axis is stopped at once. --csv prints every sample.");
        axis_option(step);
        // Shares its field with position set; options.command decides whether the number is a step
        // or a position.
        step->add_option("counts", options_.counts, "The step, counts (signed)")
            ->type_name("COUNTS")
            ->required();
        add_bound_options(*step, options_);
        step->add_option("--band", options_.band, "Settled within this many counts")
            ->check(CLI::NonNegativeNumber)
            ->capture_default_str();
        // Added here and not through add_session_options(), which would also bring in --every.
        step->add_option("--for", flags_.duration, "Samples after the step (default 1s)")
            ->type_name("DURATION");
        step->add_flag("--csv", options_.csv, "Every sample as CSV, then the figures as a # line");
    }

  private:
    // Creates a subcommand that can be run and ties it to its Command; the caller adds options to
    // the App returned.
    CLI::App *command(CLI::App *parent, const char *name, Command c, const char *summary,
                      const char *details) {
        CLI::App *sub = parent->add_subcommand(name, summary);
        // At the top level the name stands alone, as in move; deeper down the parent's name goes
        // in front, as in gains load. The error messages print the result.
        std::string full = parent == &app_ ? name : parent->get_name() + " " + name;
        // Runs within the parse, and only for a subcommand that was used, so the command is known
        // when finish() starts. It captures the Options object itself and copies of c and full,
        // not this Grammar.
        sub->final_callback([&options = options_, c, full] {
            options.command = c;
            options.name = full;
        });
        // An empty string means no footer. A null pointer is not allowed, as the test reads the
        // first character.
        if (*details)
            sub->footer(details);
        return sub;
    }
    // Binds a list and checks each value against 0 to kAxes - 1. The list may stay empty unless
    // the caller chains required() to the option returned.
    CLI::Option *axes_option(CLI::App *sub, const char *help) {
        return sub->add_option("axes", options_.axes, help)
            ->type_name("AXIS")
            ->check(CLI::Range(0u, kAxes - 1));
    }
    // Binds a single axis, always required, to options.axis, which is a separate field from the
    // list.
    CLI::Option *axis_option(CLI::App *sub) {
        return sub->add_option("axis", options_.axis, kAxisRange)
            ->type_name("AXIS")
            ->required()
            ->check(CLI::Range(0u, kAxes - 1));
    }

    CLI::App &app_;
    Options &options_;
    SessionFlags &flags_;
};

} // namespace

// Continue means that options is complete and the command may run; after Done or Error the caller
// has only to return a status. args[0] is not used, and an empty args is handled like a bare
// mivoctl.
Parsed parse_options(const std::vector<std::string> &args, Options &options, std::ostream &out,
                     std::ostream &err) {
    CLI::App app("Query the motor axes, set their loop parameters, and run short sessions on them.\n"
                 "Values set here stay after the tool exits; closing an axis (the end of every\n"
                 "command) releases its hold and stops it. The sessions (hold, pwm, watch, move)\n"
                 "set the module-wide read queue size to the module's default of 20 bytes; move\n"
                 "streams with both queue sizes at 256 and leaves both at 20.",
                 "mivoctl");
    app.require_subcommand(1);
    // Local to this call, so whatever the command needs from it has to reach options through
    // finish().
    SessionFlags flags;

    Grammar grammar(app, options, flags);
    grammar.add_queries();
    grammar.add_sessions();
    grammar.add_tuning();
    grammar.add_gains();
    // Belongs to the app and not to a subcommand, and unknown_subcommand() knows it by name. When
    // it is absent, gains_dir stays empty and run() asks the Environment.
    app.add_option("--gains-dir", options.gains_dir,
                   "Directory of the gains file (default /var/lib/mivo on the board)")
        ->type_name("DIR");

    // The pointers borrow from the strings in args, which outlive the parse. The first element
    // fills the place of the program's name, which CLI11 does not parse as an argument.
    std::vector<const char *> argv;
    argv.push_back("mivoctl");
    for (std::size_t k = 1; k < args.size(); ++k)
        argv.push_back(args[k].c_str());
    // Has to come before the parse to replace CLI11's message. It also means that mivoctl foo
    // --help reports foo and prints no help.
    if (std::optional<std::string> unknown = unknown_subcommand(app, args)) {
        err << *unknown << '\n';
        return Parsed::Error;
    }
    try {
        app.parse(int(argv.size()), argv.data());
    } catch (const CLI::ParseError &e) {
        // CLI11 signals a request for help with a ParseError too, whose exit code is 0; app.exit()
        // then prints the text to out.
        if (e.get_exit_code() == 0)
            return app.exit(e, out, err) == 0 ? Parsed::Done : Parsed::Error;
        // The name goes as far as the parse did: position set 7 0 fails on the axis and is
        // reported under mivoctl position set.
        std::string name = reached(app);
        err << name << ": " << e.what() << "\nRun '" << name << " --help' for more information.\n";
        return Parsed::Error;
    }
    // The callback has filled options.name by now, so a bad --lead is reported under mivoctl move.
    if (std::optional<std::string> problem = finish(app, options, flags)) {
        err << "mivoctl " << options.name << ": " << *problem << '\n';
        return Parsed::Error;
    }
    return Parsed::Continue;
}

} // namespace mivo::ctl
