# SPDX-License-Identifier: MIT
"""nubo-log plot as its readers see it: which panels, how the lines of the ports are drawn
and broken, axes that keep every point inside, and a chart whose size follows its width
whatever the order of the log's times."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

from harness import nubo_log
from report import footer, header, line, stamp, write_log
from test_nubolog import SVG

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import nubo_log_bench  # noqa: E402  (the benchmark's generator of large logs)

START = 1767225600  # 2026-01-01T00:00:00


def an_hour_apart(calls):
    """calls: (port or 0 for no footer, [(label, value)]) -> write_log()'s reports, an hour
    apart from START."""
    return [(stamp(START + 3600 * i), port, fields) for i, (port, fields) in enumerate(calls)]


class Chart(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nubo-log-chart-")
        self.log = os.path.join(self.dir, "calls.log")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def plot(self, *args, cwd=None, log=None):
        svg = os.path.join(self.dir, "chart.svg")
        status, _, err = nubo_log(["plot", "-o", svg] + list(args) + [log or self.log],
                                  cwd=cwd or self.dir)
        self.assertEqual(status, 0, err)
        with open(svg, "rb") as f:
            data = f.read()
        return data, ET.fromstring(data)

    def panels(self, root):
        return root.findall(".//%sg[@class='panel']" % SVG)

    def test_six_panels_by_default_in_the_order_of_the_config(self):
        labels = ["Line Quality", "Receive Level", "Round Trip Delay", "Signal to Noise",
                  "Symbol Rate", "Transmit Power", "Near Echo Loss", "Far Echo Loss"]
        # The first call has no Far Echo Loss, which NUBO.CFG lists first.
        calls = [(1, [(l, "%d" % (10 + i)) for i, l in enumerate(labels) if i < 7 or c > 0] +
                  [("Modulation", "V.34")]) for c in range(3)]
        write_log(self.log, an_hour_apart(calls))
        self.assertEqual([p.get("data-label") for p in self.panels(self.plot()[1])],
                         labels[:6])
        with open(os.path.join(self.dir, "NUBO.CFG"), "w") as f:
            f.write("Far Echo Loss\r\nModulation\r\n" + "".join(l + "\r\n" for l in labels[:7]))
        self.assertEqual([p.get("data-label") for p in self.panels(self.plot()[1])],
                         ["Far Echo Loss"] + labels[:5])
        chosen = labels[::-1][:7]
        args = [a for l in chosen for a in ("--label", l)]
        self.assertEqual([p.get("data-label") for p in self.panels(self.plot(*args)[1])], chosen)

    def test_default_panels_hold_every_point_when_labels_turn_text_late(self):
        # Ten numeric labels; the chart keeps the numbers of only a few of them while it
        # reads, so labels that turn text in the last call, and a configuration that
        # prefers labels the reports list last, must still give whole panels.
        labels = ["N%02d Level" % k for k in range(1, 11)]
        cases = [  # (labels turned text in the last call, NUBO.CFG's labels, panels)
            ([], [], labels[:6]),
            (labels[:3], [], labels[3:9]),
            ([], labels[:3:-1], labels[:3:-1]),
            (labels[:5], [labels[9]], [labels[9]] + labels[5:9]),
            (labels[2:9], labels[::-1], [labels[9], labels[1], labels[0]]),
        ]
        for text, config, panels in cases:
            with self.subTest(text=text, config=config):
                calls = [(1 + c % 2, [(l, "%d dB" % (c * 10 + k)) for k, l in enumerate(labels)])
                         for c in range(12)]
                calls.append((1, [(l, "n/a" if l in text else "%d dB" % (200 + k))
                                  for k, l in enumerate(labels)]))
                write_log(self.log, an_hour_apart(calls))
                cfg = os.path.join(self.dir, "NUBO.CFG")
                if config:
                    with open(cfg, "w") as f:
                        f.write("".join(l + "\r\n" for l in config))
                elif os.path.exists(cfg):
                    os.unlink(cfg)
                drawn = self.panels(self.plot()[1])
                self.assertEqual([p.get("data-label") for p in drawn], panels)
                for panel in drawn:
                    k = labels.index(panel.get("data-label"))
                    want = sorted((str(port), str(v)) for port, fields in calls
                                  for l, v in fields if l == labels[k] and v != "n/a")
                    got = sorted((c.get("data-port"), c.get("data-value") + " dB")
                                 for c in panel.findall("%scircle" % SVG))
                    self.assertEqual(got, want, panel.get("data-label"))

    def test_lines_break_at_gaps_and_runs_of_other_ports(self):
        def q(port, value):
            return (port, [("Line Quality", value), ("Receive Level", "-20 dBm")])
        calls = ([q(1, "040"), q(1, "041"), q(1, "Not Reported"), q(1, "Not Reported"),
                  q(1, "042")]  # two calls without a number: the line goes on
                 + [q(1, "Not Reported")] * 4 + [q(1, "043")]  # four: it breaks
                 + [q(2, "030")] * 10 + [q(1, "044")]  # a run of port 2: it breaks
                 + [q(0, "050"), q(1, "045")])  # one report without a footer between
        write_log(self.log, an_hour_apart(calls))
        _, root = self.plot()
        styles = {}
        for panel in self.panels(root):
            paths = {p.get("data-port"): p for p in panel.findall("%spath" % SVG)}
            # The reports without a footer are points, never part of a line.
            self.assertEqual(sorted(paths), ["1", "2"])
            self.assertEqual([c.get("data-value") for c in panel.findall("%scircle" % SVG)
                              if c.get("data-port") == "0"],
                             ["50" if panel.get("data-label") == "Line Quality" else "-20"])
            for port, p in paths.items():
                styles.setdefault(port, set()).add((p.get("stroke"), p.get("stroke-dasharray")))
            if panel.get("data-label") == "Line Quality":
                runs = paths["1"].get("d").split("M")[1:]
                self.assertEqual([len(r.split("L")) for r in runs], [3, 1, 2])
                self.assertEqual(paths["2"].get("d").count("M"), 1)
        # Each port one colour and one dash pattern in every panel, and no two ports alike.
        self.assertEqual([len(s) for s in styles.values()], [1, 1])
        self.assertNotEqual(styles["1"], styles["2"])

    def test_a_quiet_port_among_a_busy_one_is_one_line_over_a_fortnight(self):
        # Port 1 calls twenty times a day, port 2 once; no call lacks its number.
        data = b""
        for day in range(15):
            for k in range(20):
                t = START + day * 86400 + k * 3600
                port = 2 if k == 12 else 1
                data += (header(stamp(t)) + line("Line Quality", "%03d" % (30 + (day + k) % 9))
                         + footer(port))
        with open(self.log, "wb") as f:
            f.write(data)
        _, root = self.plot()
        panel = self.panels(root)[0]
        paths = {p.get("data-port"): p.get("d") for p in panel.findall("%spath" % SVG)}
        self.assertEqual(paths["2"].count("M"), 1, paths["2"])
        self.assertEqual(paths["1"].count("M"), 1)
        # A fortnight has more than two date ticks.
        ticks = [t.text for t in panel.findall("%stext[@class='xtick']" % SVG)]
        self.assertGreaterEqual(len(ticks), 4, ticks)
        self.assertLessEqual(len(ticks), 7, ticks)

    def test_axes_keep_the_points_inside_with_round_ticks(self):
        calls = [(1 + i % 2, [("Retrains Granted", "%d" % (i % 3)),
                              ("Characters Received", "%d" % (1000 + i * 449000))])
                 for i in range(21)]
        write_log(self.log, an_hour_apart(calls))
        _, root = self.plot()
        for panel in self.panels(root):
            with self.subTest(panel.get("data-label")):
                top, bottom = float(panel.get("data-top")), float(panel.get("data-bottom"))
                ys = [float(c.get("cy")) for c in panel.findall("%scircle" % SVG)]
                self.assertEqual(len(ys), 21)
                self.assertGreater(min(ys), top + 4)
                self.assertLess(max(ys), bottom - 4)
                ticks = [t.text for t in panel.findall("%stext[@class='ytick']" % SVG)]
                self.assertGreaterEqual(len(ticks), 2)
                if panel.get("data-label") == "Retrains Granted":
                    self.assertEqual(ticks, ["0", "1", "2"])
                else:
                    self.assertTrue(all(t == "0" or t[-1] in "kM" for t in ticks), ticks)
                    self.assertTrue(any(t.endswith("M") for t in ticks), ticks)

    def test_joined_copies_draw_as_one_copy(self):
        nubo_log_bench.generate(self.log, 3000)
        joined = os.path.join(self.dir, "joined.log")
        with open(self.log, "rb") as f:
            data = f.read()
        with open(joined, "wb") as f:
            f.write(data * 4)
        one, one_root = self.plot()
        four, four_root = self.plot(log=joined)
        paths = [[p.get("d") for p in r.findall(".//%spath[@class='series']" % SVG)]
                 for r in (one_root, four_root)]
        self.assertTrue(paths[0])
        self.assertEqual(paths[0], paths[1])
        self.assertLess(abs(len(four) - len(one)), len(one) / 20)
        renderer = shutil.which("rsvg-convert")
        self.assertIsNotNone(renderer, "rsvg-convert is needed (Debian package librsvg2-bin)")
        p = subprocess.run([renderer, "-o", os.path.join(self.dir, "joined.png"),
                            os.path.join(self.dir, "chart.svg")], stderr=subprocess.PIPE,
                           timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)


if __name__ == "__main__":
    unittest.main()
