// SPDX-License-Identifier: MIT
#include "config_lines.h"

#include <cstdio>

namespace nubo {

// Cuts configuration text into pieces and sorts them into report lines, skipped lines and the
// marker. ConfigPieces passes its text through add_to_piece byte by byte until a piece is whole;
// ConfigLines then classifies it and remembers whether the marker has passed, so one object must
// see a file's pieces in order.
PieceStep add_to_piece(std::string& piece, int c) {
    // Ctrl-Z is the end of a DOS text file, whatever follows it.
    if (c == EOF || c == kCtrlZ) return PieceStep::end;
    if (c == '\r') return PieceStep::more;
    piece.push_back(static_cast<char>(c));
    return c == '\n' || piece.size() >= kPieceMax ? PieceStep::done : PieceStep::more;
}

bool ConfigPieces::next(std::string& piece) {
    piece.clear();
    while (!ended_) {
        if (rest_.empty()) {
            ended_ = true;
            break;
        }
        // Without the cast a 0xFF byte could arrive as -1 and pass for EOF.
        PieceStep step = add_to_piece(piece, static_cast<unsigned char>(rest_.front()));
        rest_.remove_prefix(1);
        if (step == PieceStep::end) ended_ = true;
        if (step != PieceStep::more) break;
    }
    // A last line without a newline still counts as a piece; the next call returns false.
    return !piece.empty();
}

namespace {

std::string_view c_string(std::string_view piece) {
    return piece.substr(0, piece.find('\0'));
}

}  // namespace

std::optional<std::string_view> report_label(std::string_view piece) {
    std::string_view label = c_string(piece);
    if (!label.empty() && label.back() == '\n') label.remove_suffix(1);
    if (label.size() <= 2 || label.front() == ';' || label.front() == ' ') return std::nullopt;
    return label;
}

ConfigLines::Kind ConfigLines::take(std::string_view piece, std::string_view& label) {
    if (!past_marker_ && c_string(piece).find(kFastMarker) != std::string_view::npos) {
        past_marker_ = true;
        return Kind::fast_marker;
    }
    std::optional<std::string_view> l = report_label(piece);
    if (!l) return Kind::skipped;
    // A view into the caller's piece, valid only until that buffer changes.
    label = *l;
    return Kind::report_line;
}

}  // namespace nubo
