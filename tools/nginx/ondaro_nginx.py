"""Fills in the nginx templates beside this file, and runs nginx from a
private folder with a configuration of its own (used by make-config, the
tests and scripts/bench).

The folder served is one that `ondaro-demo-server --publish` fills; the
configuration names no version, so a publish needs no reload.
"""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

TEMPLATES = Path(__file__).resolve().parent
SERVER_TEMPLATE = TEMPLATES / "ondaro-update.conf.in"
STANDALONE_TEMPLATE = TEMPLATES / "nginx.conf.in"
START_TIMEOUT = 20.0
STOP_TIMEOUT = 20.0

# host:port, [v6]:port or a bare port; nothing that could end the directive.
LISTEN = re.compile(r"(\[[0-9A-Fa-f:.]+\]:|[0-9A-Za-z.-]+:)?[0-9]{1,5}")


class ConfigError(Exception):
    """The release folder or an option cannot make a safe configuration."""


def release_root(root):
    """The folder's real path, which nginx gets quoted: refused when it holds
    what would end the quoted text or start a variable there."""
    path = Path(root).resolve(strict=True)
    if not path.is_dir():
        raise ConfigError(f"{root} is not a folder")
    if not (path / "releases").is_dir():
        raise ConfigError(f"{root} holds no published release: run "
                          f"`ondaro-demo-server --publish VERSION_DIR --to {root}` first")
    return quotable(str(path), "release folder")


def quotable(text, what):
    """The path text, refused when it holds what would end nginx's quoted
    text or start a variable there."""
    if any(c in text for c in '"\\$') or any(ord(c) < 0x20 or ord(c) == 0x7F for c in text):
        raise ConfigError(f"the {what}'s path {text!r} holds '\"', '\\', '$' or a control character")
    return text


def quotable_file(path, what):
    """A file's real path, which nginx gets quoted."""
    try:
        resolved = Path(path).resolve(strict=True)
    except OSError:
        raise ConfigError(f"the {what} {path} does not exist") from None
    if not resolved.is_file():
        raise ConfigError(f"the {what} {resolved} is not a file")
    return quotable(str(resolved), what)


def tls_lines(tls):
    """The server block's TLS directives for (certificate, key), "" without."""
    if tls is None:
        return ""
    certificate, key = tls
    return (f'    ssl_certificate "{quotable_file(certificate, "certificate")}";\n'
            f'    ssl_certificate_key "{quotable_file(key, "key")}";\n'
            "    ssl_protocols TLSv1.2 TLSv1.3;\n")


BRIEF_LIFETIME = 30


def server_config(root, listen, tls=None, brief_lifetime=BRIEF_LIFETIME):
    """The text of ondaro-update.conf for the served folder; https alone
    when tls gives (certificate file, key file). brief_lifetime: the seconds
    a cache may keep what changes with a release (the version text,
    documents, signatures, files by their plain names)."""
    if not LISTEN.fullmatch(listen):
        raise ConfigError(f"listen {listen!r} is not ADDRESS:PORT or PORT")
    if not isinstance(brief_lifetime, int) or brief_lifetime < 0:
        raise ConfigError(f"the brief lifetime {brief_lifetime!r} is not a number of seconds")
    text = SERVER_TEMPLATE.read_text()
    for key, value in (("@ROOT@", release_root(root)), ("@LISTEN@", listen),
                       ("@SSL@", " ssl" if tls else ""), ("@TLS@", tls_lines(tls)),
                       ("@BRIEF@", str(brief_lifetime))):
        text = text.replace(key, value)
    return text


def set_misc_modules():
    """load_module lines for the set-misc module (decoding the query's escapes)
    and the development kit it needs, from nginx's modules folder."""
    output = subprocess.run([nginx_program(), "-V"], capture_output=True, text=True, timeout=START_TIMEOUT).stderr
    found = re.search(r"--modules-path=(\S+)", output)
    folder = Path(found.group(1) if found else "/usr/lib/nginx/modules")
    modules = [folder / "ndk_http_module.so", folder / "ngx_http_set_misc_module.so"]
    for module in modules:
        if not module.is_file():
            raise ConfigError(f"{module} is missing: install libnginx-mod-http-set-misc (scripts/install-deps does)")
    return "\n".join(f'load_module "{module}";' for module in modules)


def standalone_config(prefix, root, listen, workers=0, access_log=True, tls=None, brief_lifetime=BRIEF_LIFETIME):
    """Writes PREFIX/nginx.conf, PREFIX/ondaro-update.conf and PREFIX/tmp/.
    workers 0: one process, no master (tests: nothing to switch user for);
    otherwise a master with that many workers, run as the current user.
    tls: (certificate file, key file) for https, as server_config takes it."""
    prefix = Path(prefix)
    (prefix / "tmp").mkdir(parents=True, exist_ok=True)
    (prefix / "ondaro-update.conf").write_text(server_config(root, listen, tls, brief_lifetime))
    # A master started as root would hand its workers to "nobody", who may
    # not read the release folder: they keep the user that started it.
    user = f"user {pwd.getpwuid(os.geteuid()).pw_name};" if workers and os.geteuid() == 0 else ""
    text = STANDALONE_TEMPLATE.read_text()
    for key, value in (("@USER@", user), ("@MODULES@", set_misc_modules()),
                       ("@MASTER_PROCESS@", "on" if workers else "off"),
                       ("@WORKERS@", str(max(workers, 1))),
                       ("@ACCESS_LOG@", "access.log" if access_log else "off")):
        text = text.replace(key, value)
    config = prefix / "nginx.conf"
    config.write_text(text)
    return config


def nginx_program():
    found = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")
    if not found:
        raise ConfigError("nginx is not installed (scripts/install-deps installs it)")
    return found


def unused_local_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class NginxProcess:
    """nginx serving a release folder on 127.0.0.1 from its own prefix
    folder, in the foreground (https when tls gives a certificate file and
    its key); stop() ends it by its own process id."""

    def __init__(self, root, prefix, workers=0, access_log=True, port=None, tls=None,
                 brief_lifetime=BRIEF_LIFETIME):
        self.root = Path(root)
        self.prefix = Path(prefix)
        self.workers = workers
        self.access_log = access_log
        self.port = port or unused_local_port()
        self.tls = tls
        self.brief_lifetime = brief_lifetime
        self.process = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        config = standalone_config(self.prefix, self.root, f"127.0.0.1:{self.port}", self.workers, self.access_log,
                                     self.tls, self.brief_lifetime)
        log = self.prefix / "error.log"
        self.process = subprocess.Popen(
            [nginx_program(), "-p", f"{self.prefix}/", "-c", str(config), "-e", str(log)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.process.poll() is not None:
                raise ConfigError(f"nginx ended with status {self.process.returncode}: {self.error_log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1.0):
                    return self
            except OSError:
                pass
            if time.monotonic() >= deadline:
                self.stop()
                raise ConfigError(f"nginx did not listen on 127.0.0.1:{self.port} in time: {self.error_log()}")
            time.sleep(0.05)

    def stop(self):
        """SIGQUIT (finish what runs), then SIGKILL; both to our pid only."""
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGQUIT)
        try:
            self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=STOP_TIMEOUT)

    def error_log(self):
        try:
            return (self.prefix / "error.log").read_text(errors="replace").strip()
        except OSError:
            return ""

    def access_lines(self):
        try:
            return (self.prefix / "access.log").read_text(errors="replace").splitlines()
        except OSError:
            return []
