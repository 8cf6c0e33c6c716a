# SPDX-License-Identifier: MIT
"""Log mode end to end: exact log bytes and the exact bytes the modem received."""

import os
import signal
import subprocess
import time
import unittest

from harness import CANNOT_WRITE, NO_CFG, NO_CMD, NO_LOG, NuboTest, nubo_env, write_files
import report
from report import CONFIG, footer, line


def link_line(label):
    return report.modem_line(report.LINK_CMD, label)


def fast_line(label):
    return report.modem_line(report.FAST_CMD, label)


class LogMode(NuboTest):
    def one_report(self, port=2):
        reports = report.split_reports(self.log_bytes())
        self.assertEqual(len(reports), 1)
        self.assertEqual(reports[0][2], 0, "the report starts the (new) log")
        return reports[0][1]

    def test_low_speed_connection(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--rate", "2400")
        rc, stdout, _ = self.nubo(["2", "0", "0", self.log], modem)
        self.assertEqual((rc, stdout), (0, b"\n"))
        self.assertEqual(self.one_report(), report.link_lines(2400) + footer(2))
        modem.stop()
        self.assertEqual(modem.received(), b"AT&V1\r")

    def test_high_speed_connection(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem()
        rc, stdout, _ = self.nubo(["2", "115200", "0", self.log], modem)
        self.assertEqual((rc, stdout), (0, b"\n"))
        body = self.one_report()
        self.assertEqual(body, report.link_lines(28800) + report.fast_lines() + footer(2))
        self.assertEqual(len(line("Modulation", "V.34")), 74 + 2)
        modem.stop()
        self.assertEqual(modem.received(), b"AT&V1\rAT&V2\r")

    def test_two_runs_append_two_reports(self):
        write_files(self.dir, cfg=CONFIG)
        with open(self.log, "wb") as f:
            f.write(b"older content\r\n")
        modem = self.modem("--rate", "2400")
        for _ in range(2):
            self.assertEqual(self.nubo(["2", "0", "0", self.log], modem)[0], 0)
        log = self.log_bytes()
        self.assertTrue(log.startswith(b"older content\r\n\r\n \xda"))
        reports = report.split_reports(log)
        self.assertEqual([r[1] for r in reports], [report.link_lines(2400) + footer(2)] * 2)

    def test_immediate_answers_are_never_lost_to_the_flush(self):
        # A software modem answers within microseconds of the carriage return.
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--delay", "0", "--rate", "2400")
        for i in range(12):
            rc, stdout, _ = self.nubo(["2", "0", "0", self.log], modem)
            self.assertEqual((rc, stdout), (0, b"\n"), "run %d" % i)
        reports = report.split_reports(self.log_bytes())
        self.assertEqual(len(reports), 12)
        for _, body, _ in reports:
            self.assertEqual(body, report.link_lines(2400) + footer(2))

    def test_concurrent_runs_on_one_log_never_mix(self):
        write_files(self.dir, cfg=CONFIG)
        modems = [self.modem("--delay", "0"), self.modem("--delay", "0")]
        procs = [subprocess.Popen(["%s" % os.environ.get("NUBO_BIN", "nubo"), str(port), "0", "0",
                                   self.log], cwd=self.dir, env=nubo_env(m.path, port),
                                  stdout=subprocess.DEVNULL)
                 for port, m in zip((1, 3), modems)]
        self.assertEqual([p.wait(timeout=60) for p in procs], [0, 0])
        bodies = sorted(r[1] for r in report.split_reports(self.log_bytes()))
        fast = report.link_lines(28800) + report.fast_lines()
        self.assertEqual(bodies, [fast + footer(1), fast + footer(3)])

    def test_failures_before_the_exchange(self):
        cases = [
            # (what, NUBO.CMD, NUBO.CFG, log path, status, stdout, log created)
            ("no command file", None, CONFIG, self.log, 2, NO_CMD, False),
            ("no configuration file", "[Link diag] AT&V1\n", None, self.log, 3, NO_CFG, False),
            ("log cannot be opened", "[Link diag] AT&V1\n", CONFIG, self.dir, 4, NO_LOG, False),
        ]
        modem = self.modem()
        for what, cmd, cfg, log, status, out, created in cases:
            with self.subTest(what):
                for name in ("NUBO.CMD", "NUBO.CFG"):
                    if os.path.exists(os.path.join(self.dir, name)):
                        os.remove(os.path.join(self.dir, name))
                write_files(self.dir, cmd=cmd, cfg=cfg)
                rc, stdout, _ = self.nubo(["2", "0", "0", log], modem)
                self.assertEqual((rc, stdout), (status, out))
                self.assertEqual(os.path.exists(self.log), created)
        modem.stop()
        self.assertEqual(modem.received(), b"", "nothing is sent before the files are open")

    def test_log_that_cannot_be_written(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--rate", "2400")
        rc, stdout, _ = self.nubo(["2", "0", "0", "/dev/full"], modem)
        self.assertEqual((rc, stdout), (4, CANNOT_WRITE))
        # A log that cannot be synced by its nature is no failure.
        rc, stdout, _ = self.nubo(["2", "0", "0", "/dev/null"], modem)
        self.assertEqual((rc, stdout), (0, b"\n"))

    def test_fast_section_variants(self):
        cases = [
            # (what, NUBO.CFG, rate option, expected body, fast command sent)
            ("[VFast] first, low speed", "[VFast]\r\nSymbol Rate\r\n", "2400",
             footer(2), False),
            ("[VFast] first, high speed", "[VFast]\r\nSymbol Rate\r\n", "28800",
             fast_line("Symbol Rate") + footer(2), True),
            ("no [VFast], high speed", "Modulation\r\n", "26400",
             link_line("Modulation") + footer(2), True),
            ("second [VFast] is a label", "Modulation\n[VFast]\nShaping\n[VFast]\n", "31200",
             link_line("Modulation") + fast_line("Shaping") + line("[VFast]", "Not Reported")
             + footer(2), True),
            ("rate inside a longer number", "Modulation\n[VFast]\nShaping\n", "128800",
             link_line("Modulation") + fast_line("Shaping") + footer(2), True),
            # The line is a C string: behind a zero byte "[VFast]" is not on it.
            ("zero byte in front of [VFast]", "Modulation\n\0[VFast]\nLine Quality\n", "2400",
             link_line("Modulation") + link_line("Line Quality") + footer(2), False),
        ]
        for what, cfg, rate, body, fast in cases:
            with self.subTest(what):
                if os.path.exists(self.log):
                    os.remove(self.log)
                write_files(self.dir, cfg=cfg)
                modem = self.modem("--rate", rate, "--delay", "20")
                rc, _, _ = self.nubo(["2", "0", "0", self.log], modem)
                self.assertEqual(rc, 0)
                self.assertEqual(self.one_report(), body)
                modem.stop()
                self.assertEqual(modem.received(), b"AT&V1\rAT&V2\r" if fast else b"AT&V1\r")

    def test_fast_command_echo_stands_in_front_of_its_answer(self):
        # "AT&" occurs only in the echo: its value is what follows the stepped-over "V".
        write_files(self.dir, cfg="Modulation\r\n[VFast]\r\nAT&\r\nSymbol Rate\r\n")
        modem = self.modem()
        self.assertEqual(self.nubo(["2", "0", "0", self.log], modem)[0], 0)
        self.assertEqual(self.one_report(), link_line("Modulation") + line("AT&", "2") +
                         fast_line("Symbol Rate") + footer(2))

    def test_answer_longer_than_the_buffer_wraps_over_its_start(self):
        filler = ["Filler %02d %s" % (i, "." * 40) for i in range(30)]
        body = ["First Label    early"] + filler + ["Last Label     late", "OK"]
        answer = "\r\n" + "\r\n".join(body) + "\r\n"
        self.assertGreater(len(answer), 1024 + 100)
        script = "[AT&V1]\n" + "\n".join(body) + "\n"
        write_files(self.dir, cfg="First Label\r\nLast Label\r\nFiller 29\r\n")
        modem = self.modem("--no-echo", script=script)
        rc, _, _ = self.nubo(["2", "0", "0", self.log], modem)
        self.assertEqual(rc, 0)
        self.assertEqual(self.one_report(),
                         line("First Label", "Not Reported") + line("Last Label", "late") +
                         line("Filler 29", "........................................") +
                         footer(2))

    def test_empty_command_sends_a_bare_carriage_return(self):
        write_files(self.dir, cmd="no tags here\r\n[Link diag]\r\n", cfg="Result\r\n")
        modem = self.modem(script="[]\nResult  fine\nOK\n")
        rc, _, _ = self.nubo(["2", "0", "0", self.log], modem)
        self.assertEqual(rc, 0)
        self.assertEqual(self.one_report(), line("Result", "fine") + footer(2))
        modem.stop()
        self.assertEqual(modem.received(), b"\r")

    def test_header_time_is_taken_after_the_link_answer(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--rate", "2400", "--delay", "2500")
        start = time.time()
        self.assertEqual(self.nubo(["2", "0", "0", self.log], modem)[0], 0)
        when = report.split_reports(self.log_bytes())[0][0]
        self.assertGreaterEqual(when, int(start) + 3)

    def test_signal_during_the_wait(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--silent", "AT&V1")
        before = modem.settings()
        proc = subprocess.Popen([os.environ.get("NUBO_BIN", "nubo"), "2", "4800", "0", self.log],
                                cwd=self.dir, env=nubo_env(modem.path, 2),
                                stdout=subprocess.PIPE)
        time.sleep(1.5)
        proc.send_signal(signal.SIGTERM)
        stdout, _ = proc.communicate(timeout=10)
        self.assertEqual((proc.returncode, stdout), (143, b"NUBO: Error 143\n\n"))
        self.assertEqual(self.log_bytes(), b"")
        self.assertEqual(modem.settings(), before)


if __name__ == "__main__":
    unittest.main()
