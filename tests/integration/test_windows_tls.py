"""<secure>true</secure> in the Windows program: ondaro-launcher.exe under
Wine, its libcurl built with Schannel, against https on 127.0.0.1 (nginx,
and the harness's server for a redirect) with certificates of a CA that the
test makes (harness.TestCertificates). The program runs as built.

Schannel checks the server's certificate against the system's root store.
Wine's store takes the host's certificates from the system's bundle when its
Wine server's first program opens it; so this test moves into a mount
namespace of its own, bind-mounts the test's bundle over the system's, and
starts a fresh Wine server of the prefix there.

What Wine cannot show: Wine's Schannel (GnuTLS underneath) checks no server
certificate at all. Under Wine a certificate of an unknown CA, or one naming
another host, is taken (tried by hand: the whole first start went through),
so those refusals are tested on Linux (test_tls) and are seen for the
Windows program only on Windows itself, where Schannel validates the chain
against the system's root store and the name against the host
(SEC_E_UNTRUSTED_ROOT, SEC_E_WRONG_PRINCIPAL), and checks revocation of the
whole chain (libcurl's default for Schannel). Wine does show the Schannel
build's handshake and a whole first start over https, that the program holds
no CA bundle path of the build machine (Schannel would read that file in
place of the store), that a redirect to plain http is refused, and the
program's own check that the certificate names the host among its subject
alternative names: one that names it in its common name alone is refused
before any request goes out.
"""

import os
import shutil
import subprocess
import tempfile
import sys
import time
import unittest
from pathlib import Path

import wine
from harness import (DEFAULT_TIMEOUT, SOURCE_ROOT, SYSTEM_BUNDLE, Installation, TestCertificates, UpdateServer,
                     by_content, demo_server_program, libraries_sorted, started_display, wait_until)
import test_windows_launcher as windows

sys.path.insert(0, str(SOURCE_ROOT / "tools" / "nginx"))
import ondaro_nginx  # noqa: E402

CERTIFICATES = None
HTTPS_IN_USE = ("Info: Requests use https: the server's certificate must come from a CA in the system's certificate "
                "store and name the host among its subject alternative names.")


def setUpModule():
    # Before any thread of this process starts.
    global CERTIFICATES
    if not windows.private_mount_namespace():
        raise unittest.SkipTest("no mount namespace of its own is permitted here")
    CERTIFICATES = TestCertificates(Path(tempfile.mkdtemp(prefix="ondaro-windows-tls-")))
    subprocess.run(["mount", "--bind", str(CERTIFICATES.folder / "bundle.pem"), SYSTEM_BUNDLE], check=True,
                   timeout=DEFAULT_TIMEOUT)


def tearDownModule():
    if CERTIFICATES is not None:
        shutil.rmtree(CERTIFICATES.folder, ignore_errors=True)


def secure_config(port):
    return windows.written_config("127.0.0.1", port, params=windows.PARAMS).replace(
        b"</ondaro-config>", b"  <secure>true</secure>\r\n</ondaro-config>")


class WindowsTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        server = demo_server_program()
        if not os.environ.get("ONDARO_DEMO_SERVER") or not server.is_file():
            raise unittest.SkipTest(f"the Linux build's demo server {server} is not built (scripts/build makes it)")
        cls.launcher = windows.environment_path("ONDARO_LAUNCHER")
        cls.java_exe = windows.environment_path("ONDARO_RECORDING_JAVA")
        cls.prefix = windows.environment_path("ONDARO_WINE_PREFIX")
        cls.folder = Path(tempfile.mkdtemp(prefix="ondaro-windows-tls-release-"))
        cls.root = cls.folder / "release"
        cls.served = windows.make_release(cls.root, cls.java_exe)
        wine.make_prefix(cls.prefix)
        # A Wine server left from before would hold the store it imported.
        wine.stop(cls.prefix)
        cls.x = started_display(cls.addClassCleanup)
        windows.keep_wine_server(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        wine.stop(cls.prefix)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.install = Installation(program=self.launcher, program_name=windows.PROGRAM_NAME)
        self.addCleanup(self.install.cleanup)

    def nginx(self, certificate):
        prefix = Path(tempfile.mkdtemp(prefix="nginx-", dir=self.folder))
        server = ondaro_nginx.NginxProcess(self.served, prefix, tls=CERTIFICATES.pair(certificate))
        server.start()
        self.addCleanup(server.stop)
        return server

    def start(self):
        return self.install.start(self.x, env=wine.env(self.prefix, {}), wrapper=["wine"])

    def requests(self, server):
        return [line.split('"')[1].split(" ")[1] for line in server.access_lines()]

    def test_a_trusted_certificate_serves_a_whole_first_start_over_https(self):
        # Built without a CA bundle or folder: Schannel uses the system's store.
        self.assertNotIn(b"/etc/ssl", self.launcher.read_bytes())
        server = self.nginx("trusted")
        self.install.write("config.xml", secure_config(server.port))
        started = time.monotonic()
        run = self.start()
        self.assertEqual(run.wait(windows.RUN_TIMEOUT), 0)
        print(f"first run over https: {time.monotonic() - started:.1f} s", flush=True)
        for name, content in windows.LIBRARIES.items():
            self.assertEqual(self.install.read("lib/" + name), content)
        self.assertEqual(self.install.read("jre/runtime-1/bin/java.exe"), self.java_exe.read_bytes())
        content = wait_until(lambda: self.install.read(windows.CLIENT_RECORD), 30, windows.CLIENT_RECORD)
        record = dict(line.split("=", 1) for line in content.decode("utf-8").splitlines())
        self.assertEqual(record["commandline"], windows.command_line(server.port))
        wait_until(lambda: len(self.requests(server)) >= 6, what="nginx's access log")
        self.assertEqual(libraries_sorted(self.requests(server)), windows.DOCUMENT_REQUESTS + [
            windows.library_target(name, windows.LIBRARIES[name]) for name in sorted(windows.LIBRARIES)] + [
            by_content("/update/getfile?jre=" + windows.RUNTIME,
                       (self.served / "current/jre" / windows.RUNTIME).read_bytes())])

    def test_a_certificate_naming_the_host_only_in_its_common_name_is_refused(self):
        server = self.nginx("cn-only")
        self.install.write("config.xml", secure_config(server.port))
        run = self.start()
        dialog = self.x.wait_for_window(size=windows.DIALOG_SIZE, pid=run.pid, timeout=windows.RUN_TIMEOUT)
        self.x.screenshot("windows_tls_refused_cn_only")
        self.x.click(dialog, *windows.CANCEL_BUTTON)
        self.assertEqual(run.wait(windows.RUN_TIMEOUT), 0)
        self.assertEqual(self.install.log_lines(), windows.start_lines(server.port)[:4] + [
            HTTPS_IN_USE,
            f"Error: https: the server's certificate at https://127.0.0.1:{server.port}/update/version does not "
            "name the host among its subject alternative names (it has none).",
            f"Info: The update server did not answer at https://127.0.0.1:{server.port}/update/version: Operation "
            "was aborted by an application callback. Showing the retry dialog."])
        # Stopped before its request went out.
        self.assertEqual(self.requests(server), [])

    def test_a_redirect_from_https_to_plain_http_is_not_followed(self):
        plain = UpdateServer()
        plain.route("/update/version", windows.VERSION)
        plain.start()
        self.addCleanup(plain.stop)
        secure = UpdateServer(tls=CERTIFICATES.pair("trusted"))
        secure.redirect("/update/version", f"http://127.0.0.1:{plain.port}/update/version")
        secure.start()
        self.addCleanup(secure.stop)
        self.install.write("config.xml", secure_config(secure.port))
        run = self.start()
        dialog = self.x.wait_for_window(size=windows.DIALOG_SIZE, pid=run.pid, timeout=windows.RUN_TIMEOUT)
        self.x.screenshot("windows_tls_refused_redirect_to_http")
        self.x.click(dialog, *windows.CANCEL_BUTTON)
        self.assertEqual(run.wait(windows.RUN_TIMEOUT), 0)
        self.assertEqual(self.install.log_lines(), windows.start_lines(secure.port)[:4] + [HTTPS_IN_USE] + [
            f"Info: The update server did not answer at https://127.0.0.1:{secure.port}/update/version: "
            "Unsupported protocol. Showing the retry dialog."])
        self.assertEqual(secure.requests, ["/update/version"])
        self.assertEqual(plain.requests, [])


if __name__ == "__main__":
    unittest.main()
