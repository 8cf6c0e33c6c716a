// SPDX-License-Identifier: MIT
// A log compressed with gzip (as logrotate leaves its older generations), read as it lies:
// its bytes inflated block by block, so that memory stays the same whatever its size.
#pragma once

#include <memory>

#include "source.h"

namespace nubolog {

// `raw` as it is, or inflated when its first bytes are gzip's magic number (1f 8b).
// Reads the first block of `raw` to tell.
std::unique_ptr<ByteSource> gunzip_if_compressed(std::unique_ptr<ByteSource> raw);

}  // namespace nubolog
