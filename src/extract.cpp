// SPDX-License-Identifier: MIT
#include "extract.h"

#include <cstring>

namespace nubo {

namespace {

constexpr std::string_view kHighSpeedRates[] = {"19200", "21600", "24000",
                                                "26400", "28800", "31200"};

}  // namespace

bool high_speed(std::string_view text) {
    for (std::string_view rate : kHighSpeedRates)
        if (text.find(rate) != std::string_view::npos) return true;
    return false;
}

std::string_view rx_text(const char* buffer, size_t size) {
    return std::string_view(buffer, strnlen(buffer, size));
}

std::string value_after(std::string_view text, size_t pos) {
    // The character after the label is stepped over unseen, unless it is the carriage
    // return that ends an empty value.
    if (pos >= text.size() || text[pos] == '\r') return std::string(kNoData);
    ++pos;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size() || text[pos] == '\r') return std::string(kNoData);

    // A value ends before a double blank or a carriage return, or at the end of the text.
    size_t end = pos + 1;
    while (end < text.size() && text[end] != '\r' &&
           !(text[end] == ' ' && end + 1 < text.size() && text[end + 1] == ' '))
        ++end;
    return std::string(text.substr(pos, end - pos));
}

int getparameter(std::string_view buffer, std::string_view key, std::string& parameter) {
    size_t pos = buffer.find(key);
    if (pos == std::string_view::npos)
        parameter = kNotReported;
    else
        parameter = value_after(buffer, pos + key.size());
    return 0;
}

}  // namespace nubo
