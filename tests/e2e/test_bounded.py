# SPDX-License-Identifier: MIT
"""Bounded whatever comes in: nubo's peak memory (GNU time) while a server floods it with
telnet sub-negotiations in each phase of the start, and while keys are piped into terminal
mode faster than the port takes them; and the line settings found put back on the ways out
that come after nubo has set them but before the server confirmed them."""

import os
import resource
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import BANNER, NUBO, Console, NuboTest, Pty, nubo_env, write_files
from netserve import COM_PORT, DO, IAC, SB, SE, WILL, Server, TelnetRecord
from report import CONFIG

# GNU time reports the peak of the program alone (a child forked from this Python process
# would count Python's pages until it calls exec).
GNU_TIME = "/usr/bin/time"
PEAK_LIMIT_KB = 8 * 1024
# An address-space limit on the measured run, as `ulimit -v` sets it, so that a run that
# does grow fails here instead of taking the machine's memory.
ADDRESS_SPACE = 1 << 30

AGREE = bytes([IAC, DO, COM_PORT, IAC, WILL, 0, IAC, DO, 0])
# A small complete sub-negotiation of another option (ECHO), and the answer to a speed
# query (9600) that comes again and again.
OTHER_SUB = bytes([IAC, SB, 1, IAC, SE])
SPEED_ANSWER = bytes([IAC, SB, COM_PORT, 101, 0, 0, 0x25, 0x80, IAC, SE])

QUERIES = [("sb", c, 0) for c in (1, 2, 3, 4, 5)]
SET_2400 = [("sb", 1, 2400), ("sb", 2, 8), ("sb", 3, 1), ("sb", 4, 1), ("sb", 5, 1)]
# What the server below says is in force, each value other than what nubo sets.
IN_FORCE = {1: 19200, 2: 7, 3: 2, 4: 2, 5: 3}
RESTORE = [("sb", c, v) for c, v in sorted(IN_FORCE.items())]


def instrumented():
    with open(NUBO, "rb") as f:
        return b"__asan_init" in f.read()


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def flooding(agree, unit):
    """A server that agrees to telnet or not, then sends `unit` over and over until the
    client goes."""

    def behave(conn):
        if agree:
            conn.sendall(AGREE)
        block = unit * (65536 // len(unit))
        end = time.monotonic() + 60
        while time.monotonic() < end:
            conn.sendall(block)

    return behave


def never_reading(agree):
    """A server that takes nothing: its receive queue fills and then the client's."""

    def behave(conn):
        if agree:
            conn.sendall(AGREE)
        time.sleep(60)

    return behave


def answering_queries_only(records, closed):
    """A telnet server that answers the queries (value 0) with IN_FORCE and never the
    settings; what the client sends is recorded in a TelnetRecord added to `records`, and
    `closed` (an Event) is set once the client has gone."""

    def behave(conn):
        conn.sendall(AGREE)
        record = TelnetRecord()
        records.append(record)
        seen = 0
        while True:
            try:
                chunk = conn.recv(4096)
            except OSError:
                chunk = b""
            if not chunk:
                closed.set()
                return
            record.feed(chunk)
            for event in record.events[seen:]:
                if event[0] == "sb" and event[2] == 0 and event[1] in IN_FORCE:
                    width = 4 if event[1] == 1 else 1
                    conn.sendall(bytes([IAC, SB, COM_PORT, event[1] + 100]) +
                                 IN_FORCE[event[1]].to_bytes(width, "big") + bytes([IAC, SE]))
            seen = len(record.events)

    return behave


def fill_output(fd):
    """Writes to a terminal until it takes no more (its reader never reads): the kernel
    moves what was written on in the background, so it is full once it stays full."""
    os.set_blocking(fd, False)
    for piece in (4096, 1):
        idle = 0
        while idle < 5:
            try:
                os.write(fd, b"\0" * piece)
                idle = 0
            except BlockingIOError:
                idle += 1
                time.sleep(0.05)


class Measured:
    """nubo under GNU time: start() it, then finish() for (status, stdout, stderr, peak KB,
    seconds)."""

    def __init__(self, args, env, cwd, stdin=subprocess.DEVNULL):
        self.report = tempfile.mktemp(prefix="nubo-peak-", dir=cwd)
        self.start = time.monotonic()
        self.proc = subprocess.Popen([GNU_TIME, "-q", "-f", "%M", "-o", self.report, NUBO] +
                                     [str(a) for a in args], cwd=cwd, env=env, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=limit_address_space)

    def nubo_pid(self):
        """nubo's own process id (GNU time's child)."""
        path = "/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)
        end = time.monotonic() + 5
        while time.monotonic() < end:
            with open(path) as f:
                children = f.read().split()
            if children:
                return int(children[0])
            time.sleep(0.01)
        raise AssertionError("nubo did not start")

    def signal(self, signo):
        os.kill(self.nubo_pid(), signo)

    def finish(self, timeout=60):
        stdout, stderr = self.proc.communicate(timeout=timeout)
        took = time.monotonic() - self.start
        with open(self.report) as f:
            peak = int(f.read().split()[-1])
        return self.proc.returncode, stdout, stderr, peak, took


class Bounded(NuboTest):
    def setUp(self):
        super().setUp()
        if not os.access(GNU_TIME, os.X_OK):
            self.fail("GNU time is needed (Debian package time)")
        write_files(self.dir, cfg=CONFIG)

    def server(self, behave):
        server = Server(behave)
        self.addCleanup(server.close)
        return server

    def test_floods_in_each_phase_of_the_start(self):
        if instrumented():
            self.skipTest("peak memory is not the program's own under AddressSanitizer")
        cases = [
            # phase, server, scheme, speed, log or TERM, status, stdout, line on stderr
            ("the greeting, from a server that never agrees", flooding(False, OTHER_SUB),
             "2400", self.log, 86, b"NUBO: Error 86\n\n",
             "no RFC 2217 (telnet) answer from the server"),
            ("the greeting, com-port answers before any agreement",
             flooding(False, SPEED_ANSWER), "0", self.log, 86, b"NUBO: Error 86\n\n",
             "no RFC 2217 (telnet) answer from the server"),
            ("the line settings, speed answers alone", flooding(True, SPEED_ANSWER), "2400",
             self.log, 89, b"NUBO: Error 89\n\n",
             "the server does not take the line settings (no answer within 3 s)"),
            ("the queries at speed 0, speed answers alone", flooding(True, SPEED_ANSWER), "0",
             "TERM", 0, BANNER, None),
            ("the queries at speed 0, other sub-negotiations", flooding(True, OTHER_SUB), "0",
             "TERM", 0, BANNER, None),
        ]
        for phase, behave, speed, last, status, stdout, reason in cases:
            with self.subTest(phase):
                address = "rfc2217://127.0.0.1:%d" % self.server(behave).port
                run = Measured(["2", speed, "0", last], nubo_env(address, 2), self.dir)
                rc, out, err, peak, took = run.finish()
                print("\n  flood during %s: status %d, peak %d KB, %.2f s" %
                      (phase, rc, peak, took), end="")
                self.assertEqual((rc, out), (status, stdout), err)
                lines = err.decode("latin-1").splitlines()
                self.assertEqual(lines, ["NUBO: %s: %s" % (address, reason)] if reason else [])
                self.assertLess(peak, PEAK_LIMIT_KB)

    def test_keys_piped_faster_than_the_port_takes_them(self):
        # 256 MB piped into a port that takes nothing: the pipe's writer waits, and the
        # signal still ends the run at once.
        if instrumented():
            self.skipTest("peak memory is not the program's own under AddressSanitizer")
        stuck = Pty()
        self.addCleanup(stuck.close)
        ports = [("pty", stuck.path),
                 ("tcp", "tcp://127.0.0.1:%d" % self.server(never_reading(False)).port),
                 ("rfc2217", "rfc2217://127.0.0.1:%d" % self.server(never_reading(True)).port)]
        for name, address in ports:
            with self.subTest(name):
                read_end, write_end = os.pipe()
                run = Measured(["2", "0", "0", "TERM"], nubo_env(address, 2), self.dir,
                               stdin=read_end)
                os.close(read_end)
                written = [0]

                def feed():
                    chunk = b"AT&V1\r" * ((1 << 20) // 6)
                    try:
                        while written[0] < 256 << 20:
                            written[0] += os.write(write_end, chunk)
                    except OSError:
                        pass

                writer = threading.Thread(target=feed, daemon=True)
                writer.start()
                # Time for the port to fill and for the keys to pile up if they would.
                time.sleep(5 if name == "rfc2217" else 2)
                run.signal(signal.SIGTERM)
                rc, out, err, peak, took = run.finish(timeout=10)
                writer.join(10)  # the reader gone, the write fails
                os.close(write_end)
                print("\n  256 MB piped, %s port: %d bytes taken, status %d, peak %d KB" %
                      (name, written[0], rc, peak), end="")
                self.assertEqual((rc, err), (143, b""))
                self.assertTrue(out.startswith(BANNER), out)
                self.assertLess(peak, PEAK_LIMIT_KB)
                self.assertLess(written[0], 64 << 20, "the writer waits for the port")

    def test_piped_keys_reach_the_modem_in_order(self):
        # Read as the port takes them, piped keys still arrive whole: a cursor key cut by
        # a pause in the reading stays one key (a zero byte), not the Esc that ends the
        # mode; an Esc in the input ends it when reached, the input's end as well.
        text = b"abc \x1b[A\x1bOP\x1b[1;5C def\r" * 16384
        sent = b"abc \0\0\0 def\r" * 16384
        cases = [("the input ends", text, sent),
                 ("an Esc in the input", text + b"\x1b\x1b" + b"ATZ\r" * 100, sent)]
        for name, keys, received in cases:
            with self.subTest(name):
                modem = self.modem("--no-echo")
                p = subprocess.run([NUBO, "2", "9600", "0", "TERM"], input=keys, cwd=self.dir,
                                   env=nubo_env(modem.path, 2), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=120)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (0, BANNER, b""))
                modem.stop()
                self.assertEqual(modem.received(), received)

    def test_esc_typed_while_the_port_takes_nothing(self):
        # Keys typed ahead wait for a port whose output is full; the Esc typed after them
        # ends the mode at once instead of behind a second's wait for each of them.
        stuck = Pty(raw=True)
        self.addCleanup(stuck.close)
        fill_output(stuck.slave)
        console = Console()
        self.addCleanup(console.close)
        proc = console.start(["2", "0", "0", "TERM"], nubo_env(stuck.path, 2), cwd=self.dir)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertIn(b"exit.", console.screen_until(b"exit."))
        console.type(b"x" * 30)
        time.sleep(0.2)
        start = time.monotonic()
        console.type(b"\x1b")
        try:
            rc = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.fail("Esc did not end terminal mode: 30 keys that take a second each "
                      "came first")
        print("\n  Esc after 30 keys the port does not take: ended after %.2f s" %
              (time.monotonic() - start), end="")
        self.assertEqual((rc, proc.stderr.read()), (0, b""))

    def test_settings_put_back_when_never_confirmed(self):
        # nubo has set the line and the server has not confirmed it: the way out sends
        # back the values found, whether the 3 s run out (89) or a signal comes.
        cases = [("no confirmation within 3 s", None, 89),
                 ("SIGTERM", signal.SIGTERM, 143),
                 ("SIGHUP", signal.SIGHUP, 129)]
        for name, signo, status in cases:
            with self.subTest(name):
                records, closed = [], threading.Event()
                server = self.server(answering_queries_only(records, closed))
                address = "rfc2217://127.0.0.1:%d" % server.port
                proc = subprocess.Popen([NUBO, "2", "2400", "0", self.log], cwd=self.dir,
                                        env=nubo_env(address, 2), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                if signo is not None:
                    end = time.monotonic() + 5
                    while time.monotonic() < end and not (
                            records and [e for e in records[0].events if e[0] == "sb"] ==
                            QUERIES + SET_2400):
                        time.sleep(0.01)
                    proc.send_signal(signo)
                stdout, stderr = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, status, stderr)
                self.assertEqual(stdout, b"NUBO: Error %d\n\n" % status)
                self.assertTrue(closed.wait(5), "nubo closed the connection")
                self.assertEqual([e for e in records[0].events if e[0] == "sb"],
                                 QUERIES + SET_2400 + RESTORE)


if __name__ == "__main__":
    unittest.main()
