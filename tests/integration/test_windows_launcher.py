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
  is that of the Linux volume. The free-space box needs a small volume: a
  tmpfs in a mount namespace of this test's own, as a drive of its own.
- The text of a Win32 control is not readable from X: the retry dialog's
  countdown is seen as its status line's pixels changing each second while
  the rest of the dialog stays as it was.

All cases share one X server, one Wine prefix and its one Wine server, kept
running between the runs, since starting Wine is most of a run's time.
"""

import ctypes
import getpass
import io
import os
import struct
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

import test_syslog
import wine
from harness import (DemoServer, Installation, UpdateServer, artifacts_dir, banner, by_content, demo_server_program,
                     libraries_sorted, published, started_display, statistics_line, stop_process, unused_local_port,
                     version_document, wait_until, written_config)

PROGRAM_NAME = "ondaro-launcher.exe"
VERSION = "1.0.0"
RUNTIME = "runtime-1.zip"
SPLASH_SIZE = (595, 366)
# Wine draws the title bar inside the X window: the whole 300 x 190 window at
# 96 dpi, and these points of it hit the controls.
DIALOG_SIZE = (300, 190)
PORT_FIELD = (113, 117)
OK_BUTTON = (162, 164)
CANCEL_BUTTON = (243, 164)
# The retry dialog's status line (its first label), and below it the error
# line and the button.
STATUS_LINE = (13, 30, 270, 35)
BELOW_STATUS_LINE = (13, 72, 270, 110)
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
PACKAGE_WINDOWS = Path(__file__).resolve().parents[2] / "scripts" / "package-windows"
# Where msiexec registers a per-user product.
PRODUCTS_KEY = r"HKCU\Software\Microsoft\Installer\Products"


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
    """A release folder for the demo server (publish it to serve it);
    document replaces the one the publish writes, for a document that the
    publish would never write."""
    version = Path(root) / VERSION
    (version / "lib").mkdir(parents=True)
    (version / "jre").mkdir()
    for name, content in LIBRARIES.items():
        (version / "lib" / name).write_bytes(content)
    (version / "jre" / RUNTIME).write_bytes(runtime_zip(java_exe))
    served = published(root)
    if document is not None:
        (served / "releases" / VERSION / "version.xml").write_text(document)
    return served


def library_target(name, content=None):
    """Where the launcher asks for a library: by its content when the
    document lists its digest (content given)."""
    target = "/update/getfile?name=/lib/" + name
    return target if content is None else by_content(target, content)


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


_CLONE_NEWNS = 0x00020000
_MS_REC = 0x4000
_MS_PRIVATE = 1 << 18


def private_mount_namespace():
    """Moves this process into a mount namespace of its own, so that a tmpfs
    mounted for a case is seen by it and its children only and goes with
    them. Must run before any thread starts. False where not permitted."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNS) != 0:
        return False
    return libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None) == 0


def shortcut_fields(data):
    """The target, working folder and icon of a Shell Link (.lnk) file."""
    header_size, flags = struct.unpack_from("<I16sI", data)[0], struct.unpack_from("<I", data, 20)[0]
    offset = header_size
    if flags & 0x01:  # an item id list
        offset += 2 + struct.unpack_from("<H", data, offset)[0]
    fields = {}
    if flags & 0x02:  # link info, with the target's local path
        size, _, _, _, local_path = struct.unpack_from("<5I", data, offset)
        end = data.index(b"\0", offset + local_path)
        fields["target"] = data[offset + local_path:end].decode("latin-1")
        offset += size
    unicode = flags & 0x80
    for flag, name in ((0x04, "name"), (0x08, "relative"), (0x10, "folder"), (0x20, "arguments"), (0x40, "icon")):
        if flags & flag:
            count = struct.unpack_from("<H", data, offset)[0]
            width = 2 if unicode else 1
            raw = data[offset + 2:offset + 2 + count * width]
            fields[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            offset += 2 + count * width
    return fields


# Whether this process could move into a mount namespace of its own.
MOUNTS = False


def setUpModule():
    # Before any thread of this process starts.
    global MOUNTS
    MOUNTS = private_mount_namespace()


def keep_wine_server(prefix):
    """One Wine server for all the runs of a class (it would end a few
    seconds after each run). It leaves a daemon: no pipes that would stay
    open with it."""
    subprocess.run(["wineserver", "-p"], env=wine.env(prefix), timeout=wine.STOP_TIMEOUT, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def region_signature(picture, region):
    """A hash of the pixels of region (x, y, width, height) of a PNG file."""
    x, y, width, height = region
    return subprocess.run(["convert", str(picture), "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-format",
                           "%#", "info:"], check=True, capture_output=True, text=True, timeout=30).stdout.strip()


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
        cls.x = started_display(cls.addClassCleanup)
        keep_wine_server(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        wine.stop(cls.prefix)

    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="ondaro-windows-"))
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.install = Installation(program=self.launcher, program_name=PROGRAM_NAME)
        self.addCleanup(self.install.cleanup)

    def serve(self, document=None):
        """The demo server on a release with the stand-in runtime; config.xml names it."""
        server = DemoServer(make_release(self.scratch / "release", self.java_exe, document))
        server.start()
        self.addCleanup(server.stop)
        self.install.write_config("127.0.0.1", server.port, params=PARAMS)
        return server

    def start(self, *args, program=None, env=None):
        environment = wine.env(self.prefix, env or {})
        if program is None:
            return self.install.start(self.x, args, env=environment, wrapper=["wine"])
        return self.install.start(self.x, env=environment, wrapper=["wine", program, *args])

    def assert_nothing_written(self):
        self.assertEqual(self.install.names(), [PROGRAM_NAME])
        self.assertEqual(list(self.install.start_folder.iterdir()), [])

    def dialog_of(self, run, exclude=()):
        return self.x.wait_for_window(size=DIALOG_SIZE, pid=run.pid, exclude=exclude, timeout=RUN_TIMEOUT)

    def close_box(self, run, box, name):
        """Screenshot of the box, which holds the program until Return closes it."""
        self.x.screenshot(name)
        time.sleep(0.3)
        self.assertTrue(run.running())
        self.x.key("Return", window=box)
        self.assertEqual(run.wait(RUN_TIMEOUT), 0)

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

        self.assertEqual(libraries_sorted(server.requests), DOCUMENT_REQUESTS + [
            library_target(name, LIBRARIES[name]) for name in sorted(LIBRARIES)]
                         + [by_content("/update/getfile?jre=" + RUNTIME,
                                       (server.root / "current/jre" / RUNTIME).read_bytes())])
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
        self.assertEqual(lines[-3:-1], [f"Error: Failed to download library ondaro-core.jar. Invalid file size, "
                                         f"expecting {listed} but got {len(served)} bytes.",
                                         "Error: The server answered 200 OK."])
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
                run = self.start(env={"ONDARO_THROW_AT_CALL": str(call), "ONDARO_THROW_PAST_CATCH": str(int(past_catch))})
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

    def test_the_version_box_shows_for_a_lone_dash_v_and_return_ends(self):
        run = self.start("-v")
        box = self.box_of(run)
        self.assertNotEqual(tuple(self.x.geometry(box)[2:]), DIALOG_SIZE)
        self.close_box(run, box, "windows_version_box")
        self.assert_nothing_written()

    def test_the_typed_server_is_saved_and_closing_the_splash_ends_a_download(self):
        server = UpdateServer()
        self.addCleanup(server.stop)
        server.route("/update/version", VERSION)
        server.route("/update/getfile?version=" + VERSION, version_document([("ondaro-core.jar", 4096)], [("win64", RUNTIME)]))
        # The download waits here, so the splash stays up while it runs.
        server.hold(library_target("ondaro-core.jar"))
        server.start()

        run = self.start()
        dialog = self.dialog_of(run)
        # The host field has the focus: typing goes straight into it.
        self.x.type_text("127.0.0.1", window=dialog)
        self.x.click(dialog, *PORT_FIELD)
        self.x.key("ctrl+a")
        self.x.type_text(str(server.port))
        self.x.screenshot("windows_server_dialog_filled")
        self.x.click(dialog, *OK_BUTTON)

        splash = self.x.wait_for_window(size=SPLASH_SIZE, pid=run.pid, timeout=RUN_TIMEOUT)
        self.assertEqual(self.install.read("config.xml"), written_config("127.0.0.1", server.port))
        server.wait_for_request(library_target("ondaro-core.jar"), timeout=RUN_TIMEOUT)
        self.x.screenshot("windows_splash_downloading")
        # A window close ends the program at once, while the transfer waits.
        self.x.close_window(splash)
        self.assertEqual(run.wait(RUN_TIMEOUT), 0)
        # The ending leaves the logger as it is: no statistics line.
        self.assertEqual(without_date(self.install.log_lines()),
                         start_lines(server.port) + banner("LIBRARIES UPDATES")
                         + ["Info: Downloading library ondaro-core.jar"])
        self.assertFalse(self.install.path("jre").exists())

    def test_cancel_in_the_server_dialog_writes_nothing(self):
        run = self.start()
        dialog = self.dialog_of(run)
        self.x.type_text("127.0.0.1", window=dialog)
        self.x.click(dialog, *CANCEL_BUTTON)
        self.assertEqual(run.wait(RUN_TIMEOUT), 0)
        self.assert_nothing_written()

    def test_the_retry_dialog_counts_down_each_second_until_cancel(self):
        port = unused_local_port()
        self.install.write_config("127.0.0.1", port)
        run = self.start()
        dialog = self.dialog_of(run)
        x, y = self.x.geometry(dialog)[:2]

        def shot(name):
            picture = self.x.screenshot(name)
            return (region_signature(picture, (x + STATUS_LINE[0], y + STATUS_LINE[1], *STATUS_LINE[2:])),
                    region_signature(picture, (x + BELOW_STATUS_LINE[0], y + BELOW_STATUS_LINE[1],
                                               *BELOW_STATUS_LINE[2:])))

        # Its first paint done, so that only the countdown changes it.
        time.sleep(0.3)
        first = shot("windows_retry_dialog")
        # Two changes of the status line, the error line and the button as they were.
        seen = [first]
        for step in range(2):
            seen.append(wait_until(lambda: (lambda now: now if now[0] != seen[-1][0] else None)(
                shot("windows_retry_dialog_counting")), 5, f"the countdown's tick {step + 1}", poll=0.25))
        self.assertEqual({below for _, below in seen}, {first[1]})
        self.assertEqual(len({status for status, _ in seen}), 3)

        self.x.click(dialog, *CANCEL_BUTTON)
        self.assertEqual(run.wait(RUN_TIMEOUT), 0)
        self.assertEqual(self.install.log_lines(), start_lines(port)[:4] + [
            f"Info: The update server did not answer at http://127.0.0.1:{port}/update/version: "
            "Couldn't connect to server. Showing the retry dialog."])
        self.assertEqual(self.install.summary["outcome"], "cancelled")

    def test_a_version_text_answered_503_shows_the_workers_retry_dialog_until_cancel(self):
        # The probe is answered; the version request after it is not, for good.
        server = UpdateServer()
        server.answers("/update/version", (200, VERSION, {}), (503, "<html>busy</html>", {"Retry-After": "300"}))
        server.start()
        self.addCleanup(server.stop)
        self.install.write_config("127.0.0.1", server.port)
        run = self.start()
        dialog = self.dialog_of(run)
        time.sleep(0.3)
        self.x.screenshot("windows_retry_dialog_for_the_version_text")
        self.x.click(dialog, *CANCEL_BUTTON)
        self.assertEqual(run.wait(RUN_TIMEOUT), 0)
        self.assertEqual(server.requests, ["/update/version"] * 2)
        self.assertEqual(self.install.log_lines(), start_lines(server.port)[:5] + [
            "Info: The server cannot serve the version now (503 Service Unavailable). Waiting for it in the retry "
            "dialog."])

    def test_a_volume_below_700_mib_shows_the_free_space_box_before_anything_is_written(self):
        if not MOUNTS:
            # Mounting needs the right to make a mount namespace (root here).
            sys.stderr.write("windows: no tmpfs here; the free-space box is not shown\n")
            return
        volume = self.scratch / "volume"
        volume.mkdir()
        drive = self.prefix / "dosdevices" / "o:"
        self.assertEqual(subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(volume)],
                                        capture_output=True, timeout=30).returncode, 0)
        self.addCleanup(subprocess.run, ["umount", "-l", str(volume)], capture_output=True, timeout=30)
        # A drive of its own, so that the program's volume is the small one.
        drive.unlink(missing_ok=True)
        drive.symlink_to(volume)
        self.addCleanup(drive.unlink, True)
        shutil.copy2(self.launcher, volume / PROGRAM_NAME)
        (volume / "config.xml").write_bytes(written_config("127.0.0.1", unused_local_port()))

        run = self.start(program="O:\\" + PROGRAM_NAME)
        box = self.box_of(run)
        self.close_box(run, box, "windows_free_space_box")
        # Before the log: nothing was written.
        self.assertEqual(sorted(p.name for p in volume.iterdir()), ["config.xml", PROGRAM_NAME])

    def test_a_document_without_a_64_bit_runtime_shows_its_box_after_the_libraries(self):
        libraries = [(name, len(content)) for name, content in sorted(LIBRARIES.items())]
        server = self.serve(version_document(libraries, [("linux64", RUNTIME)]).decode())

        run = self.start()
        box = self.box_of(run)
        self.close_box(run, box, "windows_no_runtime_box")
        lines = self.install.log_lines()
        self.assertEqual(lines[-2], "Error: No 64 bit JRE found in version.xml file. Please contact "
                                    "support@ondaro.example")
        self.assertEqual(lines[-1], statistics_line(lines[:-1], debug=DOCUMENT_DEBUG_LINES + len(LIBRARIES)))
        self.assertEqual(libraries_sorted(server.requests), DOCUMENT_REQUESTS + [
            library_target(name) for name, _ in libraries])
        self.assertEqual(list(self.install.path("jre").iterdir()), [])
        self.assertIsNone(self.install.read(CLIENT_RECORD))


    def test_every_log_line_reaches_a_real_rsyslog_over_udp_and_tcp(self):
        if not os.access(test_syslog.RSYSLOGD, os.X_OK):
            self.skipTest("rsyslog is not installed (scripts/install-deps)")
        server = self.serve()
        collector = test_syslog.Rsyslog()
        self.addCleanup(collector.stop)
        level = "info \u00e9 20 \u20ac A\U0001F600B"
        for transport, syslog in (("udp", f"127.0.0.1:{collector.udp_port}"),
                                  ("tcp", f"tcp://127.0.0.1:{collector.tcp_port}")):
            with self.subTest(transport=transport):
                collector.ready_lines = len(collector.raw_lines())
                config = written_config("127.0.0.1", server.port, logger=level.encode("ascii", "xmlcharrefreplace")
                                        .decode()).replace(b"</ondaro-config>",
                                                           f"  <syslog>{syslog}</syslog>\r\n</ondaro-config>".encode())
                self.install.write("config.xml", config)
                self.assertEqual(self.start().wait(RUN_TIMEOUT), 0)
                log = test_syslog.log_file_lines(self.install)
                self.assertIn(f" Info: Log server: {transport}://127.0.0.1:", log[4])
                test_syslog.check_arrived(self, collector, log, {"Logger level: ": level})


class WindowsInstallerTest(unittest.TestCase):
    """The installer package under Wine's msiexec, in the same prefix, and the
    launcher it installs doing a first run against the demo server.

    What only Windows shows is checked in the package's tables instead
    (test_windows_package): Wine runs a deferred action wherever it stands,
    and it removes the older product of an upgrade without
    UPGRADINGPRODUCTCODE, so that its config.xml, lib\\ and jre\\ go, which
    Windows keeps."""

    @classmethod
    def setUpClass(cls):
        cls.msi = environment_path("ONDARO_MSI")
        if not cls.msi or not cls.msi.is_file():
            raise AssertionError(f"no installer package {cls.msi} (the Windows build makes it with wixl)")
        if not demo_server_program().is_file():
            raise unittest.SkipTest("the Linux build's demo server is not built (scripts/build makes it)")
        cls.prefix = environment_path("ONDARO_WINE_PREFIX")
        wine.make_prefix(cls.prefix)
        user = cls.prefix / "drive_c" / "users" / getpass.getuser()
        cls.folder = user / "AppData" / "Local" / "Programs" / "Ondaro"
        cls.shortcut = user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / \
            "Ondaro Client.lnk"
        cls.windows_folder = "C:\\users\\" + getpass.getuser() + "\\AppData\\Local\\Programs\\Ondaro"
        cls.x = started_display(cls.addClassCleanup)
        keep_wine_server(cls.prefix)
        cls.calls = 0
        cls.scratch = Path(tempfile.mkdtemp(prefix="ondaro-msiexec-"))
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)
        for kept in artifacts_dir().glob("msiexec-*.log"):
            kept.unlink()
        # What an earlier run that failed half-way may have left installed.
        if cls.folder.exists():
            cls.msiexec("/x")
            shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        wine.stop(cls.prefix)

    @classmethod
    def msiexec(cls, action, *properties, package=None):
        """msiexec's exit status for the package (the build's unless named),
        silently (/qn). The log of a call that fails is kept as
        artifacts/msiexec-<call>.log."""
        cls.calls += 1
        log = cls.scratch / "msiexec.log"
        # No pipes: the Wine services that msiexec starts would hold them open.
        status = subprocess.run(["wine", "msiexec", action, windows_path(package or cls.msi), *properties, "/qn",
                                 "/l*v", windows_path(log)],
                                env=cls.x.env(wine.env(cls.prefix, {})), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                timeout=RUN_TIMEOUT).returncode
        if status != 0 and log.exists():
            shutil.copyfile(log, artifacts_dir() / f"msiexec-{cls.calls}.log")
        return status

    def installed_products(self):
        """The user's installed Ondaro Client products: {packed product code: version as a DWORD}."""
        listing = subprocess.run(["wine", "reg", "query", PRODUCTS_KEY, "/s"], env=wine.env(self.prefix),
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RUN_TIMEOUT,
                                 check=False).stdout
        prefix = PRODUCTS_KEY.replace("HKCU", "HKEY_CURRENT_USER") + "\\"
        values, key = {}, None
        for line in listing.splitlines():
            if line.startswith(prefix):
                # A product's own key; its subkeys hold none of these values.
                rest = line[len(prefix):].strip()
                key = None if "\\" in rest else rest
                if key:
                    values[key] = {}
            elif key and len(fields := line.split(None, 2)) == 3:
                values[key][fields[0]] = fields[2]
        return {key: int(named["Version"], 16) for key, named in values.items()
                if named.get("ProductName") == "Ondaro Client"}

    def package(self, version):
        """A package of the build's program with that version, made here."""
        out = Path(tempfile.mkdtemp(prefix="ondaro-msi-package-"))
        self.addCleanup(shutil.rmtree, out, True)
        subprocess.run([str(PACKAGE_WINDOWS), "--version", version, str(environment_path("ONDARO_LAUNCHER")),
                        str(out)], check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
        return out / "ondaro-launcher.msi"

    def uninstall_at_the_end(self, package=None):
        self.addCleanup(lambda: self.folder.exists() and self.msiexec("/x", package=package))

    def test_a_silent_install_names_the_server_the_launcher_runs_and_an_uninstall_removes_it_all(self):
        scratch = Path(tempfile.mkdtemp(prefix="ondaro-msi-"))
        self.addCleanup(shutil.rmtree, scratch, True)
        server = DemoServer(make_release(scratch / "release", environment_path("ONDARO_RECORDING_JAVA")))
        server.start()
        self.addCleanup(server.stop)

        self.assertEqual(self.msiexec("/i", "SERVERHOST=127.0.0.1", f"SERVERPORT={server.port}"), 0)
        self.addCleanup(lambda: self.folder.exists() and self.msiexec("/x"))
        self.assertEqual(sorted(p.name for p in self.folder.iterdir()), ["config.xml", PROGRAM_NAME])
        self.assertEqual((self.folder / "config.xml").read_bytes(), written_config("127.0.0.1", server.port))
        self.assertEqual((self.folder / PROGRAM_NAME).read_bytes(), environment_path("ONDARO_LAUNCHER").read_bytes())
        link = shortcut_fields(self.shortcut.read_bytes())
        self.assertEqual(link["target"], self.windows_folder + "\\" + PROGRAM_NAME)
        self.assertEqual(link["folder"].rstrip("\\"), self.windows_folder)
        # The package's icon, which msiexec keeps for the shortcut.
        self.assertTrue(link["icon"].lower().endswith("\\ondaro.ico"), link)

        # The installed launcher, as the shortcut starts it: a whole first run.
        process = subprocess.Popen(["wine", str(self.folder / PROGRAM_NAME)], cwd=self.folder.parent,
                                   env=self.x.env(wine.env(self.prefix, {})), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, process)
        self.assertEqual(process.wait(RUN_TIMEOUT), 0)
        record = wait_until(lambda: (self.folder / CLIENT_RECORD).is_file() and
                            (self.folder / CLIENT_RECORD).read_text(), 30, CLIENT_RECORD)
        self.assertIn("cwd=" + self.windows_folder, record.splitlines())
        for name, content in LIBRARIES.items():
            self.assertEqual((self.folder / "lib" / name).read_bytes(), content)
        self.assertTrue((self.folder / "jre" / "runtime-1" / "bin" / "java.exe").is_file())
        self.assertEqual(server.requests[-1], by_content("/update/getfile?jre=" + RUNTIME,
                                                         (server.root / "current/jre" / RUNTIME).read_bytes()))
        # The stand-in client's own record is not the launcher's to remove.
        (self.folder / CLIENT_RECORD).unlink()

        self.assertEqual(self.msiexec("/x"), 0)
        self.assertFalse(self.folder.exists(), list(self.folder.rglob("*")) if self.folder.exists() else None)
        self.assertFalse(self.shortcut.exists())

    def test_the_syslog_property_names_the_log_server_in_config_xml(self):
        syslog = "tcp://127.0.0.1:6514"
        self.assertEqual(self.msiexec("/i", "SERVERHOST=127.0.0.1", "SERVERPORT=8080", f"SYSLOG={syslog}"), 0)
        self.addCleanup(lambda: self.folder.exists() and self.msiexec("/x"))
        self.assertEqual((self.folder / "config.xml").read_bytes(), written_config("127.0.0.1", 8080).replace(
            b"</ondaro-config>", f"  <syslog>{syslog}</syslog>\r\n</ondaro-config>".encode()))
        self.assertEqual(self.msiexec("/x"), 0)
        # A value the launcher refuses fails the install.
        self.assertNotEqual(self.msiexec("/i", "SERVERHOST=127.0.0.1", "SERVERPORT=8080", "SYSLOG=logs:0"), 0)

    def test_a_later_build_and_the_same_version_rebuilt_replace_the_installed_product(self):
        version = environment_path("ONDARO_VERSION_FILE").read_text().strip()
        major, minor, patch, build = (int(field) for field in version.split("."))
        later = f"{major}.{minor}.{patch}.{build + 1}"
        later_package, rebuilt_package = self.package(later), self.package(later)
        # The product versions Windows Installer keeps: MAJOR.MINOR.PATCH*1000+BUILD.
        product_version = major << 24 | minor << 16 | (patch * 1000 + build)

        self.assertEqual(self.msiexec("/i", "SERVERHOST=127.0.0.1", "SERVERPORT=8080"), 0)
        self.uninstall_at_the_end()
        first = self.installed_products()
        self.assertEqual(list(first.values()), [product_version])

        self.assertEqual(self.msiexec("/i", package=later_package), 0)
        self.uninstall_at_the_end(later_package)
        upgraded = self.installed_products()
        self.assertEqual(list(upgraded.values()), [product_version + 1])
        self.assertNotEqual(list(upgraded), list(first))

        # The same version again, built anew (another product code): a reinstall.
        self.assertEqual(self.msiexec("/i", package=rebuilt_package), 0)
        self.uninstall_at_the_end(rebuilt_package)
        rebuilt = self.installed_products()
        self.assertEqual(list(rebuilt.values()), [product_version + 1])
        self.assertNotEqual(list(rebuilt), list(upgraded))

        # An older build does not replace a newer one.
        self.assertNotEqual(self.msiexec("/i"), 0)
        self.assertEqual(self.installed_products(), rebuilt)

        self.assertEqual(self.msiexec("/x", package=rebuilt_package), 0)
        self.assertEqual(self.installed_products(), {})
        self.assertFalse(self.folder.exists())

    def test_the_same_package_again_with_other_values_writes_them(self):
        self.assertEqual(self.msiexec("/i", "SERVERHOST=127.0.0.1", "SERVERPORT=8080"), 0)
        self.uninstall_at_the_end()
        self.assertEqual((self.folder / "config.xml").read_bytes(), written_config("127.0.0.1", 8080))

        self.assertEqual(self.msiexec("/i", "SERVERHOST=srv02.corp.example", "SERVERPORT=9090"), 0)
        self.assertEqual((self.folder / "config.xml").read_bytes(), written_config("srv02.corp.example", 9090))
        # Without values the file stays as it is.
        self.assertEqual(self.msiexec("/i"), 0)
        self.assertEqual((self.folder / "config.xml").read_bytes(), written_config("srv02.corp.example", 9090))
        self.assertEqual(len(self.installed_products()), 1)

        self.assertEqual(self.msiexec("/x"), 0)
        self.assertFalse(self.folder.exists())

    def test_values_that_would_split_or_are_half_given_fail_the_install_and_leave_nothing(self):
        # A host with a blank and no port once gave the program two words.
        cases = [("SERVERHOST=srv 01", "SERVERPORT=8080"), ('SERVERHOST=srv01" "x', "SERVERPORT=8080"),
                 ("SERVERHOST=srv01",), ("SERVERHOST=srv01 8080",), ("SERVERHOST=srv01", "SERVERPORT=80 80"),
                 ("SERVERPORT=8080",)]
        for properties in cases:
            with self.subTest(properties=properties):
                # Windows says 1603; Wine's 1627 reaches Linux as 91.
                status = self.msiexec("/i", *properties)
                installed = self.folder.exists()
                if installed:
                    self.msiexec("/x")
                self.assertNotEqual(status, 0)
                self.assertFalse(installed)
                self.assertFalse(self.shortcut.exists())


if __name__ == "__main__":
    unittest.main()
