# SPDX-License-Identifier: MIT
"""The line on standard error that says what to look at, after an error's screen lines.

The screen output stays byte for byte what it was; the one added line goes to standard
error, and after the screen lines where both reach the same file.
"""

import os
import subprocess
import unittest

from harness import (CANNOT_WRITE, NO_CFG, NO_CMD, NO_LOG, NUBO, NuboTest, nubo_env,
                     write_files)
from report import CONFIG
from test_startup import BANNER_USAGE

SPEEDS = (b"NUBO: speeds are 0 (the port's present speed), 300, 600, 1200, 2400, 4800, 9600, "
          b"19200, 38400, 57600, 115200\n")
PORTS = b"NUBO: ports are 1 to 4; NUBO_COMn names the device of port n\n"
MANUAL = b"NUBO: see man nubo\n"


class Hints(NuboTest):
    def run_both(self, args, env):
        """(status, stdout, stderr) apart, and stdout and stderr through one pipe."""
        argv = [NUBO] + args
        apart = subprocess.run(argv, cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        together = subprocess.run(argv, cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        return apart.returncode, apart.stdout, apart.stderr, together.stdout

    def test_one_line_after_the_screen_output(self):
        modem = self.modem()
        here = os.path.realpath(self.dir).encode()
        missing_dir_log = os.path.join(self.dir, "no-such-dir", "calls.log")

        def nothing():
            pass

        def cmd_directory():
            os.mkdir(os.path.join(self.dir, "NUBO.CMD"))

        def cfg_missing():
            write_files(self.dir)

        def cfg_fifo():
            write_files(self.dir)
            os.mkfifo(os.path.join(self.dir, "NUBO.CFG"))

        def files():
            write_files(self.dir, cfg=CONFIG)

        cases = [
            # (cause, set-up, arguments, status, exact stdout, the added line)
            ("no arguments", nothing, [], 1, BANNER_USAGE, MANUAL),
            ("--help", nothing, ["--help"], 1, BANNER_USAGE, MANUAL),
            ("--version", nothing, ["--version"], 1, BANNER_USAGE, MANUAL),
            ("no NUBO.CMD", nothing, ["2", "0", "0", self.log], 2, NO_CMD,
             b"NUBO: NUBO.CMD: No such file or directory (looked in %s)\n" % here),
            ("NUBO.CMD a directory", cmd_directory, ["2", "0", "0", self.log], 2, NO_CMD,
             b"NUBO: NUBO.CMD: Is a directory (looked in %s)\n" % here),
            ("no NUBO.CFG", cfg_missing, ["2", "0", "0", self.log], 3, NO_CFG,
             b"NUBO: NUBO.CFG: No such file or directory (looked in %s)\n" % here),
            ("NUBO.CFG a FIFO", cfg_fifo, ["2", "0", "0", self.log], 3, NO_CFG,
             b"NUBO: NUBO.CFG: not a regular file (looked in %s)\n" % here),
            ("log in a missing directory", files, ["2", "0", "0", missing_dir_log], 4, NO_LOG,
             b"NUBO: %s: No such file or directory\n" % missing_dir_log.encode()),
            ("log a directory", files, ["2", "0", "0", "."], 4, NO_LOG,
             b"NUBO: .: Is a directory\n"),
            ("log on a full device", files, ["2", "0", "0", "/dev/full"], 4, CANNOT_WRITE,
             b"NUBO: /dev/full: No space left on device\n"),
            ("port 5", nothing, ["5", "0", "0", self.log], 96,
             b"NUBO: Error 96\nNUBO: No response from com port 5\n\n", PORTS),
            ("port 0", nothing, ["0", "9600", "0", self.log], 96,
             b"NUBO: Error 96\nNUBO: No response from com port 0\n\n", PORTS),
            ("speed not in the table", nothing, ["2", "2400bps", "0", self.log], 7,
             b"NUBO: invalid fixed speed parameter (2400bps).\nNUBO: Error 7\n\n", SPEEDS),
            # No added line where the screen says it all, nor after a good run.
            ("IRQ 8", nothing, ["2", "0", "8", self.log], 83,
             b"NUBO: Error 83\nNUBO: Invalid interrupt number, IRQ 8\n", b""),
            ("a good run", files, ["2", "0", "0", self.log], 0, b"\n", b""),
        ]
        for cause, setup, args, status, stdout, line in cases:
            with self.subTest(cause):
                for name in ("NUBO.CMD", "NUBO.CFG"):
                    path = os.path.join(self.dir, name)
                    if os.path.isdir(path):
                        os.rmdir(path)
                    elif os.path.lexists(path):
                        os.unlink(path)
                setup()
                rc, out, err, together = self.run_both(args, nubo_env(modem.path, 2))
                self.assertEqual((rc, out, err), (status, stdout, line))
                self.assertEqual(together, stdout + line)


if __name__ == "__main__":
    unittest.main()
