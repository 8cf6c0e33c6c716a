// SPDX-License-Identifier: MIT
// A port on a serial server that speaks telnet with the com-port option (rfc2217://):
// the option agreed, the line settings asked for and set remotely and put back at the end,
// the modem lines set by command.
#pragma once

#include <cstdint>
#include <string>

#include "platform/net_port.h"
#include "platform/telnet.h"

namespace platform {

class Rfc2217Port final : public NetPort {
  public:
    explicit Rfc2217Port(std::string path) : NetPort(std::move(path)) {}
    ssize_t read(char* buffer, size_t size) override;
    ssize_t write(char byte) override;
    int set_dtr(bool on) override;
    int set_rts(bool on) override;
    int modem_lines() override { return lines_; }
    void flush_input() override;

  private:
    int greeting(int64_t now, int64_t quiet_until, int64_t& wake_by) override;
    bool spoken() const override { return opened_; }
    int set_line(int code) override;
    void decode(const char* raw, size_t size, std::string& data) override;
    std::string last_words(bool at_close) override;
    // Collects the answers to the queries and, once they are in, sends the settings
    // `wanted` (when `setting`) and collects their answers too: 0 once all that matter are
    // in (or, not setting, when the time is up), else a serial error code after one line
    // on standard error.
    int await_answers(telnet::LineAnswers& answers, const telnet::LineSettings& wanted,
                      bool setting);
    // Sends SET-CONTROL `value`, which raises or lowers the modem line `line`.
    int set_control(uint32_t value, int line, bool on);

    telnet::Session session_;
    bool opened_ = false;    // our side of the negotiation was sent
    int64_t answer_by_ = 0;  // when the server has to have agreed
    bool queried_ = false;   // the settings in force before are known and new ones were sent
    telnet::LineSettings saved_;
    // Where the com-port answers go while set_line() waits for them; dropped otherwise.
    telnet::LineAnswers* answers_ = nullptr;
    int lines_ = 0;        // modem lines as last set (kLineDtr, kLineRts)
    std::string decoded_;  // data bytes of one read
};

}  // namespace platform
