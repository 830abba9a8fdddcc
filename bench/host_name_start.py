"""How long the real launcher takes from its start to its first log line
(where the logger's host-name look-up ends) while the name server drops every
packet: a private network and mount namespace whose /etc/resolv.conf names
127.0.0.53, where a socket takes every query and never answers.

    python3 bench/host_name_start.py [PROGRAM] [RUNS]

PROGRAM defaults to build/bin/ondaro-launcher. Needs Xvfb and permission for
namespaces (root, or user namespaces). Stops what it starts by process id."""

import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
NAME_SERVER = "127.0.0.53"


def inside():
    sys.path.insert(0, str(SOURCE / "tests" / "integration"))
    from harness import Installation, XServer, hold_display, stop_process, unused_local_port, wait_until

    program, runs = sys.argv[2], int(sys.argv[3])
    # Takes queries, never answers: the resolver waits out its own time-outs.
    sinks = [socket.socket(socket.AF_INET, kind) for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM)]
    for sink in sinks:
        sink.bind((NAME_SERVER, 53))
    sinks[1].listen(16)
    times = []
    with XServer() as x:
        holder = hold_display(x)
        try:
            for _ in range(runs):
                with Installation(program=program) as install:
                    # Nothing listens there: the run waits in its retry dialog, past the log's first line.
                    install.write_config("127.0.0.1", unused_local_port())
                    start = time.monotonic()
                    run = install.start(x)
                    wait_until(lambda: install.read("bootstrap.log"), 120, "the first log line", poll=0.01)
                    times.append(time.monotonic() - start)
                    run.stop()
        finally:
            stop_process(holder)
    times.sort()
    print(f"first log line after {times[len(times) // 2]:.2f} s (median of {runs}: "
          + " ".join(f"{t:.2f}" for t in times) + ")")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        return inside()
    program = sys.argv[1] if len(sys.argv) > 1 else str(SOURCE / "build" / "bin" / "ondaro-launcher")
    runs = sys.argv[2] if len(sys.argv) > 2 else "5"
    with tempfile.TemporaryDirectory() as folder:
        resolv = Path(folder) / "resolv.conf"
        resolv.write_text(f"nameserver {NAME_SERVER}\n")
        script = 'ip link set lo up && mount --bind "$0" /etc/resolv.conf && exec "$@"'
        for unshare in (["unshare", "-nm"], ["unshare", "-rnm"]):
            probe = subprocess.run([*unshare, "true"], capture_output=True)
            if probe.returncode == 0:
                return subprocess.run([*unshare, "sh", "-c", script, str(resolv), sys.executable, __file__,
                                       "--inside", program, runs], timeout=900).returncode
    sys.exit("host_name_start: no private network and mount namespace can be made here")


if __name__ == "__main__":
    sys.exit(main())
