"""Shared helpers for the end-to-end tests: they run the real kavel binary.

KAVEL_BIN names the binary. Every test runs with its own temporary HOME (and XDG_*
directories inside it) and, when it needs one, its own server on a free loopback port with
a temporary data directory, so that tests can run in parallel and never see the machine's
own files. Every process a helper starts is killed when the helper is closed.
"""

import json
import os
import resource
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

KAVEL_BIN = os.environ.get("KAVEL_BIN") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "kavel"
)

# Time-outs keep a hung binary from hanging the suite.
DEFAULT_TIMEOUT = 60

# "address" or "thread" when KAVEL_BIN is a sanitizer build, whose memory use is larger.
SANITIZE = os.environ.get("KAVEL_E2E_SANITIZE", "")


# Variables that move an agent's home: a test sets them itself when it means to.
AGENT_HOME_VARS = ("CLAUDE_CONFIG_DIR", "GEMINI_CLI_HOME", "CURSOR_CONFIG_DIR", "CODEX_HOME")


def clean_env(extra=None):
    """The inherited environment without any KAVEL_* variable or agent home variable, plus
    extra."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("KAVEL_") and k not in AGENT_HOME_VARS}
    if extra:
        env.update(extra)
    return env


def run(args, env=None, cwd=None, input=None, timeout=DEFAULT_TIMEOUT):
    """Runs kavel with args; returns (status, stdout bytes, stderr bytes).

    env replaces the environment (use Home.env() or clean_env()); input is bytes or str
    for standard input (standard input is empty otherwise).
    """
    if isinstance(input, str):
        input = input.encode()
    proc = subprocess.run(
        [KAVEL_BIN] + list(args),
        env=env if env is not None else clean_env(),
        cwd=cwd,
        input=input if input is not None else b"",
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=timeout,
    )
    return proc.returncode, proc.stdout, proc.stderr


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Home:
    """A temporary home directory with XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_DATA_HOME
    inside it. Use as a context manager or call close()."""

    def __init__(self, prefix="kavel-home-"):
        # realpath: the CLI compares project paths with its working directory, and /tmp may
        # itself be a link.
        self.path = os.path.realpath(tempfile.mkdtemp(prefix=prefix))
        self.config = os.path.join(self.path, ".config")
        self.cache = os.path.join(self.path, ".cache")
        self.data = os.path.join(self.path, ".local", "share")
        for d in (self.config, self.cache, self.data):
            os.makedirs(d, exist_ok=True)

    def env(self, **extra):
        """The environment for a CLI run in this home: no inherited KAVEL_* variables."""
        env = clean_env(
            {
                "HOME": self.path,
                "XDG_CONFIG_HOME": self.config,
                "XDG_CACHE_HOME": self.cache,
                "XDG_DATA_HOME": self.data,
            }
        )
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def run(self, args, cwd=None, input=None, timeout=DEFAULT_TIMEOUT, **extra_env):
        """kavel in this home; cwd defaults to the home directory."""
        return run(
            args,
            env=self.env(**extra_env),
            cwd=cwd or self.path,
            input=input,
            timeout=timeout,
        )

    def file(self, rel, content, mtime=None):
        """Writes content (str or bytes) at rel below the home; returns the absolute path."""
        p = os.path.join(self.path, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        if mtime is not None:
            os.utime(p, (mtime, mtime))
        return p

    def mkdir(self, rel):
        p = os.path.join(self.path, rel)
        os.makedirs(p, exist_ok=True)
        return p

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Server:
    """kavel serve on 127.0.0.1 and a free port, with a temporary data directory and a known
    admin token (KAVEL_ADMIN_TOKEN). Use as a context manager or call close()."""

    def __init__(self, data_dir=None, admin_token=None, extra_args=(), env=None,
                 start_timeout=20):
        self._own_data = data_dir is None
        self.data_dir = data_dir or tempfile.mkdtemp(prefix="kavel-data-")
        self.admin_token = admin_token or "adm_" + secrets.token_hex(16)
        self.extra_args = list(extra_args)
        self.extra_env = dict(env or {})
        self.start_timeout = start_timeout
        self.proc = None
        self.port = None
        self.url = None
        self._log_file = None
        self.log_path = os.path.join(
            tempfile.mkdtemp(prefix="kavel-serverlog-"), "serve.log"
        )
        self.start()

    def start(self):
        """Starts (or restarts) the server; waits until GET /healthz answers."""
        last_error = None
        for _ in range(5):  # another test may take the port between choosing and binding
            self.port = free_port()
            self.url = "http://127.0.0.1:%d" % self.port
            env = clean_env({"KAVEL_ADMIN_TOKEN": self.admin_token})
            env.update(self.extra_env)
            self._log_file = open(self.log_path, "ab")
            self.proc = subprocess.Popen(
                [KAVEL_BIN, "serve", "--listen", "127.0.0.1:%d" % self.port,
                 "--data", self.data_dir] + self.extra_args,
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=self._log_file,
                stderr=self._log_file,
                start_new_session=True,
            )
            try:
                self._wait_ready()
                return
            except RuntimeError as e:
                last_error = e
                self.stop()
        raise RuntimeError("kavel serve did not start: %s\n%s" % (last_error, self.log()))

    def _wait_ready(self):
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("exited with status %d" % self.proc.returncode)
            try:
                with urllib.request.urlopen(self.url + "/healthz", timeout=2) as r:
                    if r.status == 200:
                        return
            except (urllib.error.URLError, ConnectionError, socket.timeout, OSError):
                pass
            time.sleep(0.05)
        raise RuntimeError("no answer on /healthz within %ds" % self.start_timeout)

    def log(self):
        """Everything the server wrote to standard output and standard error so far."""
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def request(self, method, path, body=None, token=None, headers=None, timeout=30):
        """One HTTP request; returns (status, headers dict, body bytes). token defaults to
        the admin token; pass token="" for none. A dict or list body is sent as JSON."""
        h = dict(headers or {})
        tok = self.admin_token if token is None else token
        if tok:
            h["Authorization"] = "Bearer " + tok
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            body = body.encode()
        req = urllib.request.Request(self.url + path, data=body, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def wait_indexed(self, token=None, limit=60):
        """Polls until the server says its search index has every stored session of token's
        tenant (bounded); the index is written in the background after each push."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            status, _, body = self.request("GET", "/v1/search?q=anything", token=token)
            if status == 200 and json.loads(body)["complete"]:
                return
            time.sleep(0.05)
        raise AssertionError("the index did not catch up within %d s\n%s" % (limit, self.log()))

    def client_env(self, home, **extra):
        """Environment for a CLI run in home talking to this server with the admin token."""
        return home.env(KAVEL_SERVER=self.url, KAVEL_TOKEN=self.admin_token, **extra)

    def stop(self):
        """Kills the server process (the data directory stays)."""
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.proc = None
        if self._log_file is not None:
            self._log_file.close()
            self._log_file = None

    def close(self):
        self.stop()
        if self._own_data:
            shutil.rmtree(self.data_dir, ignore_errors=True)
        shutil.rmtree(os.path.dirname(self.log_path), ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class KavelTestCase(unittest.TestCase):
    """A test case with a fresh Home per test (self.home), closed afterwards."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)

    def start_server(self, **kwargs):
        server = Server(**kwargs)
        self.addCleanup(server.close)
        return server

    def scratch_dir(self, rel):
        """A new directory at `rel` below a fresh temporary directory (its real path, so that
        what the CLI reports as the working directory compares equal), removed afterwards."""
        top = os.path.realpath(tempfile.mkdtemp(prefix="kavel-e2e-"))
        self.addCleanup(shutil.rmtree, top, True)
        path = os.path.join(top, rel)
        os.makedirs(path)
        return path

    def assertRunOK(self, result, msg=None):
        status, out, err = result
        self.assertEqual(status, 0, msg or "status %d\nstdout: %r\nstderr: %r" % (status, out, err))
        return out, err


# ---------------------------------------------------------------------------------------
# A server process's resources, and this process's room for sockets, for the load tests.


def raise_fd_limit(want):
    """Lets this process hold `want` sockets if the hard limit allows; returns how many it
    may hold."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want + 256 if hard == resource.RLIM_INFINITY else min(hard, want + 256)
    if target > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 256


def proc_status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return int(fields["VmRSS"].split()[0]) // 1024, int(fields["Threads"])


def connection_open(server_port, client_port):
    """Whether the server end of the loopback connection from client_port to server_port is
    still established: the kernel's table of TCP sockets, unlike a count of the server's
    sockets, names this one connection, whatever other connections come and go."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if (int(local.rsplit(":", 1)[1], 16) == server_port
                    and int(remote.rsplit(":", 1)[1], 16) == client_port):
                return state == "01"  # ESTABLISHED
    return False


def open_sockets(pid):
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


# ---------------------------------------------------------------------------------------
# Agent transcripts and session archives for the session tests.


def munge(path):
    """Claude Code's project directory name: every UTF-16 code unit that is not an ASCII
    letter or digit becomes '-'; past 200 characters the name is cut there and '-' and the
    base-36 magnitude of the path's 32-bit JavaScript string hash are appended."""
    units = [int.from_bytes(path.encode("utf-16-le")[i:i + 2], "little")
             for i in range(0, len(path.encode("utf-16-le")), 2)]
    name = "".join(chr(u) if u < 128 and chr(u).isalnum() else "-" for u in units)
    if len(name) <= 200:
        return name
    h = 0
    for u in units:
        h = (h * 31 + u) & 0xFFFFFFFF
    h = abs(h - (1 << 32) if h >= 1 << 31 else h)
    digits = ""
    while True:
        h, d = divmod(h, 36)
        digits = "0123456789abcdefghijklmnopqrstuvwxyz"[d] + digits
        if h == 0:
            break
    return name[:200] + "-" + digits


def table(rows):
    """Rows aligned as the CLI aligns its tables: each column but the last as wide as its
    widest cell (in characters) plus two spaces."""
    widths = [max(len(r[i]) for r in rows) + 2 for i in range(len(rows[0]) - 1)]
    return "".join(
        "".join(c.ljust(w) for c, w in zip(r, widths)) + r[-1] + "\n" for r in rows
    )


def claude_transcript(home, session_id, cwd, prompt=None, age=60, todos=(), body=None):
    """A Claude Code transcript of a session in project cwd (and its to-do files) below the
    home; returns the transcript's absolute path."""
    if body is None:
        records = [{"type": "system", "cwd": cwd}]
        if prompt is not None:
            records.append({"type": "user", "message": {"role": "user", "content": prompt}})
        body = "".join(json.dumps(r) + "\n" for r in records)
    mtime = time.time() - age
    path = home.file(".claude/projects/%s/%s.jsonl" % (munge(cwd), session_id), body, mtime)
    for t in todos:
        home.file(".claude/todos/%s" % t, "[]", mtime)
    return path


def codex_transcript(home, name, session_id, cwd, prompt=None, age=60):
    """A Codex CLI transcript below the home; returns its absolute path."""
    records = [{"type": "session_meta", "payload": {"id": session_id, "cwd": cwd}}]
    if prompt is not None:
        records.append({"type": "event_msg", "payload": {"type": "user_message", "message": prompt}})
    body = "".join(json.dumps(r) + "\n" for r in records)
    return home.file(".codex/sessions/2025/01/02/%s" % name, body, time.time() - age)


def tar_gz(entries):
    """A gzip-compressed tar archive of entries: (name, bytes) pairs with any name at all,
    for archives a well-behaved client would never make."""
    import io
    import tarfile

    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in entries:
            data = data.encode() if isinstance(data, str) else data
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            info.mtime = int(time.time())
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def push_raw(server, meta, archive, token=None):
    """POST /v1/sessions with the given metadata (a dict) and archive bytes, as any client
    holding a token could; returns (status, headers, body)."""
    boundary = "kavel-e2e-" + secrets.token_hex(8)
    body = b"".join(
        [
            ("--%s\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n" % boundary).encode(),
            json.dumps(meta).encode(),
            ("\r\n--%s\r\nContent-Disposition: form-data; name=\"archive\"; "
             "filename=\"session.tar.gz\"\r\nContent-Type: application/octet-stream\r\n\r\n"
             % boundary).encode(),
            archive,
            ("\r\n--%s--\r\n" % boundary).encode(),
        ]
    )
    return server.request(
        "POST", "/v1/sessions", body=body, token=token,
        headers={"Content-Type": "multipart/form-data; boundary=" + boundary},
    )
