"""Releases published one after another into a served folder, signed with a
key the desktops trust, and desktops that run the real program against
them and report which release each run installed.

A release here is small (two jars, a stand-in runtime); each next one
changes one thing: a jar's size, a jar's bytes but not its size, the runtime.
"""

import shutil
import subprocess
import threading
from pathlib import Path

from harness import (DEFAULT_TIMEOUT, CLIENT_RECORD, HarnessError, Installation, publish, roll_back, runtime_zip,
                     written_config)

# version: {file in the version folder: bytes}
RELEASES = {
    "1.0.0": {"lib/a.jar": b"library a, release 1 " * 40, "lib/b.jar": b"library b, release 1 " * 30,
              "jre/runtime-1.zip": runtime_zip("runtime-1")},
}
RELEASES["2.0.0"] = dict(RELEASES["1.0.0"], **{"lib/a.jar": b"library a, release 2, longer " * 40})
# b.jar's bytes change, its size does not.
RELEASES["3.0.0"] = dict(RELEASES["2.0.0"], **{"lib/b.jar": b"library b, release 3 " * 30})
RELEASES["4.0.0"] = {name: content for name, content in RELEASES["3.0.0"].items() if not name.startswith("jre/")}
RELEASES["4.0.0"]["jre/runtime-2.zip"] = runtime_zip("runtime-2")
assert len(RELEASES["3.0.0"]["lib/b.jar"]) == len(RELEASES["2.0.0"]["lib/b.jar"])

# A run that shows a box waits for a user: it is ended after this long.
RUN_TIMEOUT = 30


class Publisher:
    """A served folder and the key its releases are signed with."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.served = self.folder / "served"
        self.key = self.folder / "release.key"
        subprocess.run(["minisign", "-G", "-W", "-p", str(self.folder / "release.pub"), "-s", str(self.key)],
                       check=True, capture_output=True, timeout=DEFAULT_TIMEOUT)
        self.public_key = (self.folder / "release.pub").read_text().splitlines()[1]

    def publish(self, version):
        folder = self.folder / "release" / version
        if not folder.exists():
            for name, content in RELEASES[version].items():
                (folder / name).parent.mkdir(parents=True, exist_ok=True)
                (folder / name).write_bytes(content)
        publish(folder, self.served, sign=self.key)

    def roll_back(self, version):
        roll_back(version, self.served, sign=self.key)


def installed_release(install, version):
    """version when the install folder holds exactly its files (lib/ and
    its runtime unpacked under jre/), else a text saying what is wrong."""
    files = RELEASES.get(version)
    if files is None:
        return f"no such release: {version!r}"
    lib = install.path("lib")
    held = {path.name: path.read_bytes() for path in lib.iterdir()} if lib.is_dir() else {}
    jars = {name[4:]: content for name, content in files.items() if name.startswith("lib/")}
    runtime = next(name[4:-4] for name in files if name.startswith("jre/"))
    if held != jars:
        stale = sorted(name for name in held if held[name] != jars.get(name))
        return f"lib/ does not hold release {version}: {stale or sorted(set(jars) - set(held))} differ"
    if not install.path(f"jre/{runtime}/bin/java").is_file():
        return f"jre/{runtime} of release {version} is not installed"
    return version


class Desktop:
    """One install folder whose launcher talks to host:port, optionally
    through a forward proxy, and trusts the publisher's key."""

    def __init__(self, xserver, host, port, public_key, proxy=None):
        self.x = xserver
        self.install = Installation()
        lines = written_config(host, port).decode().split("\r\n")
        extra = [f"  <proxy>{proxy}</proxy>"] if proxy else []
        extra += ["  <release-keys>", f"    <key>{public_key}</key>", "  </release-keys>"]
        self.install.write("config.xml", "\r\n".join(lines[:-2] + extra + lines[-2:]).encode())

    def run(self, fresh_runtime=False):
        """One run to its end: (installed version, problem or ""). With
        fresh_runtime the unpacked runtime goes first, so the run fetches it
        (and skips the seconds the installed runtime's bar takes)."""
        self.install.path(CLIENT_RECORD).unlink(missing_ok=True)
        if fresh_runtime:
            shutil.rmtree(self.install.path("jre"), ignore_errors=True)
        run = self.install.start(self.x)
        try:
            status = run.wait(RUN_TIMEOUT)
        except HarnessError as error:  # a box waits for a user
            errors = [line for line in self.install.log_lines() or [] if line.startswith("Error: ")]
            return None, f"{error}: {errors}"
        lines = self.install.log_lines() or []
        errors = [line for line in lines if line.startswith("Error: ")]
        if status != 0 or errors:
            return None, f"status {status}, {errors or lines[-3:]}"
        if not self.install.path(CLIENT_RECORD).exists() and "Info: JVM process has been started sucessfully" \
                not in lines:
            return None, f"no client started: {lines[-3:]}"
        version = next((line[len("Info: Version: "):] for line in lines if line.startswith("Info: Version: ")), "")
        installed = installed_release(self.install, version)
        return (installed, "") if installed == version else (None, installed)

    def cleanup(self):
        self.install.cleanup()


class Loop:
    """A desktop run over and over on a thread of its own until stopped;
    .outcomes holds each run's (version, problem)."""

    def __init__(self, desktop, fresh_runtime=True):
        self.desktop = desktop
        self.fresh_runtime = fresh_runtime
        self.outcomes = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _loop(self):
        while not self._stop.is_set():
            self.outcomes.append(self.desktop.run(self.fresh_runtime))

    def stop(self):
        self._stop.set()
        self._thread.join(RUN_TIMEOUT * 2)
