# SPDX-License-Identifier: MIT
"""A log write that fails part way leaves the log as it was: status 4, nothing torn."""

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import CANNOT_WRITE, NuboTest, write_files
from report import CONFIG

OLDER = b"older report line\r\n" * 40  # 760 bytes


class TornWrite(NuboTest):
    def run_nubo(self, modem, log, preexec=None):
        return self.nubo(["2", "0", "0", log], modem, preexec_fn=preexec, timeout=60)[:2]

    def test_file_size_limit(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem()  # high speed: the whole report, fast section included
        with open(self.log, "wb") as f:
            f.write(OLDER)
        # Room for part of the report only; the size limit then answers EFBIG.
        limit = len(OLDER) + 300

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        self.assertEqual(self.run_nubo(modem, self.log, limited), (4, CANNOT_WRITE))
        self.assertEqual(self.log_bytes(), OLDER, "cut back to where the write began")
        self.assertEqual(os.listdir(self.lock_dir), [], "lock file removed")

        # Without the limit the same run appends the whole report.
        self.assertEqual(self.run_nubo(modem, self.log), (0, b"\n"))
        self.assertTrue(self.log_bytes().startswith(OLDER + b"\r\n \xda"))
        self.assertGreater(len(self.log_bytes()) - len(OLDER), 300)

    def test_full_disk(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small tmpfs")
        if not shutil.which("mount") or not shutil.which("umount"):
            self.skipTest("no mount program here to mount a small tmpfs")
        mount = tempfile.mkdtemp(dir=self.dir)
        if subprocess.run(
                ["mount", "-t", "tmpfs", "-o", "size=64k", "nubo-test", mount],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("cannot mount a small tmpfs here (no mount rights)")
        self.addCleanup(subprocess.run, ["umount", mount])
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem()
        log = os.path.join(mount, "calls.log")
        # The log's last page has 300 bytes left; every other page is taken.
        older = b"x" * (4096 - 300 - 2) + b"\r\n"
        with open(log, "wb") as f:
            f.write(older)
        filler = os.open(os.path.join(mount, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(filler, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        os.close(filler)
        self.assertEqual(self.run_nubo(modem, log), (4, CANNOT_WRITE))
        with open(log, "rb") as f:
            self.assertEqual(f.read(), older, "cut back to where the write began")
        self.assertEqual(os.listdir(self.lock_dir), [], "lock file removed")


if __name__ == "__main__":
    unittest.main()
