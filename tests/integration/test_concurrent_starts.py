"""Three launchers started at once in one folder, round after round: first
installs and updates. Only one launcher works on a folder at a time (the
folder's lock); the others wait with their splash window up, then find
everything current, and the client starts once.

The first update of each install finds a named pipe at the lock file's
name, which each launcher once opened as its lock (all of them started the
client); the next ones (in longer runs) a dangling link, which every
launcher once passed over, and a second name of a file outside the folder,
which the client count once overwrote. Each is replaced by a lock file, and
the lock holds as ever.

ONDARO_CONCURRENT_ROUNDS sets the number of rounds: 2 by default (a first
install and an update, about 23 s, as CI runs it); 20 for the full check."""

import io
import os
import re
import shutil
import stat
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

from harness import (Installation, UpdateServer, runtime_zip, started_display, statistics_line, version_document,
                     wait_until)

LAUNCHERS = 3
ROUNDS = int(os.environ.get("ONDARO_CONCURRENT_ROUNDS", "2"))
# A fresh install folder every this many rounds; the rounds between update it.
FIRST_INSTALL_EVERY = 5
# The first run unpacks; each waiting one takes the installed-runtime path (5 s).
RUN_TIMEOUT = 60
CLIENTS = "clients.txt"
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d \S* (Emergency|Alert|Critical|Error|Warning|"
                      r"Notice|Info|Debug): ")

# Stands in for the runtime's java: appends one line per start, with the
# number of descriptors it holds on the folder's lock file (none, or every
# later launcher would wait for the client).
COUNTING_JAVA = b"""#!/bin/sh
held=$(ls -l /proc/$$/fd 2>/dev/null | grep -c bootstrap.lock)
echo "started lock-descriptors=$held" >>clients.txt
"""


def release(round_number):
    """The version, its libraries {name: bytes} and its runtime (name, archive) for a round."""
    libraries = {
        "common.jar": b"common library, the same in every release " * 50,
        "changing.jar": (b"changing library of round %d " % round_number) * (40 + round_number),
        f"added-{round_number}.jar": b"only in round %d " % round_number * 30,
    }
    runtime = f"rt-{round_number}"
    return f"1.{round_number}", libraries, (runtime + ".zip", runtime_zip(top=runtime, java=COUNTING_JAVA))


def zip_files(archive):
    """{stored name: content} of the archive's files."""
    with zipfile.ZipFile(io.BytesIO(archive)) as opened:
        return {name: opened.read(name) for name in opened.namelist() if not name.endswith("/")}


def folder_files(root):
    return {path.relative_to(root).as_posix(): path.read_bytes() for path in Path(root).rglob("*") if path.is_file()}


class ConcurrentStartsTest(unittest.TestCase):
    def setUp(self):
        self.x = started_display(self.addCleanup)
        self.server = UpdateServer()
        self.server.start()
        self.addCleanup(self.server.stop)
        self.install = None
        self.outside = Path(tempfile.mkdtemp(prefix="ondaro-outside-"))
        self.addCleanup(shutil.rmtree, self.outside, ignore_errors=True)
        (self.outside / "thesis.odt").write_bytes(b"not the lock file")

    def new_install(self):
        if self.install:
            self.install.cleanup()
        self.install = Installation()
        self.addCleanup(self.install.cleanup)
        self.install.write_config("127.0.0.1", self.server.port)

    def serve(self, round_number):
        version, libraries, (runtime, archive) = release(round_number)
        self.server.route("/update/version", version)
        self.server.route("/update/getfile?version=" + version, version_document(
            [(name, len(content)) for name, content in libraries.items()], [("win64", runtime)]))
        for name, content in libraries.items():
            self.server.route("/update/getfile?name=/lib/" + name, content)
        self.server.route("/update/getfile?jre=" + runtime, archive)
        return libraries, runtime, archive

    def start_together(self, screenshot):
        """Starts the launchers and holds the lock holder's first request until
        every other one waits with its splash window up, so that they all
        overlap however the machine schedules them."""
        probes = self.server.requests.count("/update/version")
        self.server.hold("/update/version")
        runs = [self.install.start(self.x) for _ in range(LAUNCHERS)]

        def waiting_splashes():
            pids = {self.x.window_pid(window) for window in self.x.find_windows()}
            return len(pids & {run.pid for run in runs}) == LAUNCHERS - 1

        try:
            wait_until(lambda: self.server.requests.count("/update/version") > probes, what="the first probe")
            wait_until(waiting_splashes, what="the waiting launchers' splash windows")
            if screenshot:
                self.x.screenshot("concurrent-starts-waiting")
            # The waiting launchers have not touched the log: it holds the
            # lock holder's first lines alone.
            self.assertEqual(self.install.log_lines(), [
                "Info: Launcher version: 1.0.1", "Info: Server address: 127.0.0.1",
                f"Info: Server port: {self.server.port}", "Info: Logger level: info"])
        finally:
            self.server.release()
        return runs

    def check_round(self, statuses, libraries, runtime, archive):
        folder = self.install.folder
        self.assertEqual(statuses, [0] * LAUNCHERS)
        self.assertEqual(folder_files(folder / "lib"), libraries)
        top = runtime[:-len(".zip")]
        self.assertEqual(folder_files(folder / "jre" / top), {name[len(top) + 1:]: content
                                                            for name, content in zip_files(archive).items()})
        self.assertTrue(os.access(folder / "jre" / top / "bin" / "java", os.X_OK))
        # Earlier rounds' runtimes stay; no staging folder and no archive is left.
        for entry in (folder / "jre").iterdir():
            self.assertTrue(entry.is_dir() and re.fullmatch(r"rt-\d+", entry.name), entry.name)
        # The client records itself as it starts; give a second one time to show.
        wait_until(lambda: self.install.read(CLIENTS), 10, "the client's record")
        time.sleep(0.3)
        clients = self.install.read(CLIENTS).decode().splitlines()
        self.install.path(CLIENTS).unlink()
        self.assertEqual(clients, ["started lock-descriptors=0"])
        self.assertTrue(stat.S_ISREG(os.lstat(folder / "bootstrap.lock").st_mode))
        # The log is the last run's, whole: every line well-formed, from its
        # first line to its statistics.
        raw = self.install.read("bootstrap.log").decode("latin-1")
        self.assertTrue(raw.endswith("\r\n"))
        raw_lines = raw.split("\r\n")[:-1]
        for line in raw_lines:
            self.assertRegex(line, LOG_LINE)
        lines = self.install.log_lines()
        self.assertEqual(lines[0], "Info: Launcher version: 1.0.1")
        self.assertEqual(sum(line.startswith("Info: Launcher version: ") for line in lines), 1)
        # An info-level log leaves out the Debug lines that the statistics count.
        debug = re.search(r"  Debug:(\d+)$", lines[-1])
        self.assertIsNotNone(debug, lines[-1])
        self.assertEqual(lines[-1], statistics_line(lines[:-1], debug=int(debug.group(1))))

    def plant_at_lock_file(self, step):
        """Puts something else at the lock file's name for some updates."""
        lock_file = self.install.path("bootstrap.lock")
        planters = {1: os.mkfifo,
                    2: lambda path: path.symlink_to(self.outside / "made-through-the-link"),
                    3: lambda path: os.link(self.outside / "thesis.odt", path)}
        if step in planters:
            lock_file.unlink()
            planters[step](lock_file)

    def test_three_launchers_at_once_install_and_update_one_folder(self):
        started = time.monotonic()
        for round_number in range(ROUNDS):
            with self.subTest(round=round_number):
                if round_number % FIRST_INSTALL_EVERY == 0:
                    self.new_install()
                self.plant_at_lock_file(round_number % FIRST_INSTALL_EVERY)
                libraries, runtime, archive = self.serve(round_number)
                runs = self.start_together(screenshot=round_number == 0)
                statuses = [run.wait(RUN_TIMEOUT) for run in runs]
                self.check_round(statuses, libraries, runtime, archive)
        self.assertEqual(sorted(path.name for path in self.outside.iterdir()), ["thesis.odt"])
        self.assertEqual((self.outside / "thesis.odt").read_bytes(), b"not the lock file")
        print(f"\n{ROUNDS} rounds of {LAUNCHERS} launchers took {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    unittest.main()
