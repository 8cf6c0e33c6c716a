// SPDX-License-Identifier: MIT
// A byte string written as numbers, for the wire formats the tests compare.
#pragma once

#include <initializer_list>
#include <string>

inline std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}
