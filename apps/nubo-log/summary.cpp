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

struct LabelStats {
    uint64_t count = 0;    // reports with the label
    uint64_t numbers = 0;  // of which with a number
    uint64_t last_call = UINT64_MAX;
    double lo = 0, hi = 0, last = 0;
    std::string text;  // the last value, while no value has been a number
    std::string unit;
    bool unit_mixed = false;
    uint32_t median = UINT32_MAX;  // its series in Medians
    // The numbers of the last kRecent calls that had one: (call number in its port, number).
    std::array<std::pair<uint64_t, double>, kRecent> recent;
    size_t recent_next = 0;
};

struct PortStats {
    uint64_t counts[3] = {0, 0, 0};
    int64_t first = 0, last = 0;
    std::string first_iso, last_iso;
    uint64_t calls = 0;
    std::vector<uint32_t> order;     // label ids in the order first seen in this port
    std::vector<LabelStats> labels;  // by label id (count 0: not seen)

    void add(const Report& r, LabelIds& ids, Medians& medians) {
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
        const uint64_t call = calls++;
        for (size_t k = 0; k < r.fields.size(); ++k) {
            const auto& f = r.fields[k];
            const uint32_t id = ids.find(k, std::string_view(f.label));
            if (id == kNoLabel) continue;
            if (id >= labels.size()) labels.resize(id + 1);
            LabelStats& s = labels[id];
            // A label given twice in one report counts once, with its first value.
            if (s.last_call == call) continue;
            if (s.count == 0) order.push_back(id);
            s.last_call = call;
            ++s.count;
            const std::string_view value(f.value);
            const Scanned scanned = scan_value(value);
            const auto& n = scanned.number;
            if (!n) {
                // Most text values are the same from call to call.
                if (s.numbers == 0 && !same_text(s.text, value)) s.text.assign(value);
                continue;
            }
            const std::string_view unit = scanned.unit;
            if (s.numbers == 0) {
                s.lo = s.hi = *n;
                s.unit.assign(unit);
                s.median = medians.add_series();
                std::string().swap(s.text);
            } else {
                s.lo = std::min(s.lo, *n);
                s.hi = std::max(s.hi, *n);
                if (!s.unit_mixed && !same_text(unit, s.unit)) s.unit_mixed = true;
            }
            ++s.numbers;
            s.last = *n;
            medians.add(s.median, *n);
            s.recent[s.recent_next] = {call, *n};
            s.recent_next = (s.recent_next + 1) % kRecent;
        }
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

std::string sparkline(const PortStats& p, const LabelStats& s, bool unicode) {
    static const char* const kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    static const char kAscii[] = "_.-:=+*#";
    const uint64_t from = p.calls > kRecent ? p.calls - kRecent : 0;
    // The entries of the last kRecent calls, oldest first.
    std::vector<std::pair<uint64_t, double>> recent;
    for (size_t i = 0; i < kRecent; ++i) {
        const auto& e = s.recent[(s.recent_next + i) % kRecent];
        if (i + s.numbers >= kRecent && e.first >= from) recent.push_back(e);
    }
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& e : recent) {
        lo = std::min(lo, e.second);
        hi = std::max(hi, e.second);
    }
    std::string out;
    auto it = recent.begin();
    for (uint64_t call = from; call < p.calls; ++call) {
        if (it == recent.end() || it->first != call) {
            out += ' ';  // no number in this call
            continue;
        }
        int level = hi > lo ? static_cast<int>(std::lround((it->second - lo) / (hi - lo) * 7)) : 3;
        level = std::clamp(level, 0, 7);
        if (unicode)
            out += kBlocks[level];
        else
            out += kAscii[level];
        ++it;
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

// The labels without numbers, "Label: last value", as many to a line as fit.
void text_lines(const PortStats& p, const LabelIds& ids, bool unicode, Output& out) {
    std::string line;
    size_t width = 0;
    for (uint32_t id : p.order) {
        const LabelStats& s = p.labels[id];
        if (s.numbers > 0) continue;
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

void numbers_table(const PortStats& p, const LabelIds& ids,
                   const std::vector<std::optional<double>>& medians, bool unicode, Output& out) {
    bool any = false;
    for (uint32_t id : p.order) any = any || p.labels[id].numbers > 0;
    if (!any) return;
    out.put(fit("Numbers", kNumLabel, unicode) + " " + fit("Unit", kUnit, unicode) + " " +
            right("Calls", kNum) + " " + right("Min", kNum) + " " + right("Med", kNum) + " " +
            right("Max", kNum) + " " + right("Last", kNum) + " Last " + std::to_string(kRecent) +
            " calls\n");
    for (uint32_t id : p.order) {
        const LabelStats& s = p.labels[id];
        if (s.numbers == 0) continue;
        const auto& med = medians[s.median];
        std::string line = fit(screen_text(ids.name(id), unicode), kNumLabel, unicode) + " " +
                           fit(screen_text(s.unit_mixed ? "?" : s.unit, unicode), kUnit, unicode) +
                           " " + right(short_number(static_cast<double>(s.numbers), kNum), kNum) +
                           " " + right(short_number(s.lo, kNum), kNum) + " " +
                           right(med ? short_number(*med, kNum) : "?", kNum) + " " +
                           right(short_number(s.hi, kNum), kNum) + " " +
                           right(short_number(s.last, kNum), kNum) + " " + sparkline(p, s, unicode);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out.put(line + "\n");
    }
}

}  // namespace

void summary_command(const Pass& pass, const std::function<Totals()>& totals, bool unicode,
                     Output& out) {
    std::map<int, PortStats> ports;  // port 0: reports without a footer
    LabelIds ids;
    Medians medians;
    uint64_t all[3] = {0, 0, 0};
    int last_port = -1;
    PortStats* port = nullptr;
    pass(
        [&](const Report& r) {
            if (r.port != last_port || !port) {
                port = &ports[r.port];
                last_port = r.port;
            }
            port->add(r, ids, medians);
            ++all[static_cast<int>(r.state)];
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
        text_lines(p, ids, unicode, out);
        numbers_table(p, ids, median, unicode, out);
    };
    for (const auto& [number, stats] : ports)
        if (number != 0) section("Port " + std::to_string(number), stats);
    if (auto it = ports.find(0); it != ports.end()) section("No footer, port unknown", it->second);
    if (ids.left_out() > 0)
        out.put("\n" + std::to_string(ids.left_out()) + " values of labels past the first " +
                std::to_string(kMaxColumns) + " left out\n");
}

}  // namespace nubolog
