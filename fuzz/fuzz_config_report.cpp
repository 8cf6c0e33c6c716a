// SPDX-License-Identifier: MIT
// A configuration file and a modem answer, reported line by line as log mode does.
//
// Input: the configuration file, a zero byte, then the answer text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/text_file.h"
#include "report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    std::string config(input.substr(0, split));
    std::string_view answer =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    std::FILE* f = fmemopen(config.data(), config.size(), "rb");
    if (!f) return 0;
    platform::DosTextReader reader(f);
    std::string cfgline;
    std::string out;
    while (reader.read_piece(cfgline)) {
        if (!nubo::format_report_line(cfgline, answer, out)) continue;
        // Every reported line is boxed and at least as wide as the box.
        if (out.size() < 75 || out.compare(0, 3, " \xB3 ") != 0 || out.back() != '\n' ||
            out[out.size() - 2] != '\xB3')
            __builtin_trap();
    }
    std::fclose(f);
    return 0;
}
