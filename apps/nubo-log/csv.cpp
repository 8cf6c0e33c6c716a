// SPDX-License-Identifier: MIT
#include <cstdint>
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
    std::vector<size_t> seen_at;  // as below: the column last seen at each place
    pass(
        [&](const Report& r) {
            if (seen_at.size() < r.fields.size()) seen_at.resize(r.fields.size(), SIZE_MAX);
            for (size_t k = 0; k < r.fields.size(); ++k) {
                const auto& f = r.fields[k];
                if (seen_at[k] < labels.size() && labels[seen_at[k]] == f.label) continue;
                if (auto it = column.find(f.label); it != column.end()) {
                    seen_at[k] = it->second;
                    continue;
                }
                if (labels.size() >= kMaxColumns) {
                    ++left_out;
                    continue;
                }
                seen_at[k] = labels.size();
                column.emplace(f.label, labels.size());
                labels.push_back(f.label);
            }
        },
        false);

    std::string row = "time,port,state";
    for (const std::string& l : labels) {
        row += ',';
        csv_field(l, row);
    }
    row += "\r\n";
    out.put(row);

    std::vector<const std::string*> cells(labels.size());
    // Reports of one log list their labels in the same order, so the column of the field at
    // a place is most likely the one the last report had there.
    std::vector<size_t> guess;
    pass(
        [&](const Report& r) {
            std::fill(cells.begin(), cells.end(), nullptr);
            if (guess.size() < r.fields.size()) guess.resize(r.fields.size(), SIZE_MAX);
            for (size_t k = 0; k < r.fields.size(); ++k) {
                const auto& f = r.fields[k];
                size_t col = guess[k];
                if (col >= labels.size() || labels[col] != f.label) {
                    auto it = column.find(f.label);
                    if (it == column.end()) continue;
                    col = guess[k] = it->second;
                }
                // A label given twice in one report keeps its first value.
                if (!cells[col]) cells[col] = &f.value;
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
        },
        true);
    return left_out;
}

}  // namespace nubolog
