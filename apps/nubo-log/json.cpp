// SPDX-License-Identifier: MIT
// JSON Lines written directly, field by field: the cost of a report is linear in its
// fields, and nothing is built or torn down per report. A numbered label's key (its JSON
// string and the colon) is made once per log, not once per report.
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "table.h"
#include "text.h"

namespace nubolog {

namespace {

// The line is written through a local pointer handed from step to step: a pointer kept
// in the writer would be read again from memory after every byte stored (a byte store
// may alias it).
char* raw(char* at, std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    return at + s.size();
}

char* whole(char* at, int64_t n) {
    return whole_to(n, at);
}

// The high bit of each byte of `w` that may not stand as it is in a JSON string of this
// output: a control, the quote, the backslash, U+007F or a byte past ASCII (copied or
// escaped by json_string_to()). A byte may be flagged wrongly only after a byte rightly
// flagged, in the order of the word's significance.
uint64_t not_plain(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto zero = [](uint64_t x) { return (x - kOnes) & ~x; };
    return (w | ((w - kOnes * 0x20) & ~w) | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\')) |
            zero(w ^ (kOnes * 0x7F))) &
           kHigh;
}

// The first `n` bytes (1 to 7) of a word in memory order.
constexpr uint64_t first_bytes(size_t n) {
    return std::endian::native == std::endian::little ? (uint64_t{1} << (8 * n)) - 1
                                                      : ~uint64_t{0} << (8 * (8 - n));
}

// A value as a JSON string. Most are a few bytes of printable ASCII that need no escape:
// those are checked and copied a word at a time (the row's values have readable bytes
// after them, SpoolReader::kReadablePast; the line's room has kPad to spare for the bytes
// stored past the value's end); any other goes to json_string_to().
char* string(char* at, std::string_view s) {
    static_assert(SpoolReader::kReadablePast >= 8);
    const char* from = s.data();
    size_t left = s.size();
    char* to = at + 1;
    *at = '"';
    for (; left >= 8; left -= 8, from += 8, to += 8) {
        uint64_t w;
        std::memcpy(&w, from, 8);
        if (not_plain(w)) return json_string_to(s, at);
        std::memcpy(to, &w, 8);
    }
    if (left > 0) {
        uint64_t w;
        std::memcpy(&w, from, 8);
        if (not_plain(w) & first_bytes(left)) return json_string_to(s, at);
        std::memcpy(to, &w, 8);
        to += left;
    }
    *to++ = '"';
    return to;
}

class JsonWriter {
  public:
    JsonWriter(const Table& table, bool text) : text_(text) {
        for (const Table::Label& l : table.labels()) {
            std::string key;
            json_string(l.name, key);
            key += ':';
            Column c;
            c.key = add_piece(key);
            c.numeric = l.type.numeric();
            std::string unit;
            if (c.numeric && !l.type.unit().empty()) {
                unit = key;
                json_string(l.type.unit(), unit);
            }
            c.unit = add_piece(unit);
            // Its key twice (values and numbers), its unit, a value's quotes, a comma or
            // two and a number or two.
            c.most = 2 * c.key.size + c.unit.size + 50;
            columns_.push_back(c);
        }
    }

    // The row's line, written into `out`.
    void put(const Table::Row& r, Output& out) {
        // The line is written in place into room large enough for all of it.
        const Column* const columns = columns_.data();
        size_t most = 128 + json_string_most(r.time.size());
        for (const Table::Field& f : r.fields) {
            most += f.label == Table::kUnnumbered ? 2 * json_string_most(f.name.size()) + 50
                                                  : columns[f.label].most;
            most += json_string_most(f.value.size());
        }
        char* at = out.room(most + kPad);
        at = raw(at, "{\"time\":");
        at = json_string_to(r.time, at);
        at = raw(at, ",\"port\":");
        at = r.port ? whole(at, r.port) : raw(at, "null");
        at = raw(at, ",\"state\":\"");
        at = raw(at, nubo::logread::state_name(r.state));
        at = raw(at, "\",\"values\":{");
        const Table::Field* const fields = r.fields.data();
        const size_t count = r.fields.size();
        for (size_t k = 0; k < count; ++k) {
            if (k) *at++ = ',';
            at = key(at, fields[k]);
            at = string(at, fields[k].value);
        }
        *at++ = '}';
        if (!text_) at = put_numbers(at, r);
        at = raw(at, "}\n");
        out.wrote(at);
    }

  private:
    // A text made once per log and copied into every line, kept with kPad bytes after it,
    // so that a short one is copied as one block of kPad bytes (the room asked for has
    // kPad to spare): no call into the library for each.
    static constexpr size_t kPad = 32;
    struct Piece {
        uint32_t at, size;
    };
    // Per numbered label.
    struct Column {
        Piece key;          // "label":
        Piece unit;         // "label":"unit" for a numeric label with a unit, else empty
        uint32_t most = 0;  // the bytes of the line it takes at most, besides its value's
        bool numeric = false;
    };
    Piece add_piece(std::string_view s) {
        Piece p{static_cast<uint32_t>(pieces_.size()), static_cast<uint32_t>(s.size())};
        pieces_.insert(pieces_.end(), s.begin(), s.end());
        pieces_.resize(pieces_.size() + kPad, ' ');
        return p;
    }
    char* put(char* at, Piece p) const {
        const char* from = pieces_.data() + p.at;
        if (p.size <= kPad)
            std::memcpy(at, from, kPad);
        else
            std::memcpy(at, from, p.size);
        return at + p.size;
    }

    char* key(char* at, const Table::Field& f) const {
        if (f.label != Table::kUnnumbered) return put(at, columns_[f.label].key);
        at = json_string_to(f.name, at);
        *at++ = ':';
        return at;
    }

    char* put_numbers(char* at, const Table::Row& r) {
        at = raw(at, ",\"numbers\":{");
        // The units follow the numbers: their labels are noted on the way.
        units_of_.clear();
        bool first = true;
        for (const Table::Field& f : r.fields) {
            if (f.label == Table::kUnnumbered || !columns_[f.label].numeric) continue;
            if (!f.wholes && no_value(f.value)) continue;
            if (!first) *at++ = ',';
            first = false;
            at = key(at, f);
            at = put_number(at, f);
            if (columns_[f.label].unit.size) units_of_.push_back(f.label);
        }
        at = raw(at, "},\"units\":{");
        for (size_t k = 0; k < units_of_.size(); ++k) {
            if (k) *at++ = ',';
            at = put(at, columns_[units_of_[k]].unit);
        }
        *at++ = '}';
        return at;
    }

    // A numeric label's number, or [a, b] for a pair.
    char* put_number(char* at, const Table::Field& f) {
        if (f.wholes) {
            if (f.wholes == 1) return whole(at, f.whole[0]);
            *at++ = '[';
            at = whole(at, f.whole[0]);
            *at++ = ',';
            at = whole(at, f.whole[1]);
            *at++ = ']';
            return at;
        }
        Measure& m = measure_;
        read_measure(f.value, m);
        const int count = m.count();
        if (count == 2) *at++ = '[';
        for (int k = 0; k < count; ++k) {
            if (k) *at++ = ',';
            number_.clear();
            m.put(k, number_);
            at = raw(at, number_);
        }
        if (count == 2) *at++ = ']';
        return at;
    }

    bool text_;
    std::vector<char> pieces_;
    std::vector<Column> columns_;
    std::string number_;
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
