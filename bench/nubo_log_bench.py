#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Speed and memory of nubo-log on large generated logs, side by side with iconv.

    bench/nubo_log_bench.py NUBO_LOG [--reports N] [--keep FILE] [--runs R] [--large]

Writes a log of N connection reports (default 100000, about 200 MB) in the exact layout nubo
appends, two ports, a few runs without a footer, and a log of the same size of reports of
1000 labels each. Then times, on one core, on two and on every core the process may use
(`taskset -c`, iconv pinned alike): `iconv -f CP437 -t UTF-8` over the log, and `nubo-log
csv`, `json`, `summary`, `plot` and `sqlite` over the same file, all writing to /dev/null
(plot and sqlite to a file); csv from a pipe; sqlite3's own `.import --csv` of nubo-log's
csv of the log into a new database (the way to load it without nubo-log's database); every
command over the log of 1000-label reports; csv and json over one report of 40,000 labels.
The jobs take turns, round after round and core set after core set, so that a spell of load
on a shared machine falls on all of them alike; each figure is the median of R rounds, the
time on the clock beside the processor time (user + system). Prints each, the ratios to
iconv's time and processor time, sqlite's to the import's, and the peak resident memory.
With --large the peaks are taken again on logs ten times the size (about 2 GB each), to show
that they do not grow with the log.
Also usable as a generator: --only-generate FILE writes the log and stops (--labels L: of
reports of L labels).
"""

import argparse
import os
import random
import statistics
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


def generate_labels(path, size, labels=1000, seed=2):
    """About `size` bytes of reports of `labels` labels each, every label with 91 values."""
    rng = random.Random(seed)
    t = 1767225600
    names = ["Label %d" % i for i in range(labels)]
    with open(path, "wb") as f:
        written = 0
        i = 0
        while written < size:
            t += rng.randint(600, 20000)
            body = b"".join(line(n, "%d dB" % rng.randint(-45, 45)) for n in names)
            chunk = header(t) + body + footer(1 + i % 2)
            f.write(chunk)
            written += len(chunk)
            i += 1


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


def timed(cmd, work, cpus):
    """Runs cmd on the cores `cpus` with stdout on /dev/null; returns (seconds on the clock,
    processor seconds, peak RSS in KiB).

    The peak memory comes from GNU time: a child forked from this Python process would
    count Python's own pages in its peak until it calls exec. taskset execs the command in
    its own process, so the processor time is the command's (and GNU time's few
    microseconds).
    """
    rss_file = os.path.join(work, "rss")
    wrapped = [GNU_TIME, "-q", "-f", "%M", "-o", rss_file, "taskset", "-c", cpus] + cmd
    with open(os.devnull, "wb") as null:
        start = time.monotonic()
        p = subprocess.Popen(wrapped, stdout=null, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed (status %d): %s" % (os.waitstatus_to_exitcode(status), " ".join(cmd)))
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    os.unlink(rss_file)
    return elapsed, usage.ru_utime + usage.ru_stime, rss


def core_sets():
    """One core, two, and every core this process may use, as taskset lists."""
    allowed = sorted(os.sched_getaffinity(0))
    sets = [("1 core", str(allowed[0]))]
    if len(allowed) >= 2:
        sets.append(("2 cores", "%d,%d" % (allowed[0], allowed[1])))
    if len(allowed) > 2:
        sets.append(("%d cores" % len(allowed), ",".join(map(str, allowed))))
    return sets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("nubo_log", nargs="?")
    ap.add_argument("--reports", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep", help="keep the generated log at this path")
    ap.add_argument("--only-generate", metavar="FILE")
    ap.add_argument("--labels", type=int, default=0, help="with --only-generate: reports of "
                    "this many labels, as many bytes as --reports reports of the usual kind")
    ap.add_argument("--large", action="store_true", help="peaks again on logs of 10 times")
    ap.add_argument("--jobs", help="only the jobs whose names contain one of these words "
                    "(comma-separated), besides iconv")
    args = ap.parse_args()

    if args.only_generate:
        if args.labels:
            generate_labels(args.only_generate, args.reports * 1977, args.labels)
        else:
            generate(args.only_generate, args.reports)
        return
    if not args.nubo_log:
        ap.error("NUBO_LOG is required")

    work = tempfile.mkdtemp(prefix="nubo-log-bench-")
    log = args.keep or os.path.join(work, "calls.log")
    made = []
    try:
        t0 = time.monotonic()
        generate(log, args.reports)
        size = os.path.getsize(log)
        labels_log = os.path.join(work, "labels.log")
        generate_labels(labels_log, size)
        made.append(labels_log)
        print("nubo-log benchmark: %d reports, %.1f MB log; reports of 1000 labels, %.1f MB "
              "(generated in %.1f s); medians of %d rounds" %
              (args.reports, size / 1e6, os.path.getsize(labels_log) / 1e6,
               time.monotonic() - t0, args.runs), flush=True)
        with open("/proc/loadavg") as f:
            print("  load average before: %s" % " ".join(f.read().split()[:3]), flush=True)
        svg = os.path.join(work, "plot.svg")
        db = os.path.join(work, "calls.db")
        csv_file = os.path.join(work, "calls.csv")
        made += [svg, svg + ".labels", db, csv_file]
        with open(csv_file, "wb") as f:
            subprocess.run([args.nubo_log, "csv", log], stdout=f, check=True)
        imported = os.path.join(work, "imported.db")
        wide = os.path.join(work, "wide.log")
        made += [imported, wide]
        generate_wide(wide, 40000)
        nl = args.nubo_log
        commands = [("csv", ["csv"]), ("json", ["json"]), ("summary", ["summary"]),
                    ("plot", ["plot", "-o", svg]), ("sqlite", ["sqlite", "-o", db])]
        jobs = [("iconv", ["iconv", "-f", "CP437", "-t", "UTF-8", log])]
        jobs += [(name, [nl] + c + [log]) for name, c in commands]
        jobs += [("csv from a pipe", ["sh", "-c", 'cat "$1" | "$0" csv -', nl, log]),
                 ("sqlite3 .import --csv", ["sh", "-c",
                                            'rm -f "$1" && sqlite3 "$1" ".import --csv $2 r"',
                                            "sh", imported, csv_file])]
        jobs += [("iconv, 1000 labels", ["iconv", "-f", "CP437", "-t", "UTF-8", labels_log])]
        # The chart of these goes to a file of its own, so that the size told is the other's.
        jobs += [(name + ", 1000 labels",
                  [nl] + [a if a != svg else svg + ".labels" for a in c] + [labels_log])
                 for name, c in commands]
        jobs += [("csv, 40,000 labels", [nl, "csv", wide]),
                 ("json, 40,000 labels", [nl, "json", wide])]
        if args.jobs:
            words = args.jobs.split(",")
            jobs = [j for j in jobs if j[0].startswith("iconv") or any(w in j[0] for w in words)]
        sets = core_sets()
        runs = {(s, name): [] for s, _ in sets for name, _ in jobs}
        for _ in range(args.runs):
            for s, cpus in sets:
                for name, cmd in jobs:
                    runs[(s, name)].append(timed(cmd, work, cpus))
        med = {k: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v),
                   max(r[2] for r in v)) for k, v in runs.items()}
        for s, _ in sets:
            print("  %s:" % s)
            iconv_wall, iconv_cpu, _ = med[(s, "iconv")]
            for name, _ in jobs:
                wall, cpu, rss = med[(s, name)]
                ratios = ""
                # Against iconv over the same log.
                base = "iconv, 1000 labels" if name.endswith("1000 labels") else "iconv"
                if not name.startswith("iconv") and "40,000" not in name and "sqlite" not in name:
                    ratios = "  %.2f of iconv's time, %.2f of its CPU" % (
                        wall / med[(s, base)][0], cpu / med[(s, base)][1])
                print("    %-24s %7.3f s  CPU %7.3f s  peak RSS %6.1f MB%s" %
                      (name, wall, cpu, rss / 1024, ratios), flush=True)
            if ("sqlite" in [j[0] for j in jobs] and
                    "sqlite3 .import --csv" in [j[0] for j in jobs]):
                print("    sqlite / sqlite3 .import time %.2f (target at most 0.80 on one core),"
                      " CPU %.2f" % (med[(s, "sqlite")][0] / med[(s, "sqlite3 .import --csv")][0],
                                     med[(s, "sqlite")][1] / med[(s, "sqlite3 .import --csv")][1]))
            worst = max((med[(s, n)][1] / iconv_cpu, n) for n in ("csv", "json", "summary", "plot")
                        if (s, n) in med)
            print("    targets: at most 0.50 of iconv's time on one core and of its CPU on any;"
                  " highest CPU ratio here %.2f (%s)" % worst)
        with open("/proc/loadavg") as f:
            print("  load average after: %s" % " ".join(f.read().split()[:3]))
        if os.path.exists(svg):
            print("  plot SVG: %.2f MB" % (os.path.getsize(svg) / 1e6))
        peaks = {name: max(med[(s, name)][2] for s, _ in sets) for name, _ in jobs}
        print("  peak RSS, MB (target under 16): " + "; ".join(
            "%s %.1f" % (n, peaks[n] / 1024) for n, _ in jobs if n.split(",")[0] in dict(commands)))
        if args.large:
            big = os.path.join(work, "big.log")
            big_labels = os.path.join(work, "big-labels.log")
            made += [big, big_labels]
            generate(big, args.reports * 10)
            generate_labels(big_labels, os.path.getsize(big))
            print("  peak RSS on logs of %.2f GB and %.2f GB (against the small ones):" %
                  (os.path.getsize(big) / 1e9, os.path.getsize(big_labels) / 1e9))
            for suffix, path in (("", big), (", 1000 labels", big_labels)):
                for name, c in commands:
                    _, _, rss = timed([nl] + c + [path], work, sets[0][1])
                    print("    %-22s %6.1f MB (%6.1f MB)" %
                          (name + suffix, rss / 1024, peaks[name + suffix] / 1024), flush=True)
    finally:
        for path in [log] + made:
            if os.path.exists(path) and path != args.keep:
                os.unlink(path)
        os.rmdir(work)


if __name__ == "__main__":
    main()
