// SPDX-License-Identifier: MIT
#include "ahead.h"

#include <unistd.h>

#include <cerrno>

namespace nubolog {

// Two buffers and one mutex let a thread do slow work while the caller handles another block. A
// slot of ReadAhead belongs to the reading thread until full is set, then to the caller until its
// following next(); both sides alternate slots 0 and 1, which keeps file order. WriteBehind and
// Behind swap the caller's string with pending_ and set busy_, and the thread clears the flag when
// done. Each thread starts at the end of its constructor, and its destructor joins it.
ReadAhead::ReadAhead(int fd, size_t block, uint64_t limit) : fd_(fd), left_(limit) {
    for (Slot& s : slots_) s.bytes.resize(block);
    thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ReadAhead::run() {
    for (size_t k = 0;; k ^= 1) {
        Slot& slot = slots_[k];
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || !slot.full; });
            if (stop_) return;
        }
        size_t want = slot.bytes.size();
        // With blocks of 1048576 bytes and a limit of 1500000, full reads ask for 1048576, then
        // 451424, then 0. A want of 0 skips the read and leaves n at 0, so the limit looks like
        // the end of the file.
        if (left_ < want) want = static_cast<size_t>(left_);
        ssize_t n = 0;
        if (want > 0) {
            do {
                n = ::read(fd_, slot.bytes.data(), want);
            } while (n < 0 && errno == EINTR);
        }
        // The final slot is still marked full before the thread leaves; otherwise next() would
        // wait forever.
        bool last = n <= 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot.size = n > 0 ? static_cast<size_t>(n) : 0;
            slot.error = n < 0 ? errno : 0;
            slot.full = true;
        }
        changed_.notify_all();
        if (last) return;
        left_ -= static_cast<uint64_t>(n);
    }
}

bool ReadAhead::next(std::string_view& bytes, int& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Nothing has been handed over on the first call, so there is no slot to give back.
    if (handed_) {
        // The caller is done with the block handed over before: it may be filled again.
        slots_[next_ ^ 1].full = false;
        changed_.notify_all();
    }
    Slot& slot = slots_[next_];
    changed_.wait(lock, [&] { return slot.full; });
    error = slot.error;
    if (error != 0 || slot.size == 0) {
        // The end: the slot stays full, so that later calls say the same.
        handed_ = false;
        bytes = {};
        return error == 0;
    }
    bytes = std::string_view(slot.bytes.data(), slot.size);
    handed_ = true;
    next_ ^= 1;
    return true;
}

WriteBehind::WriteBehind(int fd) : fd_(fd) {
    thread_ = std::thread([this] { run(); });
}

// Waiting for busy_ to clear before setting stop_ gets the last block handed over processed first.
WriteBehind::~WriteBehind() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !busy_; });
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void WriteBehind::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || busy_; });
        if (!busy_) return;
        // The lock is dropped for the slow write. pending_ stays the thread's own meanwhile, since
        // write(), wait() and the destructor all hold off while busy_ is set.
        int error = error_;
        lock.unlock();
        // After a failure nothing more is written: the file is not whole anyway.
        size_t done = 0;
        // A write may take only part: of 10 bytes, 4 may go first and 6 on the next turn. EINTR
        // changes neither done nor error, so the same bytes are tried again.
        while (error == 0 && done < pending_.size()) {
            ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
            if (n < 0 && errno != EINTR) error = errno;
            if (n > 0) done += static_cast<size_t>(n);
        }
        pending_.clear();
        lock.lock();
        error_ = error;
        busy_ = false;
        changed_.notify_all();
    }
}

void WriteBehind::write(std::string& bytes) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !busy_; });
        pending_.swap(bytes);
        busy_ = true;
    }
    changed_.notify_all();
}

int WriteBehind::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    return error_;
}

Behind::Behind(std::function<void(std::string&)> work) : work_(std::move(work)) {
    thread_ = std::thread([this] { run(); });
}

Behind::~Behind() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !busy_; });
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// The work runs unlocked, with busy_ still set. It must not call hand() or wait() on this object,
// which would wait for itself, nor let an exception out, which would end the process.
void Behind::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || busy_; });
        if (!busy_) return;
        lock.unlock();
        work_(pending_);
        pending_.clear();
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

void Behind::hand(std::string& bytes) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !busy_; });
        pending_.swap(bytes);
        busy_ = true;
    }
    changed_.notify_all();
}

void Behind::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
}

}  // namespace nubolog
