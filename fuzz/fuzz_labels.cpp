// SPDX-License-Identifier: MIT
// The NUBO.CFG proposed from any answers: nothing it writes may read back as something else
// in NUBO.CFG. Every line fits one 80-character piece, holds no byte that ends a piece or
// the file, and [VFast] stands at most once, alone on its line; every label line is one
// that NUBO.CFG reports.
//
// Input: one byte that says whether a second answer follows and where it starts, then the
// answers (a capture or plain text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "config_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> texts;
    if (data[0] & 0x80) {
        size_t cut = rest.size() * (data[0] & 0x7F) / 128;
        texts = {rest.substr(0, cut), rest.substr(cut)};
    } else {
        texts = {rest};
    }
    std::vector<std::string> names(texts.size(), "input");
    std::string cfg;
    std::vector<std::string> messages;
    int status = nubolog::propose_config(texts, names, cfg, messages);
    if (status != 0 && status != 1 && status != 3) std::abort();
    int markers = 0;
    size_t at = 0;
    while (at < cfg.size()) {
        size_t end = cfg.find("\r\n", at);
        if (end == std::string::npos) std::abort();  // every line ends in CR LF
        std::string line = cfg.substr(at, end - at);
        at = end + 2;
        if (line.size() > nubo::kPieceMax - 1) std::abort();
        for (char c : line)
            if (c == '\0' || c == '\r' || c == '\n' || c == static_cast<char>(nubo::kCtrlZ))
                std::abort();
        if (line.find(nubo::kFastMarker) != std::string::npos) {
            if (line != nubo::kFastMarker || ++markers > 1) std::abort();
            continue;
        }
        if (line.empty() || line[0] == ';') continue;
        if (!nubo::report_label(line)) std::abort();  // a label line that would be skipped
    }
    return 0;
}
