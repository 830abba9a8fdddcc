"""The connection check as a user meets it: the update server is down when
the real program starts, comes up while the retry dialog counts down, and the
run goes on once the dialog probes again (about a minute: the dialog probes
after a countdown drawn from 45 to 75 one-second ticks); a server that takes
the probe and never answers gets the dialog once the probe's fifteen seconds
are over; an overloaded server (503, 429) is waited for as long as its
Retry-After asks, on the probe and on the version text."""

import shutil
import tempfile
import time
import unittest
from pathlib import Path

from harness import (RECORDING_JAVA, DemoServer, Installation, UpdateServer, by_content, published, read_client_record,
                     runtime_zip, started_display, unused_local_port, version_document)

DIALOG_SIZE = (294, 162)
SPLASH_SIZE = (595, 366)
# At least 45 ticks of counting, the probe on the tick after; a little less
# for the time that noticing the dialog took.
FIRST_RETRY_SECONDS = 46
EARLIEST_RETRY_SECONDS = FIRST_RETRY_SECONDS - 3
RETRY_TIMEOUT = 120
# The probe gives up after fifteen seconds; the dialog follows at once.
PROBE_SECONDS = 15
DIALOG_AFTER_SILENCE_SECONDS = 20
# What the overloaded server asks for: the dialog counts it down, and up to a
# quarter more.
RETRY_AFTER_SECONDS = 10
VERSION = "1.0.0"
LIBRARY = b"client classes " * 64


class RetryDialogTest(unittest.TestCase):
    def setUp(self):
        self.x = started_display(self.addCleanup)
        self.install = Installation()
        self.addCleanup(self.install.cleanup)
        self.release = Path(tempfile.mkdtemp(prefix="ondaro-release-"))
        self.addCleanup(shutil.rmtree, self.release, True)
        (self.release / VERSION / "lib").mkdir(parents=True)
        (self.release / VERSION / "jre").mkdir()
        (self.release / VERSION / "lib" / "client.jar").write_bytes(LIBRARY)
        (self.release / VERSION / "jre" / "runtime-1.zip").write_bytes(runtime_zip("runtime-1"))

    def test_server_that_comes_up_while_the_dialog_counts_is_used_at_the_next_probe(self):
        port = unused_local_port()
        self.install.write_config("127.0.0.1", port)
        # An installed runtime: its five seconds keep the splash up to be seen.
        self.install.write("jre/runtime-1/bin/java", RECORDING_JAVA).chmod(0o755)
        run = self.install.start(self.x)
        dialog = self.x.wait_for_window(size=DIALOG_SIZE, pid=run.pid)
        opened = time.monotonic()
        self.x.screenshot("retry_dialog_counting")

        # The server comes up on the configured port while the dialog counts.
        server = DemoServer(published(self.release), port=port)
        server.start()
        self.addCleanup(server.stop)
        self.assertEqual(server.port, port)

        server.wait_for_request("/update/version", timeout=RETRY_TIMEOUT)
        self.assertGreaterEqual(time.monotonic() - opened, EARLIEST_RETRY_SECONDS)
        self.x.wait_until_hidden(dialog, timeout=RETRY_TIMEOUT)
        self.x.wait_for_window(size=SPLASH_SIZE, pid=run.pid)
        self.x.screenshot("retry_then_splash")
        self.assertEqual(run.wait(), 0)

        self.assertEqual(server.requests, [
            "/update/version", "/update/version", "/update/getfile?version=" + VERSION,
            by_content("/update/getfile?name=/lib/client.jar", LIBRARY)])
        record = read_client_record(self.install)
        self.assertIn(f"-Dondaro.server.port={port}", record["args"])
        self.assertEqual(self.install.read("lib/client.jar"), LIBRARY)

        lines = self.install.log_lines()
        # The first probe's failure, once, however long the dialog counted;
        # then the worker's lines.
        self.assertEqual(lines[:7], [
            "Info: Launcher version: 1.0.1", "Info: Server address: 127.0.0.1", f"Info: Server port: {port}",
            "Info: Logger level: info",
            f"Info: The update server did not answer at http://127.0.0.1:{port}/update/version: "
            "Couldn't connect to server. Showing the retry dialog.",
            "Info: Getting latest server version...", f"Info: Version: {VERSION}"])
        steps = ["Info: Downloading library client.jar",
                 "Info: Found the JRE installed on jre/runtime-1. Skipping new JRE download from server.",
                 "Info: JVM process has been started sucessfully"]
        for line in steps:
            self.assertIn(line, lines)
        positions = [lines.index(line) for line in steps]
        self.assertEqual(positions, sorted(positions))

    def test_a_server_that_never_answers_the_probe_gets_the_dialog_within_twenty_seconds(self):
        # The probe's request is held far beyond the probe's time.
        server = UpdateServer(timeout=3 * DIALOG_AFTER_SILENCE_SECONDS)
        server.hold("/update/version")
        server.start()
        self.addCleanup(server.stop)
        self.install.write_config("127.0.0.1", server.port)
        started = time.monotonic()
        run = self.install.start(self.x)
        server.wait_for_request("/update/version")
        dialog = self.x.wait_for_window(size=DIALOG_SIZE, pid=run.pid, timeout=DIALOG_AFTER_SILENCE_SECONDS)
        waited = time.monotonic() - started
        self.x.screenshot("retry_dialog_after_silent_server")
        self.assertGreaterEqual(waited, PROBE_SECONDS - 1)
        self.assertLess(waited, DIALOG_AFTER_SILENCE_SECONDS)

        self.x.close_window(dialog)
        self.assertEqual(run.wait(), 0)
        self.assertEqual(server.requests, ["/update/version"])
        self.assertEqual(self.install.log_lines(), [
            "Info: Launcher version: 1.0.1", "Info: Server address: 127.0.0.1", f"Info: Server port: {server.port}",
            "Info: Logger level: info",
            f"Info: The update server did not answer at http://127.0.0.1:{server.port}/update/version: "
            "Timeout was reached. Showing the retry dialog."])

    def test_an_overloaded_server_is_waited_for_on_the_probe_and_on_the_version_text(self):
        # The probe gets 429, the next probe 200; the worker's version request
        # then gets 503, and the one after it the version. Each asks for 10 s.
        busy = {"Retry-After": str(RETRY_AFTER_SECONDS)}
        server = UpdateServer()
        server.answers("/update/version", (429, "<html>slow down</html>", busy), (200, VERSION, {}),
                       (503, "<html>busy</html>", busy), (200, VERSION, {}))
        server.route("/update/getfile?version=" + VERSION, version_document([("client.jar", len(LIBRARY))],
                                                                            [("win64", "runtime-1.zip")]))
        server.route("/update/getfile?name=/lib/client.jar", LIBRARY)
        server.start()
        self.addCleanup(server.stop)
        self.install.write_config("127.0.0.1", server.port)
        self.install.write("jre/runtime-1/bin/java", RECORDING_JAVA).chmod(0o755)
        run = self.install.start(self.x)

        for name in ("overloaded_probe", "overloaded_version_text"):
            dialog = self.x.wait_for_window(size=DIALOG_SIZE, pid=run.pid)
            opened = time.monotonic()
            self.x.screenshot(name)
            self.x.wait_until_hidden(dialog, timeout=RETRY_TIMEOUT)
            waited = time.monotonic() - opened
            self.assertGreaterEqual(waited, RETRY_AFTER_SECONDS - 1)
            self.assertLess(waited, RETRY_AFTER_SECONDS * 1.25 + 5)
        self.assertEqual(run.wait(), 0)

        self.assertEqual(server.requests, ["/update/version"] * 4 + [
            "/update/getfile?version=" + VERSION, "/update/getfile?name=/lib/client.jar"])
        self.assertIn(f"-Dondaro.server.port={server.port}", read_client_record(self.install)["args"])
        lines = self.install.log_lines()
        self.assertEqual(lines[4:8], [
            f"Info: The update server did not answer at http://127.0.0.1:{server.port}/update/version: The server "
            "cannot serve now (429 Too Many Requests). Showing the retry dialog.",
            "Info: Getting latest server version...",
            "Info: The server cannot serve the version now (503 Service Unavailable). Waiting for it in the retry "
            "dialog.",
            f"Info: Version: {VERSION}"])

    def test_escape_in_the_workers_retry_dialog_ends_the_run(self):
        # The main loop passes the key's Cancel on to the worker's dialog.
        server = UpdateServer()
        server.answers("/update/version", (200, VERSION, {}), (429, "<html>slow down</html>", {"Retry-After": "300"}))
        server.start()
        self.addCleanup(server.stop)
        self.install.write_config("127.0.0.1", server.port)
        run = self.install.start(self.x)
        dialog = self.x.wait_for_window(size=DIALOG_SIZE, pid=run.pid)
        self.x.key("Escape", window=dialog)
        self.assertEqual(run.wait(), 0)
        self.assertEqual(server.requests, ["/update/version"] * 2)
        self.assertEqual(self.install.log_lines()[4:], [
            "Info: Getting latest server version...",
            "Info: The server cannot serve the version now (429 Too Many Requests). Waiting for it in the retry "
            "dialog."])


if __name__ == "__main__":
    unittest.main()
