// SPDX-License-Identifier: MIT
// The logs named on the command line, read report by report, once or several times;
// each input's bytes come from a ByteSource (source.h).
//
// A command that must see the logs twice (--last needs the count first) reads them again
// from the start. An input that cannot
// be read twice (standard input, a pipe) is copied to an unlinked temporary file on the
// first pass and read back from there, so memory never grows with the log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filters.h"
#include "log_reader.h"
#include "source.h"

namespace nubolog {

class LogSet {
  public:
    // "-" stands for standard input. Messages go to `err_fd` as "nubo-log: ..." lines.
    LogSet(std::vector<std::string> paths, const nubo::logread::Labels* labels, int err_fd);
    ~LogSet();
    LogSet(const LogSet&) = delete;
    LogSet& operator=(const LogSet&) = delete;

    // How many passes the command makes; from 2 on, inputs that cannot be reread are copied.
    void set_passes(int passes) { passes_ = passes; }

    // One pass over every input in order; `fn` gets every report read. Problems in the
    // logs are reported on the first pass only. Files are taken in the order of the time of
    // their first reports, so that the generations of a rotated log (`calls.log*`, which the
    // shell lists newest first) are read oldest first; with standard input, a pipe or
    // anything else but a regular file among them, in the order given.
    // With `values` false the reports carry their labels only.
    void pass(const std::function<void(nubo::logread::Report&)>& fn, bool values = true);

    uint64_t reports_read() const { return reports_; }
    uint64_t lines_skipped() const { return skipped_; }
    // An input (or its temporary copy) could not be opened or read.
    bool input_failed() const { return failed_; }
    // The labels of every report read, by the ids their fields carry: one table for all
    // inputs and passes, so that an id means the same label throughout.
    const nubo::logread::LabelTable& label_table() const { return table_; }

  private:
    struct Input {
        std::string path;
        std::string name;     // for messages
        int spool = -1;       // temporary copy of a pipe or standard input
        long long start = 0;  // where standard input began, when it is a file
        // Bytes read on the first pass. Later passes stop there, so that a report nubo
        // appends meanwhile cannot bring a label the CSV header lacks or shift --last.
        uint64_t length = 0;
        bool failed = false;
    };
    void read_input(Input& in, bool first, bool values,
                    const std::function<void(nubo::logread::Report&)>& fn);
    // Puts the inputs in the order of their first reports' times (see pass()).
    void order_by_time();
    // The input's bytes for this pass, or null when it failed (said). On the first pass
    // of several, an input that cannot be reread gets its spool, to be copied into.
    std::unique_ptr<ByteSource> open_input(Input& in, bool first);
    void fail(Input& in, const std::string& what);
    void message(const std::string& text);

    std::vector<Input> inputs_;
    const nubo::logread::Labels* labels_;
    int err_fd_;
    int passes_ = 1;
    int done_passes_ = 0;
    uint64_t reports_ = 0;
    uint64_t skipped_ = 0;
    bool failed_ = false;
    bool stdin_closed_ = false;
    nubo::logread::LabelTable table_;
};

// Called first thing in main: a closed standard input is noted and its descriptor held on
// /dev/null, so that no file opened afterwards (the chart or database being written)
// gets descriptor 0 and is read in its place. "-" is then a read error.
void hold_standard_input();

// An unlinked temporary file in $TMPDIR (or /tmp), open for reading and writing; -1 with
// errno set when none can be made.
int temporary_file();

// Every report goes to `fn`, selected when it passes `filter` and is not among the first
// `skip` that do.
void selected_pass(LogSet& logs, const Filter& filter, uint64_t skip,
                   const std::function<void(const nubo::logread::Report&, bool selected)>& fn,
                   bool values);

// How many reports pass `filter`.
uint64_t count_pass(LogSet& logs, const Filter& filter);

}  // namespace nubolog
