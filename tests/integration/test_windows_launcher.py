"""The Windows program as a user meets it: the real ondaro-launcher.exe under
Wine on a private X server, in a folder that holds only the program and its
config.xml, against the demo update server (the Linux build's
ondaro-demo-server) on 127.0.0.1. The runtime archive carries a stand-in
java.exe (recording_java.cpp) that records how it was started.

Paths come from CMake: ONDARO_LAUNCHER, ONDARO_THROWING_LAUNCHER (the same
program with a chosen request made to throw), ONDARO_RECORDING_JAVA,
ONDARO_DEMO_SERVER, ONDARO_WINE_PREFIX and ONDARO_ARTIFACTS. Without the
demo server the test is skipped.

What Wine cannot show as Windows does, and how it is checked instead:
- No console window can appear on this display either way; the stand-in
  records that it has no console and no standard output, which is what
  DETACHED_PROCESS gives a console program.
- Job objects are Wine's. They do end their processes when the last handle
  closes (a launcher that left the kill flag set loses its client before it
  records anything), so a held client that outlives the launcher checks the
  detach; the stand-in also records that it runs inside a job.
- Paths are Wine's view of the Linux folders (drive Z:), and the free space
  is that of the Linux volume.
"""

import io
import os
import shutil
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

import wine
from harness import (DemoServer, Installation, XServer, banner, hold_display, statistics_line, stop_process,
                     wait_until, demo_server_program)

PROGRAM_NAME = "ondaro-launcher.exe"
VERSION = "1.0.0"
RUNTIME = "runtime-1.zip"
SPLASH_SIZE = (595, 366)
# A run under Wine: its start-up, plus the installed runtime's five seconds.
RUN_TIMEOUT = 90.0
LIBRARIES = {"ondaro-client.jar": b"client classes " * 700, "ondaro-core.jar": bytes(range(256)) * 64}
PARAMS = [("b", "2"), ("B", "1")]
CLIENT_RECORD = "client-run.txt"
CLIENT_HOLD = "client-hold"
CLIENT_END = "client-end.txt"
# The probe, the latest version, the document.
DOCUMENT_REQUESTS = ["/update/version", "/update/version", "/update/getfile?version=" + VERSION]
# The version document's two Debug lines; each library download adds one.
DOCUMENT_DEBUG_LINES = 2


def environment_path(name):
    value = os.environ.get(name)
    return Path(value) if value else None


def windows_path(path):
    """How a program under Wine sees a Linux path: drive Z: is the root."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def runtime_zip(java_exe):
    """The runtime archive: runtime-1/bin/java.exe and a file beside it."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("runtime-1/", b"")
        archive.writestr("runtime-1/bin/", b"")
        archive.write(java_exe, "runtime-1/bin/java.exe")
        archive.writestr("runtime-1/release", b'JAVA_VERSION="recording stand-in"\n')
    return buffer.getvalue()


def make_release(root, java_exe, document=None):
    """A release folder for the demo server; document replaces the one it
    generates from the files."""
    version = Path(root) / VERSION
    (version / "lib").mkdir(parents=True)
    (version / "jre").mkdir()
    for name, content in LIBRARIES.items():
        (version / "lib" / name).write_bytes(content)
    (version / "jre" / RUNTIME).write_bytes(runtime_zip(java_exe))
    if document is not None:
        (version / "version.xml").write_text(document)


def library_target(name):
    return "/update/getfile?name=/lib/" + name


def command_line(port):
    return ("jre/runtime-1/bin/java --add-opens java.base/java.lang=ALL-UNNAMED"
            " --add-opens javafx.graphics/com.sun.javafx.application=ALL-UNNAMED -cp .;lib/*"
            f" -Dondaro.server.hostname=127.0.0.1 -Dondaro.server.port={port} -Dondaro.webfactory=javafx"
            " -Dondaro.launcher.version=1.0.1.15 -DB=1 -Db=2 com.ondaro.client.client.ClientApplication")


def start_lines(port):
    return ["Info: Launcher version: 1.0.1", "Info: Server address: 127.0.0.1", f"Info: Server port: {port}",
            "Info: Logger level: info", "Info: Getting latest server version...", f"Info: Version: {VERSION}",
            "Info: Getting version XML content..."]


def client_lines(port):
    return banner("STARTING APPLICATION") + ["Info: " + command_line(port),
                                             "Info: JVM process has been started sucessfully"]


def without_date(lines):
    """The log without the document's date line (the demo server dates it by the folder)."""
    return [line for line in lines if not line.startswith("Info: Version file date: ")]


class WindowsLauncherTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        server = demo_server_program()
        if not os.environ.get("ONDARO_DEMO_SERVER") or not server.is_file():
            raise unittest.SkipTest(f"the Linux build's demo server {server} is not built (scripts/build makes it)")
        cls.launcher = environment_path("ONDARO_LAUNCHER")
        cls.java_exe = environment_path("ONDARO_RECORDING_JAVA")
        cls.prefix = environment_path("ONDARO_WINE_PREFIX")
        wine.make_prefix(cls.prefix)
        cls.x = XServer()
        cls.x.start()
        cls.display_holder = hold_display(cls.x)

    @classmethod
    def tearDownClass(cls):
        wine.stop(cls.prefix)
        stop_process(cls.display_holder)
        cls.x.stop()

    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="ondaro-windows-"))
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.install = Installation(program=self.launcher, program_name=PROGRAM_NAME)
        self.addCleanup(self.install.cleanup)

    def serve(self, document=None):
        """The demo server on a release with the stand-in runtime; config.xml names it."""
        make_release(self.scratch / "release", self.java_exe, document)
        server = DemoServer(self.scratch / "release")
        server.start()
        self.addCleanup(server.stop)
        self.install.write_config("127.0.0.1", server.port, params=PARAMS)
        return server

    def start(self, env=None):
        return self.install.start(self.x, env=wine.env(self.prefix, env or {}), wrapper=["wine"])

    def record(self, name=CLIENT_RECORD):
        """The stand-in's record once complete, as a list of (key, value)."""
        content = wait_until(lambda: self.install.read(name), 30, name)
        return [tuple(line.split("=", 1)) for line in content.decode("utf-8").splitlines()]

    def box_of(self, run):
        """The message box of the run: a window of its process, named Ondaro, not the splash."""
        def box():
            for window in self.x.find_windows():
                geometry = self.x.geometry(window)
                if self.x.window_pid(window) == run.pid and geometry and tuple(geometry[2:]) != SPLASH_SIZE:
                    return window
            if not run.running():
                self.fail(f"the launcher ended with status {run.process.returncode} without a message box; "
                          f"log {self.install.log_lines()}")
            return None

        return wait_until(box, RUN_TIMEOUT, "the message box")

    def test_first_run_installs_everything_and_the_second_finds_it_current(self):
        server = self.serve()
        port = server.port
        self.assertEqual(self.install.names(), ["config.xml", PROGRAM_NAME])
        # The client stays until the test lets it go: it must outlive the launcher.
        self.install.write(CLIENT_HOLD, b"")

        started = time.monotonic()
        run = self.start()
        self.assertEqual(run.wait(RUN_TIMEOUT), 0)
        print(f"first run: {time.monotonic() - started:.1f} s", flush=True)

        self.assertEqual(server.requests, DOCUMENT_REQUESTS + [library_target(name) for name in sorted(LIBRARIES)]
                         + ["/update/getfile?jre=" + RUNTIME])
        for name, content in LIBRARIES.items():
            self.assertEqual(self.install.read("lib/" + name), content)
        self.assertEqual(sorted(p.name for p in self.install.path("jre").iterdir()), ["runtime-1"])
        self.assertEqual(self.install.read("jre/runtime-1/bin/java.exe"), self.java_exe.read_bytes())

        record = self.record()
        fields = dict(record)
        self.assertEqual(fields["commandline"], command_line(port))
        self.assertIn(("arg", ".;lib/*"), record)
        self.assertEqual(fields["cwd"], windows_path(self.install.folder))
        self.assertEqual(fields["program"], windows_path(self.install.path("jre/runtime-1/bin/java.exe")))
        # DETACHED_PROCESS: no console, so no standard output either.
        self.assertEqual((fields["console"], fields["stdout"]), ("none", "none"))
        self.assertEqual(fields["job"], "yes")
        # The launcher has ended; the detached client runs on until let go.
        time.sleep(0.5)
        self.assertIsNone(self.install.read(CLIENT_END))
        self.install.path(CLIENT_HOLD).unlink()
        self.record(CLIENT_END)

        expected = (start_lines(port) + banner("LIBRARIES UPDATES")
                    + [f"Info: Downloading library {name}" for name in sorted(LIBRARIES)]
                    + banner("JRE UPDATE") + [
                        "Info: Requested JRE: " + RUNTIME,
                        "Info: Downloading JRE ...",
                        "Info: Extracting arhive file runtime-1.zip...",
                        "Info: Deleting JRE archive file runtime-1.zip...",
                    ] + client_lines(port))
        lines = self.install.log_lines()
        self.assertEqual(without_date(lines[:-1]), expected)
        self.assertEqual(lines[-1], statistics_line(lines[:-1], debug=DOCUMENT_DEBUG_LINES + len(LIBRARIES)))

        # Second run: nothing fetched but the document, the installed
        # runtime's path, and an obsolete read-only library deleted.
        self.install.path(CLIENT_RECORD).unlink()
        self.install.write("lib/old.jar", b"an older release's library").chmod(0o444)
        requests_before = len(server.requests)
        started = time.monotonic()
        run = self.start()
        # The installed runtime's five seconds leave time to see the splash.
        self.x.wait_for_window(size=SPLASH_SIZE, pid=run.pid, timeout=RUN_TIMEOUT)
        self.x.screenshot("windows_splash_installed")
        self.assertEqual(run.wait(RUN_TIMEOUT), 0)
        print(f"second run: {time.monotonic() - started:.1f} s", flush=True)
        self.assertEqual(server.requests[requests_before:], DOCUMENT_REQUESTS)
        self.assertEqual(dict(self.record())["commandline"], command_line(port))
        self.assertEqual(sorted(p.name for p in self.install.path("lib").iterdir()), sorted(LIBRARIES))
        expected = (start_lines(port) + banner("LIBRARIES UPDATES")
                    + [f"Info: Library {name} already exists. Skipping downloading file." for name in sorted(LIBRARIES)]
                    + ["Info: Deleting obsolete library old.jar"]
                    + banner("JRE UPDATE") + [
                        "Info: Requested JRE: " + RUNTIME,
                        "Info: Found the JRE installed on jre/runtime-1. Skipping new JRE download from server.",
                    ] + client_lines(port))
        lines = self.install.log_lines()
        self.assertEqual(without_date(lines[:-1]), expected)
        self.assertEqual(lines[-1], statistics_line(lines[:-1], debug=DOCUMENT_DEBUG_LINES))

    def test_a_library_of_another_size_than_listed_shows_the_box_closed_with_return(self):
        served = LIBRARIES["ondaro-core.jar"]
        listed = len(served) + 7
        document = ('<?xml version="1.0" encoding="UTF-8"?>\n<version>\n  <date>2024-03-05</date>\n  <libs>\n'
                    f'    <lib size="{listed}">ondaro-core.jar</lib>\n  </libs>\n'
                    f'  <jres>\n    <jre platform="win64">{RUNTIME}</jre>\n  </jres>\n</version>\n')
        server = self.serve(document)

        run = self.start()
        box = self.box_of(run)
        wait_until(lambda: SPLASH_SIZE not in [tuple((self.x.geometry(w) or (0, 0, 0, 0))[2:])
                                               for w in self.x.find_windows()],
                   5, "the splash window to be hidden")
        self.x.screenshot("windows_size_mismatch_box")
        # The program waits for the box.
        time.sleep(0.5)
        self.assertTrue(run.running())
        self.x.key("Return", window=box)
        self.assertEqual(run.wait(RUN_TIMEOUT), 0)

        lines = self.install.log_lines()
        self.assertEqual(lines[-2], f"Error: Failed to download library ondaro-core.jar. Invalid file size, "
                                    f"expecting {listed} but got {len(served)} bytes.")
        self.assertEqual(lines[-1], statistics_line(lines[:-1], debug=DOCUMENT_DEBUG_LINES + 1))
        self.assertEqual(server.requests, DOCUMENT_REQUESTS + [library_target("ondaro-core.jar")])
        self.assertFalse(self.install.path("jre").exists())
        self.assertIsNone(self.install.read(CLIENT_RECORD))

    def test_an_exception_on_either_thread_ends_with_the_box_and_status_0(self):
        self.install = Installation(program=environment_path("ONDARO_THROWING_LAUNCHER"), program_name=PROGRAM_NAME)
        self.addCleanup(self.install.cleanup)
        self.serve()
        # The first request is the main thread's probe, the second the
        # worker's. Thrown past every catch (inside a noexcept function), only
        # the program's terminate handler can end the run with status 0.
        for call, thread, past_catch in ((1, "main", False), (2, "worker", True)):
            with self.subTest(thread=thread, past_catch=past_catch):
                run = self.start({"ONDARO_THROW_AT_CALL": str(call), "ONDARO_THROW_PAST_CATCH": str(int(past_catch))})
                box = self.box_of(run)
                if thread == "worker":
                    splash = [window for window in self.x.find_windows(only_visible=False)
                              if self.x.window_pid(window) == run.pid
                              and tuple((self.x.geometry(window) or (0, 0, 0, 0))[2:]) == SPLASH_SIZE]
                    self.assertEqual(len(splash), 1, "the splash window")
                    # Wine's threads each talk to the X server on a
                    # connection of their own: the unmapping may reach it a
                    # moment after the box's mapping. A splash left up stays.
                    wait_until(lambda: self.x.map_state(splash[0]) == "IsUnMapped", 5, "the splash to be unmapped")
                self.x.screenshot(f"windows_unexpected_error_box_{thread}")
                self.assertTrue(run.running())
                self.x.key("Return", window=box)
                self.assertEqual(run.wait(RUN_TIMEOUT), 0)
                lines = self.install.log_lines()
                self.assertEqual(lines[-2], "Error: Unexpected error: std::bad_alloc")
                self.assertEqual(lines[-1], statistics_line(lines[:-1]))
                self.assertFalse(self.install.path("lib").exists())


if __name__ == "__main__":
    unittest.main()
