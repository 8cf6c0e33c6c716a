// SPDX-License-Identifier: MIT
// The network port: the name looked up and each address tried in turn, the server's
// refusal read before anything is written, the telnet negotiation and the line settings
// over the com-port option, and the way back at the end.
#include "platform/net_port.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/os.h"
#include "platform/services.h"
#include "platform/sio.h"
#include "platform/warn.h"

namespace platform {

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kConnectLimit = 5'000 * kMs;  // per address
constexpr int64_t kAnswerLimit = 3'000 * kMs;   // the agreement, and the line settings
// How long a server may take to speak first. A serial server that turns a client away
// says so in a line of text and closes; writing first would draw a reset that loses it.
constexpr int64_t kSpeakFirst = 100 * kMs;
// Once a server has sent text before any telnet, how long it has to close.
constexpr int64_t kRefusalLimit = 1'000 * kMs;
// The end at a fixed speed: how long the server has to close after our last commands,
// so that they reach it before the connection goes.
constexpr int64_t kCloseLimit = 100 * kMs;
constexpr size_t kReadSize = 4096;
// How long the flow control's answer may lag behind the other settings' answers.
constexpr int64_t kControlGrace = 200 * kMs;

constexpr uint32_t kBauds[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

std::string connect_reason(int err) {
    switch (err) {
        case ECONNREFUSED:
            return "connection refused";
        case EHOSTUNREACH:
            return "host unreachable";
        case ENETUNREACH:
            return "network unreachable";
        case ETIMEDOUT:
            return "connection timed out";
        default:
            return std::strerror(err);
    }
}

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
    std::vector<SocketAddress> addresses;
    if (int rc = look_up(addresses); rc < 0) return rc;
    if (int rc = connect_any(addresses); rc < 0) return rc;
    int rc = greet();
    if (rc == 0) rc = set_line(code);
    if (rc < 0) fail_closed();
    return rc;
}

int NetPort::look_up(std::vector<SocketAddress>& addresses) {
    int fd = os().lookup_start(address_.host, address_.port);
    if (fd < 0) {
        warn("%s: name not found (%s)", path_.c_str(), std::strerror(-fd));
        return SIO_NO_UART;
    }
    std::string error;
    for (;;) {
        int rc = os().lookup_finish(fd, addresses, error);
        if (rc == 0) break;
        if (rc != -EAGAIN) {
            warn("%s: name not found (%s)", path_.c_str(), error.c_str());
            return SIO_NO_UART;
        }
        // The resolver runs elsewhere; the exit signals get in here.
        wait_for(kWakeIn, kNoDeadline, -1, -1, fd);
    }
    if (addresses.empty()) {
        warn("%s: name not found (no address)", path_.c_str());
        return SIO_NO_UART;
    }
    return 0;
}

int NetPort::connect_any(const std::vector<SocketAddress>& addresses) {
    int last = 0;
    for (const SocketAddress& address : addresses) {
        int fd = os().socket(address.address.ss_family);
        if (fd < 0) {
            last = -fd;
            continue;
        }
        int rc = os().connect(fd, address);
        if (rc == -EINPROGRESS || rc == -EINTR) {
            int64_t deadline = now_ns() + kConnectLimit;
            rc = -ETIMEDOUT;
            while (now_ns() < deadline) {
                if (wait_for(kWakeOut, deadline, -1, fd) & kWakeOut) {
                    rc = os().socket_error(fd);
                    break;
                }
            }
        }
        if (rc == 0) {
            os().set_nodelay(fd);  // each key typed goes out at once
            fd_ = fd;
            return 0;
        }
        os().close(fd);
        last = -rc;
    }
    warn("%s: %s", path_.c_str(), connect_reason(last).c_str());
    return SIO_NO_UART;
}

int NetPort::greet() {
    int64_t start = now_ns();
    int64_t quiet_until = start + kSpeakFirst;
    bool opened = false;
    int64_t answer_by = 0;
    for (;;) {
        int64_t now = now_ns();
        if (address_.telnet) {
            if (!opened && (session_.spoke_telnet() || now >= quiet_until)) {
                send_out(session_.opening());
                opened = true;
                answer_by = now + kAnswerLimit;
            }
            if (session_.com_port() == telnet::Agreement::agreed) return 0;
            if (session_.com_port() == telnet::Agreement::refused) {
                warn("%s: server does not offer RFC 2217", path_.c_str());
                return SIO_NO_UART;
            }
            if (opened && now >= answer_by) {
                warn("%s: no RFC 2217 (telnet) answer from the server", path_.c_str());
                return SIO_NO_UART;
            }
        } else if (now >= quiet_until) {
            return 0;  // not turned away
        }
        wait_for(kWakeIn, opened ? answer_by : quiet_until, -1, -1, fd_);
        std::string data;
        ssize_t n = take(data);
        if (n == -EAGAIN || n == -EINTR) continue;
        if (n < 0) return refused();
        session_.take_subs();  // nothing asked yet: no answers among them
        if (text_.size() < 4096) text_ += data;
        // A server that talks before anything was asked may be turning us away: give it
        // the time to close.
        if (!data.empty() && !opened) quiet_until = std::max(quiet_until, start + kRefusalLimit);
    }
}

int NetPort::set_line(int code) {
    if (!address_.telnet) return 0;  // a raw port: the server's own settings apply
    session_.take_subs();            // nothing asked yet: no answers among them
    // The values in force are asked for first, so that the end can put them back.
    // The answers are awaited at speed 0 too: a server that turns a client away may agree
    // to telnet first and then say so, and what it says comes before any answer. Speed 0
    // sets nothing, so a server that does not answer only costs the wait.
    send_out(telnet::query_commands());
    bool setting = code >= 0;
    telnet::LineSettings wanted = telnet::settings_8n1(setting ? kBauds[code] : 0);
    telnet::LineAnswers answers(setting);
    bool set = false;
    int64_t by = now_ns() + kAnswerLimit;
    // Once the four settings that must be confirmed are, the flow control's answer, which
    // a server sends right behind them if at all, is given this long.
    int64_t control_by = 0;
    for (;;) {
        for (const telnet::SubNegotiation& sub : session_.take_subs()) answers.take(sub);
        if (setting && !set && answers.queried_all()) {
            // From here on every way out puts the values found back, whether the server
            // confirms the new ones or not.
            saved_ = answers.queried();
            queried_ = true;
            send_out(telnet::set_commands(wanted));
            set = true;
        }
        int64_t now = now_ns();
        if (answers.complete()) {
            if (!setting || answers.control_answered()) break;
            if (control_by == 0) control_by = std::min(by, now + kControlGrace);
            if (now >= control_by) break;
        }
        if (now >= by) {
            if (!setting) return 0;
            warn("%s: the server does not take the line settings (no answer within 3 s)",
                 path_.c_str());
            return SIO_BAD_SPEED;
        }
        wait_for(kWakeIn, control_by != 0 ? control_by : by, -1, -1, fd_);
        std::string data;
        ssize_t n = take(data);
        if (n == -EAGAIN || n == -EINTR) continue;
        if (n < 0) return refused();
        // The modem's bytes before the flush that follows are dropped; what a server says
        // in text before it closes is kept for the line that reports it.
        if (text_.size() < 4096) text_ += data;
    }
    if (!setting) return 0;
    // The flow control in force may have been answered after the settings went out: it
    // is put back at the end as well (never answered, it reads as 0, which only asks).
    saved_.control = answers.queried().control;
    std::string why = answers.mismatch(wanted);
    if (!why.empty()) {
        warn("%s: the server does not take the line settings (%s)", path_.c_str(), why.c_str());
        return SIO_BAD_SPEED;
    }
    // Many servers never confirm the flow control, or answer another value, and work all
    // the same: the run goes on, and the user hears of it once.
    if (std::string doubt = answers.control_doubt(wanted); !doubt.empty())
        warn("%s: %s by the server; going on", path_.c_str(), doubt.c_str());
    return 0;
}

ssize_t NetPort::take(std::string& data) {
    char raw[kReadSize];
    ssize_t n = os().read(fd_, raw, sizeof raw);
    if (n == 0) {
        ended_ = true;
        return -EPIPE;
    }
    if (n < 0) {
        if (n != -EAGAIN && n != -EINTR) ended_ = true;
        return n;
    }
    size_t before = data.size();
    if (address_.telnet) {
        session_.feed(reinterpret_cast<const unsigned char*>(raw), static_cast<size_t>(n), data);
        std::string replies = session_.take_replies();
        if (!replies.empty()) send_out(replies);
    } else {
        data.append(raw, static_cast<size_t>(n));
    }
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

void NetPort::send_out(const std::string& bytes) {
    out_ += bytes;
    flush_out();
}

ssize_t NetPort::flush_out() {
    while (!out_.empty()) {
        ssize_t n = os().send(fd_, out_.data(), out_.size());
        if (n == -EINTR) continue;
        if (n <= 0) {
            if (n != -EAGAIN && n != -EWOULDBLOCK) out_.clear();  // nowhere to go
            return n;
        }
        out_.erase(0, static_cast<size_t>(n));
    }
    return 0;
}

void NetPort::discard_input() {
    for (int round = 0; round < 64 && !ended_; ++round) {
        std::string data;
        ssize_t n = take(data);
        session_.take_subs();
        if (n == -EAGAIN || n == -EINTR) break;
    }
}

void NetPort::fail_closed() {
    if (fd_ < 0 || closing_) return;
    closing_ = true;
    if (!ended_) {
        discard_input();
        if (queried_) send_last(telnet::set_commands(saved_));
    }
    os().close(fd_);
    fd_ = -1;
}

void NetPort::abandon() {
    fail_closed();
}

void NetPort::send_last(const std::string& bytes) {
    send_out(bytes);
    // Our side ends; the server closes once it has taken everything.
    os().shutdown_send(fd_);
    int64_t limit = services().ending ? 20 * kMs : kCloseLimit;
    int64_t by = now_ns() + limit;
    while (!ended_ && now_ns() < by) {
        wait_for(kWakeIn, by, -1, -1, fd_);
        discard_input();
    }
}

ssize_t NetPort::read(char* buffer, size_t size) {
    if (ended_) return 0;
    if (!address_.telnet) return os().read(fd_, buffer, size);
    size = std::min(size, kReadSize);
    decoded_.clear();
    // Never more data than bytes on the wire: what is read fits in `buffer` once decoded.
    char raw[kReadSize];
    ssize_t n = os().read(fd_, raw, size);
    if (n <= 0) return n;
    session_.feed(reinterpret_cast<const unsigned char*>(raw), static_cast<size_t>(n), decoded_);
    if (std::string replies = session_.take_replies(); !replies.empty()) send_out(replies);
    session_.take_subs();  // answers to commands not waited for
    if (decoded_.empty()) return -EAGAIN;
    std::memcpy(buffer, decoded_.data(), decoded_.size());
    return static_cast<ssize_t>(decoded_.size());
}

ssize_t NetPort::write(char byte) {
    if (!out_.empty()) {
        ssize_t rc = flush_out();
        if (!out_.empty()) return rc < 0 ? rc : -EAGAIN;
        if (rc < 0 && rc != -EAGAIN) return rc;
    }
    if (!address_.telnet) return os().send(fd_, &byte, 1);
    telnet::encode(&byte, 1, out_);
    ssize_t rc = flush_out();
    if (rc < 0 && rc != -EAGAIN && rc != -EWOULDBLOCK) return rc;
    return 1;  // a second byte of a doubled 0xFF that did not fit goes first next time
}

int NetPort::modem_line(char cmd, int bit) {
    if (!address_.telnet) return cmd == 'R' ? 1 : 0;  // as a port without modem lines
    if (cmd == 'R') return (lines_ & bit) ? 1 : 0;
    bool dtr = bit == TIOCM_DTR;
    uint32_t value = cmd == 'S' ? (dtr ? telnet::kDtrOn : telnet::kRtsOn)
                                : (dtr ? telnet::kDtrOff : telnet::kRtsOff);
    // Not waited for: a server on a pseudo-terminal never answers, others answer wrong.
    send_out(telnet::command(telnet::kSetControl, value));
    if (cmd == 'S')
        lines_ |= bit;
    else
        lines_ &= ~bit;
    return 0;
}

void NetPort::flush_input() {
    discard_input();
    if (address_.telnet && !ended_)
        send_out(telnet::command(telnet::kPurgeData, telnet::kPurgeReceived));
}

int NetPort::queued_output() {
    if (ended_) return 0;
    flush_out();
    int queued = 0;
    if (os().ioctl(fd_, TIOCOUTQ, &queued) < 0) queued = 0;
    return static_cast<int>(out_.size()) + queued;
}

void NetPort::discard_output() {
    out_.clear();
}

void NetPort::close(bool gone) {
    if (!gone && !ended_) {
        // Unread input would make the close a reset, which can overtake our last commands.
        discard_input();
        if (address_.telnet && code_ >= 0) {
            std::string end = telnet::command(telnet::kSetControl, telnet::kDtrOff) +
                              telnet::command(telnet::kSetControl, telnet::kRtsOff);
            if (queried_) end += telnet::set_commands(saved_);
            send_last(end);
        }
    }
    os().close(fd_);
    fd_ = -1;
}

}  // namespace platform
