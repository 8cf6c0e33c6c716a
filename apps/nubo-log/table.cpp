// SPDX-License-Identifier: MIT
#include "table.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "ahead.h"
#include "logs.h"

namespace nubolog {

using nubo::logread::Report;
using nubo::logread::State;

namespace {

// Distinct labels past the columns counted for the notice; more are "at least" that many.
constexpr size_t kCountedLeftOut = 10000;
constexpr size_t kReadBlock = 1 << 18;
// Threads that read the values for their numbers, and the records handed to one at a time.
constexpr size_t kTypists = 2;
constexpr size_t kBatch = 256 * 1024;
// Threads that turn the records into text, and the records handed to one at a time: a
// batch's text (JSON is about two and a half times the record) is held until written.
// The text cannot start before the last report is typed, so all of it is made after the
// logs are read: many threads with small batches make it sooner in the same memory. No
// more threads than the machine runs at once: the others would only wait their turn.
constexpr size_t kFormatThreads = 8;
constexpr size_t kFormatBatch = 96 * 1024;

// A report waits in the temporary file as: its length (u32, the rest of the record), state
// (u8), port (i32), time (u8 length, bytes), field count (u32), then per field its label's
// number (u32; kUnnumbered is followed by the label's text as u32 length and bytes) and its
// value (u32 length, bytes), then how many whole numbers were read from it (u8) and
// those numbers (i64 each). add() writes the records without the numbers; type_batch()
// adds them. A report that is not selected types its labels' columns and is then dropped:
// its state byte has kTypingOnly set.
constexpr uint8_t kTypingOnly = 0x80;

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
    typists_.clear();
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

void Table::add(const Report& r, bool selected) {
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
    c.byte(static_cast<uint8_t>(static_cast<uint8_t>(r.state) | (selected ? 0 : kTypingOnly)));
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
        ++count;
    }
    std::memcpy(count_at, &count, 4);
    uint32_t size = static_cast<uint32_t>(c.at - record_.data() - 4);
    std::memcpy(record_.data(), &size, 4);
    batch_.append(record_.data(), size + 4);
    if (batch_.size() >= kBatch) hand_batch();
}

void Table::hand_batch() {
    Typist& t = typists_[next_typist_];
    t.behind->wait();
    writer_->put(t.typed);
    t.typed.clear();
    t.behind->hand(batch_);
    next_typist_ = (next_typist_ + 1) % typists_.size();
}

void Table::type_batch(std::string_view batch, Typist& t) {
    // Each record as add() wrote it, with the whole numbers of each value added.
    while (!batch.empty()) {
        uint32_t size;
        std::memcpy(&size, batch.data(), 4);
        std::string_view rec = batch.substr(4, size);
        batch.remove_prefix(4 + size);
        size_t at = 0;
        uint8_t time_size = static_cast<uint8_t>(rec[5]);
        at = 6 + time_size;
        uint32_t count = get_u32(rec, at);
        size_t most = 4 + size + 17 * static_cast<size_t>(count);
        if (t.scratch.size() < most) t.scratch.resize(most);
        Cursor c{t.scratch.data()};
        c.skip(4);
        c.bytes(rec.substr(0, at));
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t n = get_u32(rec, at);
            c.u32(n);
            if (n == kUnnumbered) c.text(get_text(rec, at));
            std::string_view value = get_text(rec, at);
            c.text(value);
            ColumnType* type = nullptr;
            if (n != kUnnumbered) {
                while (t.types.size() <= n) {
                    t.types.emplace_back();
                    if (text_) t.types.back().make_text();
                }
                type = &t.types[n];
            }
            put_wholes(type, value, c);
        }
        if (static_cast<uint8_t>(rec[0]) & kTypingOnly) continue;
        uint32_t record_size = static_cast<uint32_t>(c.at - t.scratch.data() - 4);
        std::memcpy(t.scratch.data(), &record_size, 4);
        t.typed.append(t.scratch.data(), record_size + 4);
    }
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
    // The values are read for their numbers on threads of their own, while the logs are
    // read on.
    typists_.resize(kTypists);
    for (Typist& t : typists_)
        t.behind =
            std::make_unique<Behind>([this, &t](std::string& batch) { type_batch(batch, t); });
    pass([&](const Report& r, bool selected) { add(r, selected); }, true);
    if (!batch_.empty()) hand_batch();
    for (size_t k = 0; k < typists_.size(); ++k) {
        Typist& t = typists_[(next_typist_ + k) % typists_.size()];
        t.behind->wait();
        writer_->put(t.typed);
    }
    // A label's type from every batch: each typist saw some of its values.
    for (size_t n = 0; n < labels_.size(); ++n) {
        bool first = true;
        for (const Typist& t : typists_) {
            if (n >= t.types.size()) continue;
            if (first)
                labels_[n].type = t.types[n];
            else
                labels_[n].type.merge(t.types[n]);
            first = false;
        }
    }
    typists_.clear();
    std::string().swap(batch_);
    bool ok = writer_->flush();
    if (!ok) error = std::string("cannot write a temporary file: ") + strerror(writer_->error());
    writer_.reset();
    return ok;
}

bool Table::records(const std::function<void(std::string_view)>& fn, std::string& error) {
    if (lseek(spool_, 0, SEEK_SET) < 0) {
        error = std::string("cannot read a temporary file: ") + strerror(errno);
        return false;
    }
    // Whole records are taken where they lie in the block; only one cut by the end of a
    // block is put together in `carry`.
    auto whole = [&](std::string_view& bytes) {
        while (bytes.size() >= 4) {
            uint32_t size;
            std::memcpy(&size, bytes.data(), 4);
            if (bytes.size() - 4 < size) break;
            fn(bytes.substr(4, size));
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
            whole(record);
            carry.clear();
        }
        whole(rest);
        carry.assign(rest);
    }
    return true;
}

bool Table::each(const std::function<void(const Row&)>& fn, std::string& error) {
    Row row;
    return records(
        [&](std::string_view rec) {
            parse_record(rec, row, labels_);
            fn(row);
        },
        error);
}

bool Table::each_text(const std::function<Format()>& make, Output& out, std::string& error) {
    // Batches of records go round the threads; each thread's text of a batch is written
    // out before the thread is given the next, so the texts keep the reports' order.
    struct Worker {
        Format format;
        Row row;
        std::string text;
        std::unique_ptr<Behind> behind;
    };
    std::vector<Worker> workers(
        std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kFormatThreads));
    for (Worker& w : workers) {
        w.format = make();
        w.behind = std::make_unique<Behind>([this, &w](std::string& batch) {
            for (std::string_view rest(batch); !rest.empty();) {
                uint32_t size;
                std::memcpy(&size, rest.data(), 4);
                parse_record(rest.substr(4, size), w.row, labels_);
                w.format(w.row, w.text);
                rest.remove_prefix(4 + size);
            }
        });
    }
    size_t next = 0;
    std::string batch;
    auto hand = [&] {
        Worker& w = workers[next];
        w.behind->wait();
        out.put(w.text);
        w.text.clear();
        w.behind->hand(batch);
        next = (next + 1) % workers.size();
    };
    bool ok = records(
        [&](std::string_view rec) {
            uint32_t size = static_cast<uint32_t>(rec.size());
            batch.append(reinterpret_cast<const char*>(&size), 4);
            batch.append(rec);
            if (batch.size() >= kFormatBatch) hand();
        },
        error);
    if (!batch.empty()) hand();
    for (size_t k = 0; k < workers.size(); ++k) {
        Worker& w = workers[(next + k) % workers.size()];
        w.behind->wait();
        out.put(w.text);
    }
    return ok;
}

}  // namespace nubolog
