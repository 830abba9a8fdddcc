"""Runs a retry dialog check program on a private virtual display, once at
96 dots per inch and once at 144, and fails when either run fails.

    run_retry_dialog_check.py gtk <retry_dialog_gtk_check> <artifacts folder>
    run_retry_dialog_check.py win32 <retry_dialog_win32_check.exe> <artifacts folder> <wine prefix folder>

GTK takes the resolution as a desktop's Xft.dpi setting gives it; Wine from
its prefix's registry, in a prefix of this test's own. Everything started
here is stopped by its own process id, the prefix's Wine server by
`wineserver -k` for that prefix alone.
"""

import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "integration"))
import harness  # noqa: E402
import wine  # noqa: E402

RUN_TIMEOUT = 120.0
RESOLUTIONS = (96, 144)


def run(command, env):
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        output, _ = process.communicate(timeout=RUN_TIMEOUT)
        print(output.decode(errors="replace"), flush=True)
        return process.returncode
    finally:
        harness.stop_process(process)


def main():
    kind, program, artifacts = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3]).resolve()
    artifacts.mkdir(parents=True, exist_ok=True)
    statuses = []
    if kind == "win32":
        prefix = Path(sys.argv[4]).resolve()
        wine.make_prefix(prefix)
    with harness.XServer(screen="1280x1024x24") as x:
        for dpi in RESOLUTIONS:
            print(f"--- at {dpi} dots per inch", flush=True)
            if kind == "gtk":
                statuses.append(run([str(program), str(artifacts), str(dpi)], x.env()))
                continue
            wine.set_dpi(prefix, dpi)
            try:
                statuses.append(run(["wine", str(program), str(artifacts)], wine.env(prefix, x.env())))
            finally:
                wine.stop(prefix)
    return max(statuses)


if __name__ == "__main__":
    sys.exit(main())
