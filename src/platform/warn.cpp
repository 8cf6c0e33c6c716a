// SPDX-License-Identifier: MIT
#include "platform/warn.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/os.h"

namespace platform {

void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line = "NUBO: ";
    if (n > 0) {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(n));
        line += text;
    }
    va_end(args);
    line += '\n';

    // One write where it fits, so that the line is not mixed with another writer's.
    size_t done = 0;
    while (done < line.size()) {
        ssize_t w = os().write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (w == -EINTR) continue;
        if (w <= 0) break;  // nowhere to say it
        done += static_cast<size_t>(w);
    }
}

}  // namespace platform
