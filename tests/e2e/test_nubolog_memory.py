# SPDX-License-Identifier: MIT
"""nubo-log in memory that does not grow with the log: the peak resident memory of every
command on a generated log twice as long is the same, and under 16 MB, for the usual reports
and for reports of 1000 labels; and the summary's medians stay exact (checked against
Python's own median of the values that json hands over)."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import unittest

from harness import NUBO_LOG, nubo_log

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import nubo_log_bench  # noqa: E402  (the benchmark's generator of large logs)

# GNU time reports the peak of the program alone: a child forked from this Python process
# would count Python's own pages in its peak until it calls exec.
GNU_TIME = "/usr/bin/time"
# What a log twice as long may add to the peak: allocator noise, not a copy of the log
# (30,000 more reports are 4 MB of summary numbers and 11 MB of chart points).
BAND_KB = 1024
# The most any command may take (docs/performance.md).
MOST_KB = 16 * 1024


def short_number(v, width=5):
    """The summary's shortening of a number to five characters."""
    for scale, suffix in ((1, ""), (1e3, "k"), (1e6, "M"), (1e9, "G"), (1e12, "T")):
        for precision in range(12, 0, -1):
            text = "%.*g%s" % (precision, v / scale, suffix)
            if len(text) <= width and "e" not in text:
                return text
    raise AssertionError(v)


def seconds(clock):
    h, m, s = clock.split(":")
    return int(h) * 3600 + int(m) * 60 + int(s)


class BoundedMemory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="nubo-log-memory-")
        cls.logs = []
        for reports in (30000, 60000):
            path = os.path.join(cls.dir, "calls-%d.log" % reports)
            nubo_log_bench.generate(path, reports)
            cls.logs.append(path)
        # Reports of 1000 labels, each label with 91 values: 2000 series of numbers.
        cls.label_logs = []
        for size in (20_000_000, 40_000_000):
            path = os.path.join(cls.dir, "labels-%d.log" % size)
            nubo_log_bench.generate_labels(path, size)
            cls.label_logs.append(path)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def peak_kb(self, args):
        self.assertTrue(os.access(GNU_TIME, os.X_OK), "GNU time is needed (Debian package time)")
        report = os.path.join(self.dir, "peak")
        with open(os.devnull, "wb") as null:
            p = subprocess.run([GNU_TIME, "-q", "-f", "%M", "-o", report, NUBO_LOG] + args,
                               stdout=null, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(report) as f:
            return int(f.read().split()[-1])

    def test_peak_does_not_grow_with_the_log(self):
        # AddressSanitizer keeps freed blocks in quarantine and its own shadow pages, so the
        # peak of an instrumented build grows with what the program allocated in all.
        with open(NUBO_LOG, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("peak memory is not the program's own under AddressSanitizer")
        svg = os.path.join(self.dir, "chart.svg")
        db = os.path.join(self.dir, "calls.db")
        every = (["summary"], ["plot", "-o", svg], ["csv"], ["json"], ["sqlite", "-o", db])
        for logs, commands in ((self.logs, every[:2]), (self.label_logs, every)):
            for command in commands:
                with self.subTest(command[0], log=os.path.basename(logs[0])):
                    short, long = (self.peak_kb(command + [log]) for log in logs)
                    self.assertLessEqual(long, short + BAND_KB, (short, long))
                    self.assertLess(long, MOST_KB)

    def test_medians_stay_exact(self):
        log = self.logs[1]
        status, out, err = nubo_log(["json", log])
        self.assertEqual(status, 0, err)
        # Few distinct values (counted), and many (the label goes to the temporary file).
        wanted = {"Line Quality": int, "Signal to Noise": lambda v: float(v.split()[0]),
                  "Call Duration": seconds, "Characters Sent": int}
        values = {}
        for row in map(json.loads, out.splitlines()):
            for label, parse in wanted.items():
                if label in row["values"]:
                    values.setdefault((row["port"] or 0, label), []).append(
                        parse(row["values"][label]))
        for tmpdir in (None, os.path.join(self.dir, "missing")):
            # Without a usable temporary directory the numbers are kept in memory.
            status, out, err = nubo_log(["summary", log], env={"TMPDIR": tmpdir} if tmpdir else {})
            self.assertEqual((status, err), (0, ""))
            port = None
            shown = {}
            for row in out.decode("utf-8").splitlines():
                if row.startswith("Port "):
                    port = int(row.split(":")[0].split()[1])
                elif row.startswith("No footer"):
                    port = 0
                elif row[:20].strip() in wanted:
                    shown[(port, row[:20].strip())] = row[25:].split()[2]
            self.assertEqual(sorted(shown), sorted(values))
            for key, numbers in values.items():
                with self.subTest(key=key, tmpdir=tmpdir):
                    self.assertEqual(shown[key], short_number(statistics.median(numbers)))


if __name__ == "__main__":
    unittest.main()
