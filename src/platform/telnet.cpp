// SPDX-License-Identifier: MIT
#include "platform/telnet.h"

#include <cstring>

namespace platform::telnet {

namespace {

constexpr ComCommand kLineOrder[kLineKinds] = {kSetBaudrate, kSetDatasize, kSetParity, kSetStopsize,
                                               kSetControl};
constexpr const char* kLineNames[kLineKinds] = {"speed", "data bits", "parity", "stop bits",
                                                "flow control"};
// The flow control's place among them: the one setting that need not be confirmed.
constexpr int kControl = 4;
// Longer sub-negotiations are not the com-port answers this side reads; they are skipped.
constexpr size_t kMaxSub = 64;
// Per setting, the answers a wait can use: the value in force, then the value taken. A
// server that answers again and again adds nothing.
constexpr size_t kMaxAnswers = 2;

// The index is unchecked: kind must stay within 0 to kLineKinds - 1.
uint32_t field(const LineSettings& s, int kind) {
    const uint32_t values[kLineKinds] = {s.baud, s.datasize, s.parity, s.stopsize, s.control};
    return values[kind];
}

}  // namespace

// The bytes 41 FF 42 go out as 41 FF FF 42. Without the doubling, the receiver would take a data
// byte of 0xFF for the start of a command.
void encode(const char* data, size_t size, std::string& out) {
    for (size_t i = 0; i < size; ++i) {
        out += data[i];
        if (static_cast<unsigned char>(data[i]) == kIac) out += static_cast<char>(kIac);
    }
}

std::string Session::opening() {
    // A request is made only where that side is not settled yet (an answer given to a
    // server that asked first).
    std::string out;
    // The flag is set when the request is sent, before any answer, so option() stays silent when
    // the answer comes. A second call of opening() finds all three flags set and returns an empty
    // string.
    auto request = [&](bool& settled, unsigned char verb, unsigned char opt) {
        if (settled) return;
        settled = true;
        out += static_cast<char>(kIac);
        out += static_cast<char>(verb);
        out += static_cast<char>(opt);
    };
    request(ours_[kComPort], kWill, kComPort);
    request(ours_[kBinary], kWill, kBinary);
    request(theirs_[kBinary], kDo, kBinary);
    return out;
}

void Session::option(unsigned char verb, unsigned char opt) {
    spoke_ = true;
    // Recorded before the settled check below: the DO or DONT that answers our own WILL finds the
    // option settled and returns there, yet it is what com_port() has to report.
    if (opt == kComPort && (verb == kDo || verb == kDont))
        com_port_ = verb == kDo ? Agreement::agreed : Agreement::refused;
    // Each side of an option is answered once at most: a request of ours already settled
    // it, and an option that keeps coming back never starts a loop.
    bool about_ours = verb == kDo || verb == kDont;
    // DO and DONT speak of our side, WILL and WONT of theirs, and the two sides settle separately.
    bool& settled = about_ours ? ours_[opt] : theirs_[opt];
    if (settled) return;
    settled = true;
    // The com-port option is accepted on our side only: DO 44 is answered WILL 44, but WILL 44 is
    // answered DONT 44.
    bool agree = opt == kBinary || opt == kSga || (opt == kComPort && about_ours);
    // A DONT or WONT can only be met with a refusal, even for an option supported here: DONT gives
    // WONT, and WONT gives DONT.
    if (verb == kDont || verb == kWont) agree = false;
    unsigned char answer = about_ours ? (agree ? kWill : kWont) : (agree ? kDo : kDont);
    replies_ += static_cast<char>(kIac);
    replies_ += static_cast<char>(answer);
    replies_ += static_cast<char>(opt);
}

void Session::end_sub() {
    // Only the com-port option's are ever read; any other is dropped as it ends, so that a
    // server sending them by the million costs nothing.
    if (!sub_too_long_ && sub_.option == kComPort) subs_.push_back(sub_);
    sub_ = SubNegotiation{};
    sub_too_long_ = false;
}

void Session::feed(const unsigned char* in, size_t size, std::string& data) {
    for (size_t i = 0; i < size; ++i) {
        if (state_ != State::data || in[i] == kIac) {
            step(in[i], data);
            continue;
        }
        // A run of data bytes goes over in one piece, up to the next IAC.
        const void* iac = std::memchr(in + i, kIac, size - i);
        size_t end = iac ? static_cast<size_t>(static_cast<const unsigned char*>(iac) - in) : size;
        data.append(reinterpret_cast<const char*>(in + i), end - i);
        i = end - 1;
    }
}

void Session::step(unsigned char b, std::string& data) {
    switch (state_) {
        case State::data:  // an IAC: data runs are taken by feed()
            state_ = State::iac;
            break;
        case State::iac:
            if (b == kIac) {
                data += static_cast<char>(kIac);
                state_ = State::data;
            } else if (b >= kWill) {
                verb_ = b;
                state_ = State::verb;
            } else if (b == kSb) {
                spoke_ = true;
                state_ = State::sb_option;
            } else {
                spoke_ = true;  // NOP, GA and the like: nothing to do
                state_ = State::data;
            }
            break;
        case State::verb:
            option(verb_, b);
            state_ = State::data;
            break;
        case State::sb_option:
            sub_.option = b;
            state_ = State::sb_data;
            break;
        case State::sb_data:
            if (b == kIac)
                state_ = State::sb_iac;
            else
                sub_byte(b);
            break;
        case State::sb_iac:
            if (b == kSe) {
                end_sub();
                state_ = State::data;
            } else {
                // IAC IAC is a 0xFF in the value; anything else is not allowed here
                // and is taken as a value byte rather than lose the end.
                sub_byte(b);
                state_ = State::sb_data;
            }
            break;
    }
}

void Session::sub_byte(unsigned char b) {
    if (sub_.data.size() < kMaxSub)
        sub_.data += static_cast<char>(b);
    else
        sub_too_long_ = true;
}

std::string Session::take_replies() {
    // The swap leaves the member empty, so each reply is handed out once.
    std::string out;
    out.swap(replies_);
    return out;
}

std::vector<SubNegotiation> Session::take_subs() {
    std::vector<SubNegotiation> out;
    out.swap(subs_);
    return out;
}

// command(kSetDatasize, 8) gives FF FA 2C 02 08 FF F0. Only the value passes through encode(); the
// framing bytes must stay single to be read as commands.
std::string command(ComCommand cmd, uint32_t value) {
    std::string out = {static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kComPort),
                       static_cast<char>(cmd)};
    // Most significant byte first: 115200 is 00 01 C2 00. The other commands send only the last
    // byte, so their values must fit in 0 to 255.
    char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                     static_cast<char>(value >> 8), static_cast<char>(value)};
    if (cmd == kSetBaudrate)
        encode(bytes, 4, out);
    else
        encode(bytes + 3, 1, out);
    out += static_cast<char>(kIac);
    out += static_cast<char>(kSe);
    return out;
}

LineSettings settings_8n1(uint32_t baud) {
    // The first 1 is the code for no parity, the second the code for one stop bit.
    return LineSettings{baud, 8, 1, 1, kNoFlowControl};
}

std::string query_commands() {
    std::string out;
    for (ComCommand cmd : kLineOrder) out += command(cmd, 0);
    return out;
}

std::string set_commands(const LineSettings& settings) {
    std::string out;
    for (int kind = 0; kind < kLineKinds; ++kind)
        out += command(kLineOrder[kind], field(settings, kind));
    return out;
}

void LineAnswers::take(const SubNegotiation& sub) {
    if (sub.option != kComPort || sub.data.empty()) return;
    auto code = static_cast<unsigned char>(sub.data[0]);
    for (int kind = 0; kind < kLineKinds; ++kind) {
        if (code != kLineOrder[kind] + kAnswerOffset) continue;
        size_t width = kind == 0 ? 4 : 1;
        if (sub.data.size() != 1 + width) return;  // malformed: no answer
        uint32_t value = 0;
        for (size_t i = 1; i <= width; ++i)
            value = (value << 8) | static_cast<unsigned char>(sub.data[i]);
        // SET-CONTROL also answers the modem-line commands; only flow-control values
        // (0 to 3 and the inbound ones, 13 to 19) answer these requests.
        if (kind == kControl && ((value >= 4 && value <= 12))) return;
        if (values_[kind].size() < kMaxAnswers) values_[kind].push_back(value);
    }
}

bool LineAnswers::queried_all() const {
    for (int kind = 0; kind < kControl; ++kind)
        if (values_[kind].empty()) return false;
    return true;
}

bool LineAnswers::complete() const {
    size_t wanted = setting_ ? 2 : 1;
    for (int kind = 0; kind < kControl; ++kind)
        if (values_[kind].size() < wanted) return false;
    return true;
}

bool LineAnswers::control_answered() const {
    return values_[kControl].size() >= (setting_ ? 2u : 1u);
}

std::string LineAnswers::mismatch(const LineSettings& wanted) const {
    for (int kind = 0; kind < kControl; ++kind) {
        uint32_t got = values_[kind][1];
        if (got != field(wanted, kind)) {
            return std::string(kLineNames[kind]) + " " + std::to_string(field(wanted, kind)) +
                   " answered as " + std::to_string(got);
        }
    }
    return {};
}

std::string LineAnswers::control_doubt(const LineSettings& wanted) const {
    std::string what =
        "SET-CONTROL " + std::to_string(wanted.control) + " (" + kLineNames[kControl] + ")";
    if (!control_answered()) return what + " not confirmed";
    uint32_t got = values_[kControl][1];
    if (got != wanted.control) return what + " answered as " + std::to_string(got);
    return {};
}

LineSettings LineAnswers::queried() const {
    LineSettings s;
    // Same order as kLineOrder. A setting without an answer keeps its 0.
    uint32_t* fields[kLineKinds] = {&s.baud, &s.datasize, &s.parity, &s.stopsize, &s.control};
    for (int kind = 0; kind < kLineKinds; ++kind)
        if (!values_[kind].empty()) *fields[kind] = values_[kind][0];
    return s;
}

}  // namespace platform::telnet
