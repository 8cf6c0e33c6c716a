// SPDX-License-Identifier: MIT
// Which lines of the configuration file (NUBO.CFG) become report lines: the one set of
// rules that the writer (report.cpp, diagnostics.cpp) reports with and that a reader of the
// log (log_reader.cpp) takes its labels from.
//
// The file is read the way fgets with an 81-byte buffer reads a DOS text file: carriage
// returns are dropped, a Ctrl-Z byte ends the file, and a piece is at most 80 characters,
// the newline included (a longer line comes in several pieces, each one a line of its own
// for the rules below). A piece is a C string: a zero byte ends it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nubo {

inline constexpr size_t kPieceMax = 80;
inline constexpr int kCtrlZ = 0x1A;

// The line that ends the link part of the configuration: what follows is reported after
// the fast exchange, and only on a high-speed connection. A line holding this anywhere is
// the marker; only the first one is, a later one is an ordinary line.
inline constexpr std::string_view kFastMarker = "[VFast]";

// One byte `c` (a byte value, or EOF) of the file added to the piece being read.
enum class PieceStep {
    more,  // the piece goes on
    done,  // the piece is whole: it ended in a newline or reached kPieceMax
    end,   // the file ends here (EOF or Ctrl-Z); the piece holds what came before
};
PieceStep add_to_piece(std::string& piece, int c);

// The pieces of a configuration file's text held in memory.
class ConfigPieces {
  public:
    explicit ConfigPieces(std::string_view text) : rest_(text) {}
    // The next piece into `piece` (newline kept when read); false at the end.
    bool next(std::string& piece);

  private:
    std::string_view rest_;
    bool ended_ = false;
};

// The label that a piece is reported under, or nothing for a piece that is not reported:
// a comment (';'), a line that starts with a blank, or one of two characters or fewer.
// The label is the piece up to a zero byte, its newline taken off.
std::optional<std::string_view> report_label(std::string_view piece);

// The pieces of one configuration file in order, each told apart.
class ConfigLines {
  public:
    enum class Kind { report_line, skipped, fast_marker };
    // What `piece` is; `label` is set for a report line.
    Kind take(std::string_view piece, std::string_view& label);

  private:
    bool past_marker_ = false;
};

}  // namespace nubo
