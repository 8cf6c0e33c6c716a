# SPDX-License-Identifier: MIT
"""nubo-log for monitoring: the metrics file read by the real promtool and served by a real
prometheus-node-exporter, written so that a scrape never sees half of it, and the check
command as a monitoring plugin."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

import harness
from harness import NUBO_LOG
from netserve import free_port
from report import footer, header, line, stamp

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


def nubo_log(args, cwd=None, stdin=subprocess.DEVNULL):
    """Runs nubo-log with TZ=UTC; returns (status, stdout text, stderr text)."""
    status, out, err = harness.nubo_log(args, cwd, stdin, env={"LANG": "C.UTF-8", "TZ": "UTC"})
    return status, out.decode("utf-8"), err


def report(seconds, port, values):
    """A report as nubo writes it (UTC times); `port` None leaves the footer out."""
    text = header(stamp(seconds))
    for label, value in values:
        text += line(label, value)
    return text + (footer(port) if port else b"")


T0 = 1767225600  # 2026-01-01T00:00:00Z
PORT1_OLD = [("Connect Rate (Tx/Rx)", "26400/24000"), ("Modulation", "V.34"),
             ("Receive Level", "-30 dBm")]
PORT1 = [("Connect Rate (Tx/Rx)", "31200/28800"), ("Modulation", 'V.34 "b" \\ c'),
         ("Line Quality", "044"), ("Line-Quality", "7"), ("Receive Level", "-19 dBm"),
         ("Round Trip Delay", "12 ms"), ("Call Duration", "00:14:07"), ("Usage", "45 %"),
         ("Rates", "1200/75"), ("Blocks Resent", "2"), ("Call Time (s)", "3 s"),
         ("Error Correction", "LAPM")]
PORT2 = [("Connect Rate (Tx/Rx)", "28800/28800"), ("Modulation", "V.32bis"),
         ("Receive Level", "-21 dBm"), ("Blocks Resent", "Not Reported"),
         ("Round Trip Delay", "1500 ms")]
# The newest report of port 1 comes first in the log; the newest of all has no footer.
FIXTURE = (report(T0 + 600, 1, PORT1) + report(T0, 1, PORT1_OLD) + report(T0 + 300, 2, PORT2) +
           report(T0 + 900, None, [("Receive Level", "-5 dBm")]))

EXPECTED = """\
# HELP nubo_report_time_seconds Time of the port's newest complete report, seconds since the epoch
# TYPE nubo_report_time_seconds gauge
nubo_report_time_seconds{port="1"} 1767226200
nubo_report_time_seconds{port="2"} 1767225900
# HELP nubo_report_info Text values of the port's newest complete report
# TYPE nubo_report_info gauge
nubo_report_info{port="1",modulation="V.34 \\"b\\" \\\\ c",error_correction="LAPM"} 1
nubo_report_info{port="2",modulation="V.32bis",error_correction=""} 1
# HELP nubo_connect_rate Connect Rate (Tx/Rx) of the port's newest complete report
# TYPE nubo_connect_rate gauge
nubo_connect_rate{port="1",direction="tx"} 31200
nubo_connect_rate{port="1",direction="rx"} 28800
nubo_connect_rate{port="2",direction="tx"} 28800
nubo_connect_rate{port="2",direction="rx"} 28800
# HELP nubo_line_quality Line Quality of the port's newest complete report
# TYPE nubo_line_quality gauge
nubo_line_quality{port="1"} 44
# HELP nubo_line_quality_2 Line-Quality of the port's newest complete report
# TYPE nubo_line_quality_2 gauge
nubo_line_quality_2{port="1"} 7
# HELP nubo_receive_level_dbm Receive Level of the port's newest complete report, in dBm
# TYPE nubo_receive_level_dbm gauge
nubo_receive_level_dbm{port="1"} -19
nubo_receive_level_dbm{port="2"} -21
# HELP nubo_round_trip_delay_seconds Round Trip Delay of the port's newest complete report, in seconds (the modem's ms)
# TYPE nubo_round_trip_delay_seconds gauge
nubo_round_trip_delay_seconds{port="1"} 0.012
nubo_round_trip_delay_seconds{port="2"} 1.5
# HELP nubo_call_duration_seconds Call Duration of the port's newest complete report, in seconds
# TYPE nubo_call_duration_seconds gauge
nubo_call_duration_seconds{port="1"} 847
# HELP nubo_usage_percent Usage of the port's newest complete report, in %
# TYPE nubo_usage_percent gauge
nubo_usage_percent{port="1"} 45
# HELP nubo_rates Rates of the port's newest complete report
# TYPE nubo_rates gauge
nubo_rates{port="1",direction="1"} 1200
nubo_rates{port="1",direction="2"} 75
# HELP nubo_blocks_resent Blocks Resent of the port's newest complete report
# TYPE nubo_blocks_resent gauge
nubo_blocks_resent{port="1"} 2
# HELP nubo_call_time_seconds Call Time (s) of the port's newest complete report, in seconds
# TYPE nubo_call_time_seconds gauge
nubo_call_time_seconds{port="1"} 3
"""


class Metrics(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nubo-prom-")
        self.log = os.path.join(self.dir, "calls.log")
        with open(self.log, "wb") as f:
            f.write(FIXTURE)
        self.metrics = os.path.join(self.dir, "textfile")
        os.mkdir(self.metrics)
        self.prom = os.path.join(self.metrics, "nubo.prom")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def read_prom(self):
        with open(self.prom, encoding="utf-8") as f:
            return f.read()

    def test_newest_complete_report_of_each_port(self):
        self.assertEqual(nubo_log(["prom", "-o", self.prom, self.log]), (0, "", ""))
        self.assertEqual(self.read_prom(), EXPECTED)
        # --port narrows it like every other command.
        status, _, _ = nubo_log(["prom", "--port", "2", "-o", self.prom, self.log])
        self.assertEqual(status, 0)
        self.assertEqual(re.findall(r'port="(\d)"', self.read_prom()), ["2"] * 6)

    def test_promtool_accepts_the_file(self):
        promtool = shutil.which("promtool")
        if not promtool:
            self.skipTest("promtool not installed (Debian package prometheus)")
        self.assertEqual(nubo_log(["prom", "-o", self.prom, self.log])[0], 0)
        with open(self.prom, "rb") as f:
            p = subprocess.run([promtool, "check", "metrics"], stdin=f, capture_output=True,
                               timeout=60)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))

    def test_the_readmes_alert_rules_load(self):
        promtool = shutil.which("promtool")
        if not promtool:
            self.skipTest("promtool not installed (Debian package prometheus)")
        with open(os.path.join(EXAMPLES, "..", "README.md"), encoding="utf-8") as f:
            readme = f.read()
        section = readme[readme.index("## Watching many lines"):]
        rules = re.search(r"```yaml\n(.*?)```", section, re.S).group(1)
        self.assertIn("nubo_receive_level_dbm", rules)
        path = os.path.join(self.dir, "rules.yml")
        with open(path, "w") as f:
            f.write(rules)
        p = subprocess.run([promtool, "check", "rules", path], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_node_exporter_serves_the_families(self):
        exporter = shutil.which("prometheus-node-exporter")
        if not exporter:
            self.skipTest("prometheus-node-exporter not installed")
        self.assertEqual(nubo_log(["prom", "-o", self.prom, self.log])[0], 0)
        port = free_port()
        proc = subprocess.Popen([exporter, "--web.listen-address=127.0.0.1:%d" % port,
                                 "--collector.disable-defaults", "--collector.textfile",
                                 "--collector.textfile.directory=" + self.metrics],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            body = None
            end = time.monotonic() + 20
            while body is None:
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port,
                                                timeout=5) as r:
                        body = r.read().decode("utf-8")
                except OSError:
                    self.assertLess(time.monotonic(), end, "node_exporter did not answer")
                    self.assertIsNone(proc.poll(), "node_exporter ended")
                    time.sleep(0.1)
        finally:
            proc.terminate()
            proc.wait(timeout=10)
        self.assertIn("node_textfile_scrape_error 0\n", body)
        served = [l for l in body.splitlines() if l.startswith("nubo_")]
        # Every sample of the file, served as written (label order aside).
        wanted = [l for l in EXPECTED.splitlines() if l.startswith("nubo_")]
        self.assertEqual(len(served), len(wanted))
        for sample in wanted:
            name = sample.split("{")[0]
            labels = sorted(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', sample))
            value = sample.rsplit(" ", 1)[1]
            self.assertTrue(any(s.split("{")[0] == name and
                                sorted(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', s)) == labels and
                                float(s.rsplit(" ", 1)[1]) == float(value) for s in served),
                            sample)
        for family in sorted({l.split("{")[0] for l in wanted}):
            self.assertIn("# TYPE %s gauge\n" % family, body)

    def test_written_whole_or_not_at_all(self):
        # A run killed while it reads leaves the earlier file exactly as it was; its
        # temporary file is beside it under a name that node_exporter does not read.
        with open(self.prom, "w") as f:
            f.write("old\n")
        os.chmod(self.prom, 0o640)
        fifo = os.path.join(self.dir, "pipe.log")
        os.mkfifo(fifo)
        for sig in (signal.SIGKILL, signal.SIGTERM):
            proc = subprocess.Popen([NUBO_LOG, "prom", "-o", self.prom, fifo],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(fifo, "wb") as w:
                w.write(FIXTURE[:len(FIXTURE) // 2])
                w.flush()
                end = time.monotonic() + 20
                while len(os.listdir(self.metrics)) < 2:
                    self.assertLess(time.monotonic(), end, "no temporary file")
                    time.sleep(0.01)
                others = [n for n in os.listdir(self.metrics) if n != "nubo.prom"]
                self.assertFalse(any(n.endswith(".prom") for n in others), others)
                proc.send_signal(sig)
                proc.wait(timeout=10)
            self.assertEqual(proc.returncode, -sig)
            self.assertEqual(self.read_prom(), "old\n")
            for name in others:
                os.unlink(os.path.join(self.metrics, name))
        # A run that goes well replaces it and keeps its mode; a new file is 0644 whatever
        # the umask, so that node_exporter, another user, can read it.
        self.assertEqual(nubo_log(["prom", "-o", self.prom, self.log])[0], 0)
        self.assertEqual(self.read_prom(), EXPECTED)
        self.assertEqual(os.stat(self.prom).st_mode & 0o7777, 0o640)
        os.unlink(self.prom)
        old_mask = os.umask(0o077)
        try:
            self.assertEqual(nubo_log(["prom", "-o", self.prom, self.log])[0], 0)
        finally:
            os.umask(old_mask)
        self.assertEqual(os.stat(self.prom).st_mode & 0o7777, 0o644)
        self.assertEqual(os.listdir(self.metrics), ["nubo.prom"])

    def test_no_complete_report_keeps_the_file(self):
        # A log just rotated holds no report yet, or only one without its footer: the
        # metrics of the last call stay as they were.
        with open(self.prom, "w") as f:
            f.write("old\n")
        empty = os.path.join(self.dir, "empty.log")
        open(empty, "wb").close()
        footless = os.path.join(self.dir, "footless.log")
        with open(footless, "wb") as f:
            f.write(report(T0, None, [("Receive Level", "-5 dBm")]))
        for log, err in ((empty, "nubo-log: %s: no report found\n" % empty),
                         (footless, "nubo-log: no complete report with a port; %s is left as "
                                    "it was\n" % self.prom)):
            self.assertEqual(nubo_log(["prom", "-o", self.prom, log]), (1, "", err))
            self.assertEqual(self.read_prom(), "old\n")
        self.assertEqual(os.listdir(self.metrics), ["nubo.prom"])


# A status line as monitoring plugins print it: state, text, then performance data, each
# 'label'=value[unit];[warn];[crit].
PLUGIN_LINE = re.compile(r"^NUBO (OK|WARNING|CRITICAL|UNKNOWN) - ([^|\n]+?)(?: \| (.*))?\n$")
PERF = re.compile(r"(?:'(?:[^']|'')+'|[^' =]+)=-?[0-9.]+(?:s|ms|us|%)?;[^; ]*;[^; ]*(?: |$)")


class Check(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nubo-check-")
        self.log = os.path.join(self.dir, "calls.log")
        now = time.time()
        with open(self.log, "wb") as f:
            f.write(report(now - 7200, 1, [("Connect Rate (Tx/Rx)", "31200/26400"),
                                           ("Receive Level", "-19 dBm"), ("Modulation", "V.34"),
                                           ("Call Duration", "00:14:07")]))
            f.write(report(now - 9000, 2, [("Connect Rate (Tx/Rx)", "28800/28800"),
                                           ("Receive Level", "-27 dBm"), ("Modulation", "V.34"),
                                           ("Call Duration", "Not Reported")]))
            # Older than the newest of port 2: it does not count.
            f.write(report(now - 90000, 2, [("Receive Level", "-40 dBm")]))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_states_and_status_lines(self):
        cases = [
            (["--label", "Receive Level", "-w", "-30:", "-c", "-35:"], 0,
             "NUBO OK - Receive Level: port 1 -19 dBm, port 2 -27 dBm | "
             "'Receive Level port 1'=-19;-30:;-35: 'Receive Level port 2'=-27;-30:;-35:"),
            (["--label", "Receive Level", "-w", "-25:", "-c", "-35:"], 1,
             "NUBO WARNING - Receive Level: port 1 -19 dBm, port 2 -27 dBm WARNING | "
             "'Receive Level port 1'=-19;-25:;-35: 'Receive Level port 2'=-27;-25:;-35:"),
            # The worst port decides.
            (["--label", "Receive Level", "-w", "-20:", "-c", "-25:"], 2,
             "NUBO CRITICAL - Receive Level: port 1 -19 dBm, port 2 -27 dBm CRITICAL | "
             "'Receive Level port 1'=-19;-20:;-25: 'Receive Level port 2'=-27;-20:;-25:"),
            (["--label", "Receive Level (dBm)", "-c", "@-20:-10"], 2,
             "NUBO CRITICAL - Receive Level (dBm): port 1 -19 dBm CRITICAL, port 2 -27 dBm | "
             "'Receive Level (dBm) port 1'=-19;;@-20:-10 'Receive Level (dBm) port 2'=-27;;@-20:-10"),
            # A pair's part as csv names it.
            (["--label", "Connect Rate (Rx)", "-w", "28000:"], 1,
             "NUBO WARNING - Connect Rate (Rx): port 1 26400 WARNING, port 2 28800 | "
             "'Connect Rate (Rx) port 1'=26400;28000:; 'Connect Rate (Rx) port 2'=28800;28000:;"),
            (["--label", "Connect Rate (Tx)", "-c", "~:30000"], 2,
             "NUBO CRITICAL - Connect Rate (Tx): port 1 31200 CRITICAL, port 2 28800 | "
             "'Connect Rate (Tx) port 1'=31200;;~:30000 'Connect Rate (Tx) port 2'=28800;;~:30000"),
            # A missing value is UNKNOWN, unless another port is worse.
            (["--label", "Call Duration", "-w", "1000"], 3,
             "NUBO UNKNOWN - Call Duration: port 1 847 s, port 2 UNKNOWN (Call Duration not "
             "reported) | 'Call Duration port 1'=847s;1000;"),
            (["--label", "Call Duration", "-w", "500"], 1,
             "NUBO WARNING - Call Duration: port 1 847 s WARNING, port 2 UNKNOWN (Call Duration "
             "not reported) | 'Call Duration port 1'=847s;500;"),
            (["--label", "Connect Rate (Tx/Rx)", "-w", "1:", "--port", "1"], 3,
             "NUBO UNKNOWN - Connect Rate (Tx/Rx): port 1 UNKNOWN (Connect Rate (Tx/Rx) is a "
             "pair: name one part, 'Connect Rate (Tx)' or 'Connect Rate (Rx)')"),
            (["--label", "Modulation", "--port", "1"], 3,
             "NUBO UNKNOWN - Modulation: port 1 UNKNOWN (Modulation is not a number)"),
            (["--label", "Speaker Volume", "--port", "2"], 3,
             "NUBO UNKNOWN - Speaker Volume: port 2 UNKNOWN (no Speaker Volume)"),
            # The newest report of all is two hours old.
            (["--max-age", "3h"], 0, None),
            (["--max-age", "90m"], 2, None),
            (["--max-age", "7300"], 0, None),
            (["--max-age", "7100s", "--label", "Receive Level", "-w", "-30:"], 2, None),
        ]
        for args, status, want in cases:
            got_status, out, err = nubo_log(["check"] + args + [self.log])
            self.assertEqual((got_status, err), (status, ""), args)
            m = PLUGIN_LINE.match(out)
            self.assertTrue(m, out)
            self.assertEqual(m.group(1), ["OK", "WARNING", "CRITICAL", "UNKNOWN"][status])
            if m.group(3):
                self.assertRegex(m.group(3), "^(?:%s)+$" % PERF.pattern)
            if want is not None:
                self.assertEqual(out, want + "\n", args)
            if "--max-age" in args:
                age = int(re.search(r"\bage=(\d+)s;;(\d+)$", out).group(1))
                self.assertTrue(7200 <= age < 7200 + 60, out)

    def test_what_cannot_be_checked_is_unknown(self):
        empty = os.path.join(self.dir, "empty.log")
        open(empty, "wb").close()
        cases = [
            ([empty], "NUBO UNKNOWN - no report selected\n"),
            ([os.path.join(self.dir, "missing.log")],
             "NUBO UNKNOWN - a log could not be read (see standard error)\n"),
            (["--since", "2999-01-01", self.log], "NUBO UNKNOWN - no report selected\n"),
            ([self.dir], "NUBO UNKNOWN - a log could not be read (see standard error)\n"),
        ]
        for logs, want in cases:
            status, out, _ = nubo_log(["check", "--label", "Receive Level"] + logs)
            self.assertEqual((status, out), (3, want), logs)
        usage = [
            ["--label", "Receive Level", "-w", "20:10"],
            ["--label", "Receive Level", "-c", "x"],
            ["--max-age", "2w"],
            ["-w", "10"],
            [],
            ["--label", "Receive Level", "--bogus"],
            ["--since", "yesterday", "--max-age", "1h"],
        ]
        for args in usage:
            status, out, _ = nubo_log(["check"] + args + [self.log])
            self.assertEqual(status, 3, args)
            self.assertRegex(out, r"^NUBO UNKNOWN - .*\(see nubo-log( check)? --help\)\n$")
        status, out, _ = nubo_log(["check", "--max-age", "1h"])
        self.assertEqual((status, out), (3, "NUBO UNKNOWN - no log given (see nubo-log --help)\n"))


class Units(unittest.TestCase):
    """The oneshot service and its timer as the package installs them."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nubo-units-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def unit(self, name):
        with open(os.path.join(EXAMPLES, "systemd", name)) as f:
            return f.read()

    def exec_start(self):
        lines = [l for l in self.unit("nubo-metrics.service").splitlines()
                 if l.startswith("ExecStart=")]
        self.assertEqual(len(lines), 1)
        return lines[0][len("ExecStart="):]

    def test_the_service_runs_as_written(self):
        # Its command line, taken word by word as systemd does (no shell), with the log and
        # the textfile directory moved here, writes the metrics file.
        command = self.exec_start()
        self.assertFalse(set(command) & set("<>|&;$`'\"\\*?"), command)
        words = command.split()
        self.assertEqual(words[0], "/usr/bin/nubo-log")
        log = os.path.join(self.dir, "nubo.log")
        with open(log, "wb") as f:
            f.write(FIXTURE)
        textfile = os.path.join(self.dir, "textfile")
        os.mkdir(textfile)
        moved = [w.replace("/var/log/nubo.log", log)
                 .replace("/var/lib/prometheus/node-exporter", textfile) for w in words[1:]]
        p = subprocess.run([NUBO_LOG] + moved, capture_output=True, timeout=60,
                           env=dict(os.environ, TZ="UTC"))
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))
        with open(os.path.join(textfile, "nubo.prom"), encoding="utf-8") as f:
            self.assertEqual(f.read(), EXPECTED)
        service = self.unit("nubo-metrics.service")
        self.assertIn("\nType=oneshot\n", service)
        self.assertIn("\nReadWritePaths=/var/lib/prometheus/node-exporter\n", service)
        self.assertIn("\nOnUnitActiveSec=15min\n", self.unit("nubo-metrics.timer"))

    def test_systemd_analyze_verify(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze not installed (Debian package systemd)")
        # The units as they are, but for the program's path: this build's nubo-log.
        with open(os.path.join(self.dir, "nubo-metrics.service"), "w") as f:
            f.write(self.unit("nubo-metrics.service").replace("/usr/bin/nubo-log",
                                                             os.path.abspath(shutil.which(NUBO_LOG))))
        with open(os.path.join(self.dir, "nubo-metrics.timer"), "w") as f:
            f.write(self.unit("nubo-metrics.timer"))
        p = subprocess.run([analyze, "verify", "--man=no",
                            os.path.join(self.dir, "nubo-metrics.service"),
                            os.path.join(self.dir, "nubo-metrics.timer")],
                           capture_output=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))


if __name__ == "__main__":
    unittest.main()
