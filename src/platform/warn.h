// SPDX-License-Identifier: MIT
// The one door for the platform layer's own messages: a line on standard error.
#pragma once

namespace platform {

// Writes "NUBO: " and the formatted text and a line break to standard error, through the
// OS interface (so that tests see it). Standard output is never touched.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
