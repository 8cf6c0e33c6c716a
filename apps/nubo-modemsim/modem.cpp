// SPDX-License-Identifier: MIT
#include "modem.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace modemsim {

namespace {

// A real modem's command buffer is far smaller; this only keeps a stream without carriage
// returns from growing the line without bound. Bytes past it are echoed but not stored.
constexpr size_t kMaxCommandLine = 4096;

}  // namespace

Modem::Modem(const LineSettings& settings, const Answers& answers, int master, int capture)
    : settings_(settings),
      answers_(answers),
      master_(master),
      capture_(capture),
      echo_(settings.echo),
      start_(Clock::now()) {}

void Modem::log(const char* fmt, ...) {
    if (!settings_.verbose) return;
    auto since = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_);
    std::fprintf(stderr, "%s: %10.3f ms  ", kProg, static_cast<double>(since.count()) / 1000.0);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fputc('\n', stderr);
}

void Modem::command(std::string_view line) {
    std::string key = command_key(line);

    // The echo setting follows the command whatever answer a script gives for it.
    if (key == "ATE0" || key == "ATE") echo_ = false;
    if (key == "ATE1" || key == "ATZ") echo_ = true;

    const Entry* entry = answers_.lookup(key);
    if (answers_.silent(key, entry)) {
        log("command \"%s\": silent", key.c_str());
        return;
    }
    std::string bytes = entry ? answers_.bytes(*entry) : std::string();
    if (bytes.empty()) {
        log("command \"%s\": no answer", key.c_str());
        return;
    }

    Job job;
    int delay = entry->delay_ms.value_or(settings_.delay_ms);
    job.next = Clock::now() + Millis(delay);
    job.bytes = std::move(bytes);
    job.chunk = static_cast<size_t>(entry->chunk.value_or(settings_.chunk));
    job.gap = Millis(entry->gap_ms.value_or(settings_.gap_ms));
    log("command \"%s\": %zu bytes after %d ms%s", key.c_str(), job.bytes.size(), delay,
        jobs_.empty() ? "" : " (behind an earlier answer)");
    jobs_.push_back(std::move(job));
    // With no delay the answer goes out right behind the echo of the carriage return, before
    // the echo of anything that followed it.
    release_due(Clock::now());
}

void Modem::receive(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (echo_) out_.push_back(c);
        if (c == '\r') {
            command(line_);
            line_.clear();
        } else if (c == '\b') {
            if (!line_.empty()) line_.pop_back();
        } else if (c != '\n' && line_.size() < kMaxCommandLine) {
            line_.push_back(c);
        }
    }
}

// Answers go out in the order their commands came in; an answer waits for the one in front of
// it even when its own delay has passed.
void Modem::release_due(Clock::time_point now) {
    while (!jobs_.empty() && jobs_.front().next <= now) {
        Job& job = jobs_.front();
        size_t left = job.bytes.size() - job.released;
        size_t n = job.chunk ? std::min(job.chunk, left) : left;
        out_.append(job.bytes, job.released, n);
        job.released += n;
        if (job.released < job.bytes.size()) {
            job.next = now + job.gap;
            continue;
        }
        jobs_.pop_front();
        if (!jobs_.empty()) jobs_.front().next = std::max(jobs_.front().next, now);
    }
}

// Writes what the line takes now; the rest stays queued until poll() reports POLLOUT.
bool Modem::write_output() {
    while (out_sent_ < out_.size()) {
        ssize_t n = write(master_, out_.data() + out_sent_, out_.size() - out_sent_);
        if (n > 0) {
            out_sent_ += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            std::fprintf(stderr, "%s: write to the line: %s\n", kProg, std::strerror(errno));
            return false;
        }
    }
    if (out_sent_ == out_.size()) {
        out_.clear();
        out_sent_ = 0;
    } else if (out_sent_ > 65536) {
        out_.erase(0, out_sent_);
        out_sent_ = 0;
    }
    return true;
}

bool Modem::record(const char* data, size_t n) {
    while (capture_ >= 0 && n > 0) {
        ssize_t w = write(capture_, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            std::fprintf(stderr, "%s: capture file: %s\n", kProg, std::strerror(errno));
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads what the line holds now. Returns false when the line has failed.
bool Modem::read_input(bool process) {
    char buf[4096];
    // Bounded, so that a steady stream of input cannot hold queued output back.
    for (int round = 0; round < 16; ++round) {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
            if (!record(buf, static_cast<size_t>(n))) return false;
            if (process) receive(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // With our own slave descriptor open the master never sees a hang-up; if it does
        // anyway, polling it again would only spin.
        std::fprintf(stderr, "%s: read from the line: %s\n", kProg,
                     n == 0 ? "end of file" : std::strerror(errno));
        return false;
    }
    return true;
}

// Bytes that a writer has just handed to the slave can take a moment to become readable on
// the master, so the capture is completed by reading until the line has been quiet for a
// short while (bounded, for a writer that never stops).
void Modem::drain() {
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (read_input(false)) {
        auto now = Clock::now();
        if (now >= deadline) break;
        pollfd pfd{master_, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) break;
    }
}

int Modem::run(int wake_fd) {
    while (true) {
        auto now = Clock::now();
        release_due(now);
        if (!write_output()) return kExitFailure;

        int timeout = -1;
        if (!jobs_.empty()) {
            auto wait = std::chrono::ceil<Millis>(jobs_.front().next - now).count();
            timeout = static_cast<int>(std::clamp<decltype(wait)>(wait, 0, kMaxMillis));
        }
        short events = POLLIN;
        if (out_sent_ < out_.size()) events |= POLLOUT;
        pollfd pfds[2] = {{master_, events, 0}, {wake_fd, POLLIN, 0}};
        int ready = poll(pfds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "%s: poll: %s\n", kProg, std::strerror(errno));
            return kExitFailure;
        }
        if (pfds[1].revents) {
            log("signal: draining the line and ending");
            drain();
            return 0;
        }
        if (pfds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            if (!read_input(true)) return kExitFailure;
        }
    }
}

}  // namespace modemsim
