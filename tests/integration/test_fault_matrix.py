"""The fault matrix: the real program under a private X server against an
update server on 127.0.0.1 that fails in the ways real ones do, on a disk
that fills up, with hostile documents and archives, and killed at random
moments. Every row checks that the launcher ends with status 0, what it
logged, what it left on disk, and that the next normal run repairs
everything and starts the client."""

import ctypes
import hashlib
import os
import random
import re
import resource
import signal
import stat
import subprocess
import sys
import time
import unittest
from pathlib import Path

from harness import (PROGRAM_NAME, banner, one_line, read_client_record, runtime_zip, statistics_line,
                     version_document)
from test_update import (DOCUMENT_REQUESTS, LIBRARY_A, LIBRARY_B, RUNTIME, RUNTIME_TARGET, UpdateTestCase, VERSION,
                         closing_line, expected_words, library_target, start_lines)

# A runtime with some weight: a large file and many small ones, so that its
# download and extraction take a noticeable share of a first install.
RANDOM = random.Random(20240305)
BIG_LIBRARY = RANDOM.randbytes(1024 * 1024)
RUNTIME_EXTRA = [("runtime-1/lib/", 0o040755, b""),
                 ("runtime-1/lib/modules", 0o100644, RANDOM.randbytes(2 * 1024 * 1024))]
RUNTIME_EXTRA += [(f"runtime-1/legal/notice-{i:03}.txt", 0o100644, RANDOM.randbytes(2048)) for i in range(300)]
RUNTIME_ZIP = runtime_zip("runtime-1", extra=RUNTIME_EXTRA)
LIBRARIES = [("a.jar", LIBRARY_A), ("b.jar", LIBRARY_B), ("big.jar", BIG_LIBRARY)]
ERROR_PAGE = b"<html><head><title>500 Internal Server Error</title></head><body>Server error</body></html>"

# A first install of the release above, and the document's two Debug lines
# plus one per download, as the statistics line counts them.
DOWNLOADS = len(LIBRARIES)
# Upper bound for one run that is not stuck; a stuck run fails with its own message.
RUN_TIMEOUT = 60
JRE_LINES = ["Info: Requested JRE: " + RUNTIME, "Info: Downloading JRE ...",
             "Info: Extracting arhive file " + RUNTIME + "...", "Info: Deleting JRE archive file " + RUNTIME + "..."]
FAILED_START = "Error: Failed to start JVM process"


def awaiting_mend(what):
    """A row that shows a fault whose mend has not landed yet."""
    return unittest.skip("waits for the mend of " + what)


def archive_tree(archive_bytes, top="runtime-1"):
    """What unpacking the archive must leave under jre/: path -> digest, or
    "dir" for a folder."""
    import io
    import zipfile
    tree = {}
    with zipfile.ZipFile(io.BytesIO(archive_bytes)) as archive:
        for info in archive.infolist():
            path = info.filename.rstrip("/")
            parts = path.split("/")
            for depth in range(1, len(parts)):
                tree["/".join(parts[:depth])] = "dir"
            tree[path] = "dir" if info.is_dir() else hashlib.sha256(archive.read(info)).hexdigest()
    return {path: value for path, value in tree.items() if path == top or path.startswith(top + "/")}


RUNTIME_TREE = archive_tree(RUNTIME_ZIP)


def library_lines(names, current=()):
    return [f"Info: Library {name} already exists. Skipping downloading file." if name in current
            else f"Info: Downloading library {name}" for name in names]


class MatrixTestCase(UpdateTestCase):
    """A release of three libraries and a runtime, and the checks every row
    shares."""

    libraries = LIBRARIES
    runtime = RUNTIME_ZIP
    runtime_tree = RUNTIME_TREE

    def setUp(self):
        super().setUp()
        self.port = self.server.port
        self.serve_release()

    def serve_release(self):
        self.serve_document([(name, len(content)) for name, content in self.libraries])
        for name, content in self.libraries:
            self.serve_library(name, content)
        self.server.route(RUNTIME_TARGET, self.runtime)

    def run_to_end(self, **start):
        """A run that must end by itself (no box), with status 0."""
        run = self.install.start(self.x, **start)
        self.assertEqual(run.wait(RUN_TIMEOUT), 0, f"stderr {run.stderr()!r}")
        return run

    def run_with_box(self, shot):
        """A run that must end in a message box, shot and then closed."""
        run = self.start()
        box = self.wait_for_box(run)
        self.x.screenshot(shot)
        self.close_box(run, box)

    def jre_tree(self):
        tree = {}
        root = self.install.path("jre")
        for folder, dirs, files in os.walk(root):
            for name in dirs + files:
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, root)
                self.assertFalse(os.path.islink(path), f"a link was created: jre/{relative}")
                tree[relative] = "dir" if name in dirs else hashlib.sha256(Path(path).read_bytes()).hexdigest()
        return tree

    def assert_installed(self):
        """lib/ holds exactly the listed libraries, jre/ exactly the runtime."""
        self.assertEqual(self.lib_names(), sorted(name for name, _ in self.libraries))
        for name, content in self.libraries:
            self.assertTrue(self.install.read("lib/" + name) == content, f"lib/{name} differs from the release")
        self.assertEqual(self.jre_tree(), self.runtime_tree)
        self.assertTrue(os.access(self.install.path("jre/runtime-1/bin/java"), os.X_OK))

    def assert_client_started(self):
        self.assertEqual(read_client_record(self.install)["args"], expected_words(self.port))
        lines = self.install.log_lines()
        self.assertEqual(lines[-3:-1], ["Info: " + " ".join(expected_words(self.port)),
                                        "Info: JVM process has been started sucessfully"])

    def repair(self):
        """The next normal run: it ends by itself, logs no error, starts the
        client, and leaves every file of the release in place."""
        client_record = self.install.path("client-run.txt")
        if client_record.exists():
            client_record.unlink()
        self.run_to_end()
        lines = self.install.log_lines()
        self.assertEqual([line for line in lines if line.startswith("Error")], [])
        self.assert_client_started()
        self.assert_installed()

    def first_install_lines(self, current=()):
        names = [name for name, _ in self.libraries]
        return (start_lines(self.port) + banner("LIBRARIES UPDATES") + library_lines(names, current)
                + banner("JRE UPDATE") + JRE_LINES + banner("STARTING APPLICATION")
                + ["Info: " + " ".join(expected_words(self.port))])


class ServerFaultTest(MatrixTestCase):
    def test_an_error_page_as_the_version_text_stays_one_record_per_line(self):
        page = ("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
                "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>proxy</center>\r\n</body>\r\n</html>\r\n"
                "<!-- \x1b[0m\t-->")
        self.server.route("/update/version", page)

        self.run_with_box("matrix_html_version_box")

        content = self.install.read("bootstrap.log").decode("latin-1")
        for line in content.split("\r\n")[:-1]:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d \S* [A-Z][a-z]+: ")
        expected = start_lines(self.port)[:5] + [
            "Info: Version: " + one_line(page),
            "Info: Getting version XML content...",
            "Error: Failed to get version XML content. Maybe server is not running?"]
        self.assertEqual(self.install.log_lines(), expected + [statistics_line(expected)])
        self.assertEqual(self.install.summary["reason"], expected[-1][len("Error: "):])
        # The version stays one word of the summary.
        self.assertEqual(self.install.summary["version"],
                         "".join(c if 33 <= ord(c) <= 126 else "_" for c in page[:64]))

    def test_server_stops_in_the_middle_of_a_library(self):
        # The other jars come over parallel connections: the stop waits for
        # them, so that big.jar's cut is the run's one failure whichever
        # transfer reaches the server first.
        cut = len(BIG_LIBRARY) // 3
        self.server.cut(library_target("big.jar"), cut, stop=True,
                        once_answered=[library_target("a.jar"), library_target("b.jar")])

        self.run_with_box("matrix_library_cut_box")

        lines = self.install.log_lines()
        expected = (start_lines(self.port) + banner("LIBRARIES UPDATES") + library_lines(["a.jar", "b.jar", "big.jar"])
                    + [f"Error: Failed to download library big.jar. Invalid file size, expecting {len(BIG_LIBRARY)} "
                       f"but got {cut} bytes.", "Error: The server answered 200 OK."])
        self.assertEqual(lines, expected + [closing_line(expected, DOWNLOADS)])
        # The cut file is deleted: nothing wrong stays in lib/.
        self.assertIsNone(self.install.read("lib/big.jar"))
        self.assertFalse(self.install.path("jre").exists())

        self.server.start()
        self.server.route(library_target("big.jar"), BIG_LIBRARY)
        self.repair()

    def test_server_stops_in_the_middle_of_the_runtime_archive(self):
        self.server.cut(RUNTIME_TARGET, len(RUNTIME_ZIP) // 2, stop=True)

        self.run_to_end()

        expected = self.first_install_lines() + [FAILED_START]
        self.assertEqual(self.install.log_lines(), expected + [closing_line(expected, DOWNLOADS)])
        # Nothing is unpacked; the bytes that came are kept for the next run
        # to resume (this server sends no validator, so it starts again).
        self.assertEqual(os.listdir(self.install.path("jre")), [".runtime-1.zip.partial"])
        kept = self.install.path("jre/.runtime-1.zip.partial").read_bytes()
        self.assertEqual(kept, RUNTIME_ZIP[:len(kept)])
        self.assertIsNone(self.install.read("client-run.txt"))

        self.server.start()
        self.server.route(RUNTIME_TARGET, RUNTIME_ZIP)
        self.repair()

    def test_a_library_answered_with_an_error_page(self):
        self.server.route(library_target("b.jar"), ERROR_PAGE, status=500)

        self.run_with_box("matrix_library_error_page_box")

        lines = self.install.log_lines()
        expected = (start_lines(self.port) + banner("LIBRARIES UPDATES") + library_lines(["a.jar", "b.jar"])
                    + [f"Error: Failed to download library b.jar. Invalid file size, expecting {len(LIBRARY_B)} "
                       f"but got {len(ERROR_PAGE)} bytes.", "Error: The server answered 500 Internal Server Error."])
        self.assertEqual(lines, expected + [closing_line(expected, 2)])
        self.assertIsNone(self.install.read("lib/b.jar"))
        self.assertEqual(self.lib_names(), ["a.jar"])

        self.server.route(library_target("b.jar"), LIBRARY_B)
        self.repair()

    def test_the_document_answered_with_a_truncated_body(self):
        document = version_document([(name, len(content)) for name, content in self.libraries], [("win64", RUNTIME)])
        cut = len(document) // 2
        target = "/update/getfile?version=" + VERSION
        self.server.cut(target, cut)

        self.run_to_end()

        expected = start_lines(self.port)[:-1] + [
            "Error: Failed to parse version XML content or the server does not returned a XML document.",
            f"Error: Check manually what server returns: http://127.0.0.1:{self.port}{target}",
            "Error: Response from server:",
            "Error: " + one_line(document[:cut].decode()),
            "Error: Failed to start ondaro client due to missing version xml document."]
        self.assertEqual(self.install.log_lines(), expected + [closing_line(expected, 0)])
        self.assertEqual(self.install.names(), ["bootstrap.lock", "bootstrap.log", "config.xml", PROGRAM_NAME])

        self.serve_release()
        self.repair()


# --- A disk that fills up -----------------------------------------------------

_CLONE_NEWNS = 0x00020000
_MS_REC = 0x4000
_MS_PRIVATE = 1 << 18


def private_mount_namespace():
    """Moves this process into a mount namespace of its own, where a tmpfs
    mounted for a test is seen by this process and its children only and
    goes away with them. unshare refuses a process with more than one
    thread, so this runs before the test starts any. False where mounting is
    not permitted."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNS) != 0:
        return False
    return libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None) == 0


class SmallVolume:
    """A folder of the install that holds at most size bytes: a tmpfs of
    that size where mounting is permitted, otherwise a file-size limit on
    the launcher (each file at most size bytes)."""

    def __init__(self, folder, size, mounts):
        self.folder = folder
        self.mounted = False
        self.limit = size
        folder.mkdir(parents=True, exist_ok=True)
        if mounts:
            self.mounted = self._mount(f"size={size}")

    def _mount(self, options, remount=False):
        args = ["mount", "-t", "tmpfs", "-o", ("remount," if remount else "") + options, "tmpfs", str(self.folder)]
        return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=30).returncode == 0

    def preexec(self):
        """For the launcher's start: the file-size limit, unless mounted."""
        if self.mounted:
            return None
        limit = self.limit

        def apply():
            # Ignored, a write beyond the limit fails with EFBIG instead of ending the process.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        return apply

    def grow(self, size):
        """Room for a normal run; the content stays."""
        if self.mounted:
            self.assert_ok(self._mount(f"size={size}", remount=True), "remount")
        self.limit = None

    def assert_ok(self, ok, what):
        if not ok:
            raise AssertionError(f"{what} of the tmpfs at {self.folder} failed")

    def release(self):
        if self.mounted:
            subprocess.run(["umount", "-l", str(self.folder)], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=30)
            self.mounted = False


class DiskFullTest(MatrixTestCase):
    VOLUME = 256 * 1024
    ROOMY = 64 * 1024 * 1024

    def setUp(self):
        self.mounts = private_mount_namespace()
        super().setUp()
        if not self.mounts:
            sys.stderr.write("matrix: no tmpfs here; a file-size limit stands in for a full disk\n")

    def small_volume(self, name, size):
        volume = SmallVolume(self.install.path(name), size, self.mounts)
        self.addCleanup(volume.release)
        return volume

    def test_the_disk_fills_during_a_library_download(self):
        volume = self.small_volume("lib", self.VOLUME)

        run = self.install.start(self.x, preexec=volume.preexec())
        box = self.wait_for_box(run)
        self.x.screenshot("matrix_disk_full_library_box")
        self.close_box(run, box)

        lines = self.install.log_lines()
        # A full volume is named behind the size's line; a file-size limit
        # (the stand-in) is no full volume, and the answer's status follows.
        volume_line = (f"Error: The volume that holds {os.path.realpath(self.install.path('lib'))} is full: the "
                       "download could not be written. Free space on it and start again.")
        cause = [volume_line] if self.mounts else ["Error: The server answered 200 OK."]
        size_line = lines[-3]
        self.assertEqual(lines[-2:-1], cause)
        error = re.fullmatch(r"Error: Failed to download library (\S+)\. Invalid file size, expecting (\d+) but got "
                             r"(\d+) bytes\.", size_line)
        self.assertIsNotNone(error, size_line)
        # The files come at once: big.jar fills the volume, and the first file
        # in document order that found no room takes the size ending.
        names = [name for name, _ in LIBRARIES]
        failed, expected_size, got = error.group(1), int(error.group(2)), int(error.group(3))
        self.assertIn(failed, names)
        self.assertEqual(expected_size, len(dict(LIBRARIES)[failed]))
        self.assertTrue(0 <= got < expected_size)
        # What fitted of it was deleted with the failed check, and so was
        # everything fetched after it.
        before = names[:names.index(failed)]
        self.assertEqual(sorted(os.listdir(self.install.path("lib"))), sorted(before))
        expected = (start_lines(self.port) + banner("LIBRARIES UPDATES") + library_lines(before + [failed])
                    + [size_line] + cause)
        self.assertEqual(lines, expected + [closing_line(expected, len(before) + 1)])
        self.assertEqual(self.install.summary["outcome"], "ended")
        self.assertEqual(self.install.summary["reason"], cause[0][len("Error: "):])

        volume.grow(self.ROOMY)
        self.repair()

    def test_the_disk_fills_during_the_runtime_extraction(self):
        # The archive fits; what it unpacks to does not.
        self.assertLess(len(RUNTIME_ZIP), 4 * 1024 * 1024)
        volume = self.small_volume("jre", len(RUNTIME_ZIP) + 512 * 1024)

        self.run_to_end(preexec=volume.preexec())

        lines = self.install.log_lines()
        errors = [line for line in lines if line.startswith("Error: ")]
        self.assertEqual(len(errors), 2, lines)
        self.assertIn(RUNTIME, errors[0])
        self.assertEqual(errors[1], FAILED_START)
        expected = self.first_install_lines() + [FAILED_START]
        self.assertEqual([line for line in lines if line != errors[0]], expected + [lines[-1]])
        self.assertEqual(lines[-1], closing_line(lines[:-1], DOWNLOADS))
        self.assertEqual(os.listdir(self.install.path("jre")), [])
        self.assertIsNone(self.install.read("client-run.txt"))

        volume.grow(self.ROOMY)
        self.repair()


# --- What a previous run or a user left in the install folder ----------------

def without_file_privileges():
    """As root, a wrapper that drops the capabilities that override file
    permissions, so read-only files stop the launcher as they stop a user's
    run; nothing otherwise."""
    if os.geteuid() != 0:
        return ()
    return ("setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--inh-caps=-all", "--")


class LeftoverTest(MatrixTestCase):
    def test_read_only_jars_are_replaced_or_deleted(self):
        for name, content in (("old.jar", b"an obsolete library"), ("b.jar", b"a stale b.jar")):
            self.install.write("lib/" + name, content).chmod(0o444)

        self.run_to_end(wrapper=without_file_privileges())

        expected = self.first_install_lines()
        expected.insert(expected.index("Info: Downloading library big.jar") + 1, "Info: Deleting obsolete library old.jar")
        expected.append("Info: JVM process has been started sucessfully")
        self.assertEqual(self.install.log_lines(), expected + [closing_line(expected, DOWNLOADS)])
        self.assert_installed()
        self.assert_client_started()

        self.repair()

    def test_lib_or_jre_as_a_plain_file_is_replaced_by_the_folder(self):
        for name in ("lib", "jre"):
            with self.subTest(plain_file=name):
                self.install.write(name, b"not a folder").chmod(0o444)

                self.run_to_end()

                lines = self.install.log_lines()
                self.assertEqual([line for line in lines if line.startswith("Error")], [])
                self.assert_installed()
                self.assert_client_started()
                self.repair()
                for folder in ("lib", "jre"):
                    subprocess.run(["rm", "-rf", str(self.install.path(folder))], check=True, timeout=30)


# --- Hostile documents and archives ------------------------------------------

class HostileInputTest(MatrixTestCase):
    def test_a_document_listing_10000_libraries(self):
        self.libraries = [(f"lib{i:05}.jar", b"%05d" % i * 4) for i in range(10000)]
        self.serve_release()
        for i in range(50):
            self.install.write(f"lib/obsolete{i:02}.jar", b"obsolete")

        self.run_to_end()

        lines = self.install.log_lines()
        self.assertEqual(sum(line.startswith("Info: Downloading library ") for line in lines), 10000)
        self.assertEqual(sum(line.startswith("Info: Deleting obsolete library ") for line in lines), 50)
        self.assertEqual([line for line in lines if line.startswith("Error")], [])
        self.assert_installed()
        self.assert_client_started()

        self.repair()
        lines = self.install.log_lines()
        self.assertEqual(sum(line.endswith(" already exists. Skipping downloading file.") for line in lines), 10000)

    def test_a_50_mb_document(self):
        document = version_document([(name, len(content)) for name, content in self.libraries], [("win64", RUNTIME)])
        padding = b"<!-- " + b"padding " * (50 * 1024 * 1024 // 8) + b"-->"
        huge = document.replace(b"<version>", b"<version>" + padding, 1)
        self.assertGreater(len(huge), 50 * 1024 * 1024)
        self.server.route("/update/getfile?version=" + VERSION, huge)

        # A text answer over 16 MiB fails like a transfer that brought nothing.
        self.run_with_box("matrix_50_mb_document_box")

        expected = start_lines(self.port)[:-1] + ["Error: Failed to get version XML content. Maybe server is not running?"]
        self.assertEqual(self.install.log_lines(), expected + [statistics_line(expected)])
        self.assertEqual(self.install.names(), ["bootstrap.lock", "bootstrap.log", "config.xml", PROGRAM_NAME])

        self.serve_release()
        self.repair()

    def test_a_document_nested_10000_levels_deep(self):
        document = version_document([(name, len(content)) for name, content in self.libraries], [("win64", RUNTIME)])
        nested = b"<n>" * 10000 + b"</n>" * 10000
        deep = document.replace(b"</version>", nested + b"</version>", 1)
        target = "/update/getfile?version=" + VERSION
        self.server.route(target, deep)

        self.run_to_end()

        expected = start_lines(self.port)[:-1] + [
            "Error: Failed to parse version XML content or the server does not returned a XML document.",
            f"Error: Check manually what server returns: http://127.0.0.1:{self.port}{target}",
            "Error: Response from server:",
            "Error: " + one_line(deep.decode()),
            "Error: Failed to start ondaro client due to missing version xml document."]
        self.assertEqual(self.install.log_lines(), expected + [closing_line(expected, 0)])
        self.assertEqual(self.install.names(), ["bootstrap.lock", "bootstrap.log", "config.xml", PROGRAM_NAME])

        self.serve_release()
        self.repair()

    def test_a_runtime_archive_with_unsafe_entries_and_links(self):
        outside = self.outside
        hostile = [
            ("../escaped-parent.txt", 0o100644, b"parent"),
            ("runtime-1/../../escaped-up.txt", 0o100644, b"up"),
            ("..\\escaped-backslash.txt", 0o100644, b"backslash"),
            (f"{outside}/escaped-absolute.txt", 0o100644, b"absolute"),
            ("\\escaped-root.txt", 0o100644, b"root"),
            ("C:\\escaped-drive.txt", 0o100644, b"drive"),
            ("runtime-1/conf", 0o120777, str(outside).encode()),
            ("runtime-1/conf/through-link.txt", 0o100644, b"through the link"),
            ("runtime-1/passwd", 0o120777, b"/etc/passwd"),
        ]
        self.runtime = runtime_zip("runtime-1", extra=hostile)
        self.server.route(RUNTIME_TARGET, self.runtime)
        # Only the plain entries inside the runtime's folder are unpacked; the
        # file behind the skipped link lands in a real folder.
        self.runtime_tree = archive_tree(runtime_zip("runtime-1", extra=[
            ("runtime-1/conf/", 0o040755, b""), ("runtime-1/conf/through-link.txt", 0o100644, b"through the link")]))
        beside = sorted(os.listdir(outside))

        self.run_to_end()

        self.assertEqual(sorted(os.listdir(outside)), beside)
        self.assertEqual(os.listdir("/"), [name for name in os.listdir("/") if not name.startswith("escaped")])
        expected = self.first_install_lines() + ["Info: JVM process has been started sucessfully"]
        self.assertEqual(self.install.log_lines(), expected + [closing_line(expected, DOWNLOADS)])
        self.assertEqual(sorted(os.listdir(self.install.path("jre"))), ["runtime-1"])
        self.assert_installed()
        self.assert_client_started()
        self.assertEqual(self.install.names(), ["bootstrap.lock", "bootstrap.log", "client-run.txt", "config.xml", "jre", "lib",
                                                PROGRAM_NAME])

        self.repair()


# --- Killed at random moments --------------------------------------------------

KILL_SEED = int(os.environ.get("ONDARO_KILL_SEED", "4711"))


class RandomKillTest(MatrixTestCase):
    """Kills the launcher (SIGKILL) at random moments of a first install;
    after each kill a normal run must start the client with every file in
    place. The moments are drawn from a seeded generator: a failure names the
    seed, and ONDARO_KILL_SEED reproduces a run."""

    KILLS = 6

    def forget_install(self):
        for name in ("lib", "jre", "bootstrap.log", "client-run.txt"):
            path = self.install.path(name)
            if path.is_dir():
                subprocess.run(["rm", "-rf", str(path)], check=True, timeout=30)
            elif path.exists():
                path.unlink()

    def kill_at_random_moments(self, part):
        seed = KILL_SEED + part
        moments = random.Random(seed)
        # An uninterrupted first install gives the span the kills fall in.
        started = time.monotonic()
        self.run_to_end()
        span = time.monotonic() - started
        self.assert_client_started()
        self.assert_installed()
        phases = []
        for kill in range(self.KILLS):
            self.forget_install()
            moment = moments.uniform(0.0, span)
            run = self.start()
            time.sleep(moment)
            run.process.kill()
            run.wait()
            lines = self.install.log_lines() or ["(no log yet)"]
            phases.append(f"{moment:.2f}s: {lines[-1][:60]}")
            # A client that the killed run started writes its record at once.
            time.sleep(0.3)
            try:
                self.repair()
            except AssertionError as failure:
                raise AssertionError(f"seed {seed}, kill {kill} at {moment:.3f} s of {span:.3f} s, after "
                                     f"{lines[-1]!r}: {failure}") from failure
        sys.stderr.write(f"matrix: seed {seed}, kills at\n  " + "\n  ".join(phases) + "\n")

    def test_random_kills_during_a_first_install_part_1(self):
        self.kill_at_random_moments(1)

    def test_random_kills_during_a_first_install_part_2(self):
        self.kill_at_random_moments(2)

    def test_random_kills_during_a_first_install_part_3(self):
        self.kill_at_random_moments(3)

    def test_random_kills_during_a_first_install_part_4(self):
        self.kill_at_random_moments(4)


if __name__ == "__main__":
    unittest.main()
