// SPDX-License-Identifier: MIT
// JSON Lines written directly, field by field: the cost of a report is linear in its
// fields, and nothing is built or torn down per report.
#include <string>

#include "commands.h"
#include "table.h"
#include "text.h"

namespace nubolog {

namespace {

void put_numbers(const Table& table, const Table::Row& r, std::string& line) {
    line += ",\"numbers\":{";
    std::string units;
    bool first = true;
    for (const Table::Field& f : r.fields) {
        if (f.label == Table::kUnnumbered) continue;
        const ColumnType& type = table.labels()[f.label].type;
        if (!type.numeric()) continue;
        auto m = measure_of(f.value);
        if (!m) continue;
        if (!first) line += ',';
        first = false;
        json_string(f.name, line);
        line += ':';
        if (m->count() == 2) {
            line += '[';
            m->put(0, line);
            line += ',';
            m->put(1, line);
            line += ']';
        } else {
            m->put(0, line);
        }
        if (type.unit().empty()) continue;
        units += units.empty() ? "" : ",";
        json_string(f.name, units);
        units += ':';
        json_string(type.unit(), units);
    }
    line += "},\"units\":{";
    line += units;
    line += '}';
}

}  // namespace

bool json_command(const Pass& pass, Output& out, bool text, std::string& error) {
    Table table(text);
    if (!table.load(pass, error)) return false;
    std::string line;
    return table.each(
        [&](const Table::Row& r) {
            line.assign("{\"time\":");
            json_string(r.time, line);
            line += ",\"port\":";
            line += r.port ? std::to_string(r.port) : "null";
            line += ",\"state\":\"";
            line += nubo::logread::state_name(r.state);
            line += "\",\"values\":{";
            for (size_t k = 0; k < r.fields.size(); ++k) {
                if (k) line += ',';
                json_string(r.fields[k].name, line);
                line += ':';
                json_string(r.fields[k].value, line);
            }
            line += '}';
            if (!text) put_numbers(table, r, line);
            line += "}\n";
            out.put(line);
        },
        error);
}

}  // namespace nubolog
