"""The real launcher under Xvfb with a release key in config.xml, against the
real demo server serving a release signed with the real minisign: a document
changed after signing ends the run with its Error line and the box, touching
nothing; the honest release then installs and starts the client."""

import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import (DEFAULT_TIMEOUT, DemoServer, Installation, published, XServer, read_client_record,
                     runtime_zip, wait_until)
from test_robustness import DIALOG_SIZE, SPLASH_SIZE

VERSION = "3.1"
LIBRARY = b"signed library bytes\n" * 50


def run(*command):
    subprocess.run([str(part) for part in command], check=True, stdin=subprocess.DEVNULL, capture_output=True,
                   timeout=DEFAULT_TIMEOUT)


class SignedReleaseTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="ondaro-signed-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        # The release as a release manager publishes it: the document with
        # the digests, signed.
        release = self.folder / "release"
        (release / VERSION / "lib").mkdir(parents=True)
        (release / VERSION / "jre").mkdir()
        (release / VERSION / "lib" / "a.jar").write_bytes(LIBRARY)
        (release / VERSION / "jre" / "runtime-1.zip").write_bytes(runtime_zip())
        run("minisign", "-G", "-W", "-p", self.folder / "key.pub", "-s", self.folder / "key.key")
        served = published(release, sign=self.folder / "key.key")
        self.document = served / "releases" / VERSION / "version.xml"
        self.honest = self.document.read_bytes()

        self.x = XServer()
        self.x.start()
        self.addCleanup(self.x.stop)
        self.server = DemoServer(served)
        self.server.start()
        self.addCleanup(self.server.stop)
        self.install = Installation()
        self.addCleanup(self.install.cleanup)
        key = (self.folder / "key.pub").read_text().splitlines()[1]
        self.install.write("config.xml", "".join(line + "\r\n" for line in [
            "<ondaro-config>", "  <hostname>127.0.0.1</hostname>", f"  <port>{self.server.port}</port>",
            "  <logger>info</logger>", "  <params>", "  </params>", "  <release-keys>", f"    <key>{key}</key>",
            "  </release-keys>", "</ondaro-config>"]))

    def sign(self, timestamp):
        run("minisign", "-S", "-s", self.folder / "key.key", "-m", self.document, "-t",
            f"timestamp:{timestamp}\tversion:{VERSION}")

    def wait_for_box(self, launcher):
        def box():
            for window in self.x.find_windows():
                geometry = self.x.geometry(window)
                if (self.x.window_pid(window) == launcher.pid and geometry
                        and tuple(geometry[2:]) not in (SPLASH_SIZE, DIALOG_SIZE)):
                    return window
            if not launcher.running():
                self.fail(f"the launcher ended with status {launcher.process.returncode} without a box")
            return None

        return wait_until(box, what="the message box")

    def test_a_changed_document_is_refused_and_the_honest_one_installs(self):
        # One byte of the signed document changed: a larger size for a.jar.
        self.document.write_bytes(self.honest.replace(f'size="{len(LIBRARY)}"'.encode(),
                                                      f'size="{len(LIBRARY) + 1}"'.encode()))
        launcher = self.install.start(self.x)
        box = self.wait_for_box(launcher)
        self.x.screenshot("signed_release_refused_box")
        self.assertEqual(self.x.find_windows(), [box])  # the splash is hidden
        self.x.key("Return", window=box)
        self.assertEqual(launcher.wait(), 0)
        lines = self.install.log_lines()
        self.assertEqual(lines[-2], f"Error: Release not verified: the signature of version {VERSION} does not "
                                    "match the version document: the document was changed after it was signed.")
        self.assertEqual(self.install.names(), ["bootstrap.lock", "bootstrap.log", "config.xml", "ondaro-launcher"])

        self.document.write_bytes(self.honest)
        launcher = self.install.start(self.x)
        read_client_record(self.install)
        self.assertEqual(launcher.wait(), 0)
        self.assertEqual(self.install.read("lib/a.jar"), LIBRARY)
        self.assertTrue(self.install.path("jre/runtime-1/bin/java").is_file())
        self.assertIn("Info: Getting version XML signature...", self.install.log_lines())
        self.assertIsNotNone(self.install.read("accepted-release"))

    def test_a_release_signed_more_than_a_day_ahead_of_the_clock_is_refused(self):
        self.sign(int(time.time()) + 25 * 3600)
        launcher = self.install.start(self.x)
        box = self.wait_for_box(launcher)
        self.x.key("Return", window=box)
        self.assertEqual(launcher.wait(), 0)
        line = self.install.log_lines()[-2]
        self.assertRegex(line, r"^Error: Release not verified: the release is signed at \d+ \(\d{4}-\d\d-\d\d "
                               r"\d\d:\d\d:\d\d UTC\), more than a day after this computer's clock \(\d+ \(.* UTC\)\); "
                               r"the clock of the signing machine or of this computer is wrong\.$")
        self.assertEqual(self.install.names(), ["bootstrap.lock", "bootstrap.log", "config.xml", "ondaro-launcher"])

        # Within a day ahead, as clocks drift: taken, and recorded.
        self.sign(int(time.time()) + 23 * 3600)
        launcher = self.install.start(self.x)
        read_client_record(self.install)
        self.assertEqual(launcher.wait(), 0)
        self.assertIn("Info: Release signature verified, signed at ", "\n".join(self.install.log_lines()))
        self.assertTrue(self.install.path("jre/runtime-1/bin/java").is_file())


if __name__ == "__main__":
    unittest.main()
