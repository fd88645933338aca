"""kavel pull and kavel pull --skills killed with SIGKILL at random moments. Each round another
machine pushes new content; the pull that is cut short leaves every file with either the
content it had or the new content, never a part of either, and the next pull finishes the
job: every file new, nothing else left behind."""

import json
import os
import random
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kavel_e2e import KAVEL_BIN, Home, KavelTestCase, munge  # noqa: E402

ROUNDS = 10
SEED = 15


def contents(home, rels):
    """rel -> bytes (None when absent) for each rel below home."""
    out = {}
    for rel in rels:
        try:
            with open(os.path.join(home.path, rel), "rb") as f:
                out[rel] = f.read()
        except FileNotFoundError:
            out[rel] = None
    return out


def tree(top):
    """Every file below top, relative to it."""
    out = set()
    for root, _, files in os.walk(top):
        out |= {os.path.relpath(os.path.join(root, f), top) for f in files}
    return out


class InterruptedPull(KavelTestCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.rng = random.Random(SEED)
        self.a = self.home
        self.b = Home()
        self.addCleanup(self.b.close)

    def env(self, home):
        return home.env(KAVEL_SERVER=self.server.url, KAVEL_TOKEN=self.server.admin_token,
                        KAVEL_HOST="ws-" + os.path.basename(home.path))

    def ok(self, home, *args, cwd=None):
        status, out, err = home.run(list(args), cwd=cwd, **{
            k: v for k, v in self.env(home).items() if k.startswith("KAVEL_")})
        self.assertEqual(status, 0, "kavel %s: %s %s" % (" ".join(args), out, err))
        return out

    def timed(self, home, args):
        """Runs kavel to the end; returns how long it took."""
        started = time.monotonic()
        self.ok(home, *args)
        return time.monotonic() - started

    def killed(self, home, args, after):
        """Starts kavel and kills it with SIGKILL after `after` seconds; returns whether it
        was still running then."""
        proc = subprocess.Popen([KAVEL_BIN] + list(args), env=self.env(home), cwd=home.path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            proc.wait(timeout=after)
            return False
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=30)
            return True

    def assert_old_or_new(self, home, old, new, round_):
        for rel, got in contents(home, new).items():
            if got not in (old.get(rel), new[rel]):
                self.fail("round %d: %s is neither old nor new (%s bytes)" %
                          (round_, rel, "no" if got is None else len(got)))

    def kill_loop(self, top, files_of_round, push, pull_args):
        """Each round: files_of_round(i) is pushed from A, B's pull (pull_args()) is killed at
        a random moment, checked, then run to the end and checked again; top is the folder
        below B's home that must hold nothing but the new files then."""
        old = {}
        full = None
        kills = 0
        for i in range(ROUNDS + 1):
            new = files_of_round(i)
            push(new)
            pull = pull_args()
            if full is None:
                full = self.timed(self.b, pull)  # the first round only measures
            else:
                kills += self.killed(self.b, pull, self.rng.uniform(0, full))
                self.assert_old_or_new(self.b, old, new, i)
                self.timed(self.b, pull)
            self.assertEqual(contents(self.b, new), new, "round %d" % i)
            self.assertEqual(tree(os.path.join(self.b.path, top)),
                             {os.path.relpath(r, top) for r in new}, "round %d" % i)
            old = new
        self.assertGreaterEqual(kills, ROUNDS // 3, "too few pulls were cut short")

    def test_session_pull(self):
        project = self.scratch_dir("src/proj")
        sid = "5e55-1"
        transcript = ".claude/projects/%s/%s.jsonl" % (munge(project), sid)
        todos = [".claude/todos/%s-agent-%d.json" % (sid, n) for n in range(3)]
        ids = []

        def files(i):
            line = ('{"type":"user","message":{"role":"user","content":"round %d %s"}}\n'
                    % (i, "x" * 200)).encode()
            out = {transcript: ('{"type":"system","cwd":"%s"}\n' % project).encode()
                   + line * 40000}
            for n, rel in enumerate(todos):
                out[rel] = b'[{"content":"%d %s"}]' % (i, b"t" * (1 << 20) * (n + 1))
            return out

        def push(new):
            for rel, data in new.items():
                self.a.file(rel, data)
            self.ok(self.a, "push", cwd=project)
            if not ids:
                status, _, body = self.server.request("GET", "/v1/sessions")
                self.assertEqual(status, 200)
                ids.extend(s["id"] for s in json.loads(body))
                self.assertEqual(len(ids), 1, ids)

        self.kill_loop(".claude", files, push, lambda: ["pull", "--force", ids[0]])

    def test_skills_pull(self):
        def files(i):
            body = ("round %d\n" % i).encode() + os.urandom(64).hex().encode() * 4096
            out = {".claude/skills/pdf/SKILL.md":
                   b"---\nname: pdf\ndescription: round %d\n---\n" % i + body}
            for n in range(6):
                out[".claude/skills/pdf/part%d.md" % n] = body[n:] * (n + 1)
            return out

        def push(new):
            for rel, data in new.items():
                self.a.file(rel, data)
            self.ok(self.a, "push", "--skills", "--scope", "user")

        self.kill_loop(".claude", files, push, lambda: ["pull", "--skills", "--scope", "user"])


if __name__ == "__main__":
    unittest.main()
