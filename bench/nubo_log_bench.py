#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Speed and memory of nubo-log on a large generated log, side by side with iconv.

    bench/nubo_log_bench.py NUBO_LOG [--reports N] [--keep FILE] [--runs R]

Writes a log of N connection reports (default 100000, about 200 MB) in the exact layout nubo
appends, two ports, a few runs without a footer, then times, best of R runs each (the jobs
taking turns): `iconv -f CP437 -t UTF-8` over the file, and `nubo-log csv`, `json`,
`summary`, `plot` and `sqlite` over the same file, all writing to /dev/null (plot and sqlite
to a file), and sqlite3's own `.import --csv` of nubo-log's csv of the log into a new
database (the way to load it without nubo-log's database). Then csv and json over a log of
one report of 40,000 labels. Prints each time, each command's time against iconv's, sqlite's
against the import's, json's against csv's on the wide report, and the chart's size and the
peak resident memory.
Also usable as a generator: --only-generate FILE writes the log and stops.
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def line(label, value):
    return b" \xb3 " + (label.ljust(25) + value).ljust(70).encode("latin-1") + b"\xb3\r\n"


def header(t):
    tm = time.gmtime(t)
    stamp = "%s %s %02d %02d:%02d:%02d %d" % (DAYS[tm.tm_wday], MONTHS[tm.tm_mon - 1], tm.tm_mday,
                                              tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year)
    return (b"\r\n \xda---- Connection report from NUBO v2.1  on " + stamp.encode() +
            b"  --\xc4\xbf\r\n")


def footer(port):
    return b" \xc0" + b"-" * 55 + b"[Port %d]" % port + b"-" * 8 + b"\xd9\r\n"


def report(rng, t, port, line_state, complete=True):
    # A line drifts from call to call rather than jumping about.
    quality, level, snr = line_state
    quality = min(60, max(20, quality + rng.randint(-3, 3)))
    level = min(-12, max(-30, level + rng.randint(-1, 1)))
    snr = min(40.0, max(26.0, snr + rng.uniform(-0.8, 0.8)))
    line_state[:] = [quality, level, snr]
    rate = 33600 if snr > 37 else 31200 if snr > 34 else 28800 if snr > 31 else 26400
    duration = rng.randint(60, 7200)
    link = [
        ("Connect Rate (Tx/Rx)", "%d/%d" % (rate, rate)),
        ("Modulation", "V.34"),
        ("Line Quality", "%03d" % quality),
        ("Receive Level", "%d dBm" % level),
        ("Retrains Requested", str(rng.randint(0, 3))),
        ("Retrains Granted", str(rng.randint(0, 2))),
        ("Error Correction", "LAPM"),
        ("Data Compression", "V.42bis"),
        ("Characters Sent", str(rng.randint(1000, 900000))),
        ("Characters Received", str(rng.randint(1000, 9000000))),
        ("Blocks Resent", str(rng.randint(0, 40))),
        ("Call Duration", "%02d:%02d:%02d" % (duration // 3600, duration // 60 % 60, duration % 60)),
        ("Flow Control", "RTS/CTS"),
        ("Termination Reason", rng.choice(["Local hangup", "Remote hangup", "Lost carrier"])),
    ]
    fast = [
        ("Symbol Rate", "3429"),
        ("Carrier Frequency", "1959 Hz"),
        ("Transmit Power", "%d dBm" % rng.randint(-14, -9)),
        ("Round Trip Delay", "%d ms" % rng.randint(5, 40)),
        ("Signal to Noise", "%.1f dB" % snr),
        ("Nonlinear Distortion", "None"),
        ("Precoding", "On"),
        ("Shaping", "On"),
        ("Near Echo Loss", "%d dB" % rng.randint(15, 30)),
        ("Far Echo Loss", "%d dB" % rng.randint(30, 50)),
    ]
    body = b"".join(line(k, v) for k, v in link)
    if not complete:
        return header(t) + body
    return header(t) + body + b"".join(line(k, v) for k, v in fast) + footer(port)


def generate_wide(path, labels):
    """One report of `labels` distinct labels, each with a number and a unit."""
    body = b"".join(line("Label %d" % i, "%d dB" % (i % 90)) for i in range(labels))
    with open(path, "wb") as f:
        f.write(header(1767225600) + body + footer(1))


def generate(path, reports, seed=1):
    rng = random.Random(seed)
    t = 1767225600  # 2026-01-01T00:00:00
    lines = {1: [45, -20, 35.0], 2: [35, -24, 31.0]}
    with open(path, "wb") as f:
        chunk = []
        for i in range(reports):
            t += rng.randint(600, 20000)
            port = 2 if i % 3 else 1
            chunk.append(report(rng, t, port, lines[port], complete=(i % 997 != 5)))
            if len(chunk) >= 1000:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk))


GNU_TIME = "/usr/bin/time"


def timed(cmd, work):
    """Runs cmd with stdout on /dev/null; returns (seconds, peak RSS in KiB, status).

    The peak memory comes from GNU time when it is there: a child forked from this Python
    process would count Python's own pages in its peak until it calls exec.
    """
    rss_file = os.path.join(work, "rss")
    wrapped = [GNU_TIME, "-q", "-f", "%M", "-o", rss_file] + cmd if os.access(GNU_TIME, os.X_OK) \
        else cmd
    with open(os.devnull, "wb") as null:
        start = time.monotonic()
        p = subprocess.Popen(wrapped, stdout=null, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.monotonic() - start
    rss = usage.ru_maxrss
    if wrapped is not cmd:
        with open(rss_file) as f:
            rss = int(f.read().split()[-1])
        os.unlink(rss_file)
    return elapsed, rss, os.waitstatus_to_exitcode(status)


def best(cmd, runs, work):
    results = [timed(cmd, work) for _ in range(runs)]
    for r in results:
        if r[2] != 0:
            sys.exit("failed (status %d): %s" % (r[2], " ".join(cmd)))
    return min(r[0] for r in results), max(r[1] for r in results)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("nubo_log", nargs="?")
    ap.add_argument("--reports", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep", help="keep the generated log at this path")
    ap.add_argument("--only-generate", metavar="FILE")
    args = ap.parse_args()

    if args.only_generate:
        generate(args.only_generate, args.reports)
        return
    if not args.nubo_log:
        ap.error("NUBO_LOG is required")

    work = tempfile.mkdtemp(prefix="nubo-log-bench-")
    log = args.keep or os.path.join(work, "calls.log")
    try:
        t0 = time.monotonic()
        generate(log, args.reports)
        size = os.path.getsize(log)
        print("nubo-log benchmark: %d reports, %.1f MB log (generated in %.1f s), best of %d runs,"
              " %d cores" % (args.reports, size / 1e6, time.monotonic() - t0, args.runs,
                             len(os.sched_getaffinity(0))), flush=True)
        svg = os.path.join(work, "plot.svg")
        db = os.path.join(work, "calls.db")
        csv_file = os.path.join(work, "calls.csv")
        with open(csv_file, "wb") as f:
            subprocess.run([args.nubo_log, "csv", log], stdout=f, check=True)
        imported = os.path.join(work, "imported.db")
        wide = os.path.join(work, "wide.log")
        generate_wide(wide, 40000)
        jobs = [
            ("iconv -f CP437 -t UTF-8", ["iconv", "-f", "CP437", "-t", "UTF-8", log]),
            ("nubo-log csv", [args.nubo_log, "csv", log]),
            ("nubo-log json", [args.nubo_log, "json", log]),
            ("nubo-log summary", [args.nubo_log, "summary", log]),
            ("nubo-log csv, from a pipe", ["sh", "-c", 'cat "$1" | "$0" csv -', args.nubo_log, log]),
            ("nubo-log plot", [args.nubo_log, "plot", "-o", svg, log]),
            ("nubo-log sqlite", [args.nubo_log, "sqlite", "-o", db, log]),
            ("sqlite3 .import --csv", ["sh", "-c", 'rm -f "$1" && sqlite3 "$1" ".import --csv $2 r"',
                                       "sh", imported, csv_file]),
            ("csv, 40,000 labels", [args.nubo_log, "csv", wide]),
            ("json, 40,000 labels", [args.nubo_log, "json", wide]),
        ]
        # The jobs take turns, run after run, so that a spell of load on a shared machine
        # falls on all of them alike rather than on one.
        runs = {name: [] for name, _ in jobs}
        for _ in range(args.runs):
            for name, cmd in jobs:
                runs[name].append(best(cmd, 1, work))
        results = {}
        for name, _ in jobs:
            seconds = min(r[0] for r in runs[name])
            rss = max(r[1] for r in runs[name])
            results[name] = (seconds, rss)
            read = os.path.getsize(wide) if "40,000" in name else size
            print("  %-24s %7.3f s  %7.1f MB/s  peak RSS %6.1f MB" %
                  (name, seconds, read / seconds / 1e6, rss / 1024), flush=True)
        iconv = results["iconv -f CP437 -t UTF-8"][0]
        for name in ("csv", "json", "summary", "plot"):
            print("  %-8s / iconv time ratio: %.2f (target at most 0.50)" %
                  (name, results["nubo-log " + name][0] / iconv))
        print("  sqlite / sqlite3 .import time ratio: %.2f (target at most 1.00)" %
              (results["nubo-log sqlite"][0] / results["sqlite3 .import --csv"][0]))
        print("  json / csv time ratio, one report of 40,000 labels: %.2f (target a few)" %
              (results["json, 40,000 labels"][0] / results["csv, 40,000 labels"][0]))
        print("  plot SVG: %.2f MB" % (os.path.getsize(svg) / 1e6))
        print("  peak RSS csv %.1f MB, json %.1f MB, summary %.1f MB, plot %.1f MB,"
              " sqlite %.1f MB (target under 16 MB)" %
              tuple(results["nubo-log " + c][1] / 1024
                    for c in ("csv", "json", "summary", "plot", "sqlite")))
    finally:
        for name in ("calls.log", "plot.svg", "calls.db", "calls.csv", "imported.db", "wide.log"):
            path = os.path.join(work, name)
            if os.path.exists(path) and path != args.keep:
                os.unlink(path)
        os.rmdir(work)


if __name__ == "__main__":
    main()
