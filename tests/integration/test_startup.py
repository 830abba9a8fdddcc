"""The launcher's start-up as a user meets it: the real program on a private
X server, its files in a fresh install folder, started from another folder."""

import os
import subprocess
import unittest

from harness import (DEFAULT_TIMEOUT, PROGRAM_NAME, Installation, UpdateServer, XServer, stop_process,
                     unused_local_port, wait_until, written_config)

# The X window of a 300 x 190 dialog with a title bar is its client area.
DIALOG_SIZE = (294, 162)
SPLASH_SIZE = (595, 366)
PORT_FIELD = (110, 96)
CANCEL_BUTTON = (240, 142)

START_LINES = ["Info: Launcher version: 1.0.1", "Info: Server address: 127.0.0.1"]


class LauncherTestCase(unittest.TestCase):
    window_manager = False

    def setUp(self):
        self.x = XServer(window_manager=self.window_manager)
        self.x.start()
        self.addCleanup(self.x.stop)
        self.install = Installation()
        self.addCleanup(self.install.cleanup)

    def start(self, *args):
        return self.install.start(self.x, args)

    def assert_nothing_written(self):
        self.assertEqual(self.install.names(), [PROGRAM_NAME])
        self.assertEqual(list(self.install.start_folder.iterdir()), [])

    def four_start_lines(self, port):
        return START_LINES + [f"Info: Server port: {port}", "Info: Logger level: info"]


class VersionQueryTest(LauncherTestCase):
    def test_dash_v_shows_the_version_box_and_return_ends(self):
        run = self.start("-v")
        box = self.x.wait_for_window(pid=run.pid)
        self.assertNotEqual(self.x.geometry(box)[2:], DIALOG_SIZE)
        self.x.screenshot("version_box")
        self.assertTrue(run.running())
        self.x.key("Return", window=box)
        self.assertEqual(run.wait(), 0)
        self.assert_nothing_written()

    def test_other_command_lines_start_normally(self):
        # GUI toolkit options count as arguments too.
        for args in (["-v", "x"], ["-V"], ["x", "-v"], ["-v", "--g-fatal-warnings"], ["--name=x", "-v"]):
            with self.subTest(args=args):
                run = self.start(*args)
                dialog = self.x.wait_for_window(size=DIALOG_SIZE, pid=run.pid)
                self.x.key("Escape", window=dialog)
                self.assertEqual(run.wait(), 0)
                self.assert_nothing_written()


class ServerDialogTest(LauncherTestCase):
    def test_first_start_saves_the_typed_server_and_goes_on_to_the_splash(self):
        with UpdateServer() as server:
            server.route("/update/version", "1.0")
            # The worker waits here, so the splash stays up.
            server.hold("/update/getfile?version=1.0")
            run = self.start()
            dialog = self.x.wait_for_window(size=DIALOG_SIZE, pid=run.pid)
            self.x.screenshot("server_dialog")
            # The host field has the focus: typing goes straight into it.
            self.x.type_text("127.0.0.1", window=dialog)
            self.x.click(dialog, *PORT_FIELD)
            self.x.key("ctrl+a")
            self.x.type_text(str(server.port))
            self.x.screenshot("server_dialog_filled")
            self.x.key("Return")

            splash = self.x.wait_for_window(size=SPLASH_SIZE, pid=run.pid)
            self.x.wait_until_hidden(dialog)
            server.wait_for_request("/update/getfile?version=1.0")
            self.x.screenshot("splash_window")
            self.assertEqual(self.install.read("config.xml"), written_config("127.0.0.1", server.port))
            self.assertEqual(self.install.log_lines()[:4], self.four_start_lines(server.port))

            # A window close ends the program at once, even while a request runs.
            self.x.close_window(splash)
            self.assertEqual(run.wait(), 0)
        self.assertEqual(self.install.names(), ["bootstrap.lock", "bootstrap.log", "config.xml", PROGRAM_NAME])
        self.assertEqual(list(self.install.start_folder.iterdir()), [])

    def test_cancel_or_close_writes_nothing(self):
        endings = {
            "escape": lambda dialog: self.x.key("Escape", window=dialog),
            "cancel button": lambda dialog: self.x.click(dialog, *CANCEL_BUTTON),
            "window close": lambda dialog: self.x.close_window(dialog),
        }
        for name, ending in endings.items():
            with self.subTest(ending=name):
                run = self.start()
                dialog = self.x.wait_for_window(size=DIALOG_SIZE, pid=run.pid)
                self.x.type_text("127.0.0.1", window=dialog)
                ending(dialog)
                self.assertEqual(run.wait(), 0)
                self.assert_nothing_written()


class ServerDialogWithWindowManagerTest(LauncherTestCase):
    window_manager = True

    def test_typed_server_is_saved_with_a_window_manager(self):
        port = unused_local_port()
        run = self.start()
        dialog = self.x.wait_for_window(size=DIALOG_SIZE, pid=run.pid)
        # Keyboard only: Tab goes from the host field to the port field and
        # selects its "8080", which the typed port replaces.
        self.x.type_text("127.0.0.1", window=dialog)
        self.x.key("Tab")
        self.x.type_text(str(port))
        self.x.screenshot("server_dialog_openbox")
        self.x.key("Return")
        wait_until(lambda: self.install.read("config.xml") == written_config("127.0.0.1", port),
                   what="config.xml")
        # Nothing listens there: the retry dialog follows, and its close ends the run.
        retry = self.x.wait_for_window(size=DIALOG_SIZE, pid=run.pid, exclude=(dialog,))
        self.x.close_window(retry)
        self.assertEqual(run.wait(), 0)


class ConfigFileTest(LauncherTestCase):
    def test_an_invalid_config_shows_its_box(self):
        broken = b"<ondaro-config><hostname>srv01</ondaro-config>"
        self.install.write("config.xml", broken)
        run = self.start()
        box = self.x.wait_for_window(pid=run.pid)
        self.assertNotEqual(self.x.geometry(box)[2:], DIALOG_SIZE)
        self.x.screenshot("invalid_config_box")
        self.x.key("Return", window=box)
        self.assertEqual(run.wait(), 0)
        self.assertEqual(self.install.read("config.xml"), broken)
        self.assertEqual(self.install.names(), ["config.xml", PROGRAM_NAME])

    def test_unreachable_server_shows_the_retry_dialog_until_given_up(self):
        port = unused_local_port()
        self.install.write_config("127.0.0.1", port)
        for name in ("escape", "window close"):
            with self.subTest(ending=name):
                run = self.start()
                retry = self.x.wait_for_window(size=DIALOG_SIZE, pid=run.pid)
                if name == "escape":
                    self.x.screenshot("retry_dialog")
                    self.x.key("Escape", window=retry)
                else:
                    self.x.close_window(retry)
                self.assertEqual(run.wait(), 0)
                # Why the desktop never started, once, and how the run ended.
                self.assertEqual(self.install.log_lines(), self.four_start_lines(port) + [
                    f"Info: The update server did not answer at http://127.0.0.1:{port}/update/version: "
                    "Couldn't connect to server. Showing the retry dialog."])
                self.assertEqual({key: value for key, value in self.install.summary.items() if key != "duration_ms"},
                                 {"outcome": "cancelled", "version": "-", "files": 0, "bytes": 0, "reason": None})


class EndingTest(LauncherTestCase):
    RUNS = 30

    def test_the_worker_ends_the_program_with_status_0_every_time(self):
        with UpdateServer() as server:
            server.route("/update/version", "1.0")
            server.route("/update/getfile?version=1.0", "no version document")
            self.install.write_config("127.0.0.1", server.port)
            # No subTest: a run that never ends fails the test at once, instead
            # of every later attempt waiting out its own time-out as well.
            for attempt in range(self.RUNS):
                run = self.start()
                self.assertEqual(run.wait(), 0, f"attempt {attempt}")
                lines = self.install.log_lines()
                self.assertIn("Error: Failed to start ondaro client due to missing version xml document.",
                              lines, f"attempt {attempt}")

    def test_ending_from_a_second_thread_while_gtk_waits(self):
        program = os.environ.get("ONDARO_END_FROM_THREAD_PROGRAM")
        if not program:
            self.skipTest("ONDARO_END_FROM_THREAD_PROGRAM is not set")
        for steps in range(50):
            process = subprocess.Popen([program, str(steps)], env=self.x.env(), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                stdout, stderr = process.communicate(timeout=DEFAULT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.fail(f"after {steps} steps the program did not end within {DEFAULT_TIMEOUT:.0f} s")
            finally:
                stop_process(process)
            self.assertEqual(process.returncode, 0, f"after {steps} steps: {stderr!r}")
            self.assertEqual(stdout, b"end-of-program handler ran\n", f"after {steps} steps")


class NoDisplayTest(unittest.TestCase):
    def test_without_a_display_one_line_on_stderr_and_status_0(self):
        with Installation() as install:
            env = {name: value for name, value in os.environ.items()
                   if name not in ("DISPLAY", "WAYLAND_DISPLAY")}
            run = install.start(env=env)
            self.assertEqual(run.wait(), 0)
            self.assertEqual(run.stdout(), b"")
            self.assertEqual(run.stderr().count(b"\n"), 1)
            self.assertEqual(install.names(), [PROGRAM_NAME])


if __name__ == "__main__":
    unittest.main()
