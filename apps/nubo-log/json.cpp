// SPDX-License-Identifier: MIT
// JSON Lines written directly, field by field: the cost of a report is linear in its
// fields, and nothing is built or torn down per report. A numbered label's key (its JSON
// string and the colon) is made once per log, not once per report.
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "table.h"
#include "text.h"

namespace nubolog {

namespace {

class JsonWriter {
  public:
    JsonWriter(const Table& table, bool text) : text_(text) {
        for (const Table::Label& l : table.labels()) {
            std::string key;
            json_string(l.name, key);
            key += ':';
            keys_.push_back(add_piece(key));
            numeric_.push_back(l.type.numeric());
            std::string unit;
            if (l.type.numeric() && !l.type.unit().empty()) {
                unit = key;
                json_string(l.type.unit(), unit);
            }
            units_.push_back(add_piece(unit));
        }
    }

    // The row's line, written into `out`.
    void put(const Table::Row& r, Output& out) {
        // The line is written in place into room large enough for all of it.
        size_t most = 128 + json_string_most(r.time.size());
        for (const Table::Field& f : r.fields) {
            size_t key = f.label == Table::kUnnumbered ? json_string_most(f.name.size()) + 1
                                                       : keys_[f.label].size;
            size_t unit = f.label == Table::kUnnumbered ? 0 : units_[f.label].size;
            most += 2 * key + unit + json_string_most(f.value.size()) + 48;
        }
        at_ = out.room(most + kPad);
        raw("{\"time\":");
        at_ = json_string_to(r.time, at_);
        raw(",\"port\":");
        if (r.port)
            whole(r.port);
        else
            raw("null");
        raw(",\"state\":\"");
        raw(nubo::logread::state_name(r.state));
        raw("\",\"values\":{");
        for (size_t k = 0; k < r.fields.size(); ++k) {
            if (k) *at_++ = ',';
            key(r.fields[k]);
            string(r.fields[k].value);
        }
        *at_++ = '}';
        if (!text_) put_numbers(r);
        raw("}\n");
        out.wrote(at_);
    }

  private:
    // A text made once per log and copied into every line, kept with kPad bytes after it,
    // so that a short one is copied as one block of kPad bytes (the room asked for has
    // kPad to spare): no call into the library for each.
    static constexpr size_t kPad = 32;
    struct Piece {
        uint32_t at, size;
    };
    Piece add_piece(std::string_view s) {
        Piece p{static_cast<uint32_t>(pieces_.size()), static_cast<uint32_t>(s.size())};
        pieces_.insert(pieces_.end(), s.begin(), s.end());
        pieces_.resize(pieces_.size() + kPad, ' ');
        return p;
    }
    void put(Piece p) {
        const char* from = pieces_.data() + p.at;
        if (p.size <= kPad)
            std::memcpy(at_, from, kPad);
        else
            std::memcpy(at_, from, p.size);
        at_ += p.size;
    }
    // A value as a JSON string. Most are a few bytes of printable ASCII that need no escape:
    // those are copied as they are checked, without a call; any other goes to
    // json_string_to().
    void string(std::string_view s) {
        char* start = at_;
        *at_++ = '"';
        for (char c : s) {
            if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
                at_ = json_string_to(s, start);
                return;
            }
            *at_++ = c;
        }
        *at_++ = '"';
    }
    void raw(std::string_view s) {
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
    }
    void whole(int64_t n) { at_ = std::to_chars(at_, at_ + 24, n).ptr; }

    void key(const Table::Field& f) {
        if (f.label != Table::kUnnumbered) {
            put(keys_[f.label]);
            return;
        }
        at_ = json_string_to(f.name, at_);
        *at_++ = ':';
    }

    void put_numbers(const Table::Row& r) {
        raw(",\"numbers\":{");
        // The units follow the numbers: their labels are noted on the way.
        units_of_.clear();
        bool first = true;
        for (const Table::Field& f : r.fields) {
            if (f.label == Table::kUnnumbered || !numeric_[f.label]) continue;
            if (!f.wholes && no_value(f.value)) continue;
            if (!first) *at_++ = ',';
            first = false;
            key(f);
            put_number(f);
            if (units_[f.label].size) units_of_.push_back(f.label);
        }
        raw("},\"units\":{");
        for (size_t k = 0; k < units_of_.size(); ++k) {
            if (k) *at_++ = ',';
            put(units_[units_of_[k]]);
        }
        *at_++ = '}';
    }

    // A numeric label's number, or [a, b] for a pair.
    void put_number(const Table::Field& f) {
        Measure& m = measure_;
        if (!f.wholes) read_measure(f.value, m);
        int count = f.wholes ? f.wholes : m.count();
        if (count == 2) *at_++ = '[';
        for (int k = 0; k < count; ++k) {
            if (k) *at_++ = ',';
            if (f.wholes) {
                whole(f.whole[k]);
            } else {
                number_.clear();
                m.put(k, number_);
                raw(number_);
            }
        }
        if (count == 2) *at_++ = ']';
    }

    bool text_;
    std::vector<char> pieces_;
    std::vector<Piece> keys_;    // per numbered label: "label":
    std::vector<Piece> units_;   // per numeric label with a unit: "label":"unit"
    std::vector<bool> numeric_;  // per numbered label
    std::string number_;
    char* at_ = nullptr;
    std::vector<uint32_t> units_of_;  // the labels of this line's units
    Measure measure_;
};

}  // namespace

bool json_command(const Pass& pass, Output& out, bool text, std::string& error,
                  const std::vector<std::string>& order) {
    Table table(text, order);
    if (!table.load(pass, error)) return false;
    JsonWriter writer(table, text);
    return table.each([&](const Table::Row& r) { writer.put(r, out); }, error);
}

}  // namespace nubolog
