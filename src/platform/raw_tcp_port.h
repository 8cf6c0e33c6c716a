// SPDX-License-Identifier: MIT
// A port on a serial server that passes data only (tcp://, socket://): the server's own
// line settings apply, and there are no modem lines to set.
#pragma once

#include <string>

#include "platform/net_port.h"

namespace platform {

class RawTcpPort final : public NetPort {
  public:
    explicit RawTcpPort(std::string path) : NetPort(std::move(path)) {}
    ssize_t read(char* buffer, size_t size) override;
    ssize_t write(char byte) override { return conn_.send(&byte, 1); }
    // As a port without modem lines.
    int set_dtr(bool) override { return 0; }
    int set_rts(bool) override { return 0; }
    int modem_lines() override { return kLineDtr | kLineRts; }

  private:
    int greeting(int64_t now, int64_t quiet_until, int64_t& wake_by) override;
    void decode(const char* raw, size_t size, std::string& data) override;
    std::string last_words(bool) override { return {}; }
};

}  // namespace platform
