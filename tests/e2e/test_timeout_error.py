# SPDX-License-Identifier: MIT
"""An error answer is not recognised as such: it runs into the wait like silence."""

import unittest

from harness import NO_RESPONSE_LINK, NuboTest, write_files
from report import CONFIG


class ErrorAnswer(NuboTest):
    def test_error_answer(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem(script="[AT&V1]\nERROR\n")
        rc, stdout, _ = self.nubo(["2", "0", "0", self.log], modem)
        self.assertEqual((rc, stdout), (5, NO_RESPONSE_LINK))
        self.assertEqual(self.log_bytes(), b"")


if __name__ == "__main__":
    unittest.main()
