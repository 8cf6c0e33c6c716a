// SPDX-License-Identifier: MIT
#include "command_file.h"

#include <cerrno>
#include <cstdio>

#include "error_exit.h"
#include "platform/text_file.h"
#include "state.h"

namespace nubo {

namespace {

// The tag counts only with a blank or tab after it. It is itself two words, "[Link" and "diag]",
// which is why the command is taken as the third.
constexpr std::string_view kLinkTags[] = {"[Link diag] ", "[Link diag]\t"};
constexpr std::string_view kFastTags[] = {"[Fast diag] ", "[Fast diag]\t"};

// The characters that separate words: isspace in the C locale.
constexpr std::string_view kWordBreaks = " \t\n\v\f\r";

bool has_tag(std::string_view piece, const std::string_view (&tags)[2]) {
    for (std::string_view tag : tags)
        if (piece.find(tag) != std::string_view::npos) return true;
    return false;
}

// The third word of the piece, if it has three.
bool third_word(std::string_view piece, std::string_view& word) {
    // Words are counted from the start of the piece: "[Link diag] ATI11" yields "ATI11". `word` is
    // overwritten on each pass, so it is the third word only when the result is true.
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        size_t start = piece.find_first_not_of(kWordBreaks, pos);
        if (start == std::string_view::npos) return false;
        size_t end = piece.find_first_of(kWordBreaks, start);
        if (end == std::string_view::npos) end = piece.size();
        word = piece.substr(start, end - start);
        pos = end;
    }
    return true;
}

void take_command(std::string_view piece, std::string& cmd) {
    std::string_view word;
    // With fewer than three words the command keeps its earlier value.
    if (third_word(piece, word)) cmd.assign(word);
}

}  // namespace

void scan_command_piece(std::string_view piece, std::string& diag_cmd, std::string& vf_cmd) {
    // The line is a C string: a zero byte ends it.
    piece = piece.substr(0, piece.find('\0'));
    // The two tests are independent, and a later tagged piece with three words replaces the
    // command from an earlier one.
    if (has_tag(piece, kLinkTags)) take_command(piece, diag_cmd);
    if (has_tag(piece, kFastTags)) take_command(piece, vf_cmd);
}

void read_command_file() {
    cmdfile = platform::open_text_file("NUBO.CMD");
    if (!cmdfile) {
        // Saved before printf, which may change errno.
        int err = errno;
        std::printf("\n\nNUBO: Cannot open modem command file\n");
        shutdown(ExitCommandFile, file_hint("NUBO.CMD", err, true));
    }
    platform::DosTextReader reader(cmdfile);
    std::string cmdline;
    while (reader.read_piece(cmdline)) scan_command_piece(cmdline, diag_cmd, vf_cmd);
    std::fclose(cmdfile);
    // The shared pointer must not outlive the stream just closed.
    cmdfile = nullptr;
}

}  // namespace nubo
