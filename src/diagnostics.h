// SPDX-License-Identifier: MIT
// Log mode from end to end: one connection report appended to the log.
#pragma once

namespace nubo {

[[noreturn]] void diagnostics_run();

}  // namespace nubo
