// SPDX-License-Identifier: MIT
// DOS text files: reading the command and configuration files, appending to the log.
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

// The log file: opened for appending, written in one go.
//
// What a run appends is collected in memory and reaches the file in one write() at
// commit(), so that two runs appending to the same log at once never mix their lines.
// Every line feed is written as CR LF. commit() also syncs the file; a log that cannot be
// synced by its nature (/dev/null, a pipe) is not a failure. A write that fails part way
// is cut back off a regular file. A regular file is locked (flock, exclusive) from the start
// of the write to the end of the sync or cut-back: other runs wait for it, and other
// writers of the log should take the same lock. Under the lock the path must still name
// the file that is open: a log rotated away meanwhile (renamed to be compressed, or
// removed) is given up for the file that has its name now, created if there is none, so
// that no report lands in a generation that is already being compressed.
class LogFile {
  public:
    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { close(); }

    // O_WRONLY | O_APPEND | O_CREAT, mode 0666 less the umask. False if it cannot be opened
    // or is not a regular file, a character device or a FIFO that has a reader; errno then
    // says why, as for open_text_file.
    bool open(const std::string& path);
    bool is_open() const { return fd_ >= 0; }
    // Text to append, with '\n' line breaks (converted to CR LF when written).
    void append(std::string_view text) { pending_.append(text); }
    // Writes what was appended since the last commit and syncs. False on any failure, with
    // errno set by the write or sync that failed.
    bool commit();
    // Commits what is pending (failures ignored) and closes.
    void close();

  private:
    // Takes the lock of the file the path names now, reopening it as often as it was
    // rotated away; false when the run is ending on a signal, or the path cannot be
    // opened any more (errno says why).
    bool lock_named();
    bool write_and_sync(const std::string& bytes);

    std::string path_;
    int fd_ = -1;
    bool regular_ = false;
    std::string pending_;
};

}  // namespace platform
