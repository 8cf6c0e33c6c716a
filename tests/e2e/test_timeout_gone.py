# SPDX-License-Identifier: MIT
"""A modem that goes away in log mode: before the command is sent, the send fails
(status 99); while the answer is awaited, the wait runs out as for silence (status 5).
Either way one line on standard error names the device."""

import subprocess
import time
import unittest

from harness import NUBO, NO_RESPONSE_LINK, NuboTest, nubo_env, write_files
from report import CONFIG

TIMED_OUT = b"NUBO: Error 99\nNUBO: Timed out waiting for I/O\n\n"

class GoneModem(NuboTest):
    def run_and_kill(self, after, *modem_args):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem(*modem_args)
        proc = subprocess.Popen([NUBO, "2", "0", "0", self.log], cwd=self.dir,
                                env=nubo_env(modem.path, 2), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        time.sleep(after)
        modem.proc.kill()
        modem.proc.wait()
        stdout, stderr = proc.communicate(timeout=60)
        lines = stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(modem.path, lines[0])
        return proc.returncode, stdout

    def test_gone_before_the_command(self):
        self.assertEqual(self.run_and_kill(0.3), (99, TIMED_OUT))
        self.assertEqual(self.log_bytes(), b"")

    def test_gone_during_the_wait(self):
        self.assertEqual(self.run_and_kill(1.5, "--silent", "AT&V1"), (5, NO_RESPONSE_LINK))
        self.assertEqual(self.log_bytes(), b"")


if __name__ == "__main__":
    unittest.main()
