# SPDX-License-Identifier: MIT
"""nubo-log labels: a NUBO.CFG proposed from a capture of the modem's answers. For the
simulated modem's own answers and for hand-made layouts of other modems
(tests/fixtures/modems), the proposal run through nubo reports every label with the text
that follows it in the answer, and none as "Not Reported"; the warnings of an awkward
answer; answers saved as text; and the inputs it refuses."""

import glob
import os
import re
import subprocess
import unittest

from harness import (CMD_FILE, FAST_CMD, LINK_CMD, NUBO_LOG, SIM, NuboTest, nubo_env, run_nubo,
                     write_files)
import report

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "modems")


def fixture_expectations(path):
    """The "# link: LABEL => VALUE" and "# fast: ..." lines of a fixture, as two lists of
    (label, value); its "# unsure: LABEL" labels; its "# warning: LABEL: TEXT" lines."""
    expected = {"link": [], "fast": [], "unsure": [], "warning": []}
    with open(path, encoding="latin-1") as f:
        for line in f:
            m = re.match(r"# (link|fast|unsure|warning): (.*)$", line.rstrip("\n"))
            if not m:
                continue
            kind, rest = m.groups()
            expected[kind].append(tuple(rest.split(" => ")) if kind in ("link", "fast") else rest)
    return expected


def builtin_expectations(rate):
    expected = {"link": list(report.modem_values(LINK_CMD, rate).items()), "fast": [],
                "unsure": [], "warning": []}
    if str(rate) in ("19200", "21600", "24000", "26400", "28800", "31200"):
        expected["fast"] = list(report.modem_values(FAST_CMD).items())
    return expected


def proposal_labels(cfg):
    """The labels a NUBO.CFG reports, link and fast apart, and its commented-out labels
    (a ';' not followed by a blank)."""
    parts = {"link": [], "fast": [], "commented": []}
    part = "link"
    for line in cfg.decode("latin-1").split("\r\n"):
        if "[VFast]" in line:
            part = "fast"
        elif line.startswith(";") and not line.startswith("; ") and len(line) > 1:
            parts["commented"].append(line[1:])
        elif line and not line.startswith(";") and not line.startswith(" "):
            parts[part].append(line)
    return parts


def labels(*inputs, cwd=None):
    p = subprocess.run([NUBO_LOG, "labels"] + list(inputs), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, cwd=cwd, timeout=60)
    return p.returncode, p.stdout, p.stderr


class Labels(NuboTest):
    def capture_of(self, modem):
        """A run of log mode with an empty NUBO.CFG that keeps the modem's answers."""
        write_files(self.dir, cmd=CMD_FILE, cfg="")
        cap = os.path.join(self.dir, "modem.cap")
        rc, out, err = run_nubo(["2", "0", "0", os.devnull], cwd=self.dir,
                                env=nubo_env(modem.path, 2, {"NUBO_CAPTURE": cap}), timeout=60)
        self.assertEqual((rc, out, err), (0, b"\n", b""))
        return cap

    def cases(self):
        yield "simulated modem at 28800", [], builtin_expectations(28800)
        yield "simulated modem at 2400", ["--rate", "2400"], builtin_expectations(2400)
        for path in sorted(glob.glob(os.path.join(FIXTURES, "*.script"))):
            yield os.path.basename(path), ["--script", path], fixture_expectations(path)

    def test_proposal_reports_every_label(self):
        seen = 0
        for what, args, expected in self.cases():
            with self.subTest(what):
                seen += 1
                modem = self.modem(*args)
                cap = self.capture_of(modem)
                rc, cfg, err = labels(cap)
                self.assertEqual(rc, 0, err)
                proposed = proposal_labels(cfg)
                self.assertEqual(proposed["link"], [label for label, _ in expected["link"]])
                self.assertEqual(proposed["fast"], [label for label, _ in expected["fast"]])
                self.assertEqual(proposed["commented"], expected["unsure"])
                for warning in expected["warning"]:
                    self.assertIn("warning: link answer: " + warning, err.decode("latin-1"))
                # The proposal as it stands, through nubo.
                write_files(self.dir, cmd=CMD_FILE, cfg=cfg)
                if os.path.exists(self.log):
                    os.remove(self.log)
                rc, out, err = run_nubo(["2", "0", "0", self.log], cwd=self.dir,
                                        env=nubo_env(modem.path, 2), timeout=60)
                self.assertEqual((rc, out, err), (0, b"\n", b""))
                bodies = [body for _, body, _ in report.split_reports(self.log_bytes())]
                self.assertNotIn(b"Not Reported", bodies[0])
                self.assertEqual(bodies, [b"".join(report.line(label, value) for label, value
                                                   in expected["link"] + expected["fast"]) +
                                          report.footer(2)])
        self.assertGreaterEqual(seen, 2 + 5, "the fixtures of other modems are there")

    def test_answers_saved_as_text_propose_the_same(self):
        # The answers as a terminal's copy or an editor keeps them: line feeds alone.
        modem = self.modem()
        rc, from_capture, _ = labels(self.capture_of(modem))
        self.assertEqual(rc, 0)
        saved = []
        for command in (LINK_CMD, FAST_CMD):
            answer = subprocess.run([SIM, "--print-answer", command], stdout=subprocess.PIPE,
                                    check=True, timeout=30).stdout
            path = os.path.join(self.dir, command.replace("&", "") + ".txt")
            with open(path, "wb") as f:
                f.write(command.encode() + b"\n" + answer.replace(b"\r\n", b"\n"))
            saved.append(path)
        rc, from_text, err = labels(*saved)
        self.assertEqual((rc, from_text), (0, from_capture), err)

    def test_inputs_refused(self):
        modem = self.modem()
        cap = self.capture_of(modem)
        with open(cap, "rb") as f:
            whole = f.read()
        cut = os.path.join(self.dir, "cut.cap")
        with open(cut, "wb") as f:
            f.write(whole[:len(whole) - 40])
        missing = os.path.join(self.dir, "missing.cap")
        cases = [
            ("no input", [], 2, "nubo-log: labels: give one capture, or a link answer and a "
                                "fast answer (see nubo-log --help)\n"),
            ("three inputs", [cap, cap, cap], 2, None),
            ("a file that is not there", [missing], 3,
             "nubo-log: %s: cannot open: No such file or directory\n" % missing),
            ("a capture cut off inside a record", [cut], 3, None),
        ]
        for what, inputs, status, message in cases:
            with self.subTest(what):
                rc, out, err = labels(*inputs)
                self.assertEqual((rc, out), (status, b""))
                if message is not None:
                    self.assertEqual(err.decode(), message)
                else:
                    self.assertEqual(len(err.splitlines()), 1, err)


if __name__ == "__main__":
    unittest.main()
