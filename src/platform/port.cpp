// SPDX-License-Identifier: MIT
// Which kind of port a path names: the table of address schemes, and the device otherwise.
#include "platform/port.h"

#include <cctype>
#include <string_view>

#include "platform/local_port.h"
#include "platform/net_address.h"
#include "platform/raw_tcp_port.h"
#include "platform/rfc2217_port.h"
#include "platform/sio.h"
#include "platform/warn.h"

namespace platform {

namespace {

struct PortKind {
    std::string_view scheme;  // what comes before "://", in lower case
    std::unique_ptr<Port> (*make)(const std::string& path);
};

template <class Kind>
std::unique_ptr<Port> make(const std::string& path) {
    return std::make_unique<Kind>(path);
}

// A new kind of port is a class of its own and one row here.
constexpr PortKind kPortKinds[] = {
    {"rfc2217", make<Rfc2217Port>},
    {"tcp", make<RawTcpPort>},
    {"socket", make<RawTcpPort>},
};

// The schemes known, as the line about an unknown one lists them: "a://, b:// or c://".
std::string known_schemes() {
    std::string out;
    size_t count = std::size(kPortKinds);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += i + 1 == count ? " or " : ", ";
        out += kPortKinds[i].scheme;
        out += "://";
    }
    return out;
}

}  // namespace

std::unique_ptr<Port> make_port(const std::string& path) {
    if (!is_network_address(path)) return std::make_unique<LocalPort>(path);
    std::string scheme = path.substr(0, path.find("://"));
    std::string lower = scheme;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const PortKind& kind : kPortKinds)
        if (kind.scheme == lower) return kind.make(path);
    warn("%s: unknown scheme %s:// (%s are known)", path.c_str(), scheme.c_str(),
         known_schemes().c_str());
    return nullptr;
}

}  // namespace platform
