"""The whole update as a user meets it: the real program under a private X
server against an update server on 127.0.0.1, bringing lib/ into line,
unpacking the runtime and starting the client (a stand-in java that records
how it was started)."""

import shutil
import stat
import tempfile
import time
import unittest
from pathlib import Path

from harness import (PROGRAM_NAME, Installation, UpdateServer, banner, big_runtime_zip, libraries_sorted,
                     lying_zip64_archive, read_client_record, runtime_zip, started_display, statistics_line,
                     version_document, wait_until)

SPLASH_SIZE = (595, 366)
VERSION = "1.0"
RUNTIME = "runtime-1.zip"
INSTALLED_PATH_SECONDS = 5
# The version document's two Debug lines; each library download adds one.
DOCUMENT_DEBUG_LINES = 2

# Keys in config.xml's order; the command line has them in code-unit order.
PARAMS = [("b", "2"), ("B", "1"), ("a.x", "3"), ("a", "0")]
SORTED_PARAM_WORDS = ["-DB=1", "-Da=0", "-Da.x=3", "-Db=2"]

# Bytes 00 to FF, so that any text treatment of a download shows.
LIBRARY_A = bytes(range(256)) * 40
LIBRARY_B = b"PK\x03\x04 second library " * 100
CURRENT = b"current library, kept as it is"


def library_target(name):
    return "/update/getfile?name=/lib/" + name


RUNTIME_TARGET = "/update/getfile?jre=" + RUNTIME
# The probe and the latest-version request, then the document.
DOCUMENT_REQUESTS = ["/update/version", "/update/version", "/update/getfile?version=" + VERSION]


def closing_line(lines, downloads):
    """The statistics line after lines, with the Debug lines the log leaves out."""
    return statistics_line(lines, debug=DOCUMENT_DEBUG_LINES + downloads)


def start_lines(port):
    return ["Info: Launcher version: 1.0.1", "Info: Server address: 127.0.0.1", f"Info: Server port: {port}",
            "Info: Logger level: info", "Info: Getting latest server version...", f"Info: Version: {VERSION}",
            "Info: Getting version XML content...", "Info: Version file date: 2024-03-05"]


def expected_words(port):
    return ["jre/runtime-1/bin/java",
            "--add-opens", "java.base/java.lang=ALL-UNNAMED",
            "--add-opens", "javafx.graphics/com.sun.javafx.application=ALL-UNNAMED",
            "-cp", ".:lib/*",
            "-Dondaro.server.hostname=127.0.0.1", f"-Dondaro.server.port={port}",
            "-Dondaro.webfactory=javafx", "-Dondaro.launcher.version=1.0.1.15",
            *SORTED_PARAM_WORDS,
            "com.ondaro.client.client.ClientApplication"]


def client_start_lines(port):
    return banner("STARTING APPLICATION") + ["Info: " + " ".join(expected_words(port)),
                                             "Info: JVM process has been started sucessfully"]


class UpdateTestCase(unittest.TestCase):
    def setUp(self):
        self.x = started_display(self.addCleanup)
        # The install folder lies in a private folder, so that whatever a
        # faulty launcher writes beside it is seen, and removed afterwards.
        self.outside = Path(tempfile.mkdtemp(prefix="ondaro-outside-"))
        self.addCleanup(shutil.rmtree, self.outside, True)
        default_temp, tempfile.tempdir = tempfile.tempdir, str(self.outside)
        try:
            self.install = Installation()
        finally:
            tempfile.tempdir = default_temp
        self.addCleanup(self.install.cleanup)
        self.server = UpdateServer()
        self.server.start()
        self.addCleanup(self.server.stop)
        self.server.route("/update/version", VERSION)
        self.install.write_config("127.0.0.1", self.server.port, params=PARAMS)

    def serve_document(self, libraries, runtimes=(("win64", RUNTIME),)):
        self.server.route("/update/getfile?version=" + VERSION, version_document(libraries, runtimes))

    def serve_library(self, name, content):
        self.server.route(library_target(name), content)

    def start(self):
        return self.install.start(self.x)

    def tree(self):
        """Every path below the install folder, relative to it, sorted."""
        return sorted(str(path.relative_to(self.install.folder)) for path in self.install.folder.rglob("*"))

    def lib_names(self):
        return sorted(path.name for path in self.install.path("lib").iterdir())

    def wait_for_box(self, run):
        """The message box: a window of the run that is not the splash, while
        the splash is hidden. Returns the box's id."""
        def box():
            for window in self.x.find_windows():
                if self.x.window_pid(window) == run.pid and self.window_size(window) not in (None, SPLASH_SIZE):
                    return window
            if not run.running():
                self.fail(f"the launcher ended with status {run.process.returncode} without a message box; "
                          f"stderr {run.stderr()!r}, log {self.install.log_lines()}")
            return None

        found = wait_until(box, what="the message box")
        wait_until(lambda: SPLASH_SIZE not in [self.window_size(window) for window in self.x.find_windows()],
                   timeout=5, what="the splash window to be hidden")
        return found

    def window_size(self, window):
        geometry = self.x.geometry(window)
        return tuple(geometry[2:]) if geometry else None

    def close_box(self, run, box):
        # The program waits for the box: it is still running until Return.
        time.sleep(0.5)
        self.assertTrue(run.running())
        self.x.key("Return", window=box)
        self.assertEqual(run.wait(), 0)


class FullUpdateTest(UpdateTestCase):
    def test_first_run_updates_everything_and_second_run_finds_it_current(self):
        port = self.server.port
        self.serve_document([("a.jar", len(LIBRARY_A)), ("current.jar", len(CURRENT)), ("b.jar", len(LIBRARY_B))],
                            [("win32", "runtime-32.zip"), ("win64", RUNTIME), ("win64", "runtime-2.zip")])
        self.serve_library("a.jar", LIBRARY_A)
        self.serve_library("b.jar", LIBRARY_B)
        self.server.route(RUNTIME_TARGET, runtime_zip("runtime-1"))
        # Same size, other content: currency is judged by size alone.
        current = b"x" * len(CURRENT)
        self.install.write("lib/current.jar", current)
        obsolete = self.install.write("lib/old.jar", b"an older release's library")
        obsolete.chmod(0o444)
        # The first download waits until the splash has been captured.
        self.server.hold(library_target("a.jar"))

        run = self.start()
        self.server.wait_for_request(library_target("a.jar"))
        self.x.wait_for_window(size=SPLASH_SIZE, pid=run.pid)
        self.x.screenshot("update_splash_downloading")
        self.server.release()
        self.assertEqual(run.wait(), 0)

        self.assertEqual(libraries_sorted(self.server.requests), DOCUMENT_REQUESTS + [
            library_target("a.jar"), library_target("b.jar"), RUNTIME_TARGET])
        self.assertEqual(self.install.read("lib/a.jar"), LIBRARY_A)
        self.assertEqual(self.install.read("lib/b.jar"), LIBRARY_B)
        self.assertEqual(self.install.read("lib/current.jar"), current)
        self.assertEqual(self.lib_names(), ["a.jar", "b.jar", "current.jar"])
        # The archive is gone; the runtime is unpacked with its modes.
        self.assertEqual(sorted(p.name for p in self.install.path("jre").iterdir()), ["runtime-1"])
        java = self.install.path("jre/runtime-1/bin/java")
        self.assertEqual(stat.S_IMODE(java.stat().st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(self.install.path("jre/runtime-1/release").stat().st_mode), 0o644)

        record = read_client_record(self.install)
        self.assertEqual(record["args"], expected_words(port))
        self.assertEqual(record["cwd"], str(self.install.folder.resolve()))
        self.assertEqual([record["fd0"], record["fd1"], record["fd2"]], ["/dev/null"] * 3)
        self.assertEqual(record["sid"], record["pid"])

        lines = self.install.log_lines()
        expected = (start_lines(port) + banner("LIBRARIES UPDATES") + [
            "Info: Downloading library a.jar",
            "Info: Library current.jar already exists. Skipping downloading file.",
            "Info: Downloading library b.jar",
            "Info: Deleting obsolete library old.jar",
        ] + banner("JRE UPDATE") + [
            "Info: Requested JRE: " + RUNTIME,
            "Info: Downloading JRE ...",
            "Info: Extracting arhive file runtime-1.zip...",
            "Info: Deleting JRE archive file runtime-1.zip...",
        ] + client_start_lines(port))
        self.assertEqual(lines, expected + [closing_line(expected, 2)])

        # Second run: everything is current, nothing is fetched, and the
        # installed runtime takes its five seconds.
        self.install.path("client-run.txt").unlink()
        started = time.monotonic()
        run = self.start()
        self.x.wait_for_window(size=SPLASH_SIZE, pid=run.pid)
        wait_until(lambda: any("Found the JRE installed" in line for line in self.install.log_lines() or []),
                   what="the installed runtime's log line")
        self.x.screenshot("update_splash_installed")
        self.assertEqual(run.wait(), 0)
        self.assertGreaterEqual(time.monotonic() - started, INSTALLED_PATH_SECONDS)
        self.assertEqual(self.server.requests[6:], DOCUMENT_REQUESTS)
        self.assertEqual(self.lib_names(), ["a.jar", "b.jar", "current.jar"])
        self.assertEqual(read_client_record(self.install)["args"], expected_words(port))
        expected = (start_lines(port) + banner("LIBRARIES UPDATES") + [
            "Info: Library a.jar already exists. Skipping downloading file.",
            "Info: Library current.jar already exists. Skipping downloading file.",
            "Info: Library b.jar already exists. Skipping downloading file.",
        ] + banner("JRE UPDATE") + [
            "Info: Requested JRE: " + RUNTIME,
            "Info: Found the JRE installed on jre/runtime-1. Skipping new JRE download from server.",
        ] + client_start_lines(port))
        self.assertEqual(self.install.log_lines(), expected + [closing_line(expected, 0)])


class LibraryFailureTest(UpdateTestCase):
    def test_a_download_of_the_wrong_size_shows_its_box_and_stops_before_the_runtime(self):
        listed = 1000
        cases = [("short.jar", b"s" * 600), ("long.jar", b"l" * 1500), ("missing.jar", None)]
        for name, served in cases:
            with self.subTest(library=name):
                self.install.write("lib/current.jar", CURRENT)
                self.install.write("lib/old.jar", b"obsolete")
                self.serve_document([("current.jar", len(CURRENT)), (name, listed), ("after.jar", 10)])
                if served is not None:  # otherwise no route: 404 with an empty body
                    self.serve_library(name, served)
                self.serve_library("after.jar", b"a" * 10)
                self.server.route(RUNTIME_TARGET, runtime_zip())
                before = len(self.server.requests)

                run = self.start()
                box = self.wait_for_box(run)
                self.x.screenshot("update_size_mismatch_box_" + name.removesuffix(".jar"))
                self.close_box(run, box)

                actual = 0 if served is None else len(served)
                lines = self.install.log_lines()
                status = "404 Not Found" if served is None else "200 OK"
                self.assertEqual(lines[-3:-1], [f"Error: Failed to download library {name}. Invalid file size, "
                                                f"expecting {listed} but got {actual} bytes.",
                                                f"Error: The server answered {status}."])
                self.assertEqual(lines[-1], closing_line(lines[:-1], 1))
                self.assertNotIn("Info: JRE UPDATE", lines)
                self.assertNotIn("Info: Deleting obsolete library old.jar", lines)
                # No runtime is fetched. The library after the failed one may
                # have come meanwhile, over another connection, but it is not kept.
                requests = self.server.requests[before:]
                self.assertEqual(requests[:len(DOCUMENT_REQUESTS)], DOCUMENT_REQUESTS)
                libraries = requests[len(DOCUMENT_REQUESTS):]
                self.assertIn(library_target(name), libraries)
                self.assertLessEqual(set(libraries), {library_target(name), library_target("after.jar")})
                self.assertEqual(len(libraries), len(set(libraries)))
                # The wrongly sized file is deleted.
                self.assertIsNone(self.install.read("lib/" + name))
                self.assertEqual(self.lib_names(), sorted(["current.jar", "old.jar"]))
                self.assertFalse(self.install.path("jre").exists())

    def test_an_unsafe_library_name_is_neither_fetched_nor_written(self):
        beside = sorted(path.name for path in self.outside.iterdir())
        for index, name in enumerate(("../evil.jar", "../../evil.jar", "sub/x.jar", "..")):
            with self.subTest(name=name):
                self.install.write("lib/stale.jar", b"stale")
                self.serve_document([("good.jar", 4), (name, 4), ("later.jar", 4)])
                self.serve_library("good.jar", b"good")
                # Served, so that a launcher that asked would get something to write.
                self.serve_library(name, b"evil")
                self.serve_library("later.jar", b"late")
                before = len(self.server.requests)

                run = self.start()
                box = self.wait_for_box(run)
                self.x.screenshot(f"update_unsafe_name_box_{index}")
                self.close_box(run, box)

                lines = self.install.log_lines()
                self.assertEqual(lines[-2], f"Error: Failed to download library {name}. Invalid library name.")
                self.assertEqual(lines[-1], closing_line(lines[:-1], 1))
                self.assertEqual(self.server.requests[before:], DOCUMENT_REQUESTS + [library_target("good.jar")])
                self.assertEqual(self.tree(), ["bootstrap.lock", "bootstrap.log", "config.xml", "lib", "lib/good.jar",
                                               "lib/stale.jar", PROGRAM_NAME])
                self.assertEqual(sorted(path.name for path in self.outside.iterdir()), beside)
                self.install.path("lib/good.jar").unlink()


class RedirectLoopTest(UpdateTestCase):
    def test_a_redirect_loop_on_the_document_ends_like_an_empty_answer_after_ten_redirects(self):
        document = "/update/getfile?version=" + VERSION
        self.server.redirect(document, document)
        run = self.start()
        box = self.wait_for_box(run)
        self.x.screenshot("redirect_loop_box")
        self.close_box(run, box)

        # The request and the ten redirects followed, then nothing more.
        self.assertEqual(self.server.requests, ["/update/version", "/update/version"] + [document] * 11)
        lines = self.install.log_lines()
        self.assertEqual(lines[:8], start_lines(self.server.port)[:7] + [
            "Error: Failed to get version XML content. Maybe server is not running?"])
        self.assertEqual(lines[8:], [statistics_line(lines[:8])])
        self.assertEqual(self.install.names(), ["bootstrap.lock", "bootstrap.log", "config.xml", PROGRAM_NAME])


class RuntimeFailureTest(UpdateTestCase):
    def test_a_runtime_that_is_not_served_fails_the_client_start_without_a_box(self):
        port = self.server.port
        self.serve_document([("a.jar", 4)])
        self.serve_library("a.jar", b"aaaa")
        # No route for the runtime: 404 with an empty body.

        run = self.start()
        # No box: the program ends by itself.
        self.assertEqual(run.wait(), 0)
        lines = self.install.log_lines()
        expected = (start_lines(port) + banner("LIBRARIES UPDATES") + ["Info: Downloading library a.jar"]
                    + banner("JRE UPDATE") + [
                        "Info: Requested JRE: " + RUNTIME,
                        "Info: Downloading JRE ...",
                        "Info: Extracting arhive file runtime-1.zip...",
                        "Error: Failed to download JRE archive file runtime-1.zip. The server answered 404 Not Found.",
                        "Info: Deleting JRE archive file runtime-1.zip...",
                    ] + banner("STARTING APPLICATION") + [
                        "Info: " + " ".join(expected_words(port)),
                        "Error: Failed to start JVM process"])
        self.assertEqual(lines, expected + [closing_line(expected, 1)])
        self.assertEqual(list(self.install.path("jre").iterdir()), [])
        self.assertIsNone(self.install.read("client-run.txt"))
        self.assertEqual(self.server.requests[-1], RUNTIME_TARGET)

        # Once the server has the runtime, the next run fetches it and starts the client.
        self.server.route(RUNTIME_TARGET, runtime_zip())
        run = self.start()
        self.assertEqual(run.wait(), 0)
        self.assertEqual(read_client_record(self.install)["args"], expected_words(port))
        self.assertIn("Info: JVM process has been started sucessfully", self.install.log_lines())
        self.assertFalse(self.install.path("jre/" + RUNTIME).exists())


class RuntimeExtractionTest(UpdateTestCase):
    def runtime_lines(self, port, library="Info: Downloading library a.jar"):
        """The log from the start to the runtime step's last line."""
        return (start_lines(port) + banner("LIBRARIES UPDATES") + [library]
                + banner("JRE UPDATE") + ["Info: Requested JRE: " + RUNTIME, "Info: Downloading JRE ...",
                                          "Info: Extracting arhive file runtime-1.zip...",
                                          "Info: Deleting JRE archive file runtime-1.zip..."])

    def test_a_kill_during_extraction_leaves_no_runtime_and_the_next_run_installs_all_of_it(self):
        port = self.server.port
        archive, contents = big_runtime_zip()
        self.serve_document([("a.jar", 4)])
        self.serve_library("a.jar", b"aaaa")
        self.server.route(RUNTIME_TARGET, archive)
        names = sorted(contents)
        # An entry a tenth of the way through, unpacked in place or in the
        # staging folder: once it is there, the extraction is under way.
        early = names[len(names) // 10]
        places = [self.install.path("jre/" + early), self.install.path("jre/.unpacking/" + early)]

        run = self.start()
        wait_until(lambda: any(place.exists() for place in places), what="the extraction to be under way",
                   poll=0.002)
        run.process.kill()
        self.assertEqual(run.wait(), -9)

        # The kill landed in the extraction, and the runtime does not count as installed.
        self.assertEqual(self.install.log_lines()[-1], "Info: Extracting arhive file runtime-1.zip...")
        self.assertFalse(self.install.path("jre/runtime-1/bin/java").exists())
        self.assertIsNone(self.install.read("client-run.txt"))

        run = self.start()
        self.assertEqual(run.wait(timeout=120), 0)
        self.assertEqual(read_client_record(self.install)["args"], expected_words(port))
        runtime = self.install.path("jre")
        unpacked = sorted(str(path.relative_to(runtime)) for path in runtime.rglob("*") if path.is_file())
        self.assertEqual(unpacked, names)
        for name in names:
            self.assertEqual((runtime / name).read_bytes(), contents[name], name)
        self.assertEqual(stat.S_IMODE((runtime / "runtime-1/bin/java").stat().st_mode), 0o755)
        expected = (self.runtime_lines(port, "Info: Library a.jar already exists. Skipping downloading file.")
                    + client_start_lines(port))
        self.assertEqual(self.install.log_lines(), expected + [closing_line(expected, 0)])

    def test_an_archive_that_overstates_its_entry_count_does_not_open(self):
        port = self.server.port
        self.serve_document([("a.jar", 4)])
        self.serve_library("a.jar", b"aaaa")
        self.server.route(RUNTIME_TARGET, lying_zip64_archive())

        run = self.start()
        self.assertEqual(run.wait(), 0)
        expected = (self.runtime_lines(port) + banner("STARTING APPLICATION")
                    + ["Info: " + " ".join(expected_words(port)), "Error: Failed to start JVM process"])
        self.assertEqual(self.install.log_lines(), expected + [closing_line(expected, 1)])
        self.assertEqual(list(self.install.path("jre").iterdir()), [])

        # Nothing is left to stop the next run: it fetches the runtime anew.
        self.server.route(RUNTIME_TARGET, runtime_zip())
        run = self.start()
        self.assertEqual(run.wait(), 0)
        self.assertEqual(read_client_record(self.install)["args"], expected_words(port))


if __name__ == "__main__":
    unittest.main()
