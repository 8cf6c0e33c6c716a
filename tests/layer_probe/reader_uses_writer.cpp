// SPDX-License-Identifier: MIT
// Part of no program: the probe of the layer check adds this file to the log reader, where it
// asks log mode's writer for a footer line. The reader may use the text rules alone (nubo-log
// has no log mode), so the probe must fail to link (tests/layer_check.sh).
#include <string>

#include "report.h"

namespace nubo::logread {

std::string probe_footer_of_the_writer() {
    return nubo::footer_line(1);
}

}  // namespace nubo::logread
