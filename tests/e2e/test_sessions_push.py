"""kavel push through the real binary against a real server: result lines, dry runs,
selection flags, per-session failures and the errors of a missing login or server."""

import os
import shutil
import unittest

from kavel_e2e import (KavelTestCase, claude_transcript, codex_transcript, free_port)

NOT_LOGGED_IN = (
    b"error: not logged in: run `kavel login <server-url> --token <token>` or set "
    b"KAVEL_SERVER and KAVEL_TOKEN\n"
)


def label(agent, session_id, what):
    return "%-8s %-12.12s %s" % (agent, session_id, what)


class PushTestCase(KavelTestCase):
    def setUp(self):
        super().setUp()
        self.project = self.scratch_dir("proj")

    def push(self, server, *args, cwd=None, **env):
        env.setdefault("KAVEL_HOST", "ws1")
        return self.home.run(["push"] + list(args), cwd=cwd or self.project,
                             KAVEL_SERVER=server.url, KAVEL_TOKEN=server.admin_token, **env)

    def stored(self, server):
        status, _, body = server.request("GET", "/v1/sessions")
        self.assertEqual(status, 200)
        import json
        return {s["session_id"]: s for s in json.loads(body)}


class DryRunAndSelection(PushTestCase):
    def test_dry_run_needs_no_login(self):
        claude_transcript(self.home, "c-1", self.project, "fix the build", age=60)
        codex_transcript(self.home, "x.jsonl", "x-1", self.project, "add tests", age=120)
        out, err = self.assertRunOK(self.home.run(["push", "--dry-run"], cwd=self.project))
        self.assertEqual(out.decode(), "".join([
            "would push  %s  (1 files)\n" % label("claude", "c-1", "fix the build"),
            "would push  %s  (1 files)\n" % label("codex", "x-1", "add tests"),
        ]))
        self.assertEqual(err, b"")

    def test_label_cuts_and_pads_the_id_and_falls_back_to_project_then_dash(self):
        long_id = "0123456789abcdef-long"
        claude_transcript(self.home, long_id, self.project, "a title", age=10,
                          todos=[long_id + "-agent.json"])
        claude_transcript(self.home, "s", self.project, None, age=20)
        # No working directory anywhere: no project, no title.
        self.home.file(".claude/projects/-orphan/o.jsonl", "\n")
        os.utime(os.path.join(self.home.path, ".claude/projects/-orphan/o.jsonl"),
                 (1000, 1000))
        out, _ = self.assertRunOK(
            self.home.run(["push", "--dry-run", "--all-projects"], cwd=self.project))
        self.assertEqual(out.decode(), "".join([
            "would push  claude   0123456789ab a title  (2 files)\n",
            "would push  claude   s            %s  (1 files)\n" % self.project,
            "would push  claude   o            -  (1 files)\n",
        ]))

    def test_latest_keeps_the_newest_session_of_each_agent(self):
        for i, age in enumerate([300, 30, 3000]):
            claude_transcript(self.home, "c-%d" % i, self.project, "claude %d" % i, age=age)
        codex_transcript(self.home, "x.jsonl", "x-1", self.project, "codex", age=600)
        out, _ = self.assertRunOK(
            self.home.run(["push", "--dry-run", "--latest"], cwd=self.project))
        self.assertEqual(out.decode(), "".join([
            "would push  %s  (1 files)\n" % label("claude", "c-1", "claude 1"),
            "would push  %s  (1 files)\n" % label("codex", "x-1", "codex"),
        ]))

    def test_project_wins_over_all_projects(self):
        other = self.scratch_dir("other")
        claude_transcript(self.home, "mine", self.project, "mine", age=10)
        claude_transcript(self.home, "theirs", other, "theirs", age=20)
        out, _ = self.assertRunOK(self.home.run(
            ["push", "--dry-run", "--all-projects", "--project", self.project], cwd=other))
        self.assertEqual(out.decode(),
                         "would push  %s  (1 files)\n" % label("claude", "mine", "mine"))
        out, _ = self.assertRunOK(
            self.home.run(["push", "--dry-run", "--all-projects"], cwd=other))
        self.assertEqual(len(out.splitlines()), 2)

    def test_nothing_to_push(self):
        out, _ = self.assertRunOK(self.home.run(["push", "--dry-run"], cwd=self.project))
        self.assertEqual(out.decode(), "no agent sessions found for project %s\n" % self.project)
        # A relative --project is made absolute.
        out, _ = self.assertRunOK(self.home.run(
            ["push", "--dry-run", "--project", "proj"], cwd=os.path.dirname(self.project)))
        self.assertEqual(out.decode(), "no agent sessions found for project %s\n" % self.project)
        out, _ = self.assertRunOK(self.home.run(["push", "--dry-run", "--all-projects"]))
        self.assertEqual(out, b"no agent sessions found on this machine\n")


class Upload(PushTestCase):
    def test_created_unchanged_updated(self):
        server = self.start_server()
        tmp = self.scratch_dir("tmp")
        path = claude_transcript(self.home, "c-1", self.project, "fix the build", age=60)
        codex_transcript(self.home, "x.jsonl", "x-1", self.project, "add tests", age=120)

        out, err = self.assertRunOK(self.push(server, TMPDIR=tmp))
        ids = {k: v["id"] for k, v in self.stored(server).items()}
        self.assertEqual(out.decode(), "".join([
            "created    %s  [%s]\n" % (label("claude", "c-1", "fix the build"), ids["c-1"][:8]),
            "created    %s  [%s]\n" % (label("codex", "x-1", "add tests"), ids["x-1"][:8]),
        ]))
        self.assertEqual(err, b"")
        self.assertEqual(os.listdir(tmp), [], "the temporary archives are removed")

        meta = self.stored(server)["c-1"]
        self.assertEqual(meta["key"], "claude|ws1|%s|c-1" % self.project)
        self.assertEqual(meta["host"], "ws1")
        self.assertEqual(meta["project"], self.project)
        self.assertEqual(meta["project_id"], "proj")  # no git remote: the directory name
        self.assertNotIn("repo", meta)
        self.assertEqual(meta["base"], "home")
        self.assertEqual(meta["files"], 1)

        out, _ = self.assertRunOK(self.push(server, TMPDIR=tmp))
        self.assertEqual([l.split()[0] for l in out.decode().splitlines()],
                         ["unchanged", "unchanged"])

        with open(path, "a") as f:
            f.write('{"type":"assistant"}\n')
        out, _ = self.assertRunOK(self.push(server, "--agent", "claude", TMPDIR=tmp))
        self.assertEqual(out.decode(), "updated    %s  [%s]\n"
                         % (label("claude", "c-1", "fix the build"), ids["c-1"][:8]))
        self.assertEqual(os.listdir(tmp), [])

    @unittest.skipUnless(shutil.which("git"), "git is not installed")
    def test_project_identity_comes_from_the_git_remote(self):
        import subprocess
        server = self.start_server()
        subprocess.run(["git", "init", "-q", self.project], check=True)
        subprocess.run(["git", "-C", self.project, "remote", "add", "origin",
                        "git@Host.Name:Team/Tool.git"], check=True)
        for i in range(2):
            claude_transcript(self.home, "c-%d" % i, self.project, "t%d" % i, age=60 + i)
        self.assertRunOK(self.push(server))
        for meta in self.stored(server).values():
            self.assertEqual((meta["repo"], meta["project_id"]), ("host.name/Team/Tool", "Tool"))

    def test_a_session_whose_files_vanish_fails_alone(self):
        server = self.start_server()
        for i in range(3):
            claude_transcript(self.home, "ok-%d" % i, self.project, "ok %d" % i, age=10 * (i + 1))
        # Codex transcripts that disappeared after discovery named them: their links lead
        # nowhere, so packing cannot read them.
        sessions = self.home.mkdir(".codex/sessions")
        for name in ("gone1", "gone2"):
            os.symlink("/nonexistent/kavel/%s.jsonl" % name,
                       os.path.join(sessions, name + ".jsonl"))

        status, out, err = self.push(server, "--all-projects")
        self.assertEqual(status, 1, err)
        self.assertEqual([l.split()[:3] for l in out.decode().splitlines()],
                         [["created", "claude", "ok-0"], ["created", "claude", "ok-1"],
                          ["created", "claude", "ok-2"]])
        lines = err.decode().splitlines()
        self.assertEqual(lines[-1], "error: 2 of 5 sessions failed to push")
        failed = sorted(lines[:-1])
        self.assertEqual(len(failed), 2, lines)
        for name, line in zip(("gone1", "gone2"), failed):
            self.assertTrue(line.startswith("push failed  %s: " % label("codex", name, "-")), line)
            self.assertIn(name + ".jsonl", line)
        self.assertEqual(sorted(self.stored(server)), ["ok-0", "ok-1", "ok-2"])


class Errors(PushTestCase):
    def test_not_logged_in(self):
        claude_transcript(self.home, "c-1", self.project, "x")
        status, out, err = self.home.run(["push"], cwd=self.project)
        self.assertEqual((status, out, err), (1, b"", NOT_LOGGED_IN))

    def test_server_down(self):
        claude_transcript(self.home, "c-1", self.project, "fix the build")
        url = "http://127.0.0.1:%d" % free_port()
        status, out, err = self.home.run(["push"], cwd=self.project, KAVEL_SERVER=url,
                                         KAVEL_TOKEN="t", KAVEL_HOST="ws1")
        self.assertEqual(status, 1)
        self.assertEqual(out, b"")
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith(
            "push failed  %s: " % label("claude", "c-1", "fix the build")), lines[0])
        self.assertIn(url, lines[0])
        self.assertEqual(lines[1], "error: 1 of 1 sessions failed to push")

    def test_refused_token_is_reported_per_session(self):
        server = self.start_server()
        claude_transcript(self.home, "c-1", self.project, "fix the build")
        status, _, err = self.home.run(["push"], cwd=self.project, KAVEL_SERVER=server.url,
                                       KAVEL_TOKEN="wrong", KAVEL_HOST="ws1")
        self.assertEqual(status, 1)
        self.assertEqual(err.decode(), "push failed  %s: server: invalid token\n"
                         "error: 1 of 1 sessions failed to push\n"
                         % label("claude", "c-1", "fix the build"))

    def test_flags(self):
        status, _, err = self.home.run(["push", "--bogus"], cwd=self.project)
        self.assertEqual(status, 2)
        self.assertIn(b"-all-projects", err)
        status, _, err = self.home.run(["push", "-h"], cwd=self.project)
        self.assertEqual(status, 0)
        self.assertIn(b"push only the most recent session per agent", err)
        # --skills hands over to configuration sync: a unit that cannot reach the server
        # fails on its own line and in the summary.
        self.home.file(".claude/CLAUDE.md", "notes\n")
        status, _, err = self.home.run(["push", "--skills", "--scope", "user"], cwd=self.project,
                                       KAVEL_SERVER="http://127.0.0.1:1", KAVEL_TOKEN="t")
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith(b"push failed  claude/user/CLAUDE.md: "), err)
        self.assertTrue(err.endswith(b"error: 1 unit(s) failed to push\n"), err)


if __name__ == "__main__":
    unittest.main()
