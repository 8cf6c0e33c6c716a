# SPDX-License-Identifier: MIT
"""Reads the capture of the modem's answers that nubo writes where NUBO_CAPTURE points:
the line "nubo capture 1", then records "link N\\n" or "fast N\\n" with N bytes and a line
feed, and "flush\\n" where the input was flushed."""

MAGIC = b"nubo capture 1\n"


def parse(data):
    """The capture as a list of (kind, bytes): ("link", b"..."), ("fast", b"..."),
    ("flush", None). Raises ValueError for anything else."""
    if not data.startswith(MAGIC):
        raise ValueError("no capture: %r" % data[:20])
    at = len(MAGIC)
    records = []
    while at < len(data):
        eol = data.index(b"\n", at)
        head = data[at:eol]
        if head == b"flush":
            records.append(("flush", None))
            at = eol + 1
            continue
        kind, count = head.split(b" ")
        count = int(count)
        body = data[eol + 1:eol + 1 + count]
        if len(body) != count or data[eol + 1 + count:eol + 2 + count] != b"\n":
            raise ValueError("record cut off at %d" % at)
        records.append((kind.decode(), body))
        at = eol + 2 + count
    return records


def received(records, kind):
    """Every byte of one part, in order; None when the capture has no such part."""
    parts = [body for k, body in records if k == kind]
    return b"".join(parts) if parts else None
