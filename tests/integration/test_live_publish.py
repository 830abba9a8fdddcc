"""Publishing under live traffic: desktops run the real program in a loop
against nginx and against the demo server, both serving one served folder,
while release 2 is published, release 1 rolled back to and release 2
published again. Every run installs exactly release 1 or release 2, and
none shows a box or fails."""

import shutil
import tempfile
import time
import unittest
from pathlib import Path

from harness import DemoServer, SOURCE_ROOT, started_display
from releases import Desktop, Loop, Publisher

import sys
sys.path.insert(0, str(SOURCE_ROOT / "tools" / "nginx"))
import ondaro_nginx  # noqa: E402

# Each phase lasts long enough for every loop to finish a few runs in it.
PHASE_SECONDS = 5
DESKTOPS_PER_SERVER = 2


class LivePublishTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="ondaro-live-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.x = started_display(self.addCleanup)
        self.publisher = Publisher(self.folder)
        self.publisher.publish("1.0.0")
        # Nothing in between that keeps copies: the servers' own answers.
        self.nginx = ondaro_nginx.NginxProcess(self.publisher.served, self.folder / "nginx", access_log=False)
        self.nginx.start()
        self.addCleanup(self.nginx.stop)
        self.demo = DemoServer(self.publisher.served)
        self.demo.start()
        self.addCleanup(self.demo.stop)

    def test_every_run_installs_one_whole_release_while_releases_are_published_and_rolled_back(self):
        desktops = [Desktop(self.x, "127.0.0.1", server.port, self.publisher.public_key)
                    for server in (self.nginx, self.demo) for _ in range(DESKTOPS_PER_SERVER)]
        for desktop in desktops:
            self.addCleanup(desktop.cleanup)
        loops = [Loop(desktop).start() for desktop in desktops]
        try:
            for step in (lambda: None, lambda: self.publisher.publish("2.0.0"),
                         lambda: self.publisher.roll_back("1.0.0"), lambda: self.publisher.publish("2.0.0")):
                step()
                time.sleep(PHASE_SECONDS)
        finally:
            for loop in loops:
                loop.stop()
        outcomes = [outcome for loop in loops for outcome in loop.outcomes]
        print(f"{len(outcomes)} runs: " + ", ".join(f"{sum(1 for v, _ in outcomes if v == version)} of {version}"
                                                  for version in ("1.0.0", "2.0.0")), flush=True)
        self.assertEqual([outcome for outcome in outcomes if outcome[0] not in ("1.0.0", "2.0.0")], [])
        self.assertEqual({version for version, _ in outcomes}, {"1.0.0", "2.0.0"})
        # After the last publish, every desktop ends on release 2.
        for desktop in desktops:
            self.assertEqual(desktop.run(fresh_runtime=True), ("2.0.0", ""))


if __name__ == "__main__":
    unittest.main()
