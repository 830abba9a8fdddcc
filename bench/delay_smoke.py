"""Keeps the delay rows of scripts/bench working, without their delays: a tiny
release behind nginx, reached through the delay relay (1 ms one way, its
link capped, so that every chunk takes the delayed path), with launcher_bench
making the library pass with up to 4 connections and with one, and the warm
start's three requests with the shared connection and without it. No time
is judged; what is checked:
- the jars arrive byte for byte (the relay keeps each direction whole and
  in order);
- the connections each run opens, as the relay counts them: the pass 2 to 4
  (MAX_DOWNLOAD_CONNECTIONS), capped at one by ONDARO_BENCH_WITHOUT=parallel;
  the warm start one, and 3 with ONDARO_BENCH_WITHOUT=sharing.

    python3 bench/delay_smoke.py BIN_DIR     (launcher_bench and ondaro-demo-server)
"""

import filecmp
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_bench  # noqa: E402
from run_bench import DELAY_RELAY, PassRuns, end_process, fresh, ondaro_nginx, run, without  # noqa: E402


class CountingRelay:
    def __init__(self, upstream, count_file):
        self.count_file = count_file
        self.process = subprocess.Popen([sys.executable, str(DELAY_RELAY), "--upstream", str(upstream),
                                         "--delay-ms", "1", "--rate", "200000000", "--connections-file",
                                         str(count_file)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        text=True)
        first = self.process.stdout.readline()
        if not first.startswith("listening on 127.0.0.1:"):
            self.stop()
            raise SystemExit(f"delay smoke: the relay did not start: {first!r}")
        self.port = first.strip().rsplit(":", 1)[1]

    def accepted(self):
        return int(self.count_file.read_text()) if self.count_file.exists() else 0

    def connections_of(self, action):
        before = self.accepted()
        action()
        return self.accepted() - before

    def stop(self):
        end_process(self.process)


def main(bin_dir):
    run_bench.BIN = Path(bin_dir)
    # Sizes around the relay's and libcurl's chunk sizes, and an empty jar.
    libraries = [(f"lib{i}.jar", size) for i, size in enumerate((0, 1, 16384, 65537, 600000, 2 << 20))]
    failures = []
    with tempfile.TemporaryDirectory(prefix="ondaro-delay-smoke-") as folder:
        work = Path(folder)
        root, document = run_bench.release_document(work, "smoke", libraries)
        runs = PassRuns(work, document, [name for name, _ in libraries])
        with ondaro_nginx.NginxProcess(root, work / "nginx", workers=1, access_log=False) as nginx:
            relay = CountingRelay(nginx.port, work / "connections")
            try:
                for switch, least, most in (("", 2, 4), ("parallel", 1, 1)):
                    count = relay.connections_of(lambda: runs.launcher(relay.port, without(switch)))
                    if not least <= count <= most:
                        failures.append(f"the pass (without {switch!r}) opened {count} connections, "
                                        f"not {least} to {most}")
                    for name, _ in libraries:
                        if not filecmp.cmp(runs.folder / "lib" / name, root / "current" / "lib" / name, shallow=False):
                            failures.append(f"lib/{name} did not arrive whole through the relay (without {switch!r})")
                for switch, expected in (("", 1), ("sharing", 3)):
                    outputs = []
                    count = relay.connections_of(lambda: outputs.append(
                        run([run_bench.BIN / "launcher_bench", "warm", relay.port], cwd=fresh(work / "warm"),
                            env=without(switch))[1]))
                    if not outputs[0].startswith("warm "):
                        failures.append(f"launcher_bench warm printed {outputs[0]!r}")
                    if count != expected:
                        failures.append(f"the warm start (without {switch!r}) opened {count} connections, "
                                        f"not {expected}")
            finally:
                relay.stop()
    if failures:
        raise SystemExit("delay smoke:\n  " + "\n  ".join(failures))
    print("delay smoke: the pass and the warm start went through the relay")


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except run_bench.BenchError as error:
        raise SystemExit(f"delay smoke: {error}")
