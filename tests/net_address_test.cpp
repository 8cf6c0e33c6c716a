// SPDX-License-Identifier: MIT
// Network addresses for a port: the forms taken, and the reason given for each one refused.
#include "platform/net_address.h"

#include <gtest/gtest.h>

namespace {

using platform::is_network_address;
using platform::parse_net_address;

// What stands before "://" decides: a scheme makes the text a network address, while nothing at
// all, or a path such as ./dir, leaves it a device path.
TEST(NetAddress, NetworkOrDevicePath) {
    EXPECT_TRUE(is_network_address("rfc2217://h:1"));
    EXPECT_TRUE(is_network_address("telnet://h:1")) << "an unknown scheme is refused, not opened";
    EXPECT_FALSE(is_network_address("/dev/ttyS0"));
    EXPECT_FALSE(is_network_address("./dir://x"));
    EXPECT_FALSE(is_network_address("://x"));
    EXPECT_FALSE(is_network_address("ttyUSB0"));
}

// The parts come back normalised: the scheme matches in any case, the brackets around an IPv6 host
// are dropped but its %eth0 zone stays, and port 007 becomes "7". The ign_set_control option is
// taken for rfc2217 and leaves no trace in the host or port.
TEST(NetAddress, FormsTaken) {
    struct Case {
        const char* text;
        bool telnet;
        const char* host;
        const char* port;
    } cases[] = {
        {"rfc2217://modems:4001", true, "modems", "4001"},
        {"tcp://192.0.2.7:2001", false, "192.0.2.7", "2001"},
        {"socket://localhost:65535", false, "localhost", "65535"},
        {"RFC2217://h:1", true, "h", "1"},
        {"rfc2217://[::1]:4001", true, "::1", "4001"},
        {"tcp://[fe80::1%eth0]:7000", false, "fe80::1%eth0", "7000"},
        {"tcp://h:007", false, "h", "7"},
        {"rfc2217://h:4001?ign_set_control", true, "h", "4001"},
        {"rfc2217://[::1]:4001?ign_set_control", true, "::1", "4001"},
    };
    for (const Case& c : cases) {
        // A fresh string for each row, so a message left by one address cannot fail the next.
        std::string error;
        platform::NetAddress a = parse_net_address(c.text, error);
        EXPECT_EQ(error, "") << c.text;
        EXPECT_EQ(a.telnet, c.telnet) << c.text;
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }
}

TEST(NetAddress, FormsRefused) {
    struct Case {
        const char* text;
        // Compared in full, so rewording a message in the parser means changing it here too.
        const char* reason;
    } cases[] = {
        {"telnet://h:23", "unknown scheme telnet:// (rfc2217://, tcp:// or socket:// are known)"},
        {"rfc2217://modems", "no port number"},
        {"rfc2217://modems:", "no port number"},
        {"tcp://[::1]", "no port number"},
        {"tcp://h:0", "bad port number (0)"},
        {"tcp://h:65536", "bad port number (65536)"},
        {"tcp://h:40x", "bad port number (40x)"},
        {"tcp://h:4001/", "bad port number (4001/)"},
        {"tcp://h:-1", "bad port number (-1)"},
        {"tcp://h:4001?ign_set_control", "options are not supported"},
        {"rfc2217://h:4001?ign_set_control&timeout=3", "options are not supported"},
        {"rfc2217://h:4001?", "options are not supported"},
        {"rfc2217://h:4001?timeout=3", "options are not supported"},
        {"tcp://[::1:4001", "bad brackets around the IPv6 address"},
        {"tcp://[]:4001", "bad brackets around the IPv6 address"},
        {"tcp://[::1]4001", "bad brackets around the IPv6 address"},
        {"tcp://h]:4001", "bad brackets around the IPv6 address"},
        {"tcp://::1:4001", "an IPv6 address goes in brackets ([ADDRESS]:PORT)"},
        {"tcp://:4001", "no host name"},
        {"tcp://", "no host name"},
    };
    for (const Case& c : cases) {
        std::string error;
        platform::NetAddress a = parse_net_address(c.text, error);
        EXPECT_EQ(error, c.reason) << c.text;
        EXPECT_EQ(a.host, "") << c.text;
    }
}

}  // namespace
