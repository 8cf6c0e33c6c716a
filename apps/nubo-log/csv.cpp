// SPDX-License-Identifier: MIT
#include <string>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "text.h"

namespace nubolog {

using nubo::logread::Report;

size_t csv_command(const Pass& pass, Output& out) {
    // First pass: the columns, in the order their labels first appear.
    std::vector<std::string> labels;
    std::unordered_map<std::string, size_t> column;
    size_t left_out = 0;
    pass([&](const Report& r) {
        for (const auto& f : r.fields) {
            if (column.count(f.label)) continue;
            if (labels.size() >= kMaxColumns) {
                ++left_out;
                continue;
            }
            column.emplace(f.label, labels.size());
            labels.push_back(f.label);
        }
    });

    std::string row = "time,port,state";
    for (const std::string& l : labels) {
        row += ',';
        csv_field(l, row);
    }
    row += "\r\n";
    out.put(row);

    std::vector<const std::string*> cells(labels.size());
    pass([&](const Report& r) {
        std::fill(cells.begin(), cells.end(), nullptr);
        for (const auto& f : r.fields) {
            auto it = column.find(f.label);
            // A label given twice in one report keeps its first value.
            if (it != column.end() && !cells[it->second]) cells[it->second] = &f.value;
        }
        row = r.time;
        row += ',';
        if (r.port) row += std::to_string(r.port);
        row += ',';
        row += nubo::logread::state_name(r.state);
        for (const std::string* v : cells) {
            row += ',';
            if (v) csv_field(*v, row);
        }
        row += "\r\n";
        out.put(row);
    });
    return left_out;
}

}  // namespace nubolog
