// SPDX-License-Identifier: MIT
// nubo-log: reads the connection reports of nubo's log back, as a summary, CSV, JSON
// Lines, a SQLite database, an SVG chart, Prometheus metrics or a monitoring check.
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "commands.h"
#include "filters.h"
#include "log_reader.h"
#include "logs.h"
#include "output.h"
#include "whole_file.h"

namespace {

using nubolog::Filter;
using nubolog::LogSet;
using nubolog::Output;
using nubolog::OutputFile;
using nubolog::say;

// Exit statuses (the manual lists them).
constexpr int kOk = 0;
// Also the status of a plot that found reports but no numbers to draw for the chosen labels.
constexpr int kNoReport = 1;
constexpr int kUsage = 2;
// Covers both an unreadable configuration, which stops the program before any output is opened,
// and a log that failed during the run, which is reported once the rest has been handled.
constexpr int kCannotRead = 3;
constexpr int kCannotWrite = 4;

// The NUBO.CFG of --config, read whole: a regular file only.
constexpr nubolog::WholeFile kConfigFile = {1 << 20, "a configuration file", false, true};

// No upper bound for a count.
constexpr uint64_t kNoLimit = UINT64_C(1) << 62;

// What the command line asks for.
struct Options {
    std::vector<std::string> logs;
    std::string config;
    int port = 0;
    std::string since, until;
    uint64_t last = 0;
    std::string output;
    std::vector<std::string> labels;
    bool text = false;
    // check
    std::string check_label, warning, critical, max_age;
    // Kept because the text alone cannot tell a missing --since from an empty one; make_filter
    // asks the option for its count. CLI::App owns the options, so these pointers are good only
    // while the app exists.
    CLI::Option* since_option = nullptr;
    CLI::Option* until_option = nullptr;
};

// What a command works with: the pass over the selected reports, the file it writes, the
// output buffer on that file, and the status it ends with.
struct Run {
    // The references point at objects of main and run_command, so a Run must not be kept past the
    // call it was made for.
    const Options& options;
    const nubo::logread::Labels& config;  // the NUBO.CFG's labels; empty without one
    LogSet& logs;
    const nubolog::Pass& pass;
    OutputFile& file;
    Output& out;
    // A command sets this only to report a failure; run_command then weighs it against failed
    // writes, failed input and an empty result.
    int status = kOk;
    bool keep_output = true;  // false: the output file is not put in place
};

// A monitoring plugin's statuses, which check ends with whatever happened.
constexpr int kPluginUnknown = 3;

// One entry per command: its name and help, its own options, what it writes to and the
// function that runs it. A metrics file is for other programs to read (see
// OutputFile::open); a plugin's status line goes to standard output, and the command's
// status is the plugin's. `capture`: the command reads a capture of the modem's answers,
// not logs.
enum class Target { standard_output, chart, database, metrics, plugin, capture };
// The order of the entries matters in two places: the first is the default, and main finds the
// chosen entry by the position of its subcommand.
struct Command {
    const char* name;
    const char* help;
    Target target;
    void (*options)(CLI::App& sub, Options& o);
    void (*run)(Run& run);
};

// A C++ program starts in the "C" locale, so the environment's character set is visible only after
// setlocale. Just LC_CTYPE is taken over, which leaves the decimal point of formatted numbers as
// it was.
bool utf8_locale() {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// Fills the table's options slot for a command without options of its own, because add_options
// calls that slot unconditionally.
void no_options(CLI::App&, Options&) {}

void text_option(CLI::App& sub, Options& o) {
    sub.add_flag("--text", o.text, "every label one column of the modem's text, no numbers");
}

// required() makes the parse fail without -o, so main never has to handle a chart or database with
// no output named.
void output_option(CLI::App& sub, Options& o, const char* what) {
    sub.add_option("-o,--output", o.output, what)->required();
}

// Labels past the columns a table can hold, told once.
void tell_left_out(const nubolog::TableResult& r) {
    if (r.left_out == 0) return;
    // With left_out_bound set the number is a lower limit, hence "at least".
    say((r.left_out_bound ? "at least " : "") + std::to_string(r.left_out) +
        " labels past the first " + std::to_string(r.labels) + " were given no column");
}

void run_csv(Run& run) {
    nubolog::TableResult r =
        nubolog::csv_command(run.pass, run.out, run.options.text, run.config.all());
    tell_left_out(r);
    if (!r.ok) {
        say(r.error);
        run.status = kCannotWrite;
    }
}

void run_json(Run& run) {
    std::string error;
    if (!nubolog::json_command(run.pass, run.out, run.options.text, error, run.config.all())) {
        say(error);
        run.status = kCannotWrite;
    }
}

void run_sqlite(Run& run) {
    if (!run.file.close()) {
        say(run.file.name() + ": cannot write: " + strerror(errno));
        run.status = kCannotWrite;
        return;
    }
    nubolog::TableResult r = nubolog::sqlite_command(run.pass, run.file.path(), run.file.name(),
                                                     run.options.text, run.config.all());
    tell_left_out(r);
    for (const std::string& note : r.notes) say(note);
    if (!r.ok) {
        say(r.error);
        run.status = kCannotWrite;
        run.keep_output = false;
    }
}

void run_summary(Run& run) {
    // The totals go in as a function because the logs are read inside summary_command; numbers
    // passed as plain arguments would be taken before that pass had run.
    nubolog::summary_command(
        run.pass,
        [&] {
            return nubolog::Totals{run.logs.reports_read(), run.logs.lines_skipped()};
        },
        utf8_locale(), run.out);
}

void run_plot(Run& run) {
    std::vector<std::string> notes;
    bool drawn =
        nubolog::plot_command(run.pass, run.options.labels, run.out, notes, run.config.all());
    // Said whether or not a chart came out, since the notes may be all the user learns about
    // labels that were not drawn.
    for (const std::string& n : notes) say(n);
    if (!drawn) {
        run.keep_output = false;
        // When no report was read at all this stays silent and leaves the status alone:
        // run_command then picks between "cannot read" and "no report" itself.
        if (run.logs.reports_read() > 0) {
            say("nothing to plot: no numbers for the chosen labels in the selected reports");
            run.status = kNoReport;
        }
    }
}

void run_prom(Run& run) {
    if (!nubolog::prom_command(run.pass, run.out)) {
        // A log just rotated may hold none yet: the metrics of the last call stay.
        run.keep_output = false;
        run.status = kNoReport;
        if (run.logs.reports_read() > 0)
            say("no complete report with a port; " + run.file.name() + " is left as it was");
    }
}

void run_check(Run& run) {
    const Options& o = run.options;
    nubolog::CheckSettings s;
    s.label = o.check_label;
    std::string problem;
    auto range = [&](const char* name, const std::string& text,
                     std::optional<nubolog::Range>& into) {
        if (text.empty()) return;
        into = nubolog::parse_range(text);
        if (!into && problem.empty()) problem = std::string(name) + ": not a range: " + text;
    };
    range("-w", o.warning, s.warning);
    range("-c", o.critical, s.critical);
    if (!o.max_age.empty()) {
        s.max_age = nubolog::parse_duration(o.max_age);
        if (!s.max_age && problem.empty()) problem = "--max-age: not a duration: " + o.max_age;
    }
    if (problem.empty() && s.label.empty() && (s.warning || s.critical))
        problem = "-w and -c need --label";
    if (problem.empty() && s.label.empty() && !s.max_age)
        problem = "nothing to check: give --label or --max-age";
    nubolog::CheckResult r;
    if (!problem.empty()) {
        r.line = nubolog::unknown_line(problem + " (see nubo-log check --help)");
    } else {
        r = nubolog::check_command(run.pass, s, time(nullptr));
        if (run.logs.input_failed()) {
            r.state = nubolog::CheckState::unknown;
            r.line = nubolog::unknown_line("a log could not be read (see standard error)");
        }
    }
    run.out.put(r.line + "\n");
    run.status = static_cast<int>(r.state);
}

const Command kCommands[] = {
    {"summary", "per port: counts, dates, values, trends (the default)", Target::standard_output,
     no_options, run_summary},
    {"csv", "one CSV row per report", Target::standard_output, text_option, run_csv},
    {"json", "one JSON object per report (JSON Lines)", Target::standard_output, text_option,
     run_json},
    {"sqlite", "a SQLite database with one row per report", Target::database,
     [](CLI::App& sub, Options& o) {
         output_option(sub, o, "the database file to write");
         text_option(sub, o);
     },
     run_sqlite},
    {"plot", "an SVG chart of the numeric values over time", Target::chart,
     [](CLI::App& sub, Options& o) {
         output_option(sub, o, "the SVG file to write (- for standard output)");
         // One label per --label, so that the logs that follow are not taken for labels.
         sub.add_option("--label", o.labels,
                        "a label to plot (repeatable; default: the first six numeric)")
             ->allow_extra_args(false);
     },
     run_plot},
    {"labels", "a NUBO.CFG proposed from a capture of the modem's answers (NUBO_CAPTURE)",
     Target::capture, no_options, nullptr},
    {"prom", "the newest report of each port as Prometheus metrics", Target::metrics,
     [](CLI::App& sub, Options& o) {
         output_option(sub, o, "the metrics file to write, DIR/nubo.prom (- for standard output)");
     },
     run_prom},
    {"check", "a monitoring plugin: thresholds and the age of the newest report", Target::plugin,
     [](CLI::App& sub, Options& o) {
         sub.add_option("--label", o.check_label,
                        "the label to check, a pair's part as csv names it")
             ->allow_extra_args(false);
         sub.add_option("-w,--warning", o.warning, "WARNING outside this range (@: inside)")
             ->allow_extra_args(false);
         sub.add_option("-c,--critical", o.critical, "CRITICAL outside this range (@: inside)")
             ->allow_extra_args(false);
         sub.add_option("--max-age", o.max_age,
                        "CRITICAL when the newest report is older (90s, 30m, 2h, 1d)")
             ->allow_extra_args(false);
     },
     run_check},
};

// A whole number from `low` to `high`, said in words a user reads at a glance.
CLI::Validator whole_number(uint64_t low, uint64_t high = kNoLimit) {
    // CLI11 takes an empty string from a validator as acceptance and anything else as the error
    // text. For --port 0 that text is "'0' is not a whole number from 1 to 1000000".
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            uint64_t n = 0;
            // Nineteen digits are at most 9999999999999999999, which is below 2^64, so stoull
            // cannot throw. Requiring digits throughout also keeps out "-5", which stoull would
            // accept and wrap to a huge number.
            bool digits = !text.empty() && text.size() <= 19 &&
                          text.find_first_not_of("0123456789") == std::string::npos;
            if (digits) n = std::stoull(text);
            if (digits && n >= low && n <= high) return {};
            std::string range = high == kNoLimit
                                    ? "of " + std::to_string(low) + " or more"
                                    : "from " + std::to_string(low) + " to " + std::to_string(high);
            return "'" + text + "' is not a whole number " + range;
        },
        "N");
}

// The command line, with one subcommand per entry of kCommands.
void add_options(CLI::App& app, Options& o, std::vector<CLI::App*>& subs) {
    app.set_version_flag("--version", "nubo-log 2.1");
    std::string names;
    for (const Command& c : kCommands) names += std::string(names.empty() ? "" : ", ") + c.name;
    app.footer("Commands: " + names + ". See nubo-log(1).");
    app.add_option("--config", o.config,
                   "the NUBO.CFG the log was written with (default: ./NUBO.CFG if present)");
    app.add_option("--port", o.port, "only reports of this port")->check(whole_number(1, 1000000));
    o.since_option = app.add_option("--since", o.since,
                                    "only reports from this date on (YYYY-MM-DD[THH:MM[:SS]])");
    o.until_option = app.add_option("--until", o.until,
                                    "only reports up to this date (a whole day without time)");
    app.add_option("--last", o.last, "only the last N of the selected reports")
        ->check(whole_number(1));
    app.add_option("LOG", o.logs, "log files, - for standard input");
    for (const Command& c : kCommands) {
        CLI::App* sub = app.add_subcommand(c.name, c.help);
        sub->fallthrough();
        if (c.target == Target::capture)
            sub->add_option("CAPTURE", o.logs,
                            "a capture (NUBO_CAPTURE), or a link and a fast answer saved as text");
        else
            sub->add_option("LOG", o.logs, "log files, - for standard input");
        c.options(*sub, o);
        subs.push_back(sub);
    }
    app.require_subcommand(0, 1);
}

// --since and --until as a filter; false (with the message in `error`) for a date that is none,
// the empty one included.
bool make_filter(const Options& o, Filter& filter, std::string& error) {
    filter.port = o.port;
    struct {
        const char* name;
        const CLI::Option* option;
        const std::string& text;
        std::optional<int64_t>& bound;
        bool end_of_day;
    } dates[] = {{"--since", o.since_option, o.since, filter.since, false},
                 {"--until", o.until_option, o.until, filter.until, true}};
    for (auto& d : dates) {
        if (d.option->count() == 0) continue;
        d.bound = nubolog::parse_date(d.text, d.end_of_day);
        if (!d.bound) {
            error = std::string(d.name) + ": not a date: " + (d.text.empty() ? "''" : d.text) +
                    " (see nubo-log --help)";
            return false;
        }
    }
    return true;
}

// The labels of the NUBO.CFG named or found in the current directory; false (said) when
// it cannot be read.
bool load_config(const Options& o, nubo::logread::Labels& known) {
    std::string path = o.config;
    if (path.empty()) {
        struct stat st;
        if (stat("NUBO.CFG", &st) == 0 && S_ISREG(st.st_mode)) path = "NUBO.CFG";
    }
    if (path.empty()) return true;
    std::string error;
    auto text = nubolog::read_whole_file(path, kConfigFile, error);
    if (!text) {
        say(error);
        return false;
    }
    known = nubo::logread::Labels::from_config(*text);
    return true;
}

// The log that the output file is, through whatever path or link, or nullptr: writing it
// would replace or grow the log being read. Standard output counts when it is a file.
const std::string* output_among_logs(const Options& o, bool to_standard_output) {
    struct stat out;
    if (to_standard_output || o.output == "-") {
        if (fstat(STDOUT_FILENO, &out) != 0) return nullptr;
    } else if (stat(o.output.c_str(), &out) != 0) {
        return nullptr;
    }
    if (!S_ISREG(out.st_mode)) return nullptr;
    for (const std::string& log : o.logs) {
        struct stat in;
        if ((log == "-" ? fstat(STDIN_FILENO, &in) : stat(log.c_str(), &in)) == 0 &&
            in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            return &log;
    }
    return nullptr;
}

// Runs `command` over the logs into `file`; the exit status.
int run_command(const Command& command, const Options& o, const nubo::logread::Labels& known,
                const Filter& filter, OutputFile& file) {
    LogSet set(o.logs, known.empty() ? nullptr : &known, STDERR_FILENO);
    // --last counts the selected reports first; a chart without --label types the labels
    // first, to choose its panels.
    set.set_passes(1 + (o.last > 0) + (command.target == Target::chart && o.labels.empty()));
    uint64_t skip = 0;
    if (o.last > 0) {
        uint64_t count = nubolog::count_pass(set, filter);
        skip = count > o.last ? count - o.last : 0;
    }
    nubolog::Pass pass = [&](const nubolog::EachReport& fn, bool values) {
        nubolog::selected_pass(set, filter, skip, fn, values);
    };

    Output out(file.fd());
    Run run{o, known, set, pass, file, out};
    command.run(run);

    bool written = out.flush();
    int write_error = written ? 0 : out.error();
    if (written && command.target != Target::database && !file.close()) {
        written = false;
        write_error = errno;
    }
    if (!written) {
        say(file.name() + ": cannot write: " + strerror(write_error));
        run.status = kCannotWrite;
    }
    int status = run.status;
    if (command.target == Target::plugin) return written ? status : kPluginUnknown;
    if (status == kOk && set.input_failed()) status = kCannotRead;
    if (status == kOk && set.reports_read() == 0) status = kNoReport;
    // A database replaces an earlier one only when the run went well throughout.
    if (command.target == Target::database && status != kOk) run.keep_output = false;
    std::string error;
    if (!written || !run.keep_output) {
        file.discard();
    } else if (!file.commit(error)) {
        say(error);
        status = kCannotWrite;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    nubolog::hold_standard_input();
    CLI::App app{
        "Reads the connection reports that nubo appends to its log and shows them as a\n"
        "summary (the default), CSV, JSON Lines, a SQLite database or an SVG chart. LOG may\n"
        "be - for standard input; several logs are read one after the other.",
        "nubo-log"};
    Options o;
    std::vector<CLI::App*> subs;
    add_options(app, o, subs);
    // The first word that names a command selects it; a monitoring plugin's own usage errors
    // are UNKNOWN, said on its status line.
    const Command* named = nullptr;
    for (int k = 1; k < argc && !named; ++k)
        for (const Command& c : kCommands)
            if (std::strcmp(argv[k], c.name) == 0) named = &c;
    const bool plugin = named && named->target == Target::plugin;
    auto usage = [&](const std::string& what) {
        if (plugin) {
            std::string line = nubolog::unknown_line(what) + "\n";
            if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) {
                // Nothing more can be said.
            }
            return kPluginUnknown;
        }
        say(what);
        return kUsage;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // --help or --version: printed, status 0.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage(std::string(e.what()) + " (see nubo-log --help)");
    }
    const Command* command = &kCommands[0];
    for (size_t k = 0; k < subs.size(); ++k)
        if (subs[k]->parsed()) command = &kCommands[k];

    if (command->target == Target::capture) {
        // The inputs are a capture (or saved answers), not logs.
        Output out(STDOUT_FILENO);
        int status = nubolog::labels_command(o.logs, out);
        if (!out.flush()) {
            say(std::string("standard output: cannot write: ") + strerror(out.error()));
            return kCannotWrite;
        }
        return status;
    }
    Filter filter;
    std::string bad_date;
    if (!make_filter(o, filter, bad_date)) return usage(bad_date);
    if (o.logs.empty()) return usage("no log given (see nubo-log --help)");
    if (command->target == Target::database && o.output == "-") {
        say("sqlite: -o must name a file (see nubo-log --help)");
        return kUsage;
    }
    const bool to_standard_output = command->target == Target::standard_output;
    if (const std::string* log = output_among_logs(o, to_standard_output)) {
        say((to_standard_output || o.output == "-" ? std::string("standard output")
                                                   : "-o " + o.output) +
            " is one of the logs read (" + (*log == "-" ? "standard input" : *log) +
            "): choose another output");
        return kUsage;
    }
    nubo::logread::Labels known;
    if (!load_config(o, known))
        return plugin ? usage("the configuration file could not be read (see standard error)")
                      : kCannotRead;

    OutputFile file;
    std::string error;
    bool to_file = command->target != Target::standard_output && command->target != Target::plugin;
    if (to_file &&
        !file.open(o.output,
                   command->target == Target::database ? OutputFile::Special::refuse
                                                       : OutputFile::Special::write_in_place,
                   error, command->target == Target::metrics ? 0644 : 0)) {
        say(error);
        return kCannotWrite;
    }
    return run_command(*command, o, known, filter, file);
}
