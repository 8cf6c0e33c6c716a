// SPDX-License-Identifier: MIT
// The selected reports as a table, for csv, json and sqlite: read once into a temporary
// file (spool.h) with their labels numbered and each label's column type found on the
// way, then read back report by report once the types are known.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands.h"
#include "numbers.h"
#include "spool.h"

namespace nubolog {

class Table {
  public:
    struct Label {
        std::string name;
        ColumnType type;
    };
    using Field = RowField;
    using Row = nubolog::Row;
    static constexpr uint32_t kUnnumbered = RowField::kUnnumbered;

    // `text`: no types, every label a text column (--text). `order`: labels whose columns
    // come first, in this order (those of NUBO.CFG), whether the log has them or not.
    explicit Table(bool text, const std::vector<std::string>& order = {}) : text_(text) {
        for (const std::string& label : order) number(label);
    }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table();

    // Reads the pass: the selected reports are kept, every report types the columns.
    // False, with the reason, when the temporary file fails.
    bool load(const Pass& pass, std::string& error);
    // The labels in the order first seen (at most kMaxColumns), with their types.
    const std::vector<Label>& labels() const { return labels_; }
    // How many more labels were seen (counted up to a bound; see left_out_bound()).
    uint64_t left_out() const { return left_out_.size(); }
    bool left_out_bound() const { return left_out_full_; }
    // Every report loaded, in order; the row's views last until `fn` returns. False, with
    // the reason, when the temporary file fails.
    bool each(const std::function<void(const Row&)>& fn, std::string& error);

  private:
    // The report as a record: each label once, numbered, and the values of labels whose
    // column may still be numeric read for their type and whole numbers. A report that is
    // not `selected` only types its labels' columns: it is no row.
    void add(const nubo::logread::Report& r, bool selected, SpoolWriter& writer);
    uint32_t number(std::string_view label);
    uint32_t number_of(const nubo::logread::Report& r, const nubo::logread::Field& f);

    bool text_;
    int spool_ = -1;
    std::vector<Label> labels_;
    std::unordered_map<std::string, uint32_t> index_;
    std::vector<uint64_t> seen_in_;  // per label: the last report it was in, plus one
    uint64_t reports_ = 0;
    // Per label id of the reader's table (`ids_from_`): its number, kUnnumbered, or
    // kUnknown before its first use, so that a field's number is a look-up in a vector.
    static constexpr uint32_t kUnknown = UINT32_MAX - 1;
    const nubo::logread::LabelTable* ids_from_ = nullptr;
    std::vector<uint32_t> number_of_id_;
    std::unordered_set<std::string> left_out_;
    std::unordered_set<std::string_view> unnumbered_in_report_;
    bool left_out_full_ = false;
    Row row_;
    Measure measure_;
};

}  // namespace nubolog
