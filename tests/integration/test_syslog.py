"""Every run reports to a real rsyslog (Debian's rsyslogd) on 127.0.0.1 when
config.xml names it: each line of bootstrap.log arrives as one RFC 5424
message, over UDP or over TCP with octet counting, parsed by rsyslog's own
RFC 5424 parser and printed field by field. A dead or stalled log server
changes nothing in the run."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import (RUN_SUMMARY_PREFIX, Installation, UpdateServer, runtime_zip, started_display, unused_local_port,
                     version_document, wait_until, written_config)

RSYSLOGD = "/usr/sbin/rsyslogd"
VERSION = "1.1.0"
LIBRARY = b"library bytes " * 50
RUNTIME = "runtime-1.zip"
# Text beyond ASCII, from config.xml: the log file has it one byte per
# character, the log server exactly.
LEVEL = "info \u00e9 20 \u20ac A\U0001F600B \ufeff"
BOM = "\ufeff"
FIELDS = ("pri", "version", "timestamp", "hostname", "app_name", "procid", "msgid", "structured_data", "msg")
LINE = re.compile(r"(\S+) (\S*) (Emergency|Alert|Critical|Error|Warning|Notice|Info|Debug): (.*)")
SEVERITIES = ("Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug")
LOCAL0 = 16
WAIT_SECONDS = 20


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def rsyslog_config(folder, udp_port, tcp_port):
    """Both inputs on 127.0.0.1 into one ruleset with the RFC 5424 parser; a
    template that prints each field, separated by a tab."""
    separator = 'constant(value="\\t")'
    properties = ["pri", "protocol-version", 'timereported" dateFormat="rfc3339', "hostname", "app-name",
                  "procid", "msgid", "structured-data", "msg"]
    template = f" {separator} ".join(f'property(name="{name}")' for name in properties)
    return f"""
global(workDirectory="{folder}/work")
module(load="imudp")
module(load="imtcp")
template(name="fields" type="list") {{ {template} constant(value="\\n") }}
ruleset(name="collect" parser="rsyslog.rfc5424") {{
  action(type="omfile" file="{folder}/received.log" template="fields")
}}
input(type="imudp" address="127.0.0.1" port="{udp_port}" ruleset="collect")
input(type="imtcp" address="127.0.0.1" port="{tcp_port}" ruleset="collect")
"""


class Rsyslog:
    """rsyslogd in the foreground with its own configuration, pid file and
    work folder in a temporary folder, on free ports; stopped by its pid."""

    def __init__(self):
        self.folder = Path(tempfile.mkdtemp(prefix="ondaro-rsyslog-"))
        (self.folder / "work").mkdir()
        self.udp_port, self.tcp_port = free_udp_port(), unused_local_port()
        config = self.folder / "rsyslog.conf"
        config.write_text(rsyslog_config(self.folder, self.udp_port, self.tcp_port))
        self.process = subprocess.Popen([RSYSLOGD, "-n", "-f", str(config), "-i", str(self.folder / "rsyslogd.pid")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._wait_until_ready()

    def _wait_until_ready(self):
        """Both inputs take messages: a probe over each arrives."""
        probe = b"<134>1 - - ready - - - probe"
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"rsyslogd ended: {self.process.stderr.read().decode(errors='replace')}")
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                udp.sendto(probe, ("127.0.0.1", self.udp_port))
            try:
                with socket.create_connection(("127.0.0.1", self.tcp_port), timeout=1) as tcp:
                    tcp.sendall(str(len(probe)).encode() + b" " + probe)
            except OSError:
                pass
            time.sleep(0.1)
            if len([line for line in self.raw_lines() if line.endswith("\tprobe")]) >= 2:
                self.ready_lines = len(self.raw_lines())
                return
        raise AssertionError("rsyslogd took no probe within the time")

    def raw_lines(self):
        path = self.folder / "received.log"
        return path.read_bytes().decode("utf-8", errors="replace").splitlines() if path.exists() else []

    def messages(self):
        """What arrived after the probes, each as a dict of FIELDS."""
        return [dict(zip(FIELDS, line.split("\t", len(FIELDS) - 1))) for line in self.raw_lines()[self.ready_lines:]
                if not line.endswith("\tprobe")]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(WAIT_SECONDS)
        self.process.stderr.close()
        shutil.rmtree(self.folder, True)


def log_file_lines(install):
    """bootstrap.log's lines as they stand, one byte per character."""
    return install.read("bootstrap.log").decode("latin-1").split("\r\n")[:-1]


def check_arrived(test, collector, log, exact_texts):
    """Each line of the log (log_file_lines) arrived at the collector as one
    message, every field as meant. exact_texts maps the start of a message to
    the rest of its text as the launcher holds it, for the lines whose text
    the log file has only one byte per character."""
    wait_until(lambda: any(RUN_SUMMARY_PREFIX[len("Info: "):] in message["msg"] for message in collector.messages()),
               WAIT_SECONDS, "the run summary at rsyslog")
    # The statistics line comes right behind the summary.
    wait_until(lambda: len(collector.messages()) >= len(log), WAIT_SECONDS, "every line at rsyslog")
    messages = collector.messages()
    test.assertEqual(len(messages), len(log))
    for line, message in zip(log, messages):
        with test.subTest(line=line):
            timestamp, host, severity, text = LINE.fullmatch(line).groups()
            for start, rest in exact_texts.items():
                if text.startswith(start):
                    text = start + rest
            test.assertEqual(message, {
                "pri": str(LOCAL0 * 8 + SEVERITIES.index(severity)), "version": "1", "timestamp": timestamp,
                "hostname": host, "app_name": "Ondaro", "procid": "-", "msgid": "-", "structured_data": "-",
                "msg": BOM + text if text else ""})


@unittest.skipUnless(os.access(RSYSLOGD, os.X_OK), "rsyslog is not installed (scripts/install-deps)")
class SyslogTest(unittest.TestCase):
    def setUp(self):
        self.x = started_display(self.addCleanup)
        self.install = Installation()
        self.addCleanup(self.install.cleanup)
        self.server = UpdateServer()
        self.server.start()
        self.addCleanup(self.server.stop)
        self.server.route("/update/version", VERSION)
        self.server.route("/update/getfile?version=" + VERSION,
                          version_document([("client.jar", len(LIBRARY))], [("win64", RUNTIME)]))
        self.server.route("/update/getfile?name=/lib/client.jar", LIBRARY)
        self.server.route("/update/getfile?jre=" + RUNTIME, runtime_zip())

    def write_config(self, syslog):
        config = written_config("127.0.0.1", self.server.port, logger="LEVEL").decode()
        config = config.replace("LEVEL", LEVEL.encode("ascii", "xmlcharrefreplace").decode())
        if syslog is not None:
            config = config.replace("</ondaro-config>", f"  <syslog>{syslog}</syslog>\r\n</ondaro-config>")
        self.install.write("config.xml", config.encode())

    def run_to_end(self, fresh=False):
        """bootstrap.log's lines of a run; a fresh one fetches the library and
        the runtime again (an installed runtime costs five seconds of splash)."""
        for folder in ("lib", "jre") if fresh else ():
            shutil.rmtree(self.install.path(folder), ignore_errors=True)
        run = self.install.start(self.x)
        self.assertEqual(run.wait(WAIT_SECONDS * 3), 0)
        return log_file_lines(self.install)

    def test_every_log_line_arrives_with_its_fields_exact_over_udp_and_tcp(self):
        collector = Rsyslog()
        self.addCleanup(collector.stop)
        for transport, syslog in (("udp", f"127.0.0.1:{collector.udp_port}"),
                                  ("tcp", f"tcp://127.0.0.1:{collector.tcp_port}")):
            with self.subTest(transport=transport):
                collector.ready_lines = len(collector.raw_lines())
                self.write_config(syslog)
                log = self.run_to_end(fresh=True)
                port = collector.udp_port if transport == "udp" else collector.tcp_port
                self.assertIn(f"Info: Log server: {transport}://127.0.0.1:{port}", log[4])
                self.assertIn("Info: Run summary: outcome=client-started version=1.1.0 ", log[-2])
                check_arrived(self, collector, log, {"Logger level: ": LEVEL})

    def test_a_dead_or_stalled_log_server_changes_nothing_in_the_run(self):
        # A listener with a full backlog: further connections stall, as they
        # do towards a host that does not answer.
        stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(stalled.close)
        stalled.bind(("127.0.0.1", 0))
        stalled.listen(0)
        fillers = []
        for _ in range(3):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(filler.close)
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", stalled.getsockname()[1]))
            fillers.append(filler)

        self.write_config(None)
        reference = self.fresh_run()
        servers = {"dead udp": f"127.0.0.1:{free_udp_port()}", "dead tcp": f"tcp://127.0.0.1:{unused_local_port()}",
                   "stalled tcp": f"tcp://127.0.0.1:{stalled.getsockname()[1]}"}
        for name, syslog in servers.items():
            with self.subTest(server=name):
                self.write_config(syslog)
                lines = self.fresh_run()
                self.assertTrue(lines[4].startswith("Log server: "), lines[4])
                # The same run but for the line that names the server (and
                # the statistics that count it); it did not wait for a
                # connection.
                self.assertEqual(normalized(lines[:4] + lines[5:-1]), normalized(reference[:-1]))
                duration = int(re.search(r"duration_ms=(\d+)", lines[-2]).group(1))
                self.assertLess(duration, WAIT_SECONDS * 1000)

    def fresh_run(self):
        """The messages of a fresh run."""
        return [LINE.fullmatch(line).group(4) for line in self.run_to_end(fresh=True)]


def normalized(messages):
    return [re.sub(r"duration_ms=\d+", "duration_ms=N", message) for message in messages]


if __name__ == "__main__":
    unittest.main()
