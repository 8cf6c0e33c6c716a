#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Smoke check of nubo-modemsim: drives the simulated modem through its slave device.

usage: tools/modemsim_smoke.py [path/to/nubo-modemsim]

Exits 0 when every check passes, 1 otherwise. Not a registered test.
"""

import os
import select
import signal
import subprocess
import sys
import tempfile
import time

SIM = sys.argv[1] if len(sys.argv) > 1 else "build/nubo-modemsim"

LINK_DIAG = (
    "LINK DIAGNOSTICS\r\n"
    "Connect Rate (Tx/Rx)    28800/28800        Modulation            V.34\r\n"
    "Line Quality            044                Receive Level         -19 dBm\r\n"
    "Retrains Requested      0                  Retrains Granted      0\r\n"
    "Error Correction        LAPM               Data Compression      V.42bis\r\n"
    "Characters Sent         10423              Characters Received   88211\r\n"
    "Blocks Resent           2                  Call Duration         00:14:07\r\n"
    "Flow Control            RTS/CTS            Termination Reason    Local hangup\r\n"
    "OK\r\n"
).encode()

LINE_DIAG = (
    "LINE DIAGNOSTICS\r\n"
    "Symbol Rate             3429               Carrier Frequency     1959 Hz\r\n"
    "Transmit Power          -11 dBm            Round Trip Delay      12 ms\r\n"
    "Signal to Noise         36.2 dB            Nonlinear Distortion  None\r\n"
    "Precoding               On                 Shaping               On\r\n"
    "Near Echo Loss          22 dB              Far Echo Loss         38 dB\r\n"
    "OK\r\n"
).encode()

HIGH_RATES = [b"19200", b"21600", b"24000", b"26400", b"28800", b"31200"]

failures = []
running = []  # simulators to kill if a check throws


def check(name, got, want):
    if got == want:
        print(f"ok    {name}")
    else:
        print(f"FAIL  {name}\n      got:  {got!r}\n      want: {want!r}")
        failures.append(name)


class Sim:
    def __init__(self, *args):
        self.proc = subprocess.Popen([SIM, *args], stdout=subprocess.PIPE, stderr=None)
        running.append(self.proc)
        self.path = self.proc.stdout.readline().decode().strip()
        self.fd = self.open()

    def open(self):
        return os.open(self.path, os.O_RDWR | os.O_NOCTTY)

    def send(self, data, fd=None):
        os.write(self.fd if fd is None else fd, data)

    def read_until(self, want, timeout=2.0, fd=None):
        """Reads until `want` has arrived or the time is up; returns all that was read."""
        fd = self.fd if fd is None else fd
        got = b""
        deadline = time.monotonic() + timeout
        while not got.endswith(want):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                break
            got += os.read(fd, 65536)
        return got

    def read_for(self, seconds, fd=None):
        """Reads whatever arrives within `seconds`."""
        return self.read_until(b"\0never\0", seconds, fd)

    def exchange(self, data, want):
        self.send(data)
        return self.read_until(want)

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        os.close(self.fd)
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=5)
        self.proc.stdout.close()
        return status


def write_file(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def run_sim(*args):
    proc = subprocess.run([SIM, *args], capture_output=True, timeout=5)
    return proc.returncode, proc.stdout, proc.stderr


def main():
    tmp = tempfile.mkdtemp(prefix="modemsim-smoke-")

    # Defaults: echo, framing, built-in answers, line editing.
    sim = Sim()
    check("AT echoed and answered", sim.exchange(b"AT\r", b"OK\r\n"), b"AT\r\r\nOK\r\n")
    check("AT&V1 built-in", sim.exchange(b"AT&V1\r", b"OK\r\n"), b"AT&V1\r\r\n" + LINK_DIAG)
    check("at&v2 any case", sim.exchange(b"at&v2\r", b"OK\r\n"), b"at&v2\r\r\n" + LINE_DIAG)
    check("other AT command", sim.exchange(b" ATI4 \r", b"OK\r\n"), b" ATI4 \r\r\nOK\r\n")
    check("LF ignored, BS deletes", sim.exchange(b"\nAT&V3\b2\r", b"OK\r\n"),
          b"\nAT&V3\b2\r\r\n" + LINE_DIAG)
    sim.send(b"hello\r\r")
    check("non-AT and empty lines: echo only", sim.read_for(0.4), b"hello\r\r")
    check("ATE0 answered with its echo", sim.exchange(b"ATE0\r", b"OK\r\n"), b"ATE0\r\r\nOK\r\n")
    check("echo off", sim.exchange(b"AT\r", b"OK\r\n"), b"\r\nOK\r\n")
    check("ATE1 not echoed", sim.exchange(b"ATE1\r", b"OK\r\n"), b"\r\nOK\r\n")
    sim.send(b"ATE0\r")
    sim.read_until(b"OK\r\n")
    check("ATZ echo back on", sim.exchange(b"ATZ\r", b"OK\r\n"), b"\r\nOK\r\n")
    check("after ATZ", sim.exchange(b"AT\r", b"OK\r\n"), b"AT\r\r\nOK\r\n")
    sim.send(b"AT&V1\rAT\r")
    check("answers in order", sim.read_until(b"\r\nOK\r\nAT\r\r\nOK\r\n"),
          b"AT&V1\rAT\r\r\n" + LINK_DIAG + b"\r\nOK\r\n")
    # Reopening the slave must not hang the line up.
    for i in range(5):
        fd = sim.open()
        sim.send(b"AT\r", fd)
        check(f"reopen {i}", sim.read_until(b"OK\r\n", fd=fd), b"AT\r\r\nOK\r\n")
        os.close(fd)
    check("SIGTERM exits 0", sim.stop(), 0)

    # --rate: a low-speed connection has none of the high-speed rates.
    sim = Sim("--rate", "2400", "--no-echo", "--delay", "0")
    got = sim.exchange(b"AT&V1\r", b"OK\r\n")
    check("--rate 2400 in the answer", b"Connect Rate (Tx/Rx)    2400/2400          Modulation"
          in got, True)
    check("--rate 2400 no high rates", [r for r in HIGH_RATES if r in got], [])
    sim.stop()

    # Script entries and their options.
    script = write_file(tmp, "answers.txt", """\
# a comment
[AT&V1]
Connect Rate (Tx/Rx)    2400/2400
OK

[ATI3] delay=0 chunk=16 gap=200 nocrlf
0123456789abcdef0123456789abcdef
OK
[AT&V9] silent
never sent
[atx] raw   # raw body
Line one\\r\\n\\tTab\\x41\\\\
OK\\r\\n
[]
EMPTY
""")
    sim = Sim("--script", script, "--no-echo", "--silent", "at&v2", "--capture",
              os.path.join(tmp, "capture.bin"))
    check("script overrides built-in", sim.exchange(b"AT&V1\r", b"OK\r\n"),
          b"\r\nConnect Rate (Tx/Rx)    2400/2400\r\nOK\r\n")
    sim.send(b"ATI3\r")
    first = sim.read_for(0.1)  # the first piece only: the next one is 200 ms off
    check("chunk: first piece alone", first, b"\r\n0123456789abcd")
    check("chunk: the rest, nocrlf", first + sim.read_until(b"OK"),
          b"\r\n0123456789abcdef0123456789abcdef\r\nOK")
    sim.send(b"AT&V9\rAT&V2\r")
    check("silent entry and --silent", sim.read_for(0.4), b"")
    check("raw entry", sim.exchange(b"ATX\r", b"OK\r\n"), b"Line one\r\n\tTabA\\OK\r\n")
    check("empty command entry", sim.exchange(b"  \r", b"EMPTY\r\n"), b"\r\nEMPTY\r\n")
    sent = b"AT\x00\xff\x11\x13 whatever\r\n"
    sim.send(sent)
    sim.read_until(b"OK\r\n")
    sim.send(b"last bytes")
    check("SIGTERM right after input exits 0", sim.stop(), 0)
    with open(os.path.join(tmp, "capture.bin"), "rb") as f:
        check("capture exact", f.read(),
              b"AT&V1\rATI3\rAT&V9\rAT&V2\rATX\r  \r" + sent + b"last bytes")

    # --no-final-crlf, --chunk with --gap, --link.
    link = os.path.join(tmp, "link")
    sim = Sim("--no-final-crlf", "--chunk", "4", "--gap", "1", "--link", link, "--no-echo")
    with open(link) as f:
        check("--link", f.read(), sim.path + "\n")
    check("--no-final-crlf", sim.exchange(b"AT&V2\r", b"\r\nOK"),
          b"\r\n" + LINE_DIAG[:-2])
    sim.stop()

    # Output that nobody reads is queued, not dropped, and waiting for it does not spin.
    big = "".join(f"{i:07d}" + "x" * 72 + "\\r\\n" for i in range(4000))
    script = write_file(tmp, "big.txt", "[ATBIG] raw\n" + big + "\n")
    sim = Sim("--script", script, "--no-echo", "--delay", "0")
    os.close(sim.fd)
    writer = sim.open()
    sim.send(b"ATBIG\r", writer)
    cpu = sim.cpu_seconds()
    time.sleep(1.0)
    check("no spin while the line is full", sim.cpu_seconds() - cpu < 0.05, True)
    got = sim.read_until(b"3999" + b"x" * 72 + b"\r\n", 5.0, fd=writer)
    check("big answer complete", got, big.replace("\\r\\n", "\r\n").encode())
    sim.fd = writer
    cpu = sim.cpu_seconds()
    time.sleep(1.0)
    check("no spin while idle", sim.cpu_seconds() - cpu < 0.05, True)
    sim.stop()

    # Errors and --help.
    code, out, _ = run_sim("--help")
    check("--help", (code, out.startswith(b"usage:")), (0, True))
    for args in (["--bogus"], ["--delay", "x"], ["--chunk", "0"], ["--rate", "fast"],
                 ["extra"], ["--script", os.path.join(tmp, "missing")],
                 ["--script", write_file(tmp, "bad1", "[AT] what\nOK\n")],
                 ["--script", write_file(tmp, "bad2", "[AT] raw\n\\q\n")],
                 ["--script", write_file(tmp, "bad3", "OK\n")]):
        code, out, err = run_sim(*args)
        check(f"bad {args[-1] if len(args) == 1 else args[0]} {os.path.basename(args[-1])}",
              (code, out, bool(err)), (2, b"", True))

    print("all ok" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        for proc in running:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
