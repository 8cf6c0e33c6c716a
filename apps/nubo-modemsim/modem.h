// SPDX-License-Identifier: MIT
// The modem engine: plays a modem in command mode on the master side of the line.
//
// Every byte received is echoed (while echo is on), a command line is collected up to the
// carriage return, and after a response delay the answer for that command is sent, in
// pieces when asked to. Everything runs in one thread around poll(): the engine sleeps
// until input arrives, the next piece of an answer is due, the line can take queued output
// again, or the wake-up descriptor becomes readable.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "answers.h"

namespace modemsim {

inline constexpr const char* kProg = "nubo-modemsim";

// The exit status of a failure that is not a usage error.
inline constexpr int kExitFailure = 1;

// How answers go out, unless a script entry says otherwise.
struct LineSettings {
    int delay_ms = 100;  // after the carriage return
    int chunk = 0;       // 0: an answer goes out in one piece
    int gap_ms = 0;      // between pieces
    bool echo = true;
    bool verbose = false;  // log commands and answers to standard error
};

class Modem {
  public:
    // `master` is the non-blocking master side of the line; every byte read from it is
    // appended to `capture` when that is not -1.
    Modem(const LineSettings& settings, const Answers& answers, int master, int capture);

    // Runs until `wake_fd` becomes readable (returns 0, after taking in what the line still
    // holds) or the line fails (returns non-zero).
    int run(int wake_fd);

  private:
    using Clock = std::chrono::steady_clock;
    using Millis = std::chrono::milliseconds;

    // One answer on its way out: it is released into the output queue in pieces.
    struct Job {
        Clock::time_point next;  // when the next piece is due
        std::string bytes;
        size_t released = 0;
        size_t chunk = 0;  // 0: all at once
        Millis gap{0};
    };

    bool read_input(bool process);
    bool record(const char* data, size_t n);
    void receive(const char* data, size_t n);
    void command(std::string_view line);
    void release_due(Clock::time_point now);
    bool write_output();
    void drain();
    void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    const LineSettings& settings_;
    const Answers& answers_;
    int master_;
    int capture_;
    bool echo_;
    Clock::time_point start_;
    std::string line_;
    std::deque<Job> jobs_;
    std::string out_;
    size_t out_sent_ = 0;
};

}  // namespace modemsim
