// SPDX-License-Identifier: MIT
#include "platform/warn.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/services.h"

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

    // One write where it fits, so that the line is not mixed with another writer's; a
    // standard error nobody reads waits where the exit signals get in.
    write_waiting(services().err, line.data(), line.size());
}

}  // namespace platform
