// SPDX-License-Identifier: MIT
#include "platform/raw_tcp_port.h"

namespace platform {

// With nothing to negotiate, only the clock ends the greeting: before `quiet_until` it asks to be
// woken at that time.
int RawTcpPort::greeting(int64_t now, int64_t quiet_until, int64_t& wake_by) {
    if (now >= quiet_until) return 0;  // not turned away
    wake_by = quiet_until;
    return kGreeting;
}

void RawTcpPort::decode(const char* raw, size_t size, std::string& data) {
    data.append(raw, size);
}

ssize_t RawTcpPort::read(char* buffer, size_t size) {
    // Once the connection has ended it is not read again.
    if (conn_.ended()) return 0;
    return conn_.read(buffer, size);
}

}  // namespace platform
