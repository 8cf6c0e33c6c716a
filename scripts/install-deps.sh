#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that a job needs and that are not installed yet.
#
#   scripts/install-deps.sh GROUP...
#
# Groups: build (the programs and the demo), test (everything `make test` runs), deb (the
# Debian package), uart (the suite on the real serial driver in QEMU), ci (what CI runs
# besides: sanitizers, fuzzing, the benchmark, lint). `all` is every group.
#
# Nothing is done when every package is installed. Otherwise apt-get installs the missing
# ones, as root directly and through sudo for anyone else (sudo may ask for the password);
# `apt-get update` runs first when the package lists do not know one of them. Without
# dpkg and apt-get (not a Debian system) the script looks for the tools themselves and,
# when some are missing, names them on one line and fails.
set -euo pipefail

# The packages, one a line: group, Debian package, how to tell on another system that it
# is there (cmd:PROGRAM, header:FILE the C++ compiler finds, python:MODULE), and what to
# call it there.
PACKAGES='
build  cmake               cmd:cmake                 cmake
build  make                cmd:make                  make
build  g++                 cmd:c++                   g++
build  python3             cmd:python3               python3
build  libcli11-dev        header:CLI/CLI.hpp        CLI11
build  libsqlite3-dev      header:sqlite3.h          sqlite3-headers
build  zlib1g-dev          header:zlib.h             zlib
build  liblzma-dev         header:lzma.h             liblzma
build  libzstd-dev         header:zstd.h             libzstd
test   libgtest-dev        header:gtest/gtest.h      googletest
test   libgmock-dev        header:gmock/gmock.h      googlemock
test   librsvg2-bin        cmd:rsvg-convert          rsvg-convert
test   mandoc              cmd:mandoc                mandoc
test   sqlite3             cmd:sqlite3               sqlite3
test   jq                  cmd:jq                    jq
test   time                cmd:/usr/bin/time         GNU-time
test   python3-pandas      python:pandas             pandas
test   ser2net             cmd:ser2net               ser2net
test   prometheus          cmd:promtool              promtool
test   prometheus-node-exporter cmd:prometheus-node-exporter node_exporter
test   logrotate           cmd:logrotate             logrotate
test   zstd                cmd:zstd                  zstd
deb    git                 cmd:git                   git
deb    build-essential     cmd:gcc                   gcc
deb    dpkg-dev            cmd:dpkg-buildpackage     dpkg-buildpackage
deb    debhelper           cmd:dh                    debhelper
uart   qemu-system-x86     cmd:qemu-system-x86_64    qemu-system-x86_64
uart   busybox-static      cmd:busybox               busybox-static
ci     clang               cmd:clang++               clang
ci     libclang-rt-14-dev  cmd:clang++               clang
ci     libbenchmark-dev    header:benchmark/benchmark.h google-benchmark
ci     lintian             cmd:lintian               lintian
'
GROUPS_KNOWN="build test deb uart ci"

# Packages whose maintainer scripts enable a service and start it at once, and their units.
# The tests run these programs themselves, on loopback with configurations of their own:
# while they are installed no service may start (a policy-rc.d that refuses, unless the
# system has one), and afterwards their units are disabled (and stopped, where systemd
# runs), so that no daemon of theirs is left running or starts at boot.
SERVICES='
prometheus                prometheus.service
prometheus-node-exporter  prometheus-node-exporter.service
logrotate                 logrotate.timer
'
POLICY_RC_D=${NUBO_POLICY_RC_D:-/usr/sbin/policy-rc.d}

say() { echo "install-deps: $*" >&2; }

if [ $# -eq 0 ]; then
    echo "usage: $0 GROUP... (groups: $GROUPS_KNOWN all)" >&2
    exit 2
fi
wanted=" "
for group in "$@"; do
    case " $GROUPS_KNOWN all " in
        *" $group "*) ;;
        *) say "no group $group (groups: $GROUPS_KNOWN all)"; exit 2 ;;
    esac
    [ "$group" = all ] && group=$GROUPS_KNOWN
    wanted+="$group "
done

packages=() probes=() names=()
while read -r group package probe name; do
    [ -n "$group" ] || continue
    case "$wanted" in *" $group "*) ;; *) continue ;; esac
    packages+=("$package") probes+=("$probe") names+=("$name")
done <<<"$PACKAGES"

have() { command -v "$1" >/dev/null 2>&1; }

# Not Debian: look for the tools and headers themselves; nothing can be installed here.
if ! have dpkg-query || ! have apt-get; then
    missing=()
    for i in "${!probes[@]}"; do
        probe=${probes[$i]}
        case "$probe" in
            cmd:*) have "${probe#cmd:}" && continue ;;
            header:*) have c++ && echo "#include <${probe#header:}>" |
                c++ -std=c++20 -E -x c++ - >/dev/null 2>&1 && continue ;;
            python:*) have python3 && python3 -c "import ${probe#python:}" 2>/dev/null &&
                continue ;;
        esac
        case " ${missing[*]-} " in *" ${names[$i]} "*) ;; *) missing+=("${names[$i]}") ;; esac
    done
    [ ${#missing[@]} -eq 0 ] && exit 0
    say "no apt-get here; install these with the system's package manager: ${missing[*]}"
    exit 1
fi

# Debian: the packages dpkg does not list as installed.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null ||
    true)
missing=()
for package in "${packages[@]}"; do
    [[ $'\n'$installed == *$'\n'"$package ii"* ]] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$EUID" -ne 0 ]; then
    if ! have sudo; then
        say "needs root to install ${missing[*]} (run as root, or install sudo)"
        exit 1
    fi
    as_root=(sudo)
fi
say "installing ${missing[*]}"
for package in "${missing[@]}"; do
    if ! apt-cache show --no-all-versions "$package" >/dev/null 2>&1; then
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
        break
    fi
done
units=()
while read -r package unit; do
    [ -n "$package" ] || continue
    case " ${missing[*]} " in *" $package "*) units+=("$unit") ;; esac
done <<<"$SERVICES"
if [ ${#units[@]} -gt 0 ] && [ ! -e "$POLICY_RC_D" ]; then
    "${as_root[@]}" sh -c 'printf "#!/bin/sh\n# install-deps: no service starts while test tools are installed\nexit 101\n" >"$1" && chmod 755 "$1"' \
        sh "$POLICY_RC_D"
    trap '"${as_root[@]}" rm -f "$POLICY_RC_D"' EXIT
fi
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}"
if [ ${#units[@]} -gt 0 ]; then
    say "disabling ${units[*]} (the tests start these programs themselves)"
    for unit in "${units[@]}"; do
        if have systemctl; then
            now=()
            [ -d /run/systemd/system ] && now=(--now)
            "${as_root[@]}" systemctl disable --quiet "${now[@]}" "$unit" || true
        elif have update-rc.d && [ -x "/etc/init.d/${unit%.*}" ]; then
            "${as_root[@]}" update-rc.d "${unit%.*}" disable >/dev/null 2>&1 || true
        fi
        # Started all the same by an init script (a policy-rc.d of the system's that allows it).
        if [ ! -d /run/systemd/system ] && [ -x "/etc/init.d/${unit%.*}" ] &&
            "/etc/init.d/${unit%.*}" status >/dev/null 2>&1; then
            "${as_root[@]}" "/etc/init.d/${unit%.*}" stop >/dev/null 2>&1 || true
        fi
    done
fi
