#!/bin/sh
# SPDX-License-Identifier: MIT
# The man pages render without warnings: mandoc's lint at warning level and above, and
# man's own warnings through groff. Skipped (status 77) when mandoc is not installed.
set -u
command -v mandoc >/dev/null 2>&1 || { echo "mandoc not installed"; exit 77; }
status=0
for page in "$@"; do
    out=$(mandoc -Tlint -Wwarning "$page" 2>&1)
    if [ -n "$out" ]; then
        echo "$out"
        status=1
    fi
    if command -v man >/dev/null 2>&1; then
        out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        if [ -n "$out" ]; then
            echo "$page: $out"
            status=1
        fi
    fi
done
[ $status -eq 0 ] && echo "clean: $*"
exit $status
