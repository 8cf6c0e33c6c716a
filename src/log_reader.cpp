// SPDX-License-Identifier: MIT
#include "log_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "config_lines.h"
#include "cp437.h"
#include "report_layout.h"

namespace nubo::logread {

namespace {

using namespace layout;

// The UTF-8 forms of the box bytes, as a copy converted from code page 437 holds them.
struct Glyphs {
    std::string_view vertical = cp437_glyph(static_cast<unsigned char>(kVertical));
    std::string_view top_left = cp437_glyph(static_cast<unsigned char>(kTopLeft));
    std::string_view bottom_left = cp437_glyph(static_cast<unsigned char>(kBottomLeft));
    std::string header_end;
    std::string footer_end;
    Glyphs() {
        for (char c : kHeaderEnd) header_end += cp437_glyph(static_cast<unsigned char>(c));
        for (char c : kFooterEnd) footer_end += cp437_glyph(static_cast<unsigned char>(c));
    }
};

const Glyphs& glyphs() {
    static const Glyphs g;
    return g;
}

// A line that starts with a blank and the box byte `box` (raw) or its glyph (UTF-8 copy):
// `rest` is what follows the box character.
bool box_lead(std::string_view line, char box, std::string_view glyph, std::string_view& rest,
              bool& utf8) {
    if (line.size() < 2 || line[0] != ' ') return false;
    if (line[1] == box) {
        rest = line.substr(2);
        utf8 = false;
        return true;
    }
    if (line.substr(1).starts_with(glyph)) {
        rest = line.substr(1 + glyph.size());
        utf8 = true;
        return true;
    }
    return false;
}

bool strip_suffix(std::string_view& s, std::string_view suffix) {
    if (!s.ends_with(suffix)) return false;
    s.remove_suffix(suffix.size());
    return true;
}

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

std::string_view trim_blanks_right(std::string_view s) {
    // The padding of a report line runs to some forty blanks: eight at a time first.
    constexpr uint64_t kBlanks = 0x2020202020202020ull;
    while (s.size() >= 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + s.size() - 8, 8);
        if (w != kBlanks) break;
        s.remove_suffix(8);
    }
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

bool parse_uint(std::string_view s, unsigned& out) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

int name_index(std::string_view name, const char* const* names, int count) {
    for (int i = 0; i < count; ++i)
        if (name == names[i]) return i;
    return -1;
}

std::optional<int> parse_footer(std::string_view rest) {
    if (rest.size() < kFooterDashes) return std::nullopt;
    for (size_t i = 0; i < kFooterDashes; ++i)
        if (rest[i] != '-') return std::nullopt;
    rest.remove_prefix(kFooterDashes);
    if (!rest.starts_with(kFooterPort)) return std::nullopt;
    rest.remove_prefix(kFooterPort.size());
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    unsigned port = 0;
    if (!parse_uint(rest.substr(0, close), port) || port == 0 || port > 1'000'000)
        return std::nullopt;
    rest.remove_prefix(close + 1);
    if (rest.size() != kFooterTailDashes) return std::nullopt;
    for (char c : rest)
        if (c != '-') return std::nullopt;
    return static_cast<int>(port);
}

}  // namespace

std::string_view state_name(State state) {
    switch (state) {
        case State::complete:
            return "complete";
        case State::incomplete:
            return "incomplete";
        case State::damaged:
            return "damaged";
    }
    return "damaged";
}

const std::string* Report::value(std::string_view label) const {
    for (const Field& f : fields)
        if (f.label == label) return &f.value;
    return nullptr;
}

Labels Labels::from_config(std::string_view text) {
    // The lines the writer reports, by the writer's own rules.
    Labels labels;
    ConfigPieces pieces(text);
    ConfigLines lines;
    std::string piece;
    std::string_view label;
    while (pieces.next(piece))
        if (lines.take(piece, label) == ConfigLines::Kind::report_line) labels.add(label);
    return labels;
}

void Labels::add(std::string_view cp437_label) {
    if (std::find(raw_.begin(), raw_.end(), cp437_label) != raw_.end()) return;
    if (cp437_label.empty()) return;
    raw_.emplace_back(cp437_label);
    cp437_to_utf8(cp437_label, utf8_.emplace_back());
    const size_t k = raw_.size() - 1;
    const unsigned char a = static_cast<unsigned char>(raw_[k][0]);
    const unsigned char b = static_cast<unsigned char>(utf8_[k][0]);
    by_first_[a].push_back(k);
    if (b != a) by_first_[b].push_back(k);
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<HeaderTime> parse_time24(std::string_view t) {
    // "Www Mmm DD HH:MM:SS YYYY"; the year may have more digits.
    if (t.size() < kTimeWidth || t[3] != ' ' || t[7] != ' ' || t[10] != ' ' || t[13] != ':' ||
        t[16] != ':' || t[19] != ' ')
        return std::nullopt;
    if (name_index(t.substr(0, 3), kDays, 7) < 0) return std::nullopt;
    int month = name_index(t.substr(4, 3), kMonths, 12);
    unsigned day, hour, minute, second, year;
    if (month < 0 || !parse_uint(t.substr(8, 2), day) || !parse_uint(t.substr(11, 2), hour) ||
        !parse_uint(t.substr(14, 2), minute) || !parse_uint(t.substr(17, 2), second) ||
        !parse_uint(t.substr(20), year))
        return std::nullopt;
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year > 99999)
        return std::nullopt;
    HeaderTime out;
    if (year > 9999) {
        char iso[40];
        std::snprintf(iso, sizeof iso, "%04u-%02d-%02uT%02u:%02u:%02u", year, month + 1, day, hour,
                      minute, second);
        out.iso = iso;
    } else {
        // "YYYY-MM-DDTHH:MM:SS", built by hand: this runs once per report.
        char iso[19];
        auto two = [&](int at, unsigned v) {
            iso[at] = static_cast<char>('0' + v / 10);
            iso[at + 1] = static_cast<char>('0' + v % 10);
        };
        two(0, year / 100);
        two(2, year % 100);
        iso[4] = '-';
        two(5, static_cast<unsigned>(month + 1));
        iso[7] = '-';
        two(8, day);
        iso[10] = 'T';
        two(11, hour);
        iso[13] = ':';
        two(14, minute);
        iso[16] = ':';
        two(17, second);
        out.iso.assign(iso, sizeof iso);
    }
    out.seconds = days_from_civil(year, static_cast<unsigned>(month + 1), day) * 86400 +
                  hour * 3600 + minute * 60 + second;
    return out;
}

LogReader::LogReader(const Labels* labels, ReportFn on_report, ProblemFn on_problem)
    : labels_(labels), on_report_(std::move(on_report)), on_problem_(std::move(on_problem)) {}

void LogReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
        size_t take = nl ? static_cast<const char*>(nl) - bytes.data() : bytes.size();
        std::string_view piece = bytes.substr(0, take);
        if (!nl) {
            // The line goes on in the next piece.
            if (!overlong_ && carry_.size() + piece.size() <= kMaxLine) {
                carry_.append(piece);
            } else {
                overlong_ = true;
                carry_.clear();
            }
            return;
        }
        bytes.remove_prefix(take + 1);
        if (overlong_ || carry_.size() + piece.size() > kMaxLine) {
            overlong_line();
            continue;
        }
        if (!carry_.empty()) {
            carry_.append(piece);
            std::string whole;
            whole.swap(carry_);
            line(whole);
        } else {
            line(piece);
        }
    }
}

void LogReader::finish() {
    if (overlong_) {
        overlong_line();
    } else if (!carry_.empty()) {
        std::string last;
        last.swap(carry_);
        // An editor's end-of-file mark after the last line.
        if (last != "\x1A") line(last);
    }
    if (mode_ == Mode::continuation) {
        end_cut_off();
    } else if (mode_ == Mode::in_report) {
        end_report(State::incomplete);
    }
}

void LogReader::problem(std::string what, bool notice) {
    if (on_problem_) on_problem_(Problem{line_no_, std::move(what), notice});
}

void LogReader::overlong_line() {
    ++line_no_;
    carry_.clear();
    overlong_ = false;
    if (mode_ != Mode::outside)
        end_report(mode_ == Mode::continuation ? State::damaged : State::incomplete);
    skip("line too long for a report");
}

void LogReader::end_cut_off() {
    problem("report cut off inside a line (damaged; its whole lines are kept)");
    end_report(State::damaged);
}

void LogReader::skip(std::string_view why) {
    ++skipped_;
    problem(std::string(why));
}

void LogReader::end_report(State state) {
    // A line found damaged on the way keeps the report damaged however it ends.
    if (report_.state != State::damaged) report_.state = state;
    ++reports_;
    if (on_report_) on_report_(report_);
    spare_.swap(report_.fields);
    report_.fields.clear();
    report_.time.clear();
    report_.seconds = 0;
    report_.port = 0;
    report_.state = State::complete;
    report_.line = 0;
    pending_.clear();
    mode_ = Mode::outside;
}

void LogReader::line(std::string_view text) {
    ++line_no_;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    const Glyphs& g = glyphs();
    std::string_view rest;
    bool utf8 = false;

    if (mode_ == Mode::continuation) {
        // A value that held a line feed goes on in this line, up to the closing bar.
        std::string_view vertical = pending_utf8_ ? g.vertical : std::string_view(&kVertical, 1);
        std::string_view ignored;
        bool u;
        bool boxed = box_lead(text, kVertical, g.vertical, ignored, u) ||
                     box_lead(text, kTopLeft, g.top_left, ignored, u) ||
                     box_lead(text, kBottomLeft, g.bottom_left, ignored, u);
        if (!text.empty() && !boxed && text.ends_with(vertical) &&
            pending_.size() + text.size() < kMaxLine) {
            pending_ += '\n';
            pending_.append(text.substr(0, text.size() - vertical.size()));
            std::string joined;
            joined.swap(pending_);
            mode_ = Mode::in_report;
            report_line(joined, pending_utf8_);
            return;
        }
        // Said of the line that was cut off, the one before this.
        --line_no_;
        end_cut_off();
        ++line_no_;
    }

    if (box_lead(text, kTopLeft, g.top_left, rest, utf8)) {
        std::string_view h = rest;
        if (strip_suffix(h, utf8 ? std::string_view(g.header_end) : kHeaderEnd) &&
            strip_suffix(h, kHeaderTail) && h.starts_with(kHeaderText)) {
            size_t on = h.find(kHeaderOn, kHeaderText.size());
            if (on != std::string_view::npos) {
                auto when = parse_time24(h.substr(on + kHeaderOn.size()));
                if (when) {
                    if (mode_ == Mode::in_report) end_report(State::incomplete);
                    report_.time = std::move(when->iso);
                    report_.seconds = when->seconds;
                    report_.line = line_no_;
                    mode_ = Mode::in_report;
                    return;
                }
            }
        }
        if (mode_ == Mode::in_report) end_report(State::incomplete);
        skip(rest.starts_with(kHeaderText) ? "report header cut off or unreadable"
                                           : "text between reports");
        return;
    }

    if (mode_ == Mode::outside) {
        if (text.empty()) return;
        skip("text between reports");
        return;
    }

    // Inside a report.
    if (box_lead(text, kVertical, g.vertical, rest, utf8) && !rest.empty() && rest[0] == ' ') {
        rest.remove_prefix(1);
        std::string_view vertical = utf8 ? g.vertical : std::string_view(&kVertical, 1);
        if (strip_suffix(rest, vertical)) {
            report_line(rest, utf8);
        } else {
            pending_.assign(rest);
            pending_utf8_ = utf8;
            mode_ = Mode::continuation;
        }
        return;
    }
    if (box_lead(text, kBottomLeft, g.bottom_left, rest, utf8)) {
        std::string_view f = rest;
        std::optional<int> port;
        if (strip_suffix(f, utf8 ? std::string_view(g.footer_end) : kFooterEnd))
            port = parse_footer(f);
        if (port) {
            report_.port = *port;
            end_report(State::complete);
        } else {
            problem("report footer cut off or unreadable (damaged)");
            end_report(State::damaged);
        }
        return;
    }
    // Anything else ends the report without its footer.
    end_report(State::incomplete);
    if (!text.empty()) skip("text between reports");
}

void LogReader::report_line(std::string_view raw, bool utf8) {
    // Columns are counted in characters. In a code page 437 line, and in a UTF-8 line of
    // plain ASCII, a character is a byte.
    std::string_view c = raw;
    bool bytes = !utf8 || is_ascii(raw);
    if (!bytes) {
        valid_utf8(raw, scratch_);
        c = scratch_;
    }
    const size_t at = bytes ? (c.size() > kValueColumn ? kValueColumn : std::string_view::npos)
                            : offset_of_code_point(c, kValueColumn);
    if (at == std::string_view::npos) {
        problem("report line too short to hold a label and a value (damaged)");
        report_.state = State::damaged;
        return;
    }

    size_t value_start = std::string_view::npos;
    size_t label_end = 0;
    if (labels_) {
        const std::vector<std::string>& forms = utf8 ? labels_->all() : labels_->raw();
        for (size_t k : labels_->starting_with(static_cast<unsigned char>(c[0]))) {
            const std::string& l = forms[k];
            if (l.size() <= label_end || !c.starts_with(l)) continue;
            if (labels_->raw()[k].size() < kValueColumn) {
                // A short label is padded with blanks up to the value column.
                if (l.size() > at || c.size() <= at) continue;
                bool padded = true;
                for (size_t i = l.size(); i < at; ++i) padded = padded && c[i] == ' ';
                if (!padded) continue;
                value_start = at;
            } else {
                // A long one is followed by its value directly.
                if (c.size() <= l.size()) continue;
                value_start = l.size();
            }
            label_end = l.size();
        }
    }
    if (value_start == std::string_view::npos) {
        // The 25-column rule: the label is padded to 25 characters and the value follows.
        size_t last = at;
        while (last > 0 && is_continuation(static_cast<unsigned char>(c[last - 1]))) --last;
        if (last > 0 && c[last - 1] != ' ' && !warned_wide_label_) {
            warned_wide_label_ = true;
            std::string label;
            if (utf8)
                label.assign(c.substr(0, at));
            else
                cp437_to_utf8(c.substr(0, at), label);
            problem("label \"" + label +
                        "\" fills the label column; where it ends needs --config NUBO.CFG",
                    true);
        }
        label_end = trim_blanks_right(c.substr(0, at)).size();
        value_start = at;
    }
    std::string_view value = values_ ? c.substr(value_start) : std::string_view();
    // Padding fills the line to 70 characters; a longer line has none.
    if (values_ && (bytes ? c.size() : code_points(c)) <= kBoxColumn)
        value = trim_blanks_right(value);

    const size_t n = report_.fields.size();
    if (n < spare_.size())
        report_.fields.push_back(std::move(spare_[n]));
    else
        report_.fields.emplace_back();
    Field& f = report_.fields.back();
    if (utf8) {
        f.label.assign(c.substr(0, label_end));
        f.value.assign(value);
    } else {
        cp437_to_utf8(c.substr(0, label_end), f.label);
        cp437_to_utf8(value, f.value);
    }
}

}  // namespace nubo::logread
