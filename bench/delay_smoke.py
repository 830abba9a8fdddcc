"""Keeps the delay rows of scripts/bench working, without their delays: a tiny
release behind nginx, reached through the delay relay (1 ms one way, its
link capped, so that every chunk takes the delayed path), with launcher_bench
making the library pass with up to 4 connections and with one, and the warm
start's three requests with the shared connection and without it. The jars
must arrive byte for byte. No time is judged.

    python3 bench/delay_smoke.py BIN_DIR     (launcher_bench and ondaro-demo-server)
"""

import filecmp
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_bench  # noqa: E402
from run_bench import DistantServer, PassRuns, fresh, ondaro_nginx, run, without  # noqa: E402


def main(bin_dir):
    run_bench.BIN = Path(bin_dir)
    # Sizes around the relay's and libcurl's chunk sizes, and an empty jar.
    libraries = [(f"lib{i}.jar", size) for i, size in enumerate((0, 1, 16384, 65537, 600000, 2 << 20))]
    with tempfile.TemporaryDirectory(prefix="ondaro-delay-smoke-") as folder:
        work = Path(folder)
        root, document = run_bench.release_document(work, "smoke", libraries)
        runs = PassRuns(work, document, [name for name, _ in libraries])
        with ondaro_nginx.NginxProcess(root, work / "nginx", workers=1, access_log=False) as nginx:
            with DistantServer(nginx.port, 1, rate=200_000_000) as distant:
                for env in (None, without("parallel")):
                    runs.launcher(distant.port, env)
                    for name, _ in libraries:
                        if not filecmp.cmp(runs.folder / "lib" / name, root / "1.0" / "lib" / name, shallow=False):
                            raise SystemExit(f"lib/{name} did not arrive whole through the relay (env {env})")
                for env in (None, without("sharing")):
                    _, out = run([run_bench.BIN / "launcher_bench", "warm", distant.port], cwd=fresh(work / "warm"),
                                 env=env)
                    if not out.startswith("warm "):
                        raise SystemExit(f"launcher_bench warm printed {out!r}")
    print("delay smoke: the pass and the warm start went through the relay")


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except run_bench.BenchError as error:
        raise SystemExit(f"delay smoke: {error}")
