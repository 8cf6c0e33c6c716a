// SPDX-License-Identifier: MIT
// Reading connection reports back out of a log, by the layout that the writer uses
// (report_layout.h).
//
// The reader takes the log as a stream of bytes in pieces of any size and hands over one
// Report at a time, so that memory does not grow with the log. It reads what nubo writes
// (code page 437 box bytes, CR LF) and the two copies a user is likely to have: one
// converted to UTF-8 (box bytes as U+250C and friends) and one whose CR LF became LF.
// Every text it hands over is valid UTF-8.
//
// It is quick on what nubo writes: a report line of nubo's own layout (74 bytes and CR LF,
// the label column 25 wide) is split by a lookup of its label column, and its value is
// handed over as a view into the bytes fed in, without a copy. Labels come as small
// numbers (LabelId) besides their text, so that a command can keep per-label state in a
// vector and compare numbers instead of strings.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nubo::logread {

enum class State { complete, incomplete, damaged };

// "complete", "incomplete" or "damaged".
std::string_view state_name(State state);

// A text the reader hands over: a view into the block being read or into the reader's own
// buffers, valid while the report callback runs (Report::keep() makes a lasting copy). It
// is a std::string_view, and becomes a std::string wherever one is asked for.
class Text : public std::string_view {
  public:
    using std::string_view::string_view;
    Text(std::string_view s) : std::string_view(s) {}
    operator std::string() const { return std::string(data(), size()); }
    Text substr(size_type pos = 0, size_type n = npos) const {
        return Text(std::string_view::substr(pos, n));
    }

    friend std::string operator+(std::string a, Text b) {
        a.append(b);
        return a;
    }
    friend std::string operator+(Text a, std::string_view b) {
        std::string s(a);
        s.append(b);
        return s;
    }
};

// A label as a small number: the same label (as UTF-8 text) has the same id for as long
// as its table lives, over every log and every pass that shares the table.
using LabelId = uint32_t;

// The labels met so far, by id, in the order first met.
class LabelTable {
  public:
    LabelId intern(std::string_view utf8_label);
    std::optional<LabelId> find(std::string_view utf8_label) const;
    // The label of `id` (UTF-8); the view lasts as long as the table.
    std::string_view name(LabelId id) const { return names_[id]; }
    size_t size() const { return names_.size(); }

  private:
    std::deque<std::string> names_;  // a deque: the names never move
    std::unordered_map<std::string_view, LabelId> ids_;
};

struct Field {
    Text label;  // UTF-8; the table's text for `id`
    Text value;  // UTF-8, the text as nubo wrote it (control characters kept)
    LabelId id = 0;
};

struct Report {
    std::string time;     // header time as ISO 8601, "2026-12-23T00:36:02" (local time)
    int64_t seconds = 0;  // that wall-clock time counted from 1970-01-01T00:00:00
    int port = 0;         // from the footer; 0 when there is none
    State state = State::complete;
    uint64_t line = 0;  // line number of the header (1-based)
    std::vector<Field> fields;
    const LabelTable* labels = nullptr;  // the table the fields' ids are from

    // The value of the first field with this label, or nullptr.
    const Text* value(std::string_view label) const;
    const Text* value(LabelId id) const;

    // Copies every label and value into storage of the report's own, so that the report
    // (and every copy made of it afterwards) stays valid after the callback.
    void keep();

  private:
    std::shared_ptr<const std::string> kept_;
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

    // `labels` may be null or empty: then labels are split by the 25-column rule. `table`
    // is where label ids come from; null gives the reader a table of its own.
    LogReader(const Labels* labels, ReportFn on_report, ProblemFn on_problem,
              LabelTable* table = nullptr);

    // With false, fields carry their labels only (values empty), which is quicker.
    void set_values(bool values) { values_ = values; }

    // The next bytes of the log. Views handed over may point into `bytes`: they stay valid
    // during the callbacks made from this call.
    void feed(std::string_view bytes);
    // Ends the stream: a report still open is handed over.
    void finish();

    uint64_t reports() const { return reports_; }
    uint64_t skipped_lines() const { return skipped_; }
    const LabelTable& label_table() const { return *table_; }

  private:
    enum class Mode { outside, in_report, continuation };
    // A split of the label column of a report line in nubo's own layout, by its 25 bytes.
    struct Split {
        char column[25];
        LabelId id;
        Text label;
        bool exact;             // the 25 bytes alone decide the split (no longer label fits)
        Split* next = nullptr;  // the split of the line that followed this one last time
    };
    // `stable`: `text` lies in the bytes of the current feed() (not in a buffer of ours).
    // Hands the line to the function for the mode the reader is in, or to header_line().
    void line(std::string_view text, bool stable);
    // In a value that held a line feed: true when `text` (CR gone) goes on with it up to
    // its closing bar; false when the report ended there, cut off, and the line is read
    // afresh.
    bool continued_value(std::string_view text);
    // A line that begins with the header's corner, `rest` after it: a report begins, or
    // the line is skipped. Either way a report open before ends there.
    void header_line(std::string_view rest, bool utf8);
    // A line inside a report: a report line, the first line of a value that holds a line
    // feed, the footer, or anything else, which ends the report. `fixed`: the line has
    // nubo's own layout (its split is learnt).
    void line_in_report(std::string_view text, bool stable, bool fixed);
    // The footer, `rest` after its corner: the report ends complete, or damaged when the
    // footer cannot be read.
    void footer_line(std::string_view rest, bool utf8);
    // A line in nubo's own layout, kFixedLine bytes at `line` and its line feed after,
    // whose label column was met before: taken as it stands. False when it must go the
    // general way.
    bool fixed_line(const char* line);
    // `column`: the line's label column in the caller's bytes when the line has nubo's
    // own layout, so that its split is learnt for fixed_line().
    void report_line(std::string_view content, bool utf8, bool stable, const char* column);
    // Told once: a label of the 25-column rule that fills its column may go on into what is
    // taken for the value.
    void note_full_label_column(std::string_view line, size_t value_column, bool utf8);
    // The id of a label as the line holds it (code page 437 unless `utf8`).
    LabelId intern_label(std::string_view label, bool utf8);
    Split* learn_split(const char* column, LabelId id, size_t value_start);
    void add_field(LabelId id, Text label, std::string_view value, bool stable);
    void add_converted_field(LabelId id, Text label, std::string_view cp437_value);
    // Values still in the caller's block, copied before it goes away.
    void keep_values();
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
    std::unique_ptr<LabelTable> own_table_;
    LabelTable* table_;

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
    std::string scratch_, label_scratch_, time_;

    // Values that are not views into the caller's bytes (converted, joined, or kept when
    // the caller's block went away) live in `store_` until the report is handed over.
    struct Stored {
        size_t field, at, size;
    };
    std::string store_;
    std::vector<Stored> stored_;
    size_t kept_ = 0;  // fields before this one hold no view into the caller's bytes
    const char* block_begin_ = nullptr;
    const char* block_end_ = nullptr;

    // Splits of the label columns met. Reports of one log list their labels in much the
    // same order, so the split of a line is looked for first where it was last time: after
    // the split of the line before, or first in the report.
    std::deque<Split> splits_;
    std::unordered_map<std::string_view, Split*> split_of_;
    Split* first_split_ = nullptr;
    Split* prev_split_ = nullptr;
};

}  // namespace nubo::logread
