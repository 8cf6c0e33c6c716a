# SPDX-License-Identifier: MIT
"""Modems on the network: nubo against ser2net serving the simulated modem (telnet with
RFC 2217 and raw TCP, on 127.0.0.1 and ::1), the bytes it puts on the wire, and servers
that misbehave, each failure with its status and its one line on standard error."""

import os
import select
import shutil
import signal
import socket
import subprocess
import termios
import threading
import time
import unittest

from harness import (BANNER, NO_RESPONSE_LINK, NUBO, Console, NuboTest, nubo_env, run_nubo,
                     write_files)
import netserve
from netserve import COM_PORT, DO, DONT, IAC, WILL, Proxy, Ser2net, Server, TelnetRecord
import report
from report import CONFIG, footer

HAVE_SER2NET = os.path.exists(netserve.SER2NET)
# Which client a port of telnet(rfc2217) goes to. ser2net 4.3 (Debian 12): the first to
# connect. ser2net 4.6 (Debian 13): the first whose telnet negotiation is done, or whose
# negotiation has waited 4 s without an answer; a client that connects while another is
# still negotiating is told "Port already in use" only when that is decided. (The versions
# between were not tried.)
SER2NET_VERSION = netserve.ser2net_version()
PORT_AFTER_NEGOTIATION = SER2NET_VERSION is not None and SER2NET_VERSION >= (4, 6)

# What nubo sends at the start: the values in force asked for (value 0), then the line set.
QUERIES = [("sb", c, 0) for c in (1, 2, 3, 4, 5)]
SET_2400 = [("sb", 1, 2400), ("sb", 2, 8), ("sb", 3, 1), ("sb", 4, 1), ("sb", 5, 1)]
# ser2net's device is configured 9600n81 without flow control: put back at the end.
RESTORE = [("sb", 1, 9600), ("sb", 2, 8), ("sb", 3, 1), ("sb", 4, 1), ("sb", 5, 1)]
PURGE = [("sb", 12, 1)]
RTS_DTR_ON = [("sb", 5, 11), ("sb", 5, 8)]
DTR_RTS_OFF = [("sb", 5, 9), ("sb", 5, 12)]

# A modem answer that is full of the bytes telnet gives a meaning to.
TELNET_BYTES_SCRIPT = r"""
[AT&V1] raw
Connect Rate (Tx/Rx)    2400/2400\r\nModulation              V.\xff\xff22\xfe\r\n
Line Quality            \xfa\xf0\xff\xfd\x2c\xf0\r\nOK\r\n
"""


def timed(args, cwd, env, **kw):
    start = time.monotonic()
    result = run_nubo(args, cwd=cwd, env=env, **kw)
    return result + (time.monotonic() - start,)


def stderr_line(stderr):
    lines = stderr.decode("latin-1").splitlines()
    return lines[0] if len(lines) == 1 else lines


@unittest.skipUnless(HAVE_SER2NET, "ser2net is not installed")
class OverSer2net(NuboTest):
    def start(self, *modem_args, script=None, options=None):
        """A simulated modem on a pty of its own (self.sim) and one behind each port of
        ser2net (self.sims)."""
        write_files(self.dir, cfg=CONFIG)
        self.sim = self.modem(*modem_args, script=script)
        self.sims = {n: self.modem(*modem_args, script=script) for n in Ser2net.NAMES}
        self.server = Ser2net(self.dir, {n: m.path for n, m in self.sims.items()}, options)
        self.addCleanup(self.server.stop)

    def received(self, name):
        modem = self.sim if name == "pty" else self.sims[name]
        modem.stop()
        return modem.received()

    def run_log(self, address, speed, log):
        env = nubo_env(address, 2)
        return run_nubo(["2", speed, "0", log], cwd=self.dir, env=env, timeout=60)

    def bodies(self, log):
        with open(log, "rb") as f:
            return [r[1] for r in report.split_reports(f.read())]

    def test_report_over_each_scheme_as_on_the_pty(self):
        self.start()
        runs = [("pty", self.sim.path)] + [(n, self.server.address(n))
                                            for n in ("rfc2217", "tcp", "rfc2217-6", "tcp-6")]
        expected = None
        for name, address in runs:
            with self.subTest(name):
                log = os.path.join(self.dir, name + ".log")
                rc, stdout, stderr = self.run_log(address, "115200", log)
                self.assertEqual((rc, stdout, stderr), (0, b"\n", b""))
                bodies = self.bodies(log)
                if expected is None:
                    expected = bodies
                    self.assertEqual(bodies, [report.link_lines(28800) + report.fast_lines() +
                                              footer(2)])
                self.assertEqual(bodies, expected)
        self.server.stop()
        for name, _ in runs:
            self.assertEqual(self.received(name), b"AT&V1\rAT&V2\r", name)

    def test_answer_full_of_telnet_bytes(self):
        self.start("--no-echo", script=TELNET_BYTES_SCRIPT)
        logs = []
        for name, address in [("pty", self.sim.path), ("rfc2217", self.server.address("rfc2217")),
                              ("tcp", self.server.address("tcp"))]:
            log = os.path.join(self.dir, name + ".log")
            rc, stdout, stderr = self.run_log(address, "2400", log)
            self.assertEqual((rc, stderr), (0, b""), name)
            logs.append(self.bodies(log))
        self.assertIn(b"V.\xff\xff22\xfe", logs[0][0])
        self.assertIn(b"\xfa\xf0\xff\xfd,\xf0", logs[0][0])
        self.assertEqual(logs[1], logs[0])
        self.assertEqual(logs[2], logs[0])
        self.server.stop()
        for name in ("pty", "rfc2217", "tcp"):
            self.assertEqual(self.received(name), b"AT&V1\r", name)

    def wire(self, speed):
        proxy = Proxy(*self.server.ports["rfc2217"])
        self.addCleanup(proxy.close)
        rc, stdout, stderr = self.run_log(proxy.address(), speed, self.log)
        self.assertEqual((rc, stdout, stderr), (0, b"\n", b""))
        proxy.wait_idle()
        self.assertEqual(len(proxy.records), 1)
        events = proxy.records[0].events
        options = [e for e in events if e[0] in ("will", "wont", "do", "dont")]
        for wanted in [("will", COM_PORT), ("will", 0), ("do", 0)]:
            self.assertIn(wanted, options)
        self.assertEqual(len(options), len(set(options)),
                         "each option answered once: %r" % options)
        return [e for e in events if e[0] in ("sb", "data")]

    def test_wire_record_at_2400(self):
        self.start("--rate", "2400")
        self.assertEqual(self.wire("2400"), QUERIES + SET_2400 + PURGE + RTS_DTR_ON +
                         [("data", b"AT&V1\r")] + DTR_RTS_OFF + RESTORE)

    def test_wire_record_at_speed_zero(self):
        self.start("--rate", "2400")
        self.assertEqual(self.wire("0"), QUERIES + PURGE + RTS_DTR_ON + [("data", b"AT&V1\r")])

    def test_terminal_mode_over_rfc2217(self):
        self.start("--no-echo", script=TELNET_BYTES_SCRIPT)
        screens = []
        for address in [self.sim.path, self.server.address("rfc2217")]:
            console = Console()
            self.addCleanup(console.close)
            # No output processing, so that the screen shows nubo's bytes exactly.
            attrs = termios.tcgetattr(console.slave)
            attrs[1] &= ~termios.OPOST
            termios.tcsetattr(console.slave, termios.TCSANOW, attrs)
            proc = console.start(["2", "2400", "0", "TERM"], nubo_env(address, 2), cwd=self.dir)
            screen = console.screen_until(BANNER)
            self.assertTrue(screen.endswith(BANNER), screen)
            console.type(b"AT&V1\r")
            screens.append(console.screen_until(b"OK\r\n"))
            console.type(b"\x1b")
            self.assertEqual(proc.wait(timeout=10), 0)
        self.assertIn("V.\u00a0\u00a022\u25a0".encode(), screens[0], "0xFF shows as U+00A0")
        self.assertEqual(screens[1], screens[0])
        self.server.stop()
        for name in ("pty", "rfc2217"):
            self.assertEqual(self.received(name), b"AT&V1\r", name)

    def terminal_holding(self, address):
        """nubo in terminal mode on `address`, the port shown to be its own by an answer."""
        console = Console()
        self.addCleanup(console.close)
        proc = console.start(["2", "0", "0", "TERM"], nubo_env(address, 2), cwd=self.dir)
        self.assertIn(b"exit.", console.screen_until(b"exit."))
        console.type(b"AT\r")
        self.assertIn(b"OK", console.screen_until(b"OK\r\n"))
        return console, proc

    def full_report(self, log):
        self.assertEqual(self.bodies(log), [report.link_lines(28800) + report.fast_lines() +
                                            footer(2)])

    def test_thrown_off_by_a_second_client(self):
        # With kickolduser a newer client takes the port without a word (ser2net 4.3 at its
        # connect, 4.6 once its negotiation is done or its 4 s are up): for terminal mode the
        # connection is gone, one line says so, and Esc still ends the run. The newer
        # client, another nubo in log mode, reports its own session.
        self.start(options={"kickolduser": "true"})
        address = self.server.address("rfc2217")
        for kicker in ("another nubo in log mode", "a client that never negotiates"):
            with self.subTest(kicker):
                console, proc = self.terminal_holding(address)
                if kicker.startswith("another nubo"):
                    log = os.path.join(self.dir, "kicker.log")
                    self.assertEqual(self.run_log(address, "2400", log), (0, b"\n", b""))
                    self.full_report(log)
                else:
                    other = socket.create_connection(self.server.ports["rfc2217"])
                    self.addCleanup(other.close)
                err = b""
                end = time.monotonic() + 10
                while not err.endswith(b"\n") and time.monotonic() < end:
                    if select.select([proc.stderr], [], [], 0.1)[0]:
                        err += os.read(proc.stderr.fileno(), 4096)
                self.assertEqual(stderr_line(err),
                                 "NUBO: %s: connection closed by the server" % address)
                console.type(b"\x1b")
                self.assertEqual(proc.wait(timeout=10), 0)
                time.sleep(0.3)  # the device is busy for a moment after a client leaves

    def test_second_client_is_turned_away(self):
        # A client that has the port: a raw TCP client, and over telnet another nubo in
        # terminal mode. Every ser2net turns nubo away, and the holder keeps the port.
        self.start()
        for name in ("tcp", "rfc2217"):
            with self.subTest(name):
                address = self.server.address(name)
                if name == "tcp":
                    holder = socket.create_connection(self.server.ports[name])
                    time.sleep(0.2)
                else:
                    console, proc = self.terminal_holding(address)
                rc, stdout, stderr = self.run_log(address, "2400", self.log)
                self.assertEqual((rc, stdout), (85, b"NUBO: Error 85\n\n"))
                self.assertEqual(stderr_line(stderr), "NUBO: %s: in use (the server says: "
                                 "Port already in use)" % address)
                self.assertFalse(os.path.exists(self.log))
                if name == "tcp":
                    holder.close()
                else:
                    console.type(b"AT\r")
                    self.assertIn(b"OK", console.screen_until(b"OK\r\n"), "still the holder's")
                    console.type(b"\x1b")
                    self.assertEqual(proc.wait(timeout=10), 0)
                time.sleep(0.3)

    def test_client_still_negotiating(self):
        # A client on the telnet port that has not answered the negotiation yet (a program
        # still starting, a bare TCP connection). ser2net 4.3 gave it the port at its
        # connect: nubo is turned away. ser2net 4.6 gives the port to nubo, which answers at
        # once; the other has it when its 4 s are up and nubo is done, or is turned away
        # then. Either way nubo reports only what the modem answered to its own commands.
        self.start()
        early = socket.create_connection(self.server.ports["rfc2217"])
        self.addCleanup(early.close)
        time.sleep(0.2)
        address = self.server.address("rfc2217")
        rc, stdout, stderr = self.run_log(address, "2400", self.log)
        if PORT_AFTER_NEGOTIATION:
            self.assertEqual((rc, stdout, stderr), (0, b"\n", b""))
            self.full_report(self.log)
            self.assertEqual(self.received("rfc2217"), b"AT&V1\rAT&V2\r")
        else:
            self.assertEqual((rc, stdout), (85, b"NUBO: Error 85\n\n"))
            self.assertEqual(stderr_line(stderr), "NUBO: %s: in use (the server says: "
                             "Port already in use)" % address)
            self.assertEqual(self.received("rfc2217"), b"")


def agreeing(answer=None):
    """A telnet server that agrees to the com-port option; `answer(command, value)` gives
    the value to answer each com-port command with (None: no answer)."""

    def behave(conn):
        conn.sendall(bytes([IAC, DO, COM_PORT, IAC, WILL, 0, IAC, DO, 0]))
        record = TelnetRecord()
        seen = 0
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            record.feed(chunk)
            for event in record.events[seen:]:
                if event[0] == "sb" and answer is not None:
                    value = answer(event[1], event[2])
                    if value is None:
                        continue
                    width = 4 if event[1] == 1 else 1
                    conn.sendall(bytes([IAC, 250, COM_PORT, event[1] + 100]) +
                                 value.to_bytes(width, "big") + bytes([IAC, 240]))
            seen = len(record.events)

    return behave


def say_and_close(text):
    def behave(conn):
        conn.sendall(text)
        conn.close()

    return behave


def answer_then_close(conn):
    netserve.read_until(conn, b"\r")
    conn.sendall(b"AT&V1\r\r\nConnect Rate (Tx/Rx)    24")
    conn.close()


class Misbehaving(NuboTest):
    def run_case(self, address, speed="2400"):
        write_files(self.dir, cfg=CONFIG)
        rc, stdout, stderr, took = timed(["2", speed, "0", self.log], self.dir,
                                         nubo_env(address, 2), timeout=60)
        print("\n  %s at %s: status %d, %r, %.2f s" % (address, speed, rc, stderr, took),
              end="")
        return rc, stdout, stderr_line(stderr)

    def test_failures_at_the_start(self):
        cases = [
            # name, server behaviour (or None: nothing listens), scheme, speed, status, reason
            ("nothing listens", None, "tcp", "2400", 86, "connection refused"),
            ("never speaks telnet", lambda c: time.sleep(10), "rfc2217", "0", 86,
             "no RFC 2217 (telnet) answer from the server"),
            ("refuses the com-port option", say_and_close(bytes([IAC, DONT, COM_PORT])) ,
             "rfc2217", "0", 86, "server does not offer RFC 2217"),
            ("never answers the line settings", agreeing(), "rfc2217", "2400", 89,
             "the server does not take the line settings (no answer within 3 s)"),
            ("answers with another speed",
             agreeing(lambda c, v: 9600 if c == 1 else (v or {2: 8}.get(c, 1))),
             "rfc2217", "2400", 89,
             "the server does not take the line settings (speed 2400 answered as 9600)"),
            ("in use, raw", say_and_close(b"Port already in use\r\n"), "tcp", "2400", 85,
             "in use (the server says: Port already in use)"),
            ("in use, telnet", say_and_close(b"\r\nPort's device already in use\r\n"),
             "rfc2217", "0", 85, "in use (the server says: Port's device already in use)"),
            ("device open failure", say_and_close(b"Device open failure: No such file\r\n"),
             "rfc2217", "2400", 86, "closed by the server: Device open failure: No such file"),
            ("closed without a word", say_and_close(b""), "rfc2217", "2400", 86,
             "closed by the server"),
        ]
        for name, behave, scheme, speed, status, reason in cases:
            with self.subTest(name):
                if behave is None:
                    port = netserve.free_port()
                else:
                    server = Server(behave)
                    self.addCleanup(server.close)
                    port = server.port
                address = "%s://127.0.0.1:%d" % (scheme, port)
                rc, stdout, line = self.run_case(address, speed)
                self.assertEqual((rc, stdout), (status, b"NUBO: Error %d\n\n" % status))
                self.assertEqual(line, "NUBO: %s: %s" % (address, reason))

    def test_addresses_refused_before_any_connect(self):
        cases = [
            ("rfc2217://modems", "no port number"),
            ("tcp://[::1]", "no port number"),
            ("rfc2217://127.0.0.1:4001?timeout=3", "options are not supported"),
            ("telnet://127.0.0.1:4001", "unknown scheme telnet:// (rfc2217://, tcp:// or "
                                        "socket:// are known)"),
            ("tcp://[::1:4001", "bad brackets around the IPv6 address"),
        ]
        for address, reason in cases:
            with self.subTest(address):
                rc, stdout, line = self.run_case(address)
                self.assertEqual((rc, stdout), (86, b"NUBO: Error 86\n\n"))
                self.assertEqual(line, "NUBO: %s: %s" % (address, reason))

    def test_connect_that_never_completes(self):
        server = netserve.never_accepting_server()
        self.addCleanup(server.close)
        address = "rfc2217://127.0.0.1:%d" % server.port
        rc, stdout, line = self.run_case(address)
        self.assertEqual((rc, stdout), (86, b"NUBO: Error 86\n\n"))
        self.assertEqual(line, "NUBO: %s: connection timed out" % address)

    def assert_ends_on_sigterm(self, proc, what):
        """SIGTERM ends the run at once with its status and nothing more said."""
        start = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        stdout, stderr = proc.communicate(timeout=10)
        print("\n  SIGTERM during a %s: ended after %.0f ms" %
              (what, (time.monotonic() - start) * 1000), end="")
        self.assertEqual((proc.returncode, stdout, stderr), (143, b"NUBO: Error 143\n\n", b""))

    def test_sigterm_during_a_connect(self):
        server = netserve.never_accepting_server()
        self.addCleanup(server.close)
        write_files(self.dir, cfg=CONFIG)
        proc = subprocess.Popen([NUBO, "2", "2400", "0", self.log], cwd=self.dir,
                                env=nubo_env("tcp://127.0.0.1:%d" % server.port, 2),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(1.0)
        self.assert_ends_on_sigterm(proc, "connect")

    def test_closed_while_the_answer_comes(self):
        server = Server(answer_then_close)
        self.addCleanup(server.close)
        address = "tcp://127.0.0.1:%d" % server.port
        rc, stdout, line = self.run_case(address, "0")
        self.assertEqual((rc, stdout), (5, NO_RESPONSE_LINK))
        self.assertEqual(line, "NUBO: %s: connection closed by the server" % address)
        self.assertEqual(self.log_bytes(), b"")

    @unittest.skipUnless(shutil.which("unshare"), "unshare is not installed")
    def test_in_a_network_of_its_own(self):
        # No query leaves the machine: the namespace has no network but a loopback that
        # is down.
        if subprocess.run(["unshare", "-n", "true"], stderr=subprocess.DEVNULL).returncode:
            self.skipTest("no network namespace can be made here")
        write_files(self.dir, cfg=CONFIG)
        cases = [
            ("rfc2217://modems.nubo-test.invalid:4001", "name not found ("),
            ("tcp://127.0.0.1:4001", "network unreachable"),
        ]
        for address, reason in cases:
            with self.subTest(address):
                p = subprocess.run(["unshare", "-n", NUBO, "2", "2400", "0", self.log],
                                   cwd=self.dir, env=nubo_env(address, 2),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual((p.returncode, p.stdout), (86, b"NUBO: Error 86\n\n"))
                line = stderr_line(p.stderr)
                self.assertTrue(line.startswith("NUBO: %s: %s" % (address, reason)), line)

    @unittest.skipUnless(shutil.which("unshare") and shutil.which("ip"), "unshare or ip missing")
    def test_sigterm_during_a_lookup(self):
        # A network of its own whose name server (on its loopback) never answers: the
        # lookup waits for the resolver's timeouts, and SIGTERM must end it at once.
        if subprocess.run(["unshare", "-n", "-m", "true"], stderr=subprocess.DEVNULL).returncode:
            self.skipTest("no network namespace with a mount of its own can be made here")
        script = os.path.join(self.dir, "lookup.sh")
        resolv = os.path.join(self.dir, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n")
        with open(script, "w") as f:
            f.write("ip link set lo up && mount --bind \"$1\" /etc/resolv.conf || exit 90\n"
                    "python3 -c 'import socket, time; s = socket.socket(socket.AF_INET, "
                    "socket.SOCK_DGRAM); s.bind((\"127.0.0.1\", 53)); time.sleep(15)' </dev/null >/dev/null 2>&1 &\n"
                    "sleep 0.3\nshift\nexec \"$@\"\n")
        write_files(self.dir, cfg=CONFIG)
        address = "rfc2217://modems.nubo-test.invalid:4001"
        proc = subprocess.Popen(["unshare", "-n", "-m", "sh", script, resolv, NUBO, "2", "2400",
                                 "0", self.log], cwd=self.dir, env=nubo_env(address, 2),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(1.5)
        if proc.poll() == 90:
            self.skipTest("no network namespace with a mount of its own can be made here")
        self.assertIsNone(proc.poll(), "the lookup is still under way")
        self.assert_ends_on_sigterm(proc, "lookup")


if __name__ == "__main__":
    unittest.main()
