# SPDX-License-Identifier: MIT
"""Terminal mode on a pseudo-terminal console against the simulated modem."""

import os
import signal
import subprocess
import termios
import time
import unittest

from harness import BANNER, NUBO, Console, NuboTest, nubo_env, run_nubo

CLEAR = b"\x1b[H\x1b[2J"

SCRIPT = r"""
[ATX] raw
\xb3\x1b[31m|\x07|\x00|\xda\xc4\xbf|end\r\n
"""


class TerminalMode(NuboTest):
    def setUp(self):
        super().setUp()
        self.console = Console()
        # No output processing on the console, so the screen shows nubo's bytes exactly.
        attrs = termios.tcgetattr(self.console.slave)
        attrs[1] &= ~termios.OPOST
        termios.tcsetattr(self.console.slave, termios.TCSANOW, attrs)
        self.console.before = termios.tcgetattr(self.console.slave)

    def tearDown(self):
        proc = getattr(self.console, "proc", None)
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        self.console.close()
        super().tearDown()

    def start(self, modem, speed="0", word="TERM"):
        proc = self.console.start(["2", speed, "0", word], nubo_env(modem.path, 2), cwd=self.dir)
        screen = self.console.screen_until(BANNER)
        self.assertEqual(screen, CLEAR + BANNER)
        return proc

    def exit_with_esc(self, proc):
        self.console.type(b"\x1b")
        self.assertEqual(proc.wait(timeout=10), 0)

    def test_keys_reach_the_modem_and_its_answers_the_screen(self):
        modem = self.modem(script=SCRIPT)
        proc = self.start(modem)
        self.console.type(b"AT\r")
        self.assertEqual(self.console.screen_until(b"OK\r\n"), b"AT\r\r\nOK\r\n")
        # Control keys are data: Ctrl-C, Ctrl-S, Ctrl-Q reach the line as their bytes.
        self.console.type(b"\x03\x13\x11 \x7f\r")
        time.sleep(0.3)
        self.console.type(b"ATX\r")
        screen = self.console.screen_until(b"end\r\n")
        self.assertIn("│←[31m|\x07| |┌─┐|end\r\n".encode(), screen)
        self.assertNotIn(b"\x1b", screen, "no byte from the line reaches the screen raw")
        self.assertIsNone(proc.poll())
        self.exit_with_esc(proc)
        modem.stop()
        self.assertEqual(modem.received(), b"AT\r\x03\x13\x11 \x7f\rATX\r")
        self.assertEqual(self.console.settings(), self.console.before)

    def test_cursor_and_function_keys_send_one_zero_byte(self):
        modem = self.modem("--no-echo")
        proc = self.start(modem)
        for seq in [b"\x1b[A", b"\x1bOP", b"\x1b[15~", b"\x1bx"]:
            self.console.type(seq)
            time.sleep(0.15)
        self.console.type(b"Z")
        time.sleep(0.3)
        self.assertIsNone(proc.poll(), "an arrow key does not exit")
        self.exit_with_esc(proc)
        modem.stop()
        self.assertEqual(modem.received(), b"\x00\x00\x00\x00Z")

    def test_burst_is_shown_whole_and_in_order(self):
        lines = ["line %05d %s" % (i, "abcdefghijklmnopqrstuvwxyz" * 2) for i in range(3000)]
        script = "[ATB] chunk=4096 gap=1\n" + "\n".join(lines) + "\nOK\n"
        modem = self.modem(script=script)
        proc = self.start(modem)
        self.console.type(b"ATB\r")
        expected = b"ATB\r\r\n" + b"\r\n".join(l.encode() for l in lines) + b"\r\nOK\r\n"
        screen = self.console.screen_until(b"OK\r\n", limit=30)
        self.assertEqual(screen, expected)
        self.exit_with_esc(proc)

    def test_port_and_console_put_back_after_esc_and_signals(self):
        modem = self.modem()
        for how in ["esc", signal.SIGTERM, signal.SIGHUP, signal.SIGINT]:
            for speed in ["0", "9600"]:
                with self.subTest(how=how, speed=speed):
                    before = modem.settings()
                    proc = self.start(modem, speed)
                    if how == "esc":
                        self.exit_with_esc(proc)
                    else:
                        proc.send_signal(how)
                        self.assertEqual(proc.wait(timeout=10), 128 + how)
                        self.assertEqual(self.console.screen(),
                                         b"NUBO: Error %d\n\n" % (128 + how))
                    after = modem.settings()
                    if speed == "0":
                        before[2] &= ~termios.HUPCL
                        after[2] &= ~termios.HUPCL
                    self.assertEqual(after, before)
                    self.assertEqual(self.console.settings(), self.console.before)
                    self.assertEqual(os.listdir(self.lock_dir), [], "lock file removed")

    def test_second_instance_on_a_locked_port(self):
        modem = self.modem()
        proc = self.start(modem)
        rc, stdout, _ = run_nubo(["2", "0", "0", "TERM"], env=nubo_env(modem.path, 2),
                                 cwd=self.dir, timeout=20)
        self.assertEqual(rc, 85)
        self.assertEqual(stdout, b"NUBO: Error 85\n\n")
        # The first one still works.
        self.console.type(b"AT\r")
        self.assertEqual(self.console.screen_until(b"OK\r\n"), b"AT\r\r\nOK\r\n")
        self.exit_with_esc(proc)

    def test_modem_that_goes_away(self):
        modem = self.modem()
        proc = self.start(modem)
        modem.proc.kill()
        modem.proc.wait()
        time.sleep(0.5)
        self.assertIsNone(proc.poll(), "keeps running, reading keys")
        self.console.type(b"AT\r")
        time.sleep(0.3)
        self.exit_with_esc(proc)
        stderr = proc.stderr.read().decode()
        self.assertEqual(len(stderr.splitlines()), 1, stderr)
        self.assertIn(modem.path, stderr)

    def test_end_of_input_ends_like_esc(self):
        modem = self.modem()
        rc, stdout, _ = run_nubo(["2", "9600", "0", "term"], env=nubo_env(modem.path, 2),
                                 cwd=self.dir, timeout=20, stdin=subprocess.DEVNULL)
        self.assertEqual(rc, 0)
        self.assertEqual(stdout, BANNER)

    def test_closed_standard_input_is_not_taken_for_the_port(self):
        modem = self.modem()
        p = subprocess.run([NUBO, "2", "0", "0", "TERM"], env=nubo_env(modem.path, 2),
                           cwd=self.dir, stdout=subprocess.PIPE, preexec_fn=lambda: os.close(0),
                           timeout=20)
        self.assertEqual((p.returncode, p.stdout), (0, BANNER))


if __name__ == "__main__":
    unittest.main()
