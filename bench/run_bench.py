"""The launcher side by side with the tool a user would compare it with, run
by scripts/bench: each row interleaves the launcher's own code (launcher_bench,
built with the scripted GUI backend) with its reference, several times, and
reports medians and their ratio. Then peak memory, and 500 first-start
library passes at once against nginx and against the demo server. The rows
far from the server reach nginx over a delayed path (DistantServer), the
launcher and curl's tool alike.

Everything runs on 127.0.0.1, every program has a time limit, and the servers
started here are stopped by their own process ids.
"""

import argparse
import hashlib
import os
import random
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tools" / "nginx"))
import ondaro_nginx  # noqa: E402

RUN_LIMIT = 900  # seconds for any one program run
KiB = 1 << 10
MiB = 1 << 20
# Stands between a client and a server on 127.0.0.1 with a delay, where the
# kernel has no netem.
DELAY_RELAY = SOURCE / "bench" / "delay_relay.py"


class BenchError(Exception):
    pass


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(args, cwd=None, limit=RUN_LIMIT, env=None):
    """(seconds, stdout) of one program run; raises when it fails."""
    started = time.monotonic()
    process = subprocess.Popen([str(a) for a in args], cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
    try:
        out, err = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise BenchError(f"{args[0]} did not end within {limit} s") from None
    seconds = time.monotonic() - started
    if process.returncode != 0:
        raise BenchError(f"{' '.join(map(str, args))} failed ({process.returncode}): {err.decode(errors='replace')}")
    return seconds, out.decode()


def peak_kib(args, cwd):
    """The peak resident size of one run of the program, in KiB. RUSAGE_CHILDREN
    gives the largest peak of all children so far, so a fresh helper process
    runs it, and no earlier child's peak counts."""
    helper = ("import resource, subprocess, sys\n"
              "subprocess.run(sys.argv[1:], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, "
              f"timeout={RUN_LIMIT})\n"
              "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    _, out = run([sys.executable, "-c", helper, *args], cwd=cwd)
    return int(out.strip())


def end_process(process):
    """Stops a process this bench started, by its own handle."""
    process.terminate()
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=20)


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def symbol_bytes(size, seed):
    """Bytes that deflate to about half: random over 16 symbols."""
    rng = random.Random(seed)
    return rng.randbytes(size).translate(bytes(0x61 + (i & 15) for i in range(256)))


def write_release(root, libraries):
    """Version 1.0 with the (name, size) libraries and a small runtime,
    published into the served folder root (root/current/lib/ holds the
    libraries then); the published document."""
    source = root.with_name(root.name + ".source") / "1.0"
    lib = source / "lib"
    lib.mkdir(parents=True)
    for index, (name, size) in enumerate(libraries):
        with open(lib / name, "wb") as out:
            left = size
            block = symbol_bytes(min(size, 4 * MiB), index) if size else b""
            while left > 0:
                out.write(block[:left])
                left -= len(block)
    (source / "jre").mkdir()
    with zipfile.ZipFile(source / "jre" / "runtime-1.zip", "w") as archive:
        java = zipfile.ZipInfo("runtime-1/bin/java", (2024, 3, 5, 12, 0, 0))
        java.external_attr = 0o100755 << 16
        java.create_system = 3
        archive.writestr(java, b"#!/bin/sh\n")
    run([BIN / "ondaro-demo-server", "--publish", source, "--to", root])
    return root / "releases" / "1.0" / "version.xml"


def with_digests(document, lib):
    """The document with each library's sha256, computed here from its file."""
    text = Path(document).read_text()
    out = []
    for line in text.splitlines(keepends=True):
        if "<lib " in line and "sha256=" not in line:
            name = line.split(">", 1)[1].split("<", 1)[0]
            with open(lib / name, "rb") as f:
                digest = hashlib.file_digest(f, "sha256").hexdigest()
            line = line.replace("<lib ", f'<lib sha256="{digest}" ', 1)
        out.append(line)
    path = Path(str(document) + ".sha256.xml")
    path.write_text("".join(out))
    return path


def write_zip(path, entries, entry_size, folder_every=100):
    """A runtime archive under runtime-1/: entries files of entry_size bytes,
    a folder entry before each group of folder_every files, deflated."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
        for i in range(entries):
            folder = f"runtime-1/pkg{i // folder_every}/"
            if i % folder_every == 0:
                archive.writestr(zipfile.ZipInfo(folder, (2024, 3, 5, 12, 0, 0)), b"")
            info = zipfile.ZipInfo(f"{folder}Class{i}.class", (2024, 3, 5, 12, 0, 0))
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, symbol_bytes(entry_size, i))


class Table:
    def __init__(self):
        self.rows = []
        self.costs = []

    def add(self, work, launcher, reference, unit="s", note=""):
        ratio = f"{launcher / reference:.2f}" if reference else "—"
        shown = (lambda v: f"{v * 1000:.0f} ms") if unit == "s" and launcher < 1 else (
            (lambda v: f"{v:.2f} s") if unit == "s" else (lambda v: f"{v:.1f} ms"))
        ref = shown(reference) if reference else "—"
        self.rows.append((work, shown(launcher), ref, ratio, note))
        log(f"  {work}: {shown(launcher)} / {ref} = {ratio} {note}")

    def add_cost(self, work, with_it, without_it, safeguard):
        """What a safeguard costs: the same run with and without it."""
        cost = with_it / without_it - 1
        self.costs.append((work, f"{with_it:.2f} s", f"{without_it:.2f} s", f"{cost * 100:+.1f} %",
                           f"{safeguard}: ≤ +5 %"))
        log(f"  {work}: {with_it:.2f} s with, {without_it:.2f} s without {safeguard} = {cost * 100:+.1f} %")

    def text(self):
        lines = ["| Work | Launcher | Reference | Ratio | Goal, notes |", "|---|---|---|---|---|"]
        lines += [f"| {' | '.join(row)} |" for row in self.rows]
        if self.costs:
            lines += ["", "| Work | With | Without | Cost | Safeguard, goal |", "|---|---|---|---|---|"]
            lines += [f"| {' | '.join(row)} |" for row in self.costs]
        return "\n".join(lines)


def interleaved(repetitions, *runs):
    """Medians of each run's timings. The order turns by one from one
    repetition to the next and is reversed every other one, so that each run
    follows each other one equally often (what ran before, a large
    extraction, say, may slow the next)."""
    times = [[] for _ in runs]
    for r in range(repetitions):
        order = [(turn + r // 2) % len(runs) for turn in range(len(runs))]
        for index in (reversed(order) if r % 2 else order):
            times[index].append(runs[index]())
    return [statistics.median(t) for t in times]


def without(safeguard):
    """The environment in which launcher_bench leaves a safeguard out."""
    return dict(os.environ, ONDARO_BENCH_WITHOUT=safeguard)


def library_pass_row(table, work, options):
    log("library pass: making 200 jars of 1 MiB and one of 256 MiB")
    big = 256 * MiB if not options.quick else 32 * MiB
    libraries = [(f"lib{i:03}.jar", MiB) for i in range(200)] + [("big.jar", big)]
    root = work / "release-pass"
    # The publish lists a sha256 on every entry already: the plain row gets the
    # same document without them, so that it measures the pass without hashing.
    digested = with_digests(write_release(root, libraries), root / "current" / "lib")
    document = work / "release-pass-plain.xml"
    document.write_text(re.sub(r' sha256="[0-9a-fA-F]*"', "", digested.read_text()))
    if "sha256=" in document.read_text() or digested.read_text().count("sha256=") != len(libraries) + 1:
        raise BenchError("the pass's documents are not one without and one with a sha256 on every entry")
    with ondaro_nginx.NginxProcess(root, work / "nginx-pass", workers=2, access_log=False) as nginx:
        folder = work / "pass"
        config = curl_config(work / "curl.cfg", nginx.port, [name for name, _ in libraries])

        def launcher(env=None, doc=document):
            fresh(folder)
            return run([BIN / "launcher_bench", "libraries", doc, nginx.port], cwd=folder, env=env)[0]

        def curl():
            fresh(folder / "lib")
            return run(["curl", "-s", "-f", "-K", config], cwd=folder)[0]

        lt, ct, unlimited, dt = interleaved(options.repetitions, launcher, curl, lambda: launcher(without("limits")),
                                            lambda: launcher(doc=digested))
    work_title = f"200 jars of 1 MiB + one of {big // MiB} MiB, all missing"
    table.add(work_title, lt, ct, note="≤ 1.05 × curl CLI, one connection")
    table.add(work_title + ", with sha256", dt, ct, note="≤ 1.10 × curl CLI, one connection")
    table.add_cost(work_title, lt, unlimited, "transfer time-outs")


def currency_rows(table, work, options):
    def medians(count):
        folder = fresh(work / f"currency-{count}")
        _, out = run([BIN / "launcher_bench", "currency", count, options.repetitions * 2 + 1], cwd=folder)
        rows = [line.split() for line in out.splitlines() if line.startswith("currency ")]
        return [statistics.median(float(r[column]) for r in rows[1:]) / 1000 for column in (2, 3, 4, 5)]

    small = medians(1000)
    large = medians(10000)
    table.add("10,000 listed jars, all current", large[0], large[1], note="≤ 1.5 × stat loop plus listing")
    table.add("10,000 listed jars, against the floor", large[0], large[2],
              note="stat loop plus listing plus one write() of a log line per jar")
    table.add("10,000 listed jars, all current, with sha256 and the record", large[3], large[0],
              note="≤ 1.10 × the same without sha256")
    per_small, per_large = small[0] / 1000 * 1e6, large[0] / 10000 * 1e6
    table.rows.append(("currency, time per jar at 1,000 → 10,000", f"{per_small:.1f} → {per_large:.1f} µs", "—",
                       f"{per_large / per_small:.2f}", "linear: ≤ 1.2"))
    log(f"  per jar {per_small:.1f} → {per_large:.1f} µs")


def extraction_rows(table, work, options):
    cases = [(20000, 200, "Runtime zip, 20,000 entries of 200 B", "≤ 1.1 × unzip -q -o"),
             (2000, 100 * 1024 if not options.quick else 10 * 1024,
              "Runtime zip, 2,000 files / 200 MiB" if not options.quick else "Runtime zip, 2,000 files / 20 MiB",
              "faster than unzip")]
    for entries, size, title, goal in cases:
        log(f"extraction: making {entries} entries of {size} B")
        archive = work / f"runtime-{entries}-{size}.zip"
        write_zip(archive, entries, size)
        folder = work / "extract"

        def launcher(env=None):
            fresh(folder)
            return run([BIN / "launcher_bench", "extract", archive], cwd=folder, env=env)[0]

        def unzip():
            fresh(folder)
            return run(["unzip", "-q", "-o", archive, "-d", folder / "jre"], cwd=folder)[0]

        lt, ut, unstaged = interleaved(options.repetitions, launcher, unzip, lambda: launcher(without("staging")))
        table.add(title, lt, ut, note=goal)
        table.add_cost(title, lt, unstaged, "staging folder")

    # In-process time per entry, small archive against large.
    per_entry = {}
    for entries in (200, 20000):
        archive = work / f"scaling-{entries}.zip"
        write_zip(archive, entries, 200)
        samples = []
        for _ in range(options.repetitions):
            folder = fresh(work / "extract")
            _, out = run([BIN / "launcher_bench", "extract-scaling", archive], cwd=folder)
            _, count, micros = out.split()
            samples.append(float(micros) / int(count))
        per_entry[entries] = statistics.median(samples)
    table.rows.append(("extraction, time per entry at 200 → 20,000 (in-process)",
                       f"{per_entry[200]:.1f} → {per_entry[20000]:.1f} µs", "—",
                       f"{per_entry[20000] / per_entry[200]:.2f}", "≤ 1.2"))


def hash_row(table, work, options):
    size = 256 * MiB if not options.quick else 32 * MiB
    path = work / "hash.bin"
    with open(path, "wb") as out:
        block = random.Random(7).randbytes(4 * MiB)
        for _ in range(size // len(block)):
            out.write(block)
    expected = hashlib.sha256(path.read_bytes()).hexdigest()

    def launcher():
        seconds, out = run([BIN / "launcher_bench", "hash", path])
        if out.strip() != expected:
            raise BenchError(f"launcher_bench hash gave {out.strip()}, not {expected}")
        return seconds

    def sha256sum():
        return run(["sha256sum", path])[0]

    lt, st = interleaved(options.repetitions * 2, launcher, sha256sum)
    table.add(f"SHA-256 of a {size // MiB} MiB file (cached), as a process", lt, st,
              note="throughput ≥ 0.9 × sha256sum: time ≤ 1.11 ×")
    path.unlink()


def parse_row(table, work, options):
    folder = fresh(work / "parse")
    _, out = run([BIN / "launcher_bench", "parse", 10000, options.repetitions * 4 + 1], cwd=folder)
    rows = [line.split() for line in out.splitlines() if line.startswith("parse ")][1:]
    table.add("Version document parse, 10,000 entries", statistics.median(float(r[2]) for r in rows) / 1000,
              statistics.median(float(r[3]) for r in rows) / 1000, note="≤ 1.05 × libxml2 alone, same bytes")


def memory_rows(table, work, options):
    size = 1024 * MiB if not options.quick else 128 * MiB
    shown = f"{size // MiB} MiB" if size < 1024 * MiB else "1 GiB"
    log(f"memory: a {shown} library and a {shown} archive")
    root = work / "release-big"
    document = write_release(root, [("big.jar", size)])
    with ondaro_nginx.NginxProcess(root, work / "nginx-big", workers=1, access_log=False) as nginx:
        idle_folder = fresh(work / "idle")
        (idle_folder / "lib").mkdir()
        shutil.copy(root / "current" / "lib" / "big.jar", idle_folder / "lib" / "big.jar")  # current: nothing to fetch
        idle = peak_kib([BIN / "launcher_bench", "libraries", document, nginx.port], idle_folder)
        shutil.rmtree(idle_folder)
        folder = fresh(work / "download")
        download = peak_kib([BIN / "launcher_bench", "libraries", document, nginx.port], folder)
        shutil.rmtree(folder)
    archive = work / "big.zip"
    write_zip(archive, size // (16 * MiB), 16 * MiB, folder_every=1000)
    folder = fresh(work / "extract-big")
    extract = peak_kib([BIN / "launcher_bench", "extract", archive], folder)
    shutil.rmtree(folder)
    archive.unlink()
    for what, peak in ((f"Peak memory, downloading a {shown} library", download),
                       (f"Peak memory, extracting a {shown} archive", extract)):
        table.rows.append((what, f"{(peak - idle) / 1024:+.1f} MiB", f"idle run {idle / 1024:.1f} MiB", "—",
                           "≤ 8 MiB above a run that downloads nothing"))
        log(f"  {what}: {peak} KiB against {idle} KiB")


def windows_rows(table, work, options):
    """Unpacking under Wine beside a plain create-and-write loop of the same
    files under the same Wine, both in one program (unpack_bench.exe, which
    interleaves them) so that the Wine start is paid once."""
    entries = 200 if options.quick else 2000
    log(f"Windows unpacking under Wine: {entries} entries of 4 KiB")
    folder = fresh(work / "windows-unpack")
    program = SOURCE / "build-windows" / "bin" / "unpack_bench.exe"
    output = subprocess.run([str(SOURCE / "scripts" / "wine-run"), str(program), str(entries), "4096",
                             str(options.repetitions)], cwd=folder, capture_output=True, text=True,
                            timeout=RUN_LIMIT)
    medians = [line.split() for line in output.stdout.splitlines() if line.startswith("median ")]
    if output.returncode != 0 or not medians:
        raise BenchError(f"unpack_bench.exe failed: {output.stdout}{output.stderr}")
    unpacked, plain = float(medians[-1][2]) / 1000, float(medians[-1][4]) / 1000
    table.add(f"Runtime zip under Wine, {entries:,} entries of 4 KiB", unpacked, plain,
              note="≤ 1.5 × a plain create-and-write loop under the same Wine")


def in_private_network():
    """Only the loopback interface: a namespace of our own (scripts/bench's
    unshare), where a qdisc on lo delays nobody else's traffic."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


class DistantServer:
    """The server on 127.0.0.1:port seen from delay_ms away (one way), its
    link optionally capped at rate bytes a second. With netem in the kernel
    (and a network namespace of our own) every loopback packet is delayed;
    otherwise bench/delay_relay.py stands between client and server. `port`
    is where the client connects; `how` says which of the two it is."""

    def __init__(self, port, delay_ms, rate=0):
        self.server_port, self.delay_ms, self.rate = str(port), delay_ms, rate
        self.relay = None
        self.netem = False

    def __enter__(self):
        if self.delay_ms and in_private_network():
            command = ["tc", "qdisc", "add", "dev", "lo", "root", "netem", "delay", f"{self.delay_ms}ms"]
            if self.rate:
                command += ["rate", f"{int(self.rate * 8)}bit"]
            self.netem = subprocess.run(command, capture_output=True, timeout=20).returncode == 0
        if self.netem:
            self.port, self.how = self.server_port, "netem"
            return self
        self.relay = subprocess.Popen([sys.executable, str(DELAY_RELAY), "--upstream", self.server_port,
                                       "--delay-ms", str(self.delay_ms), "--rate", str(self.rate)],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      text=True)
        first = self.relay.stdout.readline()
        if not first.startswith("listening on 127.0.0.1:"):
            self.__exit__()
            raise BenchError(f"the delay relay did not start: {first!r}")
        self.port, self.how = first.strip().rsplit(":", 1)[1], "relay"
        return self

    def __exit__(self, *exc):
        if self.netem:
            subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], capture_output=True, timeout=20)
        if self.relay:
            end_process(self.relay)


def curl_config(path, port, names):
    path.write_text("".join(f'url = "http://127.0.0.1:{port}/update/getfile?name=/lib/{name}"\n'
                            f'output = "lib/{name}"\n' for name in names))
    return path


class PassRuns:
    """The library pass of one release, by the launcher and by curl, into a
    fresh folder each time, against the server at a given port."""

    def __init__(self, work, document, names):
        self.work, self.document, self.names = work, document, names
        self.folder = work / "pass-parallel"

    def launcher(self, port, env=None):
        fresh(self.folder)
        return run([BIN / "launcher_bench", "libraries", self.document, port], cwd=self.folder, env=env)[0]

    def curl(self, port, parallel):
        config = curl_config(self.work / f"curl-{port}.cfg", port, self.names)
        fresh(self.folder / "lib")
        extra = ["--parallel", "--parallel-max", "4"] if parallel else []
        return run(["curl", "-s", "-f", *extra, "-K", config], cwd=self.folder)[0]


def release_document(work, name, libraries):
    """The published document of a release made once per bench run."""
    root = work / f"release-{name}"
    if not root.exists():
        write_release(root, libraries)
    return root, root / "releases" / "1.0" / "version.xml"


def delay_repetitions(options):
    return 1 if options.quick else min(options.repetitions, 3)


def small_jars(options):
    count = 50 if options.quick else 200
    return [(f"lib{i:03}.jar", 64 * KiB) for i in range(count)], f"{count} jars of 64 KiB, all missing"


def large_jars(options):
    count, size = (4, 16 * MiB) if options.quick else (8, 64 * MiB)
    return [(f"big{i}.jar", size) for i in range(count)], f"{count} jars of {size // MiB} MiB, all missing"


def delay_rows(table, work, options):
    """The first install far from the server: the launcher (up to 4
    connections) against curl's tool with 4 at once, and curl on one
    connection for context, through the same delayed path. First, at 0 ms,
    what the relay itself costs against a direct connection."""
    libraries, title = small_jars(options)
    log(f"delay: {title}")
    root, document = release_document(work, "small", libraries)
    runs = PassRuns(work, document, [name for name, _ in libraries])
    repetitions = delay_repetitions(options)
    with ondaro_nginx.NginxProcess(root, work / "nginx-small", workers=2, access_log=False) as nginx:
        with DistantServer(nginx.port, 0) as relay:
            lt, ldt, ct, cdt = interleaved(options.repetitions, lambda: runs.launcher(relay.port),
                                           lambda: runs.launcher(nginx.port), lambda: runs.curl(relay.port, True),
                                           lambda: runs.curl(nginx.port, True))
        table.add(f"{title}, through the relay at 0 ms", lt, ldt, note="the relay's own cost: launcher, direct")
        table.add(f"{title}, through the relay at 0 ms, curl --parallel-max 4", ct, cdt,
                  note="the relay's own cost: curl, direct")
        for delay in (20, 50):
            with DistantServer(nginx.port, delay) as distant:
                log(f"  {delay} ms one way ({distant.how})")
                lt, pt, ot = interleaved(repetitions, lambda: runs.launcher(distant.port),
                                         lambda: runs.curl(distant.port, True),
                                         lambda: runs.curl(distant.port, False))
            table.add(f"{title}, {delay} ms one way ({distant.how})", lt, pt,
                      note="≤ 1.3 × curl --parallel --parallel-max 4")
            table.add(f"{title}, {delay} ms one way, against one connection", lt, ot,
                      note="context: curl on one connection")


def parallel_rows(table, work, options):
    """Next to the server (0 ms, direct): the pass with up to 4 connections
    against the same pass capped at one, and their peak memory, for many
    small jars and for a few large ones."""
    for (libraries, title), name in (small_jars(options), "small"), (large_jars(options), "large"):
        log(f"parallel: {title}")
        root, document = release_document(work, name, libraries)
        runs = PassRuns(work, document, [n for n, _ in libraries])
        with ondaro_nginx.NginxProcess(root, work / f"nginx-{name}", workers=2, access_log=False) as nginx:
            if name == "small":
                lt, ot = interleaved(options.repetitions * 4, lambda: runs.launcher(nginx.port),
                                     lambda: runs.launcher(nginx.port, without("parallel")))
                table.add(f"{title}, 0 ms (direct)", lt, ot, note="no slower than one connection: ≤ 1.0 ×")
            command = [BIN / "launcher_bench", "libraries", document, nginx.port]
            four = peak_kib(command, fresh(runs.folder))
            one = peak_kib(["env", "ONDARO_BENCH_WITHOUT=parallel", *command], fresh(runs.folder))
        table.rows.append((f"Peak memory, {title}, 4 connections against one", f"{four / 1024:.1f} MiB",
                           f"{one / 1024:.1f} MiB", f"{four / one:.2f}", "flat: ≤ one connection + 4 MiB"))
        log(f"  peak {four} KiB with 4 connections, {one} KiB with one")
        shutil.rmtree(runs.folder, ignore_errors=True)


def link_rows(table, work, options):
    """A 1 Gbit/s-like link 20 ms away: large jars, which one connection
    already carries as fast as the link goes."""
    libraries, title = large_jars(options)
    rate = 125_000_000
    log(f"link: {title}, 20 ms one way, capped at {rate // 1_000_000} MB/s")
    root, document = release_document(work, "large", libraries)
    runs = PassRuns(work, document, [name for name, _ in libraries])
    floor = sum(size for _, size in libraries) / rate
    with ondaro_nginx.NginxProcess(root, work / "nginx-large", workers=2, access_log=False) as nginx:
        with DistantServer(nginx.port, 0) as relay:
            rt, dt = interleaved(delay_repetitions(options), lambda: runs.curl(relay.port, False),
                                 lambda: runs.curl(nginx.port, False))
        throughput = sum(size for _, size in libraries) / rt / 1e6
        table.add(f"{title}, through the relay at 0 ms, uncapped, curl", rt, dt,
                  note=f"the relay's own cost: curl on one connection, direct ({throughput:.0f} MB/s through it)")
        with DistantServer(nginx.port, 20, rate) as distant:
            lt, ot, pt = interleaved(delay_repetitions(options), lambda: runs.launcher(distant.port),
                                     lambda: runs.curl(distant.port, False), lambda: runs.curl(distant.port, True))
    table.add(f"{title}, 1 Gbit/s-like link, 20 ms one way ({distant.how})", lt, ot,
              note=f"curl on one connection; the link alone takes {floor:.2f} s")
    table.add(f"{title}, 1 Gbit/s-like link, against curl --parallel-max 4", lt, pt,
              note="one connection fills the link: no gain from 4")


def warm_rows(table, work, options):
    """A warm start's three requests 50 ms away, sharing one kept-alive
    connection and each on a connection of its own; in round trips too."""
    delay = 50
    libraries = [(f"lib{i:02}.jar", 16 * KiB) for i in range(20)]
    root, _ = release_document(work, "warm", libraries)
    folder = work / "warm"

    def warm(port, env=None):
        fresh(folder)
        _, out = run([BIN / "launcher_bench", "warm", port], cwd=folder, env=env)
        return float(out.split()[1]) / 1000

    with ondaro_nginx.NginxProcess(root, work / "nginx-warm", workers=1, access_log=False) as nginx:
        with DistantServer(nginx.port, delay) as distant:
            log(f"warm start: {delay} ms one way ({distant.how})")
            st, it = interleaved(3 if options.quick else options.repetitions, lambda: warm(distant.port),
                                 lambda: warm(distant.port, without("sharing")))
    round_trip = 2 * delay / 1000
    table.add(f"Warm start's three requests, {delay} ms one way ({distant.how})", st, it,
              note=f"one shared connection against one each: {st / round_trip:.1f} against {it / round_trip:.1f} "
                   "round trips (expected 4 and 6)")


def load_rows(table, work, options):
    clients = options.clients
    libraries = [(f"lib{i:02}.jar", 256 * 1024) for i in range(20)]
    root = work / "release-load"
    write_release(root, libraries)
    results = []
    with ondaro_nginx.NginxProcess(root, work / "nginx-load", workers=2, access_log=False) as nginx:
        _, out = run([BIN / "load_bench", nginx.port, clients])
        results.append(("nginx, 2 workers", out.split()))
    demo = subprocess.Popen([str(BIN / "ondaro-demo-server"), "--root", str(root), "--port", "0"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        first = demo.stdout.readline().decode()
        if not first.startswith("listening on 127.0.0.1:"):
            raise BenchError(f"the demo server did not start: {first!r}")
        port = first.split(":")[1].split(",")[0]
        # Its request log goes to a pipe that nobody reads during the run:
        # drained by a thread, so that a full pipe does not slow it.
        import threading
        threading.Thread(target=lambda: [None for _ in demo.stdout], daemon=True).start()
        _, out = run([BIN / "load_bench", port, clients])
        results.append(("demo server", out.split()))
    finally:
        end_process(demo)
    load = []
    for server, fields in results:
        values = dict(zip(fields[2::2], fields[3::2]))
        load.append(f"| {server} | {fields[1]} | {values['rps']} | {values['p99_ms']} ms | {values['p50_ms']} ms | "
                    f"{values['errors']} |")
        log(f"  {server}: {' '.join(fields)}")
    return ("| Server | Passes at once | Requests/s | p99 of a whole pass | median pass | Passes with errors |\n"
            "|---|---|---|---|---|---|\n" + "\n".join(load) +
            f"\n\nEach pass: the probe, the version, the document, then {len(libraries)} libraries of 256 KiB on one "
            "connection, exactly as the launcher requests them; the load generator (libcurl's multi interface) "
            "shares the 2 cores with the server.")


FLEET_CACHE_CONFIG = """daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 16384;
pid nginx.pid;
error_log error.log warn;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    client_body_temp_path tmp/body;
    proxy_temp_path tmp/proxy;
    fastcgi_temp_path tmp/fastcgi;
    uwsgi_temp_path tmp/uwsgi;
    scgi_temp_path tmp/scgi;
    proxy_cache_path cache levels=1:2 keys_zone=ondaro:10m max_size=4g inactive=7d use_temp_path=off;
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://127.0.0.1:{origin};
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_cache ondaro;
            proxy_cache_revalidate on;
            proxy_cache_lock on;
            proxy_cache_lock_timeout 60s;
        }}
    }}
}}
"""


def wait_for_port(port, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise BenchError(f"nothing listens on 127.0.0.1:{port} after {limit} s")


def first_install_targets(document):
    """A first install's requests in the launcher's order, as (target,
    headers): the probe and the version text (asking caches to revalidate),
    the document, each library and the runtime by their content."""
    text = Path(document).read_text()
    entries = re.findall(r'<(lib|jre)[^>]* sha256="([0-9a-f]{64})"[^>]*>([^<]+)</', text)
    fresh = {"Cache-Control": "no-cache"}
    targets = [("/update/version", fresh), ("/update/version", fresh), ("/update/getfile?version=1.0", {})]
    for kind, digest, name in entries:
        prefix = "/update/getfile?name=/lib/" if kind == "lib" else "/update/getfile?jre="
        targets.append((f"{prefix}{name}&sha256={digest}", {}))
    return targets


def install_all(port, targets, installs):
    """installs first installs at once, each its requests in order on one
    kept-alive connection; the bytes received in all."""
    import concurrent.futures
    import http.client

    def install(_):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=RUN_LIMIT)
        received = 0
        try:
            for target, headers in targets:
                connection.request("GET", target, headers=headers)
                answer = connection.getresponse()
                while chunk := answer.read(1 << 20):
                    received += len(chunk)
                if answer.status != 200:
                    raise BenchError(f"{target}: status {answer.status}")
        finally:
            connection.close()
        return received

    with concurrent.futures.ThreadPoolExecutor(max_workers=installs) as pool:
        return sum(pool.map(install, range(installs)))


def origin_traffic(nginx):
    """(requests, body bytes) in the origin's access log so far."""
    lines = nginx.access_lines()
    return len(lines), sum(int(line.split('"')[2].split()[1]) for line in lines)


def fleet_rows(table, work, options):
    """N first installs at once through nginx proxy_cache with its lock (a
    miss for one object collapsed into one origin request), against the
    same N straight to the origin."""
    libraries = [(f"lib{i}.jar", 512 * 1024) for i in range(8)]
    root = work / "release-fleet"
    document = write_release(root, libraries)
    targets = first_install_targets(document)
    counts = (200, 1000) if not options.quick else (50, 200)
    rows = []
    with ondaro_nginx.NginxProcess(root, work / "nginx-fleet", workers=2) as origin:
        for installs in counts:
            log(f"fleet: {installs} first installs at once, direct and through a cache")
            before = origin_traffic(origin)
            install_all(origin.port, targets, installs)
            direct = [a - b for a, b in zip(origin_traffic(origin), before)]
            folder = fresh(work / f"fleet-cache-{installs}")
            (folder / "tmp").mkdir()
            port = ondaro_nginx.unused_local_port()
            (folder / "nginx.conf").write_text(FLEET_CACHE_CONFIG.format(port=port, origin=origin.port))
            cache = subprocess.Popen([ondaro_nginx.nginx_program(), "-p", f"{folder}/", "-c", str(folder / "nginx.conf"),
                                      "-e", str(folder / "error.log")], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for_port(port)
                before = origin_traffic(origin)
                started = time.monotonic()
                received = install_all(port, targets, installs)
                seconds = time.monotonic() - started
                cached = [a - b for a, b in zip(origin_traffic(origin), before)]
            finally:
                end_process(cache)
            rows.append(f"| {installs} | {len(targets)} | {cached[0]} ({cached[0] / installs:.3f}) | "
                        f"{cached[1] / MiB:.1f} MB ({cached[1] / installs / 1024:.1f} KiB) | "
                        f"{direct[0]} ({direct[0] / installs:.0f}) | {direct[1] / MiB:.0f} MB "
                        f"({direct[1] / installs / MiB:.1f} MiB) | {received / MiB:.0f} MB in {seconds:.1f} s |")
            log(f"  through the cache: {cached[0]} origin requests, {cached[1]} bytes; direct: {direct[0]}, {direct[1]}")
    return ("| First installs at once | Requests per install | Origin requests through the cache (per install) | "
            "Origin bytes through the cache (per install) | Origin requests direct (per install) | "
            "Origin bytes direct (per install) | Desktops received |\n|---|---|---|---|---|---|---|\n" +
            "\n".join(rows) +
            f"\n\nEach install: the probe and the version text (with Cache-Control: no-cache), the document, "
            f"{len(libraries)} jars of 512 KiB and a small runtime by their content, in order on one connection; "
            "the cache is nginx proxy_cache with proxy_cache_lock, started empty for each row. The version text is "
            "revalidated by every install only where the cache honours the request's no-cache (squid does; nginx "
            "and varnish answer it from their copy for its 30 s).")


def main():
    parser = argparse.ArgumentParser(description="the launcher side by side with curl, unzip and libxml2")
    parser.add_argument("--bin", default=str(SOURCE / "build" / "bin"))
    parser.add_argument("--work", help="folder for the data sets (default: a new temporary one, removed after)")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--clients", type=int, default=500)
    parser.add_argument("--quick", action="store_true", help="smaller data sets (the table says so)")
    parser.add_argument("--only", nargs="*",
                        default=["pass", "currency", "hash", "extract", "parse", "memory", "delay", "parallel",
                                 "link", "warm", "load", "fleet"])
    parser.add_argument("--output", help="also write the tables to this file")
    parser.add_argument("--windows", action="store_true",
                        help="only the Windows rows: the Windows program's unpacking under Wine")
    options = parser.parse_args()
    if options.windows:
        options.only = ["windows"]
    global BIN
    BIN = Path(options.bin)
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)

    work = Path(options.work) if options.work else Path(tempfile.mkdtemp(prefix="ondaro-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    table = Table()
    load = ""
    try:
        steps = {"pass": library_pass_row, "currency": currency_rows, "hash": hash_row, "extract": extraction_rows,
                 "parse": parse_row, "memory": memory_rows, "windows": windows_rows, "delay": delay_rows,
                 "parallel": parallel_rows, "link": link_rows, "warm": warm_rows}
        for name in options.only:
            if name in steps:
                steps[name](table, work, options)
        if "load" in options.only:
            load = load_rows(table, work, options)
        if "fleet" in options.only:
            load += ("\n\n" if load else "") + fleet_rows(table, work, options)
    finally:
        if not options.work:
            shutil.rmtree(work, ignore_errors=True)
    header = (f"Medians of {options.repetitions} interleaved runs{' (quick: smaller data sets)' if options.quick else ''}, "
              f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores, "
              f"{os.uname().release}, load average {os.getloadavg()[0]:.1f} at the end.")
    text = header + "\n\n" + table.text() + ("\n\n" + load if load else "") + "\n"
    print(text)
    if options.output:
        Path(options.output).write_text(text)


if __name__ == "__main__":
    try:
        main()
    except (BenchError, ondaro_nginx.ConfigError) as error:
        print(f"bench: {error}", file=sys.stderr)
        sys.exit(1)
