# SPDX-License-Identifier: MIT
"""The simulated modem on its own: what it echoes, answers and records, driven through its
slave device. Every other end-to-end result depends on it behaving as described here.

No check waits for something not to happen: where an answer must not come, a later command
whose answer does come shows it, since answers go out in the order of their commands."""

import os
import subprocess
import time
import unittest

from harness import SIM, NuboTest, read_until


def print_answer(command, *options):
    """What the simulator says it sends for `command`, given the same options."""
    p = subprocess.run([SIM, *options, "--print-answer", command], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=30)
    assert (p.returncode, p.stderr) == (0, b""), (p.returncode, p.stderr)
    return p.stdout


def sleeping(pid):
    """Whether the process is asleep (in poll(), for the simulator) right now."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "S"


class Line:
    """The simulator's slave side, opened as a program using the port would."""

    def __init__(self, modem):
        self.modem = modem
        self.fd = os.open(modem.path, os.O_RDWR | os.O_NOCTTY)

    def send(self, data):
        os.write(self.fd, data)

    def until(self, wanted, limit=10.0):
        got = read_until(self.fd, wanted, limit)
        return got

    def exchange(self, data, wanted):
        self.send(data)
        return self.until(wanted)

    def close(self):
        os.close(self.fd)


class Simulator(NuboTest):
    def line(self, *args, script=None):
        modem = self.modem(*args, script=script)
        line = Line(modem)
        self.addCleanup(line.close)
        return modem, line

    def test_echo_builtin_answers_and_line_editing(self):
        modem, line = self.line()
        link, fast = print_answer("AT&V1"), print_answer("AT&V2")
        self.assertTrue(link.startswith(b"\r\nLINK DIAGNOSTICS\r\n") and link.endswith(b"\r\nOK\r\n"))
        self.assertTrue(fast.startswith(b"\r\nLINE DIAGNOSTICS\r\n") and fast.endswith(b"\r\nOK\r\n"))
        sent = b""
        cases = [
            # (what, bytes sent, the whole of what comes back)
            ("AT answered", b"AT\r", b"AT\r\r\nOK\r\n"),
            ("link diagnostics", b"AT&V1\r", b"AT&V1\r" + link),
            ("any case", b"at&v2\r", b"at&v2\r" + fast),
            ("other AT command, blanks around", b" ATI4 \r", b" ATI4 \r\r\nOK\r\n"),
            ("LF ignored, BS deletes", b"\nAT&V3\b2\r", b"\nAT&V3\b2\r" + fast),
            ("non-AT and empty lines are only echoed", b"hello\r\rAT\r",
             b"hello\r\rAT\r\r\nOK\r\n"),
            ("ATE0 answered behind its own echo", b"ATE0\r", b"ATE0\r\r\nOK\r\n"),
            ("echo off", b"AT\r", b"\r\nOK\r\n"),
            ("ATE1 not echoed", b"ATE1\r", b"\r\nOK\r\n"),
            ("echo on again", b"ATE0\rAT\r", b"ATE0\r\r\nOK\r\n\r\nOK\r\n"),
            ("ATZ turns echo on", b"ATZ\r", b"\r\nOK\r\n"),
            ("after ATZ", b"AT\r", b"AT\r\r\nOK\r\n"),
            ("answers in the order of their commands", b"AT&V1\rAT\r",
             b"AT&V1\rAT\r" + link + b"\r\nOK\r\n"),
        ]
        for what, data, wanted in cases:
            with self.subTest(what):
                self.assertEqual(line.exchange(data, wanted), wanted)
                sent += data
        # Reopening the slave must not hang the line up.
        for i in range(5):
            other = Line(modem)
            self.assertEqual(other.exchange(b"AT\r", b"OK\r\n"), b"AT\r\r\nOK\r\n", i)
            other.close()
            sent += b"AT\r"
        self.assertEqual(modem.stop(), 0)
        self.assertEqual(modem.received(), sent)

    def test_rate(self):
        modem, line = self.line("--rate", "2400", "--no-echo", "--delay", "0")
        answer = print_answer("AT&V1", "--rate", "2400")
        self.assertIn(b"\r\nConnect Rate (Tx/Rx)    2400/2400          Modulation", answer)
        self.assertEqual(line.exchange(b"AT&V1\r", b"OK\r\n"), answer)

    def test_script_entries(self):
        script = """\
# a comment
[AT&V1]
Connect Rate (Tx/Rx)    2400/2400
OK

[ATI3] delay=0 chunk=16 gap=1 nocrlf
0123456789abcdef0123456789abcdef
OK
[AT&V9] silent
never sent
[atx] raw   # raw body
Line one\\r\\n\\tTab\\x41\\\\
OK\\r\\n
[]
EMPTY
"""
        options = ["--no-echo", "--silent", "at&v2"]
        modem, line = self.line(*options, script=script)
        script_path = os.path.join(os.path.dirname(modem.capture_path), "modem.script")
        cases = [
            # (what, bytes sent, the whole of what comes back, the command it answers)
            ("script before the built-in answer", b"AT&V1\r",
             b"\r\nConnect Rate (Tx/Rx)    2400/2400\r\nOK\r\n", "at&v1"),
            ("in pieces, without the final CR LF", b"ATI3\r",
             b"\r\n0123456789abcdef0123456789abcdef\r\nOK", "ATI3"),
            ("silent entry and --silent", b"AT&V9\rAT&V2\rAT\r", b"\r\nOK\r\n", "AT"),
            ("raw entry", b"ATX\r", b"Line one\r\n\tTabA\\OK\r\n", "ATX"),
            ("empty command line", b"  \r", b"\r\nEMPTY\r\n", ""),
            ("any bytes in a command", b"AT\x00\xff\x11\x13 whatever\r\n", b"\r\nOK\r\n", None),
        ]
        sent = b""
        for what, data, wanted, command in cases:
            with self.subTest(what):
                sent += data
                self.assertEqual(line.exchange(data, wanted), wanted)
                if command is not None:
                    self.assertEqual(print_answer(command, *options, "--script", script_path),
                                     wanted)
        for silent in ("AT&V9", "at&v2", "hello"):
            self.assertEqual(print_answer(silent, *options, "--script", script_path), b"", silent)

        # A signal right behind the last bytes still ends the run cleanly; the record holds
        # everything the simulator has taken in, in order.
        line.send(b"last bytes")
        self.assertEqual(modem.stop(), 0)
        received = modem.received()
        self.assertEqual(received[:len(sent)], sent)
        self.assertTrue(b"last bytes".startswith(received[len(sent):]), received)

    def test_a_piece_waits_for_its_gap(self):
        # Echo of later input goes out while the rest of an answer waits for its gap.
        modem, line = self.line(script="[ATP] delay=0 chunk=4 gap=3600000\nabcdefgh\n")
        self.assertEqual(line.exchange(b"ATP\r", b"\r\nab"), b"ATP\r\r\nab")
        self.assertEqual(line.exchange(b"Z", b"Z"), b"Z")
        self.assertEqual(modem.stop(), 0)

    def test_options_no_final_crlf_chunk_gap_link(self):
        link = os.path.join(self.dir, "link")
        options = ["--no-final-crlf", "--chunk", "4", "--gap", "1", "--no-echo"]
        modem, line = self.line(*options, "--link", link)
        with open(link) as f:
            self.assertEqual(f.read(), modem.path + "\n")
        answer = print_answer("AT&V2", *options)
        self.assertEqual(answer, print_answer("AT&V2")[:-2])
        self.assertEqual(line.exchange(b"AT&V2\r", b"\r\nOK"), answer)
        self.assertEqual(modem.stop(), 0)

    def test_full_line_and_idle_line_do_not_spin(self):
        big = "".join("%07d" % i + "x" * 72 + "\\r\\n" for i in range(4000))
        modem, line = self.line("--no-echo", "--delay", "0", script="[ATBIG] raw\n" + big + "\n")
        pid = modem.proc.pid
        for state in ("line full", "idle"):
            with self.subTest(state):
                if state == "line full":
                    line.send(b"ATBIG\r")
                # Asleep once the line has taken what it can (or all is sent), and asleep it
                # stays: a simulator that polls in a loop is never seen asleep.
                deadline = time.monotonic() + 20
                while not sleeping(pid):
                    self.assertLess(time.monotonic(), deadline, "never asleep")
                    time.sleep(0.01)
                for _ in range(20):
                    time.sleep(0.02)
                    self.assertTrue(sleeping(pid))
                if state == "line full":
                    wanted = big.replace("\\r\\n", "\r\n").encode()
                    self.assertEqual(line.until(wanted[-81:], limit=30), wanted)

    def test_usage_and_errors(self):
        p = subprocess.run([SIM, "--help"], stdout=subprocess.PIPE, timeout=30)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(p.stdout.startswith(b"usage: nubo-modemsim"))
        p = subprocess.run([SIM, "--version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=30)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"nubo-modemsim 2.1\n", b""))

        def script(name, text):
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write(text)
            return path

        cases = [
            ["--bogus"], ["--delay", "x"], ["--chunk", "0"], ["--rate", "fast"], ["extra"],
            ["--help=yes"], ["--version=2"], ["--link"], ["--print-answer"],
            ["--script", os.path.join(self.dir, "missing")],
            ["--script", script("bad1", "[AT] what\nOK\n")],
            ["--script", script("bad2", "[AT] raw\n\\q\n")],
            ["--script", script("bad3", "OK\n")],
            ["--script", script("bad4", "[AT] raw\n\\q\n"), "--print-answer", "AT"],
        ]
        for args in cases:
            with self.subTest(args=args):
                p = subprocess.run([SIM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=30)
                self.assertEqual((p.returncode, p.stdout), (2, b""))
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertTrue(p.stderr.startswith(b"nubo-modemsim: "), p.stderr)


if __name__ == "__main__":
    unittest.main()
