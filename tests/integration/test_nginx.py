"""A served folder (what `ondaro-demo-server --publish` makes) served by real
nginx with tools/nginx's configuration: it answers the update protocol as
the demo server does, with the same cache headers, serves nothing outside
the folder whatever the request holds, serves a publish and a rollback
without a reload, and the real launcher updates from it (a first run that
fetches everything, a second that finds it current).

nginx runs from a private prefix folder on a free 127.0.0.1 port, in the
foreground, and is stopped by its own process id."""

import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from harness import (DEFAULT_TIMEOUT, SOURCE_ROOT, DemoServer, Installation, banner, by_content, libraries_sorted,
                     publish, read_client_record, roll_back, runtime_zip, started_display, wait_until)
from test_update import (INSTALLED_PATH_SECONDS, PARAMS, SPLASH_SIZE, client_start_lines, closing_line,
                         expected_words, start_lines)

sys.path.insert(0, str(SOURCE_ROOT / "tools" / "nginx"))
import ondaro_nginx  # noqa: E402

MAKE_CONFIG = SOURCE_ROOT / "tools" / "nginx" / "make-config"
SECRET = b"secret beside the releases"
OUTSIDE = b"a file outside the served folder"
# 2024-03-05 12:00 local time: the published document's date.
RELEASE_DAY = time.mktime((2024, 3, 5, 12, 0, 0, 0, 0, -1))
IMMUTABLE = "public, max-age=31536000, immutable"
BRIEF = "public, max-age=30"


def pattern_bytes(size):
    return bytes((i * 7 + i // 251) % 256 for i in range(size))


def http_answer(port, target, method=b"GET", headers=()):
    """(status, {lower-case header: value}, body) of one request with the
    target sent byte for byte."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEFAULT_TIMEOUT) as connection:
        extra = b"".join(line + b"\r\n" for line in headers)
        connection.sendall(method + b" " + target + b" HTTP/1.0\r\nHost: 127.0.0.1\r\n" + extra + b"\r\n")
        answer = b""
        while chunk := connection.recv(1 << 16):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1]) if lines[0].startswith("HTTP/") else 0
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return status, fields, body


def http_get(port, target, method=b"GET"):
    """(status, body) of one request with the target sent byte for byte."""
    status, _, body = http_answer(port, target, method)
    return status, body


def make_version(folder, files, day=RELEASE_DAY):
    """A version folder with the files (relative name: bytes)."""
    for name, content in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(content)
    os.utime(folder, (day, day))
    return folder


class NginxServesTheProtocolNoDisplayTest(unittest.TestCase):
    """Two publishes served by nginx and by the demo server side by side:
        1.9.0    lib/old.jar and the runtime, signed
        1.10.0   the latest: jars with names the request escapes, the runtime
        secret.txt in the served folder and ../outside.txt: never served
    """

    LATEST = {
        "lib/client.jar": b"client jar bytes",
        "lib/library.jar": pattern_bytes(300000),
        "lib/x%41.jar": b"percent",
        "lib/a b.jar": b"a blank",
        "lib/a+b.jar": b"a plus",
        "jre/runtime-17.zip": runtime_zip("runtime-17"),
    }

    @classmethod
    def setUpClass(cls):
        cls.folder = Path(tempfile.mkdtemp(prefix="ondaro-nginx-"))
        try:
            cls.root = cls.folder / "served"
            subprocess.run(["minisign", "-G", "-W", "-p", str(cls.folder / "key.pub"), "-s",
                            str(cls.folder / "key.key")], check=True, capture_output=True, timeout=DEFAULT_TIMEOUT)
            cls.key = cls.folder / "key.key"
            old = make_version(cls.folder / "release/1.9.0",
                               {"lib/old.jar": b"old", "jre/runtime-17.zip": runtime_zip("runtime-17")})
            publish(old, cls.root, sign=cls.key)
            publish(make_version(cls.folder / "release/1.10.0", cls.LATEST), cls.root)
            (cls.root / "secret.txt").write_bytes(SECRET)
            (cls.folder / "outside.txt").write_bytes(OUTSIDE)
            # Links nothing publishes: neither server may follow them out.
            (cls.root / "current/lib/escape.jar").symlink_to(cls.folder / "outside.txt")
            (cls.root / "files" / hashlib.sha256(OUTSIDE).hexdigest()).symlink_to(cls.folder / "outside.txt")
            cls.demo = DemoServer(cls.root)
            cls.demo.start()
            cls.nginx = ondaro_nginx.NginxProcess(cls.root, cls.folder / "nginx")
            cls.nginx.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for server in ("demo", "nginx"):
            if getattr(cls, server, None):
                getattr(cls, server).stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def content_target(self, target, name):
        return by_content(target, self.LATEST[name]).encode()

    def test_each_endpoint_answers_as_the_demo_server_does(self):
        targets = [b"/update/version", b"/update/getfile?version=1.9.0", b"/update/getfile?version=1.10.0",
                   b"/update/getfile?signature=1.9.0",
                   b"/update/getfile?name=/lib/client.jar", b"/update/getfile?name=/lib/library.jar",
                   self.content_target("/update/getfile?name=/lib/client.jar", "lib/client.jar"),
                   self.content_target("/update/getfile?name=/lib/library.jar", "lib/library.jar"),
                   by_content("/update/getfile?name=/lib/old.jar", b"old").encode(),  # an older release's file
                   # Names arrive escaped as the launcher sends them and are decoded.
                   b"/update/getfile?name=/lib/x%2541.jar",
                   self.content_target("/update/getfile?name=/lib/x%2541.jar", "lib/x%41.jar"),
                   b"/update/getfile?name=/lib/a%20b.jar", b"/update/getfile?name=/lib/%61%20%62.jar",
                   b"/update/getfile?name=/lib/a%2Bb.jar",
                   b"/update/getfile?name=%2Flib%2Fclient.jar", b"/update/getfile?jre=runtime%2D17.zip",
                   b"/update/getfile?jre=runtime-17.zip",
                   self.content_target("/update/getfile?jre=runtime-17.zip", "jre/runtime-17.zip")]
        for target in targets:
            with self.subTest(target=target):
                demo_status, demo_headers, demo_body = http_answer(self.demo.port, target)
                nginx_status, nginx_headers, nginx_body = http_answer(self.nginx.port, target)
                self.assertEqual((demo_status, nginx_status), (200, 200))
                self.assertTrue(nginx_body == demo_body, f"{len(nginx_body)} bytes, expected {len(demo_body)}")
                by_digest = b"&sha256=" in target
                self.assertEqual(nginx_headers["cache-control"], IMMUTABLE if by_digest else BRIEF)
                self.assertEqual(demo_headers["cache-control"], nginx_headers["cache-control"])
                if by_digest:
                    self.assertEqual(nginx_headers["etag"], f'"{target.decode().rsplit("=", 1)[1]}"')
                    self.assertEqual(demo_headers["etag"], nginx_headers["etag"])

    # Where the demo server answers otherwise, and why.
    DEMO_SERVER_DIFFERS = {
        # Its HTTP library hands it the target cut at a raw NUL, so it serves
        # the file that the part before names (never one outside the folder);
        # the launcher escapes every control character.
        b"/update/getfile?name=/lib/client.jar\x00.txt",
    }

    def test_nothing_but_a_published_file_is_served_whatever_the_request_holds(self):
        client = hashlib.sha256(self.LATEST["lib/client.jar"]).hexdigest().encode()
        outside = hashlib.sha256(OUTSIDE).hexdigest().encode()
        targets = [
            b"/update/getfile?name=/lib/../../secret.txt",
            b"/update/getfile?name=/lib/../../../outside.txt",
            b"/update/getfile?name=/lib/..%2F..%2Fsecret.txt",
            b"/update/getfile?name=/lib/%2e%2e/%2e%2e/secret.txt",
            b"/update/getfile?name=/lib/%2e%2e%2f%2e%2e%2fsecret.txt",
            b"/update/getfile?name=/lib/..",
            b"/update/getfile?name=/lib/.",
            b"/update/getfile?name=/lib/",
            b"/update/getfile?name=/etc/passwd",
            b"/update/getfile?name=/lib//etc/passwd",
            b"/update/getfile?name=/lib/sub\\inner.jar",
            b"/update/getfile?name=/lib/..\\..\\secret.txt",
            b"/update/getfile?name=/lib/escape.jar",      # a link to a file outside
            b"/update/getfile?name=/lib/old.jar",         # an older release's file by its plain name
            b"/update/getfile?name=/lib/missing.jar",
            b"/update/getfile?name=/lib/x%41.jar",        # x%41.jar is asked for as x%2541.jar
            b"/update/getfile?name=/lib/%2e%2e",          # decoded, these name what their raw forms name
            b"/update/getfile?name=/lib/%2E",
            b"/update/getfile?name=/lib/sub%2Finner.jar",
            b"/update/getfile?name=/lib/a+b.jar",         # a raw "+": a blank to some servers, a plus to others,
                                                          # and both a b.jar and a+b.jar are there
            b"/update/getfile?name=/lib/a%2",             # escapes cut short or not hexadecimal
            b"/update/getfile?name=/lib/a%zz.jar",
            b"/update/getfile?jre=%2E%2E%2Flib%2Fclient.jar",
            b"/update/getfile?jre=%2e%2e",
            b"/update/getfile?name=/lib/client.jar%00",
            b"/update/getfile?name=/lib/client.jar\x00.txt",
            b"/update/getfile?name=lib/client.jar",
            b"/update/getfile?name=/lib/client.jar&jre=runtime-17.zip",
            b"/update/getfile?name=/lib/client.jar&name=/lib/client.jar",
            # A digest: 64 lowercase hex digits of a stored file, behind a name.
            b"/update/getfile?name=/lib/client.jar&sha256=" + client.upper(),
            b"/update/getfile?name=/lib/client.jar&sha256=" + client[1:],
            b"/update/getfile?name=/lib/client.jar&sha256=" + b"0" * 64,
            b"/update/getfile?name=/lib/client.jar&sha256=" + client + b"&sha256=" + client,
            b"/update/getfile?name=/lib/client.jar&sha256=..%2F..%2Fsecret.txt",
            b"/update/getfile?name=/lib/escape.jar&sha256=" + outside,  # a link in files/
            b"/update/getfile?sha256=" + client + b"&name=/lib/client.jar",
            b"/update/getfile?name=/lib/..&sha256=" + client,
            b"/update/getfile?version=1.10.0&sha256=" + client,
            b"/update/getfile?sha256=" + client,
            b"/update/getfile?jre=../lib/client.jar",
            b"/update/getfile?jre=/etc/passwd",
            b"/update/getfile?jre=..",
            b"/update/getfile?jre=",
            b"/update/getfile?version=../1.9.0",
            b"/update/getfile?version=1.10.0/../..",
            b"/update/getfile?version=9.9.9",
            b"/update/getfile?version=",
            b"/update/getfile?signature=1.10.0",          # not signed
            b"/update/getfile?signature=../1.9.0",
            b"/update/getfile?signature=1.9.0%2F..",
            b"/update/getfile?signature=1.9.0&signature=1.9.0",
            b"/update/getfile?file=/lib/client.jar",
            b"/update/getfile",
            b"/update/version/1.10.0",
            b"/update/../secret.txt",
            b"/update/%2e%2e/secret.txt",
            b"/secret.txt",
            b"/current/version.txt",
            b"/files/" + client,
            b"/releases/1.10.0/version.xml",
            b"/.ondaro/library?name=/lib/client.jar",
            b"/.ondaro/content?name=/lib/client.jar&sha256=" + client,
            b"/",
        ]
        for target in targets:
            with self.subTest(target=target):
                status, headers, body = http_answer(self.nginx.port, target)
                self.assertIn(status, (400, 404))
                for secret in (SECRET, OUTSIDE, b"root:", b"client jar bytes", b"<version>"):
                    self.assertNotIn(secret, body)
                if status == 404:
                    self.assertEqual(headers.get("cache-control"), "no-store")
                if target in self.DEMO_SERVER_DIFFERS:
                    continue
                # The demo server answers each the same: the two must never
                # read one request as naming different files.
                self.assertEqual(http_get(self.demo.port, target)[0], status)

    def test_only_get_and_head_are_answered(self):
        self.assertEqual(http_get(self.nginx.port, b"/update/version", b"HEAD"), (200, b""))
        for method in (b"POST", b"PUT", b"DELETE"):
            for server in (self.nginx, self.demo):
                with self.subTest(method=method, server=type(server).__name__):
                    status, headers, _ = http_answer(server.port, b"/update/version", method)
                    self.assertEqual(status, 405)
                    self.assertEqual(headers.get("cache-control"), "no-store")
                    self.assertEqual(headers.get("allow"), "GET, HEAD")

    def test_a_copy_is_revalidated_and_ranges_are_answered_as_by_the_demo_server(self):
        target = self.content_target("/update/getfile?name=/lib/library.jar", "lib/library.jar")
        for server in (self.nginx, self.demo):
            with self.subTest(server=type(server).__name__):
                _, headers, _ = http_answer(server.port, target)
                status, again, body = http_answer(server.port, target, headers=[b"If-None-Match: " +
                                                                                headers["etag"].encode()])
                self.assertEqual((status, body), (304, b""))
                self.assertEqual(again["cache-control"], IMMUTABLE)
                status, _, body = http_answer(server.port, target, headers=[
                    b"If-Modified-Since: " + headers["last-modified"].encode()])
                self.assertEqual(status, 304)
                status, ranged, body = http_answer(server.port, target, headers=[b"Range: bytes=100-199"])
                self.assertEqual((status, body), (206, self.LATEST["lib/library.jar"][100:200]))
                self.assertEqual(ranged["content-range"], "bytes 100-199/300000")

    def test_a_publish_and_a_rollback_are_served_without_a_reload(self):
        newer = {"lib/client.jar": b"client jar, release 1.11", "jre/runtime-17.zip": self.LATEST["jre/runtime-17.zip"]}
        publish(make_version(self.folder / "release/1.11.0", newer), self.root)
        for server in (self.nginx, self.demo):
            self.assertEqual(http_get(server.port, b"/update/version"), (200, b"1.11.0"))
            self.assertEqual(http_get(server.port, b"/update/getfile?name=/lib/client.jar"),
                             (200, newer["lib/client.jar"]))
            # The older releases' files stay, by their content.
            self.assertEqual(http_get(server.port, self.content_target("/update/getfile?name=/lib/client.jar",
                                                                        "lib/client.jar")),
                             (200, self.LATEST["lib/client.jar"]))
        roll_back("1.10.0", self.root)
        for server in (self.nginx, self.demo):
            self.assertEqual(http_get(server.port, b"/update/version"), (200, b"1.10.0"))
            self.assertEqual(http_get(server.port, b"/update/getfile?name=/lib/client.jar"),
                             (200, self.LATEST["lib/client.jar"]))
        roll_back("1.11.0", self.root)
        self.assertEqual(http_get(self.nginx.port, b"/update/version"), (200, b"1.11.0"))

    def test_make_config_refuses_what_cannot_be_served(self):
        empty = Path(tempfile.mkdtemp(prefix="ondaro-nginx-empty-"))
        self.addCleanup(shutil.rmtree, empty, True)
        # Nothing published yet; a path nginx would read as a variable; a
        # listen value that would end the directive.
        quoted = empty / "a$b"
        (quoted / "releases").mkdir(parents=True)
        for root, listen in ((empty, "127.0.0.1:8080"), (quoted, "8080"), (self.root, "8080; include /etc/x")):
            with self.subTest(root=str(root), listen=listen):
                result = subprocess.run([sys.executable, str(MAKE_CONFIG), "--root", str(root), "--listen", listen],
                                        capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertIn("make-config: ", result.stderr)
        # Written once, it names no version: the same text after a publish.
        before = ondaro_nginx.server_config(self.root, "8080")
        self.assertNotIn("1.10.0", before)
        publish(make_version(self.folder / "release/1.12.0", self.LATEST), self.root)
        self.assertEqual(ondaro_nginx.server_config(self.root, "8080"), before)


class NginxUpdateTest(unittest.TestCase):
    """The real launcher under Xvfb against nginx serving a published release."""

    # The third name holds what the request must escape, and escapes of its own.
    ODD_NAME = "c d+e&f%41#g.jar"
    ODD_TARGET = "/update/getfile?name=/lib/c%20d%2Be%26f%2541%23g.jar"
    LIBRARIES = {"a.jar": pattern_bytes(70000), "b.jar": b"PK\x03\x04 second library " * 100,
                 ODD_NAME: b"a library whose name needs escapes"}

    def setUp(self):
        self.x = started_display(self.addCleanup)
        self.folder = Path(tempfile.mkdtemp(prefix="ondaro-nginx-run-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        version = self.folder / "release" / "1.0"
        self.runtime = runtime_zip("runtime-1")
        make_version(version, {**{"lib/" + name: content for name, content in self.LIBRARIES.items()},
                               "jre/runtime-1.zip": self.runtime})
        root = self.folder / "served"
        publish(version, root)
        self.root = root
        self.nginx = ondaro_nginx.NginxProcess(root, self.folder / "nginx")
        self.nginx.start()
        self.addCleanup(self.nginx.stop)
        self.install = Installation()
        self.addCleanup(self.install.cleanup)
        self.install.write_config("127.0.0.1", self.nginx.port, params=PARAMS)

    def requests(self):
        """The request targets of nginx's access log, in order."""
        return [line.split('"')[1].split(" ")[1] for line in self.nginx.access_lines()]

    def test_first_run_fetches_everything_and_second_run_finds_it_current(self):
        port = self.nginx.port
        self.install.write("lib/old.jar", b"an older release's library")
        document_requests = ["/update/version", "/update/version", "/update/getfile?version=1.0"]

        run = self.install.start(self.x)
        self.assertEqual(run.wait(), 0)
        wait_until(lambda: len(self.requests()) >= 7, what="nginx's access log")
        self.assertEqual(libraries_sorted(self.requests()), document_requests + sorted([
            by_content("/update/getfile?name=/lib/a.jar", self.LIBRARIES["a.jar"]),
            by_content("/update/getfile?name=/lib/b.jar", self.LIBRARIES["b.jar"]),
            by_content(self.ODD_TARGET, self.LIBRARIES[self.ODD_NAME])]) + [
            by_content("/update/getfile?jre=runtime-1.zip", self.runtime)])
        for name, content in self.LIBRARIES.items():
            self.assertEqual(self.install.read("lib/" + name), content)
        self.assertEqual(sorted(p.name for p in self.install.path("lib").iterdir()), sorted(self.LIBRARIES))
        self.assertEqual(sorted(p.name for p in self.install.path("jre").iterdir()), ["runtime-1"])
        self.assertEqual(read_client_record(self.install)["args"], expected_words(port))
        lines = self.install.log_lines()
        expected = (start_lines(port) + banner("LIBRARIES UPDATES") + [
            "Info: Downloading library a.jar",
            "Info: Downloading library b.jar",
            "Info: Downloading library " + self.ODD_NAME,
            "Info: Deleting obsolete library old.jar",
        ] + banner("JRE UPDATE") + [
            "Info: Requested JRE: runtime-1.zip",
            "Info: Downloading JRE ...",
            "Info: Extracting arhive file runtime-1.zip...",
            "Info: Deleting JRE archive file runtime-1.zip...",
        ] + client_start_lines(port))
        self.assertEqual(lines, expected + [closing_line(expected, 3)])

        self.install.path("client-run.txt").unlink()
        started = time.monotonic()
        run = self.install.start(self.x)
        self.x.wait_for_window(size=SPLASH_SIZE, pid=run.pid)
        self.x.screenshot("nginx_second_run_splash")
        self.assertEqual(run.wait(), 0)
        self.assertGreaterEqual(time.monotonic() - started, INSTALLED_PATH_SECONDS)
        wait_until(lambda: len(self.requests()) >= 10, what="nginx's access log")
        self.assertEqual(self.requests()[7:], document_requests)
        self.assertEqual(read_client_record(self.install)["args"], expected_words(port))
        expected = (start_lines(port) + banner("LIBRARIES UPDATES") + [
            "Info: Library a.jar already exists. Skipping downloading file.",
            "Info: Library b.jar already exists. Skipping downloading file.",
            "Info: Library " + self.ODD_NAME + " already exists. Skipping downloading file.",
        ] + banner("JRE UPDATE") + [
            "Info: Requested JRE: runtime-1.zip",
            "Info: Found the JRE installed on jre/runtime-1. Skipping new JRE download from server.",
        ] + client_start_lines(port))
        self.assertEqual(self.install.log_lines(), expected + [closing_line(expected, 0)])

    def test_the_demo_server_serves_the_same_names(self):
        with DemoServer(self.root) as demo:
            self.install.write_config("127.0.0.1", demo.port, params=PARAMS)
            run = self.install.start(self.x)
            self.assertEqual(run.wait(), 0)
            demo.wait_for_request(by_content("/update/getfile?jre=runtime-1.zip", self.runtime))
            self.assertIn(by_content(self.ODD_TARGET, self.LIBRARIES[self.ODD_NAME]), demo.requests)
        for name, content in self.LIBRARIES.items():
            self.assertEqual(self.install.read("lib/" + name), content)
        self.assertEqual(read_client_record(self.install)["args"], expected_words(demo.port))


if __name__ == "__main__":
    unittest.main()
