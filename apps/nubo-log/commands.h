// SPDX-License-Identifier: MIT
// The commands: csv, json, summary and plot, each over the reports a pass hands over.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "log_reader.h"
#include "output.h"

namespace nubolog {

// One pass over the selected reports, in log order. A command may ask for several. With
// `values` false the reports carry their labels only (every value empty): that is quicker.
using Pass =
    std::function<void(const std::function<void(const nubo::logread::Report&)>&, bool values)>;

// More labels than this are not given columns of their own (a log of real reports has a
// few dozen); returns how many were left out.
inline constexpr size_t kMaxColumns = 4096;

// CSV (RFC 4180, CR LF rows): time, port, state, then one column per label in the order
// first seen. Makes one pass; the rows wait in a temporary file until the header row, which
// needs every label, is written. Returns how many labels were left out; false in `ok` (and
// the reason in `error`) when the temporary file could not be made, written or read.
struct CsvResult {
    size_t left_out = 0;
    bool ok = true;
    std::string error;
};
CsvResult csv_command(const Pass& pass, Output& out);

// JSON Lines: {"time", "port", "state", "values": {label: text}} per report.
void json_command(const Pass& pass, Output& out);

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

}  // namespace nubolog
