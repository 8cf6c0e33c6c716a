# SPDX-License-Identifier: MIT
"""nubo-log and the files around it: an output that is one of the logs is refused, a
replaced output keeps its mode and owner, and a killed run's temporary file is removed by a
later run (and a live run's is not)."""

import os
import sqlite3
import subprocess
import time
import unittest

from harness import NUBO_LOG, nubo_log
from test_nubolog_tables import Case, typed_log


def contents(path):
    with open(path, "rb") as f:
        return f.read()


class OutputIsALog(Case):
    def test_refused_before_anything_is_written(self):
        typed_log(self.log)
        before = contents(self.log)
        link = os.path.join(self.dir, "link.log")
        hard = os.path.join(self.dir, "hard.log")
        os.symlink(self.log, link)
        os.link(self.log, hard)
        files = sorted(os.listdir(self.dir))
        # The same file through its name, ./, a symbolic link and a hard link.
        for output in ("calls.log", "./calls.log", link, hard):
            for command in ("sqlite", "plot"):
                with self.subTest(command=command, output=output):
                    status, out, err = nubo_log([command, "-o", output, "calls.log"],
                                                cwd=self.dir)
                    self.assertEqual((status, out), (2, b""), err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn("is one of the logs read", err)
                    self.assertEqual(contents(self.log), before)
                    self.assertEqual(sorted(os.listdir(self.dir)), files)
        # Standard output appended to the log, the log given by name or as standard input.
        for args in (["csv", self.log], ["json", "-"], ["plot", "-o", "-", self.log]):
            with self.subTest(args):
                with open(self.log, "ab") as out, open(self.log, "rb") as log:
                    p = subprocess.run([NUBO_LOG] + args, stdin=log, stdout=out,
                                       stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(b"standard output is one of the logs read", p.stderr)
                self.assertEqual(contents(self.log), before)
        # Another output is written as ever.
        self.assertEqual(nubo_log(["sqlite", "-o", "calls.db", "calls.log"], cwd=self.dir)[0], 0)


class ModeAndOwner(Case):
    def run_with_umask(self, args, mask):
        p = subprocess.run([NUBO_LOG] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60, preexec_fn=lambda: os.umask(mask))
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_a_replaced_output_keeps_them_and_a_new_one_follows_the_umask(self):
        typed_log(self.log)
        for command, name in (("sqlite", "calls.db"), ("plot", "calls.svg")):
            with self.subTest(command):
                path = os.path.join(self.dir, name)
                self.run_with_umask([command, "-o", path, self.log], 0o027)
                self.assertEqual(os.stat(path).st_mode & 0o7777, 0o640)
                os.chmod(path, 0o600)
                owner = (os.getuid(), os.getgid())
                if os.geteuid() == 0:  # root may give the file away, and must keep it so
                    owner = (65534, 65534)
                    os.chown(path, *owner)
                self.run_with_umask([command, "-o", path, self.log], 0o022)
                st = os.stat(path)
                self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_gid), (0o600,) + owner)


class Leftovers(Case):
    def start_writer(self, db):
        """A run that has made its temporary file and waits for its log on a pipe; the
        run and the file's name."""
        before = set(self.temporaries())
        p = subprocess.Popen([NUBO_LOG, "sqlite", "-o", db, "-"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(1000):
            made = set(self.temporaries()) - before
            if made:
                return p, made.pop()
            time.sleep(0.01)
        self.fail("no temporary file was made")

    def stop(self, p):
        p.kill()
        p.wait()
        p.stdin.close()

    def temporaries(self):
        return sorted(n for n in os.listdir(self.dir) if n.startswith("calls.db."))

    def test_a_killed_runs_file_is_removed_by_a_later_run_and_a_live_runs_is_not(self):
        typed_log(self.log)
        db = os.path.join(self.dir, "calls.db")
        # A file of the user's own that only looks alike is left alone.
        with open(os.path.join(self.dir, "calls.db.backup"), "wb") as f:
            f.write(b"mine")
        killed, left = self.start_writer(db)
        self.stop(killed)
        self.assertEqual(self.temporaries(), sorted([left, "calls.db.backup"]))
        # The next run removes the killed run's file; it is a live one's until it ends.
        live, own = self.start_writer(db)
        try:
            self.assertEqual(self.temporaries(), sorted([own, "calls.db.backup"]))
            status, _, err = nubo_log(["sqlite", "-o", db, self.log])
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(self.temporaries(), sorted([own, "calls.db.backup"]))
            con = sqlite3.connect(db)
            self.assertEqual(con.execute("select count(*) from reports").fetchone(), (3,))
            con.close()
        finally:
            self.stop(live)
        self.assertEqual(nubo_log(["sqlite", "-o", db, self.log])[0], 0)
        self.assertEqual(self.temporaries(), ["calls.db.backup"])


if __name__ == "__main__":
    unittest.main()
