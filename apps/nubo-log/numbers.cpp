// SPDX-License-Identifier: MIT
#include "numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace nubolog {

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

bool unit_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '%';
}

constexpr size_t kMaxUnit = 8;
// Longer whole parts are not read (a double could not hold them), and a clock of more
// hours than this is no call's duration.
constexpr size_t kMaxDigits = 300;
// Digits, not hours. Even twelve nines times 3600 is about 3.6e15, which fits in 64 bits and is
// exact as a double.
constexpr size_t kMaxClockHours = 12;
// Whole numbers of up to this many digits fit in 64 bits.
constexpr size_t kMaxWholeDigits = 18;

// A number at s[i] on: optional sign, digits, optional point and digits. Its end, or npos.
size_t read_part(std::string_view s, size_t i, Measure::Part& part) {
    part = Measure::Part{};
    const char* p = s.data();
    const size_t n = s.size();
    if (i < n && (p[i] == '-' || p[i] == '+')) part.negative = p[i++] == '-';
    size_t end = i;
    while (end < n && digit(p[end])) ++end;
    if (end == i || end - i > kMaxDigits) return std::string_view::npos;
    size_t first = i;
    while (first + 1 < end && p[first] == '0') ++first;
    part.whole = std::string_view(p + first, end - first);
    if (end - first <= kMaxWholeDigits)
        for (size_t k = first; k < end; ++k) part.value = part.value * 10 + (p[k] - '0');
    if (end + 1 < n && p[end] == '.' && digit(p[end + 1])) {
        size_t frac = end + 1;
        end = frac + 1;
        while (end < n && digit(p[end])) ++end;
        part.fraction = std::string_view(p + frac, end - frac);
    }
    return end;
}

// The digits of a part from its whole digits to its last fraction digit, contiguous in
// the value.
std::string_view part_text(const Measure::Part& p) {
    // Works because both views lie in the same text with just the point between them, so "0012.50"
    // yields "12.50".
    if (p.fraction.empty()) return p.whole;
    return std::string_view(
        p.whole.data(),
        static_cast<size_t>(p.fraction.data() + p.fraction.size() - p.whole.data()));
}

// "h:mm:ss" from s[i] (the hours' digits, `hours_end` past them) to the end of `s`.
bool read_clock(std::string_view s, size_t i, size_t hours_end, bool negative, Measure& m) {
    const char* p = s.data();
    if (hours_end + 6 != s.size() || hours_end - i > kMaxClockHours || p[hours_end + 3] != ':' ||
        !digit(p[hours_end + 1]) || !digit(p[hours_end + 2]) || !digit(p[hours_end + 4]) ||
        !digit(p[hours_end + 5]))
        return false;
    // Minutes and seconds below 60: "00:99:99" is no time of day or duration.
    const int minutes = (p[hours_end + 1] - '0') * 10 + (p[hours_end + 2] - '0');
    const int secs = (p[hours_end + 4] - '0') * 10 + (p[hours_end + 5] - '0');
    if (minutes > 59 || secs > 59) return false;
    int64_t hours = 0;
    for (size_t k = i; k < hours_end; ++k) hours = hours * 10 + (p[k] - '0');
    m.shape = Measure::Shape::clock;
    m.unit = "s";
    m.seconds = hours * 3600 + minutes * 60 + secs;
    if (negative) m.seconds = -m.seconds;
    return true;
}

// Units are a few letters: compared here, without a call into the library for each value.
bool same_unit(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

bool read_measure(std::string_view s, Measure& m) {
    // Only what this value sets is set: the second part is read for a pair alone.
    m.shape = Measure::Shape::number;
    m.integer = true;
    m.unit = {};
    m.seconds = 0;
    size_t end = read_part(s, 0, m.parts[0]);
    if (end == std::string_view::npos) return false;
    const size_t n = s.size();
    if (end < n && s[end] == ':') {
        // Only a clock has a colon after its first digits.
        size_t hours = m.parts[0].negative || s[0] == '+' ? 1 : 0;
        return m.parts[0].fraction.empty() && read_clock(s, hours, end, m.parts[0].negative, m);
    }
    if (end < n && s[end] == '/') {
        end = read_part(s, end + 1, m.parts[1]);
        if (end == std::string_view::npos) return false;
        m.shape = Measure::Shape::pair;
    }
    size_t unit = end;
    while (unit < n && s[unit] == ' ') ++unit;
    if (n - unit > kMaxUnit) return false;
    for (size_t k = unit; k < n; ++k)
        if (!unit_char(s[k])) return false;
    m.unit = std::string_view(s.data() + unit, n - unit);
    // With at most kMaxDigits whole digits every number is finite as a double.
    m.integer = m.parts[0].fraction.empty() &&
                (m.shape != Measure::Shape::pair || m.parts[1].fraction.empty());
    return true;
}

std::optional<Measure> measure_of(std::string_view s) {
    Measure m;
    if (!read_measure(s, m)) return std::nullopt;
    return m;
}

int wholes_of(const Measure& m, int64_t out[2]) {
    if (!m.integer) return 0;
    for (int k = 0; k < m.count(); ++k) {
        std::optional<int64_t> w = m.whole(k);
        if (!w) return 0;
        out[k] = *w;
    }
    return m.count();
}

void put_whole(int64_t n, std::string& out) {
    // The longest 64-bit number takes 20 characters with its sign, so to_chars always has room.
    char text[24];
    auto [end, ec] = std::to_chars(text, text + sizeof text, n);
    out.append(text, static_cast<size_t>(end - text));
}

// Copies the digits of the text and does not go through a double, so nothing is rounded and
// trailing zeros stay: "+007.50" comes out as "7.50". A clock is written as its seconds, whatever
// `i` is.
void Measure::put(int i, std::string& out) const {
    if (shape == Shape::clock) {
        put_whole(seconds, out);
        return;
    }
    const Part& p = parts[i];
    if (p.negative) out += '-';
    out.append(p.whole);
    if (!p.fraction.empty()) {
        out += '.';
        out.append(p.fraction);
    }
}

double Measure::value(int i) const {
    if (shape == Shape::clock) return static_cast<double>(seconds);
    // Most numbers are whole and short: their value is read already.
    if (parts[i].fraction.empty() && parts[i].whole.size() <= kMaxWholeDigits)
        return parts[i].negative ? -static_cast<double>(parts[i].value)
                                 : static_cast<double>(parts[i].value);
    std::string_view t = part_text(parts[i]);
    double v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
    return parts[i].negative ? -v : v;
}

std::optional<int64_t> Measure::whole(int i) const {
    if (shape == Shape::clock) return seconds;
    const Part& p = parts[i];
    if (!p.fraction.empty()) return std::nullopt;
    if (p.whole.size() <= kMaxWholeDigits) return p.negative ? -p.value : p.value;
    // Nineteen digits may still fit: up to 9223372036854775807, one more when negative.
    uint64_t u = 0;
    auto [end, ec] = std::from_chars(p.whole.data(), p.whole.data() + p.whole.size(), u);
    if (ec != std::errc() || end != p.whole.data() + p.whole.size()) return std::nullopt;
    constexpr uint64_t kMost = UINT64_C(9223372036854775807);
    if (u <= kMost) return p.negative ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
    if (p.negative && u == kMost + 1) return INT64_MIN;
    return std::nullopt;
}

size_t Measure::digits() const {
    if (shape == Shape::clock) return 0;
    size_t most = 0;
    for (int k = 0; k < count(); ++k) {
        const Part& p = parts[k];
        most = std::max(most, (p.whole == "0" ? 0 : p.whole.size()) + p.fraction.size());
    }
    return most;
}

bool no_value(std::string_view value) {
    return value.empty() || value == "Not Reported" || value == "No data returned";
}

void ColumnType::add(std::string_view value) {
    if (state_ == State::text || no_value(value)) return;
    Measure m;
    add(read_measure(value, m) ? &m : nullptr);
}

void ColumnType::add(const Measure* m) {
    if (state_ == State::text) return;
    if (!m) {
        state_ = State::text;
    } else if (state_ == State::unseen) {
        state_ = State::typed;
        shape_ = m->shape;
        unit_.assign(m->unit);
        integer_ = m->integer;
        note_width(*m);
    } else if (m->shape != shape_ || !same_unit(m->unit, unit_)) {
        state_ = State::text;
    } else {
        integer_ = integer_ && m->integer;
        note_width(*m);
    }
}

void ColumnType::note_width(const Measure& m) {
    const size_t digits = m.digits();
    digits_ = std::max(digits_, digits);
    // Whole numbers of up to 18 digits fit in 64 bits.
    if (digits > kMaxWholeDigits && m.integer && !wide_)
        for (int k = 0; k < m.count(); ++k) wide_ = wide_ || !m.whole(k);
}

void ColumnType::merge(const ColumnType& later) {
    if (state_ == State::text || later.state_ == State::unseen) return;
    if (state_ == State::unseen) {
        *this = later;
    } else if (later.state_ == State::text || later.shape_ != shape_ || later.unit_ != unit_) {
        // As add() does: a column that turns text keeps the unit it had.
        state_ = State::text;
    } else {
        integer_ = integer_ && later.integer_;
        wide_ = wide_ || later.wide_;
        digits_ = std::max(digits_, later.digits_);
    }
}

ColumnType::Kind ColumnType::kind() const {
    // A column in which no value was seen also counts as text.
    if (state_ != State::typed) return Kind::text;
    switch (shape_) {
        case Measure::Shape::pair:
            return Kind::pair;
        case Measure::Shape::clock:
            return Kind::clock;
        default:
            return Kind::number;
    }
}

std::string_view kind_name(ColumnType::Kind kind) {
    switch (kind) {
        case ColumnType::Kind::number:
            return "number";
        case ColumnType::Kind::pair:
            return "pair";
        case ColumnType::Kind::clock:
            return "duration";
        default:
            return "text";
    }
}

namespace {

// "Receive Level" and "dBm" make "Receive Level (dBm)"; a label that says its unit already
// keeps it once.
std::string with_unit(std::string name, const std::string& unit) {
    if (unit.empty()) return name;
    std::string suffix = "(" + unit + ")";
    // The sizes are compared first because the subtraction would wrap for a name shorter than the
    // suffix.
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return name;
    return name + " " + suffix;
}

}  // namespace

std::vector<std::string> column_names(const std::string& label, const ColumnType& type, bool unit) {
    auto with_unit = [unit](std::string name, const std::string& u) {
        return unit ? nubolog::with_unit(std::move(name), u) : name;
    };
    switch (type.kind()) {
        case ColumnType::Kind::text:
            return {label};
        case ColumnType::Kind::number:
        case ColumnType::Kind::clock:
            return {with_unit(label, type.unit())};
        case ColumnType::Kind::pair:
            break;
    }
    size_t open = label.rfind('(');
    size_t slash = label.find('/', open == std::string::npos ? 0 : open);
    if (!label.empty() && label.back() == ')' && open != std::string::npos &&
        slash != std::string::npos && slash > open + 1 && slash + 2 < label.size()) {
        std::string base = label.substr(0, open);
        while (!base.empty() && base.back() == ' ') base.pop_back();
        if (!base.empty()) base += ' ';
        return {with_unit(base + "(" + label.substr(open + 1, slash - open - 1) + ")", type.unit()),
                with_unit(base + "(" + label.substr(slash + 1, label.size() - slash - 2) + ")",
                          type.unit())};
    }
    return {with_unit(label + " 1", type.unit()), with_unit(label + " 2", type.unit())};
}

}  // namespace nubolog
