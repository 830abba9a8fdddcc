"""The real program behind a proxy: config.xml's <proxy> names a small
forwarding proxy on 127.0.0.1, every request of a whole first install passes
through it, and a proxy that answers 407 ends the run like a failed
transfer (the retry dialog, then status 0 once given up)."""

import http.server
import threading
import unittest
import urllib.request

from harness import (Installation, UpdateServer, read_client_record, runtime_zip, started_display, version_document)

DIALOG_SIZE = (294, 162)
VERSION = "1.0"
LIBRARY = b"a library that came through the proxy " * 20


class ForwardingProxy:
    """Fetches the absolute URL of each request line from its server (never
    through another proxy) and hands the answer back; with refuse set, turns
    every request away with 407. .targets holds the request lines' URLs and
    .credentials the Proxy-Authorization headers."""

    def __init__(self):
        self.targets, self.credentials, self.refuse = [], [], False
        proxy = self
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                proxy.targets.append(self.path)
                proxy.credentials.append(self.headers.get("Proxy-Authorization"))
                if proxy.refuse:
                    status, body = 407, b"<html>Proxy authentication required</html>"
                else:
                    with direct.open(self.path, timeout=30) as answer:
                        status, body = answer.status, answer.read()
                self.send_response(status)
                if status == 407:
                    self.send_header("Proxy-Authenticate", 'Basic realm="ondaro test"')
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._http.daemon_threads = True
        self.port = self._http.server_address[1]
        self._thread = threading.Thread(target=self._http.serve_forever, kwargs={"poll_interval": 0.1},
                                        daemon=True)
        self._thread.start()

    def stop(self):
        self._http.shutdown()
        self._http.server_close()
        self._thread.join(10)


class ProxyTest(unittest.TestCase):
    def setUp(self):
        self.x = started_display(self.addCleanup)
        self.server = UpdateServer()
        self.server.start()
        self.addCleanup(self.server.stop)
        self.proxy = ForwardingProxy()
        self.addCleanup(self.proxy.stop)
        self.install = Installation()
        self.addCleanup(self.install.cleanup)
        config = self.install.write_config("127.0.0.1", self.server.port, logger="debug").read_text()
        self.install.write("config.xml", config.replace(
            "  <params>", f"  <proxy>http://ondaro:s3cret@127.0.0.1:{self.proxy.port}</proxy>\r\n  <params>"))

    def test_a_whole_first_install_passes_through_the_configured_proxy(self):
        self.server.route("/update/version", VERSION)
        self.server.route("/update/getfile?version=" + VERSION,
                          version_document([("a.jar", len(LIBRARY))], [("win64", "runtime-1.zip")]))
        self.server.route("/update/getfile?name=/lib/a.jar", LIBRARY)
        self.server.route("/update/getfile?jre=runtime-1.zip", runtime_zip())

        run = self.install.start(self.x)
        self.assertEqual(run.wait(), 0)

        read_client_record(self.install)
        self.assertEqual(self.install.read("lib/a.jar"), LIBRARY)
        base = f"http://127.0.0.1:{self.server.port}"
        self.assertEqual(self.proxy.targets, [base + target for target in self.server.requests])
        self.assertEqual(len(self.proxy.targets), 5)  # probe, version, document, library, runtime
        self.assertTrue(all(credentials and credentials.startswith("Basic ") for credentials in self.proxy.credentials))
        lines = self.install.log_lines()
        self.assertEqual(lines[4], f"Debug: Proxy: http://127.0.0.1:{self.proxy.port}")
        self.assertNotIn(b"s3cret", self.install.read("bootstrap.log"))

    def test_a_407_from_the_proxy_fails_like_a_transfer_and_the_run_ends_with_status_0(self):
        self.proxy.refuse = True
        run = self.install.start(self.x)
        retry = self.x.wait_for_window(size=DIALOG_SIZE, pid=run.pid)
        self.x.screenshot("proxy_407_retry_dialog")
        self.x.key("Escape", window=retry)
        self.assertEqual(run.wait(), 0)
        self.assertEqual(self.server.requests, [])
        self.assertEqual(len(self.proxy.targets), 1)
        self.assertEqual(self.install.log_lines()[-2:], [
            f"Debug: Proxy: http://127.0.0.1:{self.proxy.port}",
            f"Info: The update server did not answer at http://127.0.0.1:{self.server.port}/update/version: "
            "proxy handshake error. Showing the retry dialog."])


if __name__ == "__main__":
    unittest.main()
