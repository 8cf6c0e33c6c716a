# SPDX-License-Identifier: MIT
"""The log under a file-size limit and with other writers: a limit set the usual way is a
write error (status 4, the log as it was), and the log's lock keeps one writer's cut-back
from removing another's bytes."""

import fcntl
import os
import signal
import subprocess
import time
import unittest

from harness import CANNOT_WRITE, NUBO, NuboTest, mark_set, nubo_env, write_files
from report import CONFIG, fast_lines, footer, link_lines, split_reports

BLOCK = 512  # the unit of `ulimit -f` in sh
LIMIT_BLOCKS = 4
# Room for 300 bytes of a report of a few kilobytes under the limit.
OLDER = b"o" * (LIMIT_BLOCKS * BLOCK - 300 - 2) + b"\r\n"
REPORT_BODY = link_lines(28800) + fast_lines() + footer(2)


def default_xfsz():
    # As a shell leaves it for the programs it starts.
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)


class LogLock(NuboTest):
    def limited(self, modem, **kw):
        """nubo through a shell that sets the file-size limit, as a user would."""
        return subprocess.Popen(["sh", "-c", 'ulimit -f %d; exec "$0" "$@"' % LIMIT_BLOCKS,
                                 NUBO, "2", "0", "0", self.log], cwd=self.dir,
                                env=nubo_env(modem.path, 2), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=default_xfsz, **kw)

    def plain(self, modem):
        return subprocess.Popen([NUBO, "2", "0", "0", self.log], cwd=self.dir,
                                env=nubo_env(modem.path, 2), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_file_size_limit_from_a_shell(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem()
        before = modem.settings()
        with open(self.log, "wb") as f:
            f.write(OLDER)
        proc = self.limited(modem)
        out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, out, err),
                         (4, CANNOT_WRITE, b"NUBO: %s: File too large\n" % self.log.encode()))
        self.assertEqual(self.log_bytes(), OLDER, "the log exactly as it was")
        self.assertEqual(os.listdir(self.lock_dir), [], "lock file removed")
        self.assertFalse(mark_set(modem.path), "exclusive mark cleared")
        self.assertEqual(modem.settings(), before, "settings put back")

    def test_two_runs_on_one_log_one_over_the_limit(self):
        write_files(self.dir, cfg=CONFIG)
        with open(self.log, "wb") as f:
            f.write(OLDER)
        over, within = self.modem(), self.modem()
        # Another writer that follows the log's lock holds it while both runs get their
        # answers; they wait for it, and then for each other.
        holder = os.open(self.log, os.O_WRONLY | os.O_APPEND)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        runs = [self.limited(over), self.plain(within)]
        for proc in runs:
            self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
        for modem in (over, within):
            self.wait_until(lambda m=modem: m.received().endswith(b"AT&V2\r"), every=0.02)
        time.sleep(0.5)
        self.assertEqual([p.poll() for p in runs], [None, None], "waiting for the lock")
        self.assertEqual(self.log_bytes(), OLDER, "nothing appended under another's lock")
        fcntl.flock(holder, fcntl.LOCK_UN)
        (rc_over, out_over, _), (rc_within, out_within, _) = [
            (p.wait(timeout=30), p.stdout.read(), p.stderr.read()) for p in runs]
        for p in runs:
            p.stdout.close()
            p.stderr.close()
        self.assertEqual((rc_over, out_over), (4, CANNOT_WRITE))
        self.assertEqual((rc_within, out_within), (0, b"\n"))
        log = self.log_bytes()
        self.assertTrue(log.startswith(OLDER))
        reports = split_reports(log[len(OLDER):])
        self.assertEqual([(body, start) for _, body, start in reports], [(REPORT_BODY, 0)],
                         "only the other run's whole report added")

    def test_killable_while_waiting_for_the_log(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem()
        before = modem.settings()
        holder = os.open(self.log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        proc = self.plain(modem)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.wait_until(lambda: modem.received().endswith(b"AT&V2\r"), every=0.02)
        time.sleep(0.3)
        self.assertIsNone(proc.poll(), "waiting for the log's lock")
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=10)
        self.assertEqual((proc.returncode, out, err), (143, b"NUBO: Error 143\n\n", b""))
        self.assertEqual(self.log_bytes(), b"")
        self.assertEqual(os.listdir(self.lock_dir), [])
        self.assertEqual(modem.settings(), before)


if __name__ == "__main__":
    unittest.main()
