"""scripts/demo --windows as a newcomer runs it without a display: the
Windows program under Wine and its own Xvfb against the demo server, with
the stand-in java.exe as the client. It shares the Wine prefix of
test_windows_launcher.py (CMake keeps the two from running together)."""

import os
import re
import shutil
import tempfile
import unittest
from pathlib import Path

import wine
from harness import demo_server_program
from test_demo import CLIENT_SECTION, check_splash_and_ending, run_demo, section


class WindowsDemoTest(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("ONDARO_DEMO_SERVER") or not demo_server_program().is_file():
            self.skipTest(f"the Linux build's demo server {demo_server_program()} is not built "
                          "(scripts/build makes it)")
        self.prefix = Path(os.environ["ONDARO_WINE_PREFIX"])
        wine.make_prefix(self.prefix)
        self.demo_dir = Path(tempfile.mkdtemp(prefix="ondaro-demo-windows-"))
        self.addCleanup(shutil.rmtree, self.demo_dir, True)

    def test_demo_runs_the_windows_program_and_starts_the_stand_in_client(self):
        status, output = run_demo(self.demo_dir, ["--windows"], {"DEMO_WINEPREFIX": str(self.prefix)})
        self.assertEqual(status, 0, output)
        self.assertIn("demo: the launcher ended with status 0", output)
        port = re.search(r"^demo: update server listening on 127\.0\.0\.1:(\d+)$", output, re.M)
        self.assertIsNotNone(port, output)

        record = dict(line.split("=", 1) for line in section(output, CLIENT_SECTION))
        install = "Z:" + str((self.demo_dir / "install").resolve()).replace("/", "\\")
        self.assertEqual(record["cwd"], install, output)
        self.assertEqual(record["program"], install + "\\jre\\runtime-17\\bin\\java.exe", output)
        self.assertIn(f" -cp .;lib/* -Dondaro.server.hostname=127.0.0.1 -Dondaro.server.port={port.group(1)} ",
                      record["commandline"])

        log = check_splash_and_ending(self, output)
        # The demo's release is signed; the Windows program checks it with its own libsodium.
        self.assertIn("demo: signed release built in ", output)
        self.assertTrue(any("Info: Release signature verified, signed at " in line for line in log), log)


if __name__ == "__main__":
    unittest.main()
