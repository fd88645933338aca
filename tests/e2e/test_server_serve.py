"""kavel serve: start-up, the first-start banner, the admin token from the environment, the
data directory and its modes, a corrupt tokens.json, restarts that reload everything, and the
reliability of concurrent and interrupted uploads."""

import concurrent.futures
import hashlib
import json
import os
import secrets
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kavel_e2e import KAVEL_BIN, Server, clean_env, free_port, push_raw, run  # noqa: E402


def meta(key, **kw):
    m = {"key": key, "agent": "claude", "session_id": "s-" + key, "host": "h",
         "base": "home", "files": 1}
    m.update(kw)
    return m


def wait_for(pred, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


class PlainServe:
    """kavel serve started by hand, for the start-up details the shared helper hides."""

    def __init__(self, data, env=None, args=()):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.proc = subprocess.Popen(
            [KAVEL_BIN, "serve", "--listen", "127.0.0.1:%d" % self.port, "--data", data]
            + list(args),
            env=clean_env(env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL, start_new_session=True)

    def ready(self):
        def up():
            try:
                with urllib.request.urlopen(self.url + "/healthz", timeout=1):
                    return True
            except OSError:
                return False
        return wait_for(lambda: up() or self.proc.poll() is not None) and self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        out, err = self.proc.communicate(timeout=10)
        return out.decode(), err.decode()

    def whoami(self, token):
        req = urllib.request.Request(self.url + "/v1/whoami",
                                     headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read())


class ServeStartTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kavel-serve-")
        self.data = os.path.join(self.tmp, "nested", "data")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.tmp])

    def test_first_start_banner_and_data_directory(self):
        s = PlainServe(self.data)
        self.assertTrue(s.ready())
        time.sleep(0.2)
        out, err = s.stop()
        lines = out.split("\n")
        token = lines[5][2:]
        rule = "─" * 72
        self.assertEqual(out, "\n".join([
            "", "┌" + rule + "┐",
            "│ First start: admin token created (shown once, store it somewhere safe) │",
            "└" + rule + "┘", "", "  " + token, "", "Connect a client with:", "",
            "  kavel login http://<this-host>:8580 --token " + token, "", ""]))
        self.assertRegex(token, r"^[a-z]{3}_[0-9a-f]{48}$")
        self.assertEqual(err.splitlines()[0],
                         "kavel v0.4.0 serving on 127.0.0.1:%d (data: %s)" % (s.port, self.data))
        self.assertEqual(stat.S_IMODE(os.stat(self.data).st_mode), 0o700)
        for area in ("sessions", "bundles"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.data, area)).st_mode), 0o700)
        tokens = os.path.join(self.data, "tokens.json")
        self.assertEqual(stat.S_IMODE(os.stat(tokens).st_mode), 0o600)
        with open(tokens) as f:
            stored = json.load(f)
        self.assertEqual([(t["name"], t["admin"]) for t in stored], [("admin", True)])
        with open(tokens) as f:
            self.assertNotIn(token, f.read())

        # The token works, and a second start shows no banner.
        s2 = PlainServe(self.data)
        self.assertTrue(s2.ready())
        self.assertEqual(s2.whoami(token), {"name": "admin", "admin": True})
        out, _ = s2.stop()
        self.assertEqual(out, "")

    def test_admin_token_from_the_environment(self):
        tok = "env_" + secrets.token_hex(8)
        for _ in range(2):
            s = PlainServe(self.data, env={"KAVEL_ADMIN_TOKEN": tok})
            self.assertTrue(s.ready())
            self.assertEqual(s.whoami(tok), {"name": "env-admin", "admin": True})
            out, err = s.stop()
            self.assertEqual(out, "")
            self.assertEqual(err.splitlines()[0], "admin token from KAVEL_ADMIN_TOKEN registered")
        with open(os.path.join(self.data, "tokens.json")) as f:
            self.assertEqual([t["name"] for t in json.load(f)], ["env-admin"])
        # Without the variable the token stays registered and no banner appears.
        s = PlainServe(self.data)
        self.assertTrue(s.ready())
        self.assertEqual(s.whoami(tok)["name"], "env-admin")
        self.assertEqual(s.stop()[0], "")

    def test_environment_defaults_and_flags(self):
        port = free_port()
        env = clean_env({"KAVEL_LISTEN": "127.0.0.1:%d" % port, "KAVEL_DATA": self.data,
                         "KAVEL_ADMIN_TOKEN": "t0k"})
        proc = subprocess.Popen([KAVEL_BIN, "serve"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            def up():
                try:
                    urllib.request.urlopen("http://127.0.0.1:%d/healthz" % port, timeout=1)
                    return True
                except OSError:
                    return False
            self.assertTrue(wait_for(up))
        finally:
            os.killpg(proc.pid, signal.SIGKILL)
            _, err = proc.communicate(timeout=10)
        self.assertIn("serving on 127.0.0.1:%d (data: %s)" % (port, self.data), err.decode())

        status, out, err = run(["serve", "-h"])
        self.assertEqual(status, 0)
        for text in (b"address to listen on", b"data directory", b"max session archive size in MB"):
            self.assertIn(text, err)
        status, _, err = run(["serve", "--bogus"])
        self.assertEqual(status, 2)
        self.assertIn(b"Usage of serve:", err)
        status, _, err = run(["serve", "--max-upload-mb", "lots"])
        self.assertEqual(status, 2)

    def test_start_failures(self):
        os.makedirs(self.data)
        with open(os.path.join(self.data, "tokens.json"), "w") as f:
            f.write("[{not json")
        status, out, err = run(["serve", "--listen", "127.0.0.1:%d" % free_port(),
                                "--data", self.data])
        self.assertEqual(status, 1)
        self.assertTrue(err.decode().startswith("error: open tokens: "), err)
        self.assertNotIn(b"serving on", err)

        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            other = os.path.join(self.tmp, "other")
            status, _, err = run(["serve", "--listen", "127.0.0.1:%d" % port, "--data", other],
                                 env=clean_env({"KAVEL_ADMIN_TOKEN": "x"}))
        self.assertEqual(status, 1)
        self.assertIn(b"error: listen tcp 127.0.0.1:%d: bind: address already in use" % port, err)

        blocker = os.path.join(self.tmp, "file")
        open(blocker, "w").close()
        status, _, err = run(["serve", "--data", os.path.join(blocker, "data")])
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith(b"error: "), err)

    def serve_once(self, data):
        return run(["serve", "--listen", "127.0.0.1:%d" % free_port(), "--data", data],
                   env=clean_env({"KAVEL_ADMIN_TOKEN": "x" * 20}), timeout=30)

    def test_start_refuses_what_it_cannot_settle_or_read(self):
        # A pending record that describes the archive in place, and a rename that cannot
        # complete it (a directory is in the way, whoever runs the server).
        sessions = os.path.join(self.data, "sessions")
        os.makedirs(os.path.join(sessions, "0123456789abcdef.json", "in-the-way"))
        with open(os.path.join(sessions, "0123456789abcdef.tar.gz"), "wb") as f:
            f.write(b"archive bytes")
        pending = os.path.join(sessions, "0123456789abcdef.json.tmp")
        record = json.dumps(dict(meta("k1"), id="0123456789abcdef",
                                 sha256=hashlib.sha256(b"archive bytes").hexdigest()))
        with open(pending, "w") as f:
            f.write(record)
        status, out, err = self.serve_once(self.data)
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith(b"error: open store: settle pending record: rename "),
                        err)
        self.assertNotIn(b"serving on", err + out)
        with open(pending) as f:
            self.assertEqual(f.read(), record)

        if os.geteuid() != 0:  # root reads every directory
            other = os.path.join(self.tmp, "other")
            os.makedirs(os.path.join(other, "sessions"))
            os.chmod(os.path.join(other, "sessions"), 0)
            try:
                status, _, err = self.serve_once(other)
            finally:
                os.chmod(os.path.join(other, "sessions"), 0o700)
            self.assertEqual(status, 1)
            self.assertIn(b"error: open store: open %s: permission denied"
                          % os.path.join(other, "sessions").encode(), err)


class ServeRestartTest(unittest.TestCase):
    def test_restart_reloads_sessions_and_skips_corrupt_metadata(self):
        with Server() as srv:
            pushed = {}
            for i in range(3):
                archive = secrets.token_bytes(1000 + i)
                status, _, body = push_raw(srv, meta("r%d" % i, title="t%d" % i), archive)
                self.assertEqual(status, 201)
                pushed[json.loads(body)["session"]["id"]] = archive
            ids = sorted(pushed)
            sessions = os.path.join(srv.data_dir, "sessions")
            for n in os.listdir(sessions):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(sessions, n)).st_mode), 0o600, n)
            with open(os.path.join(sessions, ids[0] + ".json"), "w") as f:
                f.write("{corrupt")
            # A new token survives the restart too.
            tok = json.loads(srv.request("POST", "/v1/tokens", body={"name": "u"})[2])["token"]
            srv.stop()
            srv.start()
            listed = json.loads(srv.request("GET", "/v1/sessions")[2])
            self.assertEqual(sorted(s["id"] for s in listed), ids[1:])
            self.assertIn("store: skipping session record %s: " % os.path.join(sessions, ids[0] + ".json"),
                          srv.log())
            for sid in ids[1:]:
                status, _, body = srv.request("GET", "/v1/sessions/%s/archive" % sid)
                self.assertEqual((status, body), (200, pushed[sid]))
            self.assertEqual(srv.request("GET", "/v1/whoami", token=tok)[0], 200)


class ReliabilityTest(unittest.TestCase):
    def test_parallel_pushes_of_one_key_leave_one_consistent_session(self):
        with Server() as srv:
            archives = [secrets.token_bytes(20000 + i) for i in range(50)]
            with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
                results = list(pool.map(lambda a: push_raw(srv, meta("same"), a), archives))
            statuses = sorted(r[0] for r in results)
            self.assertEqual(statuses.count(201), 1)
            self.assertEqual(statuses.count(200), 49)
            listed = json.loads(srv.request("GET", "/v1/sessions")[2])
            self.assertEqual(len(listed), 1)
            s = listed[0]
            path = os.path.join(srv.data_dir, "sessions", s["id"] + ".tar.gz")
            with open(path, "rb") as f:
                data = f.read()
            self.assertEqual(hashlib.sha256(data).hexdigest(), s["sha256"])
            self.assertIn(data, archives)
            with open(os.path.join(srv.data_dir, "sessions", s["id"] + ".json")) as f:
                self.assertEqual(json.load(f)["sha256"], s["sha256"])
            self.assertEqual(sorted(os.listdir(os.path.dirname(path))),
                             sorted([s["id"] + ".json", s["id"] + ".tar.gz"]))

    def test_sigkill_during_uploads_keeps_every_acknowledged_session(self):
        with Server() as srv:
            acked = {}
            stop = time.monotonic() + 1.5

            def pusher(n):
                i = 0
                while time.monotonic() < stop + 5:
                    key = "w%d-%d" % (n, i % 3)
                    archive = secrets.token_bytes(200000 + n)
                    try:
                        status, _, body = push_raw(srv, meta(key), archive)
                    except OSError:
                        return
                    if status in (200, 201):
                        acked[key] = hashlib.sha256(archive).hexdigest()
                    i += 1

            with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
                futures = [pool.submit(pusher, n) for n in range(6)]
                time.sleep(1.5)
                srv.stop()  # SIGKILL with uploads in flight
                for f in futures:
                    f.result(timeout=60)
            self.assertTrue(acked)
            srv.start()
            listed = {s["key"]: s for s in json.loads(srv.request("GET", "/v1/sessions")[2])}
            sessions = os.path.join(srv.data_dir, "sessions")
            for key, digest in acked.items():
                self.assertIn(key, listed)
                s = listed[key]
                with open(os.path.join(sessions, s["id"] + ".tar.gz"), "rb") as f:
                    on_disk = hashlib.sha256(f.read()).hexdigest()
                # The session is intact: its record describes the archive beside it. (A push
                # acknowledged earlier may have been followed by one that was cut off.)
                self.assertEqual(on_disk, s["sha256"], key)
            leftovers = [n for n in os.listdir(sessions)
                         if n.startswith(".upload-") or n.endswith(".tmp")]
            self.assertEqual(leftovers, [])


if __name__ == "__main__":
    unittest.main()
