// SPDX-License-Identifier: MIT
// Text files: reading the command and configuration files, and what messages about files say.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

// Reads a DOS text stream in pieces, the way fgets with an 81-byte buffer reads a text
// file opened in DOS text mode (the rules are nubo::add_to_piece's, config_lines.h):
// carriage returns are dropped, a Ctrl-Z byte (0x1A) ends the file, and one piece is at
// most 80 characters, the newline included.
class DosTextReader {
  public:
    explicit DosTextReader(std::FILE* f) : f_(f) {}
    // Next piece into `piece` (newline kept when read); false at the end of the file.
    bool read_piece(std::string& piece);

  private:
    std::FILE* f_;
    bool ended_ = false;
};

// Opens a text file to be read as a whole. It must be a regular file (a symlink to one is
// fine) that reads to its end without error: a directory, FIFO or device, or a read error
// part way, gives nullptr, never an empty or shorter file. The file is read at once (the
// open never waits on a FIFO) and the stream reads from that copy. On failure errno says
// why: the system's error, EISDIR for a directory, EINVAL for another kind of file.
std::FILE* open_text_file(const char* path);

// The reason for a message, from the errno of a failed open_text_file, LogFile::open or
// LogFile::commit ("No such file or directory", "not a regular file").
std::string file_error_text(int err);

// The current directory, for messages about the files looked for there.
std::string current_directory();

}  // namespace platform
