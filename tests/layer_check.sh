#!/bin/sh
# SPDX-License-Identifier: MIT
# Shows that the layer check bites: in a configured build folder, each probe (the check of a
# layer with one source added that uses what the layer may not) must fail to link with an
# undefined reference to what it used, while the same layer's check without the probe links.
# Usage: tests/layer_check.sh BUILD_DIR
set -u
build=${1:?usage: layer_check.sh BUILD_DIR}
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
exit $failed
