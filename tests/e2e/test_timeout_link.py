# SPDX-License-Identifier: MIT
"""No usable answer to the link command: status 5 after the full wait, nothing appended."""

import os
import unittest

from harness import NO_RESPONSE_LINK, NuboTest, write_files
from report import CONFIG


class LinkTimeout(NuboTest):
    def test_silent_modem(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--silent", "AT&V1")
        rc, stdout, _ = self.nubo(["2", "0", "0", self.log], modem)
        self.assertEqual((rc, stdout), (5, NO_RESPONSE_LINK))
        self.assertEqual(self.log_bytes(), b"", "the log exists and nothing was appended")
        self.assertEqual(os.listdir(self.lock_dir), [], "lock file removed")


if __name__ == "__main__":
    unittest.main()
