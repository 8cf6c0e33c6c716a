// SPDX-License-Identifier: MIT
// The command file as read in log mode: DOS text pieces, each scanned for the two tags.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "command_file.h"
#include "config_lines.h"
#include "platform/text_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
    if (!f) return 0;
    platform::DosTextReader reader(f);
    std::string piece;
    std::string diag_cmd;
    std::string vf_cmd;
    while (reader.read_piece(piece)) {
        if (piece.empty() || piece.size() > nubo::kPieceMax) __builtin_trap();
        if (piece.find('\r') != std::string::npos || piece.find('\x1A') != std::string::npos)
            __builtin_trap();
        std::string diag_before = diag_cmd;
        std::string vf_before = vf_cmd;
        nubo::scan_command_piece(piece, diag_cmd, vf_cmd);
        // A command that changed is one word of this piece.
        for (const std::string* cmd : {&diag_cmd, &vf_cmd}) {
            const std::string& before = cmd == &diag_cmd ? diag_before : vf_before;
            if (*cmd == before) continue;
            if (cmd->empty() || piece.find(*cmd) == std::string::npos ||
                cmd->find_first_of(" \t\n\v\f\r") != std::string::npos)
                __builtin_trap();
        }
    }
    std::fclose(f);
    return 0;
}
