"""The real launcher where things go wrong around it: an install folder whose
name is not UTF-8, holds a backslash or vanished, an exception inside the
program, and a message box with a very long text."""

import os
import re
import resource
import shutil
import sys
import unittest

from harness import Installation, UpdateServer, XServer, runtime_zip, version_document, wait_until

SPLASH_SIZE = (595, 366)
DIALOG_SIZE = (294, 162)
VERSION = "1.0"
RUNTIME = "runtime-1.zip"
LIBRARY = b"library bytes"


class LauncherTestCase(unittest.TestCase):
    folder_name = None

    def setUp(self):
        self.x = XServer()
        self.x.start()
        self.addCleanup(self.x.stop)
        self.install = Installation(folder_name=self.folder_name)
        self.addCleanup(self.install.cleanup)
        self.server = UpdateServer()
        self.server.start()
        self.addCleanup(self.server.stop)
        self.server.route("/update/version", VERSION)
        self.install.write_config("127.0.0.1", self.server.port)

    def serve_release(self, libraries):
        """libraries: (name, content) pairs; the runtime is always served."""
        self.server.route("/update/getfile?version=" + VERSION,
                          version_document([(name, len(content)) for name, content in libraries],
                                           [("win64", RUNTIME)]))
        for name, content in libraries:
            self.server.route("/update/getfile?name=/lib/" + name, content)
        self.server.route("/update/getfile?jre=" + RUNTIME, runtime_zip())

    def fill_start_folder(self):
        """What a faulty launcher would read or delete in the folder it was
        started from."""
        start = self.install.start_folder
        (start / "config.xml").write_bytes(b"<ondaro-config><hostname>elsewhere</hostname></ondaro-config>")
        (start / "lib").mkdir()
        (start / "lib" / "keep.jar").write_bytes(b"not ours")

    def assert_start_folder_untouched(self):
        start = self.install.start_folder
        self.assertEqual(sorted(path.name for path in start.iterdir()), ["config.xml", "lib"])
        self.assertEqual([path.name for path in (start / "lib").iterdir()], ["keep.jar"])

    def wait_for_box(self, run):
        """A window of the run that is neither the splash nor a dialog."""
        def box():
            for window in self.x.find_windows():
                geometry = self.x.geometry(window)
                if (self.x.window_pid(window) == run.pid and geometry
                        and tuple(geometry[2:]) not in (SPLASH_SIZE, DIALOG_SIZE)):
                    return window
            if not run.running():
                self.fail(f"the launcher ended with status {run.process.returncode} without a box; "
                          f"stderr {run.stderr()!r}")
            return None

        return wait_until(box, what="the message box")


class InstallFolderTest(LauncherTestCase):
    # Latin-1 bytes, as a folder made on another system may be named.
    folder_name = b"Ondaro caf\xe9"

    def test_a_folder_whose_name_is_not_utf8_works_and_loses_no_file(self):
        self.fill_start_folder()
        stale = os.fsdecode(b"stale\xe9.jar")
        self.install.write("lib/" + stale, b"obsolete")
        self.serve_release([("a.jar", LIBRARY)])
        run = self.install.start(self.x)
        record = wait_until(lambda: self.install.read("client-run.txt"), what="the client's record")
        self.assertEqual(run.wait(), 0)

        self.assertIn(b"\ncwd=" + os.fsencode(self.install.folder) + b"\n", record)
        self.assertEqual(sorted(path.name for path in self.install.path("lib").iterdir()), ["a.jar"])
        self.assertEqual(self.install.read("lib/a.jar"), LIBRARY)
        log = self.install.read("bootstrap.log")
        # The log names the file with its own bytes.
        self.assertIn(b"Info: Deleting obsolete library stale\xe9.jar\r\n", log)
        self.assertNotIn(b"Failed to delete", log)
        self.assert_start_folder_untouched()

    def test_a_program_folder_that_is_gone_ends_after_a_box_touching_nothing(self):
        self.fill_start_folder()
        self.serve_release([("a.jar", LIBRARY)])
        # The program runs from an open file whose folder is removed first:
        # its own path then names a folder that no longer exists, and changing
        # into it fails, for root too.
        vanish = ("import os, shutil, sys; fd = os.open(sys.argv[1], os.O_RDONLY); "
                  "shutil.rmtree(os.path.dirname(sys.argv[1])); os.execve(fd, [sys.argv[1]], os.environ)")
        run = self.install.start(self.x, wrapper=[sys.executable, "-c", vanish])
        box = self.wait_for_box(run)
        self.x.screenshot("program_folder_gone_box")
        self.assertTrue(run.running())
        self.x.key("Return", window=box)
        self.assertEqual(run.wait(), 0)
        self.assertEqual(self.server.requests, [])
        self.assert_start_folder_untouched()



class BackslashFolderTest(LauncherTestCase):
    # On Linux "\" is a letter of a name: the folder "a\b" is not "a/b".
    folder_name = b"a\\b"

    def test_a_backslash_in_the_folders_name_is_part_of_it(self):
        sibling = self.install.folder.parent / "a" / "b"
        (sibling / "lib").mkdir(parents=True)
        (sibling / "lib" / "thesis.odt").write_bytes(b"not a library")
        (sibling / "config.xml").write_bytes(self.install.read("config.xml"))
        self.serve_release([("a.jar", LIBRARY)])
        run = self.install.start(self.x)
        self.assertEqual(run.wait(), 0)

        # The sibling is untouched: nothing deleted, no log, no client there.
        self.assertEqual(sorted(path.name for path in sibling.iterdir()), ["config.xml", "lib"])
        self.assertEqual((sibling / "lib" / "thesis.odt").read_bytes(), b"not a library")
        record = wait_until(lambda: self.install.read("client-run.txt"), what="the client's record")
        self.assertIn(b"\ncwd=" + os.fsencode(self.install.folder) + b"\n", record)
        self.assertEqual(self.install.read("lib/a.jar"), LIBRARY)

class UnexpectedErrorTest(LauncherTestCase):
    def start_throwing(self, call, past_catch):
        preload = os.environ.get("ONDARO_THROWING_PRELOAD")
        if not preload:
            self.skipTest("ONDARO_THROWING_PRELOAD is not set")
        return self.install.start(self.x, env={"LD_PRELOAD": preload, "ONDARO_THROW_AT_CALL": str(call),
                                               "ONDARO_THROW_PAST_CATCH": "1" if past_catch else "0"})

    def assert_ends_with_box_and_status_0(self, past_catch):
        self.serve_release([("a.jar", LIBRARY)])
        # The first request is the main thread's probe, the second the worker's.
        for call, thread in ((1, "main"), (2, "worker")):
            with self.subTest(thread=thread):
                run = self.start_throwing(call, past_catch)
                box = self.wait_for_box(run)
                if thread == "worker":
                    # By window state, as the box shows: a splash still
                    # mapped would cover the box (it stays on top).
                    splash = [window for window in self.x.find_windows(only_visible=False)
                              if self.x.window_pid(window) == run.pid
                              and tuple((self.x.geometry(window) or (0, 0, 0, 0))[2:]) == SPLASH_SIZE]
                    self.assertEqual(len(splash), 1, "the splash window")
                    self.assertEqual(self.x.map_state(splash[0]), "IsUnMapped")
                self.x.screenshot(f"unexpected_error_box_{thread}" + ("_past_catch" if past_catch else ""))
                self.assertTrue(run.running())
                self.x.key("Return", window=box)
                self.assertEqual(run.wait(), 0)
                lines = self.install.log_lines()
                self.assertEqual(lines[-2], "Error: Unexpected error: std::bad_alloc")
                self.assertTrue(lines[-1].startswith("Info: [Logger] Statistics:  "), lines)
                self.assertFalse(self.install.path("lib").exists())

    def test_an_exception_on_either_thread_ends_with_a_box_and_status_0(self):
        self.assert_ends_with_box_and_status_0(past_catch=False)

    def test_an_exception_that_no_catch_can_take_ends_through_the_terminate_handler(self):
        # Thrown inside a noexcept function: only the program's own terminate
        # handler stands between it and an abort (status 134, no log line).
        self.assert_ends_with_box_and_status_0(past_catch=True)


class OutOfMemoryTest(LauncherTestCase):
    # Address-space limits (ulimit -v, in MiB) from just above where the
    # toolkit itself cannot start to where a whole first start fits: the
    # worker thread cannot start, a transfer or the extraction runs short,
    # or all goes well. A box needs a thread to load the fonts, and GLib
    # aborts the process when that thread cannot start.
    LIMITS_MIB = (92, 96, 99, 104, 112)

    def run_limited(self, mib):
        limit = mib * 1024 * 1024
        run = self.install.start(self.x, preexec=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))

        def ended():
            for window in self.x.find_windows():
                geometry = self.x.geometry(window)
                if self.x.window_pid(window) == run.pid and geometry and tuple(geometry[2:]) != SPLASH_SIZE:
                    self.x.key("Return", window=window)
            return not run.running()

        wait_until(ended, what=f"the run under {mib} MiB to end")
        return run.wait()

    def assert_true_log(self, lines):
        """Every run that wrote a log closed it with the statistics line, an
        Error line tells why a run did not start the client, and a started
        client was started."""
        if not lines:
            return
        closing = re.fullmatch(r"Info: \[Logger\] Statistics:  .*Error:(\d+)  .*", lines[-1])
        self.assertIsNotNone(closing, lines)
        errors = sum(line.startswith("Error: ") for line in lines)
        self.assertEqual(int(closing.group(1)), errors, lines)
        started = "Info: JVM process has been started sucessfully" in lines
        self.assertTrue(started or errors > 0, lines)
        if started:
            self.assertIsNotNone(self.install.read("client-run.txt"))

    def test_runs_short_of_memory_end_cleanly_and_the_next_run_repairs(self):
        library = bytes(range(256)) * (3 * 4096)
        self.serve_release([("a.jar", LIBRARY), ("big.jar", library)])
        for mib in self.LIMITS_MIB:
            with self.subTest(limit_mib=mib):
                self.assertEqual(self.run_limited(mib), 0)
                self.assert_true_log(self.install.log_lines())

                self.install.path("client-run.txt").unlink(missing_ok=True)
                run = self.install.start(self.x)
                wait_until(lambda: self.install.read("client-run.txt"), what="the repairing run's client")
                self.assertEqual(run.wait(), 0)
                lines = self.install.log_lines()
                self.assertEqual(lines[-2], "Info: JVM process has been started sucessfully")
                self.assertEqual(self.install.read("lib/a.jar"), LIBRARY)
                self.assertEqual(self.install.read("lib/big.jar"), library)
                self.assertTrue(self.install.path("jre/runtime-1/bin/java").is_file())
                # The next limit starts from a first start again.
                shutil.rmtree(self.install.path("lib"))
                shutil.rmtree(self.install.path("jre"))


class OpenFileLimitTest(LauncherTestCase):
    # GTK aborted (SIGABRT) loading a box's icon at these limits on open
    # files (ulimit -n sets the soft and the hard limit).
    LIMITS = (8, 12)

    def test_too_few_open_files_end_with_a_message_and_a_low_soft_limit_is_raised(self):
        self.serve_release([("a.jar", LIBRARY)])
        for limit in self.LIMITS:
            with self.subTest(limit=limit):
                run = self.install.start(
                    self.x, preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
                self.assertEqual(run.wait(), 0)
                self.assertEqual(run.stderr().decode(), (
                    f"ondaro-launcher: only {limit} files may be open at once (ulimit -n), and the launcher "
                    "needs 64. Raise the limit and start it again.\n"))
                self.assertIsNone(self.install.read("bootstrap.log"))
                self.assertEqual(self.server.requests, [])

        # A soft limit as low, under a hard limit that allows more, is raised.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        run = self.install.start(self.x, preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (8, hard)))
        wait_until(lambda: self.install.read("client-run.txt"), what="the client")
        self.assertEqual(run.wait(), 0)
        self.assertEqual(self.install.log_lines()[-2], "Info: JVM process has been started sucessfully")
        self.assertEqual(self.install.read("lib/a.jar"), LIBRARY)


class MessageBoxTest(LauncherTestCase):
    def test_a_box_with_a_very_long_word_fits_the_screen(self):
        # 300 characters without a blank: too long for a file name, so its
        # download fails and the box names it.
        name = "l" * 296 + ".jar"
        self.serve_release([(name, LIBRARY)])
        for width, height in ((1024, 768), (480, 360)):
            with self.subTest(screen=f"{width}x{height}"):
                with XServer(screen=f"{width}x{height}x24") as x:
                    run = self.install.start(x)
                    self.x, default = x, self.x
                    try:
                        box = self.wait_for_box(run)
                    finally:
                        self.x = default
                    x.screenshot(f"long_text_box_{width}x{height}")
                    left, top, box_width, box_height = x.geometry(box)
                    self.assertGreaterEqual(left, 0)
                    self.assertGreaterEqual(top, 0)
                    self.assertLessEqual(left + box_width, width)
                    self.assertLessEqual(top + box_height, height)
                    # The OK button sits at the box's lower right corner: a
                    # click there closes the box.
                    x.click(box, box_width - 30, box_height - 22)
                    self.assertEqual(run.wait(), 0)


if __name__ == "__main__":
    unittest.main()
