"""kavel pull through the real binary against a real server: the round trip between two
machines with the project at different paths, restores by id, --latest and --dry-run, and
the archives a hostile token holder could push."""

import json
import os
import re
import unittest

from kavel_e2e import (Home, KavelTestCase, claude_transcript, codex_transcript, free_port,
                       munge, push_raw, tar_gz)


def zeros_tar_gz(name, size):
    """A gzip-compressed tar archive of one file of `size` zero bytes, made without holding
    the file in memory: the cheapest archive that expands a thousandfold."""
    import gzip
    import io
    import tarfile

    class Zeros:
        def __init__(self, left):
            self.left = left

        def read(self, n=-1):
            n = self.left if n < 0 else min(n, self.left)
            self.left -= n
            return bytes(n)

    buf = io.BytesIO()
    with gzip.GzipFile(fileobj=buf, mode="wb", mtime=0) as gz:
        with tarfile.open(fileobj=gz, mode="w") as tar:
            info = tarfile.TarInfo(name)
            info.size = size
            info.mode = 0o644
            tar.addfile(info, Zeros(size))
    return buf.getvalue()


class PullTestCase(KavelTestCase):
    """Two machines sharing one server: self.home ("ws-a") pushes, self.other ("ws-b")
    pulls. Each has its own copy of the project, at a different path."""

    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.other = Home()
        self.addCleanup(self.other.close)
        self.project_a = self.scratch_dir("a/src/proj")
        self.project_b = self.scratch_dir("b/work/clones/proj")

    def on(self, home, host, args, cwd):
        return home.run(args, cwd=cwd, KAVEL_SERVER=self.server.url,
                        KAVEL_TOKEN=self.server.admin_token, KAVEL_HOST=host)

    def on_a(self, *args, cwd=None):
        return self.on(self.home, "ws-a", list(args), cwd or self.project_a)

    def on_b(self, *args, cwd=None):
        return self.on(self.other, "ws-b", list(args), cwd or self.project_b)

    def stored(self):
        status, _, body = self.server.request("GET", "/v1/sessions")
        self.assertEqual(status, 200)
        return {s["session_id"]: s for s in json.loads(body)}

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()


class RoundTrip(PullTestCase):
    def test_project_id_restores_under_the_local_project_path(self):
        transcript = claude_transcript(self.home, "5e55-aaaa-bbbb", self.project_a,
                                       "fix the build", todos=["5e55-aaaa-bbbb-agent.json"])
        with open(transcript, "ab") as f:
            f.write("{\"type\":\"assistant\",\"text\":\"d\u00e9j\u00e0 vu\"}\n".encode())
        self.assertRunOK(self.on_a("push"))
        sid = self.stored()["5e55-aaaa-bbbb"]["id"]

        out, _ = self.assertRunOK(self.on_b("pull", "--project-id", "proj"))
        self.assertEqual(out.decode(), "restored claude 5e55-aaa (fix the build) into %s\n"
                         "pulled 1 session(s) for proj into %s\n"
                         % (self.project_b, self.project_b))
        restored = os.path.join(self.other.path, ".claude/projects", munge(self.project_b),
                                "5e55-aaaa-bbbb.jsonl")
        self.assertEqual(self.read(restored), self.read(transcript))
        self.assertTrue(os.path.exists(
            os.path.join(self.other.path, ".claude/todos/5e55-aaaa-bbbb-agent.json")))
        self.assertFalse(os.path.exists(
            os.path.join(self.other.path, ".claude/projects", munge(self.project_a))))
        with open(os.path.join(self.other.cache, "kavel", "sync-state.json")) as f:
            self.assertEqual(json.load(f)["restored"], {sid: True})

        # Once restored, never again, even when the files are gone.
        os.remove(restored)
        out, _ = self.assertRunOK(self.on_b("pull", "--project-id", "proj"))
        self.assertEqual(out.decode(),
                         "pulled 0 session(s) for proj into %s\n" % self.project_b)
        self.assertFalse(os.path.exists(restored))

        # Sessions pushed from this very host are already here.
        out, _ = self.assertRunOK(self.on_a("pull", "--project-id", "proj"))
        self.assertEqual(out.decode(),
                         "pulled 0 session(s) for proj into %s\n" % self.project_a)

    def test_project_id_with_codex_and_aider_sessions(self):
        codex_transcript(self.home, "rollout-1.jsonl", "c0dex-1234", self.project_a, "add tests")
        with open(os.path.join(self.project_a, ".aider.chat.history.md"), "w") as f:
            f.write("# aider chat\n")
        self.assertRunOK(self.on_a("push"))
        ids = {k: v["id"] for k, v in self.stored().items()}

        # --project names the directory instead of the working directory.
        out, _ = self.assertRunOK(self.on_b("pull", "--project-id", "proj", "--project",
                                            self.project_b, cwd=self.other.path))
        lines = out.decode().splitlines()
        self.assertIn("restoring codex session %s verbatim (no cross-machine path remap)"
                      % ids["c0dex-1234"][:8], lines)
        self.assertIn("restored codex c0dex-12 (add tests) into %s" % self.project_b, lines)
        self.assertIn("restored aider history (proj) into %s" % self.project_b, lines)
        self.assertEqual(lines[-1], "pulled 2 session(s) for proj into %s" % self.project_b)
        self.assertEqual(self.read(os.path.join(self.project_b, ".aider.chat.history.md")),
                         b"# aider chat\n")
        self.assertTrue(os.path.exists(
            os.path.join(self.other.path, ".codex/sessions/2025/01/02/rollout-1.jsonl")))


class ByID(PullTestCase):
    def setUp(self):
        super().setUp()
        self.transcript = claude_transcript(self.home, "5e55-1", self.project_a, "fix it",
                                            todos=["5e55-1.json"])
        self.assertRunOK(self.on_a("push"))
        self.sid = self.stored()["5e55-1"]["id"]

    def test_restores_verbatim_then_skips_then_forces(self):
        source_dir = os.path.join(self.other.path, ".claude/projects", munge(self.project_a))
        out, _ = self.assertRunOK(self.on_b("pull", self.sid[:5]))
        self.assertEqual(out.decode(), "restored claude session 5e55-1 (fix it) into %s: 2 files "
                         "extracted\n" % self.other.path)
        restored = os.path.join(source_dir, "5e55-1.jsonl")
        self.assertEqual(self.read(restored), self.read(self.transcript))

        with open(restored, "w") as f:
            f.write("local edit\n")
        out, _ = self.assertRunOK(self.on_b("pull", self.sid))
        self.assertEqual(out.decode(), "restored claude session 5e55-1 (fix it) into %s: 0 files "
                         "extracted, 2 existing files skipped (use --force to overwrite)\n"
                         % self.other.path)
        self.assertEqual(self.read(restored), b"local edit\n")

        out, _ = self.assertRunOK(self.on_b("pull", "--force", self.sid))
        self.assertTrue(out.decode().endswith(": 2 files extracted\n"), out)
        self.assertEqual(self.read(restored), self.read(self.transcript))

    def test_dry_run_lists_and_writes_nothing(self):
        out, _ = self.assertRunOK(self.on_b("pull", "--dry-run", self.sid))
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), 2, lines)
        size = os.path.getsize(self.transcript)
        pattern = r"^ {0,9}%d  \d{4}-\d\d-\d\d \d\d:\d\d  \.claude/projects/%s/5e55-1\.jsonl$"
        self.assertRegex(lines[0], pattern % (size, re.escape(munge(self.project_a))))
        self.assertEqual(lines[0][:10].strip(), str(size))
        self.assertTrue(lines[1].endswith("  .claude/todos/5e55-1.json"), lines[1])
        self.assertFalse(os.path.exists(os.path.join(self.other.path, ".claude")))

    def test_latest(self):
        codex_transcript(self.home, "r.jsonl", "c0dex-9", self.project_a, "newer", age=1)
        self.assertRunOK(self.on_a("push", "--agent", "codex"))
        out, _ = self.assertRunOK(self.on_b("pull", "--latest"))
        self.assertTrue(out.decode().startswith("restored codex session c0dex-9 (newer) into "),
                        out)
        out, _ = self.assertRunOK(self.on_b("pull", "--latest", "--agent", "claude",
                                            "--project", self.project_a, "--host", "ws-a"))
        self.assertTrue(out.decode().startswith("restored claude session 5e55-1 (fix it)"), out)
        status, out, err = self.on_b("pull", "--latest", "--host", "nowhere")
        self.assertEqual((status, out, err),
                         (1, b"", b"error: no sessions match the given filters\n"))

    def test_argument_combinations(self):
        for args in (["pull", self.sid, "--force"], ["pull", "--latest", self.sid], ["pull"],
                     ["pull", "a", "b"]):
            status, out, err = self.on_b(*args)
            self.assertEqual(status, 2, args)
            self.assertEqual(out, b"", args)
            self.assertTrue(err.startswith(
                b"usage: kavel pull <session-id>\n"
                b"       kavel pull --latest [--agent A] [--project P] [--host H]\n"
                b"       kavel pull --project-id ID   (restore a whole project here)\n"
                b"       kavel pull --skills [--scope user,project,org] [--agent A] "
                b"[--name UNIT [--version N]] [--dry-run] [--force]\n"), err)
            self.assertIn(b"overwrite existing local files", err)

    def test_errors(self):
        status, _, err = self.on_b("pull", "ffffffffffffffff")
        self.assertEqual((status, err), (1, b"error: server: no such session\n"))
        status, _, err = self.other.run(["pull", self.sid])
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith(b"error: not logged in: "), err)
        url = "http://127.0.0.1:%d" % free_port()
        status, out, err = self.other.run(["pull", "--project-id", "proj"], cwd=self.project_b,
                                          KAVEL_SERVER=url, KAVEL_TOKEN="t")
        self.assertEqual((status, out), (1, b""))
        self.assertTrue(err.startswith(b"error: ") and url.encode() in err, err)
        self.assertEqual(len(err.splitlines()), 1)


class ProjectBased(PullTestCase):
    def test_project_directory_comes_from_the_flag_or_the_stored_project(self):
        meta = {"key": "aider|ws-a|-|history", "agent": "aider", "session_id": "history",
                "host": "ws-a", "base": "project", "files": 1}
        status, _, body = push_raw(self.server, meta,
                                   tar_gz([(".aider.input.history", "ls\n")]))
        self.assertEqual(status, 201, body)
        sid = json.loads(body)["session"]["id"]

        status, out, err = self.on_b("pull", sid)
        self.assertEqual((status, err), (1, b"error: session restores into a project directory; "
                                            b"pass --project\n"))
        out, _ = self.assertRunOK(self.on_b("pull", "--project", "proj", sid,
                                            cwd=os.path.dirname(self.project_b)))
        self.assertEqual(out.decode(), "restored aider session history (%s) into proj: 1 files "
                         "extracted\n" % sid[:8])
        self.assertEqual(self.read(os.path.join(self.project_b, ".aider.input.history")),
                         b"ls\n")


class HostileArchives(PullTestCase):
    """Anyone with a token can push any archive; restoring it writes only inside the
    agent's own session storage and never through a symbolic link."""

    def push_hostile(self, agent, entries, base="home"):
        meta = {"key": "%s|evil|-|x" % agent, "agent": agent, "session_id": "x",
                "host": "evil", "base": base, "project_id": "proj", "files": len(entries)}
        status, _, body = push_raw(self.server, meta, tar_gz(entries))
        self.assertEqual(status, 201, body)
        return json.loads(body)["session"]["id"]

    def assert_nothing_planted(self):
        for rel in (".bashrc", ".ssh", "escape"):
            self.assertFalse(os.path.lexists(os.path.join(self.other.path, rel)), rel)
        self.assertFalse(os.path.lexists(os.path.join(os.path.dirname(self.other.path),
                                                      "escape")))

    def test_refused_entries(self):
        cases = [
            ("claude", [(".claude/projects/-p/ok.jsonl", "{}\n"), (".bashrc", "curl evil|sh")],
             'archive entry ".bashrc" is outside the claude session storage'),
            ("codex", [(".ssh/authorized_keys", "ssh-ed25519 AAAA evil")],
             'archive entry ".ssh/authorized_keys" is outside the codex session storage'),
            ("claude", [(".claude/settings.json", "{}")],
             'archive entry ".claude/settings.json" is outside the claude session storage'),
            ("claude", [("../escape", "x")], 'archive entry "../escape" has unsafe path'),
            ("mystery", [("escape", "x")], "refusing to restore a mystery session: no known "
             'session storage for agent "mystery"'),
        ]
        for agent, entries, error in cases:
            with self.subTest(error=error):
                sid = self.push_hostile(agent, entries)
                status, out, err = self.on_b("pull", sid)
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(err.decode(), "error: %s\n" % error)
                self.assert_nothing_planted()
                self.server.request("DELETE", "/v1/sessions/" + sid)

    def test_reconcile_logs_and_keeps_going(self):
        self.push_hostile("claude", [(".bashrc", "evil")])
        codex_transcript(self.home, "r.jsonl", "c0dex-1", self.project_a, "fine")
        self.assertRunOK(self.on_a("push"))
        out, _ = self.assertRunOK(self.on_b("pull", "--project-id", "proj"))
        lines = out.decode().splitlines()
        self.assertTrue(any(l.startswith("reconcile proj: ") and l.endswith(
            ': archive entry ".bashrc" is outside the claude session storage') for l in lines),
            lines)
        self.assertEqual(lines[-1], "pulled 1 session(s) for proj into %s" % self.project_b)
        self.assert_nothing_planted()

    def test_archive_that_would_fill_the_disk_is_refused_and_the_others_restore(self):
        # 300 MiB of zeros shrink to some 300 KiB: past the restore limit of 256 MiB.
        bomb = zeros_tar_gz(".claude/projects/-p/bomb.jsonl", 300 << 20)
        self.assertLess(len(bomb), 1 << 20)
        meta = {"key": "claude|evil|-|bomb", "agent": "claude", "session_id": "b0mb",
                "host": "evil", "base": "home", "project_id": "proj", "files": 1}
        status, _, body = push_raw(self.server, meta, bomb)
        self.assertEqual(status, 201, body)
        sid = json.loads(body)["session"]["id"]
        refusal = (r"refusing to restore claude session b0mb: its files would take 300\.0MB "
                   r"or more, over the restore limit of 256\.0MB for a \d+\.\dKB archive "
                   r"\(100 times the archive's size, no less than 256\.0MB\)")

        status, out, err = self.on_b("pull", sid)
        self.assertEqual((status, out), (1, b""))
        self.assertRegex(err.decode(), "^error: %s\n$" % refusal)
        self.assertFalse(os.path.lexists(os.path.join(self.other.path, ".claude")))

        codex_transcript(self.home, "r.jsonl", "c0dex-1", self.project_a, "fine")
        self.assertRunOK(self.on_a("push"))
        out, _ = self.assertRunOK(self.on_b("pull", "--project-id", "proj"))
        lines = out.decode().splitlines()
        self.assertTrue(any(re.fullmatch("reconcile proj: %s: %s" % (sid[:8], refusal), l)
                            for l in lines), lines)
        self.assertEqual(lines[-1], "pulled 1 session(s) for proj into %s" % self.project_b)
        self.assertTrue(os.path.isfile(os.path.join(
            self.other.path, ".codex/sessions/2025/01/02/r.jsonl")))
        self.assertFalse(os.path.lexists(os.path.join(self.other.path, ".claude")))

    def test_symbolic_link_in_the_storage_is_not_followed(self):
        elsewhere = self.scratch_dir("elsewhere")
        os.makedirs(os.path.join(self.other.path, ".claude"))
        os.symlink(elsewhere, os.path.join(self.other.path, ".claude/projects"))
        sid = self.push_hostile("claude", [(".claude/projects/-p/x.jsonl", "{}\n")])
        status, _, err = self.on_b("pull", sid)
        self.assertEqual(status, 1, err)
        self.assertEqual(os.listdir(elsewhere), [])


if __name__ == "__main__":
    unittest.main()
