// SPDX-License-Identifier: MIT
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "cp437.h"
#include "median.h"
#include "numbers.h"
#include "text.h"
#include "value_scan.h"

namespace nubolog {

using nubo::logread::Report;

namespace {

constexpr uint64_t kRecent = 24;  // calls in the sparkline
// The numbers table, 80 columns: label, unit, calls, min, median, max, last, sparkline.
constexpr size_t kNumLabel = 20;
constexpr size_t kUnit = 4;
constexpr size_t kNum = 5;
constexpr size_t kWidth = 80;
constexpr size_t kTextValue = 40;
constexpr uint32_t kNoLabel = UINT32_MAX;

// The labels of all ports, each given a small number the first time it is seen.
class LabelIds {
  public:
    // The number of the label at place `k` of a report; kNoLabel past kMaxColumns labels.
    uint32_t find(size_t k, std::string_view label) {
        // Reports of one log list their labels in the same order: the label last seen at
        // a place is most likely the one there now.
        if (k < at_.size() && at_[k].second != kNoLabel && same_text(names_[at_[k].second], label))
            return at_[k].second;
        auto it = ids_.find(std::string(label));
        uint32_t id = kNoLabel;
        if (it != ids_.end()) {
            id = it->second;
        } else if (names_.size() < kMaxColumns) {
            id = static_cast<uint32_t>(names_.size());
            names_.emplace_back(label);
            ids_.emplace(names_.back(), id);
        } else {
            ++left_out_;
            return kNoLabel;
        }
        if (k >= at_.size()) at_.resize(k + 1, {0, kNoLabel});
        at_[k].second = id;
        return id;
    }
    const std::string& name(uint32_t id) const { return names_[id]; }
    uint64_t left_out() const { return left_out_; }

  private:
    std::vector<std::string> names_;
    std::unordered_map<std::string, uint32_t> ids_;
    std::vector<std::pair<int, uint32_t>> at_;
    uint64_t left_out_ = 0;
};

// When a call was made: its header time, then the order it was read in, so that "last"
// and the sparkline follow time whatever the order of the logs.
struct When {
    int64_t seconds = INT64_MIN;
    uint64_t read = 0;
    bool operator<(const When& o) const {
        return seconds != o.seconds ? seconds < o.seconds : read < o.read;
    }
    bool operator==(const When& o) const { return seconds == o.seconds && read == o.read; }
};

// The latest kRecent calls of a kind, by time, each with a number.
struct Recent {
    std::array<std::pair<When, double>, kRecent> calls;
    size_t size = 0;
    // While every call came after those before (a log in time order), the calls are a ring
    // whose oldest is at `next`.
    bool in_order = true;
    size_t next = 0;

    void add(const When& w, double v) {
        const bool later = size == 0 || calls[(next + size - 1) % kRecent].first < w;
        in_order = in_order && later;
        if (size < kRecent) {
            calls[size++] = {w, v};
            return;
        }
        if (in_order) {
            calls[next] = {w, v};
            next = (next + 1) % kRecent;
            return;
        }
        size_t oldest = 0;
        for (size_t k = 1; k < size; ++k)
            if (calls[k].first < calls[oldest].first) oldest = k;
        if (calls[oldest].first < w) calls[oldest] = {w, v};
    }
    const double* find(const When& w) const {
        for (size_t k = 0; k < size; ++k)
            if (calls[k].first == w) return &calls[k].second;
        return nullptr;
    }
};

// One number of a label's values: the only one, or either of a pair.
struct NumberStats {
    uint64_t numbers = 0;  // calls with a number
    double lo = 0, hi = 0, last = 0;
    When last_when;
    uint32_t median = UINT32_MAX;  // its series in Medians
    Recent recent;

    void add(const When& w, double v, Medians& medians) {
        if (numbers++ == 0) {
            lo = hi = v;
            median = medians.add_series();
        } else {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        if (!(w < last_when)) {
            last_when = w;
            last = v;
        }
        medians.add(median, v);
        recent.add(w, v);
    }
};

struct LabelStats {
    uint64_t count = 0;  // reports with the label
    std::string text;    // the latest value
    When text_when;
    NumberStats part[2];
};

struct PortStats {
    uint64_t counts[3] = {0, 0, 0};
    int64_t first = 0, last = 0;
    std::string first_iso, last_iso;
    uint64_t calls = 0;
    Recent recent;                   // the latest calls (their numbers unused)
    std::vector<uint32_t> order;     // label ids in the order first seen in this port
    std::vector<LabelStats> labels;  // by label id (count 0: not seen)

    // A report of the port; its fields follow through field().
    void add(const Report& r, const When& when) {
        ++counts[static_cast<int>(r.state)];
        if (calls == 0 || r.seconds < first) {
            first = r.seconds;
            first_iso = r.time;
        }
        // Equal times give equal ISO texts: only a later time is copied.
        if (calls == 0 || r.seconds > last) {
            last = r.seconds;
            last_iso = r.time;
        }
        ++calls;
        recent.add(when, 0);
    }

    // A field of the report last added, the first of its label in the report: its value,
    // and its measurement when it is one.
    void field(uint32_t id, std::string_view value, const Measure* m, const When& when,
               Medians& medians) {
        if (id >= labels.size()) labels.resize(id + 1);
        LabelStats& s = labels[id];
        if (s.count == 0) order.push_back(id);
        ++s.count;
        if (!(when < s.text_when)) {
            s.text_when = when;
            // Most values are the same from call to call.
            if (!same_text(s.text, value)) s.text.assign(value);
        }
        if (!m) return;
        for (int k = 0; k < m->count(); ++k) s.part[k].add(when, m->value(k), medians);
    }
};

std::string counts_text(const uint64_t counts[3]) {
    uint64_t total = counts[0] + counts[1] + counts[2];
    return std::to_string(total) + (total == 1 ? " report (" : " reports (") +
           std::to_string(counts[0]) + " complete, " + std::to_string(counts[1]) + " incomplete, " +
           std::to_string(counts[2]) + " damaged)";
}

// A number in at most `width` characters: as it is when it fits, else with fewer digits
// and k, M or G.
std::string short_number(double v, size_t width) {
    char text[64];
    static const struct {
        double scale;
        const char* suffix;
    } kScales[] = {{1, ""}, {1e3, "k"}, {1e6, "M"}, {1e9, "G"}, {1e12, "T"}};
    for (const auto& s : kScales) {
        for (int precision = 12; precision >= 1; --precision) {
            std::snprintf(text, sizeof text, "%.*g%s", precision, v / s.scale, s.suffix);
            if (std::strlen(text) <= width && !std::strchr(text, 'e')) return text;
        }
    }
    std::snprintf(text, sizeof text, "%.0e", v);
    return std::strlen(text) <= width ? text : std::string(width, '#');
}

std::string right(const std::string& s, size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// The port's latest kRecent calls, oldest first: a bar for each that gave a number, a
// blank for the others.
std::string sparkline(const PortStats& p, const NumberStats& s, bool unicode) {
    static const char* const kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    static const char kAscii[] = "_.-:=+*#";
    std::vector<When> calls;
    for (size_t k = 0; k < p.recent.size; ++k) calls.push_back(p.recent.calls[k].first);
    std::sort(calls.begin(), calls.end());
    double lo = INFINITY, hi = -INFINITY;
    for (size_t k = 0; k < s.recent.size; ++k) {
        lo = std::min(lo, s.recent.calls[k].second);
        hi = std::max(hi, s.recent.calls[k].second);
    }
    std::string out;
    for (const When& w : calls) {
        const double* v = s.recent.find(w);
        if (!v) {
            out += ' ';  // no number in this call
            continue;
        }
        int level = hi > lo ? static_cast<int>(std::lround((*v - lo) / (hi - lo) * 7)) : 3;
        level = std::clamp(level, 0, 7);
        if (unicode)
            out += kBlocks[level];
        else
            out += kAscii[level];
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// "Port 1: 30 reports, FIRST to LAST", with the reports that are not complete after it
// when they fit, else on a line of their own.
void port_heading(const std::string& title, const PortStats& p, Output& out) {
    const uint64_t total = p.counts[0] + p.counts[1] + p.counts[2];
    std::string line = title + ": " + std::to_string(total) +
                       (total == 1 ? " report, " : " reports, ") + p.first_iso +
                       (p.last_iso != p.first_iso ? " to " + p.last_iso : "");
    std::string rest;
    if (p.counts[1] > 0) rest += std::to_string(p.counts[1]) + " incomplete";
    if (p.counts[2] > 0)
        rest += (rest.empty() ? "" : ", ") + std::to_string(p.counts[2]) + " damaged";
    if (!rest.empty()) {
        rest = "(" + rest + ")";
        if (line.size() + 1 + rest.size() <= kWidth)
            line += " " + rest;
        else
            line += "\n" + rest;
    }
    out.put(line + "\n");
}

// Whether the label is shown with its numbers in this port: its column type (the same as
// csv's, from every report read) is numeric, and the port's calls gave it a number.
bool with_numbers(const LabelStats& s, const ColumnType& type) {
    return type.numeric() && s.part[0].numbers > 0;
}

// The labels without numbers, "Label: last value", as many to a line as fit.
void text_lines(const PortStats& p, const LabelIds& ids, const std::vector<ColumnType>& types,
                bool unicode, Output& out) {
    std::string line;
    size_t width = 0;
    for (uint32_t id : p.order) {
        const LabelStats& s = p.labels[id];
        if (with_numbers(s, types[id])) continue;
        std::string entry = screen_text(ids.name(id), unicode);
        if (s.count < p.calls) entry += " (" + std::to_string(s.count) + ")";
        entry += ": " + fit(screen_text(s.text, unicode), kTextValue, unicode, false);
        entry = fit(entry, kWidth, unicode, false);
        const size_t w = nubo::code_points(entry);
        if (width > 0 && width + 2 + w > kWidth) {
            out.put(line + "\n");
            line.clear();
            width = 0;
        }
        if (width > 0) {
            line += "  ";
            width += 2;
        }
        line += entry;
        width += w;
    }
    if (width > 0) out.put(line + "\n");
}

// One line per number of a label with numbers: a pair gives two, named as csv's columns.
void numbers_table(const PortStats& p, const LabelIds& ids, const std::vector<ColumnType>& types,
                   const std::vector<std::optional<double>>& medians, bool unicode, Output& out) {
    bool any = false;
    for (uint32_t id : p.order) any = any || with_numbers(p.labels[id], types[id]);
    if (!any) return;
    out.put(fit("Numbers", kNumLabel, unicode) + " " + fit("Unit", kUnit, unicode) + " " +
            right("Calls", kNum) + " " + right("Min", kNum) + " " + right("Med", kNum) + " " +
            right("Max", kNum) + " " + right("Last", kNum) + " Last " +
            std::to_string(std::min(kRecent, p.calls)) + (p.calls == 1 ? " call\n" : " calls\n"));
    for (uint32_t id : p.order) {
        const LabelStats& s = p.labels[id];
        const ColumnType& type = types[id];
        if (!with_numbers(s, type)) continue;
        const std::vector<std::string> names = column_names(ids.name(id), type, false);
        for (size_t k = 0; k < names.size(); ++k) {
            const NumberStats& n = s.part[k];
            const auto& med = medians[n.median];
            std::string line = fit(screen_text(names[k], unicode), kNumLabel, unicode) + " " +
                               fit(screen_text(type.unit(), unicode), kUnit, unicode) + " " +
                               right(short_number(static_cast<double>(n.numbers), kNum), kNum) +
                               " " + right(short_number(n.lo, kNum), kNum) + " " +
                               right(med ? short_number(*med, kNum) : "?", kNum) + " " +
                               right(short_number(n.hi, kNum), kNum) + " " +
                               right(short_number(n.last, kNum), kNum) + " " +
                               sparkline(p, n, unicode);
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out.put(line + "\n");
        }
    }
}

}  // namespace

void summary_command(const Pass& pass, const std::function<Totals()>& totals, bool unicode,
                     Output& out) {
    std::map<int, PortStats> ports;  // port 0: reports without a footer
    LabelIds ids;
    Medians medians;
    std::vector<ColumnType> types;  // by label id, from every report read
    std::vector<uint64_t> read_in;  // by label id: the last report that had it
    Measure measure;
    uint64_t all[3] = {0, 0, 0};
    uint64_t read = 0;
    int last_port = -1;
    PortStats* port = nullptr;
    pass(
        [&](const Report& r, bool selected) {
            const When when{r.seconds, ++read};
            if (selected) {
                if (r.port != last_port || !port) {
                    port = &ports[r.port];
                    last_port = r.port;
                }
                port->add(r, when);
                ++all[static_cast<int>(r.state)];
            }
            for (size_t k = 0; k < r.fields.size(); ++k) {
                const auto& f = r.fields[k];
                const uint32_t id = ids.find(k, std::string_view(f.label));
                if (id == kNoLabel) continue;
                if (id >= types.size()) {
                    types.resize(id + 1);
                    read_in.resize(id + 1, 0);
                }
                // A label given twice in one report counts once, with its first value.
                if (read_in[id] == read) continue;
                read_in[id] = read;
                // The reading and the typing of csv: a value that is no measurement makes its
                // label text, and no number of it is shown.
                // A label that is text already needs its values no more as numbers.
                const std::string_view value(f.value);
                const bool measured =
                    types[id].open() && !no_value(value) && read_measure(value, measure);
                if (types[id].open() && !no_value(value))
                    types[id].add(measured ? &measure : nullptr);
                if (selected) port->field(id, value, measured ? &measure : nullptr, when, medians);
            }
        },
        true);
    const std::vector<std::optional<double>> median = medians.finish();
    const Totals in = totals();
    uint64_t selected = all[0] + all[1] + all[2];
    std::string head = "Selected " + counts_text(all);
    if (selected != in.reports_read) head += " of " + std::to_string(in.reports_read) + " read";
    out.put(head + "\n");
    if (in.lines_skipped > 0)
        out.put(std::to_string(in.lines_skipped) + " line" + (in.lines_skipped == 1 ? "" : "s") +
                " of other text skipped\n");
    auto section = [&](const std::string& title, const PortStats& p) {
        out.put("\n");
        port_heading(title, p, out);
        text_lines(p, ids, types, unicode, out);
        numbers_table(p, ids, types, median, unicode, out);
    };
    for (const auto& [number, stats] : ports)
        if (number != 0) section("Port " + std::to_string(number), stats);
    if (auto it = ports.find(0); it != ports.end()) section("No footer, port unknown", it->second);
    if (ids.left_out() > 0)
        out.put("\n" + std::to_string(ids.left_out()) + " values of labels past the first " +
                std::to_string(kMaxColumns) + " left out\n");
}

}  // namespace nubolog
