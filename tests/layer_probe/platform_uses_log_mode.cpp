// SPDX-License-Identifier: MIT
// Part of no program: the probe of the layer check adds this file to the platform layer,
// where it reads and writes log mode's state as a careless service might. The platform layer
// may use the text rules alone, so the probe must fail to link (tests/layer_check.sh).
#include "state.h"

namespace platform {

int probe_port_of_log_mode() {
    nubo::comport = 1;
    return nubo::comport;
}

}  // namespace platform
