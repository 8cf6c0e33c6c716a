// SPDX-License-Identifier: MIT
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "table.h"
#include "text.h"

namespace nubolog {

namespace {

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

// The bytes a text cell may hold as they stand: printable ASCII but the comma and the quote.
constexpr auto kPlainCell = [] {
    std::array<bool, 256> t{};
    for (int b = 0x20; b < 0x7F; ++b) t[b] = b != ',' && b != '"';
    return t;
}();

// A text cell that goes out as it stands: printable ASCII that needs no quotes (no comma,
// quote or blank at either end) and that no spreadsheet takes for a formula. Copied to
// `at` as it is checked; false (with some of it copied) for any other.
bool copy_plain_cell(char*& at, std::string_view s) {
    if (s.empty() || s.front() == ' ' || s.back() == ' ' || s[0] == '=' || s[0] == '+' ||
        s[0] == '-' || s[0] == '@')
        return false;
    char* p = at;
    for (char c : s) {
        if (!kPlainCell[static_cast<unsigned char>(c)]) return false;
        *p++ = c;
    }
    at = p;
    return true;
}

// The rows, each written in place into room sized for it. The pointer is handed from step
// to step, not kept in the writer: a pointer in memory would be read again after every
// byte stored (a byte store may alias it).
class CsvWriter {
  public:
    explicit CsvWriter(const std::vector<Table::Label>& labels) : cells_(labels.size()) {
        for (const Table::Label& l : labels) {
            const ColumnType::Kind kind = l.type.kind();
            columns_.push_back(kind == ColumnType::Kind::text   ? 0
                               : kind == ColumnType::Kind::pair ? 2
                                                                : 1);
        }
    }

    void put(const Table::Row& r, Output& out) {
        std::fill(cells_.begin(), cells_.end(), nullptr);
        size_t value_bytes = 0;
        for (const Table::Field& f : r.fields) {
            if (f.label == Table::kUnnumbered) continue;
            cells_[f.label] = &f;
            value_bytes += f.value.size();
        }
        // A cell takes its comma, two numbers of at most 20 characters and theirs, or its
        // text with each byte at most three (a control character as its glyph), the
        // quotes and an apostrophe.
        const size_t most = r.time.size() + 40 + 48 * cells_.size() + 3 * value_bytes;
        char* at = out.room(most);
        at = copy(at, r.time);
        *at++ = ',';
        if (r.port) at = whole(at, r.port);
        *at++ = ',';
        at = copy(at, nubo::logread::state_name(r.state));
        for (size_t c = 0; c < cells_.size(); ++c) at = put_cells(at, columns_[c], cells_[c]);
        *at++ = '\r';
        *at++ = '\n';
        out.wrote(at);
    }

  private:
    static char* copy(char* at, std::string_view s) {
        std::memcpy(at, s.data(), s.size());
        return at + s.size();
    }
    static char* whole(char* at, int64_t n) { return whole_to(n, at); }

    // A label's cells in a row (`columns` numbers, or its text for 0): its number or
    // numbers, or its text; empty when the report has no value for it.
    char* put_cells(char* at, int columns, const Table::Field* field) {
        if (columns == 0) {
            *at++ = ',';
            if (field && !copy_plain_cell(at, field->value)) {
                scratch_.clear();
                csv_text_cell(field->value, scratch_);
                at = copy(at, scratch_);
            }
            return at;
        }
        if (field && field->wholes == columns) {
            for (int k = 0; k < columns; ++k) {
                *at++ = ',';
                at = whole(at, field->whole[k]);
            }
            return at;
        }
        const bool measured = field && read_measure(field->value, measure_);
        for (int k = 0; k < columns; ++k) {
            *at++ = ',';
            if (!measured) continue;
            scratch_.clear();
            measure_.put(k, scratch_);
            at = copy(at, scratch_);
        }
        return at;
    }

    std::vector<int> columns_;  // per label: 0 for text, else how many numbers
    std::vector<const Table::Field*> cells_;
    std::string scratch_;
    Measure measure_;
};

}  // namespace

CsvResult csv_command(const Pass& pass, Output& out, bool text,
                      const std::vector<std::string>& order) {
    CsvResult result;
    Table table(text, order);
    if (!table.load(pass, result.error)) {
        result.ok = false;
        return result;
    }
    result.left_out = table.left_out();
    result.left_out_bound = table.left_out_bound();
    result.labels = table.labels().size();
    put_header(table, out);

    CsvWriter writer(table.labels());
    result.ok = table.each([&](const Table::Row& r) { writer.put(r, out); }, result.error);
    return result;
}

}  // namespace nubolog
