// SPDX-License-Identifier: MIT
// What every network port does the same way: the address parsed, the connection made, the
// server's refusal read before anything is written, input dropped, and the way back at the
// end.
#include "platform/net_port.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/services.h"
#include "platform/sio.h"
#include "platform/warn.h"

namespace platform {

namespace {

constexpr int64_t kMs = 1'000'000;
// How long a server may take to speak first. A serial server that turns a client away
// says so in a line of text and closes; writing first would draw a reset that loses it.
constexpr int64_t kSpeakFirst = 100 * kMs;
// Once a server has sent text before any telnet, how long it has to close.
constexpr int64_t kRefusalLimit = 1'000 * kMs;
// The end at a fixed speed: how long the server has to close after our last commands,
// so that they reach it before the connection goes.
constexpr int64_t kCloseLimit = 100 * kMs;
// The most of the server's text before the port was open that is kept.
constexpr size_t kTextKept = 4096;

// The server's text as it goes into one line on standard error: its first line, printable
// characters only.
std::string one_line(const std::string& text) {
    std::string line;
    size_t at = text.find_first_not_of("\r\n");
    for (; at < text.size() && text[at] != '\r' && text[at] != '\n' && line.size() < 200; ++at) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x7F) line += static_cast<char>(c);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

bool says_in_use(const std::string& line) {
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("in use") != std::string::npos;
}

}  // namespace

int NetPort::open(int code) {
    code_ = code;
    std::string error;
    address_ = parse_net_address(path_, error);
    if (!error.empty()) {
        warn("%s: %s", path_.c_str(), error.c_str());
        return SIO_NO_UART;
    }
    if (int rc = conn_.open(path_, address_); rc < 0) return rc;
    int rc = greet();
    if (rc == 0) rc = set_line(code);
    if (rc < 0) fail_closed();
    return rc;
}

int NetPort::greet() {
    int64_t start = now_ns();
    int64_t quiet_until = start + kSpeakFirst;
    for (;;) {
        int64_t wake_by = quiet_until;
        if (int rc = greeting(now_ns(), quiet_until, wake_by); rc != kGreeting) return rc;
        bool heard = false;
        if (int rc = listen(wake_by, heard); rc < 0) return rc;
        // A server that talks before anything was asked may be turning us away: give it
        // the time to close.
        if (heard && !spoken()) quiet_until = std::max(quiet_until, start + kRefusalLimit);
    }
}

int NetPort::listen(int64_t deadline, bool& heard) {
    heard = false;
    wait_readable(conn_.fd(), deadline);
    std::string data;
    ssize_t n = take(data);
    if (n == -EAGAIN || n == -EINTR) return 0;
    if (n < 0) return refused();
    if (text_.size() < kTextKept) text_ += data;
    heard = !data.empty();
    return 0;
}

ssize_t NetPort::take(std::string& data) {
    char raw[TcpConnection::kReadSize];
    ssize_t n = conn_.read(raw, sizeof raw);
    if (n == 0) return -EPIPE;
    if (n < 0) return n;
    size_t before = data.size();
    decode(raw, static_cast<size_t>(n), data);
    return static_cast<ssize_t>(data.size() - before);
}

int NetPort::refused() {
    std::string line = one_line(text_);
    if (says_in_use(line)) {
        warn("%s: in use (the server says: %s)", path_.c_str(), line.c_str());
        return SIO_IN_USE;
    }
    if (line.empty())
        warn("%s: closed by the server", path_.c_str());
    else
        warn("%s: closed by the server: %s", path_.c_str(), line.c_str());
    return SIO_NO_UART;
}

void NetPort::discard_input() {
    for (int round = 0; round < 64 && !conn_.ended(); ++round) {
        std::string data;
        ssize_t n = take(data);
        if (n == -EAGAIN || n == -EINTR) break;
    }
}

void NetPort::flush_input() {
    discard_input();
}

void NetPort::fail_closed() {
    if (conn_.fd() < 0 || closing_) return;
    closing_ = true;
    if (!conn_.ended()) {
        discard_input();
        if (std::string last = last_words(false); !last.empty()) send_last(last);
    }
    conn_.close();
}

void NetPort::abandon() {
    fail_closed();
}

void NetPort::send_last(const std::string& bytes) {
    conn_.queue(bytes);
    // Our side ends; the server closes once it has taken everything.
    conn_.shutdown_send();
    int64_t limit = services().ending ? 20 * kMs : kCloseLimit;
    int64_t by = now_ns() + limit;
    while (!conn_.ended() && now_ns() < by) {
        wait_readable(conn_.fd(), by);
        discard_input();
    }
}

void NetPort::close(bool gone) {
    if (!gone && !conn_.ended()) {
        // Unread input would make the close a reset, which can overtake our last commands.
        discard_input();
        if (std::string last = last_words(true); !last.empty()) send_last(last);
    }
    conn_.close();
}

}  // namespace platform
