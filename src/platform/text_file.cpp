// SPDX-License-Identifier: MIT
#include "platform/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config_lines.h"
#include "platform/os.h"

namespace platform {

namespace {

// A text file held in memory, read through a stdio stream.
struct TextCopy {
    std::string bytes;
    size_t at = 0;
};

ssize_t copy_read(void* cookie, char* buffer, size_t size) {
    auto* copy = static_cast<TextCopy*>(cookie);
    size_t n = std::min(size, copy->bytes.size() - copy->at);
    std::memcpy(buffer, copy->bytes.data() + copy->at, n);
    copy->at += n;
    return static_cast<ssize_t>(n);
}

int copy_close(void* cookie) {
    delete static_cast<TextCopy*>(cookie);
    return 0;
}

// 0 for a regular file; otherwise what it is instead: EISDIR for a directory, EINVAL for
// a FIFO, a device or a socket.
int regular_or_why(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return 0;
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

// 0 once the whole file is in `bytes`, or the errno of the read that failed.
int read_whole(int fd, std::string& bytes) {
    char buffer[4096];
    for (;;) {
        ssize_t n = os().read(fd, buffer, sizeof buffer);
        if (n == 0) return 0;
        if (n < 0) {
            if (n == -EINTR) continue;
            return static_cast<int>(-n);
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

std::FILE* open_text_file(const char* path) {
    // Non-blocking, so that a FIFO without a writer does not hold the program here.
    int fd = os().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        errno = -fd;
        return nullptr;
    }
    struct stat st {};
    auto* copy = new TextCopy;
    int err = -os().fstat(fd, &st);
    if (err == 0) err = regular_or_why(st);
    if (err == 0) err = read_whole(fd, copy->bytes);
    os().close(fd);
    std::FILE* stream = nullptr;
    if (err == 0) {
        cookie_io_functions_t io{};
        io.read = copy_read;
        io.close = copy_close;
        stream = fopencookie(copy, "rb", io);
    } else {
        errno = err;
    }
    if (!stream) delete copy;
    return stream;
}

std::string file_error_text(int err) {
    if (err == EINVAL) return "not a regular file";
    return std::strerror(err);
}

std::string current_directory() {
    std::string path;
    if (os().getcwd(path) < 0) return "an unknown directory";
    return path;
}

bool DosTextReader::read_piece(std::string& piece) {
    piece.clear();
    if (ended_ || !f_) return false;
    flockfile(f_);
    for (;;) {
        nubo::PieceStep step = nubo::add_to_piece(piece, getc_unlocked(f_));
        if (step == nubo::PieceStep::end) ended_ = true;
        if (step != nubo::PieceStep::more) break;
    }
    funlockfile(f_);
    return !piece.empty();
}

}  // namespace platform
