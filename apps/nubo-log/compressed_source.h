// SPDX-License-Identifier: MIT
// A compressed log (as logrotate leaves its older generations), read as it lies: gzip, xz
// or zstd, told by its first bytes, whatever its name, and inflated block by block, so
// that memory stays the same whatever its size.
#pragma once

#include <memory>

#include "source.h"

namespace nubolog {

// `raw` as it is, or decompressed when it begins with the magic number of gzip (1f 8b),
// xz (fd 37 7a 58 5a 00) or zstd (28 b5 2f fd). Reads the first block of `raw` to tell.
std::unique_ptr<ByteSource> uncompressed(std::unique_ptr<ByteSource> raw);

}  // namespace nubolog
