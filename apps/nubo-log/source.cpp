// SPDX-License-Identifier: MIT
#include "source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "compressed_source.h"

namespace nubolog {

// The buffer takes its full size here and keeps it, so each read reuses the same memory and
// overwrites the bytes of the block before.
FdSource::FdSource(int fd, bool own, bool regular, size_t block)
    : fd_(fd), own_(own), regular_(regular), buffer_(block) {}

FdSource::~FdSource() {
    if (own_) ::close(fd_);
}

Block FdSource::next() {
    // A terminal can deliver more after an end of input; stopping here keeps the end, like an
    // error, final.
    if (error_ != 0 || end_) return Block{{}, error_};
    for (;;) {
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        // A short read is passed on as it is: a pipe holding 100 bytes gives a block of 100,
        // without waiting for a full buffer.
        if (n > 0) return Block{std::string_view(buffer_.data(), static_cast<size_t>(n)), 0};
        if (n == 0) {
            end_ = true;
            return Block{};
        }
        if (errno == EINTR) continue;
        error_ = errno;
        return Block{{}, error_};
    }
}

Opened open_source(const std::string& path, int stdin_fd) {
    Opened opened;
    const bool standard_input = path == "-";
    int fd = standard_input ? stdin_fd : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        opened.error = std::string("cannot open: ") + strerror(errno);
        return opened;
    }
    // Opening a directory read-only succeeds, so its type is checked here, before any read.
    struct stat st;
    // Standard input may be closed: that is a read error, not an empty log.
    if (fstat(fd, &st) != 0)
        opened.error = std::string("cannot read: ") + strerror(errno);
    else if (S_ISDIR(st.st_mode))
        opened.error = std::string("cannot read: ") + strerror(EISDIR);
    // No FdSource owns the descriptor yet, so a failure has to close it here.
    if (!opened.error.empty()) {
        if (!standard_input) ::close(fd);
        return opened;
    }
    // A compressed generation of a rotated log is read as it lies.
    opened.source =
        uncompressed(std::make_unique<FdSource>(fd, !standard_input, S_ISREG(st.st_mode)));
    return opened;
}

}  // namespace nubolog
