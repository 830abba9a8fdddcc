"""scripts/demo as a newcomer runs it, without a display of their own: it
builds a release, serves it on 127.0.0.1, runs the launcher under its own
Xvfb and prints what happened. A second run finds everything current."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import SOURCE_ROOT, HarnessError

DEMO = SOURCE_ROOT / "scripts" / "demo"
# jlink makes the runtime on the first run; later runs take it from the cache.
DEMO_TIMEOUT = 400
# Given to the demo for the launcher itself, well inside the test's own bound.
LAUNCHER_TIMEOUT = "120"
CLIENT_SECTION = "=== the client's command line (client-run.txt)"
LOG_SECTION = "=== bootstrap.log"


def run_demo(demo_dir, args=(), extra_env=None):
    """The demo's exit status and output. It runs in a session of its own, so
    that a demo that overstays is ended together with what it started."""
    env = {name: value for name, value in os.environ.items() if name not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update({"DEMO_DIR": str(demo_dir), "DEMO_TIMEOUT": LAUNCHER_TIMEOUT, **(extra_env or {})})
    process = subprocess.Popen([str(DEMO), *args], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    try:
        output, _ = process.communicate(timeout=DEMO_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGTERM)
        output, _ = process.communicate(timeout=30)
        raise HarnessError(f"scripts/demo did not end within {DEMO_TIMEOUT} s:\n{output.decode(errors='replace')}")
    return process.returncode, output.decode(errors="replace")


def check_splash_and_ending(test, output):
    """The summary shows a splash screenshot that is not a black screen and a
    log that ends with the client's start and the statistics line; returns
    the log section."""
    shot = re.search(r"^demo: screenshot of the splash window in (.+)$", output, re.M)
    test.assertIsNotNone(shot, output)
    mean = subprocess.run(["convert", shot.group(1), "-format", "%[fx:mean]", "info:"], capture_output=True,
                          text=True, timeout=60, check=True).stdout
    test.assertGreater(float(mean), 0.01)

    log = section(output, LOG_SECTION)
    test.assertTrue(log[-3].endswith("Info: JVM process has been started sucessfully"), output)
    test.assertRegex(log[-2], r" Info: Run summary: outcome=client-started ", output)
    test.assertIn("Info: [Logger] Statistics:  ", log[-1])
    return log


def section(output, title):
    """The lines of the summary's section under title, up to the next one."""
    lines = output.replace("\r", "").split("\n")
    start = lines.index(title) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("=== ")), len(lines))
    return [line for line in lines[start:end] if line]


class DemoTest(unittest.TestCase):
    def setUp(self):
        self.demo_dir = tempfile.mkdtemp(prefix="ondaro-demo-")
        self.addCleanup(shutil.rmtree, self.demo_dir, True)

    def run_and_check(self):
        """Runs the demo and checks that its summary shows a started client;
        returns the log section."""
        status, output = run_demo(self.demo_dir)
        self.assertEqual(status, 0, output)
        self.assertIn("demo: the launcher ended with status 0", output)
        port = re.search(r"^demo: update server listening on 127\.0\.0\.1:(\d+)$", output, re.M)
        self.assertIsNotNone(port, output)

        record = section(output, CLIENT_SECTION)
        # The client ran on the runtime that the launcher unpacked.
        runtime = os.path.realpath(os.path.join(self.demo_dir, "install", "jre", "runtime-17"))
        for line in ("ondaro.server.hostname=127.0.0.1", f"ondaro.server.port={port.group(1)}",
                     "ondaro.webfactory=javafx", "ondaro.launcher.version=1.0.1.15", "java.home=" + runtime):
            self.assertIn(line, record, output)

        # The splash, taken while the launcher worked: not a black screen.
        log = check_splash_and_ending(self, output)
        self.assertIn(" -Ddemo.run=", log[-4])
        # The demo's release is signed, and the launcher trusts the demo key.
        self.assertIn("demo: signed release built in ", output)
        self.assertTrue(any("Info: Release signature verified, signed at " in line for line in log), log)
        return log

    def test_demo_starts_the_client_and_then_finds_everything_current(self):
        log = self.run_and_check()
        self.assertTrue(any("Info: Downloading library " in line for line in log))
        self.assertTrue(any(line.endswith("Info: Downloading JRE ...") for line in log))

        # The first run fetched every jar and the runtime; the second nothing.
        fetched = re.search(r" files=(\d+) bytes=(\d+) ", log[-2])
        self.assertEqual(int(fetched.group(1)),
                         sum(1 for line in log if "Info: Downloading library " in line) + 1, log[-2])
        self.assertGreater(int(fetched.group(2)), 0)

        log = self.run_and_check()
        self.assertFalse([line for line in log if "Downloading library" in line or "Downloading JRE" in line])
        self.assertIn(" files=0 bytes=0 ", log[-2])
        self.assertTrue(any(line.endswith("Info: Found the JRE installed on jre/runtime-17. Skipping new JRE "
                                          "download from server.") for line in log))


if __name__ == "__main__":
    unittest.main()
