# SPDX-License-Identifier: MIT
"""An answer ending in "OK" without its CR LF is no answer: status 5 after the full wait."""

import unittest

from harness import NO_RESPONSE_LINK, NuboTest, write_files
from report import CONFIG


class OkWithoutLineEnd(NuboTest):
    def test_ok_without_crlf(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--no-final-crlf")
        rc, stdout, _ = self.nubo(["2", "0", "0", self.log], modem)
        self.assertEqual((rc, stdout), (5, NO_RESPONSE_LINK))
        self.assertEqual(self.log_bytes(), b"")


if __name__ == "__main__":
    unittest.main()
