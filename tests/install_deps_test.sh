#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/install-deps.sh against a fake package system: id, dpkg-query, apt-cache,
# apt-get, sudo and update-rc.d are small scripts on a PATH of their own that record
# how they were called.
set -u
script=$(cd "$(dirname "$0")/.." && pwd)/scripts/install-deps.sh
bash=$(command -v bash)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
log=$work/calls
policy=$work/policy-rc.d
mkdir "$bin"

# id -u: FAKE_UID.
cat >"$bin/id" <<'FAKE'
#!/bin/sh
echo "$FAKE_UID"
FAKE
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
# apt-cache depends clang: the release's clang, clang-FAKE_CLANG.
cat >"$bin/apt-cache" <<'FAKE'
#!/bin/sh
if [ "$1" = depends ]; then
    printf 'clang\n  Depends: clang-%s\n  Breaks: <clang-3.2>\n' "$FAKE_CLANG"
    exit 0
fi
case "$FAKE_UNKNOWN" in *" $3 "*) exit 100 ;; esac
FAKE
# apt-get: recorded, with what the policy of invoke-rc.d says while it runs.
cat >"$bin/apt-get" <<'FAKE'
#!/bin/sh
said=""
if [ -x "$FAKE_POLICY" ]; then
    "$FAKE_POLICY"
    said=" [policy-rc.d: $?]"
fi
echo "DEBIAN_FRONTEND=$DEBIAN_FRONTEND apt-get $*$said" >>"$FAKE_LOG"
FAKE
# sudo: FAKE_SUDO=yes lets in without a password; =password wants one (never given here:
# the test has no terminal).
cat >"$bin/sudo" <<'FAKE'
#!/bin/sh
if [ "$1" = -n ]; then
    [ "$FAKE_SUDO" = yes ] && exit 0
    echo "sudo: a password is required" >&2
    exit 1
fi
[ "$FAKE_SUDO" = yes ] || { echo "sudo: not let in" >&2; exit 1; }
echo "sudo" >>"$FAKE_LOG"
exec "$@"
FAKE
cat >"$bin/update-rc.d" <<'FAKE'
#!/bin/sh
echo "update-rc.d $*" >>"$FAKE_LOG"
FAKE
# systemctl, on a system with systemd installed (FAKE_SYSTEMD=1), after the others.
mkdir "$work/systemd"
cat >"$work/systemd/systemctl" <<'FAKE'
#!/bin/sh
echo "systemctl $*" >>"$FAKE_LOG"
FAKE
chmod +x "$work/systemd/systemctl"
chmod +x "$bin"/*
ln -s "$(command -v env)" "$bin/env"
ln -s "$(command -v sh)" "$bin/sh"
ln -s "$(command -v sed)" "$bin/sed"
ln -s "$(command -v head)" "$bin/head"
ln -s "$(command -v printf)" "$bin/printf" 2>/dev/null
ln -s "$(command -v chmod)" "$bin/chmod"
ln -s "$(command -v rm)" "$bin/rm"

install="DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends"
update="DEBIAN_FRONTEND=noninteractive apt-get update -q"
ask_root="as root, run  apt-get install --no-install-recommends"

failed=0
# check NAME WHO GROUPS MISSING UNKNOWN TOOLS STATUS CALLS STDERR
# WHO: root, sudo (without a password), password (sudo wants one), no-sudo. TOOLS "-" is
# the fake Debian system; otherwise a system without dpkg and apt-get that has just these
# programs. POLICY_BEFORE=1: the system has a policy-rc.d of its own, which stays.
check() {
    local name=$1 who=$2 groups=$3 missing=$4 unknown=$5 tools=$6 status=$7 calls=$8 stderr=$9
    rm -f "$log" "$work/err" "$policy"
    [ "${POLICY_BEFORE:-}" = 1 ] && printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy"
    local path=$bin tool uid=1000 sudo=yes
    case "$who" in
        root) uid=0 ;;
        password) sudo=password ;;
        no-sudo)
            path=$work/nosudo
            rm -rf "$path"
            cp -a "$bin" "$path"
            rm "$path/sudo"
            ;;
    esac
    if [ "$tools" != - ]; then
        path=$work/bare
        rm -rf "$path"
        mkdir "$path"
        for tool in $tools; do
            printf '#!/bin/sh\n' >"$path/$tool"
            chmod +x "$path/$tool"
        done
    fi
    [ "${FAKE_SYSTEMD:-}" = 1 ] && path=$path:$work/systemd
    # shellcheck disable=SC2086  # the groups are words
    PATH=$path FAKE_UID=$uid FAKE_SUDO=$sudo FAKE_MISSING=" $missing " \
        FAKE_UNKNOWN=" $unknown " FAKE_CLANG=${FAKE_CLANG:-14} FAKE_LOG=$log \
        FAKE_POLICY=$policy NUBO_POLICY_RC=$policy \
        "$bash" "$script" $groups >"$work/out" 2>"$work/err" </dev/null
    local rc=$? got_calls="" got_err policy_after=0
    [ -f "$log" ] && got_calls=$(<"$log")
    got_err=$(<"$work/err")
    [ -e "$policy" ] && policy_after=1
    if [ "$rc" != "$status" ] || [ "$got_calls" != "$calls" ] || [ "$got_err" != "$stderr" ] ||
        [ -s "$work/out" ] || [ "$policy_after" != "${POLICY_BEFORE:-0}" ]; then
        echo "FAIL $name"
        echo "  status $rc, wanted $status"
        echo "  calls:  ${got_calls//$'\n'/ | }"
        echo "  wanted: ${calls//$'\n'/ | }"
        echo "  stderr: $got_err"
        echo "  wanted: $stderr"
        echo "  stdout: $(<"$work/out")"
        echo "  policy-rc.d afterwards: $policy_after, wanted ${POLICY_BEFORE:-0}"
        failed=1
    else
        echo "ok   $name"
    fi
}

check "nothing missing: installs nothing" sudo "build test" "" "" - 0 "" ""
check "nothing missing in the groups asked for" sudo "build" "lintian git" "" - 0 "" ""
check "root: one apt-get install of just the missing ones" root "build test deb" "sqlite3 git" \
    "" - 0 "$install sqlite3 git" "install-deps: installing sqlite3 git"
check "password-less sudo: the same through sudo" sudo "build test deb" "sqlite3 git" "" - 0 \
    "sudo
$install sqlite3 git" "install-deps: installing sqlite3 git"
check "a package the lists do not know: update first" root "test" "mandoc" "mandoc" - 0 \
    "$update
$install mandoc" "install-deps: installing mandoc"
# Who may not install gets one line with the command for root, and nothing is tried.
check "no sudo: what root must run" no-sudo "build test" "cmake libgtest-dev" "" - 1 "" \
    "install-deps: cmake libgtest-dev missing, and only root can install them here (no sudo): $ask_root cmake libgtest-dev (or make deps in this clone)  and then this again"
check "sudo wants a password, no terminal: what root must run" password "deb" "git" "" - 1 "" \
    "install-deps: git missing, and sudo needs a password that cannot be asked for here (no terminal): $ask_root git  and then this again"
# ser2net's package starts its service and enables it at boot: neither is left so.
check "a service: installed under a policy that starts nothing, then disabled" root "net" \
    "ser2net" "" - 0 "$install ser2net [policy-rc.d: 101]
update-rc.d ser2net disable" \
    "install-deps: installing ser2net (the service of ser2net neither started nor enabled)"
POLICY_BEFORE=1 check "a service where the system has a policy-rc.d: that one stays" sudo \
    "net" "ser2net" "" - 0 "sudo
$install ser2net [policy-rc.d: 101]
sudo
update-rc.d ser2net disable" \
    "install-deps: installing ser2net (the service of ser2net neither started nor enabled)"
# Each release's names: Debian 12 and 13 have libclang-rt-dev; without it, the runtime of
# the version that clang depends on (Debian 13: 19); either one installed is enough.
# The peers whose packages start a service or a timer: the same, each unit by its name.
FAKE_SYSTEMD=1 check "services of the peers: none started, each unit disabled" root \
    "peers" "prometheus logrotate" "" - 0 "$install prometheus logrotate [policy-rc.d: 101]
systemctl disable --quiet prometheus.service
update-rc.d prometheus disable
systemctl disable --quiet logrotate.timer" \
    "install-deps: installing prometheus logrotate (the service of prometheus logrotate neither started nor enabled)"
check "clang's runtime by its release-independent name" root "ci" \
    "clang libclang-rt-dev libclang-rt-14-dev mmdebstrap" "" - 0 \
    "$install clang libclang-rt-dev mmdebstrap" \
    "install-deps: installing clang libclang-rt-dev mmdebstrap"
FAKE_CLANG=19 check "clang's runtime where the lists lack that name: clang's version" root "ci" \
    "libclang-rt-dev libclang-rt-19-dev" "libclang-rt-dev" - 0 "$install libclang-rt-19-dev" \
    "install-deps: installing libclang-rt-19-dev"
check "clang's runtime there under its version's name: nothing to do" root "ci" \
    "libclang-rt-dev" "" - 0 "" ""
check "no apt-get: one line naming what is missing" root "build" "" "" "cmake" 1 "" \
    "install-deps: no apt-get here; install these with the system's package manager: make g++ python3 CLI11 sqlite3-headers zlib liblzma libzstd"
check "no apt-get, every tool there: nothing to do" root "uart" "" "" \
    "qemu-system-x86_64 busybox" 0 "" ""
check "unknown group" root "tests" "" "" - 2 "" \
    "install-deps: no group tests (groups: build test net peers deb uart ci all)"
exit $failed
