# SPDX-License-Identifier: MIT
"""What a connection report looks like in the log: code page 437 box, CR LF line ends."""

import calendar
import functools
import re
import subprocess
import time

from harness import FAST_CMD, LINK_CMD, SIM

HEADER = re.compile(
    rb"\r\n \xda---- Connection report from NUBO v2\.1  on "
    rb"((?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    rb"\d\d \d\d:\d\d:\d\d \d{4})  --\xc4\xbf\r\n")


def stamp(seconds):
    """A header's time for `seconds` since the epoch, as nubo writes it with TZ=UTC."""
    return time.strftime("%a %b %d %H:%M:%S %Y", time.gmtime(seconds))


def header(when):
    """A report's header for the time `when` as the header writes it (see stamp())."""
    return b"\r\n \xda---- Connection report from NUBO v2.1  on " + when.encode() + b"  --\xc4\xbf\r\n"


def line(label, value):
    text = label.ljust(25) + value
    return b" \xb3 " + text.ljust(70).encode("latin-1") + b"\xb3\r\n"


def footer(port):
    return b" \xc0" + b"-" * 55 + b"[Port %d]" % port + b"-" * 8 + b"\xd9\r\n"


def write_log(path, reports):
    """reports: [(stamp, port or 0, [(label, value), ...])]; port 0 leaves the footer out."""
    data = b""
    for when, port, fields in reports:
        data += header(when) + b"".join(line(l, v) for l, v in fields)
        if port:
            data += footer(port)
    with open(path, "wb") as f:
        f.write(data)


def split_reports(log):
    """The log as a list of (header time in seconds since the epoch, UTC; body bytes)."""
    reports = []
    matches = list(HEADER.finditer(log))
    for i, m in enumerate(matches):
        end = matches[i + 1].start() if i + 1 < len(matches) else len(log)
        when = calendar.timegm(time.strptime(m.group(1).decode(), "%a %b %d %H:%M:%S %Y"))
        reports.append((when, log[m.end():end], m.start()))
    return reports


# The labels of CONFIG that nubo reports, in their order. Their values are what the
# simulated modem answers (absent labels read "Not Reported"), taken from the simulator
# itself so that the tests expect what is really sent on the line.
LINK_LABELS = [
    "Connect Rate (Tx/Rx)",
    "Modulation",
    "Line Quality",
    "Retrains Requested",
    "Retrains Granted",
    "Termination Reason",
    "Speaker Volume",
]
FAST_LABELS = [
    "Symbol Rate",
    "Nonlinear Distortion",
    "Round Trip Delay",
    "Far Echo Loss",
]

CONFIG = ("; Values to report, as the modem labels them\r\n"
          "Connect Rate (Tx/Rx)\r\nModulation\r\n  indented comment\r\nLine Quality\r\n"
          "Retrains Requested\r\nRetrains Granted\r\nxy\r\n\r\nTermination Reason\r\n"
          "Speaker Volume\r\n[VFast]\r\nSymbol Rate\r\nNonlinear Distortion\r\n"
          "Round Trip Delay\r\nFar Echo Loss\r\n")


@functools.lru_cache(maxsize=None)
def modem_values(command, rate=None):
    """The label -> value pairs of the simulated modem's built-in answer to `command`.

    Its diagnostics rows are "label  value  label  value", each field ended by two or more
    blanks."""
    args = [SIM, "--print-answer", command] + (["--rate", str(rate)] if rate else [])
    answer = subprocess.run(args, stdout=subprocess.PIPE, check=True, timeout=30).stdout
    values = {}
    for row in answer.decode("latin-1").split("\r\n"):
        fields = re.split(r" {2,}", row.strip())
        for label, value in zip(fields[0::2], fields[1::2]):
            values.setdefault(label, value)
    return values


def modem_line(command, label, rate=None):
    """The report line for `label` as the simulated modem answers it."""
    return line(label, modem_values(command, rate).get(label, "Not Reported"))


def link_lines(rate):
    return b"".join(modem_line(LINK_CMD, label, rate) for label in LINK_LABELS)


def fast_lines():
    return b"".join(modem_line(FAST_CMD, label) for label in FAST_LABELS)
