# SPDX-License-Identifier: MIT
"""Helpers for the end-to-end tests: the real nubo binary against the simulated modem.

Each test gets a scratch directory for NUBO.CMD, NUBO.CFG and the log, a simulated modem
on a pseudo-terminal (its path handed to nubo through NUBO_COM<n>), and, for terminal
mode, a pseudo-terminal of its own as nubo's console. nubo's lock files go to a scratch
lock directory (NUBO_LOCK_DIR), never to the machine's own.
"""

import atexit
import ctypes
import errno
import fcntl
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time
import tty
import unittest

NUBO = os.environ.get("NUBO_BIN", "nubo")
SIM = os.environ.get("NUBO_SIM", "nubo-modemsim")
NUBO_LOG = os.environ.get("NUBO_LOG_BIN", "nubo-log")

LINK_CMD = "AT&V1"
FAST_CMD = "AT&V2"
CMD_FILE = "[Link diag] AT&V1\r\n[Fast diag] AT&V2\r\n"

# What the screen shows when the modem gives no usable answer, after each command.
NO_RESPONSE_LINK = b"\n\nNUBO - No response from modem.\nNUBO: Error 5\n\n"
NO_RESPONSE_FAST = b"\n\nNUBO - No response from modem.\nNUBO: Error 6\n\n"

# What terminal mode shows when it starts.
BANNER = b"NUBO Terminal mode. Press [Esc] to exit.\n\n"

# What the screen shows when a file cannot be opened, or the log cannot be written.
NO_CMD = b"\n\nNUBO: Cannot open modem command file\nNUBO: Error 2\n\n"
NO_CFG = b"\n\nNUBO: Cannot open configuration (.CFG) file\nNUBO: Error 3\n\n"
NO_LOG = b"\n\nNUBO: Cannot open log file\nNUBO: Error 4\n\n"
CANNOT_WRITE = b"\n\nNUBO: Cannot write log file\nNUBO: Error 4\n\n"


class Modem:
    """The simulated modem, started with the given options; stop() ends it cleanly."""

    def __init__(self, *args, script=None, workdir=None):
        self.workdir = workdir or tempfile.mkdtemp(prefix="nubo-modem-")
        self.capture_path = os.path.join(self.workdir, "capture.bin")
        cmd = [SIM, "--capture", self.capture_path]
        if script is not None:
            script_path = os.path.join(self.workdir, "modem.script")
            with open(script_path, "w", encoding="latin-1", newline="\n") as f:
                f.write(script)
            cmd += ["--script", script_path]
        cmd += list(args)
        self.stderr_path = os.path.join(self.workdir, "modem.err")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err)
        line = self.proc.stdout.readline().decode().strip()
        self.proc.stdout.close()
        if not line.startswith("/dev/"):
            self.proc.kill()
            self.proc.wait()
            with open(self.stderr_path, "rb") as err:
                raise RuntimeError("modem simulator did not start: %r %r" % (line, err.read()))
        self.path = line

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def received(self):
        """Every byte the modem received so far (stop() first for a complete record)."""
        try:
            with open(self.capture_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def settings(self):
        """The line settings of the port, read through a descriptor of our own."""
        fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return termios.tcgetattr(fd)
        finally:
            os.close(fd)


class OpenWatch:
    """Tells whether anyone opened a file (a device node) since the last look, through
    inotify: a refused run must not even open the port."""

    IN_OPEN = 0x20

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_OPEN) < 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(err, "inotify_add_watch", path)

    def opened(self):
        """True when the file was opened since the last call."""
        events = b""
        while True:
            try:
                events += os.read(self.fd, 4096)
            except BlockingIOError:
                return len(events) > 0

    def close(self):
        os.close(self.fd)


# The lock directory of the test under way (NuboTest sets it); a fresh one otherwise.
lock_dir = None


def nubo_env(device, port=2, extra=None):
    global lock_dir
    env = dict(os.environ)
    for n in range(1, 5):
        env.pop("NUBO_COM%d" % n, None)
    env["NUBO_COM%d" % port] = device
    env["TZ"] = "UTC"
    if lock_dir is None:
        lock_dir = tempfile.mkdtemp(prefix="nubo-lock-")
        atexit.register(shutil.rmtree, lock_dir, True)
    env["NUBO_LOCK_DIR"] = lock_dir
    if extra:
        env.update(extra)
    return env


def reachable_by_others(path):
    """True when a user who is neither the owner nor in the group can get to `path`: every
    directory on the way lets others search it."""
    path = os.path.realpath(path)
    while True:
        parent = os.path.dirname(path)
        if parent == path:
            return True
        if not os.stat(parent).st_mode & 0o001:
            return False
        path = parent


_copy_for_others = None


def nubo_for_other_users():
    """The path of a copy of nubo that another user can run, for tests that run it as one;
    None when the temporary directory is out of other users' reach (the scratch
    directories are there too).

    The build may sit in a directory only its owner can enter (root's home, a `mktemp -d`
    one), so the copy goes to a directory of its own under the temporary directory.
    """
    global _copy_for_others
    if _copy_for_others is None and reachable_by_others(tempfile.gettempdir()):
        directory = tempfile.mkdtemp(prefix="nubo-bin-")
        atexit.register(shutil.rmtree, directory, True)
        os.chmod(directory, 0o755)
        copy = os.path.join(directory, "nubo")
        shutil.copyfile(NUBO, copy)
        os.chmod(copy, 0o755)
        _copy_for_others = copy
    return _copy_for_others


def as_nobody():
    """Becomes the user and group nobody (for preexec_fn; only root can)."""
    os.setgid(65534)
    os.setgroups([])
    os.setuid(65534)


def another_user():
    """How to run nubo as another, ordinary user: (program, preexec_fn), where program is a
    copy of nubo that user can reach and preexec_fn becomes that user; or, where that cannot
    be had, the reason as a string. Every test that runs nubo as another user goes through
    here (or as_another_user), so that a build in a directory only its owner can enter
    (root's home, a home of mode 0700) skips with the reason instead of failing."""
    if os.geteuid() != 0:
        return "needs root to run nubo as another user"
    program = nubo_for_other_users()
    if program is None:
        return "the temporary directory is out of other users' reach"
    return program, as_nobody


def as_another_user(test):
    """another_user() for a test that cannot go on without it: skips `test` with the
    reason."""
    how = another_user()
    if isinstance(how, str):
        test.skipTest(how)
    return how


def run_nubo(args, cwd=None, env=None, timeout=90, stdin=subprocess.DEVNULL, preexec_fn=None,
             program=None):
    """Runs nubo (or `program`, a copy of it) to its end; returns (status, stdout bytes,
    stderr bytes)."""
    p = subprocess.run([program or NUBO] + [str(a) for a in args], cwd=cwd, env=env, stdin=stdin,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def nubo_log(args, cwd=None, stdin=subprocess.DEVNULL, env=None, timeout=60):
    """Runs nubo-log to its end, with LANG=C.UTF-8 unless LANG is set and `env` on top;
    returns (status, stdout bytes, stderr text)."""
    run_env = dict(os.environ)
    run_env.setdefault("LANG", "C.UTF-8")
    if env:
        run_env.update(env)
    p = subprocess.run([NUBO_LOG] + list(args), cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout, env=run_env)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def ascii_pid(pid):
    """A lock file's contents as nubo and the dialers write them: the number in ten
    columns and a line feed."""
    return b"%10d\n" % pid


def dead_pid():
    """The number of a process that has ended (and been reaped)."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def write_files(directory, cmd=CMD_FILE, cfg=None):
    if cmd is not None:
        with open(os.path.join(directory, "NUBO.CMD"), "wb") as f:
            f.write(cmd.encode("latin-1") if isinstance(cmd, str) else cmd)
    if cfg is not None:
        with open(os.path.join(directory, "NUBO.CFG"), "wb") as f:
            f.write(cfg.encode("latin-1") if isinstance(cfg, str) else cfg)


def read_all(fd, quiet=0.3, limit=5.0):
    """Reads from fd until it has been quiet for `quiet` seconds (or `limit` passed)."""
    out = b""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], quiet)
        if not r:
            break
        try:
            data = os.read(fd, 65536)
        except OSError:
            break
        if not data:
            break
        out += data
    return out


def read_until(fd, wanted, limit=5.0):
    """Reads from fd until `wanted` has been seen (or `limit` passed); returns all read."""
    out = b""
    end = time.monotonic() + limit
    while wanted not in out and time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                data = os.read(fd, 65536)
            except OSError:
                break
            if not data:
                break
            out += data
    return out


class Pty:
    """A pseudo-terminal pair whose slave stands in for a serial port or a console; the one
    place where the tests open one (the simulated modem opens its own)."""

    def __init__(self, raw=False):
        self.master, self.slave = pty.openpty()
        if raw:
            tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def settings(self):
        return termios.tcgetattr(self.slave)

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class Console(Pty):
    """A pseudo-terminal as nubo's keyboard and screen (terminal mode)."""

    def __init__(self):
        super().__init__()
        self.before = self.settings()

    def start(self, args, env, cwd=None):
        self.proc = subprocess.Popen([NUBO] + [str(a) for a in args], stdin=self.slave,
                                     stdout=self.slave, stderr=subprocess.PIPE, env=env, cwd=cwd)
        return self.proc

    def type(self, data):
        os.write(self.master, data)

    def screen(self, quiet=0.3):
        return read_all(self.master, quiet)

    def screen_until(self, wanted, limit=5.0):
        return read_until(self.master, wanted, limit)

    def close(self):
        proc = getattr(self, "proc", None)
        if proc is not None and proc.stderr is not None:
            proc.stderr.close()
        super().close()


TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int)


def exclusive(fd):
    """The exclusive mark of the terminal open on `fd` (1 set, 0 clear)."""
    return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0\0\0\0"))[0]


def mark_set(path):
    """True when the device is marked exclusive (an open refused with EBUSY counts too)."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno == errno.EBUSY:
            return True
        raise
    try:
        return exclusive(fd) == 1
    finally:
        os.close(fd)


class NuboTest(unittest.TestCase):
    """Gives each test a scratch directory and stops what it started."""

    def setUp(self):
        global lock_dir
        self.dir = tempfile.mkdtemp(prefix="nubo-e2e-")
        self.log = os.path.join(self.dir, "calls.log")
        self.lock_dir = os.path.join(self.dir, "lock")
        os.mkdir(self.lock_dir)
        lock_dir = self.lock_dir
        self._modems = []

    def tearDown(self):
        for m in self._modems:
            m.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def modem(self, *args, script=None):
        m = Modem(*args, script=script, workdir=tempfile.mkdtemp(dir=self.dir))
        self._modems.append(m)
        return m

    def lock_files(self):
        """The lock directory's files and their contents."""
        out = {}
        for name in os.listdir(self.lock_dir):
            with open(os.path.join(self.lock_dir, name), "rb") as f:
                out[name] = f.read()
        return out

    def wait_until(self, condition, limit=20.0, every=0.05):
        """Looks at condition() every `every` seconds until it holds; fails the test when
        `limit` seconds pass first."""
        end = time.monotonic() + limit
        while not condition():
            self.assertLess(time.monotonic(), end, "nubo did not get there")
            time.sleep(every)

    def nubo(self, args, modem, port=2, **kw):
        return run_nubo(args, cwd=kw.pop("cwd", self.dir), env=nubo_env(modem.path, port), **kw)

    def log_bytes(self):
        with open(self.log, "rb") as f:
            return f.read()
