// SPDX-License-Identifier: MIT
// nubo-log: reads the connection reports of nubo's log back, as a summary, CSV, JSON
// Lines or an SVG chart.
#include <fcntl.h>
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

#include "commands.h"
#include "filters.h"
#include "log_reader.h"
#include "logs.h"
#include "output.h"

namespace {

using nubolog::Filter;
using nubolog::LogSet;
using nubolog::Output;

// Exit statuses (the manual lists them).
constexpr int kOk = 0;
constexpr int kNoReport = 1;
constexpr int kUsage = 2;
constexpr int kCannotRead = 3;
constexpr int kCannotWrite = 4;

constexpr size_t kMaxConfig = 1 << 20;

void say(const std::string& text) {
    std::string line = "nubo-log: " + text + "\n";
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // Nothing more can be said.
    }
}

// The whole of a configuration file; an error message on failure.
std::optional<std::string> read_config(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": cannot open: " + strerror(errno);
        return std::nullopt;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return std::nullopt;
    }
    std::string text;
    char block[65536];
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": cannot read: " + strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(block, static_cast<size_t>(n));
        if (text.size() > kMaxConfig) {
            error = path + ": too large for a configuration file";
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

bool utf8_locale() {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// No upper bound for a count.
constexpr uint64_t kNoLimit = UINT64_C(1) << 62;

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Reads the connection reports that nubo appends to its log and shows them as a\n"
        "summary (the default), CSV, JSON Lines or an SVG chart. LOG may be - for standard\n"
        "input; several logs are read one after the other.",
        "nubo-log"};
    app.set_version_flag("--version", "nubo-log 2.1");
    app.footer("Commands: summary (default), csv, json, plot. See nubo-log(1).");

    std::vector<std::string> logs;
    std::string config;
    int port = 0;
    std::string since, until;
    uint64_t last = 0;
    std::string output;
    std::vector<std::string> labels;

    // A whole number from `low` to `high`, said in words a user reads at a glance.
    auto whole_number = [](uint64_t low, uint64_t high = kNoLimit) {
        return CLI::Validator(
            [low, high](std::string& text) -> std::string {
                uint64_t n = 0;
                bool digits = !text.empty() && text.size() <= 19 &&
                              text.find_first_not_of("0123456789") == std::string::npos;
                if (digits) n = std::stoull(text);
                if (digits && n >= low && n <= high) return {};
                std::string range = high == kNoLimit ? "of " + std::to_string(low) + " or more"
                                                     : "from " + std::to_string(low) + " to " +
                                                           std::to_string(high);
                return "'" + text + "' is not a whole number " + range;
            },
            "N");
    };
    auto common = [&](CLI::App* a) {
        a->add_option("--config", config,
                      "the NUBO.CFG the log was written with (default: ./NUBO.CFG if present)");
        a->add_option("--port", port, "only reports of this port")->check(whole_number(1, 1000000));
        a->add_option("--since", since, "only reports from this date on (YYYY-MM-DD[THH:MM[:SS]])");
        a->add_option("--until", until, "only reports up to this date (a whole day without time)");
        a->add_option("--last", last, "only the last N of the selected reports")
            ->check(whole_number(1));
    };
    common(&app);
    app.add_option("LOG", logs, "log files, - for standard input");

    CLI::App* summary = app.add_subcommand("summary", "per port: counts, dates, values, trends");
    CLI::App* csv = app.add_subcommand("csv", "one CSV row per report");
    CLI::App* json = app.add_subcommand("json", "one JSON object per report (JSON Lines)");
    CLI::App* plot = app.add_subcommand("plot", "an SVG chart of the numeric values over time");
    for (CLI::App* sub : {summary, csv, json, plot}) {
        sub->fallthrough();
        sub->add_option("LOG", logs, "log files, - for standard input");
    }
    plot->add_option("-o,--output", output, "the SVG file to write (- for standard output)")
        ->required();
    // One label per --label, so that the logs that follow are not taken for labels.
    plot->add_option("--label", labels,
                     "a label to plot (repeatable; default: the first six numeric)")
        ->allow_extra_args(false);
    app.require_subcommand(0, 1);

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // --help or --version: printed, status 0.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        say(std::string(e.what()) + " (see nubo-log --help)");
        return kUsage;
    }

    Filter filter;
    filter.port = port;
    if (!since.empty()) {
        filter.since = nubolog::parse_date(since, false);
        if (!filter.since) {
            say("--since: not a date: " + since + " (see nubo-log --help)");
            return kUsage;
        }
    }
    if (!until.empty()) {
        filter.until = nubolog::parse_date(until, true);
        if (!filter.until) {
            say("--until: not a date: " + until + " (see nubo-log --help)");
            return kUsage;
        }
    }
    if (logs.empty()) {
        say("no log given (see nubo-log --help)");
        return kUsage;
    }

    nubo::logread::Labels known;
    bool have_labels = false;
    std::string config_path = config;
    if (config_path.empty()) {
        struct stat st;
        if (stat("NUBO.CFG", &st) == 0 && S_ISREG(st.st_mode)) config_path = "NUBO.CFG";
    }
    if (!config_path.empty()) {
        std::string error;
        auto text = read_config(config_path, error);
        if (!text) {
            say(error);
            return kCannotRead;
        }
        known = nubo::logread::Labels::from_config(*text);
        have_labels = !known.empty();
    }

    // A chart file is written to a temporary file beside it and renamed over it once whole,
    // so that a run that draws nothing or fails half-way leaves an earlier chart as it was.
    // A device, a pipe or a symbolic link is written in place.
    int out_fd = STDOUT_FILENO;
    std::string temporary;
    struct stat target;
    bool in_place = plot->parsed() && output != "-" && lstat(output.c_str(), &target) == 0 &&
                    !S_ISREG(target.st_mode);
    if (in_place) {
        out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out_fd < 0) {
            say(output + ": cannot create: " + strerror(errno));
            return kCannotWrite;
        }
    } else if (plot->parsed() && output != "-") {
        temporary = output + ".XXXXXX";
        out_fd = mkstemp(temporary.data());
        if (out_fd < 0) {
            say(output + ": cannot create: " + strerror(errno));
            return kCannotWrite;
        }
        mode_t mask = umask(0);
        umask(mask);
        if (fchmod(out_fd, 0666 & ~mask) != 0) {
            say(output + ": cannot create: " + strerror(errno));
            ::close(out_fd);
            ::unlink(temporary.c_str());
            return kCannotWrite;
        }
    }

    LogSet set(logs, have_labels ? &known : nullptr, STDERR_FILENO);
    int passes = last > 0 ? 2 : 1;
    set.set_passes(passes);
    uint64_t skip = 0;
    if (last > 0) {
        uint64_t count = nubolog::count_pass(set, filter);
        skip = count > last ? count - last : 0;
    }
    nubolog::Pass pass = [&](const std::function<void(const nubo::logread::Report&)>& fn,
                             bool values) {
        nubolog::selected_pass(set, filter, skip, fn, values);
    };

    Output out(out_fd);
    int status = kOk;
    bool drawn = true;  // the chart, for plot
    if (csv->parsed()) {
        nubolog::CsvResult csv_result = nubolog::csv_command(pass, out);
        if (csv_result.left_out > 0)
            say(std::to_string(csv_result.left_out) + " labels past the first " +
                std::to_string(nubolog::kMaxColumns) + " were given no column");
        if (!csv_result.ok) {
            say(csv_result.error);
            status = kCannotWrite;
        }
    } else if (json->parsed()) {
        nubolog::json_command(pass, out);
    } else if (plot->parsed()) {
        std::vector<std::string> notes;
        drawn = nubolog::plot_command(pass, labels, out, notes,
                                      have_labels ? known.all() : std::vector<std::string>());
        for (const std::string& n : notes) say(n);
        if (!drawn && set.reports_read() > 0) {
            say("nothing to plot: no numbers for the chosen labels in the selected reports");
            status = kNoReport;
        }
    } else {
        nubolog::summary_command(
            pass,
            [&] {
                return nubolog::Totals{set.reports_read(), set.lines_skipped()};
            },
            utf8_locale(), out);
    }

    bool written = out.flush();
    int write_error = written ? 0 : out.error();
    if (out_fd != STDOUT_FILENO && ::close(out_fd) != 0 && written) {
        written = false;
        write_error = errno;
    }
    if (!written) {
        say(std::string(out_fd == STDOUT_FILENO ? "standard output" : output) +
            ": cannot write: " + strerror(write_error));
        status = kCannotWrite;
    }
    if (status == kOk && set.input_failed()) status = kCannotRead;
    if (status == kOk && set.reports_read() == 0) status = kNoReport;
    if (!temporary.empty()) {
        if (!written || !drawn) {
            ::unlink(temporary.c_str());
        } else if (::rename(temporary.c_str(), output.c_str()) != 0) {
            say(output + ": cannot write: " + strerror(errno));
            ::unlink(temporary.c_str());
            status = kCannotWrite;
        }
    }
    return status;
}
