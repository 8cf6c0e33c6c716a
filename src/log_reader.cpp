// SPDX-License-Identifier: MIT
#include "log_reader.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Made before main from cp437.cpp's table, which is a constant: a global rather than a
// function's static, so that the lines read need no call and no check to reach it.
const Glyphs kGlyphs;

// A line that starts with a blank and the box byte `box` (raw) or its glyph (UTF-8 copy):
// `rest` is what follows the box character. Inline: every line the quick way does not take
// asks it two or three times, and inlined its `rest` and `utf8` stay in registers.
inline bool box_lead(std::string_view line, char box, std::string_view glyph,
                     std::string_view& rest, bool& utf8) {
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
        if (w != kBlanks) {
            if constexpr (std::endian::native == std::endian::little) {
                // The last byte that is not a blank is the highest non-zero byte of x.
                const uint64_t x = w ^ kBlanks;
                s.remove_suffix(static_cast<size_t>(std::countl_zero(x)) / 8);
                return s;
            }
            break;
        }
        s.remove_suffix(8);
    }
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

bool parse_uint(std::string_view s, unsigned& out) {
    // Nine digits at most: the number always fits.
    if (s.empty() || s.size() > 9) return false;
    unsigned n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    out = n;
    return true;
}

// The names are the three-letter English ones of report_layout.h.
int name_index(std::string_view name, const char* const* names, int count) {
    if (name.size() != 3) return -1;
    for (int i = 0; i < count; ++i)
        if (name[0] == names[i][0] && name[1] == names[i][1] && name[2] == names[i][2]) return i;
    return -1;
}

// A report line as nubo writes it: " \xB3 " + 70 columns + "\xB3" + CR.
constexpr size_t kFixedLine = kLineLead.size() + kBoxColumn + 2;

bool in_fixed_layout(std::string_view text) {
    return text.size() == kFixedLine && text[kFixedLine - 1] == '\r' &&
           text[kFixedLine - 2] == kVertical && text.starts_with(kLineLead);
}

uint64_t word_at(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The 25 bytes of a label column, compared a word at a time.
bool same_column(const char* a, const char* b) {
    static_assert(kValueColumn == 25);
    return word_at(a) == word_at(b) && word_at(a + 8) == word_at(b + 8) &&
           word_at(a + 16) == word_at(b + 16) && a[24] == b[24];
}

// The value column of a line in nubo's own layout, read once in blocks (of 16 bytes where
// the processor compares that many at once, else of 8): whether it holds a line feed,
// whether all its bytes are below 0x80, and the length of the value without the blanks
// that pad it.
struct ValueColumn {
    bool has_lf;
    bool ascii;
    size_t length;
};

ValueColumn scan_value_column(const char* p) {
    constexpr size_t n = kBoxColumn - kValueColumn;
    static_assert(n > 40 && n <= 48);
#if defined(__SSE2__)
    // Three blocks of 16 bytes, the last one overlapping the one before: a bit per byte
    // for a line feed, a high bit and a blank.
    auto block = [p](size_t at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    };
    const __m128i a = block(0), b = block(16), c = block(n - 16);
    const __m128i lf = _mm_set1_epi8('\n'), blank = _mm_set1_epi8(' ');
    const __m128i any_lf = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(b, lf)),
                                        _mm_cmpeq_epi8(c, lf));
    const int high = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), c));
    auto blanks_of = [blank](__m128i x) {
        return static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, blank)));
    };
    const uint64_t blanks = blanks_of(a) | blanks_of(b) << 16 | blanks_of(c) << (n - 16);
    // The value ends after its last byte that is not a blank.
    const uint64_t not_blank = ~blanks & ((uint64_t{1} << n) - 1);
    return ValueColumn{_mm_movemask_epi8(any_lf) != 0, high == 0,
                       static_cast<size_t>(std::bit_width(not_blank))};
#else
    // Six words, the last one overlapping the one before.
    constexpr size_t kLast = n - 8;
    const uint64_t w[6] = {word_at(p),      word_at(p + 8),  word_at(p + 16),
                           word_at(p + 24), word_at(p + 32), word_at(p + kLast)};
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    constexpr uint64_t kBlanks = kOnes * ' ';
    uint64_t any = 0, lf = 0, after_first = 0;
    for (size_t j = 0; j < 6; ++j) {
        const uint64_t t = w[j] ^ (kOnes * '\n');
        any |= w[j];
        lf |= (t - kOnes) & ~t;
        if (j > 0) after_first |= w[j] ^ kBlanks;
    }
    ValueColumn v{(lf & kHigh) != 0, (any & kHigh) == 0, 0};
    // The last byte that is not a blank: the highest such byte in memory order of the last
    // word that has one. Most values fit in the first word.
    for (size_t j = after_first ? 5 : 0;; --j) {
        const uint64_t x = w[j] ^ kBlanks;
        if (x != 0) {
            const int blanks_after = std::endian::native == std::endian::little
                                         ? std::countl_zero(x) / 8
                                         : std::countr_zero(x) / 8;
            v.length = (j == 5 ? kLast : 8 * j) + 8 - static_cast<size_t>(blanks_after);
            break;
        }
        if (j == 0) break;
    }
    return v;
#endif
}

// Whether `s` is hyphens alone, compared a word at a time.
bool all_dashes(std::string_view s) {
    constexpr uint64_t kDashes = 0x0101010101010101ull * '-';
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8)
        if (word_at(s.data() + i) != kDashes) return false;
    for (; i < s.size(); ++i)
        if (s[i] != '-') return false;
    return true;
}

std::optional<int> parse_footer(std::string_view rest) {
    if (rest.size() < kFooterDashes || !all_dashes(rest.substr(0, kFooterDashes)))
        return std::nullopt;
    rest.remove_prefix(kFooterDashes);
    if (!rest.starts_with(kFooterPort)) return std::nullopt;
    rest.remove_prefix(kFooterPort.size());
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    unsigned port = 0;
    if (!parse_uint(rest.substr(0, close), port) || port == 0 || port > 1'000'000)
        return std::nullopt;
    rest.remove_prefix(close + 1);
    if (rest.size() != kFooterTailDashes || !all_dashes(rest)) return std::nullopt;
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

const Text* Report::value(std::string_view label) const {
    for (const Field& f : fields)
        if (f.label == label) return &f.value;
    return nullptr;
}

const Text* Report::value(LabelId id) const {
    for (const Field& f : fields)
        if (f.id == id) return &f.value;
    return nullptr;
}

void Report::keep() {
    auto store = std::make_shared<std::string>();
    size_t size = 0;
    for (const Field& f : fields) size += f.label.size() + f.value.size();
    store->reserve(size);
    for (const Field& f : fields) {
        store->append(f.label);
        store->append(f.value);
    }
    const char* at = store->data();
    for (Field& f : fields) {
        f.label = Text(at, f.label.size());
        at += f.label.size();
        f.value = Text(at, f.value.size());
        at += f.value.size();
    }
    kept_ = std::move(store);
}

LabelId LabelTable::intern(std::string_view label) {
    auto it = ids_.find(label);
    if (it != ids_.end()) return it->second;
    const LabelId id = static_cast<LabelId>(names_.size());
    ids_.emplace(names_.emplace_back(label), id);
    return id;
}

std::optional<LabelId> LabelTable::find(std::string_view label) const {
    auto it = ids_.find(label);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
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

namespace {

// The header's time into `iso` (its buffer reused) and `seconds`; false when unreadable.
bool parse_time(std::string_view t, std::string& iso_out, int64_t& seconds) {
    // "Www Mmm DD HH:MM:SS YYYY"; the year may have more digits.
    if (t.size() < kTimeWidth || t[3] != ' ' || t[7] != ' ' || t[10] != ' ' || t[13] != ':' ||
        t[16] != ':' || t[19] != ' ')
        return false;
    if (name_index(t.substr(0, 3), kDays, 7) < 0) return false;
    int month = name_index(t.substr(4, 3), kMonths, 12);
    unsigned day, hour, minute, second, year;
    if (month < 0 || !parse_uint(t.substr(8, 2), day) || !parse_uint(t.substr(11, 2), hour) ||
        !parse_uint(t.substr(14, 2), minute) || !parse_uint(t.substr(17, 2), second) ||
        !parse_uint(t.substr(20), year))
        return false;
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year > 99999)
        return false;
    if (year > 9999) {
        char iso[40];
        std::snprintf(iso, sizeof iso, "%04u-%02d-%02uT%02u:%02u:%02u", year, month + 1, day, hour,
                      minute, second);
        iso_out = iso;
    } else {
        // "YYYY-MM-DDTHH:MM:SS", built by hand in place: this runs once per report.
        iso_out.resize(19);
        char* const iso = iso_out.data();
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
    }
    seconds = days_from_civil(year, static_cast<unsigned>(month + 1), day) * 86400 + hour * 3600 +
              minute * 60 + second;
    return true;
}

// What follows the corner of a header line (kHeaderText, the version, kHeaderOn, the time,
// kHeaderTail, kHeaderEnd or its glyphs), read for its time as parse_time() reads it; false
// for a header cut off or unreadable.
bool parse_header(std::string_view h, bool utf8, std::string& iso_out, int64_t& seconds) {
    if (!strip_suffix(h, utf8 ? std::string_view(kGlyphs.header_end) : kHeaderEnd) ||
        !strip_suffix(h, kHeaderTail) || !h.starts_with(kHeaderText))
        return false;
    size_t on = h.find(kHeaderOn, kHeaderText.size());
    return on != std::string_view::npos &&
           parse_time(h.substr(on + kHeaderOn.size()), iso_out, seconds);
}

}  // namespace

std::optional<HeaderTime> parse_time24(std::string_view t) {
    HeaderTime out;
    if (!parse_time(t, out.iso, out.seconds)) return std::nullopt;
    return out;
}

LogReader::LogReader(const Labels* labels, ReportFn on_report, ProblemFn on_problem,
                     LabelTable* table)
    : labels_(labels),
      on_report_(std::move(on_report)),
      on_problem_(std::move(on_problem)),
      own_table_(table ? nullptr : std::make_unique<LabelTable>()),
      table_(table ? table : own_table_.get()) {
    report_.labels = table_;
}

void LogReader::feed(std::string_view bytes) {
    block_begin_ = bytes.data();
    block_end_ = bytes.data() + bytes.size();
    while (!bytes.empty()) {
        // Most lines of a log are report lines as nubo writes them, taken without a search
        // for their line feed.
        if (mode_ == Mode::in_report && carry_.empty() && !overlong_ && bytes.size() > kFixedLine &&
            bytes[kFixedLine] == '\n' && fixed_line(bytes.data())) {
            ++line_no_;
            bytes.remove_prefix(kFixedLine + 1);
            continue;
        }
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
            break;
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
            line(whole, false);
        } else {
            line(piece, true);
        }
    }
    // The caller's bytes go away after this call; a report still open keeps its values.
    if (mode_ != Mode::outside && values_) keep_values();
    block_begin_ = block_end_ = nullptr;
}

void LogReader::finish() {
    if (overlong_) {
        overlong_line();
    } else if (!carry_.empty()) {
        std::string last;
        last.swap(carry_);
        // An editor's end-of-file mark after the last line.
        if (last != "\x1A") line(last, false);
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

void LogReader::keep_values() {
    for (size_t k = kept_; k < report_.fields.size(); ++k) {
        const Text& v = report_.fields[k].value;
        if (v.empty() || v.data() < block_begin_ || v.data() >= block_end_) continue;
        stored_.push_back({k, store_.size(), v.size()});
        store_.append(v);
    }
    kept_ = report_.fields.size();
}

void LogReader::add_field(LabelId id, Text label, std::string_view value, bool stable) {
    if (stable) {
        report_.fields.push_back(Field{label, Text(value), id});
    } else {
        stored_.push_back({report_.fields.size(), store_.size(), value.size()});
        store_.append(value);
        report_.fields.push_back(Field{label, Text(), id});
    }
}

void LogReader::add_converted_field(LabelId id, Text label, std::string_view cp437_value) {
    const size_t at = store_.size();
    append_cp437_as_utf8(cp437_value, store_);
    stored_.push_back({report_.fields.size(), at, store_.size() - at});
    report_.fields.push_back(Field{label, Text(), id});
}

void LogReader::end_report(State state) {
    // A line found damaged on the way keeps the report damaged however it ends.
    if (report_.state != State::damaged) report_.state = state;
    // The store is whole now: views into it stay put.
    for (const Stored& s : stored_)
        report_.fields[s.field].value = Text(store_.data() + s.at, s.size);
    ++reports_;
    if (on_report_) on_report_(report_);
    report_.fields.clear();
    stored_.clear();
    store_.clear();
    kept_ = 0;
    prev_split_ = nullptr;
    report_.time.clear();
    report_.seconds = 0;
    report_.port = 0;
    report_.state = State::complete;
    report_.line = 0;
    pending_.clear();
    mode_ = Mode::outside;
}

bool LogReader::fixed_line(const char* p) {
    // " \xB3 ", label and value in 70 columns, "\xB3", CR: a line as nubo writes it, whose
    // label column was split once by the general code; the split is looked up by the
    // column's bytes, first at the place the last report had it.
    if (p[0] != kLineLead[0] || p[1] != kLineLead[1] || p[2] != kLineLead[2] ||
        p[kFixedLine - 2] != kVertical || p[kFixedLine - 1] != '\r')
        return false;
    const char* column = p + kLineLead.size();
    Split* split = prev_split_              ? prev_split_->next
                   : report_.fields.empty() ? first_split_
                                            : nullptr;
    if (!split || !same_column(split->column, column)) {
        auto it = split_of_.find(std::string_view(column, kValueColumn));
        if (it == split_of_.end()) return false;
        split = it->second;
        if (prev_split_)
            prev_split_->next = split;
        else if (report_.fields.empty())
            first_split_ = split;
    }
    if (!split->exact) return false;
    // The learnt column holds no line feed; the value's bytes must not either.
    const char* value = column + kValueColumn;
    const ValueColumn scan = scan_value_column(value);
    if (scan.has_lf) return false;
    prev_split_ = split;
    // Most values are ASCII and stay where they are, in the caller's bytes.
    if (!values_ || scan.ascii)
        report_.fields.push_back(
            Field{split->label, values_ ? Text(value, scan.length) : Text(), split->id});
    else
        add_converted_field(split->id, split->label, std::string_view(value, scan.length));
    return true;
}

void LogReader::line(std::string_view text, bool stable) {
    ++line_no_;
    const bool fixed = in_fixed_layout(text);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (mode_ == Mode::continuation && continued_value(text)) return;
    std::string_view rest;
    bool utf8 = false;
    if (box_lead(text, kTopLeft, kGlyphs.top_left, rest, utf8))
        header_line(rest, utf8);
    else if (mode_ == Mode::in_report)
        line_in_report(text, stable, fixed);
    else if (!text.empty())
        skip("text between reports");
}

bool LogReader::continued_value(std::string_view text) {
    // A value that held a line feed goes on in this line, up to the closing bar.
    std::string_view vertical = pending_utf8_ ? kGlyphs.vertical : std::string_view(&kVertical, 1);
    std::string_view ignored;
    bool u;
    bool boxed = box_lead(text, kVertical, kGlyphs.vertical, ignored, u) ||
                 box_lead(text, kTopLeft, kGlyphs.top_left, ignored, u) ||
                 box_lead(text, kBottomLeft, kGlyphs.bottom_left, ignored, u);
    if (!text.empty() && !boxed && text.ends_with(vertical) &&
        pending_.size() + text.size() < kMaxLine) {
        pending_ += '\n';
        pending_.append(text.substr(0, text.size() - vertical.size()));
        std::string joined;
        joined.swap(pending_);
        mode_ = Mode::in_report;
        report_line(joined, pending_utf8_, false, nullptr);
        return true;
    }
    // Said of the line that was cut off, the one before this.
    --line_no_;
    end_cut_off();
    ++line_no_;
    return false;
}

void LogReader::header_line(std::string_view rest, bool utf8) {
    int64_t seconds = 0;
    const bool readable = parse_header(rest, utf8, time_, seconds);
    if (mode_ == Mode::in_report) end_report(State::incomplete);
    if (!readable) {
        skip(rest.starts_with(kHeaderText) ? "report header cut off or unreadable"
                                           : "text between reports");
        return;
    }
    report_.time.assign(time_);
    report_.seconds = seconds;
    report_.line = line_no_;
    mode_ = Mode::in_report;
}

void LogReader::line_in_report(std::string_view text, bool stable, bool fixed) {
    std::string_view rest;
    bool utf8 = false;
    if (box_lead(text, kVertical, kGlyphs.vertical, rest, utf8) && !rest.empty() &&
        rest[0] == ' ') {
        rest.remove_prefix(1);
        std::string_view vertical = utf8 ? kGlyphs.vertical : std::string_view(&kVertical, 1);
        if (strip_suffix(rest, vertical)) {
            report_line(rest, utf8, stable, fixed ? text.data() + kLineLead.size() : nullptr);
        } else {
            pending_.assign(rest);
            pending_utf8_ = utf8;
            mode_ = Mode::continuation;
        }
        return;
    }
    if (box_lead(text, kBottomLeft, kGlyphs.bottom_left, rest, utf8)) {
        footer_line(rest, utf8);
        return;
    }
    // Anything else ends the report without its footer.
    end_report(State::incomplete);
    if (!text.empty()) skip("text between reports");
}

void LogReader::footer_line(std::string_view rest, bool utf8) {
    std::optional<int> port;
    if (strip_suffix(rest, utf8 ? std::string_view(kGlyphs.footer_end) : kFooterEnd))
        port = parse_footer(rest);
    if (port) {
        report_.port = *port;
        end_report(State::complete);
    } else {
        problem("report footer cut off or unreadable (damaged)");
        end_report(State::damaged);
    }
}

namespace {

// Where the value of report line `c` begins by the labels of the configuration file:
// after the longest of them that the line begins with, or npos when none fits. `at` is
// where the value column begins; `label_end` gets where the label ends.
size_t split_by_labels(const Labels& labels, std::string_view c, bool utf8, size_t at,
                       size_t& label_end) {
    size_t value_start = std::string_view::npos;
    const std::vector<std::string>& forms = utf8 ? labels.all() : labels.raw();
    for (size_t k : labels.starting_with(static_cast<unsigned char>(c[0]))) {
        const std::string& l = forms[k];
        if (l.size() <= label_end || !c.starts_with(l)) continue;
        if (labels.raw()[k].size() < kValueColumn) {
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
    return value_start;
}

}  // namespace

void LogReader::report_line(std::string_view raw, bool utf8, bool stable, const char* column) {
    // Columns are counted in characters. In a code page 437 line, and in a UTF-8 line of
    // plain ASCII, a character is a byte.
    std::string_view c = raw;
    bool bytes = !utf8 || is_ascii(raw);
    if (!bytes) {
        valid_utf8(raw, scratch_);
        c = scratch_;
        stable = false;
    }
    const size_t at = bytes ? (c.size() > kValueColumn ? kValueColumn : std::string_view::npos)
                            : offset_of_code_point(c, kValueColumn);
    if (at == std::string_view::npos) {
        problem("report line too short to hold a label and a value (damaged)");
        report_.state = State::damaged;
        return;
    }

    size_t label_end = 0;
    size_t value_start =
        labels_ ? split_by_labels(*labels_, c, utf8, at, label_end) : std::string_view::npos;
    if (value_start == std::string_view::npos) {
        // The 25-column rule: the label is padded to 25 characters and the value follows.
        note_full_label_column(c, at, utf8);
        label_end = trim_blanks_right(c.substr(0, at)).size();
        value_start = at;
    }

    const LabelId id = intern_label(c.substr(0, label_end), utf8);
    prev_split_ = column ? learn_split(column, id, value_start) : nullptr;

    const Text name(table_->name(id));
    if (!values_) {
        add_field(id, name, {}, true);
        return;
    }
    std::string_view value = c.substr(value_start);
    // Padding fills the line to 70 characters; a longer line has none.
    if ((bytes ? c.size() : code_points(c)) <= kBoxColumn) value = trim_blanks_right(value);
    if (utf8 || is_ascii(value))
        add_field(id, name, value, stable);
    else
        add_converted_field(id, name, value);
}

void LogReader::note_full_label_column(std::string_view c, size_t at, bool utf8) {
    size_t last = at;
    while (last > 0 && is_continuation(static_cast<unsigned char>(c[last - 1]))) --last;
    if (last == 0 || c[last - 1] == ' ' || warned_wide_label_) return;
    warned_wide_label_ = true;
    std::string label;
    if (utf8)
        label.assign(c.substr(0, at));
    else
        cp437_to_utf8(c.substr(0, at), label);
    problem("label \"" + label + "\" fills the label column; where it ends needs --config NUBO.CFG",
            true);
}

LabelId LogReader::intern_label(std::string_view label, bool utf8) {
    if (utf8 || is_ascii(label)) return table_->intern(label);
    cp437_to_utf8(label, label_scratch_);
    return table_->intern(label_scratch_);
}

LogReader::Split* LogReader::learn_split(const char* column, LabelId id, size_t value_start) {
    std::string_view key(column, kValueColumn);
    if (auto it = split_of_.find(key); it != split_of_.end()) return it->second;
    // A known label of 25 characters or more that starts with these bytes is told apart
    // by what follows them: such lines always take the general way.
    bool exact = value_start == kValueColumn;
    if (exact && labels_) {
        for (size_t k : labels_->starting_with(static_cast<unsigned char>(column[0]))) {
            const std::string& l = labels_->raw()[k];
            if (l.size() >= kValueColumn && std::memcmp(l.data(), column, kValueColumn) == 0)
                exact = false;
        }
    }
    Split& split = splits_.emplace_back();
    std::memcpy(split.column, column, kValueColumn);
    split.id = id;
    split.label = Text(table_->name(id));
    split.exact = exact;
    split_of_.emplace(std::string_view(split.column, kValueColumn), &split);
    return &split;
}

}  // namespace nubo::logread
