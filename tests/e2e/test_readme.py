# SPDX-License-Identifier: MIT
"""The README's commands, run as a user would run them, so that the README cannot drift.

Every shell command in a code block of README.md is either run here or named in NOT_RUN
with the reason it cannot run in a test. A `console` block is a session: each line that
starts with "$ " is a command, the lines after it up to the next command are what it
prints. The sessions of a section run in a scratch directory that holds `build` (the
programs under test, also on PATH), `examples` and `bench`, with the serial ports pointed
at nothing real, and each command's output must be what the block shows (report dates
and pseudo-terminal numbers aside).
The sample report must be what log mode appends with the example files.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import NUBO, Modem, nubo_env

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(ROOT, "README.md")

# Commands of `sh` blocks that a test cannot run, with the reason.
NOT_RUN = {
    "make demo": "builds in the source tree; .ci/run runs it",
    "make test": "this test is part of it",
    "make bench": "a benchmark, run by hand",
    "make deb": "builds the package; .ci/run runs it",
    "make test-uart": "part of make test",
    "make deps": "installs on the machine; make demo and make test run it",
    "sudo apt install ./build-deb/nubo_2.1_*.deb": "installs on the machine",
    "man nubo": "needs the installed package; the man pages are linted instead",
    "nubo-log summary /usr/share/doc/nubo/examples/calls.log":
        "needs the installed package; test_install reads the installed example log",
    "DEB_BUILD_OPTIONS=nocheck make deb": "builds the package; .ci/run runs make deb",
    "make test-net": "installs ser2net; .ci/run runs it",
    "scripts/install-deps.sh peers": "installs on the machine; .ci/run installs the peers",
    "cmake --install build --prefix ~/.local": "installs on the machine",
    "sudo usermod -aG dialout $USER": "changes the machine's users",
    "man -l docs/nubo.1": "interactive pager; the man pages are linted instead",
    "NUBO_COM1=/dev/ttyUSB0 nubo 1 115200 0 calls.log": "needs a USB modem",
    "NUBO_COM1=/dev/ttyUSB0 nubo 1 0 0 calls.log": "needs a USB modem",
    "nubo 1 0 0 calls.log": "needs a modem on /dev/ttyS0",
    "NUBO_COM1=rfc2217://modems.example.net:4001 nubo 1 2400 0 calls.log":
        "needs a serial server on the network",
    "NUBO_COM2=tcp://192.0.2.10:2001 nubo 2 0 0 calls.log": "needs a serial server on the network",
    "nubo 2 115200 0 TERM": "needs a modem on /dev/ttyS1 and a keyboard",
    "cd /etc/nubo && NUBO_COM1=/dev/ttyS0 nubo 1 0 0 /var/log/nubo.log </dev/null"
    " >>/var/log/nubo.out 2>&1": "part of pppd's hang-up script, needs a modem on /dev/ttyS0",
    "case $? in": "part of a dialer script",
    "0)   ;;": "part of a dialer script",
    '5|6) echo "modem did not answer the diagnostics command" >&2 ;;':
        "part of a dialer script",
    '*)   echo "nubo failed" >&2 ;;': "part of a dialer script",
    "esac": "part of a dialer script",
    "sudo systemctl enable --now nubo-metrics.timer": "changes the machine's services",
    "nubo-log summary /var/log/nubo.log*": "needs the machine's log",
}

DATE = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}")
PTY = re.compile(r"/dev/pts/\d+")


def normalise(text):
    text = text.replace("\r\n", "\n")
    text = DATE.sub("<date>", text)
    return PTY.sub("/dev/pts/N", text)


def code_blocks(markdown):
    """(language, heading, lines) of every fenced block, in order."""
    blocks = []
    heading = ""
    lines = markdown.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        if line.startswith("```"):
            language = line[3:].strip()
            body = []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            blocks.append((language, heading, body))
        i += 1
    return blocks


def shell_commands(body):
    """The commands of an `sh` block: its lines without comments and blanks, a line that
    ends in a backslash joined with the next."""
    commands = []
    pending = ""
    for line in body:
        line = re.sub(r"\s+#.*$", "", line).strip()
        if pending:
            line = pending + " " + line
            pending = ""
        if line.endswith("\\"):
            pending = line[:-1].rstrip()
        elif line and not line.startswith("#"):
            commands.append(line)
    if pending:
        commands.append(pending)
    return commands


def session(body):
    """[(command, expected output)] of a `console` block."""
    steps = []
    for line in body:
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif steps:
            steps[-1][1].append(line)
        else:
            raise AssertionError("console block does not start with a command: %r" % line)
    return [(cmd, "".join(out_line + "\n" for out_line in out)) for cmd, out in steps]


class Readme(unittest.TestCase):
    def setUp(self):
        with open(README, encoding="utf-8") as f:
            self.blocks = code_blocks(f.read())
        self.dir = tempfile.mkdtemp(prefix="nubo-readme-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_every_command_is_run_or_has_a_reason(self):
        seen = set()
        for language, heading, body in self.blocks:
            if language == "sh":
                for cmd in shell_commands(body):
                    seen.add(cmd)
                    self.assertIn(cmd, NOT_RUN, "README command under %r is neither run by "
                                  "this test nor named in NOT_RUN" % heading)
            elif language == "console":
                self.assertTrue(session(body), heading)
        self.assertEqual(sorted(set(NOT_RUN) - seen), [],
                         "NOT_RUN names commands that the README no longer shows")

    def test_console_sessions_print_what_the_readme_shows(self):
        sessions = [(heading, session(body)) for language, heading, body in self.blocks
                    if language == "console"]
        self.assertTrue(sessions, "the README shows no session")
        workdirs = {}
        for heading, steps in sessions:
            with self.subTest(heading):
                # The sessions of one section build on each other; each section starts
                # afresh.
                if heading not in workdirs:
                    workdirs[heading] = self.workdir()
                self.run_session(steps, workdirs[heading])

    def workdir(self):
        """A scratch directory that looks like the top of the source tree after `make`."""
        path = tempfile.mkdtemp(dir=self.dir)
        os.symlink(os.path.dirname(os.path.abspath(NUBO)), os.path.join(path, "build"))
        for name in ("examples", "bench"):
            os.symlink(os.path.join(ROOT, name), os.path.join(path, name))
        return path

    def run_session(self, steps, cwd):
        # One bash per session, so that background jobs and variables carry over from one
        # command to the next; each command's output is cut out between two markers.
        # `$?` must still be the previous command's status after the marker is printed.
        script = ["set +e", "rc=0"]
        for n, (cmd, _) in enumerate(steps):
            script.append("printf '@@%d@@\\n'; (exit $rc)" % n)
            script.append(cmd)
            script.append("rc=$?")
        script.append("printf '@@end@@\\n'")
        script.append("jobs -p | xargs -r kill 2>/dev/null; wait")
        env = nubo_env("/dev/null/not-a-port", port=1)
        for n in range(1, 5):
            env.pop("NUBO_COM%d" % n, None)
        # The default devices stay out of reach: a command that forgot NUBO_COMn fails.
        for n in range(2, 5):
            env["NUBO_COM%d" % n] = "/nonexistent/ttyS%d" % (n - 1)
        env["LC_ALL"] = "C.UTF-8"
        # The programs as installed, for the sections that call them by name.
        env["PATH"] = os.path.dirname(os.path.abspath(NUBO)) + os.pathsep + env["PATH"]
        p = subprocess.run(["bash", "-c", "\n".join(script)], cwd=cwd, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
        out = p.stdout.decode("utf-8", "replace")
        for n, (cmd, expected) in enumerate(steps):
            start = out.index("@@%d@@\n" % n) + len("@@%d@@\n" % n)
            end = out.index("@@%d@@\n" % (n + 1)) if n + 1 < len(steps) else out.index(
                "@@end@@\n")
            self.assertEqual(normalise(out[start:end]), normalise(expected), "$ " + cmd)

    def test_sample_report_is_what_log_mode_appends(self):
        samples = [body for language, heading, body in self.blocks
                   if heading == "Sample report" and language == ""]
        self.assertEqual(len(samples), 1)
        sample = "".join(line + "\n" for line in samples[0])
        for name in ("NUBO.CMD", "NUBO.CFG"):
            shutil.copy(os.path.join(ROOT, "examples", name), self.dir)
        modem = Modem(workdir=tempfile.mkdtemp(dir=self.dir))
        try:
            log = os.path.join(self.dir, "calls.log")
            p = subprocess.run([NUBO, "1", "0", "0", log], cwd=self.dir,
                               env=nubo_env(modem.path, port=1), stdout=subprocess.PIPE,
                               timeout=90)
            self.assertEqual(p.returncode, 0)
        finally:
            modem.stop()
        with open(log, "rb") as f:
            text = f.read().decode("cp437")
        self.assertTrue(text.startswith("\r\n"), "a report opens with an empty line")
        self.assertEqual(normalise(text[2:]), normalise(sample))


if __name__ == "__main__":
    unittest.main()
