// SPDX-License-Identifier: MIT
#include "check.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "newest.h"
#include "numbers.h"

namespace nubolog {

namespace {

// Judges the newest report of each port against warning and critical ranges, and the newest
// report's age against a limit, and words the outcome as one status line. parse_range and
// parse_duration turn threshold texts into the values that check_command compares with. In
// check_command the state starts at ok and changes only to something weightier, while readable
// pieces gather in `parts` and performance data in `perf`; both are joined at the end. find_number
// picks the number for a port, or the reason there is none, which makes that port unknown without
// stopping the others.
const char* state_word(CheckState s) {
    switch (s) {
        case CheckState::ok:
            return "OK";
        case CheckState::warning:
            return "WARNING";
        case CheckState::critical:
            return "CRITICAL";
        default:
            return "UNKNOWN";
    }
}

// How bad a state is: a real alert outweighs a value that could not be had.
int weight(CheckState s) {
    switch (s) {
        case CheckState::critical:
            return 3;
        case CheckState::warning:
            return 2;
        case CheckState::unknown:
            return 1;
        default:
            return 0;
    }
}

// Compares by weight and not by enum value: unknown is 3 in the enum, so a plain maximum would let
// it hide a critical port. On a tie `a` stays.
CheckState worse(CheckState a, CheckState b) {
    return weight(b) > weight(a) ? b : a;
}

// from_chars takes no leading plus, so one is removed first: "+5" gives 5, "++5" nothing. The
// whole text must be used up, which refuses "10x", and the isfinite test refuses "inf" and "nan",
// which from_chars would accept.
std::optional<double> number(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty() || text[0] == '+') return std::nullopt;
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// A performance-data label: quoted when it holds a blank or a quote (a quote doubled);
// '=' cannot stand in one.
std::string perf_label(std::string_view text) {
    // For example, Bob's a=b becomes 'Bob''s a_b': the quote is doubled, the equals sign replaced,
    // and the whole wrapped in quotes.
    std::string out;
    bool quote = false;
    for (char c : text) {
        if (c == '=') c = '_';
        if (c == ' ' || c == '\'') quote = true;
        if (c == '\'') out += '\'';
        out += c;
    }
    return quote ? "'" + out + "'" : out;
}

// The units a monitoring plugin's performance data may carry.
std::string_view perf_unit(std::string_view unit) {
    // Any other unit, such as dBm, is dropped from the performance data; the readable part of the
    // line still shows it.
    if (unit == "s" || unit == "ms" || unit == "us" || unit == "%") return unit;
    return {};
}

// The number of `label` in a report: the label's own single number, or one part of a pair
// named as csv names its columns ("Connect Rate (Tx)"); a number column's csv name
// ("Receive Level (dBm)") is taken too. Otherwise why not.
struct Found {
    std::optional<Measure> measure;
    int part = 0;
    std::string why;
};

Found find_number(const nubo::logread::Report& r, const std::string& label) {
    Found found;
    const nubo::logread::Text* own = nullptr;
    for (const auto& f : r.fields) {
        // Remembers the first field with exactly this label even when it holds no number, so that
        // the reason can be told after the loop. The search goes on, since a later field may still
        // match.
        if (f.label == label && !own) own = &f.value;
        auto m = measure_of(f.value);
        if (!m) continue;
        ColumnType type;
        // The type sees this one value alone, so the names follow the shape it has in this report.
        type.add(&*m);
        std::vector<std::string> names = column_names(std::string(f.label), type);
        for (int i = 0; i < m->count(); ++i) {
            if (names[i] == label || (m->count() == 1 && f.label == label)) {
                found.measure = m;
                found.part = i;
                return found;
            }
        }
    }
    // Reached only when nothing matched. A pair asked for by its bare label ends here too, and the
    // message offers its two part names.
    if (!own) {
        found.why = "no " + label;
    } else if (no_value(*own)) {
        found.why = label + " not reported";
    } else if (auto m = measure_of(*own); m && m->count() == 2) {
        ColumnType type;
        type.add(&*m);
        std::vector<std::string> names = column_names(label, type);
        found.why = label + " is a pair: name one part, '" + names[0] + "' or '" + names[1] + "'";
    } else {
        found.why = label + " is not a number";
    }
    return found;
}

// A clock is written as whole seconds, the same figure check_command compares with the thresholds.
std::string number_text(const Measure& m, int part) {
    std::string out;
    if (m.shape == Measure::Shape::clock)
        put_whole(m.seconds, out);
    else
        m.put(part, out);
    return out;
}

}  // namespace

bool Range::alerts(double v) const {
    // For "10:20" a value of 10 counts as in: no alert, but an alert with '@'. For "10" the low
    // end is 0, so -1 alerts.
    bool in = (no_low || v >= low) && (no_high || v <= high);
    return inside ? in : !in;
}

std::optional<Range> parse_range(std::string_view text) {
    Range r;
    r.text = std::string(text);
    // The '@' goes before the test for emptiness, so "@" alone is refused; `r.text` was set
    // earlier and keeps it.
    if (!text.empty() && text[0] == '@') {
        r.inside = true;
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    size_t colon = text.find(':');
    // Without a colon the whole text is the end and the start stays empty, leaving `low` at 0.
    // Only the first colon splits: "1:2:3" leaves "2:3" as the end, which number() refuses.
    std::string_view start = colon == std::string_view::npos ? "" : text.substr(0, colon);
    std::string_view end = colon == std::string_view::npos ? text : text.substr(colon + 1);
    if (start == "~") {
        r.no_low = true;
    } else if (!start.empty()) {
        auto v = number(start);
        if (!v) return std::nullopt;
        r.low = *v;
    }
    if (end.empty()) {
        // "10:" and up; "10" alone has no colon and so always an end; ":" and "~:" bound
        // nothing.
        if (colon == std::string_view::npos || start.empty() || r.no_low) return std::nullopt;
        r.no_high = true;
    } else {
        auto v = number(end);
        if (!v) return std::nullopt;
        r.high = *v;
    }
    // This also refuses a lone negative number: "-5" means 0 to -5. Equal ends pass.
    if (!r.no_low && !r.no_high && r.low > r.high) return std::nullopt;
    return r;
}

std::optional<int64_t> parse_duration(std::string_view text) {
    // In the order of the letters in "smhd", as the position found there is the index here: "2h"
    // finds 2, so 2 * 3600 = 7200.
    static constexpr int64_t kScales[] = {1, 60, 3600, 86400};
    int64_t scale = 1;
    if (size_t k = text.empty() ? text.npos : std::string_view("smhd").find(text.back());
        k != text.npos) {
        scale = kScales[k];
        text.remove_suffix(1);
    }
    // Twelve digits at most keep both the parse and the product within int64_t: 999999999999 days
    // is about 8.6e16 seconds. That is why neither is checked below. A letter alone, such as "h",
    // is refused as empty.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != text.npos)
        return std::nullopt;
    int64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n * scale;
}

std::string unknown_line(std::string_view why) {
    return "NUBO UNKNOWN - " + std::string(why);
}

CheckResult check_command(const Pass& pass, const CheckSettings& s, int64_t now) {
    Newest n = newest_reports(pass);
    CheckResult result;
    // The state stays at the unknown that CheckResult starts with.
    if (!n.any) {
        result.line = unknown_line("no report selected");
        return result;
    }
    CheckState state = CheckState::ok;
    std::vector<std::string> parts;
    std::string perf;
    auto add_perf = [&](const std::string& label, const std::string& value, std::string_view unit,
                        const std::string& warn, const std::string& crit) {
        // An empty threshold keeps its semicolon, so that the critical one stays in its place:
        // "age=120s;;3600".
        perf += (perf.empty() ? "" : " ") + perf_label(label) + "=" + value + std::string(unit) +
                ";" + warn + ";" + crit;
    };

    if (!s.label.empty()) {
        // The age check below still runs and can raise this to critical.
        if (n.ports.empty()) {
            state = CheckState::unknown;
            parts.push_back("no complete report with a port");
        }
        std::vector<std::string> values;
        for (const auto& [port, r] : n.ports) {
            Found f = find_number(r, s.label);
            std::string where = "port " + std::to_string(port);
            if (!f.measure) {
                state = worse(state, CheckState::unknown);
                values.push_back(where + " UNKNOWN (" + f.why + ")");
                continue;
            }
            double v = f.measure->shape == Measure::Shape::clock
                           ? static_cast<double>(f.measure->seconds)
                           : f.measure->value(f.part);
            CheckState here = CheckState::ok;
            // Critical is tried first because a value may lie beyond both ranges.
            if (s.critical && s.critical->alerts(v))
                here = CheckState::critical;
            else if (s.warning && s.warning->alerts(v))
                here = CheckState::warning;
            state = worse(state, here);
            std::string text = number_text(*f.measure, f.part);
            std::string_view unit = f.measure->unit;
            values.push_back(where + " " + text + (unit.empty() ? "" : " ") + std::string(unit) +
                             (here == CheckState::ok ? "" : std::string(" ") + state_word(here)));
            // The port is part of the label, so that ports do not share a name in the performance
            // data.
            add_perf(s.label + " port " + std::to_string(port), text, perf_unit(unit),
                     s.warning ? s.warning->text : "", s.critical ? s.critical->text : "");
        }
        std::string joined;
        for (const std::string& v : values) joined += (joined.empty() ? "" : ", ") + v;
        if (!values.empty()) parts.push_back(s.label + ": " + joined);
    }

    if (s.max_age) {
        int64_t age = now - epoch_seconds(n.latest);
        // An age equal to the limit still passes; beyond it there is no warning stage.
        bool stale = age > *s.max_age;
        if (stale) state = worse(state, CheckState::critical);
        parts.push_back(
            "newest report " + std::to_string(age) + " s old" +
            (stale ? " CRITICAL (more than " + std::to_string(*s.max_age) + " s)" : ""));
        add_perf("age", std::to_string(age), "s", "", std::to_string(*s.max_age));
    }

    std::string joined;
    for (const std::string& p : parts) joined += (joined.empty() ? "" : "; ") + p;
    result.state = state;
    // With only an age limit of 3600 and a report 120 s old: "NUBO OK - newest report 120 s old |
    // age=120s;;3600".
    result.line = std::string("NUBO ") + state_word(state) + " - " + joined;
    if (!perf.empty()) result.line += " | " + perf;
    return result;
}

}  // namespace nubolog
