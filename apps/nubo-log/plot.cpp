// SPDX-License-Identifier: MIT
//
// The chart is thinned as it is read, whatever the order of the times: the time axis is
// cut into at most kBuckets buckets of a power-of-two number of seconds (each under a
// pixel wide; doubled, merging pairs, whenever a report falls outside them), and each
// series keeps, per bucket, its first, last, lowest and highest point. The line through
// those draws the same picture as the line through every call, and memory and the SVG's
// size depend on the chart's width, not on the log.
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
#include "value_scan.h"

namespace nubolog {

using nubo::logread::Report;

namespace {

constexpr size_t kBuckets = 2048;  // a power of two
constexpr size_t kMaxPanels = 6;   // without --label
// A line is broken where more than this many calls of its port had no number, or where
// more than this many reports of other ports (per other port) came between two points
// (per call of the port at either end, for buckets that hold many calls).
constexpr uint64_t kFewCalls = 3;

constexpr double kWidth = 960, kLeft = 80, kRight = 30, kTop = 70, kPanelHeight = 140,
                 kPanelGap = 60, kInset = 6;
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                "#9467bd", "#8c564b", "#e377c2", "#17becf"};
const char* const kDashes[] = {"", "7 3", "2 2", "8 3 2 3", "4 2", "1 3", "10 4", "6 2 2 2"};
const char* const kNoPortColour = "#555555";

struct Pt {
    int64_t t;
    double v;
};

bool by_time(const Pt& a, const Pt& b) {
    return a.t != b.t ? a.t < b.t : a.v < b.v;
}
bool by_value(const Pt& a, const Pt& b) {
    return a.v != b.v ? a.v < b.v : a.t < b.t;
}

// What one series keeps of one bucket. Ties are broken by the other coordinate, so that
// what is kept depends on the points alone, not on the order they came in.
struct Bucket {
    Pt first, last, lo, hi;
    uint32_t n = 0;

    void add(const Pt& p) {
        if (n++ == 0) {
            first = last = lo = hi = p;
            return;
        }
        if (by_time(p, first)) first = p;
        if (by_time(last, p)) last = p;
        if (by_value(p, lo)) lo = p;
        if (by_value(hi, p)) hi = p;
    }
    void merge(const Bucket& b) {
        if (b.n == 0) return;
        if (n == 0) {
            *this = b;
            return;
        }
        if (by_time(b.first, first)) first = b.first;
        if (by_time(last, b.last)) last = b.last;
        if (by_value(b.lo, lo)) lo = b.lo;
        if (by_value(hi, b.hi)) hi = b.hi;
        n += b.n;
    }
    // The kept points in time order, each once.
    size_t points(Pt out[4]) const {
        Pt all[4] = {first, lo, hi, last};
        std::sort(all, all + 4, by_time);
        size_t k = 0;
        for (const Pt& p : all)
            if (k == 0 || p.t != out[k - 1].t || p.v != out[k - 1].v) out[k++] = p;
        return k;
    }
};

// The buckets' place on the time axis: bucket id t >> shift, ids lo..hi in use, kept in a
// ring of kBuckets slots (id & (kBuckets - 1)).
struct Grid {
    int shift = 0;
    int64_t lo = 0, hi = -1;
    int64_t t0 = 0, t1 = 0;  // first and last time seen

    bool empty() const { return hi < lo; }
    static size_t slot(int64_t id) { return static_cast<size_t>(id) & (kBuckets - 1); }
    // How many doublings make room for time t (0 when it fits).
    int doublings(int64_t t) const {
        int64_t id = t >> shift;
        int64_t l = std::min(lo, id), h = std::max(hi, id);
        int d = 0;
        while ((h >> d) - (l >> d) >= static_cast<int64_t>(kBuckets)) ++d;
        return d;
    }
    // Rebuilds a ring of buckets for `d` more doublings.
    template <typename T, typename Merge>
    void rescale(std::vector<T>& ring, int d, Merge merge) const {
        if (ring.empty()) return;
        std::vector<T> fresh(kBuckets);
        for (int64_t id = lo; id <= hi; ++id) merge(fresh[slot(id >> d)], ring[slot(id)]);
        ring.swap(fresh);
    }
};

struct Series {
    int port;
    uint64_t points = 0;
    std::vector<Bucket> buckets;
};

// One number of a label's values (the only one, or either of a pair), per port.
struct Numbers {
    uint64_t points = 0;
    double lo = 0, hi = 0;
    bool integers = true;
    std::vector<Series> series;
    size_t last_series = 0;

    Series& of_port(int port) {
        if (last_series < series.size() && series[last_series].port == port)
            return series[last_series];
        for (last_series = 0; last_series < series.size(); ++last_series)
            if (series[last_series].port == port) return series[last_series];
        series.push_back(Series{port, 0, std::vector<Bucket>(kBuckets)});
        return series.back();
    }
};

// A chosen label: its column type (as csv's, from every report read) and its numbers in
// the selected reports. A pair draws two panels.
struct Panel {
    std::string label;
    uint64_t report = UINT64_MAX;  // the last report that gave it a value
    ColumnType type;
    Numbers part[2];
};

struct PortCalls {
    int port;
    std::vector<uint64_t> calls;  // per bucket slot
};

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
    // Days in steps of 3 and 5 too, so that a fortnight or a month gets more than two ticks.
    static const int64_t kSteps[] = {60,        300,       900,       1800,      3600,
                                     3 * 3600,  6 * 3600,  12 * 3600, 86400,     2 * 86400,
                                     3 * 86400, 5 * 86400, 7 * 86400, 14 * 86400};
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

// The value axis: the view runs a little past the lowest and highest number, so that no
// point touches the frame; ticks at round steps inside it, whole steps for whole numbers.
struct Axis {
    double from, to, step;
};

Axis value_axis(double lo, double hi, bool integers) {
    double margin = hi > lo ? (hi - lo) * 0.06 : std::max(1.0, std::fabs(lo) * 0.1);
    Axis a{lo - margin, hi + margin, 1};
    double raw = (hi > lo ? hi - lo : a.to - a.from) / 5;
    double magnitude = std::pow(10, std::floor(std::log10(raw)));
    for (double f : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        a.step = f * magnitude;
        if (integers && a.step != std::floor(a.step)) continue;
        if (a.step >= raw) break;
    }
    if (integers) a.step = std::max(a.step, 1.0);
    return a;
}

// A tick's text: 1.5k, 2M, 0.25, -30.
std::string tick_text(double v) {
    char text[32];
    double a = std::fabs(v);
    if (a >= 1e6)
        std::snprintf(text, sizeof text, "%.6gM", v / 1e6);
    else if (a >= 1e4)
        std::snprintf(text, sizeof text, "%.6gk", v / 1e3);
    else
        std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

struct Style {
    const char* colour;
    const char* dash;
};

std::string stroke(const Style& s) {
    std::string out = std::string("stroke=\"") + s.colour + "\"";
    if (*s.dash) out += std::string(" stroke-dasharray=\"") + s.dash + "\"";
    return out;
}

class Chart {
  public:
    explicit Chart(const std::vector<std::string>& labels) : total_(kBuckets) {
        for (const std::string& l : labels) {
            if (index_.count(l)) continue;
            index_.emplace(l, static_cast<uint32_t>(panels_.size()));
            panels_.emplace_back();
            panels_.back().label = l;
        }
    }

    // Every report read types the labels; the selected ones are drawn.
    void add(const Report& r, bool selected) {
        ++reports_;
        if (selected) {
            make_room(r.seconds);
            const size_t slot = Grid::slot(r.seconds >> grid_.shift);
            ++total_[slot];
            ++port_calls(r.port).calls[slot];
        }
        for (size_t k = 0; k < r.fields.size(); ++k) {
            const auto& f = r.fields[k];
            const uint32_t id = find(k, std::string_view(f.label));
            if (id == kNone || panels_[id].report == reports_) continue;
            Panel& p = panels_[id];
            // A label given twice in one report counts once, with its first value.
            p.report = reports_;
            const std::string_view value(f.value);
            if (!p.type.open() || no_value(value)) continue;
            const bool measured = read_measure(value, measure_);
            p.type.add(measured ? &measure_ : nullptr);
            if (!measured || !selected || !p.type.numeric()) continue;
            for (int part = 0; part < measure_.count(); ++part)
                add_number(p.part[part], r.port, Pt{r.seconds, measure_.value(part)});
        }
    }

    bool draw(Output& out, std::vector<std::string>& notes, bool chosen);

  private:
    static constexpr uint32_t kNone = UINT32_MAX;

    // The panel of the label at place `k` of a report, or kNone.
    uint32_t find(size_t k, std::string_view label) {
        // Reports of one log list their labels in the same order.
        if (k < at_.size() && same_text(at_[k].first, label)) return at_[k].second;
        uint32_t id = kNone;
        if (auto it = index_.find(std::string(label)); it != index_.end()) id = it->second;
        if (k >= at_.size()) at_.resize(k + 1, {std::string(), kNone});
        at_[k] = {std::string(label), id};
        return id;
    }

    void add_number(Numbers& n, int port, const Pt& pt) {
        if (n.points == 0) {
            n.lo = n.hi = pt.v;
        } else {
            n.lo = std::min(n.lo, pt.v);
            n.hi = std::max(n.hi, pt.v);
        }
        n.integers = n.integers && pt.v == std::floor(pt.v);
        ++n.points;
        Series& s = n.of_port(port);
        ++s.points;
        s.buckets[Grid::slot(pt.t >> grid_.shift)].add(pt);
    }

    void make_room(int64_t t) {
        if (grid_.empty()) {
            grid_.lo = grid_.hi = t;
            grid_.t0 = grid_.t1 = t;
            return;
        }
        grid_.t0 = std::min(grid_.t0, t);
        grid_.t1 = std::max(grid_.t1, t);
        if (int d = grid_.doublings(t); d > 0) {
            auto add_count = [](uint64_t& into, uint64_t n) { into += n; };
            grid_.rescale(total_, d, add_count);
            for (PortCalls& p : ports_) grid_.rescale(p.calls, d, add_count);
            for (Panel& p : panels_)
                for (Numbers& n : p.part)
                    for (Series& s : n.series)
                        grid_.rescale(s.buckets, d,
                                      [](Bucket& into, const Bucket& b) { into.merge(b); });
            grid_.shift += d;
            grid_.lo >>= d;
            grid_.hi >>= d;
        }
        grid_.lo = std::min(grid_.lo, t >> grid_.shift);
        grid_.hi = std::max(grid_.hi, t >> grid_.shift);
    }

    PortCalls& port_calls(int port) {
        if (last_port_ < ports_.size() && ports_[last_port_].port == port)
            return ports_[last_port_];
        for (last_port_ = 0; last_port_ < ports_.size(); ++last_port_)
            if (ports_[last_port_].port == port) return ports_[last_port_];
        ports_.push_back(PortCalls{port, std::vector<uint64_t>(kBuckets)});
        return ports_.back();
    }

    const std::vector<uint64_t>& calls_of(int port) const {
        for (const PortCalls& p : ports_)
            if (p.port == port) return p.calls;
        return total_;  // not reached: every series' port has reports
    }

    void draw_series(const Series& s, const Style& style, double top, const Axis& axis,
                     Output& out) const;
    // A panel drawn: one number of a chosen label, its title and unit.
    struct Drawn {
        const Numbers* numbers;
        std::string title, unit;
    };
    void draw_panel(const Drawn& p, double top, const std::vector<struct Tick>& ticks,
                    const std::map<int, Style>& styles, Output& out) const;
    double x_of(int64_t t) const {
        return kLeft + kInset +
               static_cast<double>(t - x0_) / static_cast<double>(x1_ - x0_) *
                   (kWidth - kLeft - kRight - 2 * kInset);
    }

    std::vector<Panel> panels_;  // in order of preference
    Measure measure_;
    std::unordered_map<std::string, uint32_t> index_;
    std::vector<std::pair<std::string, uint32_t>> at_;
    Grid grid_;
    std::vector<uint64_t> total_;  // reports per bucket slot
    std::vector<PortCalls> ports_;
    size_t last_port_ = 0;
    uint64_t reports_ = 0;
    int64_t x0_ = 0, x1_ = 1;
    bool markers_ = true;  // every call drawn as a point too
};

void Chart::draw_series(const Series& s, const Style& style, double top, const Axis& axis,
                        Output& out) const {
    const double bottom = top + kPanelHeight;
    auto y_of = [&](double v) {
        return bottom - (v - axis.from) / (axis.to - axis.from) * kPanelHeight;
    };
    const std::vector<uint64_t>& own = calls_of(s.port);
    // Other ports' reports between two points break the line only when they are many more
    // than the other ports make per call of this one, so that a port among a busy one is
    // drawn as a line while a port's line never runs across another port's run of calls.
    uint64_t own_total = 0, all_total = 0;
    for (int64_t id = grid_.lo; id <= grid_.hi; ++id) {
        own_total += own[Grid::slot(id)];
        all_total += total_[Grid::slot(id)];
    }
    const double other_limit =
        kFewCalls * std::max(1.0, static_cast<double>(all_total - own_total) /
                                      static_cast<double>(std::max<uint64_t>(1, own_total)));
    const bool line = s.port != 0;
    const bool markers = !line || markers_;
    std::string d, dots;
    uint64_t missing = 0, others = 0;
    uint64_t before = 0;  // the port's calls in the bucket of the last point
    bool started = false;
    for (int64_t id = grid_.lo; id <= grid_.hi; ++id) {
        const size_t slot = Grid::slot(id);
        const Bucket& b = s.buckets[slot];
        if (b.n == 0) {
            missing += own[slot];
            others += total_[slot] - own[slot];
            continue;
        }
        Pt pts[4];
        const size_t n = b.points(pts);
        // The gap is weighed against the calls at its two ends, so that a chart whose
        // buckets hold many calls each (or a log of joined copies) breaks where one with
        // a call per bucket would.
        const double ends = std::max(1.0, static_cast<double>(before + own[slot]) / 2);
        const bool join = started && static_cast<double>(missing) <= kFewCalls * ends &&
                          static_cast<double>(others) <= other_limit * ends;
        before = own[slot];
        for (size_t k = 0; k < n; ++k) {
            const double x = x_of(pts[k].t), y = y_of(pts[k].v);
            if (line) {
                d += d.empty() ? "M" : (join || k > 0) ? " L" : " M";
                put_num(d, x);
                d += ' ';
                put_num(d, y);
            }
            if (markers) {
                dots += "<circle class=\"point\" data-port=\"" + std::to_string(s.port) +
                        "\" data-time=\"" + iso_time(pts[k].t) + "\" data-value=\"" +
                        value_text(pts[k].v) + "\" cx=\"" + num(x) + "\" cy=\"" + num(y) +
                        "\" r=\"2.5\" fill=\"" + style.colour + "\"/>\n";
            }
        }
        started = true;
        missing = others = 0;
    }
    if (line)
        out.put(
            "<path class=\"series\" data-port=\"" + std::to_string(s.port) + "\" data-points=\"" +
            std::to_string(s.points) + "\" fill=\"none\" " + stroke(style) +
            (markers_ ? " stroke-width=\"1.4\"" : " stroke-width=\"0.9\" stroke-opacity=\"0.8\"") +
            " stroke-linejoin=\"round\" d=\"" + d + "\"/>\n");
    out.put(dots);
}

void Chart::draw_panel(const Drawn& p, double top, const std::vector<Tick>& ticks,
                       const std::map<int, Style>& styles, Output& out) const {
    const double bottom = top + kPanelHeight;
    const double left = kLeft, right = kWidth - kRight;
    const Numbers& n = *p.numbers;
    const Axis axis = value_axis(n.lo, n.hi, n.integers);
    auto y_of = [&](double v) {
        return bottom - (v - axis.from) / (axis.to - axis.from) * kPanelHeight;
    };
    const std::string& unit = p.unit;
    std::string s;
    s += "<g class=\"panel\" data-label=\"" + xml_text(p.title) + "\" data-unit=\"" +
         xml_text(unit) + "\" data-ymin=\"" + value_text(axis.from) + "\" data-ymax=\"" +
         value_text(axis.to) + "\" data-tmin=\"" + std::to_string(grid_.t0) + "\" data-tmax=\"" +
         std::to_string(grid_.t1) + "\" data-top=\"" + num(top) + "\" data-bottom=\"" +
         num(bottom) + "\" data-left=\"" + num(left) + "\" data-right=\"" + num(right) + "\">\n";
    s += "<text class=\"title\" x=\"" + num(left) + "\" y=\"" + num(top - 8) +
         "\" font-weight=\"bold\">" + xml_text(p.title) + "</text>\n";
    if (!unit.empty())
        s += "<text class=\"unit\" transform=\"translate(18 " + num((top + bottom) / 2) +
             ") rotate(-90)\" text-anchor=\"middle\">" + xml_text(unit) + "</text>\n";
    s += "<rect x=\"" + num(left) + "\" y=\"" + num(top) + "\" width=\"" + num(right - left) +
         "\" height=\"" + num(kPanelHeight) + "\" fill=\"#fafafa\" stroke=\"#888888\"/>\n";
    for (double k = std::ceil(axis.from / axis.step); k * axis.step <= axis.to; ++k) {
        const double v = k * axis.step;
        const double y = y_of(v);
        s += "<line x1=\"" + num(left) + "\" y1=\"" + num(y) + "\" x2=\"" + num(right) +
             "\" y2=\"" + num(y) + "\" stroke=\"#dddddd\"/><text class=\"ytick\" x=\"" +
             num(left - 6) + "\" y=\"" + num(y + 4) + "\" text-anchor=\"end\">" +
             tick_text(std::fabs(v) < axis.step / 1e6 ? 0 : v) + "</text>\n";
    }
    for (const Tick& t : ticks) {
        const double x = x_of(t.t);
        s += "<line x1=\"" + num(x) + "\" y1=\"" + num(top) + "\" x2=\"" + num(x) + "\" y2=\"" +
             num(bottom) + "\" stroke=\"#dddddd\"/><text class=\"xtick\" x=\"" + num(x) +
             "\" y=\"" + num(bottom + 16) + "\" text-anchor=\"middle\">" + xml_text(t.text) +
             "</text>\n";
    }
    out.put(s);
    // Ports in the legend's order, so that the lines lie the same way in every panel.
    for (const auto& [port, style] : styles)
        for (const Series& series : n.series)
            if (series.port == port && series.points > 0)
                draw_series(series, style, top, axis, out);
    out.put("</g>\n");
}

bool Chart::draw(Output& out, std::vector<std::string>& notes, bool chosen) {
    std::vector<Drawn> drawn;
    for (const Panel& p : panels_) {
        const int parts = p.type.kind() == ColumnType::Kind::pair ? 2 : 1;
        const std::vector<std::string> titles = column_names(p.label, p.type, false);
        bool any = false;
        for (int k = 0; k < parts && p.type.numeric(); ++k) {
            if (p.part[k].points == 0) continue;
            drawn.push_back(Drawn{&p.part[k], titles[k], p.type.unit()});
            any = true;
        }
        if (!any && chosen)
            notes.push_back("label \"" + p.label + "\" has no numbers in the selected reports");
    }
    if (drawn.empty()) return false;

    // One colour and one dash pattern per port, in port order; the reports without a
    // footer last, as points only.
    std::map<int, Style> styles;
    for (const Drawn& p : drawn)
        for (const Series& s : p.numbers->series)
            if (s.points > 0) styles.emplace(s.port, Style{});
    std::vector<int> order;
    for (auto& [port, style] : styles)
        if (port != 0) {
            style = Style{kColours[order.size() % 8], kDashes[order.size() % 8]};
            order.push_back(port);
        }
    if (styles.count(0)) {
        styles[0] = Style{kNoPortColour, ""};
        order.push_back(0);
    }
    uint64_t most = 0;
    for (const Drawn& p : drawn)
        for (const Series& s : p.numbers->series) most = std::max(most, s.points);
    markers_ = most <= kMaxMarkers;

    x0_ = grid_.t0;
    x1_ = grid_.t1;
    if (x1_ == x0_) {
        x0_ -= 1800;
        x1_ += 1800;
    }
    const double height = kTop + drawn.size() * (kPanelHeight + kPanelGap);
    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
         num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
         "\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"12\">\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    s += "<text x=\"" + num(kLeft) + "\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" +
         "Connection reports, " + iso_time(grid_.t0) +
         (grid_.t1 > grid_.t0 ? " to " + iso_time(grid_.t1) : "") + "</text>\n";
    double lx = kLeft;
    s += "<g class=\"legend\">\n";
    for (int port : order) {
        const Style& st = styles[port];
        std::string name = port ? "Port " + std::to_string(port) : "No footer (port unknown)";
        if (port != 0)
            s += "<line x1=\"" + num(lx) + "\" y1=\"44\" x2=\"" + num(lx + 24) + "\" y2=\"44\" " +
                 stroke(st) + " stroke-width=\"2\"/>";
        else
            s += "<circle cx=\"" + num(lx + 12) + "\" cy=\"44\" r=\"3\" fill=\"" + st.colour +
                 "\"/>";
        s += "<text class=\"legend-entry\" data-port=\"" + std::to_string(port) + "\" x=\"" +
             num(lx + 30) + "\" y=\"48\">" + xml_text(name) + "</text>\n";
        lx += 40 + 8 * name.size();
    }
    s += "</g>\n";
    out.put(s);
    const std::vector<Tick> ticks = time_ticks(x0_, x1_);
    for (size_t i = 0; i < drawn.size(); ++i)
        draw_panel(drawn[i], kTop + i * (kPanelHeight + kPanelGap) + 20, ticks, styles, out);
    out.put("</svg>\n");
    return true;
}

// The labels drawn without --label: the first kMaxPanels whose column type is numeric and
// that have a number in a selected report, in the order of `order` and then of the log.
// One pass over the logs, for the types.
std::vector<std::string> default_labels(const Pass& pass, const std::vector<std::string>& order) {
    struct Label {
        std::string name;
        ColumnType type;
        bool number = false;  // in a selected report
        uint64_t report = 0;  // the last report that had it
    };
    uint64_t reports = 0;
    Measure measure;
    std::vector<Label> labels;
    std::unordered_map<std::string, uint32_t> index;
    std::vector<std::pair<std::string, uint32_t>> at;  // the label last seen at a place
    constexpr uint32_t kNone = UINT32_MAX;
    pass(
        [&](const Report& r, bool selected) {
            ++reports;
            for (size_t k = 0; k < r.fields.size(); ++k) {
                const auto& f = r.fields[k];
                const std::string_view name(f.label);
                uint32_t id;
                if (k < at.size() && same_text(at[k].first, name)) {
                    id = at[k].second;
                } else {
                    auto it = index.find(std::string(name));
                    if (it != index.end()) {
                        id = it->second;
                    } else if (labels.size() < kMaxColumns) {
                        id = static_cast<uint32_t>(labels.size());
                        labels.push_back(Label{std::string(name), {}});
                        index.emplace(std::string(name), id);
                    } else {
                        id = kNone;
                    }
                    if (k >= at.size()) at.resize(k + 1, {std::string(), kNone});
                    at[k] = {std::string(name), id};
                }
                if (id == kNone) continue;
                Label& l = labels[id];
                // A label given twice in one report counts once, with its first value.
                if (l.report == reports) continue;
                l.report = reports;
                const std::string_view value(f.value);
                if (!l.type.open() || no_value(value)) continue;
                const bool measured = read_measure(value, measure);
                l.type.add(measured ? &measure : nullptr);
                l.number = l.number || (measured && selected);
            }
        },
        true);
    std::vector<std::string> chosen;
    auto take = [&](const Label& l) {
        if (chosen.size() < kMaxPanels && l.type.numeric() && l.number &&
            std::find(chosen.begin(), chosen.end(), l.name) == chosen.end())
            chosen.push_back(l.name);
    };
    for (const std::string& name : order)
        if (auto it = index.find(name); it != index.end()) take(labels[it->second]);
    for (const Label& l : labels) take(l);
    return chosen;
}

}  // namespace

bool plot_command(const Pass& pass, const std::vector<std::string>& wanted, Output& out,
                  std::vector<std::string>& notes, const std::vector<std::string>& order) {
    const bool chosen = !wanted.empty();
    Chart chart(chosen ? wanted : default_labels(pass, order));
    pass([&](const Report& r, bool selected) { chart.add(r, selected); }, true);
    return chart.draw(out, notes, chosen);
}

}  // namespace nubolog
