"""kavel daemon through the real binary: two hosts (two homes, KAVEL_HOST) sharing one real
server, a short interval, and the server's request log as the witness of what was sent."""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kavel_e2e import KAVEL_BIN, Home, KavelTestCase, clean_env, munge  # noqa: E402

INTERVAL = 1.0  # seconds, the daemons' pass interval in these tests
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def claude_session(home, session_id, cwd, prompt="hello"):
    body = json.dumps({"type": "user", "cwd": cwd, "message": {"content": prompt}}) + "\n"
    return home.file(".claude/projects/%s/%s.jsonl" % (munge(cwd), session_id), body)


def wait_for(cond, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


def restart_on_same_port(server):
    """Stops the server and starts it again on the same port and data directory, so that a
    running daemon finds it where it was."""
    port = server.port
    server.stop()
    server._log_file = open(server.log_path, "ab")
    server.proc = subprocess.Popen(
        [KAVEL_BIN, "serve", "--listen", "127.0.0.1:%d" % port, "--data", server.data_dir],
        env=clean_env({"KAVEL_ADMIN_TOKEN": server.admin_token}),
        stdin=subprocess.DEVNULL, stdout=server._log_file, stderr=server._log_file,
        start_new_session=True)
    server._wait_ready()


class Daemon:
    """`kavel daemon` in a home, its output in a log file. A pass ends with the replacement
    of the state file, so passes are counted by watching that file."""

    def __init__(self, home, args=(), **env):
        self.home = home
        self.state = os.path.join(home.path, "state", "sync-state.json")
        env.setdefault("KAVEL_STATE", self.state)
        env.setdefault("KAVEL_SYNC_INTERVAL", "%gs" % INTERVAL)
        self.log_path = os.path.join(tempfile.mkdtemp(prefix="kavel-daemonlog-"), "daemon.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [KAVEL_BIN, "daemon"] + list(args), env=home.env(**env), cwd=home.path,
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log,
            start_new_session=True)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def lines(self):
        """The log lines without their date and time."""
        return [re.sub("^" + STAMP, "", l) for l in self.log().splitlines()]

    def _stamp(self):
        try:
            st = os.stat(self.state)
            return (st.st_ino, st.st_mtime_ns, st.st_ctime_ns)
        except FileNotFoundError:
            return None

    def wait_passes(self, n, timeout=None):
        """Waits until the state file was written n more times, so that at least n - 1
        whole passes ran after the call."""
        timeout = timeout or (n * INTERVAL + 10)
        seen = self._stamp()
        count = 0
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            stamp = self._stamp()
            if stamp != seen and stamp is not None:
                seen = stamp
                count += 1
                if count >= n:
                    return
            if self.proc.poll() is not None:
                raise AssertionError("daemon exited %d:\n%s" % (self.proc.returncode, self.log()))
            time.sleep(0.01)
        raise AssertionError("no %d passes in %ss:\n%s" % (n, timeout, self.log()))

    def terminate(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=30)

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        self._log.close()
        import shutil
        shutil.rmtree(os.path.dirname(self.log_path), ignore_errors=True)


class DaemonCase(KavelTestCase):
    def daemon(self, home, *args, **env):
        d = Daemon(home, args, **env)
        self.addCleanup(d.close)
        return d

    def second_home(self):
        h = Home()
        self.addCleanup(h.close)
        return h

    def pushes(self, server):
        return sum(1 for l in server.log().splitlines() if l.endswith(" POST /v1/sessions"))


class TwoHostsTest(DaemonCase):
    def test_sessions_travel_once_and_unchanged_ones_stay_home(self):
        server = self.start_server()
        a, b = self.home, self.second_home()
        env_a = dict(KAVEL_SERVER=server.url, KAVEL_TOKEN=server.admin_token, KAVEL_HOST="host-a")
        env_b = dict(KAVEL_SERVER=server.url, KAVEL_TOKEN=server.admin_token, KAVEL_HOST="host-b")

        # B links a directory of its own to the project A works on at another path.
        proj_b = b.mkdir("code/tool")
        self.assertRunOK(b.run(["link", "tool"], cwd=proj_b, **env_b))
        restored = os.path.join(b.path, ".claude/projects", munge(proj_b), "s1-session.jsonl")

        # A session that `kavel push` already sent: the daemon's first pass sends it once
        # more (its state is empty), the server answers unchanged, and nothing is logged.
        transcript = claude_session(a, "s1-session", "/src/a/tool", prompt="first prompt")
        self.assertRunOK(a.run(["push", "--all-projects"], **env_a))
        self.assertEqual(self.pushes(server), 1)

        da = self.daemon(a, **env_a)
        db = self.daemon(b, "--interval", "%gs" % INTERVAL, **env_b)
        da.wait_passes(1)
        self.assertTrue(wait_for(lambda: os.path.exists(restored), 2 * INTERVAL + 5),
                        "not restored on B:\n" + db.log())
        self.assertIn("restored claude s1-sessi (first prompt) into %s" % proj_b, db.lines())

        # B pushes its restored copy under its own host once; A never restores that copy
        # of its own session. Then nothing is packed or sent again, however many passes run.
        db.wait_passes(2)
        da.wait_passes(2)
        settled = self.pushes(server)
        self.assertEqual(settled, 3, server.log())
        da.wait_passes(3)
        db.wait_passes(2)
        self.assertEqual(self.pushes(server), settled, server.log())
        self.assertEqual([l for l in da.lines() if "s1-sessi" in l], [], da.log())

        # Restored once and deleted on B: never restored again.
        os.remove(restored)
        db.wait_passes(3)
        self.assertFalse(os.path.exists(restored))

        # A change to the transcript is pushed in the next pass.
        with open(transcript, "a") as f:
            f.write(json.dumps({"type": "user", "message": {"content": "more"}}) + "\n")
        da.wait_passes(2)
        self.assertEqual(self.pushes(server), settled + 1)
        self.assertTrue(any(re.fullmatch(r"updated claude s1-sessi \[[0-9a-f]{8}\]", l)
                            for l in da.lines()), da.log())

        # A new session on A: "created" on A, restored on B.
        claude_session(a, "s2-session", "/src/a/tool")
        self.assertTrue(wait_for(lambda: os.path.exists(restored.replace("s1-", "s2-")),
                                 2 * INTERVAL + 5), db.log())
        self.assertTrue(any(l.startswith("created claude s2-sessi [") for l in da.lines()))

        for d in (da, db):
            self.assertEqual(d.terminate(), 0)
            self.assertTrue(d.log().rstrip().endswith("kavel daemon stopping"), d.log())
            self.assertRegex(d.log().splitlines()[0],
                             "^" + STAMP + r"kavel daemon started \(interval 1s, host host-[ab], "
                             r"skills debounce 2m0s\)$")

    def test_keeps_running_while_the_server_is_away(self):
        server = self.start_server()
        env = dict(KAVEL_SERVER=server.url, KAVEL_TOKEN=server.admin_token, KAVEL_HOST="host-a")
        d = self.daemon(self.home, **env)
        d.wait_passes(1)

        server.stop()
        claude_session(self.home, "offline-1", "/src/app")
        d.wait_passes(3)
        lines = d.lines()
        self.assertTrue(any(l.startswith("push claude offline-: ") for l in lines), d.log())
        self.assertTrue(any(l.startswith("reconcile: list failed: ") for l in lines), d.log())

        restart_on_same_port(server)
        def on_server():
            status, _, body = server.request("GET", "/v1/sessions")
            return status == 200 and any(s["session_id"] == "offline-1" for s in json.loads(body))
        self.assertTrue(wait_for(on_server, 2 * INTERVAL + 10), d.log())
        self.assertEqual(d.terminate(), 0)


class KnownSessionsTest(DaemonCase):
    def test_a_session_changed_beside_its_unchanged_transcript_is_pushed_as_it_reads(self):
        # A restarted daemon takes the project of an unchanged session from its state instead
        # of reading the transcript; when only the session's to-do list changed, the push
        # still carries the title and project the transcript gives.
        server = self.start_server()
        env = dict(KAVEL_SERVER=server.url, KAVEL_TOKEN=server.admin_token, KAVEL_HOST="host-a")
        claude_session(self.home, "s1-session", "/src/a/tool", prompt="first prompt")
        claude_session(self.home, "s2-session", "/src/a/tool", prompt="second prompt")
        self.home.file(".claude/todos/s1-session.json", "[]")
        d = self.daemon(self.home, **env)
        d.wait_passes(2)
        self.assertEqual(d.terminate(), 0)
        self.assertEqual(self.pushes(server), 2)

        self.home.file(".claude/todos/s1-session.json", '[{"content":"ship it"}]')
        d = self.daemon(self.home, **env)
        d.wait_passes(2)
        self.assertEqual(d.terminate(), 0)
        self.assertEqual(self.pushes(server), 3, server.log())
        self.assertTrue(any(re.fullmatch(r"updated claude s1-sessi \[[0-9a-f]{8}\]", l)
                            for l in d.lines()), d.log())
        status, _, body = server.request("GET", "/v1/sessions")
        self.assertEqual(status, 200)
        got = {(s["session_id"], s.get("title"), s.get("project")) for s in json.loads(body)}
        self.assertEqual(got, {("s1-session", "first prompt", "/src/a/tool"),
                               ("s2-session", "second prompt", "/src/a/tool")})


class StartTest(DaemonCase):
    ENV = dict(KAVEL_SERVER="http://127.0.0.1:9", KAVEL_TOKEN="t", KAVEL_HOST="box")

    def start_line(self, args=(), **env):
        env = dict(self.ENV, **env)
        env.setdefault("KAVEL_SYNC_INTERVAL", "")
        d = self.daemon(self.home, *args, **env)
        self.assertTrue(wait_for(lambda: "kavel daemon started" in d.log(), 20), d.log())
        self.assertEqual(d.terminate(), 0)
        self.assertTrue(d.log().rstrip().endswith("kavel daemon stopping"), d.log())
        return d.lines()[0]

    def test_start_line(self):
        cases = [
            ((), {}, "interval 30s, host box, skills debounce 2m0s"),
            ((), {"KAVEL_SYNC_INTERVAL": "5m"}, "interval 5m0s, host box, skills debounce 2m0s"),
            ((), {"KAVEL_SYNC_INTERVAL": "soon"}, "interval 30s, host box, skills debounce 2m0s"),
            (("--interval", "1.5s"), {"KAVEL_SYNC_INTERVAL": "5m"},
             "interval 1.5s, host box, skills debounce 2m0s"),
            ((), {"KAVEL_SYNC_SKILLS": "0"}, "interval 30s, host box, skills off"),
            ((), {"KAVEL_SYNC_SKILLS": "00", "KAVEL_SKILLS_DEBOUNCE": "90s"},
             "interval 30s, host box, skills debounce 1m30s"),
        ]
        for args, env, want in cases:
            with self.subTest(args=args, env=env):
                self.assertEqual(self.start_line(args, **env), "kavel daemon started (%s)" % want)

    def test_stopped_while_its_state_is_read_it_ends_cleanly(self):
        # A state large enough that the daemon is still building it when the stop comes.
        pushed = {"claude|box|/src/p%d|%08d" % (i % 100, i): "1-1-%d" % i for i in range(200000)}
        state = self.home.file("state/sync-state.json",
                               json.dumps({"pushed": pushed, "restored": {}}, indent=2))
        for _ in range(3):
            d = self.daemon(self.home, **dict(self.ENV, KAVEL_STATE=state))
            self.assertTrue(wait_for(lambda: "kavel daemon started" in d.log(), 20), d.log())
            self.assertEqual(d.terminate(), 0, d.log())

    def test_refuses_to_start(self):
        state = self.home.file("state/sync-state.json", '{"pushed": [1]}')
        cases = [
            ((), dict(self.ENV, KAVEL_STATE=state), 1, b"error: "),
            ((), dict(KAVEL_HOST="box"), 1, b"error: not logged in: run `kavel login"),
            (("--interval", "often"), dict(self.ENV), 2, b"invalid value"),
        ]
        for args, env, status, prefix in cases:
            with self.subTest(args=args):
                st, out, err = self.home.run(["daemon"] + list(args), timeout=20, **env)
                self.assertEqual(st, status, err)
                self.assertTrue(err.startswith(prefix), err)
                if status == 1:
                    self.assertEqual(len(err.splitlines()), 1, err)
        with open(state) as f:
            self.assertEqual(f.read(), '{"pushed": [1]}', "a damaged state is left as it is")


if __name__ == "__main__":
    unittest.main()
