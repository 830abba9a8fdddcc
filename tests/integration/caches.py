"""Debian's squid, nginx proxy_cache and varnish on 127.0.0.1, each from a
small configuration of its own in a folder of its own (its cache, logs and
pid file there), on a free port, in the foreground, stopped by its own
process id."""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

from harness import HarnessError, unused_local_port

START_TIMEOUT = 30
STOP_TIMEOUT = 20
SQUID = "/usr/sbin/squid"
VARNISHD = "/usr/sbin/varnishd"


def program(path):
    if not Path(path).is_file():
        raise HarnessError(f"{path} is not installed (scripts/install-deps installs it)")
    return path


class CacheProcess:
    """A cache in the foreground; .port is where clients reach it."""

    def __init__(self, folder, origin_port):
        self.folder = Path(folder)
        self.origin_port = origin_port
        self.port = unused_local_port()
        self.process = None

    def command(self):
        raise NotImplementedError

    def start(self):
        self.folder.mkdir(parents=True, exist_ok=True)
        self.prepare()
        log = open(self.folder / "output.log", "wb")
        self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.process.poll() is not None:
                raise HarnessError(f"{type(self).__name__} ended with status {self.process.returncode}: "
                                   f"{self.output()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1.0):
                    return self
            except OSError:
                pass
            if time.monotonic() >= deadline:
                self.stop()
                raise HarnessError(f"{type(self).__name__} did not listen in time: {self.output()}")
            time.sleep(0.1)

    def prepare(self):
        pass

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=STOP_TIMEOUT)

    def output(self):
        try:
            return (self.folder / "output.log").read_text(errors="replace")[-2000:]
        except OSError:
            return ""


class Squid(CacheProcess):
    """A branch office's forward proxy. As Debian ships it: a memory cache
    (256 MB, nothing over 512 KB kept); disk: a disk cache as well, and
    misses for one object collapsed into one request to the origin."""

    def __init__(self, folder, origin_port, disk=False):
        super().__init__(folder, origin_port)
        self.disk = disk
        # Shared memory is named after the service: one of its own.
        self.service = f"ondaro{self.port}"

    def config(self):
        folder = self.folder
        lines = [
            f"http_port 127.0.0.1:{self.port}",
            f"pid_filename {folder}/squid.pid",
            f"cache_log {folder}/cache.log",
            f"access_log stdio:{folder}/access.log",
            "cache_store_log none",
            f"coredump_dir {folder}",
            "acl here src 127.0.0.1",
            "http_access allow here",
            "http_access deny all",
            "visible_hostname ondaro-test",
            "shutdown_lifetime 0 seconds",
        ]
        # Squid refuses to work as root: it drops to this user, who must own the folder.
        if os.geteuid() == 0:
            lines.append("cache_effective_user proxy")
        if self.disk:
            lines += [f"cache_dir ufs {folder}/cache 64 4 16", "collapsed_forwarding on",
                      "maximum_object_size 64 MB"]
        return "\n".join(lines) + "\n"

    def prepare(self):
        program(SQUID)
        (self.folder / "squid.conf").write_text(self.config())
        if os.geteuid() == 0:
            proxy = pwd.getpwnam("proxy")
            for path in [self.folder, *self.folder.rglob("*")]:
                os.chown(path, proxy.pw_uid, proxy.pw_gid)
            # The test's own folder is private: squid's user must pass through it.
            os.chmod(self.folder.parent, self.folder.parent.stat().st_mode | 0o011)
        if self.disk:
            subprocess.run([SQUID, "-N", "-z", "-n", self.service, "-f", str(self.folder / "squid.conf")],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=START_TIMEOUT, check=True)

    def command(self):
        return [SQUID, "-N", "-n", self.service, "-f", str(self.folder / "squid.conf")]

    def output(self):
        text = super().output()
        try:
            return text + (self.folder / "cache.log").read_text(errors="replace")[-2000:]
        except OSError:
            return text

    def proxy_url(self):
        return f"http://127.0.0.1:{self.port}"


NGINX_CACHE_CONFIG = """daemon off;
master_process off;
worker_processes 1;
pid nginx.pid;
error_log error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log access.log;
    client_body_temp_path tmp/body;
    proxy_temp_path tmp/proxy;
    fastcgi_temp_path tmp/fastcgi;
    uwsgi_temp_path tmp/uwsgi;
    scgi_temp_path tmp/scgi;
    proxy_cache_path cache levels=1:2 keys_zone=ondaro:10m max_size=1g inactive=7d use_temp_path=off;
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://127.0.0.1:{origin};
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_cache ondaro;
            proxy_cache_revalidate on;
            proxy_cache_lock {lock};
        }}
    }}
}}
"""


class NginxCache(CacheProcess):
    """nginx proxy_cache in front of the origin, with or without
    proxy_cache_lock (misses for one object collapsed)."""

    def __init__(self, folder, origin_port, lock=True):
        super().__init__(folder, origin_port)
        self.lock = lock

    def prepare(self):
        (self.folder / "tmp").mkdir(exist_ok=True)
        (self.folder / "nginx.conf").write_text(NGINX_CACHE_CONFIG.format(
            port=self.port, origin=self.origin_port, lock="on" if self.lock else "off"))

    def command(self):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        return [nginx, "-p", f"{self.folder}/", "-c", str(self.folder / "nginx.conf"), "-e",
                str(self.folder / "error.log")]

    def stop(self):
        # SIGQUIT: nginx finishes what runs, then ends.
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=STOP_TIMEOUT)


class Varnish(CacheProcess):
    """varnish in front of the origin with its built-in rules (misses for
    one object wait for the first, as varnish always does)."""

    def command(self):
        return [program(VARNISHD), "-F", "-a", f"127.0.0.1:{self.port}", "-b", f"127.0.0.1:{self.origin_port}",
                "-n", str(self.folder / "work"), "-s", "malloc,64m", "-T", "none"]
