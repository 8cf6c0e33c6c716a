// SPDX-License-Identifier: MIT
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "numbers.h"
#include "text.h"

namespace nubolog {

using nubo::logread::Report;

namespace {

struct Point {
    uint64_t call;  // the report's number among its port's reports
    int64_t t;
    double v;
};

struct Panel {
    std::string label;
    std::map<int, std::vector<Point>> ports;
    std::string unit;
    bool unit_seen = false;
    bool unit_mixed = false;
    size_t points = 0;
    // The series of the port last added to (reports of one port tend to come in runs).
    int last_port = -1;
    std::vector<Point>* last_series = nullptr;

    void add(int port, uint64_t call, const Report& r, std::string_view value) {
        auto n = number_of(value);
        if (!n) return;
        std::string_view u = unit_of_number(value);
        if (!unit_seen) {
            unit = u;
            unit_seen = true;
        } else if (!unit_mixed && u != unit) {
            unit_mixed = true;
        }
        if (port != last_port || !last_series) {
            last_series = &ports[port];
            last_port = port;
        }
        last_series->push_back(Point{call, r.seconds, *n});
        ++points;
    }
};

constexpr double kWidth = 960, kLeft = 80, kRight = 30, kTop = 70, kPanelHeight = 140,
                 kPanelGap = 60;
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                "#9467bd", "#8c564b", "#e377c2", "#17becf"};

// A coordinate, to a tenth of a pixel.
void put_num(std::string& s, double v) {
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 1);
    s.append(text, ec == std::errc() ? end : text);
}

std::string num(double v) {
    std::string s;
    put_num(s, v);
    return s;
}

std::string value_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// Civil date of a day count since 1970-01-01.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

int64_t floor_div(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// "2026-12-23T00:36:02" for a count of wall-clock seconds.
std::string iso_time(int64_t t) {
    int64_t day = floor_div(t, 86400), y;
    unsigned m, d;
    civil_from_days(day, y, m, d);
    int64_t s = t - day * 86400;
    char text[48];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y),
                  m, d, static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60));
    return text;
}

struct Tick {
    int64_t t;
    std::string text;
};

// Date ticks at round times: minutes, hours, days, months or years, at most 7.
std::vector<Tick> time_ticks(int64_t lo, int64_t hi) {
    static const int64_t kSteps[] = {60,       300,       900,   1800,      3600,      3 * 3600,
                                     6 * 3600, 12 * 3600, 86400, 2 * 86400, 7 * 86400, 14 * 86400};
    std::vector<Tick> ticks;
    char text[40];
    for (int64_t step : kSteps) {
        if ((hi - lo) / step > 6) continue;
        for (int64_t t = floor_div(lo + step - 1, step) * step; t <= hi; t += step) {
            int64_t y;
            unsigned m, d;
            int64_t day = floor_div(t, 86400);
            civil_from_days(day, y, m, d);
            int64_t s = t - day * 86400;
            if (step < 86400)
                std::snprintf(text, sizeof text, "%02u-%02u %02d:%02d", m, d,
                              static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60));
            else
                std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(y), m,
                              d);
            ticks.push_back({t, text});
        }
        return ticks;
    }
    // Months: 1, 3, 6 or 12 at a time, from the first of a month.
    int64_t y0;
    unsigned m0, d0;
    civil_from_days(floor_div(lo, 86400), y0, m0, d0);
    for (int months : {1, 3, 6, 12, 24, 60, 120, 600, 1200, 6000}) {
        ticks.clear();
        int64_t index = y0 * 12 + (m0 - 1) + 1;  // the first month that starts after lo
        index = (index + months - 1) / months * months;
        for (;; index += months) {
            int64_t y = index / 12;
            unsigned m = static_cast<unsigned>(index % 12) + 1;
            int64_t t = nubo::logread::days_from_civil(y, m, 1) * 86400;
            if (t > hi) break;
            if (t < lo) continue;
            if (months >= 12)
                std::snprintf(text, sizeof text, "%04lld", static_cast<long long>(y));
            else
                std::snprintf(text, sizeof text, "%04lld-%02u", static_cast<long long>(y), m);
            ticks.push_back({t, text});
            if (ticks.size() > 7) break;
        }
        if (ticks.size() <= 7) return ticks;
    }
    return ticks;
}

// A round range around [lo, hi] with its ticks.
void value_axis(double lo, double hi, double& from, double& to, double& step) {
    if (!(hi > lo)) {
        double pad = std::max(1.0, std::fabs(lo) * 0.1);
        lo -= pad;
        hi += pad;
    }
    double raw = (hi - lo) / 4;
    double magnitude = std::pow(10, std::floor(std::log10(raw)));
    step = magnitude;
    for (double f : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        step = f * magnitude;
        if (step >= raw) break;
    }
    from = std::floor(lo / step) * step;
    to = std::ceil(hi / step) * step;
}

}  // namespace

bool plot_command(const Pass& pass, const std::vector<std::string>& wanted, Output& out,
                  std::vector<std::string>& notes) {
    std::vector<Panel> panels;
    std::unordered_map<std::string, size_t> index;
    for (const std::string& l : wanted) {
        if (index.count(l)) continue;
        index.emplace(l, panels.size());
        panels.emplace_back();
        panels.back().label = l;
    }
    const bool all = wanted.empty();
    std::map<int, uint64_t> calls;
    std::vector<size_t> seen;  // panels already given a value by the current report
    // Reports of one log list their labels in the same order: the label last seen at each
    // place and its panel (kNoPanel for none yet) save looking the label up.
    constexpr size_t kNoPanel = SIZE_MAX;
    std::vector<std::pair<std::string, size_t>> at;
    int last_port = -1;
    uint64_t* last_calls = nullptr;
    pass(
        [&](const Report& r) {
            if (r.port != last_port || !last_calls) {
                last_calls = &calls[r.port];
                last_port = r.port;
            }
            uint64_t call = (*last_calls)++;
            seen.clear();
            if (at.size() < r.fields.size()) at.resize(r.fields.size(), {std::string(), kNoPanel});
            for (size_t k = 0; k < r.fields.size(); ++k) {
                const auto& f = r.fields[k];
                auto& [label, panel] = at[k];
                if (label == f.label && panel == kNoPanel) {
                    // Not drawn so far: a label not asked for, or one without numbers yet.
                    if (!all || !number_of(f.value)) continue;
                }
                if (label != f.label || panel == kNoPanel) {
                    auto it = index.find(f.label);
                    if (it == index.end()) {
                        label = f.label;
                        panel = kNoPanel;
                        if (!all || index.size() >= kMaxColumns || !number_of(f.value)) continue;
                        it = index.emplace(f.label, panels.size()).first;
                        panels.emplace_back();
                        panels.back().label = f.label;
                    }
                    label = f.label;
                    panel = it->second;
                }
                if (std::find(seen.begin(), seen.end(), panel) != seen.end()) continue;
                seen.push_back(panel);
                panels[panel].add(r.port, call, r, f.value);
            }
        },
        true);

    std::vector<const Panel*> drawn;
    for (const Panel& p : panels) {
        if (p.points > 0)
            drawn.push_back(&p);
        else
            notes.push_back("label \"" + p.label + "\" has no numbers in the selected reports");
    }
    if (drawn.empty()) return false;

    int64_t t0 = INT64_MAX, t1 = INT64_MIN;
    std::string first, last;
    std::map<int, size_t> colour;  // port -> colour index, in port order (no footer last)
    for (const Panel* p : drawn)
        for (const auto& [port, points] : p->ports) {
            colour.emplace(port, 0);
            for (const Point& pt : points) {
                if (pt.t < t0) {
                    t0 = pt.t;
                    first = iso_time(pt.t);
                }
                if (pt.t > t1) {
                    t1 = pt.t;
                    last = iso_time(pt.t);
                }
            }
        }
    {
        size_t i = 0;
        for (auto& [port, c] : colour)
            if (port != 0) c = i++ % 8;
        if (colour.count(0)) colour[0] = i % 8;
    }
    int64_t x0 = t0, x1 = t1;
    if (x1 == x0) {
        x0 -= 1800;
        x1 += 1800;
    }
    const double plot_width = kWidth - kLeft - kRight;
    auto x_of = [&](int64_t t) {
        return kLeft + static_cast<double>(t - x0) / static_cast<double>(x1 - x0) * plot_width;
    };
    const double height = kTop + drawn.size() * (kPanelHeight + kPanelGap);
    std::vector<Tick> ticks = time_ticks(x0, x1);

    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
         num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
         "\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"12\">\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    s += "<text x=\"" + num(kLeft) + "\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" +
         "Connection reports, " + first + (t1 > t0 ? " to " + last : "") + "</text>\n";
    out.put(s);
    s.clear();

    // Legend: one entry per port.
    double lx = kLeft;
    s += "<g class=\"legend\">\n";
    std::vector<int> order;
    for (const auto& [port, c] : colour)
        if (port != 0) order.push_back(port);
    if (colour.count(0)) order.push_back(0);
    for (int port : order) {
        const size_t c = colour[port];
        std::string name = port ? "Port " + std::to_string(port) : "No footer (port unknown)";
        s += "<line x1=\"" + num(lx) + "\" y1=\"44\" x2=\"" + num(lx + 24) +
             "\" y2=\"44\" stroke=\"" + kColours[c] + "\" stroke-width=\"2\"/>";
        s += "<text class=\"legend-entry\" data-port=\"" + std::to_string(port) + "\" x=\"" +
             num(lx + 30) + "\" y=\"48\">" + xml_text(name) + "</text>\n";
        lx += 40 + 8 * name.size();
    }
    s += "</g>\n";
    out.put(s);

    for (size_t i = 0; i < drawn.size(); ++i) {
        const Panel& p = *drawn[i];
        const double top = kTop + i * (kPanelHeight + kPanelGap) + 20;
        const double bottom = top + kPanelHeight;
        double lo = INFINITY, hi = -INFINITY;
        for (const auto& [port, points] : p.ports)
            for (const Point& pt : points) {
                lo = std::min(lo, pt.v);
                hi = std::max(hi, pt.v);
            }
        double y0, y1, step;
        value_axis(lo, hi, y0, y1, step);
        auto y_of = [&](double v) { return bottom - (v - y0) / (y1 - y0) * kPanelHeight; };
        const std::string unit = p.unit_mixed ? "" : p.unit;

        s.clear();
        s += "<g class=\"panel\" data-label=\"" + xml_text(p.label) + "\" data-unit=\"" +
             xml_text(unit) + "\" data-ymin=\"" + value_text(y0) + "\" data-ymax=\"" +
             value_text(y1) + "\" data-tmin=\"" + std::to_string(x0) + "\" data-tmax=\"" +
             std::to_string(x1) + "\" data-top=\"" + num(top) + "\" data-bottom=\"" + num(bottom) +
             "\" data-left=\"" + num(kLeft) + "\" data-right=\"" + num(kLeft + plot_width) +
             "\">\n";
        s += "<text class=\"title\" x=\"" + num(kLeft) + "\" y=\"" + num(top - 8) +
             "\" font-weight=\"bold\">" + xml_text(p.label) + "</text>\n";
        if (!unit.empty())
            s += "<text class=\"unit\" transform=\"translate(18 " + num((top + bottom) / 2) +
                 ") rotate(-90)\" text-anchor=\"middle\">" + xml_text(unit) + "</text>\n";
        s += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(top) + "\" width=\"" + num(plot_width) +
             "\" height=\"" + num(kPanelHeight) + "\" fill=\"#fafafa\" stroke=\"#888888\"/>\n";
        for (double v = y0; v <= y1 + step / 1000; v += step) {
            double y = y_of(v);
            s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(y) + "\" x2=\"" +
                 num(kLeft + plot_width) + "\" y2=\"" + num(y) +
                 "\" stroke=\"#dddddd\"/><text class=\"ytick\" x=\"" + num(kLeft - 6) + "\" y=\"" +
                 num(y + 4) + "\" text-anchor=\"end\">" +
                 value_text(std::fabs(v) < step / 1e6 ? 0 : v) + "</text>\n";
        }
        for (const Tick& t : ticks) {
            double x = x_of(t.t);
            s += "<line x1=\"" + num(x) + "\" y1=\"" + num(top) + "\" x2=\"" + num(x) + "\" y2=\"" +
                 num(bottom) + "\" stroke=\"#dddddd\"/><text class=\"xtick\" x=\"" + num(x) +
                 "\" y=\"" + num(bottom + 16) + "\" text-anchor=\"middle\">" + xml_text(t.text) +
                 "</text>\n";
        }
        out.put(s);

        for (const auto& [port, points] : p.ports) {
            const char* c = kColours[colour[port]];
            s.clear();
            s += "<path class=\"series\" data-port=\"" + std::to_string(port) +
                 "\" data-points=\"" + std::to_string(points.size()) +
                 "\" fill=\"none\" stroke=\"" + c + "\" stroke-width=\"1.5\" d=\"";
            auto put_point = [&](const char* command, const Point& pt) {
                s += command;
                put_num(s, x_of(pt.t));
                s += ' ';
                put_num(s, y_of(pt.v));
                if (s.size() > 64 * 1024) {
                    out.put(s);
                    s.clear();
                }
            };
            const size_t n = points.size();
            for (size_t k = 0; k < n;) {
                // A call without a number breaks the line: [k, end) is one unbroken run.
                size_t end = k + 1;
                while (end < n && points[end].call == points[end - 1].call + 1) ++end;
                put_point(k ? " M" : "M", points[k]);
                if (n <= kMaxMarkers) {
                    for (size_t j = k + 1; j < end; ++j) put_point(" L", points[j]);
                } else {
                    // More calls than the panel has pixels: of the calls that fall into one
                    // half-pixel column, the first, the lowest, the highest and the last
                    // draw the same line as all of them.
                    for (size_t g = k + 1; g < end;) {
                        const double column = std::floor(x_of(points[g].t) * 2);
                        size_t h = g, low = g, high = g;
                        for (; h < end && std::floor(x_of(points[h].t) * 2) == column; ++h) {
                            if (points[h].v < points[low].v) low = h;
                            if (points[h].v > points[high].v) high = h;
                        }
                        size_t keep[4] = {g, std::min(low, high), std::max(low, high), h - 1};
                        for (int i = 0; i < 4; ++i)
                            if (i == 0 || keep[i] != keep[i - 1]) put_point(" L", points[keep[i]]);
                        g = h;
                    }
                }
                k = end;
            }
            s += "\"/>\n";
            if (points.size() <= kMaxMarkers) {
                for (const Point& pt : points)
                    s += "<circle class=\"point\" data-port=\"" + std::to_string(port) +
                         "\" data-time=\"" + iso_time(pt.t) + "\" data-value=\"" +
                         value_text(pt.v) + "\" cx=\"" + num(x_of(pt.t)) + "\" cy=\"" +
                         num(y_of(pt.v)) + "\" r=\"2.5\" fill=\"" + c + "\"/>\n";
            }
            out.put(s);
        }
        out.put("</g>\n");
    }
    out.put("</svg>\n");
    return true;
}

}  // namespace nubolog
