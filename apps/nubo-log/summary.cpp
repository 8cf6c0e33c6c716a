// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "numbers.h"
#include "text.h"

namespace nubolog {

using nubo::logread::Report;
using nubo::logread::State;

namespace {

constexpr uint64_t kRecent = 40;  // calls in the sparkline
// Column widths; a line is at most 80 characters: 21 + 3 x (1 + 5) + 1 + 40.
constexpr size_t kNumLabel = 21;
constexpr size_t kNum = 5;

struct LabelStats {
    uint64_t count = 0;
    uint64_t last_call = UINT64_MAX;
    std::string last;
    std::vector<double> numbers;
    std::deque<std::pair<uint64_t, double>> recent;  // (call number in its port, number)
};

struct PortStats {
    uint64_t counts[3] = {0, 0, 0};
    int64_t first = 0, last = 0;
    std::string first_iso, last_iso;
    uint64_t calls = 0;
    std::vector<std::string> order;
    std::unordered_map<std::string, LabelStats> labels;

    void add(const Report& r) {
        ++counts[static_cast<int>(r.state)];
        if (calls == 0 || r.seconds < first) {
            first = r.seconds;
            first_iso = r.time;
        }
        if (calls == 0 || r.seconds >= last) {
            last = r.seconds;
            last_iso = r.time;
        }
        const uint64_t call = calls++;
        for (const auto& f : r.fields) {
            auto [it, fresh] = labels.try_emplace(f.label);
            if (fresh) order.push_back(f.label);
            LabelStats& s = it->second;
            // A label given twice in one report counts once, with its first value.
            if (s.last_call == call) continue;
            s.last_call = call;
            ++s.count;
            s.last = f.value;
            if (auto n = number_of(f.value)) {
                s.numbers.push_back(*n);
                s.recent.emplace_back(call, *n);
                while (s.recent.front().first + kRecent <= call) s.recent.pop_front();
            }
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

double median(std::vector<double> v) {
    size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    double m = v[mid];
    if (v.size() % 2 == 0) m = (m + *std::max_element(v.begin(), v.begin() + mid)) / 2;
    return m;
}

std::string right(const std::string& s, size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string sparkline(const PortStats& p, const LabelStats& s, bool unicode) {
    static const char* const kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    static const char kAscii[] = "_.-:=+*#";
    uint64_t from = p.calls > kRecent ? p.calls - kRecent : 0;
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& [call, v] : s.recent) {
        if (call < from) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    std::string out;
    auto it = s.recent.begin();
    for (uint64_t call = from; call < p.calls; ++call) {
        while (it != s.recent.end() && it->first < call) ++it;
        if (it == s.recent.end() || it->first != call) {
            out += ' ';  // no number in this call
            continue;
        }
        int level = hi > lo ? static_cast<int>(std::lround((it->second - lo) / (hi - lo) * 7)) : 3;
        level = std::clamp(level, 0, 7);
        if (unicode)
            out += kBlocks[level];
        else
            out += kAscii[level];
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

void port_section(const std::string& title, const PortStats& p, bool unicode, Output& out) {
    out.put("\n" + title + ": " + counts_text(p.counts) + "\n");
    out.put("From " + p.first_iso + " to " + p.last_iso + "\n\n");
    out.put(fit("Label", 30, unicode) + " " + right("Reports", 7) + "  Last value\n");
    bool any_numbers = false;
    for (const std::string& label : p.order) {
        const LabelStats& s = p.labels.at(label);
        any_numbers = any_numbers || !s.numbers.empty();
        std::string line = fit(screen_text(label, unicode), 30, unicode) + " " +
                           right(std::to_string(s.count), 7) + "  " +
                           fit(screen_text(s.last, unicode), 40, unicode, false);
        out.put(line + "\n");
    }
    if (!any_numbers) return;
    out.put("\n" + fit("Numbers", kNumLabel, unicode) + " " + right("Min", kNum) + " " +
            right("Med", kNum) + " " + right("Max", kNum) + " Last " + std::to_string(kRecent) +
            " calls\n");
    for (const std::string& label : p.order) {
        const LabelStats& s = p.labels.at(label);
        if (s.numbers.empty()) continue;
        double lo = *std::min_element(s.numbers.begin(), s.numbers.end());
        double hi = *std::max_element(s.numbers.begin(), s.numbers.end());
        std::string line = fit(screen_text(label, unicode), kNumLabel, unicode) + " " +
                           right(short_number(lo, kNum), kNum) + " " +
                           right(short_number(median(s.numbers), kNum), kNum) + " " +
                           right(short_number(hi, kNum), kNum) + " " + sparkline(p, s, unicode);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out.put(line + "\n");
    }
}

}  // namespace

void summary_command(const Pass& pass, const std::function<Totals()>& totals, bool unicode,
                     Output& out) {
    std::map<int, PortStats> ports;  // port 0: reports without a footer
    PortStats all;
    pass(
        [&](const Report& r) {
            ports[r.port].add(r);
            ++all.counts[static_cast<int>(r.state)];
        },
        true);
    const Totals in = totals();
    uint64_t selected = all.counts[0] + all.counts[1] + all.counts[2];
    std::string head = "Selected " + counts_text(all.counts);
    if (selected != in.reports_read) head += " of " + std::to_string(in.reports_read) + " read";
    out.put(head + "\n");
    if (in.lines_skipped > 0)
        out.put(std::to_string(in.lines_skipped) + " line" + (in.lines_skipped == 1 ? "" : "s") +
                " of other text skipped\n");
    for (const auto& [port, stats] : ports)
        if (port != 0) port_section("Port " + std::to_string(port), stats, unicode, out);
    if (auto it = ports.find(0); it != ports.end())
        port_section("No footer, port unknown", it->second, unicode, out);
}

}  // namespace nubolog
