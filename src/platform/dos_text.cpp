// SPDX-License-Identifier: MIT
#include "platform/dos_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

constexpr int kCtrlZ = 0x1A;

// A log that is a pipe, a character device or the like has nothing to sync; that is not
// an error of the log.
bool sync_not_supported(int err) {
    return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP;
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A regular file or device that takes nothing would have us loop for ever.
        if (n == 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool DosTextReader::read_piece(std::string& piece) {
    piece.clear();
    if (ended_ || !f_) return false;
    flockfile(f_);
    while (piece.size() < kPieceMax) {
        int c = getc_unlocked(f_);
        if (c == EOF || c == kCtrlZ) {
            // Ctrl-Z is the end of a DOS text file, whatever follows it.
            ended_ = true;
            break;
        }
        if (c == '\r') continue;
        piece.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    funlockfile(f_);
    return !piece.empty();
}

bool LogFile::open(const std::string& path) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    return fd_ >= 0;
}

bool LogFile::commit() {
    if (pending_.empty()) return true;
    if (fd_ < 0) {
        pending_.clear();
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

    if (!write_all(fd_, bytes.data(), bytes.size())) return false;
    while (::fsync(fd_) != 0) {
        if (errno == EINTR) continue;
        return sync_not_supported(errno);
    }
    return true;
}

void LogFile::close() {
    if (fd_ < 0) {
        pending_.clear();
        return;
    }
    commit();
    ::close(fd_);
    fd_ = -1;
}

}  // namespace platform
