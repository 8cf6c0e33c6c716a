# SPDX-License-Identifier: MIT
"""Behaviour that the manual page tells users about and that no other test shows on its own:
where "OK" and the high-speed rates are found, what a missing fast command sends, the order
in which the command line and the files are checked, and the time zone of the header."""

import os
import unittest

from harness import NuboTest, nubo_env, run_nubo, write_files
from report import CONFIG, footer, line, split_reports

CMD_LINK_ONLY = "[Link diag] AT&V1\r\n"


class Documented(NuboTest):
    def test_what_the_answer_is_searched_for(self):
        # (what, NUBO.CMD, modem script, status, what the modem receives, report body)
        cases = [
            ("OK at the end of a longer word ends the wait",
             None, "[AT&V1]\nModulation               V.34\nBOOK\n", 0, b"AT&V1\r",
             line("Modulation", "V.34")),
            ("33600 is not in the list of high-speed rates",
             None, "[AT&V1]\nModulation               V.34 33600\nOK\n", 0, b"AT&V1\r",
             line("Modulation", "V.34 33600")),
            ("31200 is",
             None, "[AT&V1]\nModulation               V.34 31200\nOK\n[AT&V2]\nOK\n", 0,
             b"AT&V1\rAT&V2\r", line("Modulation", "V.34 31200")),
            ("no [Fast diag] line: a carriage return alone is sent",
             CMD_LINK_ONLY, "[AT&V1]\nModulation               V.34 28800\nOK\n[]\nOK\n", 0,
             b"AT&V1\r\r", line("Modulation", "V.34 28800")),
        ]
        cfg = "Modulation\r\n"
        for what, cmd, script, status, sent, body in cases:
            with self.subTest(what):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                write_files(self.dir, **({"cmd": cmd} if cmd else {}), cfg=cfg)
                modem = self.modem("--no-echo", script=script)
                rc, stdout, _ = self.nubo(["2", "0", "0", self.log], modem)
                modem.stop()
                self.assertEqual((rc, stdout), (status, b"\n"))
                self.assertEqual(modem.received(), sent)
                reports = split_reports(self.log_bytes())
                self.assertEqual(len(reports), 1)
                self.assertEqual(reports[0][1], body + footer(2))

    def test_order_of_checks(self):
        # Every case has everything after its own fault wrong too, so that only the first
        # check that fails is seen. The device is missing unless a case gives it.
        missing = "/nonexistent/ttyS9"
        modem = self.modem()
        cases = [
            ("--help and --version are too few arguments", ["--help"], None, None, 1),
            ("", ["--version"], None, None, 1),
            ("the speed before the port", ["9", "12345", "9", "/no/dir/x.log"], missing, None, 7),
            ("the port before the interrupt", ["9", "9600", "9", "/no/dir/x.log"], missing,
             None, 96),
            ("the interrupt before the device", ["2", "9600", "9", "/no/dir/x.log"], missing,
             None, 83),
            ("the device before the files", ["2", "9600", "0", "/no/dir/x.log"], missing, None,
             86),
            ("NUBO.CMD before NUBO.CFG", ["2", "0", "0", "/no/dir/x.log"], modem.path, [], 2),
            ("NUBO.CFG before the log", ["2", "0", "0", "/no/dir/x.log"], modem.path, ["cmd"], 3),
            ("the log before the modem", ["2", "0", "0", "/no/dir/x.log"], modem.path,
             ["cmd", "cfg"], 4),
        ]
        for what, args, device, files, status in cases:
            with self.subTest(what or args[0]):
                work = os.path.join(self.dir, "case%d" % status)
                os.makedirs(work, exist_ok=True)
                if files is not None:
                    write_files(work, cmd=None if "cmd" not in files else CMD_LINK_ONLY,
                                cfg=CONFIG if "cfg" in files else None)
                rc, _, _ = run_nubo(args, cwd=work, env=nubo_env(device or missing, 2))
                self.assertEqual(rc, status)
        modem.stop()
        self.assertEqual(modem.received(), b"", "no case got as far as the modem")

    def test_tz_sets_the_time_of_the_header(self):
        write_files(self.dir, cfg="Modulation\r\n")
        modem = self.modem()
        for tz in ["UTC", "XYZ-9"]:
            rc, _, _ = run_nubo(["2", "0", "0", self.log], cwd=self.dir,
                                env=nubo_env(modem.path, 2, {"TZ": tz}))
            self.assertEqual(rc, 0)
        # split_reports reads each header as UTC: nine hours apart, less the run's length.
        first, second = [when for when, _, _ in split_reports(self.log_bytes())]
        self.assertAlmostEqual(second - first, 9 * 3600, delta=60)


if __name__ == "__main__":
    unittest.main()
