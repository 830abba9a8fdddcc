"""The logger's host name never holds up the start: the real program in a
private mount namespace whose /etc/resolv.conf names a name server of the
test's own on 127.0.0.53, which answers the reverse look-up late or at once."""

import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

import harness
from harness import Installation, XServer, unused_local_port, wait_until

NAME_SERVER = "127.0.0.53"
# The resolver's own time-out, well above the launcher's limit of 1 s.
RESOLV_CONF = f"nameserver {NAME_SERVER}\noptions timeout:5 attempts:1\n"
PTR = 12


def encode_name(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"


class NameServer:
    """A UDP name server that answers every PTR question with `name` after
    `delay` seconds, and other questions with no answer. .questions holds the
    names asked for."""

    def __init__(self, name, delay):
        self.name, self.delay = name, delay
        self.questions = []
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind((NAME_SERVER, 53))
        self._socket.settimeout(0.1)
        self._stopped = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stopped.is_set():
            try:
                query, peer = self._socket.recvfrom(512)
            except socket.timeout:
                continue
            end = query.index(b"\0", 12) + 5
            labels, at = [], 12
            while query[at]:
                labels.append(query[at + 1:at + 1 + query[at]].decode())
                at += 1 + query[at]
            question_type = struct.unpack(">H", query[end - 4:end - 2])[0]
            self.questions.append(".".join(labels))
            answers = b""
            if question_type == PTR:
                data = encode_name(self.name)
                answers = struct.pack(">HHHIH", 0xC00C, PTR, 1, 60, len(data)) + data
            reply = query[:2] + struct.pack(">HHHHH", 0x8180, 1, 1 if answers else 0, 0, 0) + query[12:end] + answers
            threading.Timer(self.delay, self._reply, (reply, peer)).start()

    def _reply(self, reply, peer):
        if not self._stopped.is_set():
            self._socket.sendto(reply, peer)

    def stop(self):
        self._stopped.set()
        self._thread.join(5)
        self._socket.close()


def mount_namespaces_work():
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


@unittest.skipUnless(mount_namespaces_work(), "no private mount namespace can be made here")
class HostNameTest(unittest.TestCase):
    def setUp(self):
        self.x = XServer()
        self.x.start()
        self.addCleanup(self.x.stop)
        folder = Path(tempfile.mkdtemp(prefix="ondaro-resolv-"))
        self.addCleanup(shutil.rmtree, folder, True)
        self.resolv_conf = folder / "resolv.conf"
        self.resolv_conf.write_text(RESOLV_CONF)

    def logged_host(self, server):
        """The host field of the first log line of a run under the name server."""
        with Installation() as install:
            # Nothing answers there: the run stays in its retry dialog.
            install.write_config("127.0.0.1", unused_local_port())
            wrapper = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"',
                       str(self.resolv_conf)]
            run = install.start(self.x, wrapper=wrapper)
            try:
                log = wait_until(lambda: install.read("bootstrap.log"), what="the first log line")
            finally:
                run.stop()
        self.assertIn("0.0.0.0.in-addr.arpa", server.questions)
        return log.split(b" ")[1].decode()

    def test_a_late_answer_gives_way_to_the_systems_host_name_and_a_prompt_one_is_used(self):
        cases = [("late", 3.0, socket.gethostname()), ("prompt", 0.0, "prompt-answer.example")]
        for case, delay, expected in cases:
            with self.subTest(case):
                server = NameServer(f"{case}-answer.example", delay)
                try:
                    self.assertEqual(self.logged_host(server), expected)
                finally:
                    server.stop()


class PrivateNetworkNoDisplayTest(unittest.TestCase):
    def test_the_real_program_runs_only_where_no_interface_but_loopback_is(self):
        # This suite runs inside scripts/isolate: the harness finds only "lo".
        self.assertEqual(harness.network_interfaces(), ["lo"])
        harness.require_private_network()
        on_a_machine = lambda: ["eth0", "lo"]
        with self.assertRaisesRegex(harness.HarnessError, "eth0"):
            harness.require_private_network(on_a_machine)
        with Installation() as install, self.assertRaises(harness.HarnessError):
            install.start(env={}, interfaces=on_a_machine)
        self.assertEqual(install._runs, [])


if __name__ == "__main__":
    unittest.main()
