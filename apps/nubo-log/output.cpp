// SPDX-License-Identifier: MIT
#include "output.h"

#include <fcntl.h>
#include <stdlib.h>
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

void Output::put_large(std::string_view text) {
    flush();
    write_out(text);
}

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

bool OutputFile::open(const std::string& target, Special special, std::string& error) {
    target_ = target;
    if (target.empty() || target == "-") return true;
    auto failed = [&](const std::string& what) {
        error = target + ": " + what;
        discard();
        return false;
    };
    struct stat st;
    if (lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (special == Special::refuse) return failed("not a regular file");
        fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) return failed(std::string("cannot create: ") + strerror(errno));
        open_ = true;
        return true;
    }
    temporary_ = target + ".XXXXXX";
    fd_ = mkstemp(temporary_.data());
    if (fd_ < 0) {
        temporary_.clear();
        return failed(std::string("cannot create: ") + strerror(errno));
    }
    open_ = true;
    // mkstemp makes the file for its owner alone; the target gets the usual mode.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd_, 0666 & ~mask) != 0)
        return failed(std::string("cannot create: ") + strerror(errno));
    return true;
}

bool OutputFile::close() {
    if (!open_) return true;
    open_ = false;
    return ::close(fd_) == 0;
}

bool OutputFile::commit(std::string& error) {
    if (!close()) {
        error = target_ + ": cannot write: " + strerror(errno);
        discard();
        return false;
    }
    if (temporary_.empty()) return true;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        error = target_ + ": cannot write: " + strerror(errno);
        discard();
        return false;
    }
    temporary_.clear();
    return true;
}

void OutputFile::discard() {
    close();
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

}  // namespace nubolog
