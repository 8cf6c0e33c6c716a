// SPDX-License-Identifier: MIT
// Exact medians of many series of numbers, in memory that does not grow with the series.
//
// A series with few distinct numbers keeps a count per distinct number. One with more goes
// to an unlinked temporary file (16 bytes a number), and its median is found by a few
// passes over that file, each narrowing the range it lies in by a histogram of 4096
// buckets until a bucket is small enough to be kept whole. Only when no temporary file
// can be made or written are those numbers kept in memory instead.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace nubolog {

class Medians {
  public:
    // Distinct numbers counted in memory per series; past that the series is spilled.
    static constexpr uint32_t kDistinct = 1024;
    // Slots of the count tables of all series together (16 bytes each): enough for a
    // hundred distinct numbers in each of 2000 series (a thousand labels on two ports).
    static constexpr size_t kBudget = 1 << 18;
    // Medians of spilled series looked for on one pass over the spill: each holds a
    // histogram, or the numbers of its bucket, while it is looked for.
    static constexpr size_t kJobsAtOnce = 32;

    Medians() = default;
    ~Medians();
    Medians(const Medians&) = delete;
    Medians& operator=(const Medians&) = delete;

    // A new, empty series; its number.
    uint32_t add_series();
    void add(uint32_t series, double v);
    uint64_t count(uint32_t series) const { return series_[series].n; }

    // Once every number is in: the median of each series (the mean of the two middle
    // numbers for an even count); nothing for an empty series, or for a spilled one whose
    // numbers could not be read back.
    std::vector<std::optional<double>> finish();

    // For tests: false makes the spill keep its numbers in memory, as when no temporary
    // file can be made.
    void set_use_file(bool use) { use_file_ = use; }
    // How many passes over the spilled numbers the last finish() made.
    int passes() const { return passes_; }

  private:
    struct Slot {
        uint64_t key = 0;  // 0: empty (no finite number has key 0)
        uint64_t count = 0;
    };
    struct Series {
        uint64_t n = 0;
        uint64_t lo = UINT64_MAX, hi = 0;  // smallest and largest key
        std::vector<Slot> table;
        size_t last = 0;  // the slot counted last
        uint32_t distinct = 0;
        bool spilled = false;
    };
    struct Record {
        uint32_t series;
        uint32_t count;
        uint64_t key;
    };
    struct Job;

    bool count_in_table(Series& s, uint64_t key);
    void spill(uint32_t series, uint64_t key, uint64_t count);
    void flush();
    void to_memory();
    // Hands every spilled record to `fn`; false when the file could not be read.
    template <typename Fn>
    bool each_record(Fn&& fn);
    // The jobs from `first` to `last`, all at once.
    void select(std::vector<Job>& jobs, size_t first, size_t last);

    std::vector<Series> series_;
    size_t slots_ = 0;
    std::vector<Record> buffer_;  // records not yet written
    std::vector<Record> memory_;  // all records, when there is no file
    int fd_ = -1;
    bool use_file_ = true;
    bool in_memory_ = false;
    bool broken_ = false;  // spilled records were lost
    int passes_ = 0;
};

// Keys that sort as the numbers do.
uint64_t order_key(double v);
double from_order_key(uint64_t key);

}  // namespace nubolog
