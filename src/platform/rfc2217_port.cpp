// SPDX-License-Identifier: MIT
// The telnet port: the negotiation, the line settings over the com-port option, the modem
// lines, and the settings put back at the end.
#include "platform/rfc2217_port.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/services.h"
#include "platform/sio.h"
#include "platform/warn.h"

namespace platform {

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kAnswerLimit = 3'000 * kMs;  // the agreement, and the line settings
// How long the flow control's answer may lag behind the other settings' answers.
constexpr int64_t kControlGrace = 200 * kMs;

constexpr uint32_t kBauds[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

}  // namespace

int Rfc2217Port::greeting(int64_t now, int64_t quiet_until, int64_t& wake_by) {
    if (!opened_ && (session_.spoke_telnet() || now >= quiet_until)) {
        conn_.queue(session_.opening());
        opened_ = true;
        answer_by_ = now + kAnswerLimit;
    }
    if (session_.com_port() == telnet::Agreement::agreed) return 0;
    if (session_.com_port() == telnet::Agreement::refused) {
        warn("%s: server does not offer RFC 2217", path().c_str());
        return SIO_NO_UART;
    }
    if (opened_ && now >= answer_by_) {
        warn("%s: no RFC 2217 (telnet) answer from the server", path().c_str());
        return SIO_NO_UART;
    }
    wake_by = opened_ ? answer_by_ : quiet_until;
    return kGreeting;
}

int Rfc2217Port::set_line(int code) {
    // The values in force are asked for first, so that the end can put them back.
    // The answers are awaited at speed 0 too: a server that turns a client away may agree
    // to telnet first and then say so, and what it says comes before any answer. Speed 0
    // sets nothing, so a server that does not answer only costs the wait.
    conn_.queue(telnet::query_commands());
    bool setting = code >= 0;
    telnet::LineSettings wanted = telnet::settings_8n1(setting ? kBauds[code] : 0);
    telnet::LineAnswers answers(setting);
    answers_ = &answers;
    int rc = await_answers(answers, wanted, setting);
    answers_ = nullptr;
    if (rc < 0 || !setting) return rc;
    // The flow control in force may have been answered after the settings went out: it
    // is put back at the end as well (never answered, it reads as 0, which only asks).
    saved_.control = answers.queried().control;
    std::string why = answers.mismatch(wanted);
    if (!why.empty()) {
        warn("%s: the server does not take the line settings (%s)", path().c_str(), why.c_str());
        return SIO_BAD_SPEED;
    }
    // Many servers never confirm the flow control, or answer another value, and work all
    // the same: the run goes on, and the user hears of it once.
    if (std::string doubt = answers.control_doubt(wanted); !doubt.empty())
        warn("%s: %s by the server; going on", path().c_str(), doubt.c_str());
    return 0;
}

int Rfc2217Port::await_answers(telnet::LineAnswers& answers, const telnet::LineSettings& wanted,
                               bool setting) {
    bool set = false;
    int64_t by = now_ns() + kAnswerLimit;
    // Once the four settings that must be confirmed are, the flow control's answer, which
    // a server sends right behind them if at all, is given this long.
    int64_t control_by = 0;
    for (;;) {
        if (setting && !set && answers.queried_all()) {
            // From here on every way out puts the values found back, whether the server
            // confirms the new ones or not.
            saved_ = answers.queried();
            queried_ = true;
            conn_.queue(telnet::set_commands(wanted));
            set = true;
        }
        int64_t now = now_ns();
        if (answers.complete()) {
            if (!setting || answers.control_answered()) return 0;
            if (control_by == 0) control_by = std::min(by, now + kControlGrace);
            if (now >= control_by) return 0;
        }
        if (now >= by) {
            if (!setting) return 0;
            warn("%s: the server does not take the line settings (no answer within 3 s)",
                 path().c_str());
            return SIO_BAD_SPEED;
        }
        // The modem's bytes before the flush that follows are dropped; what a server says
        // in text before it closes is kept for the line that reports it.
        bool heard = false;
        if (int rc = listen(control_by != 0 ? control_by : by, heard); rc < 0) return rc;
    }
}

void Rfc2217Port::decode(const char* raw, size_t size, std::string& data) {
    session_.feed(reinterpret_cast<const unsigned char*>(raw), size, data);
    if (std::string replies = session_.take_replies(); !replies.empty()) conn_.queue(replies);
    // Answers to commands not waited for are dropped.
    for (const telnet::SubNegotiation& sub : session_.take_subs())
        if (answers_) answers_->take(sub);
}

ssize_t Rfc2217Port::read(char* buffer, size_t size) {
    if (conn_.ended()) return 0;
    size = std::min(size, TcpConnection::kReadSize);
    decoded_.clear();
    // Never more data than bytes on the wire: what is read fits in `buffer` once decoded.
    char raw[TcpConnection::kReadSize];
    ssize_t n = conn_.read(raw, size);
    if (n <= 0) return n;
    decode(raw, static_cast<size_t>(n), decoded_);
    if (decoded_.empty()) return -EAGAIN;
    std::memcpy(buffer, decoded_.data(), decoded_.size());
    return static_cast<ssize_t>(decoded_.size());
}

ssize_t Rfc2217Port::write(char byte) {
    if (ssize_t rc = conn_.make_room(); rc < 0) return rc;
    std::string encoded;
    telnet::encode(&byte, 1, encoded);
    ssize_t rc = conn_.queue(encoded);
    if (rc < 0 && rc != -EAGAIN && rc != -EWOULDBLOCK) return rc;
    return 1;  // a second byte of a doubled 0xFF that did not fit goes first next time
}

int Rfc2217Port::set_control(uint32_t value, int line, bool on) {
    // Not waited for: a server on a pseudo-terminal never answers, others answer wrong.
    conn_.queue(telnet::command(telnet::kSetControl, value));
    if (on)
        lines_ |= line;
    else
        lines_ &= ~line;
    return 0;
}

int Rfc2217Port::set_dtr(bool on) {
    return set_control(on ? telnet::kDtrOn : telnet::kDtrOff, kLineDtr, on);
}

int Rfc2217Port::set_rts(bool on) {
    return set_control(on ? telnet::kRtsOn : telnet::kRtsOff, kLineRts, on);
}

void Rfc2217Port::flush_input() {
    NetPort::flush_input();
    if (!conn_.ended()) conn_.queue(telnet::command(telnet::kPurgeData, telnet::kPurgeReceived));
}

std::string Rfc2217Port::last_words(bool at_close) {
    std::string saved = queried_ ? telnet::set_commands(saved_) : std::string{};
    if (!at_close) return saved;
    // At a fixed speed the lines drop, as a local port's do, and the settings go back.
    if (code() < 0) return {};
    return telnet::command(telnet::kSetControl, telnet::kDtrOff) +
           telnet::command(telnet::kSetControl, telnet::kRtsOff) + saved;
}

}  // namespace platform
