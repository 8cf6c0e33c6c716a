// SPDX-License-Identifier: MIT
#include "table.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logs.h"

namespace nubolog {

using nubo::logread::Report;

namespace {

// Distinct labels past the columns counted for the notice; more are "at least" that many.
constexpr size_t kCountedLeftOut = 10000;

}  // namespace

Table::~Table() {
    if (spool_ >= 0) ::close(spool_);
}

// Gives a known label its existing column, or a new label the next one. Once kMaxColumns columns
// exist, a new label's text goes into left_out_, a set of distinct names capped at
// kCountedLeftOut; a further distinct one only sets left_out_full_, making the count a lower
// bound.
uint32_t Table::number(std::string_view label) {
    auto it = index_.find(std::string(label));
    if (it != index_.end()) return it->second;
    if (labels_.size() >= kMaxColumns) {
        if (left_out_.size() < kCountedLeftOut)
            left_out_.emplace(label);
        else if (!left_out_.count(std::string(label)))
            left_out_full_ = true;
        return kUnnumbered;
    }
    uint32_t n = static_cast<uint32_t>(labels_.size());
    labels_.push_back(Label{std::string(label), {}});
    if (text_) labels_.back().type.make_text();
    index_.emplace(std::string(label), n);
    // Zero matches no report, since add() raises reports_ to at least 1 before comparing.
    seen_in_.push_back(0);
    return n;
}

// Remembers the column for each field id, sparing the text lookup in number(). Ids hold only
// within one r.labels, so a change of it empties the cache; without one, each field is looked up
// by its text.
uint32_t Table::number_of(const Report& r, const nubo::logread::Field& f) {
    if (r.labels != ids_from_) {
        ids_from_ = r.labels;
        number_of_id_.clear();
    }
    if (!ids_from_) return number(std::string_view(f.label));
    if (f.id >= number_of_id_.size()) number_of_id_.resize(f.id + 1, kUnknown);
    uint32_t& n = number_of_id_[f.id];
    if (n == kUnknown) n = number(std::string_view(f.label));
    return n;
}

// Unselected reports still create columns and settle their types; only selected ones are written
// to the spool.
void Table::add(const Report& r, bool selected, SpoolWriter& writer) {
    ++reports_;
    if (selected) writer.begin(r.time, r.port, r.state);
    unnumbered_in_report_.clear();
    for (const nubo::logread::Field& f : r.fields) {
        const uint32_t n = number_of(r, f);
        if (n == kUnnumbered) {
            if (!unnumbered_in_report_.insert(std::string_view(f.label)).second) continue;
        } else {
            // A label given twice in one report keeps its first value.
            if (seen_in_[n] == reports_) continue;
            seen_in_[n] = reports_;
        }
        Field field;
        field.label = n;
        field.value = f.value;
        // Once a type is no longer open, values are not measured here and wholes stays 0, so a
        // consumer that needs numbers must read the value's text again.
        if (n == kUnnumbered) {
            field.name = f.label;
        } else if (ColumnType& type = labels_[n].type; type.open() && !no_value(field.value)) {
            const bool measured = read_measure(field.value, measure_);
            type.add(measured ? &measure_ : nullptr);
            if (measured) field.wholes = wholes_of(measure_, field.whole);
        }
        if (selected) writer.field(field);
    }
    if (selected) writer.end();
}

bool Table::load(const Pass& pass, std::string& error) {
    spool_ = temporary_file();
    if (spool_ < 0) {
        error = std::string("cannot make a temporary file: ") + strerror(errno);
        return false;
    }
    SpoolWriter writer(spool_);
    pass([&](const Report& r, bool selected) { add(r, selected, writer); }, true);
    // Write errors during the pass surface only here, as the first failing errno.
    if (int e = writer.flush()) {
        error = std::string("cannot write a temporary file: ") + strerror(e);
        return false;
    }
    return true;
}

// Needs a successful load() first. The same row_ is refilled for each record, so fn must copy
// whatever it keeps.
bool Table::each(const std::function<void(const Row&)>& fn, std::string& error) {
    if (lseek(spool_, 0, SEEK_SET) < 0) {
        error = std::string("cannot read a temporary file: ") + strerror(errno);
        return false;
    }
    std::vector<std::string_view> names;
    for (const Label& l : labels_) names.emplace_back(l.name);
    SpoolReader reader(spool_);
    while (reader.next(row_, names)) fn(row_);
    // next() also returns false on failure, by which time fn may already have received earlier
    // rows.
    if (reader.error() != 0) {
        error = std::string("cannot read a temporary file: ") + strerror(reader.error());
        return false;
    }
    return true;
}

}  // namespace nubolog
