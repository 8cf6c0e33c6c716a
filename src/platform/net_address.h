// SPDX-License-Identifier: MIT
// Network addresses for a port: rfc2217://HOST:PORT (telnet with the com-port option),
// tcp://HOST:PORT and socket://HOST:PORT (raw TCP). Pure: no system calls.
#pragma once

#include <string>
#include <string_view>

namespace platform {

struct NetAddress {
    bool telnet = false;  // rfc2217://: speed, format and modem lines are set remotely
    std::string host;     // a name, an IPv4 address, or an IPv6 address without brackets
    std::string port;     // digits, 1 to 65535
};

// Whether `text` is meant as a network address (it starts with SCHEME://) rather than a
// device path.
bool is_network_address(std::string_view text);

// Parses a network address. On failure `error` says why, in words for the user, and
// the result is empty.
NetAddress parse_net_address(std::string_view text, std::string& error);

}  // namespace platform
