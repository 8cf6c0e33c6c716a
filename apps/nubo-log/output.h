// SPDX-License-Identifier: MIT
// Where nubo-log's output goes: buffered writes to a file descriptor, the file a command
// writes (standard output, or a file renamed into place once whole), and its messages.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nubolog {

class Output {
  public:
    explicit Output(int fd) : fd_(fd) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { flush(); }

    void put(std::string_view text) {
        // One test for both rare cases: an empty text wraps round to the largest size. It
        // is no copy at all (the buffer may not be there yet, and memcpy takes no null).
        if (text.size() - 1 >= kBlock - 1) {
            if (text.empty()) return;
            return put_large(text);
        }
        std::memcpy(room(text.size()), text.data(), text.size());
        wrote(buffer_.data() + used_ + text.size());
    }
    void put(char c) {
        *room(1) = c;
        wrote(buffer_.data() + used_ + 1);
    }
    // Room for `most` bytes after what is buffered, for a text written there in place and
    // then handed over with wrote(its end): no copy of it is made elsewhere first.
    char* room(size_t most) {
        if (buffer_.size() - used_ < most) grow(most);
        return buffer_.data() + used_;
    }
    void wrote(const char* end) {
        used_ = static_cast<size_t>(end - buffer_.data());
        if (used_ >= kBlock) flush();
    }
    // Writes out what is buffered; false once any write has failed.
    bool flush();
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }

  private:
    static constexpr size_t kBlock = 256 * 1024;
    // A text of a block or more, written as it stands after what is buffered.
    void put_large(std::string_view text);
    void write_out(std::string_view text);
    void grow(size_t most);

    int fd_;
    int error_ = 0;
    std::vector<char> buffer_;
    size_t used_ = 0;
};

// "nubo-log: TEXT" as one line on `fd` (standard error unless told).
void say(std::string_view text, int fd = 2);

// The file a command writes. Standard output for "-" and ""; else a temporary file beside
// the target (TARGET.nubo-log-XXXXXX, locked while the run lives), renamed over it by
// commit() once whole, so that a run that fails half-way leaves an earlier file as it was
// and no stray file (the destructor removes it; a later run removes that of a killed one).
// A file replaced keeps its mode and owner; a new one gets the mode the umask leaves.
class OutputFile {
  public:
    enum class Special { write_in_place, refuse };

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { discard(); }

    // A target that exists but is not a regular file (a device, a pipe, a symbolic link)
    // is written in place or refused. False with a message in `error`. A file replaced
    // keeps its mode and owner; a new one gets the mode the umask leaves, or `fresh_mode`
    // when given: then the file is for other programs to pick up, and it is synced before
    // it is renamed into place.
    bool open(const std::string& target, Special special, std::string& error,
              unsigned fresh_mode = 0);
    int fd() const { return fd_; }
    // The file being written: the temporary one, or the target itself.
    const std::string& path() const { return temporary_.empty() ? target_ : temporary_; }
    // The target as messages name it.
    std::string name() const { return fd_ == 1 ? "standard output" : target_; }
    // Closes the descriptor (a library that opens the file by its name writes it then).
    // False, with errno, when the close reports a failed write.
    bool close();
    // Closes and renames the temporary file into place; false with a message.
    bool commit(std::string& error);
    // Closes and removes the temporary file, if any.
    void discard();

  private:
    void release();
    // Gives the temporary file the mode (and owner) it is to have in place.
    bool set_mode();

    std::string target_;
    std::string temporary_;
    int fd_ = 1;
    bool open_ = false;  // fd_ is ours to close
    bool sync_ = false;
    int lock_fd_ = -1;  // holds the temporary file's lock until it is renamed or removed
    std::optional<struct stat> replaced_;  // the target's, when there is one
    mode_t new_mode_ = 0644;
};

// Removes the temporary files of `target` that runs killed while writing it left behind:
// named as OutputFile names them, regular, the user's own, and not locked by a live run.
void remove_leftovers(const std::string& target);

}  // namespace nubolog
