// SPDX-License-Identifier: MIT
// Reading connection reports back out of a log, by the layout that the writer uses
// (report_layout.h).
//
// The reader takes the log as a stream of bytes in pieces of any size and hands over one
// Report at a time, so that memory does not grow with the log. It reads what nubo writes
// (code page 437 box bytes, CR LF) and the two copies a user is likely to have: one
// converted to UTF-8 (box bytes as U+250C and friends) and one whose CR LF became LF.
// Every text it hands over is valid UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nubo::logread {

enum class State { complete, incomplete, damaged };

// "complete", "incomplete" or "damaged".
std::string_view state_name(State state);

struct Field {
    std::string label;  // UTF-8
    std::string value;  // UTF-8, the text as nubo wrote it (control characters kept)
};

struct Report {
    std::string time;     // header time as ISO 8601, "2026-12-23T00:36:02" (local time)
    int64_t seconds = 0;  // that wall-clock time counted from 1970-01-01T00:00:00
    int port = 0;         // from the footer; 0 when there is none
    State state = State::complete;
    uint64_t line = 0;  // line number of the header (1-based)
    std::vector<Field> fields;

    // The value of the first field with this label, or nullptr.
    const std::string* value(std::string_view label) const;
};

// The labels of a configuration file (the lines nubo reports), used to split a report
// line into label and value exactly.
class Labels {
  public:
    // Reads a configuration file's text by the rules nubo reads it with.
    static Labels from_config(std::string_view text);
    // A label as the configuration file holds it (code page 437).
    void add(std::string_view cp437_label);
    bool empty() const { return raw_.empty(); }
    // The labels as UTF-8, in the order of the file.
    const std::vector<std::string>& all() const { return utf8_; }
    // The same labels as code page 437 bytes; each is as many characters wide as it has
    // bytes.
    const std::vector<std::string>& raw() const { return raw_; }
    // Indices of the labels whose first byte (in either form) is `b`.
    const std::vector<size_t>& starting_with(unsigned char b) const { return by_first_[b]; }

  private:
    std::vector<std::string> raw_, utf8_;
    std::vector<size_t> by_first_[256];
};

// The time of a header, parsed: "Wed Dec 23 00:36:02 2026".
struct HeaderTime {
    std::string iso;
    int64_t seconds = 0;
};
std::optional<HeaderTime> parse_time24(std::string_view text);

// Civil date to days since 1970-01-01 (proleptic Gregorian).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

// What went wrong with a piece of the log; handed to the warning callback.
struct Problem {
    uint64_t line;
    std::string what;
    bool notice = false;  // a note given once, not something skipped
};

class LogReader {
  public:
    // Lines longer than this are never report lines; their bytes are not kept.
    static constexpr size_t kMaxLine = 64 * 1024;

    using ReportFn = std::function<void(Report&)>;
    using ProblemFn = std::function<void(const Problem&)>;

    // `labels` may be null or empty: then labels are split by the 25-column rule.
    LogReader(const Labels* labels, ReportFn on_report, ProblemFn on_problem);

    // With false, fields carry their labels only (values empty), which is quicker.
    void set_values(bool values) { values_ = values; }

    void feed(std::string_view bytes);
    // Ends the stream: a report still open is handed over.
    void finish();

    uint64_t reports() const { return reports_; }
    uint64_t skipped_lines() const { return skipped_; }

  private:
    enum class Mode { outside, in_report, continuation };
    void line(std::string_view text);
    void report_line(std::string_view content, bool utf8);
    void end_report(State state);
    // A line longer than kMaxLine, now ended: skipped, and a report it falls in ends there.
    void overlong_line();
    // The report ends inside a line whose closing bar never came: damaged.
    void end_cut_off();
    void skip(std::string_view why);
    void problem(std::string what, bool notice = false);

    const Labels* labels_;
    ReportFn on_report_;
    ProblemFn on_problem_;

    std::string carry_;  // a line not yet ended by a line feed
    bool overlong_ = false;
    uint64_t line_no_ = 0;
    Mode mode_ = Mode::outside;
    Report report_;
    std::string pending_;  // a report line without its closing bar (value with a line feed)
    bool pending_utf8_ = false;
    bool warned_wide_label_ = false;
    bool values_ = true;
    uint64_t reports_ = 0;
    uint64_t skipped_ = 0;
    std::string scratch_;
    std::vector<Field> spare_;  // fields of the last report, kept for their buffers
};

}  // namespace nubo::logread
