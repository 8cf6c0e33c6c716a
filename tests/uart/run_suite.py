#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""nubo on the real Linux 8250/16550 serial driver, in an emulated PC.

A small Linux guest boots in QEMU with the statically linked nubo and a probe. Its ttyS1 is
an emulated 16550 UART whose other end is the simulated modem on a host pseudo-terminal.
The guest's /init (init.sh) runs the cases and reports on the console; QEMU logs every
16550 register write and every change of speed and format, and the guest cuts that trace
into windows by writing markers into ttyS1's scratch register. This script judges each case
from the guest's report, the trace window and the bytes the modem received, and prints one
verdict line per check ("PASS name" / "FAIL name: why") and "N passed, M failed".

Exit status: 0 when every verdict passed, 1 when one failed or the guest did not finish,
77 when QEMU, a static busybox or the guest's kernel cannot be had (the suite is skipped;
with NUBO_UART_REQUIRED set, as CI sets it, that is a failure instead).
"""

import argparse
import base64
import ctypes
import glob
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402  (the command file the pty tests use)
import report  # noqa: E402  (the report layout the pty tests expect)

SKIP = 77
QEMU = "qemu-system-x86_64"
KERNEL_META = "linux-image-cloud-amd64"
GUEST_DEADLINE = 150  # seconds from the start of the guest to its "@@done"

MCR = 4  # register offsets of the 16550
SCRATCH = 7
MCR_DTR = 0x01
MCR_RTS = 0x02

SPEEDS = [300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200]
MODEM_RATE = 28800  # the simulated modem's default: a high-speed connection
EXPECTED_BODY = None  # the report nubo writes on a pty, from the simulated modem's answers
MODEM_COMMANDS = b"AT&V1\rAT&V2\r"
# A command that the modem answers at length and slowly (12 lines a byte at a time, 20 ms
# apart: eight seconds), so that it is still talking when nubo ends. A byte that reaches
# the port while the kernel itself closes it is echoed by the kernel whatever nubo does
# (at a byte a millisecond that happened in about every other run); at this pace one
# seldom lands there.
TALKER = "ATI9"
TALKER_LINES = 12
TALKER_SCRIPT = "[%s] chunk=1 gap=20\n%s" % (
    TALKER, "".join("Talking on, line %02d of the answer\n" % n for n in range(TALKER_LINES)))


class Skip(Exception):
    pass


class Stop(Exception):
    """A signal asked this script to end; the finally blocks stop the guest and the modem."""


# --------------------------------------------------------------------------------------------
# What the guest needs


def is_static(path):
    """True when the ELF file has no program interpreter (no dynamic loader needed)."""
    with open(path, "rb") as f:
        data = f.read(1 << 16)
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return False
    phoff = int.from_bytes(data[32:40], "little")
    phentsize = int.from_bytes(data[54:56], "little")
    phnum = int.from_bytes(data[56:58], "little")
    for i in range(phnum):
        entry = data[phoff + i * phentsize:phoff + (i + 1) * phentsize]
        if int.from_bytes(entry[0:4], "little") == 3:  # PT_INTERP
            return False
    return True


def find_busybox():
    for path in ("/bin/busybox", "/usr/bin/busybox"):
        if os.path.exists(path) and is_static(path):
            return path
    raise Skip("no statically linked busybox (apt-get install busybox-static)")


def find_kernel(cache):
    """The guest's kernel: NUBO_UART_KERNEL, else the cached one, else fetched into the cache
    from Debian's cloud kernel package (unpacked, not installed; only vmlinuz is kept)."""
    given = os.environ.get("NUBO_UART_KERNEL")
    if given:
        if not os.path.isfile(given):
            raise Skip("NUBO_UART_KERNEL=%s is not a file" % given)
        return given
    os.makedirs(cache, exist_ok=True)
    cached = sorted(glob.glob(os.path.join(cache, "vmlinuz-*")))
    if cached:
        return cached[-1]
    if not shutil.which("apt-get") or not shutil.which("dpkg-deb"):
        raise Skip("no cached guest kernel and no apt-get/dpkg-deb to fetch %s" % KERNEL_META)
    try:
        deps = subprocess.run(["apt-cache", "depends", KERNEL_META], capture_output=True,
                              text=True, timeout=60).stdout
        m = re.search(r"Depends: (linux-image-\d\S*-cloud-amd64)\b", deps)
        if not m:
            raise Skip("apt-cache does not know %s" % KERNEL_META)
        package = m.group(1)
        fetch = tempfile.mkdtemp(dir=cache, prefix="fetch-")
        try:
            got = subprocess.run(["apt-get", "download", package], cwd=fetch,
                                 capture_output=True, text=True, timeout=600)
            debs = glob.glob(os.path.join(fetch, "*.deb"))
            if got.returncode != 0 or not debs:
                raise Skip("cannot download %s: %s" % (package, got.stderr.strip()[-200:]))
            unpacked = os.path.join(fetch, "x")
            subprocess.run(["dpkg-deb", "-x", debs[0], unpacked], check=True, timeout=300)
            images = glob.glob(os.path.join(unpacked, "boot", "vmlinuz-*"))
            if not images:
                raise Skip("%s holds no vmlinuz" % package)
            target = os.path.join(cache, os.path.basename(images[0]))
            os.replace(images[0], target)
            return target
        finally:
            shutil.rmtree(fetch, ignore_errors=True)
    except (OSError, subprocess.SubprocessError) as e:
        raise Skip("cannot fetch the guest kernel: %s" % e)


def newc_archive(entries):
    """A newc cpio archive (what the kernel unpacks as its initramfs) of
    (path, mode, data, (rdev major, rdev minor)) entries."""
    out = bytearray()

    def member(ino, name, mode, data=b"", rdev=(0, 0)):
        name_bytes = name.encode() + b"\0"
        fields = (ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0)
        head = b"070701" + b"".join(b"%08X" % v for v in fields) + name_bytes
        head += b"\0" * (-len(head) % 4)
        return head + data + b"\0" * (-len(data) % 4)

    for ino, (name, mode, data, rdev) in enumerate(entries, start=1):
        out += member(ino, name, mode, data, rdev)
    out += member(len(entries) + 1, "TRAILER!!!", 0)
    return bytes(out)


def build_initramfs(path, busybox, nubo, probe):
    def file_entry(name, source, mode=0o755):
        with open(source, "rb") as f:
            return (name, stat.S_IFREG | mode, f.read(), (0, 0))

    directory = stat.S_IFDIR | 0o755
    entries = [(d, directory, b"", (0, 0))
               for d in ("bin", "dev", "etc", "etc/nubo", "proc", "sys", "tmp", "run")]
    entries += [
        ("dev/console", stat.S_IFCHR | 0o600, b"", (5, 1)),
        file_entry("bin/busybox", busybox),
        file_entry("bin/nubo", nubo),
        file_entry("bin/probe", probe),
        file_entry("init", os.path.join(HERE, "init.sh")),
        ("etc/nubo/NUBO.CMD", stat.S_IFREG | 0o644, harness.CMD_FILE.encode("latin-1"), (0, 0)),
        ("etc/nubo/NUBO.CFG", stat.S_IFREG | 0o644, report.CONFIG.encode("latin-1"), (0, 0)),
    ]
    with open(path, "wb") as f:
        f.write(newc_archive(entries))


# --------------------------------------------------------------------------------------------
# Running the guest


class Case:
    def __init__(self, name, mark_base):
        self.name = name
        self.mark_base = mark_base  # how many markers were announced before the case began
        self.values = {}
        self.sync = {}  # tag -> bytes the modem had received by then

    def get(self, key, default=""):
        return self.values.get(key, default)

    def blob(self, key):
        v = self.values.get(key)
        if v is None or v == "missing":
            return None
        return base64.b64decode(v) if v else b""


def modem_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def settled_capture(path):
    """The capture's size once it has stopped growing for a moment: the guest has finished
    sending by the time it asks, but the bytes take a moment through QEMU and the pty."""
    size = modem_size(path)
    end = time.monotonic() + 2.0
    quiet_since = time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.03)
        now = modem_size(path)
        if now != size:
            size, quiet_since = now, time.monotonic()
        elif time.monotonic() - quiet_since >= 0.05:
            break
    return size


def run_guest(kernel, initrd, modem_path, capture, trace, console_log):
    """Boots the guest and follows its console to "@@done". Returns (cases, marks, error)."""
    cmd = [QEMU, "-accel", "tcg", "-smp", "1", "-m", "256", "-nographic",
           "-serial", "mon:stdio", "-serial", modem_path, "-nic", "none",
           "-kernel", kernel, "-initrd", initrd,
           "-append", "console=ttyS0 quiet panic=-1", "-no-reboot",
           "-trace", "serial_write", "-trace", "serial_update_parameters", "-D", trace]
    cases, marks = [], []
    error = None
    with open(console_log, "wb") as log:
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, preexec_fn=die_with_this_script)
        try:
            started = time.monotonic()
            deadline = started + GUEST_DEADLINE
            pending = b""
            done = False
            while not done:
                left = deadline - time.monotonic()
                if left <= 0:
                    error = "the guest did not finish within %d s" % GUEST_DEADLINE
                    break
                r, _, _ = select.select([proc.stdout], [], [], min(left, 1.0))
                if not r:
                    continue
                data = os.read(proc.stdout.fileno(), 65536)
                if not data:
                    error = "the guest ended before it had run every case"
                    break
                log.write(data)
                pending += data
                while b"\n" in pending:
                    raw, pending = pending.split(b"\n", 1)
                    text = raw.decode("latin-1").strip("\r")
                    at = text.find("@@")
                    if at < 0:
                        continue
                    words = text[at + 2:].split(" ", 2)
                    kind = words[0]
                    if kind == "case":
                        cases.append(Case(words[1], len(marks)))
                        if os.environ.get("NUBO_UART_TIMES"):
                            print("%6.1f s %s" % (time.monotonic() - started, words[1]))
                    elif kind in ("v", "b") and cases and len(words) >= 2:
                        cases[-1].values[words[1]] = words[2] if len(words) > 2 else ""
                    elif kind == "m" and len(words) >= 2:
                        marks.append(int(words[1]))
                    elif kind == "sync":
                        if cases:
                            cases[-1].sync[words[1]] = (settled_capture(capture)
                                                        if words[1] == "end"
                                                        else modem_size(capture))
                        proc.stdin.write(b"go\n")
                        proc.stdin.flush()
                    elif kind == "done":
                        done = True
            if done:
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    pass
        finally:
            stop_process(proc)
    return cases, marks, error


def die_with_this_script():
    """Run in each child before exec: should this script be killed outright (SIGKILL from a
    test runner's timeout), the guest and the modem end with it."""
    try:
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def stop_process(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# --------------------------------------------------------------------------------------------
# The register trace

WRITE = re.compile(r"serial_write write addr 0x([0-9a-f]+) val 0x([0-9a-f]+)")
PARAMS = re.compile(r"serial_update_parameters baudrate=(\d+) parity='(.)' data=(\d+) stop=(\d+)")


def read_trace(path):
    """The events that matter, in order: ("mcr", value), ("mark", value), ("params", tuple),
    ("data", value). A "data" event is any write to offset 0, of either UART: the transmit
    register, or the divisor's low byte while the divisor latch is open."""
    events = []
    with open(path, encoding="latin-1") as f:
        for line in f:
            m = WRITE.search(line)
            if m:
                addr, value = int(m.group(1), 16), int(m.group(2), 16)
                if addr == MCR:
                    events.append(("mcr", value))
                elif addr == SCRATCH:
                    events.append(("mark", value))
                elif addr == 0:
                    events.append(("data", value))
                continue
            m = PARAMS.search(line)
            if m:
                events.append(("params", (int(m.group(1)), m.group(2), int(m.group(3)),
                                          int(m.group(4)))))
    return events


class Trace:
    def __init__(self, events, marks):
        self.events = events
        # Where each marker the guest announced stands in the trace, in order (the kernel's
        # own scratch-register test at boot comes before the first one).
        self.mark_at = []
        i = 0
        for value in marks:
            while i < len(events) and events[i] != ("mark", value):
                i += 1
            self.mark_at.append(i if i < len(events) else None)
            i += 1
        self.marks = marks

    def index(self, mark_number, after=0):
        """Position in the trace of the first announced marker mark_number at or after the
        announcement index `after`; returns (trace index, announcement index)."""
        for k in range(after, len(self.marks)):
            if self.marks[k] == mark_number:
                return self.mark_at[k], k
        return None, None

    def state_at(self, position):
        """(last MCR value, last speed and format) written before the trace position."""
        mcr, params = None, None
        for kind, value in self.events[:position]:
            if kind == "mcr":
                mcr = value
            elif kind == "params":
                params = value
        return mcr, params

    def between(self, start, end, kind):
        return [v for k, v in self.events[start:end] if k == kind]

    def dropped_before_restore(self, start, end, running):
        """None when DTR and RTS were both dropped in the trace range before the speed or
        format first changed away from `running` (the program drops them, then puts the
        settings back), otherwise what went wrong. A port closed with HUPCL drops both lines
        by itself, but only after the settings are back, so that drop does not count."""
        restore = None
        for i in range(start, end):
            kind, value = self.events[i]
            if kind == "params" and value != running:
                restore = i
                break
        if restore is None:
            return "the settings were never put back"
        for i in range(start, restore):
            kind, value = self.events[i]
            if kind == "mcr" and both_down(value):
                return None
        return "DTR and RTS not dropped before the settings were put back"


def lines_text(mcr):
    if mcr is None:
        return "no MCR write seen"
    return "DTR %s, RTS %s" % ("up" if mcr & MCR_DTR else "down",
                               "up" if mcr & MCR_RTS else "down")


def both_up(mcr):
    return mcr is not None and mcr & (MCR_DTR | MCR_RTS) == (MCR_DTR | MCR_RTS)


def both_down(mcr):
    return mcr is not None and mcr & (MCR_DTR | MCR_RTS) == 0


def params_text(p):
    if p is None:
        return "none"
    return "%d %d%s%d" % (p[0], p[2], p[1], p[3])


# --------------------------------------------------------------------------------------------
# Verdicts


class Judge:
    def __init__(self, cases, trace, capture):
        self.cases = {c.name: c for c in cases}
        self.trace = trace
        self.capture = capture
        self.results = []

    def verdict(self, name, problems):
        # A runaway case (a port echoing forever) must not bury the other verdicts.
        problems = [p if len(p) <= 400 else p[:400] + "..." for p in problems if p]
        self.results.append((name, problems))
        if problems:
            print("FAIL %s: %s" % (name, "; ".join(problems)), flush=True)
        else:
            print("PASS %s" % name, flush=True)

    def case(self, name):
        return self.cases.get(name)

    def received(self, case):
        """The bytes the modem received while the case ran."""
        begin, end = case.sync.get("begin"), case.sync.get("end")
        if begin is None or end is None:
            return None
        return self.capture[begin:end]

    def window(self, case):
        """Trace positions of the case's markers (start, [middle,] end), or None."""
        positions = []
        after = case.mark_base
        for n in (int(n) for n in case.get("marks").split()):
            pos, k = self.trace.index(n, after)
            if pos is None:
                return None
            positions.append(pos)
            after = k + 1
        return positions or None


def status_problem(case, key, wanted):
    got = case.get(key)
    return None if got == str(wanted) else "status %s, wanted %d" % (got or "?", wanted)


def settings_problem(before, after, allowed=()):
    b, a = before.split(), after.split()
    if not b:
        return "no settings read before"
    changed = [(x, y) for x, y in zip(b, a) if x != y]
    if len(a) != len(b) or [c for c in changed if c not in allowed]:
        return "settings changed: %s" % ", ".join("%s -> %s" % c for c in changed) \
            if changed else "settings changed: %r -> %r" % (before, after)
    missing = [c for c in allowed if c not in changed]
    if missing:
        return "expected change missing: %s" % ", ".join("%s -> %s" % c for c in missing)
    return None


RAW = ["-icanon", "-isig", "-echo", "-opost", "-icrnl", "-iexten"]
CONTROL = ["parenb", "parodd", "cmspar", "cstopb", "cread", "clocal", "crtscts"]


def settings_while_running(case, running, kept):
    """What `stty -a` showed while nubo ran: raw processing always; at a fixed speed also 8N1,
    no flow control and the modem status lines ignored (clocal); at speed 0 the control
    settings as before."""
    during, before = case.get("during").split(), case.get("before").split()
    if not during:
        return "no settings read while running"
    wanted = list(RAW)
    if kept:
        wanted += [t for t in before if t.lstrip("-") in CONTROL or t.startswith("cs")]
    else:
        wanted += ["%d" % running[0], "cs8", "-parenb", "-cstopb", "clocal", "-crtscts",
                   "-ixon", "-ixoff"]
    missing = [t for t in wanted if t not in during]
    return "while running stty showed %s, wanted %s" % (
        ", ".join(missing_counterparts(missing, during)), ", ".join(missing)) if missing else None


def missing_counterparts(missing, during):
    out = []
    for t in missing:
        other = t[1:] if t.startswith("-") else "-" + t
        out.append(other if other in during else "no " + t.lstrip("-"))
    return out


def report_problems(case, received):
    log = case.blob("log")
    problems = [status_problem(case, "status", 0)]
    if case.blob("stdout") != b"\n":
        problems.append("screen %r, wanted a single newline" % case.blob("stdout"))
    if case.blob("stderr"):
        problems.append("stderr %r" % case.blob("stderr"))
    if log is None:
        return problems + ["no log written"]
    reports = report.split_reports(log)
    if len(reports) != 1 or reports[0][2] != 0:
        problems.append("log is not one report: %r" % log[:120])
    elif reports[0][1] != EXPECTED_BODY:
        problems.append("report differs from the pty tests' report: %r" % reports[0][1][:300])
    if received != MODEM_COMMANDS:
        problems.append("modem received %r, wanted %r" % (received, MODEM_COMMANDS))
    return problems


def all_fail(j, titles, why):
    for title in titles:
        j.verdict(title, [why])


def open_case(j, name, titles):
    """The case and its trace window, or None after failing every title of it."""
    case = j.case(name)
    if case is None:
        all_fail(j, titles, "the case did not run")
        return None, None
    win = j.window(case)
    if win is None:
        all_fail(j, titles, "its markers are missing from the trace")
        return None, None
    return case, win


def judge_log_case(j, name, label, running, kept):
    """A log-mode run at `running` (speed, parity, data, stop); kept: speed "0"."""
    titles = ["%s: %s, DTR and RTS up while running"
              % (label, "speed, format and flow control kept, processing raw" if kept
                 else "programmed " + params_text(running) + " raw, no flow control, modem"
                 " status ignored"),
              "%s: report byte for byte as on a pty" % label,
              "%s: %s" % (label, "settings as before (speed and format untouched), DTR and RTS"
                          " kept up afterwards" if kept else "settings exactly as before, DTR and"
                          " RTS down afterwards")]
    case, win = open_case(j, name, titles)
    if case is None:
        return None
    received = j.received(case)
    start, middle, end = win
    mcr_before, params_before = j.trace.state_at(start)
    mcr_mid, params_mid = j.trace.state_at(middle)
    mcr_end, params_end = j.trace.state_at(end)
    if running is None:
        running = params_before

    problems = []
    if params_mid != running:
        problems.append("programmed %s while running, wanted %s"
                        % (params_text(params_mid), params_text(running)))
    if not both_up(mcr_mid):
        problems.append("lines while running: %s" % lines_text(mcr_mid))
    if case.get("lines_mid").split()[:2] != ["dtr=1", "rts=1"]:
        problems.append("probe while running: %s" % case.get("lines_mid"))
    if kept:
        # The kernel's own start-up of the port writes 8N1 at the open before it programs
        # the settings the port has; from then on nothing may differ from them.
        written = j.trace.between(start, end, "params")
        if running in written:
            other = [p for p in written[written.index(running):] if p != running]
            if other:
                problems.append("speed or format changed to %s"
                                % ", ".join(params_text(p) for p in other))
        if params_end != running:
            problems.append("speed and format at the end %s" % params_text(params_end))
    if kept and params_mid != params_before:
        problems.append("speed and format before the run %s" % params_text(params_before))
    problems.append(settings_while_running(case, running, kept))
    j.verdict(titles[0], problems)

    j.verdict(titles[1], report_problems(case, received))

    problems = []
    if kept:
        settings = settings_problem(case.get("before"), case.get("after"),
                                    allowed=[("hupcl", "-hupcl")]
                                    if "-hupcl" not in case.get("before").split() else [])
        problems.append(settings)
        if not both_up(mcr_end):
            problems.append("lines afterwards: %s" % lines_text(mcr_end))
        dropped = [v for v in j.trace.between(middle, end, "mcr") if not both_up(v)]
        if dropped:
            problems.append("a line dropped on the way out (MCR %s)"
                            % ", ".join("0x%02x" % v for v in dropped))
        if case.get("lines_after").split()[:2] != ["dtr=1", "rts=1"]:
            problems.append("probe afterwards: %s" % case.get("lines_after"))
    else:
        problems.append(settings_problem(case.get("before"), case.get("after")))
        if params_end != params_before:
            problems.append("speed and format at the end %s, before %s"
                            % (params_text(params_end), params_text(params_before)))
        if not both_down(mcr_end):
            problems.append("lines afterwards: %s" % lines_text(mcr_end))
        problems.append(j.trace.dropped_before_restore(middle, end, running))
        if case.get("lines_after").split()[:2] != ["dtr=0", "rts=0"]:
            problems.append("probe afterwards: %s" % case.get("lines_after"))
    if case.get("lock_after") != "absent":
        problems.append("lock file left behind")
    j.verdict(titles[2], problems)
    return case


def judge(cases, trace, capture):
    j = Judge(cases, trace, capture)
    eight_n_one = lambda speed: (speed, "N", 8, 1)  # noqa: E731

    for speed in SPEEDS:
        judge_log_case(j, "log_%d" % speed, "log at %d" % speed, eight_n_one(speed), False)
    case = judge_log_case(j, "log_0", "log at speed 0", None, True)

    # The documented limit of speed 0: the port keeps -hupcl; `stty hupcl` puts it back.
    title = "limit: speed 0 leaves -hupcl behind, stty hupcl puts it back"
    if case is None:
        j.verdict(title, ["the case did not run"])
    else:
        j.verdict(title, [
            None if "-hupcl" in case.get("after").split() else "no -hupcl after speed 0: %s"
            % case.get("after"),
            settings_problem(case.get("before"), case.get("after_hupcl"))])

    # Our own lock file, seen while the 9600 run waited.
    case = j.case("log_9600")
    title = "claim: own lock file LCK..ttyS1 holds nubo's process number, mode 0644, removed" \
            " after"
    if case is None:
        j.verdict(title, ["the case did not run"])
    else:
        want = "%10d" % int(case.get("pid") or 0)
        j.verdict(title, [
            None if case.get("lock_mid") == want else "lock file while running: %r, wanted %r"
            % (case.get("lock_mid"), want),
            None if case.get("lock_mode_mid") == "644" else "lock file mode %r"
            % case.get("lock_mode_mid"),
            None if case.get("lock_after") == "absent" else "lock file left behind"])

    for name, label, kept in [
            ("from_7e1_fixed", "from 7E1 at 2400", False),
            ("from_7e1_kept", "from 7E1 at speed 0", True),
            ("from_cstopb_fixed", "from two stop bits at 2400", False),
            ("from_cstopb_kept", "from two stop bits at speed 0", True),
            ("from_crtscts_fixed", "from crtscts at 2400", False),
            ("from_noclocal_fixed", "from -clocal at 2400", False),
            ("from_ixoff_fixed", "from ixoff at 2400", False),
            ("from_ixoff_kept", "from ixoff at speed 0", True),
            ("from_nohupcl_fixed", "from -hupcl at 2400", False),
            ("from_nohupcl_kept", "from -hupcl at speed 0", True)]:
        judge_log_case(j, name, label, None if kept else eight_n_one(2400), kept)

    for name, speed in (("bad_speed_110", "110"), ("bad_speed_9600x", "9600x")):
        case = j.case(name)
        label = "speed %s (not in the table): status 7, no line or setting touched" % speed
        if case is None or j.window(case) is None:
            j.verdict(label, ["the case did not run or its markers are missing"])
            continue
        start, end = j.window(case)
        screen = case.blob("stdout") or b""
        j.verdict(label, [
            status_problem(case, "status", 7),
            None if b"invalid fixed speed parameter (%s)" % speed.encode() in screen
            else "screen %r" % screen,
            None if not j.trace.between(start, end, "mcr") else "MCR written: %s"
            % j.trace.between(start, end, "mcr"),
            None if not j.trace.between(start, end, "params") else "speed or format written",
            None if j.received(case) == b"" else "modem received %r" % j.received(case)])

    judge_terminal(j)
    judge_burst(j)
    judge_signals(j)
    judge_claims(j)
    return j.results


def judge_terminal(j):
    for name, title in (("term_end_of_input", "terminal, ended by end of input"),
                        ("term_escape", "terminal, ended by Esc")):
        if name == "term_end_of_input":
            own = ["terminal: modem's echo and answer shown",
                   "terminal: Ctrl-C sent as byte 3, a cursor key as one zero byte",
                   "terminal: end of input ends it with status 0"]
        else:
            own = ["terminal: Esc ends it with status 0 and is never sent"]
        titles = own + ["%s: 2400 8N1, DTR and RTS up while running" % title,
                        "%s: settings exactly as before, DTR and RTS down afterwards" % title]
        case, win = open_case(j, name, titles)
        if case is None:
            continue
        start, middle, end = win
        mcr_mid, params_mid = j.trace.state_at(middle)
        mcr_end, params_end = j.trace.state_at(end)
        _, params_before = j.trace.state_at(start)
        screen = case.blob("stdout") or b""
        received = j.received(case)
        if name == "term_end_of_input":
            # The modem echoes every byte: Ctrl-C comes back as the heart glyph, the zero byte
            # as a blank.
            wanted_screen = harness.BANNER + b"AT\r\r\nOK\r\n" + "\u2665".encode() + b" "
            j.verdict(titles[0], [None if screen == wanted_screen else "screen %r, wanted %r"
                                  % (screen, wanted_screen)])
            j.verdict(titles[1], [None if received == b"AT\r\x03\x00"
                                  else "modem received %r" % received])
            j.verdict(titles[2], [status_problem(case, "status", 0)])
        else:
            j.verdict(titles[0], [
                status_problem(case, "status", 0),
                None if received == b"AT\r" else "modem received %r, wanted b'AT\\r'"
                % received])
        j.verdict(titles[-2], [
            None if params_mid == (2400, "N", 8, 1) else "programmed %s"
            % params_text(params_mid),
            None if both_up(mcr_mid) else "lines while running: %s" % lines_text(mcr_mid),
            None if case.get("lines_mid").split()[:2] == ["dtr=1", "rts=1"]
            else "probe while running: %s" % case.get("lines_mid")])
        j.verdict(titles[-1], [
            settings_problem(case.get("before"), case.get("after")),
            None if params_end == params_before else "speed and format at the end %s"
            % params_text(params_end),
            None if both_down(mcr_end) else "lines afterwards: %s" % lines_text(mcr_end),
            j.trace.dropped_before_restore(middle, end, (2400, "N", 8, 1)),
            None if case.get("lines_after").split()[:2] == ["dtr=0", "rts=0"]
            else "probe afterwards: %s" % case.get("lines_after")])


BURST = b"x" * 3000


def judge_burst(j):
    """3000 keys typed at once, then the end of input: every one of them must reach the
    modem, and none may leave the UART after DTR and RTS drop. (The emulated UART empties
    the driver's queue about as fast as nubo fills it, so this rarely catches a missing
    drain; it catches keys that are lost or sent late.)"""
    title = "terminal, a burst of 3000 keys then end of input: every key reaches the modem," \
            " none after DTR and RTS drop"
    case, win = open_case(j, "term_burst", [title])
    if case is None:
        return
    start, end = win
    # Inside the window the console only takes the marker announcements, and ttyS1's
    # divisor's low byte (for the speeds used here) is never "x", so writes of "x" to offset
    # 0 are the keys. The lines drop when both go down after the open has raised them.
    keys = late = 0
    raised = dropped = False
    for kind, value in j.trace.events[start:end]:
        if kind == "mcr":
            raised = raised or both_up(value)
            dropped = dropped or (raised and both_down(value))
        elif kind == "data" and value == ord("x"):
            keys += 1
            late += dropped
    received = j.received(case)
    j.verdict(title, [
        status_problem(case, "status", 0),
        None if received == BURST else "modem received %d bytes, wanted %d"
        % (len(received or b""), len(BURST)),
        None if keys == len(BURST) else "%d keys written to the UART" % keys,
        None if dropped else "DTR and RTS never dropped",
        None if not late else "%d keys written after DTR and RTS dropped" % late])


def judge_signals(j):
    for sig, number in (("TERM", 15), ("HUP", 1), ("INT", 2)):
        case = j.case("signal_" + sig)
        title = "SIG%s: status %d, DTR and RTS down, settings and lock file put back" % (
            sig, 128 + number)
        if case is None or j.window(case) is None:
            j.verdict(title, ["the case did not run or its markers are missing"])
            continue
        start, middle, end = j.window(case)
        mcr_mid, params_mid = j.trace.state_at(middle)
        mcr_end, params_end = j.trace.state_at(end)
        _, params_before = j.trace.state_at(start)
        j.verdict(title, [
            status_problem(case, "status", 128 + number),
            None if both_up(mcr_mid) and params_mid == (57600, "N", 8, 1)
            else "before the signal: %s, %s" % (lines_text(mcr_mid), params_text(params_mid)),
            settings_problem(case.get("before"), case.get("after")),
            None if params_end == params_before else "speed and format at the end %s"
            % params_text(params_end),
            None if both_down(mcr_end) else "lines afterwards: %s" % lines_text(mcr_end),
            j.trace.dropped_before_restore(middle, end, (57600, "N", 8, 1)),
            None if case.get("lines_after").split()[:2] == ["dtr=0", "rts=0"]
            else "probe afterwards: %s" % case.get("lines_after"),
            None if case.get("lock_after") == "absent" else "lock file left behind",
            None if j.received(case) == b"" else "modem received %r" % j.received(case)])


def stderr_line_problem(case, *needles):
    err = case.blob("stderr") or b""
    lines = err.decode("latin-1").splitlines()
    if len(lines) != 1:
        return "stderr %r, wanted one line" % err
    missing = [n for n in needles if n not in lines[0]]
    return "stderr line %r does not name %s" % (lines[0], ", ".join(missing)) if missing else None


def holder_problem(case, excl, dtr, rts):
    report_line = case.get("holder_report")
    wanted = "excl=%d dtr=%d rts=%d settings=same" % (excl, dtr, rts)
    return None if report_line == wanted else "holder saw %r, wanted %r" % (report_line, wanted)


def judge_claims(j):
    # A lock file of a live process: the device is never opened. Through a by-id link the
    # lock file is named after the device the link leads to.
    for name, who in (("claim_lock_file", "lock file"),
                      ("claim_lock_by_id", "lock file, nubo as an ordinary user through a"
                       " /dev/serial/by-id link")):
        titles = ["claim %s: status 85, one stderr line naming the process and the file" % who,
                  "claim %s: port never opened, the holder's DTR and RTS stay as they were"
                  % who]
        case, win = open_case(j, name, titles)
        if case is None:
            continue
        start, end = win
        holder = case.get("holder")
        j.verdict(titles[0], [status_problem(case, "status", 85),
                              stderr_line_problem(case, holder, "/run/lock/LCK..ttyS1"),
                              None if case.get("lock_after") == "%10d" % int(holder or 0)
                              else "holder's lock file now %r" % case.get("lock_after")])
        j.verdict(titles[1], [
            None if not j.trace.between(start, end, "mcr") else "MCR written: %s"
            % ", ".join("0x%02x" % v for v in j.trace.between(start, end, "mcr")),
            None if not j.trace.between(start, end, "params") else "speed or format written",
            None if case.get("lines_after").split()[:2] == ["dtr=0", "rts=0"]
            else "probe afterwards: %s" % case.get("lines_after"),
            holder_problem(case, 0, 0, 0),
            None if j.received(case) == b"" else "modem received %r" % j.received(case)])

    # A lock file whose process has ended is stale: removed, and the run goes on as usual.
    title = "claim stale lock file (its process gone): replaced by nubo's own, run unharmed," \
            " none left after"
    case = j.case("claim_stale_lock")
    if case is None:
        j.verdict(title, ["the case did not run"])
    else:
        j.verdict(title, report_problems(case, j.received(case)) + [
            None if case.get("lock_mid") == "%10d" % int(case.get("pid") or 0)
            else "lock file while running: %r (stale one of %s)"
            % (case.get("lock_mid"), case.get("stale_pid")),
            None if case.get("lock_after") == "absent" else "lock file left behind"])

    # A dialer holds the port and its lock file and runs nubo from its hang-up script.
    titles = ["claim hang-up script: nubo at speed 0 under its parent's lock file runs, report"
              " as on a pty",
              "claim hang-up script: the dialer's 38400 8N1, DTR and RTS kept, its lock file"
              " left alone"]
    case, win = open_case(j, "claim_hangup_script", titles)
    if case is not None:
        start, end = win
        j.verdict(titles[0], report_problems(case, j.received(case)))
        dialer_speed = (38400, "N", 8, 1)
        writes = j.trace.between(start, end, "mcr")
        raised = next((k for k, v in enumerate(writes) if both_up(v)), None)
        params = j.trace.between(start, end, "params")
        programmed = params.index(dialer_speed) if dialer_speed in params else None
        j.verdict(titles[1], [
            None if raised is not None else "the dialer's open raised no line (MCR %s)"
            % ", ".join("0x%02x" % v for v in writes),
            None if raised is None or all(both_up(v) for v in writes[raised:])
            else "a line dropped: MCR %s" % ", ".join("0x%02x" % v for v in writes),
            None if programmed is not None else "the dialer's speed never programmed",
            None if programmed is None or all(p == dialer_speed for p in params[programmed:])
            else "speed or format changed: %s" % ", ".join(params_text(p) for p in params),
            None if case.get("lines_dialer").split()[:2] == ["dtr=1", "rts=1"]
            else "lines the dialer saw afterwards: %s" % case.get("lines_dialer"),
            None if case.get("lock_after") == "%10d" % int(case.get("dialer") or 0)
            else "dialer's lock file now %r" % case.get("lock_after"),
            # The dialer keeps the port open, so nubo's close is not the last: its settings
            # go back exactly as found.
            settings_problem(case.get("before"), case.get("after"))])

    # A dialer that holds lock file, flock and exclusive mark runs nubo from its hang-up
    # script: nubo takes none of them, refuses on none, and leaves them all in place.
    for name, speed in (("claim_dialer_speed0", "speed 0"), ("claim_dialer_2400", "2400")):
        title = "claim dialer holding lock file, flock and mark, nubo at %s from its hang-up" \
                " script: report as on a pty, the dialer's claims and settings kept" % speed
        case = j.case(name)
        if case is None:
            j.verdict(title, ["the case did not run"])
            continue
        wanted = "status=0 excl=1 flock=held lock=same settings=same"
        j.verdict(title, report_problems(case, j.received(case)) + [
            None if case.get("dialer") == wanted else "dialer saw %r, wanted %r"
            % (case.get("dialer"), wanted),
            None if case.get("lock_after") == "absent" else "a lock file left behind"])

    # Speed 0 next to a program that keeps the port open with HUPCL on: nubo's close is not
    # the last, so the settings go back exactly as found, HUPCL included.
    title = "speed 0 next to another holder with HUPCL on: report as on a pty, settings" \
            " exactly as found (hupcl kept)"
    case = j.case("speed0_next_to_holder")
    if case is None:
        j.verdict(title, ["the case did not run"])
    else:
        report_line = case.get("holder_report")
        j.verdict(title, report_problems(case, j.received(case)) + [
            settings_problem(case.get("before"), case.get("after")),
            None if "hupcl" in case.get("after").split() else "no hupcl after: %s"
            % case.get("after"),
            None if re.fullmatch(r"excl=0 dtr=\d rts=\d settings=same", report_line or "")
            else "holder saw %r" % report_line])

    # Terminal mode ends while the modem still talks, into settings with echo on.
    title = "restore with echo on while the modem still talks: nothing echoed back to it"
    case = j.case("restore_echo_modem_talking")
    if case is None:
        j.verdict(title, ["the case did not run"])
    else:
        sent = TALKER.encode() + b"\r"
        received = j.received(case)
        screen = case.blob("stdout") or b""
        j.verdict(title, [
            status_problem(case, "status", 0),
            # The answer had begun and was not over when nubo ended.
            None if b"line 00" in screen and b"line %02d" % (TALKER_LINES - 1) not in screen
            else "the modem was not talking as nubo ended: screen %r" % screen[-200:],
            None if "echo" in case.get("before").split() else "echo was not on before",
            settings_problem(case.get("before"), case.get("after")),
            None if received == sent else "modem received %d bytes after %r: %r"
            % (len(received or b"") - len(sent), sent, (received or b"")[:120]),
            None if not case.blob("stderr") else "stderr %r" % case.blob("stderr")])

    # Claims seen only after the open: the kernel raises the lines at the open, and nubo must
    # leave them so (and touch nothing else) once it has been refused.
    for name, who, excl in (("claim_flock", "a flock holder", 0),
                            ("claim_excl_root", "an exclusive holder, nubo as root", 1)):
        case = j.case(name)
        titles = ["claim %s: status 85, one stderr line naming the device" % who,
                  "claim %s: nothing sent, no setting changed, lines not dropped, %s" % (
                      who, "mark kept" if excl else "lock held"),
                  "limit: the open itself raises DTR and RTS on %s's port" % who.split(",")[0]]
        if case is None or j.window(case) is None:
            for t in titles:
                j.verdict(t, ["the case did not run or its markers are missing"])
            continue
        start, end = j.window(case)
        writes = j.trace.between(start, end, "mcr")
        j.verdict(titles[0], [status_problem(case, "status", 85),
                              stderr_line_problem(case, "/dev/ttyS1"),
                              None if case.get("lock_after") == "absent"
                              else "lock file left behind: %r" % case.get("lock_after")])
        raised = writes.index(next(v for v in writes if both_up(v))) if any(
            both_up(v) for v in writes) else None
        later = writes[raised + 1:] if raised is not None else []
        j.verdict(titles[1], [
            None if not j.trace.between(start, end, "params") else "speed or format written",
            None if not [v for v in later if not both_up(v)] else "lines dropped after the open:"
            " MCR %s" % ", ".join("0x%02x" % v for v in writes),
            holder_problem(case, excl, *((1, 1) if raised is not None else (0, 0))),
            None if j.received(case) == b"" else "modem received %r" % j.received(case)])
        j.verdict(titles[2], [None if raised is not None else "no raise seen (MCR writes %s)"
                              % ", ".join("0x%02x" % v for v in writes)])

    # An ordinary user is kept out by the exclusive mark before the port is opened.
    case = j.case("claim_excl_user")
    title = "claim an exclusive holder, nubo as an ordinary user: status 85, port never " \
            "opened, lines untouched, mark kept"
    if case is None or j.window(case) is None:
        j.verdict(title, ["the case did not run or its markers are missing"])
    else:
        start, end = j.window(case)
        j.verdict(title, [
            status_problem(case, "status", 85),
            stderr_line_problem(case, "/dev/ttyS1"),
            None if not j.trace.between(start, end, "mcr") else "MCR written: %s"
            % ", ".join("0x%02x" % v for v in j.trace.between(start, end, "mcr")),
            holder_problem(case, 1, 0, 0),
            None if j.received(case) == b"" else "modem received %r" % j.received(case)])

    # Two nubo at once through two device nodes of ttyS1.
    case = j.case("claim_second_node")
    titles = ["claim second device node: second nubo refused with 85, first one's mark kept",
              "claim second device node: first nubo's run unharmed"]
    if case is None:
        for t in titles:
            j.verdict(t, ["the case did not run"])
    else:
        err = case.blob("stderr2") or b""
        j.verdict(titles[0], [
            status_problem(case, "second_status", 85),
            None if len(err.splitlines()) == 1 and b"/dev/ttyS1b" in err
            else "stderr %r, wanted one line naming /dev/ttyS1b" % err,
            None if case.get("probe_open") == "open EBUSY"
            else "an ordinary open while the first ran: %r" % case.get("probe_open")])
        log = case.blob("log") or b""
        reports = report.split_reports(log)
        j.verdict(titles[1], [
            status_problem(case, "first_status", 0),
            None if len(reports) == 1 and reports[0][1] == EXPECTED_BODY
            else "first log %r" % log[:200],
            None if j.received(case) == MODEM_COMMANDS else "modem received %r"
            % j.received(case),
            None if case.get("lines_after").split()[:2] == ["dtr=0", "rts=0"]
            else "lines afterwards: %s" % case.get("lines_after")])


# --------------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nubo", required=True, help="statically linked nubo")
    parser.add_argument("--probe", required=True, help="statically linked nubo-uartprobe")
    parser.add_argument("--modem", required=True, help="nubo-modemsim")
    parser.add_argument("--cache", required=True, help="where the guest kernel is kept")
    parser.add_argument("--work", required=True, help="where the guest log and trace go")
    args = parser.parse_args()

    # The expected report comes from the simulated modem under test, not one on the PATH.
    global EXPECTED_BODY
    report.SIM = args.modem
    EXPECTED_BODY = report.link_lines(MODEM_RATE) + report.fast_lines() + report.footer(2)

    def on_signal(signo, _frame):
        raise Stop(signal.Signals(signo).name)

    for signo in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signo, on_signal)

    began = time.monotonic()
    try:
        if not shutil.which(QEMU):
            raise Skip("%s not installed (apt-get install --no-install-recommends "
                       "qemu-system-x86)" % QEMU)
        for program in (args.nubo, args.probe):
            if not is_static(program):
                raise Skip("%s is not statically linked" % program)
        busybox = find_busybox()
        kernel = find_kernel(args.cache)
    except Stop as e:
        print("stopped by %s" % e)
        return 1
    except Skip as e:
        if os.environ.get("NUBO_UART_REQUIRED"):
            print("FAIL the suite cannot run: %s" % e)
            print("0 passed, 1 failed")
            return 1
        print("SKIP: %s" % e)
        return SKIP

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    initrd = os.path.join(args.work, "initrd.cpio")
    trace_path = os.path.join(args.work, "trace.log")
    console_log = os.path.join(args.work, "guest.log")
    capture_path = os.path.join(args.work, "modem-received.bin")
    build_initramfs(initrd, busybox, args.nubo, args.probe)

    modem = None
    error = None
    try:
        script_path = os.path.join(args.work, "modem.script")
        with open(script_path, "w") as f:
            f.write(TALKER_SCRIPT)
        with open(os.path.join(args.work, "modem.err"), "wb") as err:
            modem = subprocess.Popen([args.modem, "--capture", capture_path, "--delay", "20",
                                      "--script", script_path],
                                     stdout=subprocess.PIPE, stderr=err,
                                     preexec_fn=die_with_this_script)
        modem_path = modem.stdout.readline().decode().strip()
        modem.stdout.close()
        if not modem_path.startswith("/dev/"):
            error = "the simulated modem did not start"
            cases, marks = [], []
        else:
            cases, marks, error = run_guest(kernel, initrd, modem_path, capture_path,
                                            trace_path, console_log)
    except Stop as e:
        print("stopped by %s; guest console log so far: %s" % (e, console_log))
        return 1
    finally:
        if modem is not None:
            stop_process(modem)

    with open(capture_path, "rb") if os.path.exists(capture_path) else open(os.devnull, "rb") \
            as f:
        capture = f.read()
    events = read_trace(trace_path) if os.path.exists(trace_path) else []
    results = judge(cases, Trace(events, marks), capture)
    if error:
        results.append(("guest run", [error]))
        print("FAIL guest run: %s" % error)
    failed = sum(1 for _, problems in results if problems)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    print("run time %.1f s" % (time.monotonic() - began))
    if failed:
        print("guest console log: %s" % console_log)
        print("register trace: %s" % trace_path)
        print("bytes the modem received: %s" % capture_path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
