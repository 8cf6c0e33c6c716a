// SPDX-License-Identifier: MIT
// A small input read whole into memory: a capture for labels, the NUBO.CFG of --config.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace nubolog {

// What kind of file read_whole_file reads, and how it may fail.
struct WholeFile {
    size_t limit;        // more bytes than this: "PATH: too large for <what>"
    const char* what;    // "a capture", "a configuration file"
    bool dash_is_stdin;  // "-" is standard input, read from where it stands, left open
    bool regular_only;   // anything but a regular file: "PATH: not a regular file"
};

// The whole of the file at `path`, or nullopt with the message in `error`: "PATH: cannot
// open: REASON", "PATH: cannot read: REASON", or one of those above.
std::optional<std::string> read_whole_file(const std::string& path, const WholeFile& kind,
                                           std::string& error);

}  // namespace nubolog
