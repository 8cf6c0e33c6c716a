// SPDX-License-Identifier: MIT
// Terminal mode: keys to the modem, the modem's bytes to the screen, until Esc.
#pragma once

namespace nubo {

[[noreturn]] void terminal_mode();

}  // namespace nubo
