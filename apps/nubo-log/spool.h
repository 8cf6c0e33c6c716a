// SPDX-License-Identifier: MIT
// The reports of a table between their reading and their writing out: SpoolWriter appends
// them to a temporary file as records, SpoolReader reads the records back in order. These
// two are the only code that knows a record's layout (spool.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log_reader.h"

namespace nubolog {

// One field of a report as a table holds it; a label given twice in a report keeps its first.
struct RowField {
    // A label past the columns of a table: it has a name but no column and no type.
    static constexpr uint32_t kUnnumbered = UINT32_MAX;

    uint32_t label = kUnnumbered;  // the label's column number, or kUnnumbered
    std::string_view name;         // the label's text (kept in a record for kUnnumbered only)
    std::string_view value;
    // The value's numbers when it was read as a measurement of whole numbers that fit in
    // 64 bits (a clock as its seconds): how many (0 when not), and the numbers. The
    // commands use them instead of reading the value again.
    int wholes = 0;
    int64_t whole[2] = {0, 0};
};

struct Row {
    std::string_view time;
    int port = 0;
    nubo::logread::State state = nubo::logread::State::complete;
    std::vector<RowField> fields;
};

// Records appended to a descriptor through a buffer of its own, each made as begin(), a
// field() per field, end().
class SpoolWriter {
  public:
    explicit SpoolWriter(int fd) : fd_(fd) {}
    SpoolWriter(const SpoolWriter&) = delete;
    SpoolWriter& operator=(const SpoolWriter&) = delete;

    // A time longer than 255 bytes is cut there (nubo's are 19).
    void begin(std::string_view time, int port, nubo::logread::State state);
    void field(const RowField& f);
    void end();
    // Writes out the records ended: 0, or the errno of the first write that failed.
    int flush();

  private:
    // Room for `n` more bytes of the record at `at_`.
    char* room(size_t n);

    int fd_;
    int error_ = 0;
    std::vector<char> buffer_;
    size_t at_ = 0;        // the end of what is written into the buffer
    size_t record_ = 0;    // where the record being made begins
    size_t count_at_ = 0;  // where its field count goes
    uint32_t fields_ = 0;
};

// The records of a descriptor from its start, in order.
class SpoolReader {
  public:
    explicit SpoolReader(int fd);
    SpoolReader(const SpoolReader&) = delete;
    SpoolReader& operator=(const SpoolReader&) = delete;

    // The next record into `row`, whose views last until the next call; `names` gives a
    // numbered label's text. False at the end, or when reading failed (error()).
    bool next(Row& row, const std::vector<std::string_view>& names);
    // 0, the errno of a read that failed, or EIO for a file that ends inside a record.
    int error() const { return error_; }

  private:
    // At least `n` bytes from `at_` in the buffer, unless the file ends first.
    bool have(size_t n);

    int fd_;
    int error_ = 0;
    std::vector<char> buffer_;
    size_t at_ = 0, end_ = 0;
};

}  // namespace nubolog
