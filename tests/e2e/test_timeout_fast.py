# SPDX-License-Identifier: MIT
"""No answer to the fast command: status 6, the log keeps the header and the link lines."""

import unittest

import report
from harness import NO_RESPONSE_FAST, NuboTest, write_files
from report import CONFIG


class FastTimeout(NuboTest):
    def test_silent_on_the_fast_command(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--silent", "AT&V2")
        rc, stdout, _ = self.nubo(["2", "0", "0", self.log], modem)
        self.assertEqual((rc, stdout), (6, NO_RESPONSE_FAST))
        reports = report.split_reports(self.log_bytes())
        self.assertEqual(len(reports), 1)
        self.assertEqual(reports[0][1], report.link_lines(28800), "no fast lines, no footer")
        modem.stop()
        self.assertEqual(modem.received(), b"AT&V1\rAT&V2\r")


if __name__ == "__main__":
    unittest.main()
