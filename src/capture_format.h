// SPDX-License-Identifier: MIT
// The capture of the modem's answers that log mode writes when NUBO_CAPTURE names a file:
// what the platform layer writes (platform/capture.cpp) and what nubo-log labels reads.
//
// The file is the line "nubo capture 1" and then records in the order things happened:
//
//   "link N\n" N bytes "\n"   N bytes received in the link exchange, as received
//   "fast N\n" N bytes "\n"   the same in the fast exchange
//   "flush\n"                 the input was flushed here: log mode reads only what
//                             follows a flush (the link command's echo comes before it)
//
// Each part starts with a record of 0 bytes: the link part as the link command is sent,
// the fast part as the fast exchange begins, so that the flush before the fast command is
// in it. Each read from the port is one record,
// so the records also show how the answer came in pieces. Bytes are the modem's own,
// telnet's doubled 0xFF already undone on a network port.
#pragma once

#include <string>
#include <string_view>

namespace nubo::capture {

inline constexpr std::string_view kMagic = "nubo capture 1\n";
inline constexpr std::string_view kLink = "link";
inline constexpr std::string_view kFast = "fast";
inline constexpr std::string_view kFlush = "flush\n";

// One part of a capture.
struct Part {
    bool present = false;
    std::string received;  // every byte received in this part, in order
    // Where the last flush of the part left the received bytes: what follows is what log
    // mode reads as the answer. 0 when the part had no flush.
    size_t after_flush = 0;
    bool flushed = false;
};

struct Capture {
    Part link;
    Part fast;
};

// Whether `text` starts as a capture does.
bool is_capture(std::string_view text);

// Reads a capture; false, with the reason and the byte offset in `error`, when it is not
// one or is cut off or damaged. A capture cut off after a whole record (a run ended by a
// signal, a full disk) reads up to that record.
bool parse_capture(std::string_view text, Capture& out, std::string& error);

}  // namespace nubo::capture
