"""Runs win32_smoke.exe under Wine on a private virtual display and answers
its requests: key strokes and mouse clicks through the X server (xdotool)
and screenshots.

    run_win32_smoke.py <win32_smoke.exe> <artifacts folder> <wine prefix folder>

It runs the program twice: at 96 dots per inch and at 144.

The Wine prefix is made on the first run (wineboot) and reused afterwards.
Everything started here is stopped by its own process id; the prefix's Wine
server and its helper processes by `wineserver -k` for that prefix alone.
"""

import os
import select
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "integration"))
import harness  # noqa: E402
import wine  # noqa: E402

RUN_TIMEOUT = 240.0
ANSWER_TIMEOUT = 30.0


def read_line(stream, deadline):
    """One line of the program's output, or None at its end or the deadline."""
    line = b""
    while not line.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise harness.HarnessError("win32_smoke did not finish in time")
        ready, _, _ = select.select([stream], [], [], remaining)
        if not ready:
            continue
        byte = os.read(stream.fileno(), 1)
        if not byte:
            return line.decode(errors="replace") or None
        line += byte
    return line.decode(errors="replace").rstrip("\r\n")


def answer(x, request):
    kind, _, argument = request.partition(" ")
    if kind == "key":
        for key in argument.split():
            x.xdotool("key", "--clearmodifiers", key)
    elif kind == "click":
        x.xdotool("mousemove", "--sync", *argument.split(), "click", "1")
    elif kind == "shot":
        x.screenshot(argument)
    else:
        raise harness.HarnessError(f"unknown request {request!r}")


def run(program, prefix, x, dpi):
    """One run of the program at that screen resolution; its exit status."""
    print(f"--- at {dpi} dots per inch", flush=True)
    wine.set_dpi(prefix, dpi)
    process = None
    try:
        process = subprocess.Popen(["wine", str(program), f"-{dpi}dpi"], env=wine.env(prefix, x.env()),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + RUN_TIMEOUT
        while (line := read_line(process.stdout, deadline)) is not None:
            if line.startswith("@"):
                answer(x, line[1:])
                process.stdin.write(b"done\n")
                process.stdin.flush()
            else:
                print(line, flush=True)
        return process.wait(timeout=ANSWER_TIMEOUT)
    finally:
        harness.stop_process(process)
        wine.stop(prefix)


def main():
    program, artifacts, prefix = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3]).resolve()
    os.environ["ONDARO_ARTIFACTS"] = str(artifacts)
    wine.make_prefix(prefix)
    # At the usual resolution, and at 150 %, where the layout must stay in
    # pixels and its text must still fit.
    with harness.XServer(screen="1280x1024x24") as x:
        statuses = [run(program, prefix, x, dpi) for dpi in (96, 144)]
    return max(statuses)


if __name__ == "__main__":
    sys.exit(main())
