# SPDX-License-Identifier: MIT
"""Command line and port set-up: exact screen output and exit status for each case."""

import fcntl
import os
import termios
import unittest

from harness import BANNER, NO_CMD, NuboTest, Pty, nubo_env, run_nubo

BANNER_USAGE = (b"\nNUBO V2.1   September 12, 1994\n"
                b"Command line error:\n"
                b"Use NUBO <port> <speed> <IRQ> <TERM -or- Log file path>\n\n")


class StartUp(NuboTest):
    def setUp(self):
        super().setUp()
        # A bare pseudo-terminal is enough here: nothing is ever answered.
        self.port = Pty(raw=True)
        self.slave = self.port.slave
        self.device = self.port.path

    def tearDown(self):
        self.port.close()
        super().tearDown()

    def run_case(self, args, port=2):
        return run_nubo(args, cwd=self.dir, env=nubo_env(self.device, port), timeout=20)

    def test_command_lines(self):
        cases = [
            # (arguments, device variable's port, status, exact stdout)
            ([], 2, 1, BANNER_USAGE),
            (["2", "0", "0"], 2, 1, BANNER_USAGE),
            (["2", "2400 ", "0", "x.log"], 2, 7,
             b"NUBO: invalid fixed speed parameter (2400 ).\nNUBO: Error 7\n\n"),
            (["2", "2400bps", "0", "x.log"], 2, 7,
             b"NUBO: invalid fixed speed parameter (2400bps).\nNUBO: Error 7\n\n"),
            (["9", "fast", "0", "x.log"], 2, 7,
             b"NUBO: invalid fixed speed parameter (fast).\nNUBO: Error 7\n\n"),
            (["0", "0", "0", "x.log"], 2, 96,
             b"NUBO: Error 96\nNUBO: No response from com port 0\n\n"),
            (["5", "9600", "0", "x.log"], 2, 96,
             b"NUBO: Error 96\nNUBO: No response from com port 5\n\n"),
            (["com2", "0", "0", "x.log"], 2, 96,
             b"NUBO: Error 96\nNUBO: No response from com port 0\n\n"),
            (["2", "0", "8", "x.log"], 2, 83,
             b"NUBO: Error 83\nNUBO: Invalid interrupt number, IRQ 8\n"),
            (["2", "0", "-1", "x.log"], 2, 83,
             b"NUBO: Error 83\nNUBO: Invalid interrupt number, IRQ -1\n"),
            (["2", "0", "65544", "x.log"], 2, 83,
             b"NUBO: Error 83\nNUBO: Invalid interrupt number, IRQ 8\n"),
            # Numbers read as atol reads them, reduced to 16 bits.
            (["65538", "0", "0", "x.log"], 2, 2, NO_CMD),
            ([" +2xyz", "0", "3", "x.log"], 2, 2, NO_CMD),
            (["2", "0", "irq", "x.log"], 2, 2, NO_CMD),
            (["2", "115200", "7", "x.log", "extra", "args"], 2, 2, NO_CMD),
            # A log path that begins with the word is still a log path.
            (["2", "0", "0", "TERM.LOG"], 2, 2, NO_CMD),
        ]
        for args, port, status, out in cases:
            with self.subTest(args=args):
                rc, stdout, _ = self.run_case(args, port)
                self.assertEqual(stdout, out)
                self.assertEqual(rc, status)

    def test_usage_opens_nothing(self):
        settings = termios.tcgetattr(self.slave)
        rc, _, _ = self.run_case(["2", "9600", "0"])
        self.assertEqual(rc, 1)
        self.assertEqual(termios.tcgetattr(self.slave), settings)

    def test_term_in_any_case_selects_terminal_mode(self):
        for word in ["TERM", "term", "Term"]:
            with self.subTest(word=word):
                # End of standard input ends terminal mode as Esc does.
                rc, stdout, _ = self.run_case(["2", "0", "0", word])
                self.assertEqual(rc, 0)
                self.assertEqual(stdout, BANNER)

    def test_device_that_cannot_be_opened(self):
        cases = [
            ("missing", "/dev/nubo-no-such-device"),
            ("not a terminal", "/dev/null"),
        ]
        for what, device in cases:
            with self.subTest(what):
                rc, stdout, stderr = run_nubo(["2", "9600", "0", "x.log"], cwd=self.dir,
                                              env=nubo_env(device, 2), timeout=20)
                self.assertEqual(rc, 86)
                self.assertEqual(stdout, b"NUBO: Error 86\n\n")
                lines = stderr.decode().splitlines()
                self.assertEqual(len(lines), 1)
                self.assertTrue(lines[0].startswith("NUBO: " + device + ": "), lines)

    def test_port_locked_by_another_program(self):
        other = os.open(self.device, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
            settings = termios.tcgetattr(self.slave)
            rc, stdout, _ = self.run_case(["2", "9600", "0", "x.log"])
            self.assertEqual(rc, 85)
            self.assertEqual(stdout, b"NUBO: Error 85\n\n")
            self.assertEqual(termios.tcgetattr(self.slave), settings, "device left untouched")
        finally:
            os.close(other)

    def test_fixed_speed_and_speed_zero_put_the_settings_back(self):
        for speed in ["0", "300", "2400", "115200"]:
            with self.subTest(speed=speed):
                before = termios.tcgetattr(self.slave)
                rc, _, _ = self.run_case(["2", speed, "0", "x.log"])
                self.assertEqual(rc, 2)
                after = termios.tcgetattr(self.slave)
                if speed == "0":
                    # Closing must not drop DTR: HUPCL is cleared, the rest is as found.
                    before[2] &= ~termios.HUPCL
                    after[2] &= ~termios.HUPCL
                self.assertEqual(after, before)


if __name__ == "__main__":
    unittest.main()
