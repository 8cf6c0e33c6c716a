// SPDX-License-Identifier: MIT
#include "whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nubolog {

namespace {

// Collects a descriptor's bytes in blocks until end of file, giving up once they pass the limit.
// read_whole_file chooses the descriptor, standard input or a file it opens itself, tests the file
// type when `kind` asks for it, and closes only what it opened.
std::optional<std::string> read_all(int fd, const std::string& path, const WholeFile& kind,
                                    std::string& error) {
    std::string text;
    char block[65536];
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": cannot read: " + strerror(errno);
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(block, static_cast<size_t>(n));
        // Tested after each block, so memory stays within the limit plus one block; exactly
        // `limit` bytes still pass.
        if (text.size() > kind.limit) {
            error = path + ": too large for " + kind.what;
            return std::nullopt;
        }
    }
}

}  // namespace

std::optional<std::string> read_whole_file(const std::string& path, const WholeFile& kind,
                                           std::string& error) {
    if (kind.dash_is_stdin && path == "-") return read_all(STDIN_FILENO, path, kind, error);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": cannot open: " + strerror(errno);
        return std::nullopt;
    }
    struct stat st;
    std::optional<std::string> text;
    // fstat looks at the open descriptor, so the type tested is that of the file read.
    if (kind.regular_only && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))
        error = path + ": not a regular file";
    else
        text = read_all(fd, path, kind, error);
    ::close(fd);
    return text;
}

}  // namespace nubolog
