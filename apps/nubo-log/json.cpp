// SPDX-License-Identifier: MIT
// JSON Lines written directly, field by field: the cost of a report is linear in its
// fields, and nothing is built or torn down per report. A numbered label's key (its JSON
// string and the colon) is made once per log, not once per report.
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

    void put(const Table::Row& r, Output& out) {
        line_.assign("{\"time\":");
        json_string(r.time, line_);
        line_ += ",\"port\":";
        line_ += r.port ? std::to_string(r.port) : "null";
        line_ += ",\"state\":\"";
        line_ += nubo::logread::state_name(r.state);
        line_ += "\",\"values\":{";
        for (size_t k = 0; k < r.fields.size(); ++k) {
            if (k) line_ += ',';
            key(r.fields[k]);
            json_string(r.fields[k].value, line_);
        }
        line_ += '}';
        if (!text_) put_numbers(r);
        line_ += "}\n";
        out.put(line_);
    }

  private:
    void key(const Table::Field& f) {
        if (f.label != Table::kUnnumbered) {
            line_ += keys_[f.label];
            return;
        }
        json_string(f.name, line_);
        line_ += ':';
    }

    void put_numbers(const Table::Row& r) {
        line_ += ",\"numbers\":{";
        units_line_.clear();
        bool first = true;
        for (const Table::Field& f : r.fields) {
            if (f.label == Table::kUnnumbered || !table_.labels()[f.label].type.numeric()) continue;
            if (!f.wholes && no_value(f.value)) continue;
            if (!first) line_ += ',';
            first = false;
            key(f);
            put_number(f);
            if (units_[f.label].empty()) continue;
            if (!units_line_.empty()) units_line_ += ',';
            units_line_ += units_[f.label];
        }
        line_ += "},\"units\":{";
        line_ += units_line_;
        line_ += '}';
    }

    // A numeric label's number, or [a, b] for a pair.
    void put_number(const Table::Field& f) {
        std::optional<Measure> m;
        if (!f.wholes) m = measure_of(f.value);
        int count = f.wholes ? f.wholes : m->count();
        if (count == 2) line_ += '[';
        for (int k = 0; k < count; ++k) {
            if (k) line_ += ',';
            if (f.wholes)
                put_whole(f.whole[k], line_);
            else
                m->put(k, line_);
        }
        if (count == 2) line_ += ']';
    }

    const Table& table_;
    bool text_;
    std::vector<std::string> keys_;   // per numbered label: "label":
    std::vector<std::string> units_;  // per numeric label with a unit: "label":"unit"
    std::string line_, units_line_;
};

}  // namespace

bool json_command(const Pass& pass, Output& out, bool text, std::string& error) {
    Table table(text);
    if (!table.load(pass, error)) return false;
    JsonWriter writer(table, text);
    return table.each([&](const Table::Row& r) { writer.put(r, out); }, error);
}

}  // namespace nubolog
