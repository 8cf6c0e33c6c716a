# SPDX-License-Identifier: MIT
"""nubo-log end to end: logs written by the real nubo read back, the chart parsed and
rendered, the command line's statuses and messages."""

import calendar
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

from harness import FAST_CMD, LINK_CMD, NUBO_LOG, NuboTest, nubo_log, write_files
import report
from report import CONFIG, footer, header, line

SVG = "{http://www.w3.org/2000/svg}"


class ReadBack(NuboTest):
    """Logs written by nubo against the simulated modem, compared with its answers."""

    def test_reports_read_back_hold_what_the_modem_answered(self):
        write_files(self.dir, cfg=CONFIG)
        fast = self.modem()
        slow = self.modem("--rate", "2400")
        for modem, port, speed in ((fast, 2, "115200"), (slow, 3, "0"), (fast, 2, "115200")):
            self.assertEqual(self.nubo([port, speed, "0", self.log], modem, port=port)[0], 0)

        status, out, err = nubo_log(["json", self.log], cwd=self.dir)
        self.assertEqual((status, err), (0, ""))
        rows = [json.loads(l) for l in out.decode("utf-8").splitlines()]
        # What the simulated modem itself answers, at its own rate and at 2400.
        def answered(command, labels, rate=None):
            values = report.modem_values(command, rate)
            return {label: values.get(label, "Not Reported") for label in labels}

        expected_fast = answered(LINK_CMD, report.LINK_LABELS)
        expected_fast.update(answered(FAST_CMD, report.FAST_LABELS))
        expected_slow = answered(LINK_CMD, report.LINK_LABELS, 2400)
        self.assertEqual([(r["port"], r["state"]) for r in rows],
                         [(2, "complete"), (3, "complete"), (2, "complete")])
        self.assertEqual([r["values"] for r in rows], [expected_fast, expected_slow, expected_fast])
        # The header times are the local times nubo wrote (TZ=UTC for its runs).
        times = [r["time"] for r in rows]
        self.assertEqual(times, sorted(times))
        stamps = [when for when, _, _ in report.split_reports(self.log_bytes())]
        self.assertEqual(times, [time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(s)) for s in stamps])

        # The CSV has the same values, the labels in the order of NUBO.CFG. --port picks the
        # rows, not the columns: the low-speed call of port 3 has no fast-diagnostics
        # labels, and their columns are there, empty.
        # With --text the cells are the modem's text (a leading minus marked for spreadsheets).
        status, out, _ = nubo_log(["csv", "--text", "--port", "3", self.log], cwd=self.dir)
        self.assertEqual(status, 0)
        head, row, end = out.decode("utf-8").split("\r\n")
        self.assertEqual(head.split(","), ["time", "port", "state"] + list(expected_fast))
        self.assertEqual(row.split(",")[1:], ["3", "complete"] +
                         ["'" + v if v.startswith("-") else v for v in expected_slow.values()] +
                         [""] * len(report.FAST_LABELS))
        self.assertEqual(end, "")

    def test_hostile_answer_and_a_long_label(self):
        script = ("[AT&V1] raw\n"
                  "\\r\\nLine Quality  037\\r\\nReceive Level  -23 dBm\\r\\n"
                  "Negotiated Compression Ratio 3.1:1\\r\\n"
                  "Modem Name  \\x1b[2JEvil\\x07\\x9b\\r\\nOK\\r\\n\n")
        cfg = "Line Quality\r\nReceive Level\r\nNegotiated Compression Ratio\r\nModem Name\r\n"
        write_files(self.dir, cfg=cfg)
        modem = self.modem(script=script)
        self.assertEqual(self.nubo([2, "0", "0", self.log], modem)[0], 0)
        modem.stop()
        self.assertEqual(modem.received(), b"AT&V1\r")

        # With NUBO.CFG in the current directory the long label is split exactly.
        status, out, err = nubo_log(["json", self.log], cwd=self.dir)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, b'{"time":"%s","port":2,"state":"complete","values":{'
                         b'"Line Quality":"037","Receive Level":"-23 dBm",'
                         b'"Negotiated Compression Ratio":"3.1:1",'
                         b'"Modem Name":"\\u001b[2JEvil\\u0007\xc2\xa2"},'
                         b'"numbers":{"Line Quality":37,"Receive Level":-23},'
                         b'"units":{"Receive Level":"dBm"}}\n'
                         % json.loads(out)["time"].encode())

        # Elsewhere, without a configuration: the 25-column rule, and one note about it.
        elsewhere = os.path.join(self.dir, "elsewhere")
        os.mkdir(elsewhere)
        status, out, err = nubo_log(["csv", self.log], cwd=elsewhere)
        self.assertEqual(status, 0)
        self.assertEqual(len(err.splitlines()), 1)
        self.assertIn("--config", err)
        self.assertIn("Negotiated Compression Ra,", out.decode())
        self.assertIn(",tio3.1:1,", out.decode())
        self.assertNotIn(b"\x1b", out)
        self.assertNotIn(b"\x07", out)

        # The summary never hands the terminal an escape sequence, in either locale.
        for lang in ("C.UTF-8", "C"):
            status, out, _ = nubo_log([self.log], cwd=self.dir, env={"LANG": lang, "LC_ALL": lang})
            self.assertEqual(status, 0)
            self.assertNotIn(b"\x1b", out)
            self.assertNotIn(b"\x07", out)
            self.assertNotIn(b"\xc2\x9b", out)
            if lang == "C":
                self.assertTrue(all(b < 0x80 for b in out), out)
            self.assertTrue(all(len(l) <= 80 for l in out.decode("utf-8").splitlines()))


def make_log(path):
    """Five calls on port 1, three on port 2, one without a footer, some values missing."""
    calls = [
        ("Mon Dec 21 09:00:00 2026", 1, "044", "-19 dBm", "12 ms"),
        ("Mon Dec 21 12:30:00 2026", 2, "040", "-22 dBm", "Not Reported"),
        ("Tue Dec 22 08:15:00 2026", 1, "Not Reported", "-20 dBm", "14 ms"),
        ("Tue Dec 22 18:45:00 2026", 1, "039", "No data returned", "11 ms"),
        ("Wed Dec 23 07:00:00 2026", 2, "036", "-25 dBm", "30 ms"),
        ("Wed Dec 23 20:10:00 2026", 1, "041", "-18 dBm", "12 ms"),
        ("Thu Dec 24 06:00:00 2026", 0, "033", "-27 dBm", "40 ms"),
        ("Thu Dec 24 10:00:00 2026", 2, "038", "-24 dBm", "22 ms"),
        ("Fri Dec 25 11:11:11 2026", 1, "045", "-17 dBm", "13 ms"),
    ]
    data = b"stray text before the first report\r\n"
    for stamp, port, quality, level, delay in calls:
        data += header(stamp) + line("Line Quality", quality) + line("Receive Level", level)
        data += line("Round Trip Delay", delay) + line("Modulation", "V.34")
        if port:
            data += footer(port)
    with open(path, "wb") as f:
        f.write(data)
    return calls


class Chart(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nubo-log-e2e-")
        self.log = os.path.join(self.dir, "calls.log")
        self.calls = make_log(self.log)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def plot(self, *args):
        svg = os.path.join(self.dir, "chart.svg")
        status, _, err = nubo_log(["plot", "-o", svg] + list(args) + [self.log], cwd=self.dir)
        self.assertEqual(status, 0, err)
        return svg, ET.parse(svg).getroot()

    def test_points_per_panel_and_axis_ranges(self):
        _, root = self.plot()
        panels = root.findall(".//%sg[@class='panel']" % SVG)
        # Every numeric label of the log, in the order first seen; Modulation has no numbers.
        self.assertEqual([p.get("data-label") for p in panels],
                         ["Line Quality", "Receive Level", "Round Trip Delay"])
        self.assertEqual([p.get("data-unit") for p in panels], ["", "dBm", "ms"])
        times = [calendar.timegm(time.strptime(c[0], "%a %b %d %H:%M:%S %Y")) for c in self.calls]
        for column, panel in zip((2, 3, 4), panels):
            with self.subTest(panel.get("data-label")):
                having = [(c[1], t, float(c[column].split()[0])) for c, t in zip(self.calls, times)
                          if c[column][0] in "-0123456789"]
                points = panel.findall("%scircle" % SVG)
                self.assertEqual(len(points), len(having))
                self.assertEqual(sorted((int(p.get("data-port")), float(p.get("data-value")))
                                        for p in points),
                                 sorted((port, v) for port, _, v in having))
                ymin, ymax = float(panel.get("data-ymin")), float(panel.get("data-ymax"))
                values = [v for _, _, v in having]
                self.assertLessEqual(ymin, min(values))
                self.assertGreaterEqual(ymax, max(values))
                self.assertLess(ymax - ymin, 3 * (max(values) - min(values)))
                # The time axis spans exactly the calls drawn, shared by every panel.
                self.assertEqual(int(panel.get("data-tmin")), min(times))
                self.assertEqual(int(panel.get("data-tmax")), max(times))
                top, bottom = float(panel.get("data-top")), float(panel.get("data-bottom"))
                left, right = float(panel.get("data-left")), float(panel.get("data-right"))
                for p in points:
                    self.assertTrue(top <= float(p.get("cy")) <= bottom)
                    self.assertTrue(left <= float(p.get("cx")) <= right)
                # One line per port; the reports without a footer are points only.
                paths = {int(p.get("data-port")): p.get("d") for p in
                         panel.findall("%spath[@class='series']" % SVG)}
                self.assertEqual(sorted(paths), sorted({port for port, _, _ in having if port}))
        legend = [t.text for t in root.findall(".//%stext[@class='legend-entry']" % SVG)]
        self.assertEqual(legend, ["Port 1", "Port 2", "No footer (port unknown)"])
        ticks = [t.text for t in panels[0].findall("%stext[@class='xtick']" % SVG)]
        self.assertEqual(ticks, ["2026-12-22", "2026-12-23", "2026-12-24", "2026-12-25"])

    def test_chosen_labels_and_filters(self):
        _, root = self.plot("--label", "Receive Level", "--port", "2")
        panels = root.findall(".//%sg[@class='panel']" % SVG)
        self.assertEqual([p.get("data-label") for p in panels], ["Receive Level"])
        self.assertEqual(len(panels[0].findall("%scircle" % SVG)), 3)
        # A run that draws nothing leaves the chart of an earlier run as it was, and no
        # temporary file beside it.
        svg = os.path.join(self.dir, "chart.svg")
        with open(svg, "rb") as f:
            earlier = f.read()
        before = sorted(os.listdir(self.dir))
        status, _, err = nubo_log(["plot", "-o", svg, "--label", "Modulation", self.log])
        self.assertEqual(status, 1)
        self.assertIn("Modulation", err)
        with open(svg, "rb") as f:
            self.assertEqual(f.read(), earlier)
        self.assertEqual(sorted(os.listdir(self.dir)), before)
        status, _, _ = nubo_log(["plot", "-o", os.path.join(self.dir, "new.svg"), "--label",
                                 "Modulation", self.log])
        self.assertEqual(status, 1)
        self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_long_series_drawn_at_pixel_resolution(self):
        # 20000 calls, 100 without a number in the middle (a gap of a few pixels); the
        # extremes sit between others.
        values = [40 + (i * 7919) % 11 for i in range(20000)]
        values[1234], values[13210] = 5, 95
        values[10000:10100] = [None] * 100
        data = []
        for i, v in enumerate(values):
            stamp = time.strftime("%a %b %d %H:%M:%S %Y", time.gmtime(1767225600 + 600 * i))
            data.append(header(stamp) + line("Line Quality", "Not Reported" if v is None else
                                             "%03d" % v) + footer(1))
        with open(self.log, "wb") as f:
            f.write(b"".join(data))
        _, root = self.plot()
        panel = root.find(".//%sg[@class='panel']" % SVG)
        self.assertEqual(panel.findall("%scircle" % SVG), [])
        series = panel.find("%spath[@class='series']" % SVG)
        self.assertEqual(series.get("data-points"), "19900")
        d = series.get("d")
        self.assertEqual(d.count("M"), 2)
        coords = [tuple(map(float, c.strip().split())) for c in d.replace("M", "L").split("L")
                  if c.strip()]
        width = float(panel.get("data-right")) - float(panel.get("data-left"))
        # At most four points per time bucket, each under a pixel wide.
        self.assertLess(len(coords), 4 * 2 * width)
        self.assertGreater(len(coords), width)
        ys = [y for _, y in coords]
        ymin, ymax = float(panel.get("data-ymin")), float(panel.get("data-ymax"))
        top, bottom = float(panel.get("data-top")), float(panel.get("data-bottom"))
        y_of = lambda v: bottom - (v - ymin) / (ymax - ymin) * (bottom - top)
        self.assertAlmostEqual(min(ys), y_of(95), delta=0.06)
        self.assertAlmostEqual(max(ys), y_of(5), delta=0.06)
        xs = [x for x, _ in coords]
        self.assertEqual(xs, sorted(xs))

    def test_renders_with_a_real_renderer(self):
        svg, _ = self.plot()
        renderer = shutil.which("rsvg-convert")
        self.assertIsNotNone(renderer, "rsvg-convert is needed (Debian package librsvg2-bin)")
        png = os.path.join(self.dir, "chart.png")
        p = subprocess.run([renderer, "-o", png, svg], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nubo-log-e2e-")
        self.log = os.path.join(self.dir, "calls.log")
        make_log(self.log)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_help_and_version(self):
        for args in (["--help"], ["csv", "--help"], ["--version"]):
            status, out, err = nubo_log(args)
            self.assertEqual((status, err), (0, ""), args)
            self.assertTrue(out)
        self.assertEqual(nubo_log(["--version"])[1], b"nubo-log 2.1\n")

    def test_usage_errors_give_status_2_and_one_line(self):
        cases = [
            ["--bogus", self.log],
            ["--port", "x", self.log],
            ["--port", "0", self.log],
            ["--last", "0", self.log],
            ["--since", "yesterday", self.log],
            ["--until", "2026-02-30", self.log],
            ["--since", "", self.log],
            ["--until", "", self.log],
            ["plot", self.log],  # no -o
            ["csv", "-o", "x.svg", self.log],  # -o is for plot only
            [],
        ]
        for args in cases:
            with self.subTest(args):
                status, out, err = nubo_log(args, cwd=self.dir)
                self.assertEqual(status, 2)
                self.assertEqual(out, b"")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("nubo-log: "), err)
                self.assertLess(len(err), 100, "a line a user reads at a glance")

    def test_inputs_that_give_no_report(self):
        binary = os.path.join(self.dir, "binary")
        with open(binary, "wb") as f:
            f.write(bytes(range(256)) * 4000 + b"\n" * 50 + b"x" * 200000)
        empty = os.path.join(self.dir, "empty")
        open(empty, "wb").close()
        for path in (binary, empty):
            with self.subTest(path):
                status, out, err = nubo_log(["csv", path])
                self.assertEqual(status, 1)
                self.assertEqual(out, b"time,port,state\r\n")
                self.assertIn("%s: no report found" % path, err)
                self.assertLessEqual(len(err.splitlines()), 7)
        status, _, err = nubo_log([os.path.join(self.dir, "missing"), self.log])
        self.assertEqual(status, 3)
        self.assertIn("missing: cannot open", err)
        status, _, err = nubo_log([self.dir])
        self.assertEqual(status, 3)
        self.assertIn("Is a directory", err)
        status, _, err = nubo_log(["--config", os.path.join(self.dir, "none.cfg"), self.log])
        self.assertEqual(status, 3)

    def test_closed_standard_input_is_a_read_error(self):
        # With --last, the temporary copy of the input must not be taken for the closed input,
        # nor the file that plot or sqlite writes, which is opened before the input.
        chart = os.path.join(self.dir, "closed.svg")
        db = os.path.join(self.dir, "closed.db")
        for args in (["--last", "1", "-"], ["csv", "-"], ["json", "--last", "2", "-"],
                     ["plot", "-o", chart, "-"], ["sqlite", "-o", db, "-"]):
            with self.subTest(args):
                p = subprocess.run([NUBO_LOG] + args, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=60,
                                   preexec_fn=lambda: os.close(0))
                err = p.stderr.decode()
                self.assertEqual(p.returncode, 3, err)
                self.assertIn("nubo-log: standard input: cannot read: Bad file descriptor", err)
                self.assertNotIn("no report found", err)
                self.assertFalse(os.path.exists(chart) or os.path.exists(db))

    def test_skipped_text_is_named_by_file_and_line(self):
        status, _, err = nubo_log(["json", self.log])
        self.assertEqual(status, 0)
        self.assertEqual(err, "nubo-log: %s:1: text between reports\n" % self.log)

    def test_output_that_cannot_be_written(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        with open("/dev/full", "wb") as full:
            p = subprocess.run([NUBO_LOG, "csv", self.log], stdout=full, stderr=subprocess.PIPE,
                               timeout=60)
        self.assertEqual(p.returncode, 4)
        self.assertIn(b"No space left", p.stderr)
        # The rows of csv wait in a temporary file.
        status, out, err = nubo_log(["csv", self.log],
                                    env={"TMPDIR": os.path.join(self.dir, "missing")})
        self.assertEqual(status, 4)
        self.assertIn("cannot make a temporary file", err)

    def test_standard_input_twice_over_and_filters(self):
        # --last reads the input twice; a pipe is copied aside for that.
        with open(self.log, "rb") as f:
            data = f.read()
        p = subprocess.run([NUBO_LOG, "csv", "--last", "2", "--port", "1", "-"], input=data,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        rows = p.stdout.decode().split("\r\n")
        self.assertEqual(rows[0], "time,port,state,Line Quality,Receive Level (dBm),"
                                  "Round Trip Delay (ms),Modulation")
        self.assertEqual(rows[1:], ["2026-12-23T20:10:00,1,complete,41,-18,12,V.34",
                                    "2026-12-25T11:11:11,1,complete,45,-17,13,V.34", ""])
        status, out, _ = nubo_log(["json", "--since", "2026-12-23", "--until", "2026-12-24",
                                   self.log])
        self.assertEqual(status, 0)
        self.assertEqual([json.loads(l)["time"] for l in out.decode().splitlines()],
                         ["2026-12-23T07:00:00", "2026-12-23T20:10:00", "2026-12-24T06:00:00",
                          "2026-12-24T10:00:00"])


if __name__ == "__main__":
    unittest.main()
