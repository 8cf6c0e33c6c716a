# SPDX-License-Identifier: MIT
"""nubo-log's tables read by the tools people load them into: typed CSV columns through
python's csv module, JSON numbers, the SQLite database through the sqlite3 library, and
CSV cells that no spreadsheet may take for a formula."""

import csv
import io
import json
import os
import re
import resource
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

from harness import NUBO_LOG, nubo_log
from report import write_log

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import nubo_log_bench  # noqa: E402  (the benchmark's generator of realistic logs)

STAMPS = ["Mon Dec 21 09:00:00 2026", "Tue Dec 22 10:00:00 2026", "Wed Dec 23 11:00:00 2026"]
TIMES = ["2026-12-21T09:00:00", "2026-12-22T10:00:00", "2026-12-23T11:00:00"]


def rows_of(out):
    return list(csv.reader(io.StringIO(out.decode("utf-8"), newline="")))


# A label's values in three reports (None: not in the report) -> its CSV columns and cells.
TYPED = [
    ("Receive Level", ["-21 dBm", "Not Reported", "-19 dBm"],
     ["Receive Level (dBm)"], [["-21"], [""], ["-19"]]),
    ("Line Quality", ["044", "039", None], ["Line Quality"], [["44"], ["39"], [""]]),
    ("Signal to Noise", ["35.5 dB", "31.0 dB", "40 dB"],
     ["Signal to Noise (dB)"], [["35.5"], ["31.0"], ["40"]]),
    ("Connect Rate (Tx/Rx)", ["31200/28800", "Not Reported", "2400/1200"],
     ["Connect Rate (Tx)", "Connect Rate (Rx)"], [["31200", "28800"], ["", ""], ["2400", "1200"]]),
    ("Speeds", ["33600/31200", "28800/28800", None],
     ["Speeds 1", "Speeds 2"], [["33600", "31200"], ["28800", "28800"], ["", ""]]),
    ("Call Duration", ["00:14:07", "1:00:00", "123:00:05"],
     ["Call Duration (s)"], [["847"], ["3600"], ["442805"]]),
    # Two units, a ratio, a pair among single numbers, a word among numbers: text, as written.
    ("Round Trip Delay", ["12 ms", "1 s", "Not Reported"],
     ["Round Trip Delay"], [["12 ms"], ["1 s"], ["Not Reported"]]),
    ("Compression Ratio", ["3.1:1", "2.0:1", "1.5:1"],
     ["Compression Ratio"], [["3.1:1"], ["2.0:1"], ["1.5:1"]]),
    ("Rate", ["2400", "1200/75", "300"], ["Rate"], [["2400"], ["1200/75"], ["300"]]),
    ("Near Echo Loss", ["43 dB", "too weak", "40 dB"],
     ["Near Echo Loss"], [["43 dB"], ["too weak"], ["40 dB"]]),
    # "No data returned" (nubo's word for an empty answer) is no value, as "Not Reported" is.
    ("Far Echo Loss", ["43 dB", "No data returned", "40 dB"],
     ["Far Echo Loss (dB)"], [["43"], [""], ["40"]]),
    # Only valid times are durations.
    ("Time Online", ["00:60:00", "00:99:99", "00:59:59"],
     ["Time Online"], [["00:60:00"], ["00:99:99"], ["00:59:59"]]),
    ("Modulation", ["V.34", "V.32bis", "V.34"], ["Modulation"], [["V.34"], ["V.32bis"], ["V.34"]]),
    ("Nothing Said", ["Not Reported"] * 3, ["Nothing Said"], [["Not Reported"]] * 3),
]


def typed_log(path):
    reports = []
    for i, stamp in enumerate(STAMPS):
        fields = [(label, values[i]) for label, values, _, _ in TYPED if values[i] is not None]
        reports.append((stamp, 2 if i < 2 else 0, fields))
    write_log(path, reports)


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nubo-log-tables-")
        self.log = os.path.join(self.dir, "calls.log")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class TypedColumns(Case):
    def test_values_become_cells_and_headers(self):
        typed_log(self.log)
        status, out, err = nubo_log(["csv", self.log])
        self.assertEqual((status, err), (0, ""))
        rows = rows_of(out)
        self.assertEqual(len(rows), 4)
        head = rows[0]
        self.assertEqual(head[:3], ["time", "port", "state"])
        self.assertEqual([r[:3] for r in rows[1:]], [[TIMES[0], "2", "complete"],
                                                     [TIMES[1], "2", "complete"],
                                                     [TIMES[2], "", "incomplete"]])
        at = 3
        for label, _, names, cells in TYPED:
            with self.subTest(label):
                self.assertEqual(head[at:at + len(names)], names)
                self.assertEqual([r[at:at + len(names)] for r in rows[1:]], cells)
            at += len(names)
        self.assertEqual(len(head), at)

    def test_text_gives_the_modems_text_in_one_column_per_label(self):
        typed_log(self.log)
        status, out, _ = nubo_log(["csv", "--text", self.log])
        self.assertEqual(status, 0)
        rows = rows_of(out)
        self.assertEqual(rows[0][3:], [label for label, _, _, _ in TYPED])
        for i, row in enumerate(rows[1:]):
            expected = [values[i] or "" for _, values, _, _ in TYPED]
            # A text that begins with a minus sign is marked as text for spreadsheets.
            expected = ["'" + v if v.startswith("-") else v for v in expected]
            self.assertEqual(row[3:], expected)

    def test_json_keeps_the_text_and_adds_numbers_and_units(self):
        typed_log(self.log)
        status, out, _ = nubo_log(["json", self.log])
        self.assertEqual(status, 0)
        objects = [json.loads(l) for l in out.decode().splitlines()]
        self.assertEqual(objects[0]["values"]["Receive Level"], "-21 dBm")
        self.assertEqual(objects[0]["numbers"], {
            "Receive Level": -21, "Line Quality": 44, "Signal to Noise": 35.5,
            "Connect Rate (Tx/Rx)": [31200, 28800], "Speeds": [33600, 31200],
            "Call Duration": 847, "Far Echo Loss": 43})
        self.assertEqual(objects[0]["units"], {"Receive Level": "dBm", "Signal to Noise": "dB",
                                               "Call Duration": "s", "Far Echo Loss": "dB"})
        self.assertNotIn("Far Echo Loss", objects[1]["numbers"])
        # "Not Reported" has no number; labels that are text have none in any report.
        self.assertNotIn("Receive Level", objects[1]["numbers"])
        self.assertEqual(objects[1]["values"]["Receive Level"], "Not Reported")
        self.assertEqual(objects[2]["numbers"]["Call Duration"], 442805)
        # --text writes exactly the objects of the modem's text alone.
        status, out, _ = nubo_log(["json", "--text", self.log])
        self.assertEqual([json.loads(l) for l in out.decode().splitlines()],
                         [{k: o[k] for k in ("time", "port", "state", "values")} for o in objects])


def measurement(text):
    """The number(s) a value stands for, read independently of nubo-log, or None."""
    m = re.fullmatch(r"(\d+):(\d\d):(\d\d)", text)
    if m:
        return int(m[1]) * 3600 + int(m[2]) * 60 + int(m[3])
    m = re.fullmatch(r"([-+]?\d+(?:\.\d+)?)(?:/([-+]?\d+(?:\.\d+)?))?(?: ?[A-Za-z%]+)?", text)
    if not m:
        return None
    return (float(m[1]), float(m[2])) if m[2] else float(m[1])


class RealisticLog(Case):
    """The benchmark's log in small: 300 reports, two ports, some without a footer."""

    def setUp(self):
        super().setUp()
        nubo_log_bench.generate(self.log, 300)
        status, out, err = nubo_log(["json", "--text", self.log])
        self.assertEqual((status, err), (0, ""))
        self.reports = [json.loads(l) for l in out.decode().splitlines()]

    def test_csv_read_back_gives_the_numbers(self):
        status, out, err = nubo_log(["csv", self.log])
        self.assertEqual((status, err), (0, ""))
        table = list(csv.DictReader(io.StringIO(out.decode(), newline="")))
        self.assertEqual(len(table), len(self.reports))
        checked = 0
        for row, rep in zip(table, self.reports):
            values = rep["values"]
            self.assertEqual(float(row["Receive Level (dBm)"]), measurement(values["Receive Level"]))
            self.assertEqual(float(row["Call Duration (s)"]), measurement(values["Call Duration"]))
            self.assertEqual(int(row["Characters Received"]), int(values["Characters Received"]))
            self.assertEqual(row["Termination Reason"], values["Termination Reason"])
            tx, rx = measurement(values["Connect Rate (Tx/Rx)"])
            self.assertEqual((float(row["Connect Rate (Tx)"]), float(row["Connect Rate (Rx)"])),
                             (tx, rx))
            if "Signal to Noise" in values:
                self.assertEqual(float(row["Signal to Noise (dB)"]),
                                 measurement(values["Signal to Noise"]))
                checked += 1
            else:  # an incomplete report: the fast-diagnostics columns are empty
                self.assertEqual(row["Signal to Noise (dB)"], "")
                self.assertEqual(row["port"], "")
        self.assertGreater(checked, 200)

    def test_sqlite_holds_typed_columns(self):
        db = os.path.join(self.dir, "calls.db")
        status, out, err = nubo_log(["sqlite", "-o", db, self.log])
        self.assertEqual((status, out, err), (0, b"", ""))
        self.assertEqual(sorted(os.listdir(self.dir)), ["calls.db", "calls.log"])
        con = sqlite3.connect(db)
        try:
            received = [int(r["values"]["Characters Received"]) for r in self.reports]
            self.assertEqual(con.execute('select max("Characters Received"), count(*) from reports')
                             .fetchone(), (max(received), len(self.reports)))
            # Every numeric column holds numbers or NULL, never text.
            kinds = con.execute("select \"column\", kind, unit, type from labels").fetchall()
            self.assertIn(("Receive Level (dBm)", "number", "dBm", "INTEGER"), kinds)
            self.assertIn(("Signal to Noise (dB)", "number", "dB", "REAL"), kinds)
            self.assertIn(("Call Duration (s)", "duration", "s", "INTEGER"), kinds)
            self.assertIn(("Connect Rate (Rx)", "pair", "", "INTEGER"), kinds)
            self.assertIn(("Termination Reason", "text", "", "TEXT"), kinds)
            for column, kind, _, type_ in kinds:
                stored = {t for (t,) in con.execute('select distinct typeof("%s") from reports'
                                                    % column.replace('"', '""'))}
                allowed = {"text" if kind == "text" else type_.lower(), "null"}
                self.assertLessEqual(stored, allowed, column)
            # The rows are the reports, in order, with their times, ports and states.
            rows = con.execute('select time, port, state, "Receive Level (dBm)", "Call Duration (s)"'
                               ' from reports order by rowid').fetchall()
            self.assertEqual(rows, [(r["time"], r["port"], r["state"],
                                     int(measurement(r["values"]["Receive Level"])),
                                     measurement(r["values"]["Call Duration"]))
                                    for r in self.reports])
            self.assertIn(None, [port for _, port, _, _, _ in rows])
            plan = con.execute("explain query plan select * from reports where time > '2026-02'")
            self.assertIn("reports_time", " ".join(str(r) for r in plan.fetchall()))
        finally:
            con.close()
        # --text: every label a TEXT column of the modem's text.
        status, _, err = nubo_log(["sqlite", "--text", "-o", db, self.log])
        self.assertEqual((status, err), (0, ""))
        con = sqlite3.connect(db)
        try:
            self.assertEqual({r for r in con.execute("select distinct kind, type from labels")},
                             {("text", "TEXT")})
            self.assertEqual(con.execute('select "Receive Level", "Call Duration" from reports '
                                         "order by rowid").fetchall(),
                             [(r["values"]["Receive Level"], r["values"]["Call Duration"])
                              for r in self.reports])
        finally:
            con.close()


class LongLog(Case):
    """A log long enough to be read, typed and written in many blocks and batches, in turn
    by several threads: the rows keep the log's order, and a value that makes a column
    text near the end counts as much as the values before it."""

    REPORTS = 4000

    def setUp(self):
        super().setUp()
        nubo_log_bench.generate(self.log, self.REPORTS)
        with open(self.log, "ab") as f:
            f.write(nubo_log_bench.header(1800000000) +
                    nubo_log_bench.line("Line Quality", "bad") +
                    nubo_log_bench.line("Receive Level", "-20 dB") + nubo_log_bench.footer(1))
        with open(self.log, "rb") as f:
            stamps = re.findall(rb"on (\w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4})", f.read())
        self.times = [time.strftime("%Y-%m-%dT%H:%M:%S",
                                    time.strptime(s.decode(), "%a %b %d %H:%M:%S %Y"))
                      for s in stamps]
        self.assertEqual(len(self.times), self.REPORTS + 1)

    def test_rows_in_order_and_types_from_every_report(self):
        status, out, err = nubo_log(["csv", self.log])
        self.assertEqual((status, err), (0, ""))
        table = list(csv.DictReader(io.StringIO(out.decode(), newline="")))
        self.assertEqual([r["time"] for r in table], self.times)
        self.assertIn("Line Quality", table[0])
        self.assertNotIn("Receive Level (dBm)", table[0])
        self.assertRegex(table[0]["Line Quality"], r"^0\d\d$")
        # (a text cell starting with "-" gets its apostrophe)
        self.assertEqual((table[-1]["Line Quality"], table[-1]["Receive Level"]),
                         ("bad", "'-20 dB"))
        self.assertEqual(table[1]["Characters Received"], str(int(table[1]["Characters Received"])))

        status, out, err = nubo_log(["json", self.log])
        self.assertEqual((status, err), (0, ""))
        lines = [json.loads(l) for l in out.decode().splitlines()]
        self.assertEqual([l["time"] for l in lines], self.times)
        for l in (lines[0], lines[-1]):
            self.assertNotIn("Line Quality", l["numbers"])
            self.assertNotIn("Receive Level", l["numbers"])
        self.assertEqual(lines[0]["units"]["Round Trip Delay"], "ms")

        db = os.path.join(self.dir, "calls.db")
        status, _, err = nubo_log(["sqlite", "-o", db, self.log])
        self.assertEqual((status, err), (0, ""))
        con = sqlite3.connect(db)
        try:
            self.assertEqual(con.execute("select time from reports order by rowid").fetchall(),
                             [(t,) for t in self.times])
            # A column that turned text has no unit, whatever its first values had.
            self.assertEqual(con.execute("select kind, unit, type from labels where label = "
                                         "'Receive Level'").fetchall(), [("text", "", "TEXT")])
        finally:
            con.close()


class Database(Case):
    def test_hostile_labels_are_quoted_and_names_kept_apart(self):
        labels = ['a"); DROP TABLE x;--', "time", "Level", "LEVEL", "x'y"]
        write_log(self.log, [(STAMPS[0], 1, [(l, str(i)) for i, l in enumerate(labels)])])
        db = os.path.join(self.dir, "calls.db")
        status, _, err = nubo_log(["sqlite", "-o", db, self.log])
        self.assertEqual((status, err), (0, ""))
        con = sqlite3.connect(db)
        try:
            columns = [r[1] for r in con.execute("pragma table_info(reports)")]
            self.assertEqual(columns, ["time", "port", "state", 'a"); DROP TABLE x;--', "time 2",
                                       "Level", "LEVEL 2", "x'y"])
            self.assertEqual(con.execute("select * from reports").fetchall(),
                             [(TIMES[0], 1, "complete", 0, 1, 2, 3, 4)])
            self.assertEqual([r[0] for r in con.execute("select label from labels")], labels)
        finally:
            con.close()

    def test_no_control_character_reaches_the_schema(self):
        # sqlite3's .schema shows the CREATE statement as it stands, on the terminal.
        write_log(self.log, [(STAMPS[0], 1, [("Evil\x1b[2J", "1"), ("Bell\x07", "x")])])
        db = os.path.join(self.dir, "calls.db")
        status, _, err = nubo_log(["sqlite", "-o", db, self.log])
        self.assertEqual((status, err), (0, ""))
        con = sqlite3.connect(db)
        try:
            schema = " ".join(sql for (sql,) in con.execute("select sql from sqlite_master"))
            self.assertFalse(any(ord(c) < 0x20 or ord(c) == 0x7f for c in schema), schema)
            self.assertEqual([r[1] for r in con.execute("pragma table_info(reports)")][3:],
                             ["Evil\u2190[2J", "Bell\u2022"])
            self.assertEqual([r[0] for r in con.execute("select label from labels")],
                             ["Evil\x1b[2J", "Bell\x07"])
        finally:
            con.close()

    def test_failed_run_leaves_the_earlier_database_and_no_stray_file(self):
        typed_log(self.log)
        db = os.path.join(self.dir, "calls.db")
        self.assertEqual(nubo_log(["sqlite", "-o", db, self.log])[0], 0)
        with open(db, "rb") as f:
            before = f.read()
        empty = os.path.join(self.dir, "empty.log")
        open(empty, "wb").close()
        cases = [
            ([self.log, os.path.join(self.dir, "missing.log")], 3),  # an input cannot be read
            ([empty], 1),  # no report
        ]
        for logs, expected in cases:
            with self.subTest(logs):
                status, _, err = nubo_log(["sqlite", "-o", db] + logs)
                self.assertEqual(status, expected, err)
                with open(db, "rb") as f:
                    self.assertEqual(f.read(), before)
                self.assertEqual(sorted(os.listdir(self.dir)), ["calls.db", "calls.log",
                                                                "empty.log"])
        # The database cannot be written whole (a file size limit stands for a full disk).
        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
        p = subprocess.run([NUBO_LOG, "sqlite", "-o", db, self.log], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, preexec_fn=small_files, timeout=60)
        self.assertEqual(p.returncode, 4, p.stderr)
        self.assertIn(b"calls.db: cannot write", p.stderr)
        with open(db, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(self.dir)), ["calls.db", "calls.log", "empty.log"])
        # A directory is no database; standard output is none either.
        status, _, err = nubo_log(["sqlite", "-o", self.dir, self.log])
        self.assertEqual(status, 4)
        self.assertIn("not a regular file", err)
        status, _, err = nubo_log(["sqlite", "-o", "-", self.log])
        self.assertEqual(status, 2)
        status, _, err = nubo_log(["sqlite", "-o", os.path.join(self.dir, "no", "x.db"), self.log])
        self.assertEqual(status, 4)
        self.assertIn("cannot create", err)


class ExactNumbers(Case):
    def test_counters_past_64_bits_come_back_exactly(self):
        counters = ["99999999999999999999", "12", "18446744073709551616"]
        fitting = ["9223372036854775807", "-9223372036854775808", "7"]
        write_log(self.log, [(STAMPS[i], 1, [("Characters Received", counters[i]),
                                             ("Characters Sent", fitting[i]),
                                             ("Blocks", "%s/1" % counters[i])])
                             for i in range(3)])
        db = os.path.join(self.dir, "calls.db")
        status, _, err = nubo_log(["sqlite", "-o", db, self.log])
        self.assertEqual(status, 0)
        # The columns kept as text are named, once each.
        self.assertEqual(sorted(err.splitlines()), sorted(
            "nubo-log: column \"%s\": numbers too long for SQLite's INTEGER or REAL, kept "
            "exactly as TEXT" % c for c in ("Characters Received", "Blocks 1", "Blocks 2")))
        con = sqlite3.connect(db)
        try:
            self.assertEqual(con.execute('select "Characters Received", "Characters Sent", '
                                         '"Blocks 1", "Blocks 2" from reports order by rowid')
                             .fetchall(), [(c, int(f), c, "1") for c, f in zip(counters, fitting)])
            self.assertEqual(con.execute('select "column", kind, type from labels').fetchall(),
                             [("Characters Received", "number", "TEXT"),
                              ("Characters Sent", "number", "INTEGER"),
                              ("Blocks 1", "pair", "TEXT"), ("Blocks 2", "pair", "TEXT")])
        finally:
            con.close()
        # csv and json keep them as they are.
        rows = rows_of(nubo_log(["csv", self.log])[1])
        self.assertEqual([r[3] for r in rows[1:]], counters)
        status, out, _ = nubo_log(["json", self.log])
        numbers = [json.loads(l)["numbers"] for l in out.decode().splitlines()]
        self.assertEqual([n["Characters Received"] for n in numbers], [int(c) for c in counters])


class SelectionChoosesRows(Case):
    """--since, --until and --port choose rows; the columns and their types come from every
    report read, and from NUBO.CFG when there is one."""

    def setUp(self):
        super().setUp()
        write_log(self.log, [
            (STAMPS[0], 1, [("Line Quality", "044"), ("Receive Level", "-21 dBm")]),
            (STAMPS[1], 2, [("Line Quality", "039"), ("Round Trip Delay", "12 ms")]),
            (STAMPS[2], 2, [("Line Quality", "bad"), ("Round Trip Delay", "14 ms")]),
        ])

    def test_every_period_has_the_same_header_and_types(self):
        head = ["time", "port", "state", "Line Quality", "Receive Level (dBm)",
                "Round Trip Delay (ms)"]
        exports = {
            "first day": ["--until", "2026-12-21"],
            "second day": ["--since", "2026-12-22", "--until", "2026-12-22"],
            "port 1": ["--port", "1"],
            "--last 1": ["--last", "1"],
            "nothing": ["--port", "7"],
        }
        for name, args in exports.items():
            with self.subTest(name):
                status, out, _ = nubo_log(["csv"] + args + [self.log])
                self.assertEqual(status, 0)
                rows = rows_of(out)
                self.assertEqual(rows[0], head)
                # "bad" in the last report makes Line Quality text in every export.
                if name == "first day":
                    self.assertEqual(rows[1][3:], ["044", "-21", ""])
                if name == "nothing":
                    self.assertEqual(rows, [head])
                db = os.path.join(self.dir, "x.db")
                self.assertEqual(nubo_log(["sqlite", "-o", db] + args + [self.log])[0], 0)
                con = sqlite3.connect(db)
                self.assertEqual([r[1] for r in con.execute("pragma table_info(reports)")], head)
                self.assertEqual(con.execute('select kind from labels').fetchall(),
                                 [("text",), ("number",), ("number",)])
                con.close()
        status, out, _ = nubo_log(["json", "--until", "2026-12-21", self.log])
        self.assertEqual(json.loads(out)["numbers"], {"Receive Level": -21})

    def test_the_configuration_sets_the_labels_and_their_order(self):
        with open(os.path.join(self.dir, "NUBO.CFG"), "w") as f:
            f.write("Round Trip Delay\r\nSpeaker Volume\r\nLine Quality\r\nReceive Level\r\n")
        status, out, _ = nubo_log(["csv", "--port", "1", self.log], cwd=self.dir)
        self.assertEqual(status, 0)
        self.assertEqual(rows_of(out), [
            ["time", "port", "state", "Round Trip Delay (ms)", "Speaker Volume", "Line Quality",
             "Receive Level (dBm)"],
            [TIMES[0], "1", "complete", "", "", "044", "-21"]])


class FormulaCells(Case):
    """A text cell a spreadsheet would run as a formula gets a leading apostrophe."""

    CELLS = [
        ("=HYPERLINK(\"x\")", "'=HYPERLINK(\"x\")"),
        ("+1+1", "'+1+1"),
        ("-2+3", "'-2+3"),
        ("@SUM(A1)", "'@SUM(A1)"),
        ("\tx", "'\u25cbx"),  # the tab as its code page 437 glyph, marked all the same
        ("-21", "-21"),  # a plain number is left alone
        ("+3.5", "+3.5"),
        ("a=b", "a=b"),
    ]

    def test_risky_cells_and_labels_are_marked(self):
        fields = [("Value %d" % i, v) for i, (v, _) in enumerate(self.CELLS)]
        fields.append(("=cmd|' /C calc'!A0", "x"))
        write_log(self.log, [(STAMPS[0], 1, fields), (STAMPS[1], 1, fields)])
        for mode in ([], ["--text"]):
            with self.subTest(mode):
                status, out, _ = nubo_log(["csv"] + mode + [self.log])
                self.assertEqual(status, 0)
                rows = rows_of(out)
                self.assertEqual(rows[0][-1], "'=cmd|' /C calc'!A0")
                expected = [cell for _, cell in self.CELLS]
                if not mode:  # plain numbers are numbers, written without their sign
                    expected[6] = "3.5"
                self.assertEqual(rows[1][3:-1], expected)


class Notices(Case):
    def test_labels_left_without_a_column_are_counted_once_each(self):
        labels = ["L%d" % i for i in range(4096 + 10)]
        write_log(self.log, [(s, 1, [(l, "1") for l in labels]) for s in STAMPS])
        status, out, err = nubo_log(["csv", self.log])
        self.assertEqual(status, 0)
        self.assertEqual(err, "nubo-log: 10 labels past the first 4096 were given no column\n")
        self.assertEqual(len(rows_of(out)[0]), 3 + 4096)
        # Past 10,000 of them the count stops, and says so.
        write_log(self.log, [(STAMPS[0], 1, [("L%d" % i, "1") for i in range(4096 + 10001)])])
        status, _, err = nubo_log(["csv", self.log])
        self.assertEqual((status, err), (0, "nubo-log: at least 10000 labels past the first 4096 "
                                            "were given no column\n"))

    def test_json_of_a_report_of_40000_labels(self):
        # Every label its own key, in order; a label given twice keeps its first value.
        labels = ["Label %d" % i for i in range(40000)]
        fields = [(l, "%d dB" % i) for i, l in enumerate(labels)] + [("Label 7", "again")]
        write_log(self.log, [(STAMPS[0], 3, fields)])
        p = subprocess.run([NUBO_LOG, "json", self.log], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        obj = json.loads(p.stdout)
        self.assertEqual(list(obj["values"]), labels)
        self.assertEqual(obj["values"]["Label 7"], "7 dB")
        # Past the first 4096 labels a log's labels have no type, and so no number.
        self.assertEqual(list(obj["numbers"]), labels[:4096])
        self.assertEqual(obj["numbers"]["Label 4095"], 4095)
        self.assertEqual(obj["units"]["Label 0"], "dB")


if __name__ == "__main__":
    unittest.main()
