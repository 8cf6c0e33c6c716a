// SPDX-License-Identifier: MIT
// The log file: opened for appending, written in one go.
#pragma once

#include <string>
#include <string_view>

namespace platform {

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
