"""Runs the real launcher under a private X server, for tests.

Everything here talks only to 127.0.0.1, bounds every wait with a timeout,
and stops what it started by that process's own id.

    from harness import XServer, Installation, UpdateServer

    with XServer() as x, Installation() as install, UpdateServer() as server:
        server.route("/update/version", b"1.0")
        install.write_config("127.0.0.1", server.port)
        run = install.start(x)
        splash = x.wait_for_window(size=(595, 366), pid=run.pid)
        x.screenshot("splash")
        x.close_window(splash)
        assert run.wait() == 0

Paths come from the environment that CMake sets for the tests:
ONDARO_LAUNCHER (the program), ONDARO_ARTIFACTS (screenshots), and for other
programs whatever the test reads itself. Without them the harness falls back
to build/bin and build/artifacts of the source tree.
"""

import ctypes
import ctypes.util
import hashlib
import http.server
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from pathlib import Path

DEFAULT_TIMEOUT = 30.0
POLL_INTERVAL = 0.05
SCREEN = "1024x768x24"

SOURCE_ROOT = Path(__file__).resolve().parents[2]
PROGRAM_NAME = "ondaro-launcher"


class HarnessError(AssertionError):
    """A wait ran out or a helper program failed."""


def launcher_program():
    return Path(os.environ.get("ONDARO_LAUNCHER", SOURCE_ROOT / "build" / "bin" / PROGRAM_NAME))


def artifacts_dir():
    folder = Path(os.environ.get("ONDARO_ARTIFACTS", SOURCE_ROOT / "build" / "artifacts"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def written_config(host, port, logger="info", params=()):
    """config.xml as the launcher's server dialog writes it (plain ASCII values)."""
    lines = ["<ondaro-config>", f"  <hostname>{host}</hostname>", f"  <port>{port}</port>",
             f"  <logger>{logger}</logger>", "  <params>"]
    lines += [f'    <param name="{key}">{value}</param>' for key, value in params]
    lines += ["  </params>", "</ondaro-config>"]
    return "".join(line + "\r\n" for line in lines).encode()


def unused_local_port():
    """A TCP port on 127.0.0.1 where nothing listens (at the moment of asking)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def network_interfaces():
    """The names of this network namespace's interfaces."""
    return sorted(name for _, name in socket.if_nameindex())


def require_private_network(interfaces=network_interfaces):
    """Raises unless the only network interface here is the loopback one, as
    in scripts/isolate's private namespace: the real program must never reach
    the machine's name server or any address but 127.0.0.1."""
    names = interfaces()
    if names != ["lo"]:
        raise HarnessError(f"the real program runs only in a private network namespace (scripts/isolate); "
                           f"interfaces here: {', '.join(names)}")


def wait_until(condition, timeout=DEFAULT_TIMEOUT, what="condition", poll=POLL_INTERVAL):
    """Polls condition() every poll seconds until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(poll)


def stop_process(process, timeout=10.0):
    """Ends a process we started, by its own pid: politely, then by force."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=timeout)


# --- X server ---------------------------------------------------------------


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


# Xlib's default error handler ends the whole process, for example when a
# window closed before our message reached it; errors are ignored instead.
_X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, error: 0)


def _xlib():
    library = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    library.XSetErrorHandler.argtypes = [ctypes.c_void_p]
    library.XSetErrorHandler(ctypes.cast(_X_ERROR_HANDLER, ctypes.c_void_p))
    library.XOpenDisplay.restype = ctypes.c_void_p
    library.XOpenDisplay.argtypes = [ctypes.c_char_p]
    library.XInternAtom.restype = ctypes.c_ulong
    library.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    library.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.POINTER(_XEvent)]
    library.XFlush.argtypes = [ctypes.c_void_p]
    library.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    library.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return library


class XServer:
    """A private Xvfb on a free display number, optionally with openbox.

    Use as a context manager, or call start() and stop().
    """

    def __init__(self, window_manager=False, screen=SCREEN, timeout=DEFAULT_TIMEOUT):
        self.window_manager = window_manager
        self.screen = screen
        self.timeout = timeout
        self.display = None
        self._xvfb = None
        self._openbox = None
        self._log = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._log = tempfile.TemporaryFile()
        read_end, write_end = os.pipe()
        try:
            # -displayfd: the server picks a free display number and writes it
            # to the pipe once it accepts connections.
            self._xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset", "-screen", "0", self.screen],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)
            os.close(write_end)
            write_end = None
            number = b""
            deadline = time.monotonic() + self.timeout
            while not number.endswith(b"\n"):
                remaining = deadline - time.monotonic()
                ready, _, _ = select.select([read_end], [], [], max(0.0, remaining))
                if not ready:
                    raise HarnessError("Xvfb did not report a display in time")
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise HarnessError("Xvfb ended before reporting a display")
                number += chunk
            self.display = ":" + number.decode().strip()
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        if self.window_manager:
            self._start_openbox()

    def _start_openbox(self):
        self._openbox = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(), stdin=subprocess.DEVNULL,
                                         stdout=self._log, stderr=self._log)

        def managing():
            root = self._run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
            return "window id" in root

        wait_until(managing, self.timeout, "openbox to manage the screen")

    def stop(self):
        stop_process(self._openbox)
        stop_process(self._xvfb)
        self._openbox = self._xvfb = None
        if self._log:
            self._log.close()
            self._log = None

    def env(self, extra=None):
        """The environment for a program on this display."""
        env = dict(os.environ)
        for name in ("WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        env.update({
            "DISPLAY": self.display,
            "GDK_BACKEND": "x11",
            # No accessibility bus or settings daemon to wait for.
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
        })
        env.update(extra or {})
        return env

    def _run(self, args, timeout=None, check=True):
        try:
            result = subprocess.run(args, env=self.env(), stdin=subprocess.DEVNULL, capture_output=True,
                                    text=True, timeout=timeout or self.timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"{args[0]} did not finish in time: {' '.join(args)}") from None
        if check and result.returncode != 0:
            raise HarnessError(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
        return result.stdout

    def xdotool(self, *args, timeout=None, check=True):
        return self._run(["xdotool", *map(str, args)], timeout=timeout, check=check)

    # --- Windows

    def find_windows(self, name="^Ondaro$", only_visible=True):
        """Ids of the windows whose title matches the regular expression."""
        args = ["search", "--onlyvisible", "--name", name] if only_visible else ["search", "--name", name]
        return [int(line) for line in self.xdotool(*args, check=False).split()]

    def geometry(self, window):
        """(x, y, width, height) of the window's own X window; None once it is gone."""
        values = {}
        for line in self.xdotool("getwindowgeometry", "--shell", window, check=False).splitlines():
            key, _, value = line.partition("=")
            values[key] = value
        if "WIDTH" not in values:
            return None
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def window_pid(self, window):
        text = self.xdotool("getwindowpid", window, check=False).strip()
        return int(text) if text.isdigit() else None

    def wait_for_window(self, name="^Ondaro$", size=None, pid=None, exclude=(), timeout=None):
        """Waits until a visible window matches: title, and when given the
        size (width, height) of its X window, the pid that owns it, and not
        one of the excluded ids. Returns its id."""
        timeout = timeout or self.timeout
        deadline = time.monotonic() + timeout
        # The first window of that name, without polling.
        self.xdotool("search", "--sync", "--onlyvisible", "--name", name, timeout=timeout, check=False)

        def matching():
            for window in self.find_windows(name):
                if window in exclude:
                    continue
                if pid is not None and self.window_pid(window) != pid:
                    continue
                geometry = self.geometry(window)
                if geometry is None or (size is not None and tuple(geometry[2:]) != tuple(size)):
                    continue
                return window
            return None

        return wait_until(matching, max(0.0, deadline - time.monotonic()),
                          f"a window named {name!r}" + (f" of {size[0]}x{size[1]}" if size else ""))

    def map_state(self, window):
        """The window's map state as xwininfo names it: "IsViewable",
        "IsUnMapped" or "IsUnviewable"; None once it is gone."""
        for line in self._run(["xwininfo", "-id", str(window)], check=False).splitlines():
            key, _, value = line.strip().partition(": ")
            if key == "Map State":
                return value
        return None

    def wait_until_hidden(self, window, timeout=None):
        wait_until(lambda: window not in self.find_windows(".*"), timeout or self.timeout,
                   f"window {window} to disappear")

    def close_window(self, window):
        """Asks the window to close as a window manager's close box does
        (WM_DELETE_WINDOW), without needing a window manager."""
        xlib = _xlib()
        connection = xlib.XOpenDisplay(self.display.encode())
        if not connection:
            raise HarnessError(f"cannot open display {self.display}")
        try:
            event = _XEvent()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = window
            event.xclient.message_type = xlib.XInternAtom(connection, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.data[0] = xlib.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
            event.xclient.data[1] = 0  # CurrentTime
            xlib.XSendEvent(connection, window, 0, 0, ctypes.byref(event))
            xlib.XSync(connection, 0)
        finally:
            xlib.XCloseDisplay(connection)

    # --- Input

    def focus(self, window):
        """Gives the window the keyboard focus (works without a window manager)."""
        if self.window_manager:
            self.xdotool("windowactivate", "--sync", window)
        else:
            self.xdotool("windowfocus", "--sync", window)

    def key(self, *keys, window=None):
        """Presses keys such as "Return", "Escape" or "ctrl+a"; into window when given."""
        if window is not None:
            self.focus(window)
        self.xdotool("key", "--clearmodifiers", *keys)

    def type_text(self, text, window=None):
        if window is not None:
            self.focus(window)
        self.xdotool("type", "--delay", "20", "--clearmodifiers", text)

    def click(self, window, x, y, button=1):
        """Clicks at (x, y) inside the window's own X window."""
        self.xdotool("mousemove", "--sync", "--window", window, x, y, "click", button)

    # --- Pictures

    def screenshot(self, name):
        """The whole screen as artifacts/<name>.png; returns the path."""
        path = artifacts_dir() / f"{name}.png"
        self._run(["import", "-window", "root", str(path)])
        return path


# --- The program in a fresh install folder -----------------------------------


class LauncherRun:
    """One run of the launcher; its output is kept outside the install folder."""

    def __init__(self, process, output_dir):
        self.process = process
        self.pid = process.pid
        self._output_dir = output_dir

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """The exit status; raises when the program does not end in time, and
        then ends it, so that no later wait meets it still running."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise HarnessError(f"launcher {self.pid} did not end within {timeout:.0f} s") from None

    def running(self):
        return self.process.poll() is None

    def stop(self):
        stop_process(self.process)

    def stdout(self):
        return (self._output_dir / "stdout").read_bytes()

    def stderr(self):
        return (self._output_dir / "stderr").read_bytes()


class Installation:
    """A temporary install folder holding a copy of the program (under
    program_name), plus a separate start folder that runs begin in (as from a
    shortcut elsewhere)."""

    def __init__(self, program=None, folder_name=None, program_name=PROGRAM_NAME):
        self.summary = None  # the last log_lines' run summary
        self.folder = Path(tempfile.mkdtemp(prefix="ondaro-install-"))
        if folder_name is not None:
            # A folder of that name (bytes allowed) inside the temporary one.
            self._parent = self.folder
            self.folder = self._parent / os.fsdecode(folder_name)
            self.folder.mkdir()
        self.start_folder = Path(tempfile.mkdtemp(prefix="ondaro-start-"))
        self._output = Path(tempfile.mkdtemp(prefix="ondaro-output-"))
        self.program = self.folder / program_name
        shutil.copy2(program or launcher_program(), self.program)
        self._runs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def cleanup(self):
        for run in self._runs:
            run.stop()
        for folder in (getattr(self, "_parent", self.folder), self.start_folder, self._output):
            shutil.rmtree(folder, ignore_errors=True)

    def path(self, name):
        return self.folder / name

    def write(self, name, content):
        path = self.path(name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return path

    def read(self, name):
        """The file's bytes, or None when it does not exist."""
        path = self.path(name)
        return path.read_bytes() if path.is_file() else None

    def write_config(self, host, port, logger="info", params=()):
        return self.write("config.xml", written_config(host, port, logger, params))

    def names(self):
        """What the install folder holds, sorted."""
        return sorted(entry.name for entry in self.folder.iterdir())

    def log_lines(self):
        """bootstrap.log's lines without time stamp and host ("Info: ..."),
        and without the run summary line: each run's one summary, checked
        here to be the last line or the one before the statistics line, is
        kept parsed in .summary (None when the log has none), so the tests of
        the other lines need not know its duration."""
        content = self.read("bootstrap.log")
        if content is None:
            return None
        lines = [line.split(" ", 2)[2] if line.count(" ") >= 2 else line
                 for line in content.decode("latin-1").split("\r\n")[:-1]]
        self.summary = take_run_summary(lines)
        return lines

    def start(self, xserver=None, args=(), env=None, wrapper=(), preexec=None, interfaces=network_interfaces):
        """Starts the program from the start folder; on xserver's display when
        given, otherwise with env as the whole environment. wrapper is a
        command that execs the program (so the pid stays the program's);
        preexec runs in the child before the program starts. Refuses to
        start it outside a private network namespace."""
        require_private_network(interfaces)
        output = Path(tempfile.mkdtemp(dir=self._output))
        environment = xserver.env(env) if xserver else env
        with open(output / "stdout", "wb") as stdout, open(output / "stderr", "wb") as stderr:
            process = subprocess.Popen([*wrapper, str(self.program), *args], cwd=self.start_folder,
                                       env=environment, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                       preexec_fn=preexec)
        run = LauncherRun(process, output)
        self._runs.append(run)
        return run


# --- Certificates for https ---------------------------------------------------

# The CA bundle that Debian's libcurl reads (and Wine's root store imports).
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# Runs the program (the arguments after it) with the bundle (its first
# argument) in place of the system's.
BUNDLE_WRAPPER = 'mount --bind "$0" ' + SYSTEM_BUNDLE + ' && exec "$@"'


def openssl(*args, cwd):
    result = subprocess.run(["openssl", *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=DEFAULT_TIMEOUT)
    if result.returncode != 0:
        raise AssertionError(f"openssl {' '.join(args)} failed: {result.stderr}")


class TestCertificates:
    """In the folder: two CAs (ca-trusted, ca-unknown) and server
    certificates signed by them, each NAME.pem with its key NAME.key:
        trusted     IP:127.0.0.1, DNS:localhost, by ca-trusted
        unknown     the same names, by ca-unknown
        other-name  DNS:update.other.example only, by ca-trusted
        cn-only     no subject alternative names, CN 127.0.0.1, by ca-trusted
    bundle.pem holds ca-trusted alone."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        for ca in ("ca-trusted", "ca-unknown"):
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                    "-subj", f"/CN=Ondaro test {ca}", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                    "-keyout", f"{ca}.key", "-out", f"{ca}.pem", cwd=self.folder)
        for name, ca, names in (("trusted", "ca-trusted", "IP:127.0.0.1,DNS:localhost"),
                                ("unknown", "ca-unknown", "IP:127.0.0.1,DNS:localhost"),
                                ("other-name", "ca-trusted", "DNS:update.other.example"),
                                ("cn-only", "ca-trusted", None)):
            (self.folder / f"{name}.ext").write_text(
                (f"subjectAltName={names}\n" if names else "") + "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
            subject = f"/CN=Ondaro test {name}" if names else "/CN=127.0.0.1"
            openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                    subject, "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=self.folder)
            openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
                    "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem",
                    cwd=self.folder)
        shutil.copyfile(self.folder / "ca-trusted.pem", self.folder / "bundle.pem")

    def pair(self, name):
        return (self.folder / f"{name}.pem", self.folder / f"{name}.key")

    def bundle_wrapper(self):
        """A wrapper for Installation.start: the program runs in a mount
        namespace of its own, with bundle.pem in place of the system's
        bundle, and keeps the process id."""
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", BUNDLE_WRAPPER,
                str(self.folder / "bundle.pem")]



# --- A small update server ---------------------------------------------------


class UpdateServer:
    """An HTTP server on 127.0.0.1 (a free port) in a thread of this process.

    route(target, body, status) answers a request target (path and query)
    with the status (200 unless given) and the body; redirect(target,
    location) answers it with 302 to the location; targets without either get
    404. answers(target, *answers) answers it with each (status, body,
    headers) in turn, the last one for good. hold(target) keeps such requests waiting until release() (at most
    the timeout). cut(target, after) announces the whole body but sends only
    its first bytes and closes; with stop=True the server then stops
    listening, until start() serves again on the same port; with
    once_answered, only once those targets have been answered whole (at most
    the timeout), so that no other transfer meets the stop. tls, a
    (certificate file, key file) pair, makes it speak https."""

    def __init__(self, timeout=DEFAULT_TIMEOUT, tls=None):
        self.timeout = timeout
        self._tls = tls
        self.requests = []
        self._routes = {}
        self._cuts = {}
        self._answered = set()
        self._redirects = {}
        self._sequences = {}
        self._held = set()
        self._released = threading.Event()
        self._changed = threading.Condition()
        self._http = self._thread = None
        self.port = 0
        self._listen()

    def _listen(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Headers and body go out in separate writes: without this, each
            # answer on a kept-alive connection waits for a delayed ACK (40 ms).
            disable_nagle_algorithm = True

            def do_GET(self):
                headers = {}
                with server._changed:
                    server.requests.append(self.path)
                    server._changed.notify_all()
                    sequence = server._sequences.get(self.path)
                    if sequence:
                        answer = sequence.pop(0) if len(sequence) > 1 else sequence[0]
                if self.path in server._held:
                    server._released.wait(server.timeout)
                status, body = server._routes.get(self.path, (404, b""))
                if sequence:
                    status, body, headers = answer
                cut = server._cuts.get(self.path)
                location = server._redirects.get(self.path)
                if location is not None:
                    status, body = 302, b"moved elsewhere"
                if cut is not None:
                    with server._changed:
                        server._changed.wait_for(lambda: server._answered.issuperset(cut[2]), server.timeout)
                try:
                    self.send_response(status)
                    if location is not None:
                        self.send_header("Location", location)
                    for name, value in headers.items():
                        self.send_header(name, value)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body if cut is None else body[:cut[0]])
                    self.wfile.flush()
                except ConnectionError:
                    pass  # the program ended while its request was held
                with server._changed:
                    server._answered.add(self.path)
                    server._changed.notify_all()
                if cut is not None:
                    self.close_connection = True
                    if cut[1]:
                        server.stop()

            def log_message(self, *args):
                pass

        self._http = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self._http.daemon_threads = True
        if self._tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self._tls)
            # The handshake runs in the request's thread: one that fails
            # never holds up the accepting loop.
            self._http.socket = context.wrap_socket(self._http.socket, server_side=True,
                                                    do_handshake_on_connect=False)
        self.port = self._http.server_address[1]
        self._thread = threading.Thread(target=self._http.serve_forever, kwargs={"poll_interval": 0.1},
                                        daemon=True)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        with self._changed:
            if self._http is None:
                self._released.clear()
                self._listen()
            self._thread.start()

    def stop(self):
        self._released.set()
        with self._changed:
            http_server, thread = self._http, self._thread
            self._http = self._thread = None
        if http_server is None:
            return
        if thread.is_alive():
            http_server.shutdown()
        http_server.server_close()
        thread.join(self.timeout)

    def route(self, target, body, status=200):
        self._routes[target] = (status, body if isinstance(body, bytes) else body.encode())
        self._cuts.pop(target, None)

    def answers(self, target, *answers):
        with self._changed:
            self._sequences[target] = [(status, body if isinstance(body, bytes) else body.encode(), headers)
                                       for status, body, headers in answers]

    def cut(self, target, after, stop=False, once_answered=()):
        self._cuts[target] = (after, stop, frozenset(once_answered))

    def redirect(self, target, location):
        self._redirects[target] = location

    def hold(self, target):
        self._released.clear()
        self._held.add(target)

    def release(self):
        self._released.set()

    def wait_for_request(self, target, timeout=None):
        with self._changed:
            if not self._changed.wait_for(lambda: target in self.requests, timeout or self.timeout):
                raise HarnessError(f"no request for {target} arrived")


# --- Release pieces for whole runs -------------------------------------------

SEVERITIES = ("Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug")
SEPARATOR = "=" * 51
CLIENT_RECORD = "client-run.txt"

# Stands in for a Java runtime's launcher: records, in its working folder,
# every word it was started with (its own path first), the folder, where its
# standard handles lead, and whether it leads its own session. It writes a
# part file and renames it, so a record that exists is complete.
RECORDING_JAVA = b"""#!/bin/sh
handles=$(for fd in 0 1 2; do printf 'fd%s=%s\\n' "$fd" "$(readlink /proc/$$/fd/$fd)"; done)
{
  for word in "$0" "$@"; do printf 'arg=%s\\n' "$word"; done
  printf 'cwd=%s\\n' "$(pwd -P)"
  printf '%s\\n' "$handles"
  printf 'pid=%s\\n' "$$"
  printf 'sid=%s\\n' "$(sed 's/^.*) //' /proc/$$/stat | cut -d' ' -f4)"
} >client-run.part && mv client-run.part client-run.txt
"""


def runtime_zip(top="runtime-1", java=RECORDING_JAVA, extra=()):
    """A runtime archive as the update server serves it: entries under the
    top folder, bin/java executable (Unix modes stored), a plain file beside,
    and the extra (name, mode, content) entries after them."""
    import io
    import zipfile

    def entry(name, mode):
        info = zipfile.ZipInfo(name, date_time=(2024, 3, 5, 12, 30, 0))
        info.create_system = 3
        info.external_attr = mode << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        if name.endswith("/"):
            info.external_attr |= 0x10  # the MS-DOS folder flag
        return info

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr(entry(f"{top}/", 0o040755), b"")
        archive.writestr(entry(f"{top}/bin/", 0o040755), b"")
        archive.writestr(entry(f"{top}/bin/java", 0o100755), java)
        archive.writestr(entry(f"{top}/release", 0o100644), b'JAVA_VERSION="recording stand-in"\n')
        for name, mode, content in extra:
            archive.writestr(entry(name, mode), content)
    return buffer.getvalue()


def big_runtime_zip(top="runtime-1", files=4000, size=8192, java=RECORDING_JAVA):
    """A runtime archive with many files below lib/, so that unpacking it
    takes a while. Returns the archive and {stored name: content} of its
    files (bin/java and release included)."""
    import io
    import zipfile

    contents = {f"{top}/bin/java": java, f"{top}/release": b'JAVA_VERSION="big stand-in"\n'}
    for index in range(files):
        contents[f"{top}/lib/part{index // 100:03d}/file{index:05d}.bin"] = (b"%05d " % index) * (size // 6)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        for name, content in contents.items():
            info = zipfile.ZipInfo(name, date_time=(2024, 3, 5, 12, 30, 0))
            info.create_system = 3
            info.external_attr = (0o100755 if name.endswith("/bin/java") else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, content)
    return buffer.getvalue(), contents


def claim_zip64_entry_count(archive, count):
    """The archive (as bytes, without a comment) turned into a zip64 one whose
    end records claim count entries, whatever it holds."""
    import struct

    end = len(archive) - 22
    signature, _, _, _, _, directory_size, directory_offset, _ = struct.unpack("<IHHHHIIH", archive[end:])
    if signature != 0x06054B50:
        raise HarnessError("no end record where an archive without a comment has it")
    record = directory_offset + directory_size
    zip64_end = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, directory_size,
                            directory_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, record, 1)
    classic_end = struct.pack("<IHHHHIIH", 0x06054B50, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return archive[:record] + zip64_end + locator + classic_end


def lying_zip64_archive(count=2 ** 40):
    """465 bytes: one stored entry, and zip64 end records claiming count entries."""
    import io
    import zipfile

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr(zipfile.ZipInfo("runtime-1/bin/java", date_time=(2024, 3, 5, 12, 30, 0)), b"j" * 255)
    return claim_zip64_entry_count(buffer.getvalue(), count)


def version_document(libraries, runtimes, date="2024-03-05"):
    """The document: libraries as (name, size), runtimes as (platform, name)."""
    from xml.sax.saxutils import escape, quoteattr
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<version>", f"  <date>{escape(date)}</date>", "  <libs>"]
    lines += [f"    <lib size={quoteattr(str(size))}>{escape(name)}</lib>" for name, size in libraries]
    lines += ["  </libs>", "  <jres>"]
    lines += [f"    <jre platform={quoteattr(platform)}>{escape(name)}</jre>" for platform, name in runtimes]
    lines += ["  </jres>", "</version>", ""]
    return "\n".join(lines).encode()


LIBRARY_TARGET = "/update/getfile?name="


def libraries_sorted(targets):
    """Request targets with the library requests sorted among themselves.

    The pass fetches libraries over several connections, so the order in which
    a server sees them varies; the document's requests come before them and
    the runtime's after, and those stay where they are."""
    libraries = iter(sorted(t for t in targets if t.startswith(LIBRARY_TARGET)))
    return [next(libraries) if t.startswith(LIBRARY_TARGET) else t for t in targets]


def read_client_record(install, timeout=DEFAULT_TIMEOUT):
    """The stand-in java's record, once complete: {"args": [...], "cwd": ..., ...}."""
    content = wait_until(lambda: install.read(CLIENT_RECORD), timeout, CLIENT_RECORD)
    record = {"args": []}
    for line in content.decode().splitlines():
        key, _, value = line.partition("=")
        if key == "arg":
            record["args"].append(value)
        else:
            record[key] = value
    return record


def banner(title):
    """The log's section banner, as log_lines() gives it."""
    return ["Info: ", f"Info: {SEPARATOR}", f"Info: {title}", f"Info: {SEPARATOR}"]


def one_line(text):
    """text as the launcher's log writes it: control characters escaped, so
    that each record stays on one line."""
    named = {"\r": "\\r", "\n": "\\n", "\t": "\\t"}
    return "".join(named.get(c, f"\\x{ord(c):02X}") if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c
                   for c in text)


RUN_SUMMARY_PREFIX = "Info: Run summary: "
RUN_SUMMARY = re.compile(r"Info: Run summary: outcome=(?P<outcome>\S+) version=(?P<version>\S+) files=(?P<files>\d+) "
                         r"bytes=(?P<bytes>\d+) duration_ms=(?P<duration_ms>\d+)(?: reason=(?P<reason>.*))?")


def take_run_summary(lines):
    """Removes the run summary line from lines (log_lines' form) and returns
    its fields as a dict, or None when there is none. Raises AssertionError
    when there are several, or one out of place or form."""
    found = [index for index, line in enumerate(lines) if line.startswith(RUN_SUMMARY_PREFIX)]
    if not found:
        return None
    if len(found) > 1:
        raise AssertionError(f"more than one run summary: {[lines[index] for index in found]}")
    index = found[0]
    closing = index == len(lines) - 2 and lines[-1].startswith("Info: [Logger] Statistics:")
    if index != len(lines) - 1 and not closing:
        raise AssertionError(f"the run summary is not at the end of the log: {lines[index:]}")
    line = lines.pop(index)
    match = RUN_SUMMARY.fullmatch(line)
    if not match:
        raise AssertionError(f"not a run summary: {line}")
    return {key: int(value) if key in ("files", "bytes", "duration_ms") else value
            for key, value in match.groupdict().items()}


def statistics_line(lines, debug=0):
    """The logger's closing line for a log whose earlier lines are lines (in
    log_lines' form: the run summary, one Info line more, left out). The
    logger counts what its writer leaves out too: debug is the number of Debug
    messages that an info-level log does not show."""
    counts = [sum(1 for line in lines if line.startswith(name + ": ")) for name in SEVERITIES]
    counts[SEVERITIES.index("Info")] += 1
    counts[SEVERITIES.index("Debug")] += debug
    return "Info: [Logger] Statistics:  " + "  ".join(f"{name}:{count}" for name, count in zip(SEVERITIES, counts))


# --- The project's demo update server ----------------------------------------


def demo_server_program():
    return Path(os.environ.get("ONDARO_DEMO_SERVER", SOURCE_ROOT / "build" / "bin" / "ondaro-demo-server"))


def by_content(target, content):
    """The target naming the file's content as well, as the launcher asks
    for a file whose digest the document lists."""
    return target + "&sha256=" + hashlib.sha256(content).hexdigest()


def publish(version_folder, served, sign=None):
    """`ondaro-demo-server --publish` of one version folder into the served
    folder (with --sign SECRET_KEY when sign names one); its output lines."""
    command = [str(demo_server_program()), "--publish", str(version_folder), "--to", str(served)]
    if sign:
        command += ["--sign", str(sign)]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=DEFAULT_TIMEOUT)
    if result.returncode != 0:
        raise HarnessError(f"--publish {version_folder} failed ({result.returncode}): {result.stderr}")
    return result.stdout.splitlines()


def roll_back(version, served, sign=None):
    """`ondaro-demo-server --rollback VERSION --to SERVED` (signed again when sign names a key)."""
    command = [str(demo_server_program()), "--rollback", version, "--to", str(served)]
    if sign:
        command += ["--sign", str(sign)]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=DEFAULT_TIMEOUT)
    if result.returncode != 0:
        raise HarnessError(f"--rollback {version} failed ({result.returncode}): {result.stderr}")


def published(release, sign=None):
    """A release folder (one folder per version) published, oldest version
    first, into the served folder beside it, RELEASE.served, made afresh."""
    release = Path(release)
    served = release.with_name(release.name + ".served")
    shutil.rmtree(served, ignore_errors=True)
    versions = [p for p in release.iterdir() if p.is_dir() and all(part.isdigit() for part in p.name.split("."))]
    for version in sorted(versions, key=lambda p: [int(part) for part in p.name.split(".")]):
        publish(version, served, sign)
    return served


class DemoServer:
    """ondaro-demo-server serving a folder of published releases on 127.0.0.1.

    port 0 lets it pick a free one; .port is the one it listens on.
    .requests holds the request targets it logged, in order."""

    def __init__(self, root, port=0, timeout=DEFAULT_TIMEOUT):
        self.root = Path(root)
        self.port = port
        self.timeout = timeout
        self.requests = []
        self._lines = []
        self._changed = threading.Condition()
        self._process = None
        self._reader = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._process = subprocess.Popen(
            [str(demo_server_program()), "--root", str(self.root), "--port", str(self.port), "--bind", "127.0.0.1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            with self._changed:
                if not self._changed.wait_for(lambda: self._lines or self._process.poll() is not None,
                                              self.timeout):
                    raise HarnessError("the demo server did not report its address in time")
                first = self._lines[0] if self._lines else ""
            prefix = "listening on 127.0.0.1:"
            if not first.startswith(prefix):
                raise HarnessError(f"the demo server did not start: {first!r}")
            self.port = int(first[len(prefix):].split(",", 1)[0])
        except BaseException:
            self.stop()
            raise

    def _read(self):
        for raw in self._process.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            with self._changed:
                if self._lines and line.startswith(("GET ", "HEAD ")):
                    self.requests.append(line.split(" ")[1])
                self._lines.append(line)
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def stop(self):
        stop_process(self._process)
        if self._reader:
            self._reader.join(self.timeout)
        if self._process:
            self._process.stdout.close()
        self._process = self._reader = None

    def wait_for_request(self, target, timeout=None):
        with self._changed:
            if not self._changed.wait_for(lambda: target in self.requests, timeout or self.timeout):
                raise HarnessError(f"no request for {target} reached the demo server")


def hold_display(xserver):
    """Keeps one client connected to the X server; returns that process (end
    it with stop_process). An X server resets when its last client leaves,
    and a program that connects during the reset is turned away: the
    launcher then ends with "cannot open a display". While a client stays
    connected, runs that follow one another never meet a reset."""
    return subprocess.Popen(["xdotool", "sleep", "86400"], env=xserver.env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def started_display(add_cleanup):
    """An X server of its own, with a client holding its display
    (hold_display); add_cleanup (a test's addCleanup, or a class's
    addClassCleanup) stops both."""
    xserver = XServer()
    xserver.start()
    add_cleanup(xserver.stop)
    add_cleanup(stop_process, hold_display(xserver))
    return xserver
