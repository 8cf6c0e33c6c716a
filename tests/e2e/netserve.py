# SPDX-License-Identifier: MIT
"""Network peers for the tests of network ports: ser2net serving a simulated modem, a
logging proxy that records what nubo says on the wire, and small servers of our own that
misbehave in one way each."""

import os
import re
import shutil
import socket
import subprocess
import threading
import time

SER2NET = shutil.which("ser2net") or "/usr/sbin/ser2net"


def ser2net_version():
    """The installed ser2net's version, (4, 3, 11) say; None without ser2net."""
    if not os.path.exists(SER2NET):
        return None
    out = subprocess.run([SER2NET, "-v"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=30).stdout.decode("latin-1")
    found = re.search(r"(\d+)\.(\d+)(?:\.(\d+))?", out)
    return tuple(int(n or 0) for n in found.groups()) if found else None

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
COM_PORT = 44


def free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def listening(host, port):
    """True once something listens on host:port (a bind there fails)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        try:
            s.bind((host, port))
        except OSError:
            return True
        return False


class Ser2net:
    """ser2net with four ports: telnet with RFC 2217 and raw TCP, each on 127.0.0.1 and
    ::1, each on a device of its own (`devices` maps the names below to device paths: a
    device is busy for a moment after a client leaves). `options` go into every
    connection (kickolduser and the like)."""

    NAMES = ("rfc2217", "tcp", "rfc2217-6", "tcp-6")

    def __init__(self, workdir, devices, options=None):
        self.ports = {}
        yaml = []
        for name, accepter, host in [("rfc2217", "telnet(rfc2217),tcp", "127.0.0.1"),
                                     ("tcp", "tcp", "127.0.0.1"),
                                     ("rfc2217-6", "telnet(rfc2217),tcp", "::1"),
                                     ("tcp-6", "tcp", "::1")]:
            port = free_port(host)
            self.ports[name] = (host, port)
            yaml.append("connection: &c%d\n  accepter: %s,%s,%d\n"
                        "  connector: serialdev,%s,9600n81,local\n"
                        % (len(yaml), accepter, host, port, devices[name]))
            if options:
                yaml.append("  options:\n" + "".join("    %s: %s\n" % o for o in options.items()))
        self.config = os.path.join(workdir, "ser2net.yaml")
        with open(self.config, "w") as f:
            f.write("".join(yaml))
        self.stderr = open(os.path.join(workdir, "ser2net.err"), "wb")
        self.proc = subprocess.Popen([SER2NET, "-n", "-d", "-c", self.config],
                                     stdout=subprocess.DEVNULL, stderr=self.stderr)
        end = time.monotonic() + 10
        while not all(listening(h, p) for h, p in self.ports.values()):
            if time.monotonic() > end or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("ser2net did not start")
            time.sleep(0.05)

    def address(self, name):
        host, port = self.ports[name]
        scheme = name.split("-")[0]
        return "%s://%s:%d" % (scheme, "[%s]" % host if ":" in host else host, port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()


class TelnetRecord:
    """What one side said, parsed: ("do"/"dont"/"will"/"wont", option), ("sb", command,
    value) for a com-port sub-negotiation, ("data", bytes) for a run of data."""

    VERBS = {WILL: "will", WONT: "wont", DO: "do", DONT: "dont"}

    def __init__(self):
        self.events = []
        self.state = "data"
        self.sub = b""

    def _data(self, byte):
        if self.events and self.events[-1][0] == "data":
            self.events[-1] = ("data", self.events[-1][1] + bytes([byte]))
        else:
            self.events.append(("data", bytes([byte])))

    def feed(self, chunk):
        for b in chunk:
            if self.state == "data":
                if b == IAC:
                    self.state = "iac"
                else:
                    self._data(b)
            elif self.state == "iac":
                if b == IAC:
                    self._data(b)
                    self.state = "data"
                elif b in self.VERBS:
                    self.verb = self.VERBS[b]
                    self.state = "verb"
                elif b == SB:
                    self.sub = b""
                    self.state = "sb"
                else:
                    self.state = "data"
            elif self.state == "verb":
                self.events.append((self.verb, b))
                self.state = "data"
            elif self.state == "sb":
                if b == IAC:
                    self.state = "sb-iac"
                else:
                    self.sub += bytes([b])
            elif self.state == "sb-iac":
                if b == SE:
                    self._sub_done()
                    self.state = "data"
                else:
                    self.sub += bytes([b])
                    self.state = "sb"

    def _sub_done(self):
        if len(self.sub) >= 2 and self.sub[0] == COM_PORT:
            self.events.append(("sb", self.sub[1], int.from_bytes(self.sub[2:], "big")))
        else:
            self.events.append(("sub", self.sub))


class Proxy:
    """Passes connections through to host:port and records what the client sent."""

    def __init__(self, host, port):
        self.upstream = (host, port)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.records = []
        self.lock = threading.Lock()
        self.threads = []
        threading.Thread(target=self._accept, daemon=True).start()

    def address(self, scheme="rfc2217"):
        return "%s://127.0.0.1:%d" % (scheme, self.port)

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.upstream)
            record = TelnetRecord()
            with self.lock:
                self.records.append(record)
            for a, b, rec in [(client, server, record), (server, client, None)]:
                t = threading.Thread(target=self._pump, args=(a, b, rec), daemon=True)
                t.start()
                self.threads.append(t)

    def _pump(self, src, dst, record):
        while True:
            try:
                chunk = src.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            if record is not None:
                with self.lock:
                    record.feed(chunk)
            try:
                dst.sendall(chunk)
            except OSError:
                return

    def wait_idle(self, timeout=5):
        for t in self.threads:
            t.join(timeout)

    def close(self):
        self.listener.close()


class Server:
    """A server of our own on 127.0.0.1: `behave(conn)` runs for each connection."""

    def __init__(self, behave, backlog=4, accept=True):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]
        self.behave = behave
        self.held = []
        if accept:
            threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(conn)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.behave(conn)
        except OSError:
            pass

    def close(self):
        self.listener.close()
        for c in self.held:
            try:
                c.close()
            except OSError:
                pass


def never_accepting_server():
    """A listener whose queue is full: a further connect is never completed."""
    server = Server(None, backlog=0, accept=False)
    filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    filler.connect(("127.0.0.1", server.port))
    server.held.append(filler)
    # The kernel takes one more than the backlog into the queue: fill that place too.
    extra = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    extra.setblocking(False)
    try:
        extra.connect(("127.0.0.1", server.port))
    except BlockingIOError:
        pass
    server.held.append(extra)
    time.sleep(0.1)
    return server


def read_until(conn, wanted, limit=5.0):
    conn.settimeout(limit)
    got = b""
    while wanted not in got:
        chunk = conn.recv(4096)
        if not chunk:
            break
        got += chunk
    return got


# What a serial server's device is set to before a client changes anything.
LINE_IN_FORCE = {1: 9600, 2: 8, 3: 1, 4: 1, 5: 1}


def confirming(command, value):
    """A server that takes every line setting: a query (value 0) is answered with the value
    in force, a setting with itself."""
    return value or LINE_IN_FORCE.get(command, 0)


def com_port_modem(answer, replies):
    """A serial server with a modem behind it, for the servers that are lenient in one way
    each: it agrees to the com-port option, answers each com-port command with
    `answer(command, value)` (None: no answer), and answers each command line that comes
    as data with `replies[command]` (0xFF doubled on the wire)."""

    def behave(conn):
        conn.sendall(bytes([IAC, DO, COM_PORT, IAC, WILL, 0, IAC, DO, 0]))
        record = TelnetRecord()
        answered = 0  # com-port commands answered so far
        taken = 0     # data bytes taken into command lines so far
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            record.feed(chunk)
            subs = [e for e in record.events if e[0] == "sb"]
            for _, command, value in subs[answered:]:
                reply = answer(command, value)
                if reply is None:
                    continue
                width = 4 if command == 1 else 1
                conn.sendall(bytes([IAC, SB, COM_PORT, command + 100]) +
                             reply.to_bytes(width, "big") + bytes([IAC, SE]))
            answered = len(subs)
            data = b"".join(e[1] for e in record.events if e[0] == "data")
            while b"\r" in data[taken:]:
                end = data.index(b"\r", taken)
                command = data[taken:end].strip().decode("latin-1")
                taken = end + 1
                reply = replies.get(command)
                if reply is not None:
                    conn.sendall(reply.replace(bytes([IAC]), bytes([IAC, IAC])))

    return behave
