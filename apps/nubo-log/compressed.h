// SPDX-License-Identifier: MIT
// Compressed logs told by their first bytes, so that a rotated log.2.gz given among plain
// logs is named and refused instead of being skipped as text between reports.
#pragma once

#include <string_view>

namespace nubolog {

// The compression a file's first bytes show ("gzip", "xz" or "zstd"), or nullptr.
inline const char* compression_of(std::string_view head) {
    static const struct {
        std::string_view magic;
        const char* name;
    } kFormats[] = {{"\x1f\x8b", "gzip"},
                    {std::string_view("\xfd"
                                      "7zXZ\0",
                                      6),
                     "xz"},
                    {"\x28\xb5\x2f\xfd", "zstd"}};
    for (const auto& f : kFormats)
        if (head.substr(0, f.magic.size()) == f.magic) return f.name;
    return nullptr;
}

}  // namespace nubolog
