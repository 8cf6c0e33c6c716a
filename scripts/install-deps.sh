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
test   libgtest-dev        header:gtest/gtest.h      googletest
test   libgmock-dev        header:gmock/gmock.h      googlemock
test   librsvg2-bin        cmd:rsvg-convert          rsvg-convert
test   mandoc              cmd:mandoc                mandoc
test   sqlite3             cmd:sqlite3               sqlite3
test   jq                  cmd:jq                    jq
test   time                cmd:/usr/bin/time         GNU-time
test   python3-pandas      python:pandas             pandas
test   ser2net             cmd:ser2net               ser2net
test   systemd             cmd:systemd-analyze       systemd-analyze
test   ppp                 cmd:pppd                  pppd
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
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}"
