#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""nubo-log over the generations of a rotated log, plain and gzip-compressed, on one core.

    bench/rotated_logs_bench.py NUBO_LOG [--reports N] [--runs R] [--cpu C]

Writes the benchmark's log of N reports (default 100000, about 200 MB), cuts it into four
generations of equal size at report boundaries (calls.log.3 oldest ... calls.log newest),
and times, best of R rounds each (the jobs taking turns), pinned to CPU C:
`nubo-log summary` and `nubo-log csv` over the plain generations, the same over them
compressed as logrotate leaves them with delaycompress (.3.gz, .2.gz, .1, the log) and all
compressed (gzip -6), and `zcat -f` alone over each compressed set. Prints the times, each
compressed time against the larger of the plain time and zcat's, and the peak resident
memory.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nubo_log_bench  # noqa: E402


def timed(command, cpu, out=subprocess.DEVNULL):
    """Seconds and peak kilobytes of one run on one CPU (GNU time)."""
    p = subprocess.run(["/usr/bin/time", "-f", "%e %M", "taskset", "-c", str(cpu)] + command,
                       stdout=out, stderr=subprocess.PIPE, check=True)
    seconds, kilobytes = p.stderr.decode().strip().splitlines()[-1].split()
    return float(seconds), int(kilobytes)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("nubo_log")
    parser.add_argument("--reports", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cpu", type=int, default=1)
    a = parser.parse_args()
    work = tempfile.mkdtemp(prefix="nubo-rotated-")
    try:
        whole = os.path.join(work, "whole.log")
        nubo_log_bench.generate(whole, a.reports)
        with open(whole, "rb") as f:
            data = f.read()
        starts = [m.start() for m in re.finditer(rb"\r\n \xda----", data)]
        n = len(starts)
        cuts = [0, starts[n // 4], starts[n // 2], starts[3 * n // 4], len(data)]
        sets = {name: os.path.join(work, name) for name in ("plain", "delaycompress", "all")}
        for path in sets.values():
            os.mkdir(path)
        for k in range(4):
            name = "calls.log" + ("" if k == 3 else ".%d" % (3 - k))
            part = data[cuts[k]:cuts[k + 1]]
            with open(os.path.join(sets["plain"], name), "wb") as f:
                f.write(part)
            for kind in ("delaycompress", "all"):
                compress = kind == "all" or k < 2
                target = os.path.join(sets[kind], name + (".gz" if compress else ""))
                with open(target, "wb") as f:
                    if compress:
                        subprocess.run(["gzip", "-6", "-c"], input=part, stdout=f, check=True)
                    else:
                        f.write(part)
        del data

        def logs(kind):
            return sorted(os.path.join(sets[kind], p) for p in os.listdir(sets[kind]))

        def oldest_first(kind):
            def age(path):  # calls.log.N[.gz] is N rotations old, calls.log[.gz] none
                parts = os.path.basename(path).split(".")
                return int(parts[2]) if len(parts) > 2 and parts[2].isdigit() else 0
            return sorted(logs(kind), key=age, reverse=True)

        jobs = {}
        for command in ("summary", "csv"):
            for kind in sets:
                jobs["%s %s" % (command, kind)] = [a.nubo_log, command] + logs(kind)
        for kind in ("delaycompress", "all"):
            jobs["zcat %s" % kind] = ["zcat", "-f"] + oldest_first(kind)
        best = {name: (float("inf"), 0) for name in jobs}
        for _ in range(a.runs):
            for name, command in jobs.items():
                seconds, kilobytes = timed(command, a.cpu)
                best[name] = (min(best[name][0], seconds), max(best[name][1], kilobytes))
        for name, (seconds, kilobytes) in best.items():
            print("%-24s %6.2f s %8.1f MB" % (name, seconds, kilobytes / 1024))
        for command in ("summary", "csv"):
            plain = best["%s plain" % command][0]
            for kind in ("delaycompress", "all"):
                bound = max(plain, best["zcat %s" % kind][0])
                print("%s %s: %.2f of max(plain %.2f s, zcat %.2f s)" %
                      (command, kind, best["%s %s" % (command, kind)][0] / bound, plain,
                       best["zcat %s" % kind][0]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
