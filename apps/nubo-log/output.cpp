// SPDX-License-Identifier: MIT
#include "output.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace nubolog {

bool Output::flush() {
    write_out(std::string_view(buffer_.data(), used_));
    used_ = 0;
    return error_ == 0;
}

void Output::grow(size_t most) {
    // Room for a block and any text put after it, or for a text larger still.
    buffer_.resize(std::max(2 * kBlock, used_ + most));
}

// Flushing first keeps the bytes in order.
void Output::put_large(std::string_view text) {
    flush();
    write_out(text);
}

// A write may take only part: if 65536 of 300000 bytes go out, the next starts at offset 65536.
// Once error_ is set, nothing more is written.
void Output::write_out(std::string_view text) {
    size_t done = 0;
    while (error_ == 0 && done < text.size()) {
        ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
        } else {
            done += static_cast<size_t>(n);
        }
    }
}

void say(std::string_view text, int fd) {
    std::string line = "nubo-log: ";
    line.append(text);
    line += '\n';
    if (::write(fd, line.data(), line.size()) < 0) {
        // Nothing more can be said.
    }
}

namespace {

// The temporary file beside a target: the target's name, this mark and six characters of
// mkstemp's.
constexpr std::string_view kTemporaryMark = ".nubo-log-";
constexpr size_t kTemporaryRandom = 6;

bool random_part(std::string_view s) {
    if (s.size() != kTemporaryRandom) return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

}  // namespace

void remove_leftovers(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) +
                               std::string(kTemporaryMark);
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = readdir(d)) {
        const std::string_view name(e->d_name);
        if (name.size() != prefix.size() + kTemporaryRandom ||
            name.substr(0, prefix.size()) != prefix || !random_part(name.substr(prefix.size())))
            continue;
        const std::string path = (slash == std::string::npos ? "" : dir) + std::string(name);
        // Its writer holds a lock on it for as long as it runs: a file that can be locked
        // is one whose writer is gone.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(path.c_str(), &named) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlink(path.c_str());
        ::close(fd);
    }
    closedir(d);
}

bool OutputFile::open(const std::string& target, Special special, std::string& error,
                      unsigned fresh_mode) {
    target_ = target;
    if (target.empty() || target == "-") return true;
    auto failed = [&](const std::string& what) {
        error = target + ": " + what;
        discard();
        return false;
    };
    struct stat st;
    const bool exists = lstat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        if (special == Special::refuse) return failed("not a regular file");
        fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) return failed(std::string("cannot create: ") + strerror(errno));
        open_ = true;
        return true;
    }
    remove_leftovers(target);
    // The temporary file is locked while this run lives. A later run that found it unlocked
    // between its making and its locking may have removed it: then another is made.
    for (int attempt = 0;; ++attempt) {
        temporary_ = target + std::string(kTemporaryMark) + std::string(kTemporaryRandom, 'X');
        fd_ = mkstemp(temporary_.data());
        if (fd_ < 0) {
            temporary_.clear();
            return failed(std::string("cannot create: ") + strerror(errno));
        }
        open_ = true;
        struct stat held, named;
        if (flock(fd_, LOCK_EX) != 0 || fstat(fd_, &held) != 0)
            return failed(std::string("cannot create: ") + strerror(errno));
        if (lstat(temporary_.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            break;
        ::close(fd_);
        open_ = false;
        temporary_.clear();
        if (attempt == 3) return failed("cannot create: its temporary file keeps being removed");
    }
    lock_fd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (lock_fd_ < 0) return failed(std::string("cannot create: ") + strerror(errno));
    // The mode and owner are given when the file is whole: until then it is the user's
    // own, so that a library that opens it by its name may write it whatever they are. A
    // new file gets the usual mode, or the mode asked for.
    sync_ = fresh_mode != 0;
    if (exists) {
        replaced_ = st;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        replaced_.reset();
        new_mode_ = fresh_mode != 0 ? fresh_mode : 0666 & ~mask;
    }
    return true;
}

bool OutputFile::set_mode() {
    if (!replaced_) return fchmod(lock_fd_, new_mode_) == 0;
    // The file replaced keeps its owner and mode, as an editor keeps them; a user who may
    // not give the file away keeps at least its group when a member of it.
    const struct stat& st = *replaced_;
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(lock_fd_, st.st_uid, st.st_gid) != 0 &&
        fchown(lock_fd_, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // The new file stays the user's own.
    }
    return fchmod(lock_fd_, st.st_mode & 07777) == 0;
}

bool OutputFile::close() {
    if (!open_) return true;
    // Cleared first, so a failed close is not repeated on a descriptor number that may be reused.
    open_ = false;
    return ::close(fd_) == 0;
}

bool OutputFile::commit(std::string& error) {
    if (open_ && sync_ && ::fsync(fd_) != 0) {
        error = target_ + ": cannot write: " + strerror(errno);
        discard();
        return false;
    }
    if (!close()) {
        error = target_ + ": cannot write: " + strerror(errno);
        discard();
        return false;
    }
    if (temporary_.empty()) return true;
    if (!set_mode() || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        error = target_ + ": cannot write: " + strerror(errno);
        discard();
        return false;
    }
    temporary_.clear();
    release();
    return true;
}

void OutputFile::discard() {
    close();
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    release();
}

void OutputFile::release() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

}  // namespace nubolog
