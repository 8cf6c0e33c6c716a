# SPDX-License-Identifier: MIT
"""The capture of the modem's answers (NUBO_CAPTURE): every byte the modem sent from the
first command on, link and fast answers apart, over a pseudo-terminal and over RFC 2217;
the run itself exactly as without it; and a capture that cannot be written costing one
line on standard error and nothing else."""

import os
import subprocess
import unittest

import capture
from harness import SIM, NuboTest, nubo_env, run_nubo, write_files
import netserve
from netserve import Ser2net
import report
from report import CONFIG

# An answer full of bytes that mean something to telnet, and of code page 437 (no zero
# byte: that would end the text before its "OK").
ODD_BYTES_SCRIPT = r"""
[AT&V1] raw
\r\nConnect Rate (Tx/Rx)    26400/26400\r\nModulation    V.\xff\xff34\xfe\r\n
Line Quality    \xfa\xf0\xff\xfd\x2c\xf0\xb3\r\nOK\r\n
[AT&V2] raw
\r\nSymbol Rate    \xff3429\r\nOK\r\n
"""


def sent_by(modem_args, command, script=None):
    """What the simulated modem, started with `modem_args`, answers to `command`."""
    args = [SIM] + list(modem_args)
    if script is not None:
        args += ["--script", script]
    return subprocess.run(args + ["--print-answer", command], stdout=subprocess.PIPE,
                          check=True, timeout=30).stdout


class Capture(NuboTest):
    def run_log(self, modem, env=None, log=None):
        e = nubo_env(modem.path, 2, env)
        return run_nubo(["2", "0", "0", log or self.log], cwd=self.dir, env=e, timeout=60)

    def bodies(self, log):
        with open(log, "rb") as f:
            return [body for _, body, _ in report.split_reports(f.read())]

    def script_file(self, text):
        path = os.path.join(self.dir, "odd.script")
        with open(path, "w", encoding="latin-1") as f:
            f.write(text)
        return path

    def test_capture_is_what_the_modem_sent(self):
        odd = self.script_file(ODD_BYTES_SCRIPT)
        cases = [
            # what, the simulated modem's options, fast answer expected
            ("link and fast answers", [], True),
            ("a slow connection: no fast answer", ["--rate", "2400"], False),
            ("answers in pieces of 7 bytes", ["--chunk", "7", "--gap", "3"], True),
            ("no echo", ["--no-echo"], True),
            ("0xFF, zero and box bytes", ["--script", odd], True),
        ]
        write_files(self.dir, cfg=CONFIG)
        for what, args, fast in cases:
            with self.subTest(what):
                modem = self.modem(*args)
                cap = os.path.join(self.dir, "capture.bin")
                plain_log = os.path.join(self.dir, "plain.log")
                plain = self.run_log(modem, log=plain_log)
                captured = self.run_log(modem, {"NUBO_CAPTURE": cap})
                self.assertEqual(captured, plain, "status, screen and messages as without")
                self.assertEqual(plain[0], 0)
                self.assertEqual(self.bodies(self.log), self.bodies(plain_log))
                with open(cap, "rb") as f:
                    records = capture.parse(f.read())
                echo = "--no-echo" not in args
                link = (b"AT&V1\r" if echo else b"") + sent_by(args, "AT&V1")
                self.assertEqual(capture.received(records, "link"), link)
                self.assertEqual(capture.received(records, "fast"),
                                 ((b"AT&V2\r" if echo else b"") + sent_by(args, "AT&V2"))
                                 if fast else None)
                # Each part opens with an empty record, and the input flushes in between.
                kinds = [k for k, body in records if not body]
                self.assertEqual(kinds, ["link", "flush"] + (["fast", "flush"] if fast else []))
                if "--chunk" in args:
                    self.assertGreater(len(records), len(link) // 7)
                os.remove(self.log)
                os.remove(plain_log)

    def test_capture_that_cannot_be_written(self):
        write_files(self.dir, cfg=CONFIG)
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        cases = [
            ("a directory that does not exist", os.path.join(self.dir, "no", "cap"),
             "No such file or directory"),
            ("a directory", self.dir, "Is a directory"),
            ("a FIFO that nobody reads", fifo, "No such device or address"),
            ("a full disk", "/dev/full", "No space left on device"),
        ]
        modem = self.modem()
        plain_log = os.path.join(self.dir, "plain.log")
        rc, out, err = self.run_log(modem, log=plain_log)
        self.assertEqual((rc, out, err), (0, b"\n", b""))
        for what, path, reason in cases:
            with self.subTest(what):
                self.assertEqual(self.run_log(modem, {"NUBO_CAPTURE": path}),
                                 (0, b"\n", b"NUBO: %s: %s (the modem's answers are not "
                                  b"captured)\n" % (path.encode(), reason.encode())))
                self.assertEqual(self.bodies(self.log), self.bodies(plain_log))
                os.remove(self.log)

    def test_terminal_mode_keeps_no_capture(self):
        # A terminal session is the user's typing and the modem's echo of it: the capture
        # belongs to log mode, whose exchanges are the ones NUBO.CFG is read against.
        modem = self.modem()
        cap = os.path.join(self.dir, "capture.bin")
        rc, _, err = run_nubo(["2", "0", "0", "TERM"], cwd=self.dir,
                              env=nubo_env(modem.path, 2, {"NUBO_CAPTURE": cap}),
                              stdin=subprocess.DEVNULL, timeout=30)
        self.assertEqual((rc, err), (0, b""))
        self.assertFalse(os.path.exists(cap))

    @unittest.skipUnless(os.path.exists(netserve.SER2NET), "ser2net is not installed")
    def test_capture_over_rfc2217_as_on_the_pty(self):
        odd = self.script_file(ODD_BYTES_SCRIPT)
        write_files(self.dir, cfg=CONFIG)
        sims = {n: self.modem("--script", odd) for n in Ser2net.NAMES}
        server = Ser2net(self.dir, {n: m.path for n, m in sims.items()})
        self.addCleanup(server.stop)
        for name in ("rfc2217", "tcp"):
            with self.subTest(name):
                cap = os.path.join(self.dir, name + ".cap")
                env = nubo_env(server.address(name), 2, {"NUBO_CAPTURE": cap})
                rc, out, err = run_nubo(["2", "9600", "0", self.log], cwd=self.dir, env=env,
                                        timeout=60)
                self.assertEqual((rc, out, err), (0, b"\n", b""))
                with open(cap, "rb") as f:
                    records = capture.parse(f.read())
                args = ["--script", odd]
                self.assertEqual(capture.received(records, "link"),
                                 b"AT&V1\r" + sent_by(args, "AT&V1"))
                self.assertEqual(capture.received(records, "fast"),
                                 b"AT&V2\r" + sent_by(args, "AT&V2"))


if __name__ == "__main__":
    unittest.main()
