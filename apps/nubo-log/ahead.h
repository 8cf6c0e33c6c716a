// SPDX-License-Identifier: MIT
// Reads and writes done on a thread of their own, one block ahead or behind, so that the
// system's copying of a block overlaps the work on the one before. Memory stays at two
// blocks whatever the size of the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace nubolog {

// The blocks of a descriptor, read one ahead: each next() hands over what one read() gave
// (at most `block` bytes, and no more than `limit` in all).
class ReadAhead {
  public:
    ReadAhead(int fd, size_t block, uint64_t limit = UINT64_MAX);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next block, valid until the next call; empty at the end of the file (or of the
    // limit). False, with the read's errno in `error`, when a read failed.
    bool next(std::string_view& bytes, int& error);

  private:
    struct Slot {
        std::string bytes;
        size_t size = 0;
        int error = 0;
        bool full = false;
    };
    void run();

    int fd_;
    uint64_t left_;
    Slot slots_[2];
    size_t next_ = 0;      // the slot next() hands over next
    bool handed_ = false;  // the slot before it is the caller's
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

// Blocks written to a descriptor behind the caller: write() hands one over and returns
// while it is written. Failure is told by wait() once the writes handed over are done.
class WriteBehind {
  public:
    explicit WriteBehind(int fd);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Takes `bytes` (leaving it empty, with the capacity of an earlier block) to write.
    void write(std::string& bytes);
    // Waits for the writes handed over; the errno of the first that failed, or 0.
    int wait();

  private:
    void run();

    int fd_;
    std::string pending_;
    bool busy_ = false;
    bool stop_ = false;
    int error_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

// Blocks handed to `work`, which runs on a thread of its own, one block behind the caller.
class Behind {
  public:
    explicit Behind(std::function<void(std::string&)> work);
    // Waits for the blocks handed over.
    ~Behind();
    Behind(const Behind&) = delete;
    Behind& operator=(const Behind&) = delete;

    // Takes `bytes` (leaving it empty, with the capacity of an earlier block) for `work`.
    void hand(std::string& bytes);
    // Waits until `work` is done with every block handed over.
    void wait();

  private:
    void run();

    std::function<void(std::string&)> work_;
    std::string pending_;
    bool busy_ = false;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

}  // namespace nubolog
