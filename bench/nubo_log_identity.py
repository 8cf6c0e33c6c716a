#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whether two builds of nubo-log write the same bytes: every command over a set of logs.

    bench/nubo_log_identity.py OLD_NUBO_LOG NEW_NUBO_LOG [--reports N] [--dir DIR]

The logs: the benchmark's log (N reports, default 100000, about 200 MB), one of reports of
1000 labels, a log whose last report turns a numeric column to text, and random logs that
hold everything the reader takes apart (copies converted to UTF-8 or with LF line ends,
text between reports, reports cut off, values with line feeds, long and repeated labels,
code page 437 bytes, numbers of every shape). Each command (summary, csv, json, both with
--text, sqlite as its database file, plot as its SVG, csv with --last and --port, csv and
json from a pipe) runs under both builds, their messages compared too; prints one line per run with the MD5 of each output and
status, and fails when any differs. For checking that a change keeps the output as it was.
"""

import argparse
import hashlib
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nubo_log_bench as bench  # noqa: E402


def random_log(path, seed, reports=400):
    rng = random.Random(seed)
    t = 1767225600
    labels = ["Line Quality", "Receive Level", "Connect Rate (Tx/Rx)", "Call Duration",
              "Modulation", "Signal to Noise", "Characters Sent", "Odd \x80\x9a Label",
              "A label that fills the column", "Round Trip Delay"]
    values = [lambda: "%03d" % rng.randint(0, 99), lambda: "%d dBm" % rng.randint(-40, 0),
              lambda: "%d/%d" % (rng.randint(300, 33600), rng.randint(300, 33600)),
              lambda: "%02d:%02d:%02d" % (rng.randint(0, 9), rng.randint(0, 59),
                                          rng.randint(0, 59)),
              lambda: rng.choice(["V.34", "V.90", "Not Reported", "", "-0", "+5", "-0 dB"]),
              lambda: "%.1f dB" % rng.uniform(-5, 45),
              lambda: str(rng.randint(0, 10 ** rng.randint(1, 22))),
              lambda: rng.choice(["\x82t\x82", "caf\x82", "x\x01y", '"quoted", comma', "=1+2"]),
              lambda: str(rng.randint(0, 3)), lambda: "%d ms" % rng.randint(1, 900)]
    out = []
    for i in range(reports):
        t += rng.randint(-3000, 20000)
        lines = []
        for k in rng.sample(range(len(labels)), rng.randint(1, len(labels))):
            lines.append(bench.line(labels[k][:40], values[k]()))
        if rng.random() < 0.05:
            lines.append(lines[0])  # a label twice
        if rng.random() < 0.03:
            lines.append(b" \xb3 Wrapped value            first part\r\nsecond part" +
                         b" " * 20 + b"\xb3\r\n")
        rep = bench.header(t) + b"".join(lines)
        r = rng.random()
        if r < 0.9:
            rep += bench.footer(rng.choice([1, 2, 3]))
        elif r < 0.95:
            rep = rep[:rng.randint(10, len(rep))]  # cut off
        if rng.random() < 0.05:
            rep += b"some text between reports\r\n"
        if rng.random() < 0.1:
            rep = rep.replace(b"\r\n", b"\n")
        if rng.random() < 0.1:
            rep = rep.decode("cp437").encode("utf-8")
        out.append(rep)
    with open(path, "wb") as f:
        f.write(b"".join(out))


def late_text_log(path):
    """Reports whose numeric column turns text only in the last report."""
    bench.generate(path, 3000)
    with open(path, "ab") as f:
        f.write(bench.header(1900000000) + bench.line("Line Quality", "bad") +
                bench.line("Receive Level", "-20 dB") + bench.footer(1))


def run(binary, args, stdin_path, work):
    out = os.path.join(work, "out")
    for name in ("out.db", "out.svg"):
        if os.path.exists(os.path.join(work, name)):
            os.unlink(os.path.join(work, name))
    args = [a.replace("@DB", os.path.join(work, "out.db")).replace(
        "@SVG", os.path.join(work, "out.svg")) for a in args]
    with open(out, "wb") as f, open(stdin_path or os.devnull, "rb") as stdin:
        p = subprocess.run([binary] + args, stdin=stdin, stdout=f, stderr=subprocess.PIPE)
    digest = hashlib.md5()
    with open(out, "rb") as f:
        digest.update(f.read())
    if "@DB" in " ".join(args) or any(a.endswith("out.db") for a in args):
        db = os.path.join(work, "out.db")
        if os.path.exists(db):
            with open(db, "rb") as f:
                digest.update(f.read())
    if any(a.endswith("out.svg") for a in args) and os.path.exists(os.path.join(work, "out.svg")):
        with open(os.path.join(work, "out.svg"), "rb") as f:
            digest.update(f.read())
    digest.update(p.stderr.replace(work.encode(), b"WORK"))
    return "%s %d" % (digest.hexdigest(), p.returncode)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--reports", type=int, default=100000)
    ap.add_argument("--dir")
    args = ap.parse_args()
    work = args.dir or tempfile.mkdtemp(prefix="nubo-log-identity-")
    logs = []
    path = os.path.join(work, "calls.log")
    if not os.path.exists(path):
        bench.generate(path, args.reports)
    logs.append(path)
    path = os.path.join(work, "labels.log")
    if not os.path.exists(path):
        bench.generate_labels(path, 20_000_000)
    logs.append(path)
    path = os.path.join(work, "late-text.log")
    late_text_log(path)
    logs.append(path)
    for seed in range(1, 6):
        path = os.path.join(work, "random-%d.log" % seed)
        random_log(path, seed)
        logs.append(path)
    commands = [["summary"], ["csv"], ["json"], ["csv", "--text"], ["json", "--text"],
                ["sqlite", "-o", "@DB"], ["sqlite", "--text", "-o", "@DB"],
                ["plot", "-o", "@SVG"], ["--last", "7", "csv"], ["--port", "2", "json"],
                ["--last", "5", "summary"]]
    differ = 0
    for log in logs:
        for c in commands:
            a = run(args.old, c + [log], None, work)
            b = run(args.new, c + [log], None, work)
            same = a == b
            differ += not same
            print("%-4s %-16s %-28s %s %s" % ("same" if same else "DIFF", os.path.basename(log),
                                              " ".join(c), a, "" if same else b), flush=True)
        for c in (["csv", "-"], ["--last", "3", "json", "-"]):
            a = run(args.old, c, log, work)
            b = run(args.new, c, log, work)
            differ += a != b
            print("%-4s %-16s %-28s %s %s" % ("same" if a == b else "DIFF", os.path.basename(log),
                                              " ".join(c) + " (stdin)", a, "" if a == b else b),
                  flush=True)
    print("%d differ" % differ)
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
