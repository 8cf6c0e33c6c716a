# SPDX-License-Identifier: MIT
"""A report after every call: the wrapper of examples/ runs a stand-in for pppd in the
foreground and nubo once it has ended, whether the call ended by carrier loss (the
simulated modem dropping it), by a stop sent to the wrapper, or the dialer failed; and
the example systemd unit is one that systemd-analyze accepts, installed only as an
example."""

import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

from harness import CMD_FILE, NUBO, NuboTest, nubo_env, write_files
import report
from report import CONFIG, fast_lines, footer, link_lines

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
WRAPPER = os.path.join(EXAMPLES, "nubo-after-pppd")
UNIT = os.path.join(EXAMPLES, "nubo-pppd@.service")
MAN_PAGE = os.path.join(EXAMPLES, "..", "docs", "nubo.1")

# The call: CONNECT, and a while later the modem says the carrier is gone. A second number
# whose call the dialer is stopped in; its NO CARRIER (the hang-up that the dropped DTR
# would bring) follows a little later, and the simulated modem answers nubo after it.
DIAL_SCRIPT = r"""
[ATD5551234] raw chunk=17 gap=1500
\r\nCONNECT 28800\r\n\r\nNO CARRIER\r\n
[ATD5550000] raw chunk=17 gap=3000
\r\nCONNECT 28800\r\n\r\nNO CARRIER\r\n
"""

# What pppd does around a call, as far as the port and the wrapper see it: the lock file
# and an open, exclusive port; the exit statuses of pppd(8): 16 the modem hung up, 5 a
# signal, 2 an options error.
STAND_IN = r"""#!%s
import fcntl, os, select, signal, sys, termios
with open(os.environ["DIALER_ARGS"], "w") as f:
    f.write("\n".join(sys.argv[1:]))
if os.environ.get("DIALER_FAIL"):
    sys.exit(2)
port = os.environ["DIALER_PORT"]
lock = os.path.join(os.environ["NUBO_LOCK_DIR"], "LCK.." + os.path.basename(port))
with open(lock, "w") as f:
    f.write("%%10d\n" %% os.getpid())
stopped = []
signal.signal(signal.SIGTERM, lambda *a: stopped.append(1))
fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
fcntl.ioctl(fd, termios.TIOCEXCL)
os.write(fd, os.environ["DIALER_NUMBER"].encode() + b"\r")
heard = b""
status = 0
while not status:
    if stopped:
        status = 5
        break
    try:
        ready, _, _ = select.select([fd], [], [], 0.1)
    except InterruptedError:
        continue
    if ready:
        heard += os.read(fd, 4096)
        if b"CONNECT" in heard and not os.path.exists(os.environ["DIALER_UP"]):
            open(os.environ["DIALER_UP"], "w").close()
    if b"NO CARRIER" in heard:
        status = 16
fcntl.ioctl(fd, termios.TIOCNXCL)
os.close(fd)
os.remove(lock)
sys.exit(status)
""" % sys.executable

REPORT_BODY = link_lines(28800) + fast_lines() + footer(2)


class AfterTheCall(NuboTest):
    def setUp(self):
        super().setUp()
        write_files(self.dir, cmd=CMD_FILE, cfg=CONFIG)
        self.stand_in = os.path.join(self.dir, "pppd")
        with open(self.stand_in, "w") as f:
            f.write(STAND_IN)
        os.chmod(self.stand_in, 0o755)

    def test_report_whatever_ended_the_call(self):
        cases = [
            # what, number dialled, the dialer fails at once, stop the wrapper, status
            ("carrier loss", "ATD5551234", False, False, 16),
            ("the wrapper stopped with SIGTERM", "ATD5550000", False, True, 5),
            ("pppd fails at once", "ATD5551234", True, False, 2),
        ]
        for what, number, fail, stop, status in cases:
            with self.subTest(what):
                modem = self.modem(script=DIAL_SCRIPT)
                up = os.path.join(self.dir, "up")
                args_file = os.path.join(self.dir, "args")
                for path in (up, self.log):
                    if os.path.exists(path):
                        os.remove(path)
                env = nubo_env(modem.path, 2, {
                    "PPPD": self.stand_in, "NUBO": NUBO, "NUBO_DIR": self.dir, "NUBO_PORT": "2",
                    "NUBO_LOG": self.log, "DIALER_PORT": modem.path, "DIALER_NUMBER": number,
                    "DIALER_UP": up, "DIALER_ARGS": args_file})
                if fail:
                    env["DIALER_FAIL"] = "1"
                wrapper = subprocess.Popen(["sh", WRAPPER, "call", "test"], env=env,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                if stop:
                    end = time.monotonic() + 30
                    while not os.path.exists(up) and time.monotonic() < end:
                        time.sleep(0.05)
                    self.assertTrue(os.path.exists(up), "the call came up")
                    wrapper.send_signal(signal.SIGTERM)
                out, err = wrapper.communicate(timeout=120)
                self.assertEqual((wrapper.returncode, out, err), (status, b"\n", b""))
                with open(args_file) as f:
                    self.assertEqual(f.read().split("\n"), ["call", "test", "nodetach"])
                reports = report.split_reports(self.log_bytes())
                self.assertEqual([body for _, body, _ in reports], [REPORT_BODY])
                self.assertEqual(os.listdir(self.lock_dir), [])
                modem.stop()
                dialled = b"" if fail else number.encode() + b"\r"
                self.assertEqual(modem.received(), dialled + b"AT&V1\rAT&V2\r")

    @unittest.skipUnless(shutil.which("systemd-analyze"),
                         "systemd-analyze is not installed (apt-get install systemd)")
    def test_unit_is_one_systemd_accepts(self):
        if not os.path.exists("/usr/sbin/pppd"):
            self.skipTest("pppd is not installed (apt-get install ppp): the unit runs it")
        # systemd-analyze checks that the unit's command can be run and its man pages found.
        if not os.access("/usr/sbin/pppd", os.X_OK):
            self.skipTest("pppd may be run only by root and the group dip, not by this user")
        if not shutil.which("man"):
            self.skipTest("man is not installed (apt-get install man-db): the unit's "
                          "documentation is checked with it")
        # nubo is not installed here: the unit is checked with the path of the build's
        # nubo in place of /usr/bin/nubo, and with nubo's man page where man finds it.
        units = os.path.join(self.dir, "units")
        man = os.path.join(self.dir, "man", "man1")
        os.makedirs(units)
        os.makedirs(man)
        shutil.copy(MAN_PAGE, man)
        with open(UNIT) as f:
            text = f.read()
        self.assertIn("ExecStopPost=-/usr/bin/nubo ", text)
        copy = os.path.join(units, os.path.basename(UNIT))
        with open(copy, "w") as f:
            f.write(text.replace("/usr/bin/nubo", os.path.abspath(NUBO)))
        env = dict(os.environ, MANPATH=os.path.join(self.dir, "man") + ":")
        p = subprocess.run(["systemd-analyze", "verify", copy], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual((p.returncode, p.stdout), (0, b""))

    def test_recipes_are_installed_as_examples_only(self):
        build = os.path.dirname(os.path.abspath(NUBO))
        if not os.path.exists(os.path.join(build, "cmake_install.cmake")):
            self.skipTest("nubo is not run from a build directory")
        prefix = os.path.join(self.dir, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        examples = os.path.join(prefix, "share", "doc", "nubo", "examples")
        wrapper = os.path.join(examples, "nubo-after-pppd")
        self.assertTrue(os.stat(wrapper).st_mode & stat.S_IXUSR)
        self.assertTrue(os.path.isfile(os.path.join(examples, "nubo-pppd@.service")))
        # Nowhere else: no unit directory, no program directory holds either recipe.
        found = sorted(os.path.join(d, f) for d, _, files in os.walk(prefix) for f in files
                       if f.startswith("nubo-pppd") or f == "nubo-after-pppd")
        self.assertEqual(found, [wrapper, os.path.join(examples, "nubo-pppd@.service")])


if __name__ == "__main__":
    unittest.main()
