// SPDX-License-Identifier: MIT
#include "output.h"

#include <unistd.h>

#include <cerrno>

namespace nubolog {

bool Output::flush() {
    size_t done = 0;
    while (error_ == 0 && done < buffer_.size()) {
        ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    buffer_.clear();
    return error_ == 0;
}

}  // namespace nubolog
