// SPDX-License-Identifier: MIT
#include <nlohmann/json.hpp>
#include <string>

#include "commands.h"

namespace nubolog {

using nubo::logread::Report;

namespace {

// The library writes U+007F and the C1 controls as they are; a terminal would take some of
// them as commands, so they are written as \u escapes too (still the same JSON string).
void put_escaped(const std::string& text, Output& out) {
    static const char kHex[] = "0123456789abcdef";
    size_t from = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        unsigned cp;
        size_t len;
        if (b == 0x7F) {
            cp = 0x7F;
            len = 1;
        } else if (b == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            cp = static_cast<unsigned char>(text[i + 1]);
            len = 2;
        } else {
            continue;
        }
        out.put(std::string_view(text).substr(from, i - from));
        char esc[] = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 15]};
        out.put(std::string_view(esc, sizeof esc));
        i += len - 1;
        from = i + 1;
    }
    out.put(std::string_view(text).substr(from));
}

}  // namespace

void json_command(const Pass& pass, Output& out) {
    pass(
        [&](const Report& r) {
            nlohmann::ordered_json values = nlohmann::ordered_json::object();
            for (const auto& f : r.fields)
                if (!values.contains(f.label)) values[f.label] = f.value;
            nlohmann::ordered_json j;
            j["time"] = r.time;
            if (r.port)
                j["port"] = r.port;
            else
                j["port"] = nullptr;
            j["state"] = std::string(nubo::logread::state_name(r.state));
            j["values"] = std::move(values);
            put_escaped(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                        out);
            out.put('\n');
        },
        true);
}

}  // namespace nubolog
