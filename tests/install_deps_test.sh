#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/install-deps.sh against a fake package system: dpkg-query, apt-cache, apt-get
# and sudo are small scripts on a PATH of their own that record how they were called.
set -u
script=$(cd "$(dirname "$0")/.." && pwd)/scripts/install-deps.sh
bash=$(command -v bash)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
log=$work/calls
mkdir "$bin"

# dpkg-query -W -f=FORMAT PACKAGE...: every package is installed except those in
# FAKE_MISSING (a list with blanks around each name).
cat >"$bin/dpkg-query" <<'FAKE'
#!/bin/sh
shift 2
for p in "$@"; do
    case "$FAKE_MISSING" in *" $p "*) ;; *) echo "$p ii " ;; esac
done
FAKE
# apt-cache show --no-all-versions PACKAGE: known unless in FAKE_UNKNOWN.
cat >"$bin/apt-cache" <<'FAKE'
#!/bin/sh
case "$FAKE_UNKNOWN" in *" $3 "*) exit 100 ;; esac
FAKE
# Notes whether a policy-rc.d refuses service starts while it installs.
cat >"$bin/apt-get" <<'FAKE'
#!/bin/sh
echo "DEBIAN_FRONTEND=$DEBIAN_FRONTEND apt-get $*" >>"$FAKE_LOG"
if [ -n "${NUBO_POLICY_RC_D:-}" ] && [ -x "$NUBO_POLICY_RC_D" ]; then
    "$NUBO_POLICY_RC_D" start; echo "policy-rc.d: $?" >>"$FAKE_LOG"
fi
FAKE
cat >"$bin/systemctl" <<'FAKE'
#!/bin/sh
echo "systemctl $*" >>"$FAKE_LOG"
FAKE
cat >"$bin/sudo" <<'FAKE'
#!/bin/sh
echo "sudo" >>"$FAKE_LOG"
exec "$@"
FAKE
chmod +x "$bin"/*
for tool in env sh chmod rm; do ln -s "$(command -v "$tool")" "$bin/$tool"; done

# Who runs the test decides whether apt-get is reached through sudo.
sudo_line=""
[ "$EUID" -ne 0 ] && sudo_line=$'sudo\n'
install="DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends"
update="DEBIAN_FRONTEND=noninteractive apt-get update -q"

failed=0
# check NAME GROUPS MISSING UNKNOWN TOOLS STATUS CALLS STDERR
# TOOLS "-" is the fake Debian system; otherwise a system without dpkg and apt-get that
# has just these programs.
check() {
    local name=$1 groups=$2 missing=$3 unknown=$4 tools=$5 status=$6 calls=$7 stderr=$8
    rm -f "$log" "$work/err"
    local path=$bin tool
    if [ "$tools" != - ]; then
        path=$work/bare
        rm -rf "$path"
        mkdir "$path"
        for tool in $tools; do
            printf '#!/bin/sh\n' >"$path/$tool"
            chmod +x "$path/$tool"
        done
    fi
    # shellcheck disable=SC2086  # the groups are words
    PATH=$path FAKE_MISSING=" $missing " FAKE_UNKNOWN=" $unknown " FAKE_LOG=$log \
        "$bash" "$script" $groups >"$work/out" 2>"$work/err"
    local rc=$? got_calls="" got_err
    [ -f "$log" ] && got_calls=$(<"$log")
    got_err=$(<"$work/err")
    if [ "$rc" != "$status" ] || [ "$got_calls" != "$calls" ] || [ "$got_err" != "$stderr" ] ||
        [ -s "$work/out" ]; then
        echo "FAIL $name"
        echo "  status $rc, wanted $status"
        echo "  calls:  ${got_calls//$'\n'/ | }"
        echo "  wanted: ${calls//$'\n'/ | }"
        echo "  stderr: $got_err"
        echo "  wanted: $stderr"
        echo "  stdout: $(<"$work/out")"
        failed=1
    else
        echo "ok   $name"
    fi
}

check "nothing missing: installs nothing" "build test" "" "" - 0 "" ""
check "nothing missing in the groups asked for" "build" "lintian git" "" - 0 "" ""
check "missing packages: one apt-get install of just those" "build test deb" "jq git" "" - 0 \
    "${sudo_line}$install jq git" "install-deps: installing jq git"
check "a package the lists do not know: update first" "test" "ser2net" "ser2net" - 0 \
    "${sudo_line}$update
${sudo_line}$install ser2net" "install-deps: installing ser2net"
# A package whose service would start: refused while it installs, disabled after; a
# policy-rc.d of the system's own is left as it is.
now=""
[ -d /run/systemd/system ] && now=" --now"
export NUBO_POLICY_RC_D=$work/policy-rc.d
check "a package that starts a service: refused, then disabled" "test" "prometheus jq" "" - 0 \
    "${sudo_line}${sudo_line}$install jq prometheus
policy-rc.d: 101
${sudo_line}systemctl disable --quiet$now prometheus.service${sudo_line:+$'\n'sudo}" \
    "install-deps: installing jq prometheus
install-deps: disabling prometheus.service (the tests start these programs themselves)"
if [ -e "$NUBO_POLICY_RC_D" ]; then
    echo "FAIL the policy-rc.d made for the install is left behind"
    failed=1
fi
printf '#!/bin/sh\nexit 0\n' >"$NUBO_POLICY_RC_D"
chmod +x "$NUBO_POLICY_RC_D"
check "a policy-rc.d of the system's own" "test" "logrotate" "" - 0 \
    "${sudo_line}$install logrotate
policy-rc.d: 0
${sudo_line}systemctl disable --quiet$now logrotate.timer" "install-deps: installing logrotate
install-deps: disabling logrotate.timer (the tests start these programs themselves)"
[ "$(cat "$NUBO_POLICY_RC_D")" = $'#!/bin/sh\nexit 0' ] || { echo "FAIL the system's policy-rc.d changed"; failed=1; }
unset NUBO_POLICY_RC_D

check "no apt-get: one line naming what is missing" "build" "" "" "cmake" 1 "" \
    "install-deps: no apt-get here; install these with the system's package manager: make g++ python3 CLI11 sqlite3-headers zlib liblzma libzstd"
check "no apt-get, every tool there: nothing to do" "uart" "" "" "qemu-system-x86_64 busybox" \
    0 "" ""
check "unknown group" "tests" "" "" - 2 "" \
    "install-deps: no group tests (groups: build test deb uart ci all)"
exit $failed
