// SPDX-License-Identifier: MIT
// The telnet side of a network port: data with 0xFF doubled, option negotiation that
// answers each option once, sub-negotiations, and the com-port control commands a
// serial server takes (speed, format, flow control, modem lines, purge). Pure: bytes in,
// bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::telnet {

inline constexpr unsigned char kIac = 255;
inline constexpr unsigned char kDont = 254;
inline constexpr unsigned char kDo = 253;
inline constexpr unsigned char kWont = 252;
inline constexpr unsigned char kWill = 251;
inline constexpr unsigned char kSb = 250;
inline constexpr unsigned char kSe = 240;

inline constexpr unsigned char kBinary = 0;
inline constexpr unsigned char kSga = 3;
inline constexpr unsigned char kComPort = 44;

// Appends `size` data bytes to `out`, every 0xFF doubled. A carriage return goes out bare.
void encode(const char* data, size_t size, std::string& out);

struct SubNegotiation {
    unsigned char option = 0;
    std::string data;  // undoubled, without IAC SB option and IAC SE
};

enum class Agreement { pending, agreed, refused };

// The receiving side and the negotiation. Bytes are fed as they arrive, in pieces of any
// size; a command split across two reads is taken whole.
class Session {
  public:
    // Our opening: WILL COM-PORT-OPTION, WILL BINARY, DO BINARY. Their answers are then
    // not answered again.
    std::string opening();

    // Takes received bytes: data goes to `data`, answers to options pile up for
    // take_replies(), com-port sub-negotiations for take_subs() (any other option's are
    // dropped). The caller takes them after each read.
    void feed(const unsigned char* in, size_t size, std::string& data);

    std::string take_replies();
    std::vector<SubNegotiation> take_subs();

    // Whether the server agreed to the com-port option (DO) or refused it (DONT).
    Agreement com_port() const { return com_port_; }
    // Anything telnet was seen (a command, not only data).
    bool spoke_telnet() const { return spoke_; }

  private:
    enum class State { data, iac, verb, sb_option, sb_data, sb_iac };
    // One byte that is not part of a run of data: a command, an option, a sub-negotiation's.
    void step(unsigned char b, std::string& data);
    void option(unsigned char verb, unsigned char opt);
    // A byte of a sub-negotiation's value, kept up to kMaxSub.
    void sub_byte(unsigned char b);
    void end_sub();

    State state_ = State::data;
    unsigned char verb_ = 0;
    SubNegotiation sub_;
    bool sub_too_long_ = false;
    // Options whose side has been settled by us: an answer given or a request sent.
    bool ours_[256] = {};    // WILL/WONT sent (our side of the option)
    bool theirs_[256] = {};  // DO/DONT sent (their side)
    Agreement com_port_ = Agreement::pending;
    bool spoke_ = false;
    std::string replies_;
    std::vector<SubNegotiation> subs_;
};

// Com-port control (client to server; the server answers with the code plus 100).
enum ComCommand : unsigned char {
    kSetBaudrate = 1,
    kSetDatasize = 2,
    kSetParity = 3,
    kSetStopsize = 4,
    kSetControl = 5,
    kPurgeData = 12,
};
inline constexpr unsigned char kAnswerOffset = 100;

// SET-CONTROL values.
inline constexpr uint32_t kNoFlowControl = 1;
inline constexpr uint32_t kDtrOn = 8;
inline constexpr uint32_t kDtrOff = 9;
inline constexpr uint32_t kRtsOn = 11;
inline constexpr uint32_t kRtsOff = 12;
// PURGE-DATA: the server's buffer of data received from the device.
inline constexpr uint32_t kPurgeReceived = 1;

// One com-port command; SET-BAUDRATE carries four bytes, every other one.
std::string command(ComCommand cmd, uint32_t value);

// The line settings as the com-port option carries them.
struct LineSettings {
    uint32_t baud = 0;
    uint32_t datasize = 0;
    uint32_t parity = 0;
    uint32_t stopsize = 0;
    uint32_t control = 0;
};

inline constexpr int kLineKinds = 5;

// Asks the values in force: each line-setting command with value 0.
std::string query_commands();
// Sets `settings` (and, at the end of a run, puts the queried ones back).
std::string set_commands(const LineSettings& settings);
// 8 data bits, no parity, one stop bit, no flow control, at `baud`.
LineSettings settings_8n1(uint32_t baud);

// Collects the server's answers: per setting, first the value in force (to
// query_commands()), then the value taken (to set_commands()). A server answers a query
// when it gets to it, after any setting sent with it, so the settings go out only once the
// queries are answered.
//
// Speed, data size, parity and stop size must be confirmed. The flow control (SET-CONTROL)
// need not: many servers never answer it, or answer another value, and the line works all
// the same; what it lacks is told apart (control_doubt) so that the user hears of it.
class LineAnswers {
  public:
    explicit LineAnswers(bool setting) : setting_(setting) {}
    void take(const SubNegotiation& sub);
    // Every query of the four line settings that need confirming has its answer.
    bool queried_all() const;
    // Every answer awaited for those four has come.
    bool complete() const;
    // The flow control has its answers too (its query's and, when setting, the setting's).
    bool control_answered() const;
    // With all answers in: empty when each of the four settings was taken, else what
    // differs.
    std::string mismatch(const LineSettings& wanted) const;
    // Empty when the flow control was confirmed as `wanted`; else what was not.
    std::string control_doubt(const LineSettings& wanted) const;
    // The values in force before (valid once complete); a flow control never answered
    // reads as 0, which asks again rather than sets.
    LineSettings queried() const;

  private:
    bool setting_;
    std::vector<uint32_t> values_[kLineKinds];
};

}  // namespace platform::telnet
