#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that a job needs and that are not installed yet.
#
#   scripts/install-deps.sh GROUP...
#
# Groups: build (the programs and the demo), test (everything `make test` runs), net (ser2net,
# for the tests of ports on the network), peers (other programs with services of their own
# that some tests run beside nubo-log: prometheus, node_exporter, logrotate, systemd), deb (the Debian package), uart (the suite on the
# real serial driver in QEMU), ci (what CI runs besides: sanitizers, fuzzing, the benchmark,
# lint, fresh Debian roots). `all` is every group.
#
# Nothing is done when every package is installed. Otherwise apt-get installs the missing
# ones, as root directly and through sudo for anyone else (sudo may ask for the password);
# `apt-get update` runs first when the package lists do not know one of them. Someone who
# is not root and may not use sudo gets one line saying what root must run. A package that
# comes with a service (ser2net, prometheus, node_exporter, logrotate's timer) is installed
# without starting it, and the service is not enabled at boot either: the tests run the
# program themselves. Without dpkg and apt-get
# (not a Debian system) the script looks for the tools themselves and, when some are
# missing, names them on one line and fails.
set -euo pipefail

# The packages, one a line: group, Debian package, how to tell on another system that it
# is there (cmd:PROGRAM, header:FILE the C++ compiler finds, python:MODULE), and what to
# call it there. A package name with a | names others to take where the package lists do
# not know the first; CLANG in such a name stands for the version of clang that the
# release's clang package depends on.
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
test   time                cmd:/usr/bin/time         GNU-time
test   ppp                 cmd:pppd                  pppd
test   zstd                cmd:zstd                  zstd
net    ser2net             cmd:ser2net               ser2net
peers  prometheus          cmd:promtool              promtool
peers  prometheus-node-exporter cmd:prometheus-node-exporter node_exporter
peers  logrotate           cmd:logrotate             logrotate
peers  systemd             cmd:systemd-analyze       systemd-analyze
deb    git                 cmd:git                   git
deb    build-essential     cmd:gcc                   gcc
deb    dpkg-dev            cmd:dpkg-buildpackage     dpkg-buildpackage
deb    debhelper           cmd:dh                    debhelper
uart   qemu-system-x86     cmd:qemu-system-x86_64    qemu-system-x86_64
uart   busybox-static      cmd:busybox               busybox-static
ci     clang               cmd:clang++               clang
ci     libclang-rt-dev|libclang-rt-CLANG-dev cmd:clang++ clang
ci     libbenchmark-dev    header:benchmark/benchmark.h google-benchmark
ci     lintian             cmd:lintian               lintian
ci     mmdebstrap          cmd:mmdebstrap            mmdebstrap
'
GROUPS_KNOWN="build test net peers deb uart ci"
# Packages whose installation starts a service (or timer) and enables it at boot, each as
# package:unit.
SERVICES="ser2net:ser2net.service prometheus:prometheus.service
prometheus-node-exporter:prometheus-node-exporter.service logrotate:logrotate.timer"
# invoke-rc.d and deb-systemd-invoke start no service while this says no (status 101);
# NUBO_POLICY_RC puts it elsewhere, for the test of this script.
POLICY_RC=${NUBO_POLICY_RC:-/usr/sbin/policy-rc.d}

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

# Debian. CLANG in a name: the version of clang the release's clang package depends on
# (that alternative dropped when there is none).
expand_clang() {
    local i alts alt kept version
    for i in "${!packages[@]}"; do
        [[ ${packages[$i]} == *CLANG* ]] || continue
        version=$(apt-cache depends clang 2>/dev/null |
            sed -n 's/^ *Depends: clang-\([0-9][0-9.]*\)$/\1/p' | head -n 1)
        IFS='|' read -ra alts <<<"${packages[$i]}"
        kept=()
        for alt in "${alts[@]}"; do
            if [[ $alt == *CLANG* ]]; then
                [ -n "$version" ] || continue
                alt=${alt//CLANG/$version}
            fi
            kept+=("$alt")
        done
        packages[i]=$(IFS='|'; echo "${kept[*]}")
    done
}
expand_clang

# A name with alternatives: the first one the package lists know.
resolve() {
    local alt alts
    IFS='|' read -ra alts <<<"$1"
    [ ${#alts[@]} -gt 1 ] || { echo "$1"; return; }
    for alt in "${alts[@]}"; do
        apt-cache show --no-all-versions "$alt" >/dev/null 2>&1 && { echo "$alt"; return; }
    done
    echo "${alts[0]}"
}

# The packages dpkg does not list as installed (of a name with alternatives, none).
alternatives=()
for package in "${packages[@]}"; do
    IFS='|' read -ra alts <<<"$package"
    alternatives+=("${alts[@]}")
done
installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${alternatives[@]}" 2>/dev/null ||
    true)
missing=()
for package in "${packages[@]}"; do
    IFS='|' read -ra alts <<<"$package"
    found=
    for alt in "${alts[@]}"; do
        [[ $'\n'$installed == *$'\n'"$alt ii"* ]] && found=1
    done
    [ -n "$found" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Only in the groups of make deps can make deps stand for the line of apt-get.
make_deps=" (or make deps in this clone)"
for group in $wanted; do
    case "$group" in build | test) ;; *) make_deps= ;; esac
done
cannot() {
    local names=() package
    for package in "${missing[@]}"; do names+=("${package%%|*}"); done
    say "${names[*]} missing, and $1: as root, run  apt-get install --no-install-recommends" \
        "${names[*]}$make_deps  and then this again"
    exit 1
}
as_root=()
if [ "$(id -u)" -ne 0 ]; then
    have sudo || cannot "only root can install them here (no sudo)"
    # Password-less sudo, or a terminal to ask for the password on; sudo prints its own
    # refusal.
    if ! sudo -n true 2>/dev/null; then
        [ -t 0 ] || cannot "sudo needs a password that cannot be asked for here (no terminal)"
        sudo -v || cannot "sudo did not let this user in"
    fi
    as_root=(sudo)
fi

# The names to install; `apt-get update` first when the package lists do not know one.
resolve_missing() {
    names=()
    for package in "${missing[@]}"; do names+=("$(resolve "$package")"); done
}
resolve_missing
for name in "${names[@]}"; do
    if ! apt-cache show --no-all-versions "$name" >/dev/null 2>&1; then
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
        resolve_missing
        break
    fi
done
services=() units=()
for name in "${names[@]}"; do
    for entry in $SERVICES; do
        [ "${entry%%:*}" = "$name" ] && services+=("$name") units+=("${entry#*:}")
    done
done

install=(env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends)
if [ ${#services[@]} -eq 0 ]; then
    say "installing ${names[*]}"
    "${as_root[@]}" "${install[@]}" "${names[@]}"
    exit
fi

say "installing ${names[*]} (the service of ${services[*]} neither started nor enabled)"
# A policy of our own only while apt-get runs, and only where the system has none.
# shellcheck disable=SC2016  # the script's own variables, expanded where it runs
"${as_root[@]}" sh -c 'policy=$1; shift
    made=
    if [ ! -e "$policy" ]; then
        printf "#!/bin/sh\nexit 101\n" >"$policy" && chmod 755 "$policy" && made=1
    fi
    "$@"
    status=$?
    [ -z "$made" ] || rm -f "$policy"
    exit $status' sh "$POLICY_RC" "${install[@]}" "${names[@]}"
# Not at boot either. Where systemd is installed, systemctl disables the unit (it works
# without systemd running); update-rc.d takes the init script's links away too, and where
# systemd is not installed it removes systemd's link of the service itself. (deb-systemd-
# helper cannot do this: it runs only from a package's own scripts.)
for unit in "${units[@]}"; do
    if have systemctl; then
        "${as_root[@]}" systemctl disable --quiet "$unit"
        if [ "${unit##*.}" = service ] && have update-rc.d; then
            "${as_root[@]}" update-rc.d "${unit%.*}" disable >/dev/null 2>&1 || true
        fi
    elif [ "${unit##*.}" = service ] && have update-rc.d; then
        "${as_root[@]}" update-rc.d "${unit%.*}" disable
    fi
done
