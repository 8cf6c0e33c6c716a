# SPDX-License-Identifier: MIT
"""Lock files under pressure: runs that start at the same instant over a stale lock, a lock
of process 1, a stale lock that may not be removed, and the name pppd gives its lock."""

import os
import subprocess
import sys
import time
import unittest

from harness import (NUBO, NuboTest, OpenWatch, Pty, as_another_user, ascii_pid, dead_pid,
                     nubo_env, write_files)
from report import CONFIG

IN_USE = b"NUBO: Error 85\n\n"


class Race:
    """`count` runs of nubo in terminal mode on one port, forked ahead and held at one
    barrier, then let go at once. Each run's keyboard is a pipe, so that the one that gets
    the port stays in terminal mode until its pipe is closed."""

    def __init__(self, count, device, env, stderr_dir):
        barrier_r, barrier_w = os.pipe()
        self.children = []  # (pid, write end of its keyboard pipe)
        devnull = os.open(os.devnull, os.O_WRONLY)
        for n in range(count):
            keys_r, keys_w = os.pipe()
            err = os.open(os.path.join(stderr_dir, "err%d" % n),
                          os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            pid = os.fork()
            if pid == 0:
                try:
                    os.dup2(keys_r, 0)
                    os.dup2(devnull, 1)
                    os.dup2(err, 2)
                    os.closerange(3, barrier_r)
                    os.closerange(barrier_r + 1, 4096)
                    os.read(barrier_r, 1)  # returns once the parent closes the barrier
                    os.close(barrier_r)
                    os.execve(NUBO, [NUBO, "2", "9600", "0", "TERM"], env)
                finally:
                    os._exit(127)
            os.close(keys_r)
            os.close(err)
            self.children.append((pid, keys_w))
        os.close(devnull)
        os.close(barrier_r)
        self.barrier_w = barrier_w

    def go(self):
        os.close(self.barrier_w)

    def wait_for_losers(self, limit=20.0):
        """Waits until all runs but one have ended; returns ({pid: status} of those that
        ended, pids still running)."""
        ended = {}
        end = time.monotonic() + limit
        while len(ended) < len(self.children) - 1 and time.monotonic() < end:
            for pid, _ in self.children:
                if pid in ended:
                    continue
                got, status = os.waitpid(pid, os.WNOHANG)
                if got:
                    ended[pid] = os.waitstatus_to_exitcode(status)
            time.sleep(0.002)
        return ended, [pid for pid, _ in self.children if pid not in ended]

    def finish(self):
        """Ends every run still going (end of input); returns {pid: status}."""
        statuses = {}
        for pid, keys_w in self.children:
            os.close(keys_w)
        for pid, _ in self.children:
            try:
                _, status = os.waitpid(pid, 0)
                statuses[pid] = os.waitstatus_to_exitcode(status)
            except ChildProcessError:
                pass
        return statuses


class LockFiles(NuboTest):

    def test_runs_released_at_once(self):
        port = Pty(raw=True)
        self.addCleanup(port.close)
        lock = "LCK.." + os.path.basename(port.path)
        lock_path = os.path.join(self.lock_dir, lock)
        env = nubo_env(port.path, 2)
        cases = [
            # (what, runs, rounds, stale lock there before each round)
            ("stale lock, two runs", 2, 300, True),
            ("stale lock, four runs", 4, 150, True),
            ("no lock, two runs", 2, 100, False),
        ]
        for what, runs, rounds, stale in cases:
            with self.subTest(what):
                faults = []
                for round_number in range(rounds):
                    if stale:
                        with open(lock_path, "wb") as f:
                            f.write(ascii_pid(dead_pid()))
                    race = Race(runs, port.path, env, self.dir)
                    try:
                        race.go()
                        ended, running = race.wait_for_losers()
                        locks = self.lock_files()
                    finally:
                        statuses = race.finish()
                    problem = None
                    if len(running) != 1 or sorted(ended.values()) != [85] * (runs - 1):
                        problem = "statuses %s, %d still running" % (sorted(ended.values()),
                                                                      len(running))
                    elif locks != {lock: ascii_pid(running[0])}:
                        problem = "winner %d, lock files %r" % (running[0], locks)
                    elif statuses[running[0]] != 0 or self.lock_files() != {}:
                        problem = "winner ended with %d, lock files after %r" % (
                            statuses[running[0]], self.lock_files())
                    if problem:
                        faults.append("round %d: %s" % (round_number, problem))
                        for name in os.listdir(self.lock_dir):
                            os.remove(os.path.join(self.lock_dir, name))
                print("\n  %s: %d rounds, %d faulty" % (what, rounds, len(faults)),
                      file=sys.stderr)
                self.assertEqual(faults, [])

    def test_lock_file_of_process_one(self):
        # Process 1 is every process's ancestor; here it does not have the port open.
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--rate", "2400")
        lock = "LCK.." + os.path.basename(modem.path)
        with open(os.path.join(self.lock_dir, lock), "wb") as f:
            f.write(ascii_pid(1))
        watch = OpenWatch(modem.path)
        self.addCleanup(watch.close)
        result = self.nubo(["2", "0", "0", self.log], modem, timeout=30)
        self.assertEqual(result, (85, IN_USE, b"NUBO: %s: in use by process 1 (lock file %s/%s)\n"
                                  % (modem.path.encode(), self.lock_dir.encode(),
                                     lock.encode())))
        self.assertFalse(watch.opened(), "port opened")
        self.assertEqual(self.lock_files(), {lock: ascii_pid(1)})

    def test_lock_named_as_pppd_names_it(self):
        # pppd names the lock of /dev/pts/N LCK..pts_N; ours stays LCK..N.
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--rate", "2400")
        below = os.path.relpath(modem.path, "/dev")
        self.assertIn("/", below)
        pppd_lock = "LCK.." + below.replace("/", "_")
        own_lock = "LCK.." + os.path.basename(modem.path)
        holder = subprocess.Popen(["sleep", "60"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        cases = [
            # (what, pppd's lock before, status, stderr, lock files after)
            ("live holder", ascii_pid(holder.pid), 85,
             b"NUBO: %s: in use by process %d (lock file %s/%s)\n"
             % (modem.path.encode(), holder.pid, self.lock_dir.encode(), pppd_lock.encode()),
             {pppd_lock: ascii_pid(holder.pid)}),
            ("stale", ascii_pid(dead_pid()), 0, b"", {}),
        ]
        for what, before, status, stderr, after in cases:
            with self.subTest(what):
                with open(os.path.join(self.lock_dir, pppd_lock), "wb") as f:
                    f.write(before)
                result = self.nubo(["2", "0", "0", self.log], modem, timeout=30)
                self.assertEqual(result, (status, IN_USE if status else b"\n", stderr))
                self.assertEqual(self.lock_files(), after)
        # While it runs, its own lock has the base name.
        proc = subprocess.Popen([NUBO, "2", "9600", "0", "TERM"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, env=nubo_env(modem.path, 2))
        end = time.monotonic() + 10
        while not self.lock_files() and time.monotonic() < end:
            time.sleep(0.02)
        self.assertEqual(self.lock_files(), {own_lock: ascii_pid(proc.pid)})
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=10), 0)

    def test_stale_lock_that_may_not_be_removed(self):
        program, as_other = as_another_user(self)
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--rate", "2400")
        os.chmod(modem.path, 0o666)
        os.chmod(self.dir, 0o777)
        # A shared lock directory with the sticky bit, as /run/lock is: only a file's owner
        # may remove it. The stale lock is root's.
        os.chmod(self.lock_dir, 0o1777)
        lock = "LCK.." + os.path.basename(modem.path)
        dead = dead_pid()
        with open(os.path.join(self.lock_dir, lock), "wb") as f:
            f.write(ascii_pid(dead))
        result = self.nubo(["2", "0", "0", self.log], modem, preexec_fn=as_other, timeout=30,
                           program=program)
        self.assertEqual(result, (85, IN_USE, b"NUBO: %s: in use (stale lock file %s/%s of "
                                  b"process %d cannot be removed: Permission denied)\n"
                                  % (modem.path.encode(), self.lock_dir.encode(),
                                     lock.encode(), dead)))
        self.assertEqual(self.lock_files(), {lock: ascii_pid(dead)})


if __name__ == "__main__":
    unittest.main()
