"""An answer ending in "OK" without its CR LF is no answer: status 5 after the full wait."""

import unittest

from harness import NuboTest, write_files
from report import CONFIG

NO_RESPONSE = b"\n\nNUBO - No response from modem.\nNUBO: Error 5\n\n"


class OkWithoutLineEnd(NuboTest):
    def test_ok_without_crlf(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--no-final-crlf")
        rc, stdout, _ = self.nubo(["2", "0", "0", self.log], modem)
        self.assertEqual((rc, stdout), (5, NO_RESPONSE))
        self.assertEqual(self.log_bytes(), b"")


if __name__ == "__main__":
    unittest.main()
