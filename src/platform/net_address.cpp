// SPDX-License-Identifier: MIT
#include "platform/net_address.h"

#include <cctype>

namespace platform {

namespace {

constexpr std::string_view kSeparator = "://";
constexpr std::string_view kIgnoreSetControl = "ign_set_control";

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits HOST:PORT, HOST, [ADDRESS]:PORT or [ADDRESS] into the host (brackets taken off)
// and what follows it (":PORT", ":" or nothing). False, with `error` set, for brackets
// out of place or an IPv6 address without them.
bool split_host(std::string_view rest, std::string_view& host, std::string_view& after,
                std::string& error) {
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos || close == 1 ||
            rest.substr(1, close - 1).find_first_of("[]") != std::string_view::npos) {
            error = "bad brackets around the IPv6 address";
            return false;
        }
        host = rest.substr(1, close - 1);
        after = rest.substr(close + 1);
        if (!after.empty() && after[0] != ':') {
            error = "bad brackets around the IPv6 address";
            return false;
        }
        return true;
    }
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
    if (host.find_first_of("[]") != std::string_view::npos) {
        error = "bad brackets around the IPv6 address";
        return false;
    }
    if (after.size() > 1 && after.substr(1).find(':') != std::string_view::npos) {
        error = "an IPv6 address goes in brackets ([ADDRESS]:PORT)";
        return false;
    }
    return true;
}

// The port number that up to five digits give, 1 to 65535; 0 for anything else.
unsigned long port_number(std::string_view port) {
    unsigned long value = 0;
    bool digits = port.size() <= 5;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
        if (digits) value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!digits || value > 65535) return 0;
    return value;
}

}  // namespace

bool is_network_address(std::string_view text) {
    // The first separator counts. One at position 0 leaves no scheme, and refusing it also means
    // text[0] exists for the check below.
    size_t at = text.find(kSeparator);
    if (at == std::string_view::npos || at == 0) return false;
    // A scheme is letters, digits, '+', '-' and '.', starting with a letter; a path such as
    // ./x://y is not one.
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (char c : text.substr(0, at)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

NetAddress parse_net_address(std::string_view text, std::string& error) {
    error.clear();
    size_t at = text.find(kSeparator);
    std::string scheme = lower(text.substr(0, at));
    NetAddress address;
    if (scheme == "rfc2217") {
        address.telnet = true;
    } else if (scheme != "tcp" && scheme != "socket") {
        error = "unknown scheme " + std::string(text.substr(0, at)) +
                ":// (rfc2217://, tcp:// or socket:// are known)";
        return {};
    }
    std::string_view rest = text.substr(at + kSeparator.size());
    // The limits are fixed: an option such as timeout= that were silently ignored would
    // mislead. The one option taken is ign_set_control on rfc2217://, as RFC 2217 clients
    // spell it: a flow control the server does not confirm is never a failure, with or
    // without it, so an address copied from such a client works as it stands.
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        if (!address.telnet || rest.substr(q + 1) != kIgnoreSetControl) {
            error = "options are not supported";
            return {};
        }
        rest = rest.substr(0, q);
    }
    std::string_view host;
    std::string_view after;
    if (!split_host(rest, host, after, error)) return {};
    if (host.empty()) {
        error = "no host name";
        return {};
    }
    // There is no default: 23 is never the port a serial server listens on.
    if (after.size() <= 1) {
        error = "no port number";
        return {};
    }
    std::string_view port = after.substr(1);
    unsigned long value = port_number(port);
    if (value == 0) {
        error = "bad port number (" + std::string(port) + ")";
        return {};
    }
    address.host = std::string(host);
    address.port = std::to_string(value);
    return address;
}

}  // namespace platform
