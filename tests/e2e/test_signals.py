# SPDX-License-Identifier: MIT
"""Every signal whose default action ends a process ends nubo with 128 + its number and the
whole clean-up: line settings put back, exclusive mark cleared, lock file removed. Sent in
the pause before the first command and during the wait for the answer."""

import os
import signal
import subprocess
import sys
import time
import unittest

from harness import NUBO, NuboTest, mark_set, nubo_env, write_files
from report import CONFIG

END_BOUND = 3.0  # generous: the run ends within 200 ms; this only spares a loaded machine

EXIT_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF,
                signal.SIGXCPU, signal.SIGIO, signal.SIGPWR, getattr(signal, "SIGSTKFLT", 16)]


class Signals(NuboTest):
    def test_every_exit_signal(self):
        write_files(self.dir, cfg=CONFIG)
        lock_dir = self.lock_dir
        states = [
            # (when, modem options, what shows that nubo got there)
            ("in the pause before the command", [],
             lambda modem, sent: bool(os.listdir(lock_dir))),
            ("waiting for the answer", ["--silent", "AT&V1"],
             lambda modem, sent: len(modem.received()) > sent
             and modem.received().endswith(b"AT&V1\r")),
        ]
        for when, options, arrived in states:
            modem = self.modem(*options)
            before = modem.settings()
            for signo in EXIT_SIGNALS:
                name = signal.Signals(signo).name
                with self.subTest(when=when, signal=name):
                    sent_before = len(modem.received())
                    proc = subprocess.Popen([NUBO, "2", "9600", "0", self.log],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE,
                                            env=nubo_env(modem.path, 2), cwd=self.dir)
                    try:
                        self.wait_until(lambda: arrived(modem, sent_before), limit=10.0, every=0.01)
                        start = time.monotonic()
                        proc.send_signal(signo)
                        out, err = proc.communicate(timeout=10)
                        took = time.monotonic() - start
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.communicate()
                    print("\n  %s, %s: ended %.0f ms after it" % (name, when, took * 1000),
                          file=sys.stderr)
                    self.assertEqual(proc.returncode, 128 + signo)
                    self.assertEqual(out, b"NUBO: Error %d\n\n" % (128 + signo))
                    self.assertEqual(err, b"")
                    self.assertLess(took, END_BOUND)
                    self.assertEqual(os.listdir(self.lock_dir), [], "lock file removed")
                    self.assertFalse(mark_set(modem.path), "exclusive mark cleared")
                    self.assertEqual(modem.settings(), before, "settings put back")


if __name__ == "__main__":
    unittest.main()
