// SPDX-License-Identifier: MIT
// Log mode's capture of the modem's answers into the file that NUBO_CAPTURE names (the
// format is in capture_format.h). Internal to the platform layer: the program asks for it
// with SioCapture; reception hands every byte over here.
#pragma once

#include <cstddef>

#include "platform/services.h"

namespace platform {

// Bytes just received on `port`.
void capture_received(const PortState& port, const char* data, size_t size);
// The input of `port` was flushed.
void capture_flushed(const PortState& port);
// Back to the state at start (tests); closes nothing.
void reset_capture();

}  // namespace platform
