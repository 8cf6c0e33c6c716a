// SPDX-License-Identifier: MIT
#include "table.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "ahead.h"
#include "logs.h"

namespace nubolog {

using nubo::logread::Report;
using nubo::logread::State;

namespace {

// Distinct labels past the columns counted for the notice; more are "at least" that many.
constexpr size_t kCountedLeftOut = 10000;
constexpr size_t kReadBlock = 1 << 20;

// A report waits in the temporary file as: its length (u32, the rest of the record), state
// (u8), port (i32), time (u8 length, bytes), field count (u32), then per field its label's
// number (u32; kUnnumbered is followed by the label's text as u32 length and bytes) and its
// value (u32 length, bytes), then how many whole numbers were read from it (u8) and
// those numbers (i64 each).
uint32_t get_u32(std::string_view s, size_t& at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    at += 4;
    return v;
}

std::string_view get_text(std::string_view s, size_t& at) {
    uint32_t n = get_u32(s, at);
    std::string_view t = s.substr(at, n);
    at += n;
    return t;
}

// One record read back into `row`; its views point into `rec`.
void parse_record(std::string_view rec, Table::Row& row, const std::vector<Table::Label>& labels) {
    size_t at = 0;
    row.state = static_cast<State>(rec[at++]);
    int32_t port;
    std::memcpy(&port, rec.data() + at, 4);
    at += 4;
    row.port = port;
    size_t time_size = static_cast<unsigned char>(rec[at++]);
    row.time = rec.substr(at, time_size);
    at += time_size;
    uint32_t count = get_u32(rec, at);
    row.fields.resize(count);
    for (Table::Field& f : row.fields) {
        f.label = get_u32(rec, at);
        f.name = f.label == Table::kUnnumbered ? get_text(rec, at)
                                               : std::string_view(labels[f.label].name);
        f.value = get_text(rec, at);
        f.wholes = rec[at++];
        for (int k = 0; k < f.wholes; ++k) {
            std::memcpy(&f.whole[k], rec.data() + at, 8);
            at += 8;
        }
    }
}

}  // namespace

Table::~Table() {
    writer_.reset();
    if (spool_ >= 0) ::close(spool_);
}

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
    seen_in_.push_back(0);
    return n;
}

void Table::add(const Report& r) {
    ++reports_;
    // The record is written in place into a buffer large enough for all of it.
    std::string_view time(r.time);
    if (time.size() > 255) time = time.substr(0, 255);
    size_t most = 14 + time.size();
    for (const auto& f : r.fields)
        most += 29 + std::string_view(f.label).size() + std::string_view(f.value).size();
    if (record_.size() < most) record_.resize(most);
    Cursor c{record_.data()};
    c.skip(4);  // the length, once known
    c.byte(static_cast<uint8_t>(r.state));
    c.u32(static_cast<uint32_t>(r.port));
    c.byte(static_cast<uint8_t>(time.size()));
    c.bytes(time);
    char* count_at = c.at;
    c.skip(4);
    uint32_t count = 0;
    unnumbered_in_report_.clear();
    if (r.labels != ids_from_) {
        ids_from_ = r.labels;
        number_of_id_.clear();
    }
    for (size_t k = 0; k < r.fields.size(); ++k) {
        const nubo::logread::Field& f = r.fields[k];
        std::string_view label(f.label), value(f.value);
        uint32_t n;
        if (!ids_from_) {
            n = number(label);
        } else {
            if (f.id >= number_of_id_.size()) number_of_id_.resize(f.id + 1, kUnknown);
            n = number_of_id_[f.id];
            if (n == kUnknown) n = number_of_id_[f.id] = number(label);
        }
        if (n == kUnnumbered) {
            if (!unnumbered_in_report_.insert(label).second) continue;
            c.u32(n);
            c.text(label);
        } else {
            // A label given twice in one report keeps its first value.
            if (seen_in_[n] == reports_) continue;
            seen_in_[n] = reports_;
            c.u32(n);
        }
        c.text(value);
        put_wholes(n == kUnnumbered ? nullptr : &labels_[n].type, value, c);
        ++count;
    }
    std::memcpy(count_at, &count, 4);
    uint32_t size = static_cast<uint32_t>(c.at - record_.data() - 4);
    std::memcpy(record_.data(), &size, 4);
    writer_->put(std::string_view(record_.data(), size + 4));
}

void Table::put_wholes(ColumnType* type, std::string_view value, Cursor& c) {
    const bool typed = type && type->open() && !no_value(value);
    const std::optional<Measure> m = typed ? measure_of(value) : std::nullopt;
    if (typed) type->add(m ? &*m : nullptr);
    int64_t wholes[2];
    uint8_t n = 0;
    if (m && m->integer) {
        for (int k = 0; k < m->count(); ++k) {
            auto w = m->whole(k);
            if (!w) break;
            wholes[n++] = *w;
        }
        if (n != m->count()) n = 0;
    }
    c.byte(n);
    for (int k = 0; k < n; ++k) c.i64(wholes[k]);
}

bool Table::load(const Pass& pass, std::string& error) {
    spool_ = temporary_file();
    if (spool_ < 0) {
        error = std::string("cannot make a temporary file: ") + strerror(errno);
        return false;
    }
    writer_ = std::make_unique<Output>(spool_);
    writer_->write_behind();
    pass([&](const Report& r) { add(r); }, true);
    bool ok = writer_->flush();
    if (!ok) error = std::string("cannot write a temporary file: ") + strerror(writer_->error());
    writer_.reset();
    return ok;
}

bool Table::each(const std::function<void(const Row&)>& fn, std::string& error) {
    if (lseek(spool_, 0, SEEK_SET) < 0) {
        error = std::string("cannot read a temporary file: ") + strerror(errno);
        return false;
    }
    Row row;
    // Whole records are taken where they lie in the block; only one cut by the end of a
    // block is put together in `carry`.
    auto records = [&](std::string_view& bytes) {
        while (bytes.size() >= 4) {
            uint32_t size;
            std::memcpy(&size, bytes.data(), 4);
            if (bytes.size() - 4 < size) break;
            parse_record(bytes.substr(4, size), row, labels_);
            fn(row);
            bytes.remove_prefix(4 + size);
        }
    };
    std::string carry;
    auto take = [&](std::string_view& rest, size_t want) {
        size_t n = std::min(want - carry.size(), rest.size());
        carry.append(rest.substr(0, n));
        rest.remove_prefix(n);
        return carry.size() == want;
    };
    ReadAhead blocks(spool_, kReadBlock);
    for (;;) {
        std::string_view rest;
        int read_error;
        if (!blocks.next(rest, read_error)) {
            error = std::string("cannot read a temporary file: ") + strerror(read_error);
            return false;
        }
        if (rest.empty()) break;
        if (!carry.empty()) {
            if (carry.size() < 4 && !take(rest, 4)) continue;
            uint32_t size;
            std::memcpy(&size, carry.data(), 4);
            if (!take(rest, 4 + size)) continue;
            std::string_view record(carry);
            records(record);
            carry.clear();
        }
        records(rest);
        carry.assign(rest);
    }
    return true;
}

}  // namespace nubolog
