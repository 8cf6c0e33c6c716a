#!/bin/sh
# SPDX-License-Identifier: MIT
# Shows that the layer check bites: in a configured build folder, each probe (the check of a
# layer with one source of tests/layer_probe/ added that uses what the layer may not) must
# fail to link with an undefined reference to what it used, while the same layer's check
# without the probe links; and the include check, which passes on the layers as they are,
# must name both probes' includes when they are added to their layers.
# Usage: tests/layer_check.sh BUILD_DIR
set -u
build=${1:?usage: layer_check.sh BUILD_DIR}
probes=$(cd "$(dirname "$0")/layer_probe" && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=0

# probe LAYER SYMBOL: LAYER's probe must fail on an undefined reference to SYMBOL.
probe() {
    layer=$1 symbol=$2
    if ! cmake --build "$build" --target "${layer}_check" >"$log" 2>&1; then
        cat "$log"
        echo "FAIL: the layer check of $layer does not build without the probe"
        failed=1
        return
    fi
    if cmake --build "$build" --target "${layer}_probe" >"$log" 2>&1; then
        echo "FAIL: ${layer}_probe linked: the layer check of $layer lets $symbol through"
        failed=1
    elif grep -q "undefined reference to .$symbol" "$log"; then
        echo "ok: ${layer}_probe fails on its use of $symbol"
    else
        cat "$log"
        echo "FAIL: ${layer}_probe failed, but not on an undefined reference to $symbol"
        failed=1
    fi
}

probe nubo_platform "nubo::comport"
probe nubo_logformat "nubo::footer_line"

here=$(dirname "$0")
includes() {
    python3 "$here/include_check.py" "$build/layer-check/layers.txt" "$@"
}
if ! includes >"$log" 2>&1; then
    cat "$log"
    echo "FAIL: the include check does not pass without the probes"
    failed=1
elif includes --add nubo_platform "$probes/platform_uses_log_mode.cpp" \
        --add nubo_logformat "$probes/reader_uses_writer.cpp" >"$log" 2>&1; then
    echo "FAIL: the include check lets the probes' includes through"
    failed=1
elif grep -q "platform_uses_log_mode.cpp:.*state.h of nubocore" "$log" &&
        grep -q "reader_uses_writer.cpp:.*report.h of nubocore" "$log"; then
    echo "ok: the include check names the probes' includes of nubocore's headers"
else
    cat "$log"
    echo "FAIL: the include check failed, but not on both probes' includes"
    failed=1
fi
exit $failed
