# SPDX-License-Identifier: MIT
"""Always killable: SIGTERM ends the run with 143 and the usual clean-up whatever nubo is
waiting for (a screen nobody reads, a terminal stopped with Ctrl-S, a FIFO log that is
not read), and files that would make it wait are refused at once."""

import fcntl
import os
import signal
import struct
import subprocess
import sys
import termios
import time
import unittest

from harness import NO_CFG, NO_CMD, NO_LOG, NUBO, Console, NuboTest, Pty, nubo_env, write_files
from report import CONFIG

# Generous: the run ends within 200 ms of the signal; this only keeps a loaded machine
# from failing the test. The time taken is printed.
END_BOUND = 3.0

F_GETPIPE_SZ = 1032


class Killable(NuboTest):
    def setUp(self):
        super().setUp()
        self.fds = []

    def tearDown(self):
        for fd in self.fds:
            try:
                os.close(fd)
            except OSError:
                pass
        super().tearDown()

    def keep(self, *fds):
        self.fds.extend(fds)
        return fds if len(fds) > 1 else fds[0]

    def terminate(self, proc, what, signo=signal.SIGTERM):
        """Sends the signal (SIGTERM unless told); returns the status, checking that the run
        ended promptly."""
        start = time.monotonic()
        proc.send_signal(signo)
        rc = proc.wait(timeout=10)
        took = time.monotonic() - start
        print("\n  %s: ended %.0f ms after %s" % (what, took * 1000, signal.Signals(signo).name),
              file=sys.stderr)
        self.assertLess(took, END_BOUND)
        return rc

    def test_screen_nobody_reads(self):
        # A bare pseudo-terminal as the port, flooded with bytes; a pipe nobody reads as
        # the screen; a pseudo-terminal as the keyboard. Each exit signal ends the run.
        for signo in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal.Signals(signo).name):
                port = Pty(raw=True)
                master, slave = self.keep(port.master, port.slave)
                device = port.path
                port_before = termios.tcgetattr(slave)
                console = Console()
                self.addCleanup(console.close)
                screen_r, screen_w = self.keep(*os.pipe())
                proc = subprocess.Popen([NUBO, "2", "9600", "0", "TERM"], stdin=console.slave,
                                        stdout=screen_w, stderr=subprocess.PIPE,
                                        env=nubo_env(device, 2), cwd=self.dir)
                self.addCleanup(proc.stderr.close)
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                os.close(screen_w)
                os.set_blocking(master, False)
                # The modem keeps sending until nubo has stopped taking its bytes, with the
                # screen pipe full (its pages hold less than its size then), and a while
                # longer.
                room = fcntl.fcntl(screen_r, F_GETPIPE_SZ)
                full_since = None
                end = time.monotonic() + 20.0
                while full_since is None or time.monotonic() < full_since + 0.5:
                    self.assertLess(time.monotonic(), end, "the screen pipe never filled")
                    try:
                        os.write(master, b"A" * 4096)
                        continue
                    except BlockingIOError:
                        time.sleep(0.02)
                    if full_since is None and self.pipe_bytes(screen_r) > room // 2:
                        full_since = time.monotonic()
                self.assertIsNone(proc.poll())
                self.assertEqual(self.terminate(proc, "screen nobody reads", signo), 128 + signo)
                self.assertEqual(termios.tcgetattr(slave), port_before, "port put back")
                self.assertEqual(console.settings(), console.before, "console put back")
                self.assertEqual(os.listdir(self.lock_dir), [], "lock file removed")
                self.assertEqual(proc.stderr.read(), b"")

    @staticmethod
    def pipe_bytes(fd):
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]

    def stopped_terminal(self):
        """A terminal whose output was stopped with Ctrl-S."""
        terminal = Pty()
        master, slave = self.keep(terminal.master, terminal.slave)
        attrs = termios.tcgetattr(slave)
        attrs[0] |= termios.IXON
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        os.write(master, b"\x13")
        time.sleep(0.1)
        return master, slave

    def test_terminal_stopped_with_ctrl_s(self):
        write_files(self.dir, cfg=CONFIG)
        cases = [
            # (what, modem options): waiting for the modem, or already on the way out
            # with the last screen line waiting for the terminal.
            ("waiting for the modem", ["--silent", "AT&V1"]),
            ("report written, exit waits for the screen", ["--rate", "2400"]),
        ]
        for what, options in cases:
            with self.subTest(what):
                modem = self.modem(*options)
                before = modem.settings()
                master, slave = self.stopped_terminal()
                proc = subprocess.Popen([NUBO, "2", "4800", "0", self.log],
                                        stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                                        env=nubo_env(modem.path, 2), cwd=self.dir)
                self.wait_until(lambda: b"AT&V1\r" in modem.received())
                if options[0] == "--rate":
                    self.wait_until(lambda: os.path.getsize(self.log) > 0)
                time.sleep(0.5)
                self.assertIsNone(proc.poll())
                self.assertEqual(self.terminate(proc, "stopped terminal, " + what), 143)
                self.assertEqual(modem.settings(), before)
                self.assertEqual(os.listdir(self.lock_dir), [])

    def test_fifo_log_that_is_not_read(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--rate", "2400")
        before = modem.settings()
        fifo = os.path.join(self.dir, "fifo.log")
        os.mkfifo(fifo)
        reader = self.keep(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        filler = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            while True:
                os.write(filler, b"x" * 4096)
        except BlockingIOError:
            pass
        os.close(filler)
        proc = subprocess.Popen([NUBO, "2", "4800", "0", fifo], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, env=nubo_env(modem.path, 2),
                                cwd=self.dir)
        self.wait_until(lambda: b"AT&V1\r" in modem.received())
        time.sleep(1.0)
        self.assertIsNone(proc.poll(), "waiting for room in the FIFO")
        self.assertEqual(self.terminate(proc, "FIFO log that is not read"), 143)
        self.assertEqual(proc.stdout.read(), b"NUBO: Error 143\n\n")
        proc.stdout.close()
        self.assertEqual(modem.settings(), before)
        self.assertEqual(os.listdir(self.lock_dir), [])
        del reader

    def test_fifo_log_with_a_reader(self):
        write_files(self.dir, cfg=CONFIG)
        modem = self.modem("--rate", "2400")
        fifo = os.path.join(self.dir, "fifo.log")
        os.mkfifo(fifo)
        reader = self.keep(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        rc, stdout, _ = self.nubo(["2", "0", "0", fifo], modem)
        self.assertEqual((rc, stdout), (0, b"\n"))
        self.assertTrue(os.read(reader, 65536).startswith(b"\r\n \xda---- Connection report"))

    def test_inputs_that_are_not_regular_files(self):
        os.mkfifo(os.path.join(self.dir, "fifo"))
        # A FIFO that has a writer who never writes: opening it does not wait, reading would.
        os.mkfifo(os.path.join(self.dir, "fifo-w"))
        self.keep(os.open(os.path.join(self.dir, "fifo-w"), os.O_RDWR | os.O_NONBLOCK))
        os.mkdir(os.path.join(self.dir, "dir"))
        with open(os.path.join(self.dir, "real.cfg"), "w") as f:
            f.write(CONFIG)
        modem = self.modem("--rate", "2400")
        cases = [
            # (what, NUBO.CMD, NUBO.CFG, log: a name in the scratch directory, or a file
            # written there; a tuple is a symlink to its path), status, stdout
            ("directory as NUBO.CMD", ("dir",), CONFIG, "calls.log", 2, NO_CMD),
            ("FIFO without a writer as NUBO.CMD", ("fifo",), CONFIG, "calls.log", 2, NO_CMD),
            ("FIFO with a silent writer as NUBO.CMD", ("fifo-w",), CONFIG, "calls.log", 2,
             NO_CMD),
            ("device as NUBO.CMD", ("/dev/zero",), CONFIG, "calls.log", 2, NO_CMD),
            ("directory as NUBO.CFG", "[Link diag] AT&V1\n", ("dir",), "calls.log", 3, NO_CFG),
            ("FIFO without a writer as NUBO.CFG", "[Link diag] AT&V1\n", ("fifo",), "calls.log",
             3, NO_CFG),
            ("FIFO with a silent writer as NUBO.CFG", "[Link diag] AT&V1\n", ("fifo-w",),
             "calls.log", 3, NO_CFG),
            ("endless device as NUBO.CFG", "[Link diag] AT&V1\n", ("/dev/zero",), "calls.log",
             3, NO_CFG),
            # A regular file whose read fails (the program's own memory, read at 0: EIO).
            ("read error as NUBO.CFG", "[Link diag] AT&V1\n", ("/proc/self/mem",),
             "calls.log", 3, NO_CFG),
            ("FIFO without a reader as log", "[Link diag] AT&V1\n", CONFIG, "fifo", 4, NO_LOG),
            ("directory as log", "[Link diag] AT&V1\n", CONFIG, "dir", 4, NO_LOG),
            ("symlink to a regular NUBO.CFG", "[Link diag] AT&V1\n", ("real.cfg",), "calls.log",
             0, b"\n"),
        ]
        for what, cmd, cfg, log, status, out in cases:
            with self.subTest(what):
                for name, content in (("NUBO.CMD", cmd), ("NUBO.CFG", cfg)):
                    path = os.path.join(self.dir, name)
                    if os.path.lexists(path):
                        os.remove(path)
                    if isinstance(content, tuple):
                        os.symlink(os.path.join(self.dir, content[0]), path)
                    else:
                        write_files(self.dir, **{name[-3:].lower(): content,
                                                 ("cfg" if name == "NUBO.CMD" else "cmd"): None})
                sent_before = len(modem.received())
                start = time.monotonic()
                rc, stdout, _ = self.nubo(["2", "0", "0", os.path.join(self.dir, log)], modem,
                                          timeout=20)
                self.assertEqual((rc, stdout), (status, out))
                if status:
                    self.assertLess(time.monotonic() - start, END_BOUND, "refused at once")
                    self.assertEqual(len(modem.received()), sent_before, "nothing sent")
                self.assertEqual(os.listdir(self.lock_dir), [])


if __name__ == "__main__":
    unittest.main()
