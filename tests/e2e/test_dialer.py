# SPDX-License-Identifier: MIT
"""The dialer's port: a dialer that holds the lock file, flock and the exclusive mark runs
nubo from its hang-up script; nubo takes none of those claims and leaves them all in place.
And speed 0 next to another program that keeps the port open."""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import termios
import unittest

from harness import NuboTest, Pty, as_another_user, exclusive, nubo_env, run_nubo, write_files
from report import CONFIG, fast_lines, footer, link_lines, split_reports

IN_USE = b"NUBO: Error 85\n\n"
REPORT_BODY = link_lines(28800) + fast_lines() + footer(2)


def flock_held_elsewhere(path):
    """True when flock() on the device is held by another open of it."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)  # root passes the mark
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


# Holds pseudo-terminal number argv[2] of the devpts instance mounted at argv[1] (made
# there when it is not, every lower number taken on the way), with HUPCL on; says "ready"
# and holds it until standard input ends.
HOLD_NUMBER = r"""
import fcntl, os, struct, sys, termios
directory, number = sys.argv[1], int(sys.argv[2])
TIOCSPTLCK = 0x40045431
path = os.path.join(directory, str(number))
masters = []
while not os.path.exists(path) and len(masters) <= number:
    master = os.open(os.path.join(directory, "ptmx"), os.O_RDWR | os.O_NOCTTY)
    masters.append(master)
    fcntl.ioctl(master, TIOCSPTLCK, struct.pack("i", 0))
held = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
attrs = termios.tcgetattr(held)
attrs[2] |= termios.HUPCL
termios.tcsetattr(held, termios.TCSANOW, attrs)
print("ready", flush=True)
sys.stdin.read()
"""


class Dialer(NuboTest):
    def hupcl_port(self):
        """A pseudo-terminal with HUPCL set and its slave closed, and the settings it has."""
        port = Pty()
        self.addCleanup(port.close)
        attrs = port.settings()
        attrs[2] |= termios.HUPCL
        termios.tcsetattr(port.slave, termios.TCSANOW, attrs)
        os.close(port.slave)
        return port, attrs

    def setUp(self):
        super().setUp()
        write_files(self.dir, cfg=CONFIG)
        self.modem_ = self.modem()
        self.path = self.modem_.path
        self.lock = os.path.join(self.lock_dir, "LCK.." + os.path.basename(self.path))
        self.held = []

    def tearDown(self):
        for fd in self.held:
            os.close(fd)
        super().tearDown()

    def let_go(self, fd):
        self.held.remove(fd)
        os.close(fd)

    def hold(self, flock=True, mark=True, lock_file=True):
        """Holds the port as a dialer does: open, with HUPCL on, and the claims asked for.
        This test process is the dialer: nubo is its child."""
        fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.held.append(fd)
        attrs = termios.tcgetattr(fd)
        attrs[2] |= termios.HUPCL
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        if flock:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if mark:
            fcntl.ioctl(fd, termios.TIOCEXCL)
        if lock_file:
            with open(self.lock, "wb") as f:
                f.write(b"%10d\n" % os.getpid())
        return fd

    def lock_files(self):
        return sorted(os.listdir(self.lock_dir))

    def test_hang_up_script_under_the_dialers_claims(self):
        # Only root passes the exclusive mark: a dialer run by an ordinary user that marks
        # its port has a hang-up script that cannot open it (test_hang_up_script_as_an_
        # ordinary_user). Run by an ordinary user, this dialer holds the other two claims.
        mark = os.geteuid() == 0
        cases = [
            # (what, speed, the port as standard input, lock file of the dialer)
            ("lock file of the dialer, speed 0", "0", False, True),
            ("lock file of the dialer, 2400", "2400", False, True),
            ("standard input is the port, speed 0", "0", True, False),
            ("standard input is the port, 2400", "2400", True, False),
        ]
        for what, speed, through_stdin, lock_file in cases:
            with self.subTest(what if mark else what + ", no exclusive mark"):
                if os.path.exists(self.log):
                    os.remove(self.log)
                fd = self.hold(mark=mark, lock_file=lock_file)
                try:
                    before = termios.tcgetattr(fd)
                    lock_before = self.lock_files()
                    rc, out, err = self.nubo(["2", speed, "0", self.log], self.modem_,
                                             stdin=fd if through_stdin else subprocess.DEVNULL,
                                             timeout=60)
                    self.assertEqual((rc, out, err), (0, b"\n", b""))
                    reports = split_reports(self.log_bytes())
                    self.assertEqual([body for _, body, _ in reports], [REPORT_BODY])
                    self.assertEqual(exclusive(fd), int(mark), "the dialer's mark as it was")
                    self.assertTrue(flock_held_elsewhere(self.path), "the dialer's flock stays")
                    self.assertEqual(self.lock_files(), lock_before, "no lock file of nubo's own")
                    if lock_file:
                        with open(self.lock, "rb") as f:
                            self.assertEqual(f.read(), b"%10d\n" % os.getpid())
                    self.assertEqual(termios.tcgetattr(fd), before,
                                     "the dialer's settings as found, HUPCL included")
                finally:
                    # Whatever failed, the next case starts from a free port.
                    self.let_go(fd)
                    if lock_file:
                        os.remove(self.lock)

    def test_hang_up_script_as_an_ordinary_user(self):
        # Run by root, the dialer is root and its hang-up script runs as another user; run
        # by an ordinary user, both are that user.
        program, as_other = None, None
        if os.geteuid() == 0:
            program, as_other = as_another_user(self)
            os.chmod(self.path, 0o666)
            os.chmod(self.dir, 0o777)
        fd = self.hold()
        rc, out, err = self.nubo(["2", "0", "0", self.log], self.modem_, preexec_fn=as_other,
                                 timeout=30, program=program)
        self.assertEqual((rc, out), (85, IN_USE))
        self.assertEqual(err, b"NUBO: %s: in use by another program (marked exclusive) (a "
                         b"dialer's hang-up script must run as root)\n" % self.path.encode())
        self.assertEqual(exclusive(fd), 1)

    def test_speed_0_next_to_another_holder(self):
        # A program that keeps the port open with HUPCL on (a getty waiting for a call; the
        # simulated modem keeps its own side's device open too) and takes no claim. nubo's
        # close is not the last, so nothing of the settings changes.
        fd = self.hold(flock=False, mark=False, lock_file=False)
        before = termios.tcgetattr(fd)
        rc, out, err = self.nubo(["2", "0", "0", self.log], self.modem_, timeout=60)
        self.assertEqual((rc, out, err), (0, b"\n", b""))
        self.assertEqual(termios.tcgetattr(fd), before)
        self.assertEqual(self.lock_files(), [])

    def test_speed_0_next_to_the_same_number_in_another_devpts_instance(self):
        # Another container's /dev/pts/N has the number of this /dev/pts/N but is another
        # terminal: its holder leaves nubo alone on the port, so -hupcl is left as alone.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare to mount a devpts instance of its own")
        port, attrs = self.hupcl_port()
        number = os.path.basename(port.path)
        other = tempfile.mkdtemp(dir=self.dir)
        in_own_instance = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                           'mount -t devpts -o newinstance,ptmxmode=0600 devpts "$1" && '
                           'exec "$2" -c "$3" "$1" "$4"', "sh", other, sys.executable]
        cases = [
            # (what, holder's command, HUPCL after)
            ("a holder of this very terminal",
             [sys.executable, "-c", HOLD_NUMBER, os.path.dirname(port.path), number], True),
            ("a holder of the same number in another devpts instance",
             in_own_instance + [HOLD_NUMBER, number], False),
        ]
        for what, command, hupcl_after in cases:
            with self.subTest(what), subprocess.Popen(
                    command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE) as holder:
                try:
                    if holder.stdout.readline() != b"ready\n":
                        holder.stdin.close()
                        why = holder.stderr.read().decode(errors="replace").strip()
                        if command[0] == "unshare":
                            self.skipTest("no devpts instance of its own here: %s" % why)
                        self.fail("the holder did not start: %s" % why)
                    rc, _, err = run_nubo(["2", "0", "0", "TERM"], cwd=self.dir,
                                          env=nubo_env(port.path, 2), timeout=30)
                    self.assertEqual((rc, err), (0, b""))
                    slave = os.open(port.path, os.O_RDWR | os.O_NOCTTY)
                    try:
                        self.assertEqual(bool(termios.tcgetattr(slave)[2] & termios.HUPCL),
                                         hupcl_after)
                        termios.tcsetattr(slave, termios.TCSANOW, attrs)
                    finally:
                        os.close(slave)
                finally:
                    if not holder.stdin.closed:
                        holder.stdin.close()

    def test_speed_0_alone(self):
        # Nobody else has the device open: -hupcl is left, so that nubo's own close keeps
        # DTR up.
        port, attrs = self.hupcl_port()
        rc, _, err = run_nubo(["2", "0", "0", "TERM"], cwd=self.dir, env=nubo_env(port.path, 2),
                              timeout=30)
        self.assertEqual((rc, err), (0, b""))
        port.slave = os.open(port.path, os.O_RDWR | os.O_NOCTTY)
        attrs[2] &= ~termios.HUPCL
        self.assertEqual(port.settings(), attrs)


if __name__ == "__main__":
    unittest.main()
