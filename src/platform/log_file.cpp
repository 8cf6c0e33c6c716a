// SPDX-License-Identifier: MIT
#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/os.h"
#include "platform/services.h"

namespace platform {

namespace {

// A log that is a pipe, a character device or the like has nothing to sync; that is not
// an error of the log.
bool sync_not_supported(int err) {
    return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP;
}

// Writes all of `data`, waiting for room (a FIFO log) in the common wait. `begin` and
// `end` get the file offsets where the written bytes start and end when they went out in
// one piece or several pieces one after the other; `contiguous` is false otherwise.
bool write_all(int fd, const char* data, size_t size, off_t& begin, off_t& end, bool& contiguous) {
    begin = end = -1;
    contiguous = true;
    while (size > 0) {
        ssize_t n = os().write(fd, data, size);
        if (n < 0) {
            errno = static_cast<int>(-n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN && wait_room_to_write(fd)) continue;
            return false;
        }
        // A regular file or device that takes nothing would have us loop for ever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        off_t after = os().lseek(fd, 0, SEEK_CUR);
        if (after >= 0) {
            if (begin < 0)
                begin = after - n;
            else if (after - n != end)
                contiguous = false;  // another run appended between
            end = after;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Takes the log's lock, which every nubo run (and any other writer that follows the same
// rule) holds from the start of its append to the end of its sync or cut-back, so that a
// cut-back never removes another writer's bytes. Waits for another holder in the common
// wait, where the exit signals get in. False when the run is ending on a signal and its
// time is up; a file system without flock() is written without it.
bool lock_log(int fd) {
    for (;;) {
        int rc = os().flock(fd, LOCK_EX | LOCK_NB);
        if (rc == 0) return true;
        errno = -rc;
        if (rc == -EINTR) continue;
        if (rc != -EWOULDBLOCK) return true;
        const Services& s = services();
        int64_t until = now_ns() + 10'000'000;
        if (s.ending && until >= s.ending_by) return false;
        wait_for(0, until);
    }
}

// Opens the log at `path` as LogFile::open describes; -1 with errno set on failure.
int open_log(const std::string& path, bool& regular) {
    // Non-blocking: a FIFO without a reader fails at once (ENXIO) instead of waiting for
    // one, and a FIFO's writes wait for room in the common wait.
    int fd = os().open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        errno = -fd;
        return -1;
    }
    struct stat st {};
    int err = -os().fstat(fd, &st);
    if (err == 0 && !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))
        err = EINVAL;  // a block device or the like
    if (err != 0) {
        os().close(fd);
        errno = err;
        return -1;
    }
    regular = S_ISREG(st.st_mode);
    return fd;
}

// Whether `path` still names the file open at `fd`.
bool still_named(int fd, const std::string& path) {
    struct stat held {
    }, named{};
    if (os().fstat(fd, &held) != 0) return true;  // nothing better to go by
    return os().stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

// Rotations in a row that a run follows before it writes where it is.
constexpr int kMaxReopens = 100;

}  // namespace

bool LogFile::open(const std::string& path) {
    close();
    fd_ = open_log(path, regular_);
    if (fd_ < 0) return false;
    path_ = path;
    return true;
}

bool LogFile::lock_named() {
    for (int reopened = 0;; ++reopened) {
        if (!lock_log(fd_)) return false;
        if (reopened == kMaxReopens || still_named(fd_, path_)) return true;
        // The log was rotated away (renamed, perhaps to be compressed, or removed) since it
        // was opened: the report goes to the file that has its name now, created if none.
        os().flock(fd_, LOCK_UN);
        bool regular = false;
        int fd = open_log(path_, regular);
        if (fd < 0) return false;
        os().close(fd_);
        fd_ = fd;
        regular_ = regular;
        if (!regular_) return true;
    }
}

bool LogFile::commit() {
    if (pending_.empty()) return true;
    if (fd_ < 0) {
        pending_.clear();
        errno = EBADF;
        return false;
    }
    std::string bytes;
    bytes.reserve(pending_.size() + pending_.size() / 16 + 16);
    for (char c : pending_) {
        if (c == '\n') bytes.push_back('\r');
        bytes.push_back(c);
    }
    // Taken off before writing, so that a failed commit is not written again at close().
    pending_.clear();

    // Only a regular file is shared this way: a device such as /dev/null has one lock for
    // everyone who opens it.
    if (regular_ && !lock_named()) return false;
    bool ok = write_and_sync(bytes);
    if (regular_) os().flock(fd_, LOCK_UN);
    return ok;
}

bool LogFile::write_and_sync(const std::string& bytes) {
    off_t begin = -1, end = -1;
    bool contiguous = true;
    if (!write_all(fd_, bytes.data(), bytes.size(), begin, end, contiguous)) {
        // A torn report (disk full, quota, size limit) is taken back off the file. Writers
        // that take the log's lock cannot have appended since; one that does not take it
        // may have, and cutting would lose its bytes.
        int err = errno;
        struct stat st {};
        if (regular_ && begin >= 0 && contiguous && os().fstat(fd_, &st) == 0 && st.st_size == end)
            os().ftruncate(fd_, begin);
        errno = err;
        return false;
    }
    for (;;) {
        int rc = os().fsync(fd_);
        if (rc == 0) return true;
        errno = -rc;
        if (rc == -EINTR) continue;
        return sync_not_supported(errno);
    }
}

void LogFile::close() {
    if (fd_ < 0) {
        pending_.clear();
        return;
    }
    commit();
    os().close(fd_);
    fd_ = -1;
}

}  // namespace platform
