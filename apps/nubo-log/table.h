// SPDX-License-Identifier: MIT
// The selected reports as a table, for csv, json and sqlite: read once into a temporary
// file with their labels numbered, each label's column type found on the way, then read
// back report by report once the types are known.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ahead.h"
#include "commands.h"
#include "numbers.h"
#include "output.h"

namespace nubolog {

class Table {
  public:
    struct Label {
        std::string name;
        ColumnType type;
    };
    // One field of a report read back; a label given twice in a report keeps its first.
    struct Field {
        uint32_t label;         // index into labels(), or kUnnumbered
        std::string_view name;  // the label's text
        std::string_view value;
        // The value's numbers when it was read as a measurement of whole numbers that fit
        // in 64 bits (a clock as its seconds): how many (0 when not), and the numbers. The
        // commands use them instead of reading the value again.
        int wholes = 0;
        int64_t whole[2] = {0, 0};
    };
    struct Row {
        std::string_view time;
        int port = 0;
        nubo::logread::State state = nubo::logread::State::complete;
        std::vector<Field> fields;
    };
    // A label past the first kMaxColumns of the log: it has a name but no column and no type.
    static constexpr uint32_t kUnnumbered = UINT32_MAX;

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
    // Every report loaded, in order. False, with the reason, when the temporary file fails.
    bool each(const std::function<void(const Row&)>& fn, std::string& error);
    // Every report loaded, as text: `make` gives each of a few threads a function that
    // appends a row's text to a string, and the texts go to `out` in the reports' order.
    using Format = std::function<void(const Row&, std::string&)>;
    bool each_text(const std::function<Format()>& make, Output& out, std::string& error);

  private:
    // The threads that read the values for their numbers, each with types of its own,
    // given batches of records in turn.
    struct Typist {
        std::vector<ColumnType> types;  // per label number, from the batches it was given
        std::string typed;              // the records of its last batch, with their numbers
        std::string scratch;
        std::unique_ptr<Behind> behind;
    };
    // `selected` false: the report only types its labels' columns; it is no row.
    void add(const nubo::logread::Report& r, bool selected);
    uint32_t number(std::string_view label);
    // Writes a record into a buffer known to be large enough.
    struct Cursor {
        char* at;
        void skip(size_t n) { at += n; }
        void byte(uint8_t b) { *at++ = static_cast<char>(b); }
        void bytes(std::string_view s) {
            if (!s.empty()) std::memcpy(at, s.data(), s.size());
            at += s.size();
        }
        void u32(uint32_t v) {
            std::memcpy(at, &v, 4);
            at += 4;
        }
        void i64(int64_t v) {
            std::memcpy(at, &v, 8);
            at += 8;
        }
        void text(std::string_view s) {
            u32(static_cast<uint32_t>(s.size()));
            bytes(s);
        }
    };
    // Reads the value for its label's type (`type` null for a label without one) and
    // writes its whole numbers.
    void put_wholes(ColumnType* type, std::string_view value, Cursor& c);
    // Records of add() (without numbers) read for their numbers and written to the
    // temporary file; runs on a thread of its own, with types of its own.
    void type_batch(std::string_view batch, Typist& t);
    // Every record of the temporary file, in order, without its length.
    bool records(const std::function<void(std::string_view)>& fn, std::string& error);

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
    std::unique_ptr<Output> writer_;
    // Hands `batch_` to the next typist, once the records of its batch before are written.
    void hand_batch();
    std::string batch_;
    std::vector<Typist> typists_;
    size_t next_typist_ = 0;
    bool left_out_full_ = false;
    std::string record_;
};

}  // namespace nubolog
