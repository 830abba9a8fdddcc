"""The release folder served by real nginx with tools/nginx's configuration:
it answers the update protocol as the demo server does, serves nothing
outside the folder whatever the request holds, and the real launcher updates
from it (a first run that fetches everything, a second that finds it current).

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

from harness import (DEFAULT_TIMEOUT, SOURCE_ROOT, DemoServer, Installation, banner, demo_server_program,
                     libraries_sorted, read_client_record, runtime_zip, started_display, wait_until)
from test_update import (INSTALLED_PATH_SECONDS, PARAMS, SPLASH_SIZE, client_start_lines, closing_line,
                         expected_words, start_lines)

sys.path.insert(0, str(SOURCE_ROOT / "tools" / "nginx"))
import ondaro_nginx  # noqa: E402

MAKE_CONFIG = SOURCE_ROOT / "tools" / "nginx" / "make-config"
SECRET = b"secret beside the versions"
SIGNATURE = b"untrusted comment: served as it stands\n"
OUTSIDE = b"a file outside the release folder"
# 2024-03-05 12:00 local time: the generated document's date.
RELEASE_DAY = time.mktime((2024, 3, 5, 12, 0, 0, 0, 0, -1))


def pattern_bytes(size):
    return bytes((i * 7 + i // 251) % 256 for i in range(size))


def export(root):
    result = subprocess.run([str(demo_server_program()), "--export", str(root)], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)
    if result.returncode != 0:
        raise AssertionError(f"--export failed ({result.returncode}): {result.stderr}")
    return result.stdout.splitlines()


def http_get(port, target, method=b"GET"):
    """(status, body) of one request with the target sent byte for byte."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEFAULT_TIMEOUT) as connection:
        connection.sendall(method + b" " + target + b" HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        answer = b""
        while chunk := connection.recv(1 << 16):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    status = head.split(b" ", 2)[1] if head.startswith(b"HTTP/") else b"0"
    return int(status), body


class NginxServesTheProtocolNoDisplayTest(unittest.TestCase):
    """One release served by nginx and by the demo server side by side:
        release/1.9.0/     version.xml and version.xml.minisig (served as they stand), lib/old.jar
        release/1.10.0/    the latest: lib/ and jre/, no version.xml
        release/secret.txt and ../outside.txt: never served
    """

    @classmethod
    def setUpClass(cls):
        cls.folder = Path(tempfile.mkdtemp(prefix="ondaro-nginx-"))
        try:
            cls.root = cls.folder / "release"
            cls.write_release(cls.root)
            cls.demo = DemoServer(cls.root)
            cls.demo.start()
            cls.exported = export(cls.root)
            cls.demo_document = http_get(cls.demo.port, b"/update/getfile?version=1.10.0")[1]
            # The demo server lists links that stay inside the folder: added
            # after the export, which refuses them.
            cls.add_links(cls.root)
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

    @classmethod
    def write_release(cls, root):
        files = {
            "1.9.0/version.xml": b'<?xml version="1.0"?>\n<version><date>2025-01-01</date><libs>'
                                 b'<lib size="3">old.jar</lib></libs><jres/></version>\n',
            "1.9.0/version.xml.minisig": SIGNATURE,
            "1.9.0/lib/old.jar": b"old",
            "2.0.0-beta/lib/beta.jar": b"beta",
            "1.10.0/lib/client.jar": b"client jar bytes",
            "1.10.0/lib/library.jar": pattern_bytes(300000),
            "1.10.0/lib/x%41.jar": b"percent",
            "1.10.0/lib/%2e%2e": b"a name of six characters",
            "1.10.0/lib/a b.jar": b"a blank",
            "1.10.0/lib/a+b.jar": b"a plus",
            "1.10.0/lib/sub/inner.jar": b"inner",
            "1.10.0/jre/runtime-17.zip": runtime_zip("runtime-17"),
            "secret.txt": SECRET,
        }
        for name, content in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_bytes(content)
        (cls.folder / "outside.txt").write_bytes(OUTSIDE)
        os.utime(root / "1.10.0", (RELEASE_DAY, RELEASE_DAY))

    @classmethod
    def add_links(cls, root):
        """Links that a release should not hold (the export refuses them)."""
        (root / "1.10.0/lib/escape.jar").symlink_to(cls.folder / "outside.txt")
        (root / "1.10.0/lib/inner-link.jar").symlink_to(root / "1.10.0/lib/client.jar")
        (root / "1.10.0/jre/outside.zip").symlink_to(cls.folder / "outside.txt")

    def test_export_writes_the_latest_version_and_the_generated_documents(self):
        self.assertEqual(self.exported, ["wrote exported/1.9.0.xml.minisig", "wrote exported/1.10.0.xml",
                                         "wrote exported/latest.txt"])
        self.assertEqual((self.root / "exported/latest.txt").read_bytes(), b"1.10.0")
        self.assertEqual((self.root / "exported/1.10.0.xml").read_bytes(), self.demo_document)
        self.assertEqual(http_get(self.nginx.port, b"/update/getfile?version=1.10.0"), (200, self.demo_document))
        self.assertEqual((self.root / "exported/1.9.0.xml.minisig").read_bytes(), SIGNATURE)
        self.assertEqual(sorted(p.name for p in (self.root / "exported").iterdir()),
                         ["1.10.0.xml", "1.9.0.xml.minisig", "latest.txt"])

    def test_each_endpoint_answers_as_the_demo_server_does(self):
        targets = [b"/update/version", b"/update/getfile?version=1.9.0", b"/update/getfile?signature=1.9.0",
                   b"/update/getfile?name=/lib/client.jar", b"/update/getfile?name=/lib/library.jar",
                   # Names arrive escaped as the launcher sends them and are decoded.
                   b"/update/getfile?name=/lib/x%2541.jar", b"/update/getfile?name=/lib/%252e%252e",
                   b"/update/getfile?name=/lib/a%20b.jar", b"/update/getfile?name=/lib/%61%20%62.jar",
                   b"/update/getfile?name=/lib/a%2Bb.jar",
                   b"/update/getfile?name=%2Flib%2Fclient.jar", b"/update/getfile?jre=runtime%2D17.zip",
                   b"/update/getfile?jre=runtime-17.zip"]
        for target in targets:
            with self.subTest(target=target):
                demo_status, demo_body = http_get(self.demo.port, target)
                nginx_status, nginx_body = http_get(self.nginx.port, target)
                self.assertEqual((demo_status, nginx_status), (200, 200))
                self.assertTrue(nginx_body == demo_body, f"{len(nginx_body)} bytes, expected {len(demo_body)}")

    # Where the demo server answers otherwise, and why.
    DEMO_SERVER_DIFFERS = {
        # It follows links that stay inside the folder; nginx follows none,
        # and the export refuses a release that holds them.
        b"/update/getfile?name=/lib/inner-link.jar",
        # Its HTTP library hands it the target cut at a raw NUL, so it serves
        # the file that the part before names (never one outside the folder);
        # the launcher escapes every control character.
        b"/update/getfile?name=/lib/client.jar\x00.txt",
    }

    def test_nothing_outside_the_latest_release_is_served_whatever_the_request_holds(self):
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
            b"/update/getfile?name=/lib/sub/inner.jar",
            b"/update/getfile?name=/lib/sub\\inner.jar",
            b"/update/getfile?name=/lib/..\\..\\secret.txt",
            b"/update/getfile?name=/lib/sub",
            b"/update/getfile?name=/lib/escape.jar",      # a link to a file outside
            b"/update/getfile?name=/lib/inner-link.jar",  # links are not followed at all
            b"/update/getfile?name=/lib/old.jar",         # an older version's file
            b"/update/getfile?name=/lib/beta.jar",
            b"/update/getfile?name=/lib/missing.jar",
            b"/update/getfile?name=/lib/x%41.jar",        # x%41.jar is asked for as x%2541.jar
            b"/update/getfile?name=/lib/%2e%2e",          # decoded, these name what their raw forms name
            b"/update/getfile?name=/lib/%2E",
            b"/update/getfile?name=/lib/sub%2Finner.jar",
            b"/update/getfile?name=/lib/sub%5Cinner.jar",
            b"/update/getfile?name=/lib/%2e%2e%2F%2e%2e%2Fsecret.txt",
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
            b"/update/getfile?jre=runtime-17.zip&name=/lib/client.jar",
            b"/update/getfile?name=/lib/client.jar&name=/lib/client.jar",
            b"/update/getfile?jre=../lib/client.jar",
            b"/update/getfile?jre=/etc/passwd",
            b"/update/getfile?jre=%2Fetc%2Fpasswd",
            b"/update/getfile?jre=..",
            b"/update/getfile?jre=",
            b"/update/getfile?version=../1.9.0",
            b"/update/getfile?version=1.10.0/../..",
            b"/update/getfile?jre=outside.zip",
            b"/update/getfile?version=2.0.0-beta",
            b"/update/getfile?version=9.9.9",
            b"/update/getfile?version=",
            b"/update/getfile?signature=1.10.0",          # not signed
            b"/update/getfile?signature=../1.9.0",
            b"/update/getfile?signature=1.9.0%2F..",
            b"/update/getfile?signature=1.9.0&signature=1.9.0",
            b"/exported/1.9.0.xml.minisig",
            b"/update/getfile?file=/lib/client.jar",
            b"/update/getfile",
            b"/update/version/1.10.0",
            b"/update/../secret.txt",
            b"/update/%2e%2e/secret.txt",
            b"/secret.txt",
            b"/exported/latest.txt",
            b"/1.10.0/lib/client.jar",
            b"/.ondaro/library?name=/lib/client.jar",
            b"/.ondaro/document?version=1.10.0",
            b"/",
        ]
        for target in targets:
            with self.subTest(target=target):
                status, body = http_get(self.nginx.port, target)
                self.assertIn(status, (400, 404))
                for secret in (SECRET, OUTSIDE, b"root:", b"client jar bytes", b"<version>"):
                    self.assertNotIn(secret, body)
                if target in self.DEMO_SERVER_DIFFERS:
                    continue
                # The demo server answers each the same: the two must never
                # read one request as naming different files.
                self.assertEqual(http_get(self.demo.port, target)[0], status)

    def test_only_get_and_head_are_answered(self):
        self.assertEqual(http_get(self.nginx.port, b"/update/version", b"HEAD"), (200, b""))
        for method in (b"POST", b"PUT", b"DELETE"):
            with self.subTest(method=method):
                self.assertEqual(http_get(self.nginx.port, b"/update/version", method)[0], 405)

    def test_a_new_export_refreshes_what_is_served(self):
        folder = Path(tempfile.mkdtemp(prefix="ondaro-nginx-export-"))
        self.addCleanup(shutil.rmtree, folder, True)
        (folder / "1.0/lib").mkdir(parents=True)
        (folder / "1.0/lib/a.jar").write_bytes(b"a")
        export(folder)
        (folder / "1.0/lib/b.jar").write_bytes(b"bb")
        (folder / "1.2/lib").mkdir(parents=True)
        self.assertEqual(export(folder), ["wrote exported/1.0.xml", "wrote exported/1.2.xml", "wrote exported/latest.txt"])
        self.assertEqual((folder / "exported/latest.txt").read_text(), "1.2")
        digest = hashlib.sha256(b"bb").hexdigest()
        self.assertIn(f'<lib size="2" sha256="{digest}">b.jar</lib>', (folder / "exported/1.0.xml").read_text())
        # A signature is copied, and the copy goes with it.
        (folder / "1.2/version.xml.minisig").write_bytes(SIGNATURE)
        self.assertIn("wrote exported/1.2.xml.minisig", export(folder))
        (folder / "1.2/version.xml.minisig").unlink()
        export(folder)
        self.assertFalse((folder / "exported/1.2.xml.minisig").exists())

    def test_export_and_make_config_refuse_what_cannot_be_served(self):
        empty = Path(tempfile.mkdtemp(prefix="ondaro-nginx-empty-"))
        self.addCleanup(shutil.rmtree, empty, True)
        result = subprocess.run([str(demo_server_program()), "--export", str(empty)], capture_output=True,
                                text=True, timeout=DEFAULT_TIMEOUT)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no version folder", result.stderr)
        # Links: nginx would answer 404 for what the document lists.
        for link, target in (("1.0/lib/a.jar", "1.0/lib/real.jar"), ("1.0/jre/r.zip", "1.0/lib/real.jar"),
                             ("1.0/lib", "1.1/lib"), ("2.0", "1.1")):
            with self.subTest(link=link):
                links = Path(tempfile.mkdtemp(prefix="ondaro-nginx-links-"))
                self.addCleanup(shutil.rmtree, links, True)
                for folder in ("1.0/jre", "1.1/lib"):
                    (links / folder).mkdir(parents=True)
                if link != "1.0/lib":
                    (links / "1.0/lib").mkdir()
                (links / "1.0/lib/real.jar" if link != "1.0/lib" else links / "1.1/lib/real.jar").write_bytes(b"r")
                (links / link).symlink_to(links / target)
                result = subprocess.run([str(demo_server_program()), "--export", str(links)], capture_output=True,
                                        text=True, timeout=DEFAULT_TIMEOUT)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"{link} is a link", result.stderr)
                self.assertFalse((links / "exported").exists())
        # Not exported yet; a path nginx would read as a variable; a listen
        # value that would end the directive.
        quoted = empty / "a$b"
        shutil.copytree(self.root / "exported", quoted / "exported")
        for root, listen in ((empty, "127.0.0.1:8080"), (quoted, "8080"), (self.root, "8080; include /etc/x")):
            with self.subTest(root=str(root), listen=listen):
                result = subprocess.run([sys.executable, str(MAKE_CONFIG), "--root", str(root), "--listen", listen],
                                        capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertIn("make-config: ", result.stderr)


class NginxUpdateTest(unittest.TestCase):
    """The real launcher under Xvfb against nginx serving an exported release."""

    # The third name holds what the request must escape, and escapes of its own.
    ODD_NAME = "c d+e&f%41#g.jar"
    ODD_TARGET = "/update/getfile?name=/lib/c%20d%2Be%26f%2541%23g.jar"
    LIBRARIES = {"a.jar": pattern_bytes(70000), "b.jar": b"PK\x03\x04 second library " * 100,
                 ODD_NAME: b"a library whose name needs escapes"}

    def setUp(self):
        self.x = started_display(self.addCleanup)
        self.folder = Path(tempfile.mkdtemp(prefix="ondaro-nginx-run-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        root = self.folder / "release"
        version = root / "1.0"
        (version / "lib").mkdir(parents=True)
        (version / "jre").mkdir()
        for name, content in self.LIBRARIES.items():
            (version / "lib" / name).write_bytes(content)
        (version / "jre/runtime-1.zip").write_bytes(runtime_zip("runtime-1"))
        os.utime(version, (RELEASE_DAY, RELEASE_DAY))
        export(root)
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
            "/update/getfile?name=/lib/a.jar", "/update/getfile?name=/lib/b.jar", self.ODD_TARGET]) + [
            "/update/getfile?jre=runtime-1.zip"])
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
            demo.wait_for_request("/update/getfile?jre=runtime-1.zip")
            self.assertIn(self.ODD_TARGET, demo.requests)
        for name, content in self.LIBRARIES.items():
            self.assertEqual(self.install.read("lib/" + name), content)
        self.assertEqual(read_client_record(self.install)["args"], expected_words(demo.port))


if __name__ == "__main__":
    unittest.main()
