# SPDX-License-Identifier: MIT
"""What a connection report looks like in the log: code page 437 box, CR LF line ends."""

import calendar
import re
import time

HEADER = re.compile(
    rb"\r\n \xda---- Connection report from NUBO v2\.1  on "
    rb"((?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    rb"\d\d \d\d:\d\d:\d\d \d{4})  --\xc4\xbf\r\n")


def line(label, value):
    text = label.ljust(25) + value
    return b" \xb3 " + text.ljust(70).encode("latin-1") + b"\xb3\r\n"


def footer(port):
    return b" \xc0" + b"-" * 55 + b"[Port %d]" % port + b"-" * 8 + b"\xd9\r\n"


def split_reports(log):
    """The log as a list of (header time in seconds since the epoch, UTC; body bytes)."""
    reports = []
    matches = list(HEADER.finditer(log))
    for i, m in enumerate(matches):
        end = matches[i + 1].start() if i + 1 < len(matches) else len(log)
        when = calendar.timegm(time.strptime(m.group(1).decode(), "%a %b %d %H:%M:%S %Y"))
        reports.append((when, log[m.end():end], m.start()))
    return reports


LINK_LABELS = [
    ("Connect Rate (Tx/Rx)", None),  # value depends on the rate
    ("Modulation", "V.34"),
    ("Line Quality", "044"),
    ("Retrains Requested", "0"),
    ("Retrains Granted", "0"),
    ("Termination Reason", "Local hangup"),
    ("Speaker Volume", "Not Reported"),
]
FAST_LABELS = [
    ("Symbol Rate", "3429"),
    ("Nonlinear Distortion", "None"),
    ("Round Trip Delay", "12 ms"),
    ("Far Echo Loss", "38 dB"),
]

CONFIG = ("; Values to report, as the modem labels them\r\n"
          "Connect Rate (Tx/Rx)\r\nModulation\r\n  indented comment\r\nLine Quality\r\n"
          "Retrains Requested\r\nRetrains Granted\r\nxy\r\n\r\nTermination Reason\r\n"
          "Speaker Volume\r\n[VFast]\r\nSymbol Rate\r\nNonlinear Distortion\r\n"
          "Round Trip Delay\r\nFar Echo Loss\r\n")


def link_lines(rate):
    return b"".join(line(label, value if value else "%d/%d" % (rate, rate))
                    for label, value in LINK_LABELS)


def fast_lines():
    return b"".join(line(label, value) for label, value in FAST_LABELS)
