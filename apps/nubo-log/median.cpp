// SPDX-License-Identifier: MIT
#include "median.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <span>
#include <unordered_map>

#include "logs.h"

namespace nubolog {

namespace {

// Must stay 1 << kBucketBits: select() widens buckets in steps of that many bits, so one bucket of
// a pass splits into exactly this many on the next.
constexpr size_t kBuckets = 4096;
constexpr int kBucketBits = 12;
// A bucket of at most this many numbers is read whole on the next pass.
constexpr uint64_t kCollect = 8192;
constexpr size_t kBufferRecords = 4096;

// The tables index by the low bits, which are zero in the keys of small whole numbers, so the high
// bits are folded down first; otherwise those numbers would pile into one slot.
uint64_t hash(uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return key;
}

// The mean of the two middle numbers, without overflowing for the largest ones.
double mean(double a, double b) {
    // Equal values are returned untouched because halving can round: 5e-324 / 2 + 5e-324 / 2 would
    // give 0.
    return a == b ? a : a / 2 + b / 2;
}

}  // namespace

// Setting the top bit puts positive numbers above negative ones, and inverting a negative makes
// larger magnitudes sort lower: 1.0 becomes 0xBFF0000000000000 and -1.0 becomes
// 0x400FFFFFFFFFFFFF.
uint64_t order_key(double v) {
    if (v == 0) v = 0;  // -0 and 0 are one number
    uint64_t b = std::bit_cast<uint64_t>(v);
    return (b >> 63) ? ~b : b | (uint64_t{1} << 63);
}

double from_order_key(uint64_t key) {
    uint64_t b = (key >> 63) ? key & ~(uint64_t{1} << 63) : ~key;
    return std::bit_cast<double>(b);
}

// One rank of one spilled series being looked for: its range of keys narrows pass by pass.
struct Medians::Job {
    uint32_t series;
    uint64_t rank;    // among the numbers in [lo, hi]
    uint64_t expect;  // how many numbers lie in [lo, hi]
    // Both ends are inclusive.
    uint64_t lo, hi;
    int shift = 0;
    bool collect = false;
    bool done = false;
    bool failed = false;
    uint64_t key = 0;
    // Numbers met in [lo, hi] on the current pass; it has to equal expect before the pass is used.
    uint64_t seen = 0;
    std::vector<uint64_t> histogram;
    std::vector<std::pair<uint64_t, uint64_t>> values;  // (key, count) when collecting
};

Medians::~Medians() {
    if (fd_ >= 0) ::close(fd_);
}

// The number returned is the index into series_, and also the place of this series' median in the
// result of finish().
uint32_t Medians::add_series() {
    series_.emplace_back();
    return static_cast<uint32_t>(series_.size() - 1);
}

// Returns false with the key uncounted when a new key would pass kDistinct or the shared slot
// budget; add() then spills it. Keys already in the table are still counted at the limit.
bool Medians::count_in_table(Series& s, uint64_t key) {
    if (s.table.empty()) {
        if (slots_ + 16 > kBudget) return false;
        s.table.resize(16);
        slots_ += 16;
    }
    // Many labels give the same number call after call.
    if (s.table[s.last].key == key) {
        ++s.table[s.last].count;
        return true;
    }
    // Sizes start at 16 and only double, so the mask stands in for a modulo.
    size_t mask = s.table.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
        Slot& slot = s.table[i];
        if (slot.key == key) {
            ++slot.count;
            s.last = i;
            return true;
        }
        // Slots are not emptied one by one, so reaching an empty slot proves the key is new.
        if (slot.key != 0) continue;
        if (s.distinct >= kDistinct) return false;
        // With 16 slots, the 13th key triggers growth, since 13 * 4 = 52 is more than 48. The
        // slots left free also guarantee that probing ends.
        if ((s.distinct + 1) * 4 > s.table.size() * 3) {
            // Grow to keep the table at most three quarters full, within the budget.
            size_t size = s.table.size() * 2;
            if (slots_ + size - s.table.size() > kBudget) return false;
            std::vector<Slot> old(size);
            // After the swap, old holds the entries and s.table the empty larger table, so the
            // budget is charged only for the difference.
            old.swap(s.table);
            slots_ += size - old.size();
            mask = size - 1;
            s.last = 0;
            for (const Slot& o : old) {
                if (o.key == 0) continue;
                size_t j = hash(o.key) & mask;
                while (s.table[j].key != 0) j = (j + 1) & mask;
                s.table[j] = o;
            }
            // Positions have changed, so the search starts again; the doubled table has room, so
            // this goes one level deep.
            return count_in_table(s, key);
        }
        slot.key = key;
        slot.count = 1;
        s.last = i;
        ++s.distinct;
        return true;
    }
}

void Medians::add(uint32_t id, double v) {
    Series& s = series_[id];
    const uint64_t key = order_key(v);
    // The count and key range are updated whether or not the series is spilled, because finish()
    // starts its search from them.
    ++s.n;
    s.lo = std::min(s.lo, key);
    s.hi = std::max(s.hi, key);
    if (!s.spilled) {
        if (count_in_table(s, key)) return;
        // Too many distinct numbers: the counts so far go to the spill, the table goes.
        s.spilled = true;
        for (const Slot& slot : s.table)
            if (slot.key != 0) spill(id, slot.key, slot.count);
        // Giving the slots back lets other series grow, and the swap frees the storage, which
        // clear() would keep.
        slots_ -= s.table.size();
        std::vector<Slot>().swap(s.table);
    }
    spill(id, key, 1);
}

void Medians::spill(uint32_t id, uint64_t key, uint64_t count) {
    while (count > 0) {
        // A record's count has 32 bits, so a larger one is split: 5000000000 becomes records of
        // 4294967295 and 705032705.
        uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
        Record r{id, part, key};
        if (in_memory_)
            memory_.push_back(r);
        else
            buffer_.push_back(r);
        count -= part;
    }
    if (buffer_.size() >= kBufferRecords) flush();
}

void Medians::flush() {
    if (buffer_.empty() || in_memory_) return;
    if (fd_ < 0 && use_file_) fd_ = temporary_file();
    if (fd_ < 0) return to_memory();
    const char* data = reinterpret_cast<const char*>(buffer_.data());
    size_t size = buffer_.size() * sizeof(Record);
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A full disk: what was written is read back, the rest is kept in memory.
            off_t end = lseek(fd_, 0, SEEK_CUR);
            // A record cut short is dropped from the file by rounding its length down to whole
            // records: 40 bytes become 32.
            if (end < 0 || ::ftruncate(fd_, end / static_cast<off_t>(sizeof(Record)) *
                                                static_cast<off_t>(sizeof(Record))) != 0)
                broken_ = true;
            // The unwritten bytes are rounded up to whole records, so one written in part stays in
            // the buffer: with 24 bytes left, the last two records are kept.
            size_t done = buffer_.size() - (size + sizeof(Record) - 1) / sizeof(Record);
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(done));
            return to_memory();
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    buffer_.clear();
}

void Medians::to_memory() {
    std::vector<Record> pending;
    pending.swap(buffer_);
    if (fd_ >= 0) {
        // in_memory_ is still false here, so this reads the file; setting it earlier would make
        // each_record() walk memory_ while it is being appended to.
        if (!each_record([&](const Record& r) { memory_.push_back(r); })) broken_ = true;
        ::close(fd_);
        fd_ = -1;
    }
    in_memory_ = true;
    memory_.insert(memory_.end(), pending.begin(), pending.end());
}

template <typename Fn>
bool Medians::each_record(Fn&& fn) {
    if (in_memory_) {
        for (const Record& r : memory_) fn(r);
        return true;
    }
    // No file and no memory spill means nothing was flushed, which counts as a successful, empty
    // read. Records still in buffer_ are not visited, so flush() must come first.
    if (fd_ < 0) return true;
    if (lseek(fd_, 0, SEEK_SET) < 0) return false;
    std::vector<Record> block(kBufferRecords);
    size_t have = 0;  // bytes of a record cut by the end of a read
    char* base = reinterpret_cast<char*>(block.data());
    for (;;) {
        ssize_t n = ::read(fd_, base + have, block.size() * sizeof(Record) - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // Bytes left over at the end of the file are an incomplete record, reported as a failure.
        if (n == 0) return have == 0;
        have += static_cast<size_t>(n);
        // A read may end inside a record: of 40 bytes, two records are handed on and the last 8
        // bytes move to the front for the next read to complete.
        size_t whole = have / sizeof(Record);
        for (size_t i = 0; i < whole; ++i) fn(block[i]);
        have -= whole * sizeof(Record);
        if (have > 0)
            std::copy(base + whole * sizeof(Record), base + whole * sizeof(Record) + have, base);
    }
}

// Each pass over the spilled records either counts a job's range into buckets or, once
// its bucket is small, keeps the numbers of the range whole.
void Medians::select(std::vector<Job>& all, size_t first, size_t last) {
    std::span<Job> jobs(all.data() + first, last - first);
    std::unordered_map<uint32_t, std::vector<size_t>> of_series;
    // Indexes are relative to the span. Two jobs of one series, for an even count, are both served
    // by the same record.
    for (size_t j = 0; j < jobs.size(); ++j) of_series[jobs[j].series].push_back(j);
    for (;;) {
        bool pending = false;
        for (Job& job : jobs) {
            if (job.done || job.failed) continue;
            pending = true;
            job.seen = 0;
            if (job.collect) {
                job.values.clear();
                continue;
            }
            // The shift becomes the smallest multiple of 12 that fits the range into the buckets.
            // A width of 10000 gives 12; the full 64-bit width gives 60, and later passes go down
            // to 0 at the latest.
            job.shift = 0;
            while (((job.hi - job.lo) >> job.shift) >= kBuckets) job.shift += kBucketBits;
            job.histogram.assign(kBuckets, 0);
        }
        if (!pending) return;
        ++passes_;
        bool read = each_record([&](const Record& r) {
            auto it = of_series.find(r.series);
            if (it == of_series.end()) return;
            for (size_t j : it->second) {
                Job& job = jobs[j];
                if (job.done || job.failed || r.key < job.lo || r.key > job.hi) continue;
                job.seen += r.count;
                if (job.collect)
                    job.values.emplace_back(r.key, r.count);
                else
                    job.histogram[(r.key - job.lo) >> job.shift] += r.count;
            }
        });
        for (Job& job : jobs) {
            if (job.done || job.failed) continue;
            // A mismatch means records are missing or damaged. The check also keeps rank below the
            // total counted, without which the bucket walk below could run past the histogram.
            if (!read || job.seen != job.expect) {
                job.failed = true;
                continue;
            }
            if (job.collect) {
                std::sort(job.values.begin(), job.values.end());
                uint64_t below = 0;
                for (const auto& [key, count] : job.values) {
                    // Ranks count from 0. With counts 3 and 2, rank 3 is not below 3 but is below
                    // 5, so the second key is taken. Repeated entries of one key simply add up.
                    if (job.rank < below + count) {
                        job.key = key;
                        break;
                    }
                    below += count;
                }
                job.done = true;
                std::vector<std::pair<uint64_t, uint64_t>>().swap(job.values);
                continue;
            }
            // Finds the bucket holding the rank and makes the rank relative to it: with buckets 5,
            // 0, 7 and rank 6, the third is chosen, rank becomes 1 and expect 7.
            uint64_t below = 0;
            size_t b = 0;
            while (job.rank >= below + job.histogram[b]) below += job.histogram[b++];
            job.rank -= below;
            job.expect = job.histogram[b];
            uint64_t lo = job.lo + (static_cast<uint64_t>(b) << job.shift);
            job.hi = std::min(job.hi, lo + ((uint64_t{1} << job.shift) - 1));
            job.lo = lo;
            // A range of one key needs no further pass, however many times that number occurs.
            // Buckets one key wide end here, so the narrowing finishes even for heavily repeated
            // numbers.
            if (job.lo == job.hi) {
                job.key = job.lo;
                job.done = true;
            } else if (job.expect <= kCollect) {
                job.collect = true;
            }
            std::vector<uint64_t>().swap(job.histogram);
        }
    }
}

std::vector<std::optional<double>> Medians::finish() {
    // Passes read only the file or memory_, so buffered records have to be moved there first.
    flush();
    passes_ = 0;
    std::vector<std::optional<double>> out(series_.size());
    std::vector<Job> jobs;
    for (uint32_t id = 0; id < series_.size(); ++id) {
        Series& s = series_[id];
        if (s.n == 0) continue;
        // Zero-based middle ranks: 5 numbers give 2 and 2, 6 numbers give 2 and 3.
        const uint64_t ranks[2] = {(s.n - 1) / 2, s.n / 2};
        if (s.spilled) {
            // An odd count needs one job. The two for an even count are pushed side by side, which
            // the pairing at the end relies on.
            for (int k = 0; k < (ranks[0] == ranks[1] ? 1 : 2); ++k) {
                Job job;
                job.series = id;
                job.rank = ranks[k];
                job.expect = s.n;
                job.lo = s.lo;
                job.hi = s.hi;
                jobs.push_back(std::move(job));
            }
            continue;
        }
        std::vector<Slot> used;
        for (const Slot& slot : s.table)
            if (slot.key != 0) used.push_back(slot);
        std::sort(used.begin(), used.end(),
                  [](const Slot& a, const Slot& b) { return a.key < b.key; });
        double at[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            uint64_t below = 0;
            for (const Slot& slot : used) {
                if (ranks[k] < below + slot.count) {
                    at[k] = from_order_key(slot.key);
                    break;
                }
                below += slot.count;
            }
        }
        out[id] = mean(at[0], at[1]);
    }
    // Lost records cannot be traced to a series here, so all spilled series go without a median;
    // those counted in tables already have theirs.
    if (broken_) {
        for (Job& job : jobs) job.failed = true;
    } else {
        // A few jobs at a time, so that their histograms stay within a bound however many
        // series were spilled.
        for (size_t first = 0; first < jobs.size(); first += kJobsAtOnce)
            select(jobs, first, std::min(jobs.size(), first + kJobsAtOnce));
    }
    for (size_t j = 0; j < jobs.size();) {
        const uint32_t id = jobs[j].series;
        const bool two = j + 1 < jobs.size() && jobs[j + 1].series == id;
        const Job& a = jobs[j];
        const Job& b = two ? jobs[j + 1] : jobs[j];
        // If either middle number was not found, the entry stays empty rather than holding half an
        // answer.
        if (!a.failed && !b.failed) out[id] = mean(from_order_key(a.key), from_order_key(b.key));
        j += two ? 2 : 1;
    }
    return out;
}

}  // namespace nubolog
