# SPDX-License-Identifier: MIT
"""A log rotated while nubo appends to it, as logrotate renames and compresses it, and the
generations read back by nubo-log as they lie."""

import glob
import gzip
import lzma
import os
import shutil
import subprocess
import threading
import time
import unittest

import harness
from harness import NUBO_LOG, NuboTest, nubo_env, run_nubo, write_files
from report import CONFIG, HEADER, footer, split_reports

SNIPPET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                       "logrotate.nubo")


def generations(log):
    """The generations of `log` oldest first: log.N.gz ... log.1, log."""
    def number(path):
        rest = path[len(log) + 1:]
        return int(rest.split(".")[0]) if path != log else 0
    return sorted(glob.glob(glob.escape(log) + "*"), key=number, reverse=True)


def read_generation(path):
    with open(path, "rb") as f:
        data = f.read()
    return gzip.decompress(data) if path.endswith(".gz") else data


def nubo_log(args, cwd=None, stdin=subprocess.DEVNULL):
    return harness.nubo_log(args, cwd, stdin, env={"LANG": "C.UTF-8", "TZ": "UTC"}, timeout=120)


class Rotation(NuboTest):
    def rotate(self, turn):
        """One turn as logrotate does it with compress and delaycompress: the generations
        renamed one number up, the one renamed to .1 a turn ago compressed as .2.gz, the
        log renamed to .1 and, every other turn, a new empty log created in its place."""
        log = self.log
        for path in generations(log):  # the oldest first, so that none is overwritten
            if path == log or path == log + ".1":
                continue
            n = int(path[len(log) + 1:].split(".")[0])
            os.rename(path, "%s.%d.gz" % (log, n + 1))
        if os.path.exists(log + ".1"):
            os.rename(log + ".1", log + ".2")
            with open(log + ".2", "rb") as src, gzip.open(log + ".2.gz.tmp", "wb", 1) as dst:
                shutil.copyfileobj(src, dst)
            os.rename(log + ".2.gz.tmp", log + ".2.gz")
            os.unlink(log + ".2")
        if os.path.exists(log):
            os.rename(log, log + ".1")
        if turn % 2:
            open(log, "ab").close()

    def test_rotation_while_many_runs_append(self):
        write_files(self.dir, cfg=CONFIG)
        # Twelve modems, each with a run of nubo after another on it, on ports 1 to 4.
        writers, runs_each = 12, 4
        modems = [self.modem("--rate", "2400", "--delay", "0") for _ in range(writers)]
        statuses = []
        lock = threading.Lock()

        def writer(k):
            port = k % 4 + 1
            for _ in range(runs_each):
                status = run_nubo([port, 0, 0, self.log], cwd=self.dir,
                                  env=nubo_env(modems[k].path, port))[0]
                with lock:
                    statuses.append(status)

        threads = [threading.Thread(target=writer, args=(k,)) for k in range(writers)]
        for t in threads:
            t.start()
        turns = 0
        while any(t.is_alive() for t in threads):
            self.rotate(turns)
            turns += 1
            time.sleep(0.02)
        for t in threads:
            t.join()

        self.assertEqual(statuses, [0] * writers * runs_each)
        self.assertGreater(turns, 50, "the log was rotated many times during the runs")
        reports = []
        for path in generations(self.log):
            data = read_generation(path)
            found = split_reports(data)
            # Nothing but whole reports: each header is where the one before ended.
            self.assertEqual(sum(len(HEADER.match(data, start).group(0)) + len(body)
                                 for _, body, start in found), len(data), path)
            reports += found
        self.assertEqual(len(reports), len(statuses))
        for _, body, _ in reports:
            self.assertEqual(body.count(b"\r\n"), 8)  # the link lines and the footer
            self.assertTrue(any(body.endswith(footer(p)) for p in (1, 2, 3, 4)), body)


class RotatedLogs(NuboTest):
    def log_of(self, reports, start):
        """A log of `reports` reports an hour apart from `start` (seconds since the epoch),
        on ports 1 and 2."""
        out = b""
        for k in range(reports):
            when = time.gmtime(start + 3600 * k)
            out += (b"\r\n \xda---- Connection report from NUBO v2.1  on " +
                    time.strftime("%a %b %d %H:%M:%S %Y", when).encode() + b"  --\xc4\xbf\r\n" +
                    (" \xb3 " + ("Receive Level".ljust(25) + "-%d dBm" % (10 + k % 20)).ljust(70) +
                     "\xb3\r\n").encode("latin-1") +
                    (" \xb3 " + ("Modulation".ljust(25) + "V.%d" % (32 + k % 3)).ljust(70) +
                     "\xb3\r\n").encode("latin-1") +
                    footer(1 + k % 2))
        return out

    def test_generations_read_as_they_lie(self):
        # Four generations, oldest first: .3.gz (two gzip members), .2.gz, .1 (plain, as
        # delaycompress leaves it) and the log; the shell lists them newest first.
        parts = [self.log_of(40, 1767225600 + 86400 * 10 * g) for g in range(4)]
        with open(self.log + ".3.gz", "wb") as f:
            half = len(parts[0]) // 2
            f.write(gzip.compress(parts[0][:half]) + gzip.compress(parts[0][half:]))
        with open(self.log + ".2.gz", "wb") as f:
            f.write(gzip.compress(parts[1]))
        with open(self.log + ".1", "wb") as f:
            f.write(parts[2])
        with open(self.log, "wb") as f:
            f.write(parts[3])
        shell_order = sorted(glob.glob(glob.escape(self.log) + "*"))
        self.assertEqual([os.path.basename(p) for p in shell_order],
                         ["calls.log", "calls.log.1", "calls.log.2.gz", "calls.log.3.gz"])
        zcat = subprocess.run(["zcat", "-f"] + generations(self.log), stdout=subprocess.PIPE,
                              check=True).stdout
        self.assertEqual(zcat, b"".join(parts))
        for command in (["csv"], ["json"], ["csv", "--text"], ["summary"], ["json", "--last", "7"]):
            status, out, err = nubo_log(command + shell_order)
            self.assertEqual((status, err), (0, ""), command)
            p = subprocess.run([NUBO_LOG] + command + ["-"], input=zcat, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=dict(os.environ, LANG="C.UTF-8"),
                               timeout=120)
            self.assertEqual((p.returncode, p.stderr), (0, b""), command)
            self.assertEqual(out, p.stdout, command)
        # Generations compressed with xz (logrotate's compresscmd xz) and zstd are read the
        # same way.
        older = self.log_of(40, 1767225600 - 86400 * 20)
        oldest = self.log_of(40, 1767225600 - 86400 * 40)
        with open(self.log + ".4.xz", "wb") as f:
            f.write(lzma.compress(older))
        compressed = [self.log + ".4.xz"]
        if shutil.which("zstd"):
            zst = subprocess.run(["zstd", "-q", "-c"], input=oldest, stdout=subprocess.PIPE,
                                 check=True).stdout
            with open(self.log + ".5.zst", "wb") as f:
                f.write(zst)
            compressed.insert(0, self.log + ".5.zst")
        else:
            oldest = b""  # (zstd not installed: that generation is left out)
        status, out, err = nubo_log(["csv"] + sorted(glob.glob(glob.escape(self.log) + "*")))
        self.assertEqual((status, err), (0, ""))
        p = subprocess.run([NUBO_LOG, "csv", "-"], input=oldest + older + b"".join(parts),
                           capture_output=True, timeout=120)
        self.assertEqual(out, p.stdout)
        for path in compressed:
            os.unlink(path)
        # Inputs that are not regular files are read in the order given, every byte of them.
        p = subprocess.run(["bash", "-c", '"$0" csv <(cat "$1") <(cat "$2")', NUBO_LOG,
                            self.log, self.log + ".1"], capture_output=True, timeout=120)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        piped = subprocess.run([NUBO_LOG, "csv", "-"], input=parts[3] + parts[2],
                               capture_output=True, timeout=120).stdout
        self.assertEqual(p.stdout, piped)
        # A cut-off or damaged compressed generation is a read error after what it held.
        with open(self.log + ".3.gz", "rb") as f:
            whole = f.read()
        for name, data in (("cut off", whole[:len(whole) * 2 // 3]),
                           ("damaged", whole[:40] + bytes(64) + whole[104:])):
            with open(self.log + ".3.gz", "wb") as f:
                f.write(data)
            status, out, err = nubo_log(["csv", self.log + ".3.gz"])
            self.assertEqual((status, err), (3, "nubo-log: %s.3.gz: cannot read: Bad message\n"
                                             % self.log), name)

    def test_the_snippet_with_the_real_logrotate(self):
        logrotate = shutil.which("logrotate") or shutil.which("/usr/sbin/logrotate")
        if not logrotate:
            self.skipTest("logrotate not installed")
        with open(SNIPPET) as f:
            snippet = f.read()
        self.assertNotIn("\tcopytruncate", snippet)
        conf = os.path.join(self.dir, "logrotate.conf")
        with open(conf, "w") as f:
            f.write(snippet.replace("/var/log/nubo.log", self.log)
                    .replace("/var/log/nubo.out", os.path.join(self.dir, "nubo.out")))
        os.chmod(conf, 0o644)
        parts = [self.log_of(10, 1767225600 + 86400 * 10 * g) for g in range(4)]
        for part in parts:
            with open(self.log, "ab") as f:
                f.write(part)
            p = subprocess.run([logrotate, "-f", "-s", os.path.join(self.dir, "state"), conf],
                               capture_output=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual([os.path.basename(p) for p in generations(self.log)],
                         ["calls.log.4.gz", "calls.log.3.gz", "calls.log.2.gz", "calls.log.1"])
        status, out, err = nubo_log(["csv"] + sorted(glob.glob(glob.escape(self.log) + "*")))
        self.assertEqual((status, err), (0, ""))
        p = subprocess.run([NUBO_LOG, "csv", "-"], input=b"".join(parts), capture_output=True,
                           timeout=60)
        self.assertEqual(out, p.stdout)


if __name__ == "__main__":
    unittest.main()
