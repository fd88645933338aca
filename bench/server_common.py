"""Helpers shared by the server benchmarks: a kavel server with a known admin token on a
free loopback port, nginx serving a directory, a light keep-alive HTTP client, memory and
CPU time of a process, and a data directory of many stored sessions written directly."""
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

KAVEL = os.environ.get("KAVEL_BIN", "build/kavel")
TOKEN = "kvl_" + "b" * 48


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_http(url, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server exited")
        try:
            with urllib.request.urlopen(url, timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("no answer from " + url)


class Kavel:
    def __init__(self, data, args=()):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        env = {k: v for k, v in os.environ.items() if not k.startswith("KAVEL_")}
        env["KAVEL_ADMIN_TOKEN"] = TOKEN
        self.proc = subprocess.Popen(
            [KAVEL, "serve", "--listen", "127.0.0.1:%d" % self.port, "--data", data] + list(args),
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        wait_http(self.url + "/healthz", self.proc)

    def peak_rss_mib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


class Nginx:
    """nginx serving root on a free port, two workers, no access log, sendfile on."""

    def __init__(self, root):
        self.dir = tempfile.mkdtemp(prefix="kavel-bench-nginx-")
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
worker_processes 2;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path %(d)s/body;
  proxy_temp_path %(d)s/proxy;
  fastcgi_temp_path %(d)s/fastcgi;
  uwsgi_temp_path %(d)s/uwsgi;
  scgi_temp_path %(d)s/scgi;
  types { application/json json; application/gzip gz; }
  server { listen 127.0.0.1:%(p)d; root %(r)s; }
}
""" % {"d": self.dir, "p": self.port, "r": root})
        self.proc = subprocess.Popen(
            ["nginx", "-c", conf, "-p", self.dir, "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        time.sleep(0.3)
        if self.proc.poll() is not None:
            raise RuntimeError("nginx did not start")

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class RawHTTP:
    """One keep-alive HTTP/1.1 connection reading answers of stated length into a reused
    buffer: light enough that the cost of a large answer shows as the server's."""

    def __init__(self, port, timeout=60):
        self.addr, self.timeout = ("127.0.0.1", port), timeout
        self.sock = socket.create_connection(self.addr, timeout=timeout)
        self.buf = memoryview(bytearray(4 << 20))
        self.sent = self.received = 0

    def get(self, path, headers=(), keep=False):
        """Returns (status, headers with lower-case names, body length, body or None). A
        connection the server closed while idle is opened again once."""
        lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1"] + list(headers)
        req = ("\r\n".join(lines) + "\r\n\r\n").encode()
        data = b""
        for attempt in range(2):
            try:
                self.sock.sendall(req)
                data = self.sock.recv(65536)
            except (BrokenPipeError, ConnectionResetError):
                data = b""
            if data or attempt:
                break
            self.sock.close()
            self.sock = socket.create_connection(self.addr, timeout=self.timeout)
        self.sent += len(req)
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed before the answer's header")
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        self.received += len(head) + 4
        first, *fields = head.decode("latin-1").split("\r\n")
        status = int(first.split()[1])
        hdrs = {}
        for f in fields:
            k, _, v = f.partition(":")
            hdrs[k.strip().lower()] = v.strip()
        if "content-length" not in hdrs and status != 304:
            raise RuntimeError("answer without Content-Length")
        length = int(hdrs.get("content-length", 0))
        body = bytearray(rest) if keep else None
        got = len(rest)
        while got < length:
            n = self.sock.recv_into(self.buf, min(len(self.buf), length - got))
            if n == 0:
                raise RuntimeError("connection closed in the answer's body")
            if keep:
                body += self.buf[:n]
            got += n
        self.received += length
        return status, hdrs, length, (bytes(body) if keep else None)

    def close(self):
        self.sock.close()


def rss_mib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def random_file(path, mib):
    with open(path, "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(mib):
            # Vary each MiB a little so no layer can recognise repeats.
            f.write(i.to_bytes(8, "little") + block[8:])


def session_record(i):
    """The metadata record of stored session number i, as the server writes it."""
    sid = f"{(i * 2654435761) & 0xFFFFFFFFFFFFFFFF:016x}"
    agent = "claude" if i % 3 else "codex"
    host = f"host{i % 10}"
    project = f"/home/user/projects/project-{i % 500}"
    session_id = f"{i:08x}-1234-5678-9abc-def012345678"
    return {
        "id": sid, "key": f"{agent}|{host}|{project}|{session_id}", "agent": agent,
        "session_id": session_id, "project": project,
        "project_id": f"github.com/org/project-{i % 500}",
        "repo": f"github.com/org/project-{i % 500}", "host": host,
        "title": f"Implement feature number {i} in the parser and fix the tests",
        "base": "home", "files": 3, "size": 12345,
        "sha256": hashlib.sha256(sid.encode()).hexdigest(),
        "mod_time": "2025-01-02T03:04:05.5Z", "created_at": "2025-01-02T03:04:05Z",
        "updated_at": f"2025-01-{1 + i % 28:02d}T03:04:05Z",
    }


def write_session_files(sessions, count):
    """Writes count metadata files into the sessions directory of a data directory (the
    server's own format; no archives, which listing never reads)."""
    os.makedirs(sessions, mode=0o700)
    for i in range(count):
        rec = session_record(i)
        with open(os.path.join(sessions, rec["id"] + ".json"), "w") as f:
            json.dump(rec, f, indent=2)


def cpu_seconds(pid):
    """User and system CPU time a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
