"""kavel recover through the real binary against a real server: sessions of this machine
that the agent deleted after they were pushed are listed by --dry-run and restored byte for
byte where the agent looks; a second recover restores nothing; sessions of other hosts and
of other projects are left alone; --since narrows by the session's own time."""

import json
import os
import unittest

from kavel_e2e import Home, KavelTestCase, claude_transcript, codex_transcript


class Recover(KavelTestCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.project = self.scratch_dir("src/app")
        self.elsewhere = self.scratch_dir("src/other")

    def on(self, home, host, *args, cwd=None):
        return self.assertRunOK(home.run(list(args), cwd=cwd or self.project,
                                         KAVEL_SERVER=self.server.url,
                                         KAVEL_TOKEN=self.server.admin_token, KAVEL_HOST=host))

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_deleted_sessions_come_back_and_only_they(self):
        old = claude_transcript(self.home, "aaaa1111-old", self.project, prompt="old work",
                                age=40 * 86400, todos=("aaaa1111-old-agent-aaaa1111-old.json",))
        recent = claude_transcript(self.home, "bbbb2222-new", self.project, prompt="new work")
        kept = codex_transcript(self.home, "rollout-2025-01-02T00-00-00-cccc3333.jsonl",
                                "cccc3333-kept", self.project, prompt="still here")
        other_project = claude_transcript(self.home, "dddd4444-else", self.elsewhere,
                                          prompt="another project", age=40 * 86400)
        self.on(self.home, "ws-a", "push", "--all-projects")
        # Another machine's session of the same project: never this machine's to recover.
        other = Home()
        self.addCleanup(other.close)
        claude_transcript(other, "eeee5555-theirs", self.project, prompt="their work")
        self.on(other, "ws-b", "push")

        before = {p: self.read(p) for p in (old, recent, other_project)}
        todo = os.path.join(self.home.path, ".claude/todos/aaaa1111-old-agent-aaaa1111-old.json")
        # The agent's cleanup deletes old and new transcripts alike.
        for p in (old, recent, other_project, todo):
            os.unlink(p)

        out, _ = self.on(self.home, "ws-a", "recover", "--dry-run")
        lines = out.decode().splitlines()
        self.assertEqual(sorted(lines[:-1]), ["would recover claude aaaa1111 (old work)",
                                              "would recover claude bbbb2222 (new work)"])
        self.assertEqual(lines[-1], "would recover 2 session(s)")
        self.assertFalse(os.path.exists(old))

        out, _ = self.on(self.home, "ws-a", "recover", "--dry-run", "--since", "720h")
        self.assertEqual(out.decode().splitlines(),
                         ["would recover claude bbbb2222 (new work)", "would recover 1 session(s)"])

        out, _ = self.on(self.home, "ws-a", "recover")
        self.assertIn(b"recovered 2 session(s)\n", out)
        self.assertEqual(self.read(old), before[old])
        self.assertEqual(self.read(recent), before[recent])
        self.assertTrue(os.path.exists(todo))
        self.assertFalse(os.path.exists(other_project))
        self.assertTrue(os.path.exists(kept))
        theirs = os.path.join(self.home.path, ".claude/projects",
                              os.path.basename(os.path.dirname(old)), "eeee5555-theirs.jsonl")
        self.assertFalse(os.path.exists(theirs))

        out, _ = self.on(self.home, "ws-a", "recover")
        self.assertEqual(out, b"recovered 0 session(s)\n")

        out, _ = self.on(self.home, "ws-a", "recover", "--all-projects")
        self.assertEqual(out.decode().splitlines(),
                         ["recovered claude dddd4444 (another project): 1 files",
                          "recovered 1 session(s)"])
        self.assertEqual(self.read(other_project), before[other_project])


    def test_a_project_pull_of_ones_own_sessions(self):
        path = claude_transcript(self.home, "ffff6666-mine", self.project, prompt="mine")
        self.on(self.home, "ws-a", "push")
        status, _, body = self.server.request("GET", "/v1/sessions")
        self.assertEqual(status, 200)
        project_id = json.loads(body)[0]["project_id"]
        before = self.read(path)
        os.unlink(path)
        # Without --mine a project pull leaves this machine's own sessions to it.
        out, _ = self.on(self.home, "ws-a", "pull", "--project-id", project_id)
        self.assertIn(b"pulled 0 session(s)", out)
        self.assertFalse(os.path.exists(path))
        out, _ = self.on(self.home, "ws-a", "pull", "--project-id", project_id, "--mine",
                         "--dry-run")
        self.assertEqual(out.decode().splitlines(),
                         ["would recover claude ffff6666 into " + self.project,
                          "would recover 1 session(s)"])
        self.assertFalse(os.path.exists(path))
        out, _ = self.on(self.home, "ws-a", "pull", "--project-id", project_id, "--mine")
        self.assertIn(b"recovered 1 session(s)\n", out)
        self.assertEqual(self.read(path), before)

if __name__ == "__main__":
    unittest.main()
