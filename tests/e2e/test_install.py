# SPDX-License-Identifier: MIT
"""What an installation holds: the build installed into a scratch prefix as `cmake --install`
(and so the Debian package) installs it. The README there links only to what is installed,
and the example log reads with the installed nubo-log."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import NUBO

BUILD = os.path.dirname(os.path.abspath(NUBO))
LINK = re.compile(r"\]\(([^)#]*)[^)]*\)")


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="nubo-install-")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        cls.doc = os.path.join(cls.prefix, "share", "doc", "nubo")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_readme_links_only_to_what_is_installed(self):
        with open(os.path.join(self.doc, "README.md"), encoding="utf-8") as f:
            targets = {t for t in LINK.findall(f.read()) if t and ":" not in t}
        self.assertIn("examples/", targets)
        for target in sorted(targets):
            with self.subTest(target):
                self.assertTrue(os.path.exists(os.path.join(self.doc, target)))

    def test_example_log_reads_with_the_installed_reader(self):
        p = subprocess.run([os.path.join(self.prefix, "bin", "nubo-log"), "summary",
                            os.path.join(self.doc, "examples", "calls.log")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        lines = p.stdout.decode().splitlines()
        self.assertEqual(lines[0], "Selected 20 reports (19 complete, 1 incomplete, 0 damaged)")
        self.assertEqual([line.split(":")[0] for line in lines if line.startswith("Port ")],
                         ["Port 1", "Port 2"])


if __name__ == "__main__":
    unittest.main()
