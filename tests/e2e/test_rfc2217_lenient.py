# SPDX-License-Identifier: MIT
"""RFC 2217 servers that do not confirm the flow control (SET-CONTROL), or answer it with
another value: nubo goes on with one line on standard error naming what was not
confirmed. Speed, data size, parity and stop size still need their confirmation."""

import os
import subprocess
import unittest

from harness import LINK_CMD, SIM, NuboTest, nubo_env, run_nubo, write_files
from netserve import Server, com_port_modem, confirming
import report
from report import CONFIG, footer, link_lines

SET_CONTROL = 5


def without_control(command, value):
    return None if command == SET_CONTROL else confirming(command, value)


def control_as(answered):
    """A server that answers the flow-control setting with `answered` (the modem lines'
    commands, values 8 to 12, with themselves)."""

    def answer(command, value):
        if command == SET_CONTROL and not 8 <= value <= 12:
            return answered
        return confirming(command, value)

    return answer


def but(command_changed, value_given, base=without_control):
    """`base`, except that `command_changed` is answered with `value_given` (None: not)."""

    def answer(command, value):
        if command == command_changed:
            return value_given if value else confirming(command, value)
        return base(command, value)

    return answer


class Lenient(NuboTest):
    def test_flow_control_not_confirmed(self):
        link_answer = subprocess.run([SIM, "--rate", "2400", "--print-answer", LINK_CMD],
                                     stdout=subprocess.PIPE, check=True, timeout=30).stdout
        report_body = link_lines(2400) + footer(2)
        going_on = "%s: SET-CONTROL 1 (flow control) %s by the server; going on"
        cases = [
            # what, server's answers, speed, address option, status, line on stderr (%s:
            # the address; None: nothing)
            ("everything confirmed", confirming, "2400", "", 0, None),
            ("flow control never answered", without_control, "2400", "", 0,
             going_on % ("%s", "not confirmed")),
            ("the same, ?ign_set_control", without_control, "2400", "?ign_set_control", 0,
             going_on % ("%s", "not confirmed")),
            ("flow control answered as hardware", control_as(2), "2400", "", 0,
             going_on % ("%s", "answered as 2")),
            ("flow control answered as 0", control_as(0), "2400", "", 0,
             going_on % ("%s", "answered as 0")),
            ("speed 0 sets nothing", without_control, "0", "", 0, None),
            ("another speed still fails", but(1, 9600), "2400", "", 89,
             "%s: the server does not take the line settings (speed 2400 answered as 9600)"),
            ("another speed, ?ign_set_control", but(1, 9600), "2400", "?ign_set_control", 89,
             "%s: the server does not take the line settings (speed 2400 answered as 9600)"),
            ("another data size", but(2, 7), "2400", "", 89,
             "%s: the server does not take the line settings (data bits 8 answered as 7)"),
            ("another parity", but(3, 2), "2400", "", 89,
             "%s: the server does not take the line settings (parity 1 answered as 2)"),
            ("stop size never answered", but(4, None), "2400", "", 89,
             "%s: the server does not take the line settings (no answer within 3 s)"),
        ]
        write_files(self.dir, cfg=CONFIG)
        for what, answer, speed, option, status, line in cases:
            with self.subTest(what):
                server = Server(com_port_modem(answer, {LINK_CMD: link_answer}))
                self.addCleanup(server.close)
                address = "rfc2217://127.0.0.1:%d%s" % (server.port, option)
                rc, out, err = run_nubo(["2", speed, "0", self.log], cwd=self.dir,
                                        env=nubo_env(address, 2), timeout=60)
                self.assertEqual(rc, status)
                expected_err = b"" if line is None else b"NUBO: " + (line % address).encode() + b"\n"
                self.assertEqual(err, expected_err)
                if status == 0:
                    self.assertEqual(out, b"\n")
                    with open(self.log, "rb") as f:
                        bodies = [body for _, body, _ in report.split_reports(f.read())]
                    self.assertEqual(bodies, [report_body])
                    os.remove(self.log)
                else:
                    self.assertEqual(out, b"NUBO: Error %d\n\n" % status)


if __name__ == "__main__":
    unittest.main()
