// SPDX-License-Identifier: MIT
#include <algorithm>
#include <string>
#include <vector>

#include "commands.h"
#include "table.h"
#include "text.h"

namespace nubolog {

namespace {

// Loads every report into a Table, then writes the header row and one row per stored report. The
// load must come first, since the labels and their types settle the columns. put_header and
// put_cells both go by a label's type and must agree on its number of columns, or the cells would
// shift under the wrong names.
void put_header(const Table& table, Output& out) {
    std::string row = "time,port,state";
    for (const Table::Label& l : table.labels()) {
        for (const std::string& name : column_names(l.name, l.type)) {
            row += ',';
            csv_text_cell(name, row);
        }
    }
    row += "\r\n";
    out.put(row);
}

// A label's cells in a row: its number or numbers, or its text; empty when the report has
// no value for it.
void put_cells(const Table::Label& label, const Table::Field* field, Measure& m, std::string& row) {
    ColumnType::Kind kind = label.type.kind();
    if (kind == ColumnType::Kind::text) {
        row += ',';
        if (field) csv_text_cell(field->value, row);
        return;
    }
    int columns = kind == ColumnType::Kind::pair ? 2 : 1;
    // Numbers already held as whole need no parsing of the text.
    if (field && field->wholes == columns) {
        for (int k = 0; k < columns; ++k) {
            row += ',';
            put_whole(field->whole[k], row);
        }
        return;
    }
    const bool measured = field && read_measure(field->value, m);
    // The commas are written even without a value, so a missing pair gives two empty cells.
    for (int k = 0; k < columns; ++k) {
        row += ',';
        if (measured) m.put(k, row);
    }
}

}  // namespace

CsvResult csv_command(const Pass& pass, Output& out, bool text,
                      const std::vector<std::string>& order) {
    CsvResult result;
    Table table(text, order);
    // A failed load returns before anything is written to `out`.
    if (!table.load(pass, result.error)) {
        result.ok = false;
        return result;
    }
    result.left_out = table.left_out();
    result.left_out_bound = table.left_out_bound();
    result.labels = table.labels().size();
    put_header(table, out);

    const std::vector<Table::Label>& labels = table.labels();
    std::vector<const Table::Field*> cells(labels.size());
    std::string row;
    Measure m;
    result.ok = table.each(
        [&](const Table::Row& r) {
            // The pointers belong to the previous row and would otherwise fill cells this report
            // lacks.
            std::fill(cells.begin(), cells.end(), nullptr);
            // Fields marked kUnnumbered have no place in `cells`; if a label comes twice, the last
            // wins.
            for (const Table::Field& f : r.fields)
                if (f.label != Table::kUnnumbered) cells[f.label] = &f;
            row.clear();
            row.append(r.time);
            row += ',';
            // Port 0 leaves the cell empty.
            if (r.port) put_whole(r.port, row);
            row += ',';
            row += nubo::logread::state_name(r.state);
            for (size_t c = 0; c < labels.size(); ++c) put_cells(labels[c], cells[c], m, row);
            row += "\r\n";
            out.put(row);
        },
        result.error);
    return result;
}

}  // namespace nubolog
