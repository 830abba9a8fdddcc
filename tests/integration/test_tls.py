"""<secure>true</secure>: the real launcher fetches a whole release over https
from nginx on 127.0.0.1, and refuses a certificate of an unknown CA, one
that names another host, one that names the host only in its subject's
common name (no subject alternative names), and a redirect from https to
plain http. The log says that https is in use and which check failed.

The certificates come from a CA that the test makes with openssl in a
temporary folder. The launcher runs exactly as built: it finds the test CA
in the system's bundle, because each run gets a mount namespace of its own
in which the test's bundle is bind-mounted over the file libcurl reads
(/etc/ssl/certs/ca-certificates.crt). Nothing of the machine's changes.

A refused server is a failed probe: the retry dialog opens, nothing reaches
the server's access log, and closing the dialog ends the run with nothing
written but the log's start-up lines and the refusal's line."""

import shutil
import sys
import tempfile
import unittest
from pathlib import Path

from harness import (SOURCE_ROOT, Installation, TestCertificates, UpdateServer, banner, by_content, published,
                     libraries_sorted, read_client_record, runtime_zip, started_display,
                     wait_until, written_config)
from test_update import PARAMS, client_start_lines, expected_words

sys.path.insert(0, str(SOURCE_ROOT / "tools" / "nginx"))
import ondaro_nginx  # noqa: E402

DIALOG_SIZE = (294, 162)
HTTPS_IN_USE = ("Info: Requests use https: the server's certificate must come from a CA in the system's certificate "
                "store and name the host among its subject alternative names.")
UNTRUSTED = "is not trusted: no CA in the system's certificate store issued it, or its chain is not valid"
NOT_NAMED = "does not name the host among its subject alternative names"
VERSION = "1.0"
LIBRARIES = {"a.jar": bytes(range(256)) * 300, "b.jar": b"PK\x03\x04 second library " * 100}


def secure_config(port, logger="info"):
    """The config.xml the server dialog writes, with <secure>true</secure>."""
    return written_config("127.0.0.1", port, logger, PARAMS).replace(
        b"</ondaro-config>", b"  <secure>true</secure>\r\n</ondaro-config>")


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = Path(tempfile.mkdtemp(prefix="ondaro-tls-"))
        try:
            cls.certificates = TestCertificates(cls.folder / "certificates")
            root = cls.folder / "release"
            for name, content in LIBRARIES.items():
                (root / VERSION / "lib").mkdir(parents=True, exist_ok=True)
                (root / VERSION / "lib" / name).write_bytes(content)
            (root / VERSION / "jre").mkdir()
            (root / VERSION / "jre/runtime-1.zip").write_bytes(runtime_zip("runtime-1"))
            cls.root = published(root)
        except BaseException:
            shutil.rmtree(cls.folder, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.x = started_display(self.addCleanup)
        self.install = Installation()
        self.addCleanup(self.install.cleanup)

    def nginx(self, certificate):
        prefix = Path(tempfile.mkdtemp(prefix="ondaro-tls-nginx-", dir=self.folder))
        server = ondaro_nginx.NginxProcess(self.root, prefix, tls=self.certificates.pair(certificate))
        server.start()
        self.addCleanup(server.stop)
        return server

    def start(self):
        return self.install.start(self.x, wrapper=self.certificates.bundle_wrapper())

    def test_a_trusted_certificate_serves_a_whole_first_start_over_https(self):
        server = self.nginx("trusted")
        self.install.write("config.xml", secure_config(server.port, logger="debug"))
        run = self.start()
        self.assertEqual(run.wait(), 0)
        self.assertEqual(read_client_record(self.install)["args"], expected_words(server.port))
        for name, content in LIBRARIES.items():
            self.assertEqual(self.install.read("lib/" + name), content)
        self.assertEqual(sorted(p.name for p in self.install.path("jre").iterdir()), ["runtime-1"])
        wait_until(lambda: len(server.access_lines()) >= 6, what="nginx's access log")
        self.assertEqual(libraries_sorted([line.split('"')[1].split(" ")[1] for line in server.access_lines()]), [
            "/update/version", "/update/version", "/update/getfile?version=" + VERSION,
            by_content("/update/getfile?name=/lib/a.jar", LIBRARIES["a.jar"]),
            by_content("/update/getfile?name=/lib/b.jar", LIBRARIES["b.jar"]),
            by_content("/update/getfile?jre=runtime-1.zip", (self.root / "current/jre/runtime-1.zip").read_bytes())])
        lines = self.install.log_lines()
        base = f"https://127.0.0.1:{server.port}/update/getfile?name=/lib/"
        start = lines.index("Info: Downloading library a.jar")
        self.assertEqual(lines[start - 4:start], banner("LIBRARIES UPDATES"))
        self.assertEqual(lines[start:start + 4], [
            "Info: Downloading library a.jar", "Debug: " + by_content(base + "a.jar", LIBRARIES["a.jar"]),
            "Info: Downloading library b.jar", "Debug: " + by_content(base + "b.jar", LIBRARIES["b.jar"])])
        self.assertEqual(lines[-len(client_start_lines(server.port)) - 1:-1], client_start_lines(server.port))

    def refused_run(self, port, screenshot, error, refusal=None):
        """Runs against a server the launcher must refuse: the retry dialog
        opens, and closing it ends the run having written only the log's
        start-up lines, the line that https is in use, the refusal's line
        when given (its text up to libcurl's own words, which follow in
        brackets), and the probe's failure, error."""
        self.install.write("config.xml", secure_config(port))
        run = self.start()
        dialog = self.x.wait_for_window(size=DIALOG_SIZE, pid=run.pid)
        self.x.screenshot(screenshot)
        self.x.close_window(dialog)
        self.assertEqual(run.wait(), 0)
        lines = self.install.log_lines()
        self.assertEqual(lines[:5], [
            "Info: Launcher version: 1.0.1", "Info: Server address: 127.0.0.1", f"Info: Server port: {port}",
            "Info: Logger level: info", HTTPS_IN_USE])
        probe = (f"Info: The update server did not answer at https://127.0.0.1:{port}/update/version: {error}. "
                 "Showing the retry dialog.")
        if refusal is None:
            self.assertEqual(lines[5:], [probe])
        else:
            self.assertEqual(len(lines), 7, lines)
            self.assertTrue(lines[5].startswith(refusal + " (") and lines[5].endswith(")."), lines[5])
            self.assertEqual(lines[6], probe)
        self.assertEqual(self.install.names(), ["bootstrap.lock", "bootstrap.log", "config.xml",
                                                self.install.program.name])
        return lines

    def test_a_certificate_of_an_unknown_ca_or_naming_the_host_elsewhere_is_refused(self):
        for certificate, check in (("unknown", UNTRUSTED), ("other-name", NOT_NAMED), ("cn-only", NOT_NAMED)):
            with self.subTest(certificate=certificate):
                server = self.nginx(certificate)
                url = f"https://127.0.0.1:{server.port}/update/version"
                self.refused_run(server.port, f"tls_refused_{certificate.replace('-', '_')}",
                                 "SSL peer certificate or SSH remote key was not OK",
                                 f"Error: https: the server's certificate at {url} {check}")
                self.assertEqual(server.access_lines(), [])

    def test_a_redirect_from_https_to_plain_http_is_not_followed(self):
        plain = UpdateServer()
        plain.route("/update/version", VERSION)
        plain.start()
        self.addCleanup(plain.stop)
        secure = UpdateServer(tls=self.certificates.pair("trusted"))
        secure.redirect("/update/version", f"http://127.0.0.1:{plain.port}/update/version")
        secure.start()
        self.addCleanup(secure.stop)
        self.refused_run(secure.port, "tls_refused_redirect_to_http", "Unsupported protocol")
        self.assertEqual(secure.requests, ["/update/version"])
        self.assertEqual(plain.requests, [])


if __name__ == "__main__":
    unittest.main()
