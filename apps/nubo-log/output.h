// SPDX-License-Identifier: MIT
// Buffered output to a file descriptor, with the first failure kept.
#pragma once

#include <string>
#include <string_view>

namespace nubolog {

class Output {
  public:
    explicit Output(int fd) : fd_(fd) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { flush(); }

    void put(std::string_view text) {
        buffer_.append(text);
        if (buffer_.size() >= kBlock) flush();
    }
    void put(char c) {
        buffer_ += c;
        if (buffer_.size() >= kBlock) flush();
    }
    // Writes out what is buffered; false once any write has failed.
    bool flush();
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }

  private:
    static constexpr size_t kBlock = 256 * 1024;
    int fd_;
    int error_ = 0;
    std::string buffer_;
};

}  // namespace nubolog
