// SPDX-License-Identifier: MIT
// The commands: csv, json, sqlite, summary and plot, each over the reports a pass hands over;
// labels, over a capture of the modem's answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "log_reader.h"
#include "output.h"

namespace nubolog {

// One pass over every report read, in log order, each with whether the filters (--port,
// --since, --until, --last) select it: a command shows the selected reports, and types its
// labels' columns from all of them, so that every selection of a log has the same columns.
// A command may ask for several passes. With `values` false the reports carry their labels
// only (every value empty): that is quicker.
using EachReport = std::function<void(const nubo::logread::Report&, bool selected)>;
using Pass = std::function<void(const EachReport&, bool values)>;

// More labels than this are not given columns of their own (a log of real reports has a
// few dozen).
inline constexpr size_t kMaxColumns = 4096;

// What csv and sqlite report back: how many labels got columns, how many more got none
// (`left_out_bound`: at least that many), and false in `ok` with the reason in `error` when a
// temporary file or the database could not be made, written or read.
struct TableResult {
    size_t left_out = 0;
    bool left_out_bound = false;
    size_t labels = 0;
    bool ok = false;
    std::string error;
    std::vector<std::string> notes;  // lines for standard error (a column stored as text)
};
using CsvResult = TableResult;

// CSV (RFC 4180, CR LF rows): time, port, state, then the columns of each label in the
// order first seen: numbers as plain numbers with the unit in the header, two columns for
// a pair, seconds for a clock, text otherwise (see ColumnType); with `text` every label one
// column of its text. Text cells that a spreadsheet would take for a formula get a leading
// apostrophe. Reads the logs once: the reports wait in a temporary file until the header
// row, which needs every label and its type, is written.
// `order`: the labels of NUBO.CFG, whose columns come first and in its order.
CsvResult csv_command(const Pass& pass, Output& out, bool text = false,
                      const std::vector<std::string>& order = {});

// JSON Lines: {"time", "port", "state", "values": {label: text}, "numbers": {label: number
// or [a, b]}, "units": {label: unit}} per report; without "numbers" and "units" with
// `text`. False, with the reason, when the temporary file fails.
bool json_command(const Pass& pass, Output& out, bool text, std::string& error,
                  const std::vector<std::string>& order = {});

// A SQLite database at `path` (an empty file) holding the table of csv_command as typed
// columns: `reports` (one row per report), `labels` (each label's column, kind and unit),
// an index on the time. `name` stands for the file in messages.
TableResult sqlite_command(const Pass& pass, const std::string& path, const std::string& name,
                           bool text, const std::vector<std::string>& order = {});

struct Totals {
    uint64_t reports_read = 0;  // before the filters
    uint64_t lines_skipped = 0;
};

// The one-screen summary, 80 columns wide; `totals` is asked once the pass is done.
// `unicode`: the terminal takes UTF-8 (else the summary is plain ASCII).
void summary_command(const Pass& pass, const std::function<Totals()>& totals, bool unicode,
                     Output& out);

// A chart whose series have at most this many calls each draws a point for every call;
// beyond that the calls are too close for points to tell apart, and lines alone are drawn
// (thinner, so that the ports stay visible through each other).
inline constexpr size_t kMaxMarkers = 400;

// An SVG chart of the labels' numbers over time, one panel per label, one line per port.
// When `labels` is empty: the first six labels with numbers, in the order of `order` (the
// labels of NUBO.CFG) and then in the order the log brings them. `notes` gets a line for
// every asked-for label without numbers. False when there is nothing to draw (nothing is
// written then).
bool plot_command(const Pass& pass, const std::vector<std::string>& labels, Output& out,
                  std::vector<std::string>& notes, const std::vector<std::string>& order = {});

// A NUBO.CFG proposed from a capture of the modem's answers (or a link answer and a fast
// answer saved as text), written to `out`; warnings go to standard error. The exit status:
// 0 with labels found, 1 without, 2 for a wrong number of inputs, 3 for one that cannot be
// read or is no capture.
int labels_command(const std::vector<std::string>& inputs, Output& out);

// The same over inputs already read (`names` name them in messages): the proposal into
// `cfg` (CR LF lines), what labels_command says into `messages`; the same statuses.
int propose_config(const std::vector<std::string>& texts, const std::vector<std::string>& names,
                   std::string& cfg, std::vector<std::string>& messages);

// The newest complete report of each port in the Prometheus text format: one gauge family
// per numeric label, the text labels in nubo_report_info, the report's time in
// nubo_report_time_seconds. False when no port has a complete report.
bool prom_command(const Pass& pass, Output& out);

}  // namespace nubolog
