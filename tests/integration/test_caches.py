"""The real program through the caches a company puts between its desktops
and the update server: Debian's squid as a branch office's forward proxy
(as shipped, and with a disk cache and collapsed misses), nginx proxy_cache
(with and without proxy_cache_lock) and varnish in front of the origin.

The origin is nginx serving a served folder, with a brief lifetime of 2 s
for what changes with a release. One chain of releases per cache: a first
install; a jar changing its size; a jar changing its bytes but not its size;
a new runtime; a rollback. All are signed. Right after each step a desktop
installs the release before or the one after, whole, with no box; once the
brief lifetime has passed, every desktop ends on the new release, and none
keeps a stale file."""

import shutil
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from pathlib import Path

from caches import NginxCache, Squid, Varnish
from harness import DEFAULT_TIMEOUT, SOURCE_ROOT, started_display
from releases import RELEASES, Desktop, Publisher

sys.path.insert(0, str(SOURCE_ROOT / "tools" / "nginx"))
import ondaro_nginx  # noqa: E402

BRIEF_LIFETIME = 2
DESKTOPS = 2


def run_all(desktops):
    """Every desktop's run at once: their outcomes, in order."""
    outcomes = [None] * len(desktops)

    def run(index):
        outcomes[index] = desktops[index].run()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(desktops))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return outcomes


class CacheChain:
    """The chain of releases through one cache; a subclass says which."""

    def make_cache(self, folder, origin_port):
        raise NotImplementedError

    def desktop_address(self):
        """(host port, port, proxy) the desktops' config.xml names."""
        return "127.0.0.1", self.cache.port, None

    def warm(self, version):
        """The release's files asked for by their plain names through the
        cache, as launchers that fetch by name do: the cache then holds them
        when the next release comes."""
        host, port, proxy = self.desktop_address()
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": proxy} if proxy else {}))
        for name in RELEASES[version]:
            target = ("/update/getfile?name=/lib/" if name.startswith("lib/") else "/update/getfile?jre=") + name[4:]
            with opener.open(f"http://{host}:{port}{target}", timeout=DEFAULT_TIMEOUT) as answer:
                answer.read()

    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="ondaro-cache-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.x = started_display(self.addCleanup)
        self.publisher = Publisher(self.folder)
        self.publisher.publish("1.0.0")
        self.origin = ondaro_nginx.NginxProcess(self.publisher.served, self.folder / "origin",
                                                brief_lifetime=BRIEF_LIFETIME)
        self.origin.start()
        self.addCleanup(self.origin.stop)
        self.cache = self.make_cache(self.folder / "cache", self.origin.port)
        self.cache.start()
        self.addCleanup(self.cache.stop)
        host, port, proxy = self.desktop_address()
        self.desktops = [Desktop(self.x, host, port, self.publisher.public_key, proxy) for _ in range(DESKTOPS)]
        for desktop in self.desktops:
            self.addCleanup(desktop.cleanup)

    def follow_releases(self):
        self.assertEqual(run_all(self.desktops), [("1.0.0", "")] * DESKTOPS)
        previous = "1.0.0"
        for step, version in ((self.publisher.publish, "2.0.0"), (self.publisher.publish, "3.0.0"),
                              (self.publisher.publish, "4.0.0"), (self.publisher.roll_back, "3.0.0")):
            with self.subTest(step=f"{step.__name__} {version}"):
                self.warm(previous)
                step(version)
                switched = time.monotonic()
                installed, problem = self.desktops[0].run()
                self.assertEqual(problem, "")
                self.assertIn(installed, (previous, version))
                time.sleep(max(0.0, switched + BRIEF_LIFETIME + 1 - time.monotonic()))
                self.assertEqual(run_all(self.desktops), [(version, "")] * DESKTOPS)
                previous = version


class SquidAsShippedTest(CacheChain, unittest.TestCase):
    def make_cache(self, folder, origin_port):
        return Squid(folder, origin_port)

    def desktop_address(self):
        return "127.0.0.1", self.origin.port, self.cache.proxy_url()

    def test_every_desktop_follows_each_release_through_the_cache(self):
        self.follow_releases()


class SquidWithDiskAndCollapsedMissesTest(CacheChain, unittest.TestCase):
    def make_cache(self, folder, origin_port):
        return Squid(folder, origin_port, disk=True)

    def desktop_address(self):
        return "127.0.0.1", self.origin.port, self.cache.proxy_url()

    def test_every_desktop_follows_each_release_through_the_cache(self):
        self.follow_releases()


class NginxProxyCacheTest(CacheChain, unittest.TestCase):
    def make_cache(self, folder, origin_port):
        return NginxCache(folder, origin_port, lock=False)

    def test_every_desktop_follows_each_release_through_the_cache(self):
        self.follow_releases()


class NginxProxyCacheWithLockTest(CacheChain, unittest.TestCase):
    def make_cache(self, folder, origin_port):
        return NginxCache(folder, origin_port, lock=True)

    def test_every_desktop_follows_each_release_through_the_cache(self):
        self.follow_releases()


class VarnishTest(CacheChain, unittest.TestCase):
    def make_cache(self, folder, origin_port):
        return Varnish(folder, origin_port)

    def test_every_desktop_follows_each_release_through_the_cache(self):
        self.follow_releases()


if __name__ == "__main__":
    unittest.main()
