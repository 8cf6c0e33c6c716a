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
    JsonWriter(const Table& table, bool text) : table_(table), text_(text) {
        keys_.resize(table.labels().size());
        units_.resize(table.labels().size());
        for (size_t i = 0; i < keys_.size(); ++i) {
            const Table::Label& l = table.labels()[i];
            json_string(l.name, keys_[i]);
            keys_[i] += ':';
            if (l.type.numeric() && !l.type.unit().empty()) {
                units_[i] = keys_[i];
                json_string(l.type.unit(), units_[i]);
            }
        }
    }

    // The row's line, written into `out`.
    void put(const Table::Row& r, Output& out) {
        // The line is written in place into room large enough for all of it.
        size_t most = 128 + json_string_most(r.time.size());
        for (const Table::Field& f : r.fields) {
            size_t key = f.label == Table::kUnnumbered ? json_string_most(f.name.size()) + 1
                                                       : keys_[f.label].size();
            size_t unit = f.label == Table::kUnnumbered ? 0 : units_[f.label].size();
            most += 2 * key + unit + json_string_most(f.value.size()) + 48;
        }
        at_ = out.room(most);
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
            at_ = json_string_to(r.fields[k].value, at_);
        }
        *at_++ = '}';
        if (!text_) put_numbers(r);
        raw("}\n");
        out.wrote(at_);
    }

  private:
    void raw(std::string_view s) {
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
    }
    void whole(int64_t n) { at_ = std::to_chars(at_, at_ + 24, n).ptr; }

    void key(const Table::Field& f) {
        if (f.label != Table::kUnnumbered) {
            raw(keys_[f.label]);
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
            if (f.label == Table::kUnnumbered || !table_.labels()[f.label].type.numeric()) continue;
            if (!f.wholes && no_value(f.value)) continue;
            if (!first) *at_++ = ',';
            first = false;
            key(f);
            put_number(f);
            if (!units_[f.label].empty()) units_of_.push_back(f.label);
        }
        raw("},\"units\":{");
        for (size_t k = 0; k < units_of_.size(); ++k) {
            if (k) *at_++ = ',';
            raw(units_[units_of_[k]]);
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

    const Table& table_;
    bool text_;
    std::vector<std::string> keys_;   // per numbered label: "label":
    std::vector<std::string> units_;  // per numeric label with a unit: "label":"unit"
    std::string number_;
    char* at_ = nullptr;
    std::vector<uint32_t> units_of_;  // the labels of this line's units
    Measure measure_;
};

}  // namespace

bool json_command(const Pass& pass, Output& out, bool text, std::string& error) {
    Table table(text);
    if (!table.load(pass, error)) return false;
    JsonWriter writer(table, text);
    return table.each([&](const Table::Row& r) { writer.put(r, out); }, error);
}

}  // namespace nubolog
