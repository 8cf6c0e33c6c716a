#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs log mode once against the simulated modem and shows the report it appended.
#
#   scripts/demo.sh BUILD_DIR
#
# Starts BUILD_DIR/nubo-modemsim on a pseudo-terminal, points port 1 at it through
# NUBO_COM1, shows what the simulated modem answers to the two commands of
# examples/NUBO.CMD (as the simulator itself prints it), runs `nubo 1 0 0 BUILD_DIR/demo.log`
# in a scratch directory holding copies of examples/NUBO.CMD and examples/NUBO.CFG, and
# prints what that run appended to the log, decoded from code page 437. The simulated modem and the scratch directory are removed on
# every way out. Exits with nubo's status.
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi

here=$(cd "$(dirname "$0")" && pwd)
examples="$here/../examples"
if ! build=$(cd "$1" 2>/dev/null && pwd); then
    echo "demo: no build directory $1 (build first: make)" >&2
    exit 2
fi
nubo="$build/nubo"
sim="$build/nubo-modemsim"
log="$build/demo.log"
for program in "$nubo" "$sim"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is missing (build first: make)" >&2
        exit 2
    fi
done

work=""
sim_pid=""
# shellcheck disable=SC2317  # called from the traps
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill -TERM "$sim_pid" 2>/dev/null
        wait "$sim_pid" 2>/dev/null
        sim_pid=""
    fi
    if [ -n "$work" ]; then
        rm -rf "$work"
        work=""
    fi
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

work=$(mktemp -d "${TMPDIR:-/tmp}/nubo-demo.XXXXXX") || exit 1
cp "$examples/NUBO.CMD" "$examples/NUBO.CFG" "$work/" || exit 1

"$sim" --link "$work/modem.link" >/dev/null 2>"$work/modem.err" &
sim_pid=$!

# The simulated modem writes the link file once its pseudo-terminal is ready.
port=""
for _ in $(seq 100); do
    if [ -s "$work/modem.link" ]; then
        port=$(head -n 1 "$work/modem.link")
        break
    fi
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        break
    fi
    sleep 0.05
done
if [ -z "$port" ]; then
    echo "demo: the simulated modem did not start" >&2
    cat "$work/modem.err" >&2
    exit 1
fi

before=0
if [ -f "$log" ]; then
    before=$(stat -c %s "$log")
fi

echo "Simulated modem on $port"
# The answers nubo cuts the values of NUBO.CFG out of; the fast diagnostics are asked for
# because the link answer shows a high-speed connection.
for command in 'AT&V1' 'AT&V2'; do
    echo "It answers $command with:"
    "$sim" --print-answer "$command" | tr -d '\r' | sed -e '/^$/d' -e 's/^/    /'
done
echo "Running: NUBO_COM1=$port $nubo 1 0 0 $log"
(cd "$work" && NUBO_COM1="$port" "$nubo" 1 0 0 "$log")
status=$?

after=0
if [ -f "$log" ]; then
    after=$(stat -c %s "$log")
fi
if [ "$after" -le "$before" ]; then
    echo "Nothing was appended to $log."
else
    echo "Report appended to $log:"
    # Only this run's bytes; CR LF is shown as a plain line end.
    python3 - "$log" "$before" <<'EOF'
import sys

with open(sys.argv[1], "rb") as f:
    f.seek(int(sys.argv[2]))
    text = f.read().decode("cp437").replace("\r\n", "\n")
sys.stdout.buffer.write(text.encode("utf-8"))
EOF
fi
echo "nubo exit status: $status"
exit "$status"
