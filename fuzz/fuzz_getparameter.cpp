// SPDX-License-Identifier: MIT
// Value extraction from a full receive buffer.
//
// Input: one byte giving the key length, the key, then up to 1024 bytes of buffer (the
// rest of the buffer stays non-zero, as a receive buffer that has wrapped would be).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "report.h"
#include "state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t key_size = data[0];
    if (size - 1 < key_size) return 0;
    std::string_view key(reinterpret_cast<const char*>(data + 1), key_size);
    const uint8_t* rest = data + 1 + key_size;
    size_t rest_size = size - 1 - key_size;

    // A heap copy of exactly the buffer's size, so that reading past it is caught.
    auto buffer = std::make_unique<char[]>(nubo::kRxSize);
    std::memset(buffer.get(), '.', nubo::kRxSize);
    std::memcpy(buffer.get(), rest, rest_size < nubo::kRxSize ? rest_size : nubo::kRxSize);

    std::string_view text = nubo::rx_text(buffer.get(), nubo::kRxSize);
    if (text.size() > nubo::kRxSize || text.find('\0') != std::string_view::npos) __builtin_trap();
    std::string parameter;
    nubo::getparameter(text, key, parameter);
    if (parameter.empty()) __builtin_trap();
    if (parameter != "Not Reported" && parameter != "No data returned") {
        // A value is text of the answer that holds no carriage return and no double blank.
        if (text.find(parameter) == std::string_view::npos ||
            parameter.find('\r') != std::string::npos || parameter.find("  ") != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
