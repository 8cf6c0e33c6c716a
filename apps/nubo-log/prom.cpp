// SPDX-License-Identifier: MIT
// The newest complete report of each port in the text format that Prometheus scrapes, for
// node_exporter's textfile collector.
#include <charconv>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "newest.h"

namespace nubolog {

namespace {

// A name in snake case: ASCII letters and digits kept (letters in lower case), every run
// of anything else one underscore between them.
std::string snake(std::string_view text) {
    std::string out;
    bool gap = false;
    for (char c : text) {
        bool upper = c >= 'A' && c <= 'Z';
        if (!(upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += '_';
        gap = false;
        out += upper ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// A label value in the exposition format's quotes.
void quoted(std::string_view text, std::string& out) {
    out += '"';
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    out += '"';
}

// The text of a HELP line.
std::string help_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// A name not taken yet: `base` + `suffix`, else with _2, _3 ... before the suffix.
std::string unique(const std::string& base, const std::string& suffix,
                   std::set<std::string>& used) {
    std::string name = base + suffix;
    for (int k = 2; used.count(name); ++k) name = base + "_" + std::to_string(k) + suffix;
    used.insert(name);
    return name;
}

// How a unit is named and scaled: the base units of Prometheus where the modem's unit is
// one of them or a multiple of one, a suffix of its own otherwise, none for a count.
struct Unit {
    std::string suffix;  // "_dbm", "_seconds", "" for none
    bool milli = false;  // the modem's number is a thousandth of the base unit
};

Unit unit_of_family(const std::string& unit) {
    if (unit.empty()) return {};
    if (unit == "s") return {"_seconds"};
    if (unit == "ms") return {"_seconds", true};
    if (unit == "%") return {"_percent"};
    return {"_" + snake(unit)};
}

struct Family {
    std::string name;
    const std::string* label;
    const ColumnType* type;
    Unit unit;
    std::string parts[2];  // a pair's direction values
};

Family family_of(const Newest::Label& l, std::set<std::string>& used) {
    Family f{"", &l.name, &l.type, unit_of_family(l.type.unit()), {}};
    std::string label = l.name;
    if (l.type.kind() == ColumnType::Kind::pair) {
        // "Connect Rate (Tx/Rx)": the parts name the directions, the rest the family.
        size_t open = l.name.rfind('(');
        size_t slash = open == std::string::npos ? std::string::npos : l.name.find('/', open);
        if (!l.name.empty() && l.name.back() == ')' && open != std::string::npos &&
            slash != std::string::npos && slash > open + 1 && slash + 2 < l.name.size()) {
            f.parts[0] = snake(l.name.substr(open + 1, slash - open - 1));
            f.parts[1] = snake(l.name.substr(slash + 1, l.name.size() - slash - 2));
            label = l.name.substr(0, open);
        }
        if (f.parts[0].empty() || f.parts[1].empty() || f.parts[0] == f.parts[1]) {
            f.parts[0] = "1";
            f.parts[1] = "2";
            label = l.name;
        }
    }
    std::string base = snake(label);
    // A label that ends in its unit ("Call Duration (s)") names it once.
    std::string own = snake(l.type.unit());
    if (!own.empty() && ends_with(base, "_" + own)) base.resize(base.size() - own.size() - 1);
    if (!f.unit.suffix.empty() && ends_with(base, f.unit.suffix))
        base.resize(base.size() - f.unit.suffix.size());
    f.name = unique("nubo_" + (base.empty() ? std::string("value") : base), f.unit.suffix, used);
    return f;
}

// Number `i` of a measurement in the family's base unit.
void put_number(const Measure& m, int i, const Unit& unit, std::string& out) {
    if (m.shape == Measure::Shape::clock) {
        put_whole(m.seconds, out);
    } else if (unit.milli) {
        char text[64];
        auto r = std::to_chars(text, text + sizeof text, m.value(i) / 1000);
        out.append(text, r.ptr);
    } else {
        m.put(i, out);
    }
}

}  // namespace

bool prom_command(const Pass& pass, Output& out) {
    Newest n = newest_reports(pass);
    std::set<std::string> used = {"nubo_report_time_seconds", "nubo_report_info"};
    std::string text;
    auto head = [&](const std::string& name, const std::string& help) {
        text += "# HELP " + name + " " + help_text(help) + "\n# TYPE " + name + " gauge\n";
    };
    auto port_label = [&](int port) { text += "{port=\"" + std::to_string(port) + "\""; };

    head("nubo_report_time_seconds",
         "Time of the port's newest complete report, seconds since the epoch");
    for (const auto& [port, r] : n.ports) {
        text += "nubo_report_time_seconds";
        port_label(port);
        text += "} ";
        put_whole(epoch_seconds(r.seconds), text);
        text += '\n';
    }

    // The text labels, each a label of the info family named in snake case.
    std::set<std::string> names = {"port"};
    std::vector<std::pair<const std::string*, std::string>> texts;
    for (const Newest::Label& l : n.labels) {
        if (l.type.numeric()) continue;
        std::string name = snake(l.name);
        if (name.empty()) name = "label";
        if (name[0] >= '0' && name[0] <= '9') name = "_" + name;
        texts.emplace_back(&l.name, unique(name, "", names));
    }
    head("nubo_report_info", "Text values of the port's newest complete report");
    for (const auto& [port, r] : n.ports) {
        text += "nubo_report_info";
        port_label(port);
        // Every series of the family has the same labels: empty for a label the report lacks.
        for (const auto& [label, name] : texts) {
            const auto* value = r.value(*label);
            text += "," + name + "=";
            quoted(value ? std::string_view(*value) : std::string_view(), text);
        }
        text += "} 1\n";
    }

    for (const Newest::Label& l : n.labels) {
        if (!l.type.numeric()) continue;
        Family f = family_of(l, used);
        std::string help = l.name + " of the port's newest complete report";
        if (f.unit.milli)
            help += ", in seconds (the modem's ms)";
        else if (!f.unit.suffix.empty())
            help +=
                ", in " + (f.unit.suffix == "_seconds" ? std::string("seconds") : l.type.unit());
        head(f.name, help);
        for (const auto& [port, r] : n.ports) {
            const auto* value = r.value(l.name);
            if (!value) continue;
            auto m = measure_of(*value);
            if (!m) continue;  // "Not Reported"
            for (int i = 0; i < m->count(); ++i) {
                text += f.name;
                port_label(port);
                if (m->shape == Measure::Shape::pair) text += ",direction=\"" + f.parts[i] + "\"";
                text += "} ";
                put_number(*m, i, f.unit, text);
                text += '\n';
            }
        }
    }
    out.put(text);
    return !n.ports.empty();
}

}  // namespace nubolog
