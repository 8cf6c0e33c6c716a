# SPDX-License-Identifier: MIT
"""Sharing the port with other programs: lock files, flock and the exclusive mark."""

import fcntl
import os
import struct
import subprocess
import termios
import unittest

from harness import (Console, NUBO, NuboTest, OpenWatch, another_user, as_another_user,
                     ascii_pid, dead_pid, exclusive, mark_set, nubo_env, run_nubo, write_files)
from report import CONFIG

IN_USE = b"NUBO: Error 85\n\n"
BANNER = b"Press [Esc] to exit."


class Sharing(NuboTest):
    def setUp(self):
        super().setUp()
        self.others = []

    def tearDown(self):
        for p in self.others:
            if p.poll() is None:
                p.kill()
            p.wait()
        super().tearDown()

    def live_process(self):
        """A live process that is not one of nubo's ancestors."""
        p = subprocess.Popen(["sleep", "60"])
        self.others.append(p)
        return p.pid

    def lock_name(self, device):
        return "LCK.." + os.path.basename(os.path.realpath(device))

    def test_lock_file_cases(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--rate", "2400")
        lock = self.lock_name(modem.path)
        by_id = os.path.join(self.dir, "usb-Modem_Co_56k-if00")
        os.symlink(modem.path, by_id)
        live = self.live_process()
        dead = dead_pid()
        watch = OpenWatch(modem.path)
        self.addCleanup(watch.close)
        cases = [
            # (what, device as named, lock file before, status, stderr, lock files after,
            #  device opened and the command sent)
            ("none", modem.path, None, 0, b"", {}, True),
            ("live other process", modem.path, ascii_pid(live), 85,
             b"NUBO: %s: in use by process %d (lock file %s/%s)\n"
             % (modem.path.encode(), live, self.lock_dir.encode(), lock.encode()),
             {lock: ascii_pid(live)}, False),
            ("dead process", modem.path, ascii_pid(dead), 0, b"", {}, True),
            ("binary form, live", modem.path, struct.pack("=i", live), 85,
             b"NUBO: %s: in use by process %d (lock file %s/%s)\n"
             % (modem.path.encode(), live, self.lock_dir.encode(), lock.encode()),
             {lock: struct.pack("=i", live)}, False),
            ("binary form, dead", modem.path, struct.pack("=i", dead), 0, b"", {}, True),
            ("number followed by the writer's name and user, live", modem.path,
             b"%10d dialer root\n" % live, 85,
             b"NUBO: %s: in use by process %d (lock file %s/%s)\n"
             % (modem.path.encode(), live, self.lock_dir.encode(), lock.encode()),
             {lock: b"%10d dialer root\n" % live}, False),
            ("by-id symlink names the real device", by_id, ascii_pid(live), 85,
             b"NUBO: %s: in use by process %d (lock file %s/%s)\n"
             % (by_id.encode(), live, self.lock_dir.encode(), lock.encode()),
             {lock: ascii_pid(live)}, False),
        ]
        for what, device, before, status, stderr, after, opened in cases:
            with self.subTest(what):
                for name in os.listdir(self.lock_dir):
                    os.remove(os.path.join(self.lock_dir, name))
                if before is not None:
                    with open(os.path.join(self.lock_dir, lock), "wb") as f:
                        f.write(before)
                sent_before = len(modem.received())
                watch.opened()
                rc, stdout, err = run_nubo(["2", "0", "0", self.log], cwd=self.dir,
                                           env=nubo_env(device, 2), timeout=60)
                self.assertEqual(rc, status)
                self.assertEqual(stdout, b"\n" if status == 0 else IN_USE)
                self.assertEqual(err, stderr)
                self.assertEqual(self.lock_files(), after)
                self.assertEqual(watch.opened(), opened, "device opened")
                self.assertEqual(len(modem.received()) > sent_before, opened)

    def test_own_lock_file_while_running_and_from_a_hang_up_script(self):
        modem = self.modem()
        lock = self.lock_name(modem.path)
        console = Console()
        try:
            proc = console.start(["2", "0", "0", "TERM"], nubo_env(modem.path, 2), cwd=self.dir)
            self.assertIn(BANNER, console.screen_until(BANNER))
            self.assertEqual(self.lock_files(), {lock: ascii_pid(proc.pid)})
            st = os.stat(os.path.join(self.lock_dir, lock))
            self.assertEqual(st.st_mode & 0o777, 0o644)
            console.type(b"\x1b")
            self.assertEqual(proc.wait(timeout=10), 0)
            self.assertEqual(self.lock_files(), {})
        finally:
            console.close()

        # A dialer holds the lock and runs nubo from its hang-up script: its parent shell
        # (and the shell's parent) may hold it.
        write_files(self.dir, cfg=CONFIG)
        script = ('printf "%%10d\\n" $$ > %s/%s; "%s" 2 0 0 "%s"; echo "status $?"'
                  % (self.lock_dir, lock, NUBO, self.log))
        p = subprocess.run(["sh", "-c", script], cwd=self.dir, env=nubo_env(modem.path, 2),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.stdout, b"\nstatus 0\n")
        self.assertEqual(p.stderr, b"")
        files = self.lock_files()
        self.assertEqual(list(files), [lock], "the dialer's lock stays")
        self.assertNotEqual(files[lock], ascii_pid(0))

    def test_as_an_ordinary_user(self):
        program, as_other = as_another_user(self)
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--rate", "2400")
        os.chmod(modem.path, 0o666)
        os.chmod(self.dir, 0o777)
        lock = self.lock_name(modem.path)
        root_process = self.live_process()  # kill(pid, 0) answers EPERM for nobody
        cases = [
            # (what, lock directory mode, lock file before, status, stderr, after)
            ("unwritable lock directory", 0o755, None, 0, b"", {}),
            ("lock of a live process of another user", 0o777, ascii_pid(root_process), 85,
             b"NUBO: %s: in use by process %d (lock file %s/%s)\n"
             % (modem.path.encode(), root_process, self.lock_dir.encode(), lock.encode()),
             {lock: ascii_pid(root_process)}),
        ]
        for what, mode, before, status, stderr, after in cases:
            with self.subTest(what):
                if before is not None:
                    with open(os.path.join(self.lock_dir, lock), "wb") as f:
                        f.write(before)
                os.chmod(self.lock_dir, mode)
                result = self.nubo(["2", "0", "0", self.log], modem, preexec_fn=as_other,
                                   stdin=None, timeout=60, program=program)
                self.assertEqual(result, (status, b"\n" if status == 0 else IN_USE, stderr))
                self.assertEqual(self.lock_files(), after)

    def test_holder_marked_the_port_exclusive(self):
        modem = self.modem()
        holder = os.open(modem.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            fcntl.ioctl(holder, termios.TIOCEXCL)
            before = termios.tcgetattr(holder)
            users = [("root" if os.geteuid() == 0 else "this user", None, None)]
            other = another_user()
            if isinstance(other, tuple):
                os.chmod(modem.path, 0o666)
                os.chmod(self.dir, 0o777)
                os.chmod(self.lock_dir, 0o777)
                program, as_other = other
                users.append(("ordinary user", as_other, program))
            for who, preexec, program in users:
                with self.subTest(who):
                    rc, stdout, err = self.nubo(["2", "9600", "0", "TERM"], modem,
                                                preexec_fn=preexec, timeout=20, program=program)
                    self.assertEqual((rc, stdout), (85, IN_USE))
                    self.assertEqual(err, b"NUBO: %s: in use by another program (marked "
                                     b"exclusive)\n" % modem.path.encode())
                    self.assertEqual(exclusive(holder), 1, "the holder's mark stays")
                    self.assertEqual(termios.tcgetattr(holder), before)
                    self.assertEqual(self.lock_files(), {})
        finally:
            os.close(holder)
        modem.stop()
        self.assertEqual(modem.received(), b"")

    def test_two_nubo_through_two_device_nodes(self):
        modem = self.modem()
        console = Console()
        try:
            proc = console.start(["2", "0", "0", "TERM"], nubo_env(modem.path, 2), cwd=self.dir)
            self.assertIn(BANNER, console.screen_until(BANNER))
            first_lock = {self.lock_name(modem.path): ascii_pid(proc.pid)}
            link = os.path.join(self.dir, "modem-link")
            os.symlink(modem.path, link)
            other_locks = os.path.join(self.dir, "other-lock")
            os.mkdir(other_locks)
            marked = b"NUBO: /dev/tty: in use by another program (marked exclusive)\n"
            cases = [
                # (what, device, lock directory, stderr, run as, program)
                ("symlink, same lock directory", link, self.lock_dir,
                 b"NUBO: %s: in use by process %d (lock file %s/%s)\n"
                 % (link.encode(), proc.pid, self.lock_dir.encode(),
                    self.lock_name(modem.path).encode()), None, None),
                # Without a shared lock file: flock for root; an ordinary user's open is
                # already refused by the first one's exclusive mark.
                ("symlink, no shared lock file", link, other_locks,
                 b"NUBO: %s: in use by another program%s\n"
                 % (link.encode(), b"" if os.geteuid() == 0 else b" (marked exclusive)"), None,
                 None),
            ]
            if os.geteuid() == 0:
                # /dev/tty of a process whose controlling terminal is the port: another
                # device node, so another lock file name and another inode for flock; only
                # the exclusive mark tells that the port is taken. The test opens the port
                # as root (passing the mark) to make it the controlling terminal.
                os.chmod(self.dir, 0o777)
                os.chmod(self.lock_dir, 0o777)
                cases.append(("/dev/tty of the same port, root", "/dev/tty", self.lock_dir,
                              marked, self.controlling_terminal(modem.path, None), None))
                other = another_user()
                if isinstance(other, tuple):
                    program, as_other = other
                    cases.append(("/dev/tty of the same port, ordinary user", "/dev/tty",
                                  self.lock_dir, marked,
                                  self.controlling_terminal(modem.path, as_other), program))
            for what, device, locks, stderr, preexec, program in cases:
                with self.subTest(what):
                    result = run_nubo(["2", "9600", "0", "TERM"], cwd=self.dir,
                                      env=nubo_env(device, 2, {"NUBO_LOCK_DIR": locks}),
                                      preexec_fn=preexec, timeout=20, program=program)
                    self.assertEqual(result, (85, IN_USE, stderr))
                    self.assertEqual(os.listdir(other_locks), [])
                    self.assertEqual(self.lock_files(), first_lock)
                    self.assertTrue(mark_set(modem.path), "the first one's mark stays")
            # The first one still works, and its own mark is gone after it.
            console.type(b"AT\r")
            self.assertIn(b"OK", console.screen_until(b"OK"))
            console.type(b"\x1b")
            self.assertEqual(proc.wait(timeout=10), 0)
        finally:
            console.close()
        self.assertFalse(mark_set(modem.path))
        self.assertEqual(self.lock_files(), {})

    @staticmethod
    def controlling_terminal(path, then):
        def preexec():
            os.setsid()
            os.close(os.open(path, os.O_RDWR | os.O_NONBLOCK))
            if then:
                then()
        return preexec
