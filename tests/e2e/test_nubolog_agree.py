# SPDX-License-Identifier: MIT
"""summary and plot read the values as csv types them: a pair gives both of its numbers, a
text column is never read as numbers, and "last" and the sparkline follow the reports'
times whatever the order of the logs on the command line."""

import csv
import io
import math
import os
import shutil
import statistics
import tempfile
import unittest
import xml.etree.ElementTree as ET

from harness import nubo_log
from report import write_log
from test_nubolog import SVG
from test_nubolog_memory import short_number

OLD = [  # (stamp, port, connect rate, characters sent, chip, line quality, termination)
    ("Tue Dec 01 09:00:00 2026", 1, "33600/2400", "12,345", "0x1F", "044", "Local hangup"),
    ("Wed Dec 02 09:00:00 2026", 2, "31200/2400", "9,876", "0x20", "040", "Remote hangup"),
    ("Thu Dec 03 09:00:00 2026", 1, "28800/1200", "100", "1.2.3", "031", "Remote hangup"),
]
NEW = [
    ("Thu Dec 10 09:00:00 2026", 1, "26400/1200", "12,001", "0x1F", "038", "Local hangup"),
    ("Fri Dec 11 09:00:00 2026", 1, "24000/600", "7", "0x1F", "Not Reported", "Local hangup"),
    ("Sat Dec 12 09:00:00 2026", 1, "21600/300", "12,345", "0x1F", "037", "Lost carrier"),
]
LABELS = ["Connect Rate (Tx/Rx)", "Characters Sent", "Chip", "Line Quality",
          "Termination Reason"]
NUMERIC = ["Connect Rate (Tx)", "Connect Rate (Rx)", "Line Quality"]
BLOCKS = "▁▂▃▄▅▆▇█"


def write(path, calls):
    # A label given twice in a report keeps its first value: the second one, a word, makes
    # no label text.
    write_log(path, [(c[0], c[1], list(zip(LABELS, c[2:])) + [("Line Quality", "bad")])
                     for c in calls])


class Agree(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nubo-log-agree-")
        write(os.path.join(self.dir, "calls.log.1"), OLD)
        write(os.path.join(self.dir, "calls.log"), NEW)
        # The newest file first, as a shell's calls.log* gives them.
        self.logs = ["calls.log", "calls.log.1"]
        status, out, _ = nubo_log(["csv", "calls.log.1", "calls.log"], cwd=self.dir)
        self.assertEqual(status, 0)
        self.table = list(csv.DictReader(io.StringIO(out.decode(), newline="")))
        self.assertEqual([r["time"] for r in self.table], sorted(r["time"] for r in self.table))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def numbers(self, port, column):
        return [float(r[column]) for r in self.table if r["port"] == str(port) and r[column]]

    def test_summary_rows_are_the_csv_columns(self):
        status, out, err = nubo_log(self.logs, cwd=self.dir)
        self.assertEqual((status, err), (0, ""))
        text = out.decode()
        # The order of the files makes no difference.
        self.assertEqual(nubo_log(self.logs[::-1], cwd=self.dir)[1].decode(), text)
        port1 = text.split("\nPort 1:")[1].split("\nPort 2:")[0]
        rows = {l[:20].rstrip(): l[26:].split() for l in port1.splitlines()[1:] if len(l) > 26}
        self.assertNotIn("Characters Sent", rows)
        self.assertNotIn("Chip", rows)
        for column in NUMERIC:
            with self.subTest(column):
                values = self.numbers(1, column)
                lo, hi = min(values), max(values)
                spark = "".join(BLOCKS[int(math.floor((v - lo) / (hi - lo) * 7 + 0.5))]
                                for v in values)
                if column == "Line Quality":  # the call that gave no number is a blank
                    spark = spark[:3] + " " + spark[3:]
                expected = [str(len(values))] + [short_number(v) for v in
                                                 (lo, statistics.median(values), hi, values[-1])]
                self.assertEqual(rows[column], expected + spark.split(" "))
        # Text columns show their latest value, by time.
        self.assertIn("Characters Sent: 12,345", port1)
        self.assertIn("Chip: 0x1F", port1)
        self.assertIn("Termination Reason: Lost carrier", port1)

    def test_chart_panels_are_the_csv_columns(self):
        svg = os.path.join(self.dir, "chart.svg")
        status, _, err = nubo_log(["plot", "-o", svg] + self.logs, cwd=self.dir)
        self.assertEqual((status, err), (0, ""))
        panels = ET.parse(svg).getroot().findall(".//%sg[@class='panel']" % SVG)
        self.assertEqual([p.get("data-label") for p in panels], NUMERIC)
        for column, panel in zip(NUMERIC, panels):
            with self.subTest(column):
                drawn = sorted((int(c.get("data-port")), float(c.get("data-value")))
                               for c in panel.findall("%scircle" % SVG))
                self.assertEqual(drawn, sorted((int(r["port"]), float(r[column]))
                                               for r in self.table if r[column]))
        # A pair asked for draws both numbers; text labels have none to draw.
        args = ["plot", "-o", svg, "--label", "Connect Rate (Tx/Rx)", "--label", "Chip"]
        status, _, err = nubo_log(args + self.logs, cwd=self.dir)
        self.assertEqual((status, err), (0, 'nubo-log: label "Chip" has no numbers in the '
                                            'selected reports\n'))
        panels = ET.parse(svg).getroot().findall(".//%sg[@class='panel']" % SVG)
        self.assertEqual([p.get("data-label") for p in panels], NUMERIC[:2])
        status, _, err = nubo_log(["plot", "-o", svg, "--label", "Characters Sent"] + self.logs,
                                  cwd=self.dir)
        self.assertEqual(status, 1, err)


if __name__ == "__main__":
    unittest.main()
