"""Skill sync through the real binary: push --skills, pull --skills, kavel skills and the
daemon's skills pass, with two temporary homes sharing one real server."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kavel_e2e import Home, KavelTestCase  # noqa: E402
from test_sync_daemon import Daemon, restart_on_same_port, wait_for  # noqa: E402

INTERVAL = 1.0


def text(b):
    return b.decode(errors="replace")


class SkillsCase(KavelTestCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.a = self.home
        self.b = Home()
        self.addCleanup(self.b.close)

    def env(self, home, token=None, **extra):
        return dict(KAVEL_SERVER=self.server.url, KAVEL_TOKEN=token or self.server.admin_token,
                    **extra)

    def kavel(self, home, *args, token=None, **extra):
        """Runs kavel in home against the server; returns (status, stdout, stderr) as text."""
        status, out, err = home.run(list(args), **self.env(home, token, **extra))
        return status, text(out), text(err)

    def ok(self, home, *args, **kw):
        status, out, err = self.kavel(home, *args, **kw)
        self.assertEqual(status, 0, "kavel %s: %d\n%s\n%s" % (" ".join(args), status, out, err))
        return out, err

    def read(self, home, rel):
        with open(os.path.join(home.path, rel)) as f:
            return f.read()

    def user_token(self, name):
        status, _, body = self.server.request("POST", "/v1/tokens", {"name": name})
        self.assertEqual(status, 201, body)
        return json.loads(body)["token"]

    def requests(self, method, prefix):
        return sum(1 for l in self.server.log().splitlines()
                   if " %s %s" % (method, prefix) in l)


class PushPullTest(SkillsCase):
    def test_round_trip_edits_and_force(self):
        a, b = self.a, self.b
        a.file(".claude/skills/pdf/SKILL.md", "---\nname: pdf\ndescription: PDFs\n---\nv1\n")
        a.file(".claude/skills/pdf/run.sh", "#!/bin/sh\n")
        os.chmod(os.path.join(a.path, ".claude/skills/pdf/run.sh"), 0o755)
        a.file(".claude/agents/reviewer.md", "review\n")
        a.file(".claude/settings.json", "{}")

        out, _ = self.ok(a, "push", "--skills", "--scope", "user")
        self.assertEqual(out, "pushed     claude/user/agents/reviewer  v1 (1 files)\n"
                              "pushed     claude/user/skills/pdf  v1 (2 files)\n")
        blobs = self.requests("PUT", "/v1/blobs/")
        out, _ = self.ok(a, "push", "--skills", "--scope", "user")
        self.assertEqual(out, "unchanged  claude/user/agents/reviewer  (v1, 1 files)\n"
                              "unchanged  claude/user/skills/pdf  (v1, 2 files)\n")
        self.assertEqual(self.requests("PUT", "/v1/blobs/"), blobs)
        self.assertEqual(self.requests("PUT", "/v1/bundles/"), 2)

        out, _ = self.ok(b, "pull", "--skills", "--scope", "user")
        self.assertEqual(out, "pulled     claude/user/agents/reviewer  v1: 1 written, 0 deleted, "
                              "0 unchanged\n"
                              "pulled     claude/user/skills/pdf  v1: 2 written, 0 deleted, "
                              "0 unchanged\n")
        self.assertEqual(self.read(b, ".claude/agents/reviewer.md"), "review\n")
        self.assertEqual(os.stat(os.path.join(b.path, ".claude/skills/pdf/run.sh")).st_mode
                         & 0o777, 0o755)
        self.assertFalse(os.path.exists(os.path.join(b.path, ".claude/settings.json")))

        # A edits, B edits the same file. B's push is stale: the server has v2 and B agreed
        # with v1.
        a.file(".claude/agents/reviewer.md", "review v2\n")
        self.ok(a, "push", "--skills", "--scope", "user")
        b.file(".claude/agents/reviewer.md", "mine\n")
        status, out, err = self.kavel(b, "push", "--skills", "--scope", "user")
        self.assertEqual(status, 1)
        self.assertIn(
            "push failed  claude/user/agents/reviewer: the server has a newer version than the "
            "one you last synced (v1).\n  Run `kavel pull --skills --scope user` to merge it "
            "first, or `kavel push --skills --force` to overwrite.\n", err)
        self.assertIn("error: 1 unit(s) failed to push", err)

        # B's pull keeps its edit until --force.
        out, _ = self.ok(b, "pull", "--skills", "--scope", "user", "--dry-run")
        self.assertIn("would pull claude/user/agents/reviewer  v2: 0 written, 0 deleted, "
                      "0 unchanged, 1 locally modified (kept; use --force to overwrite)\n"
                      "  ! reviewer.md (modified locally)\n", out)
        out, _ = self.ok(b, "pull", "--skills", "--scope", "user")
        self.assertIn(", 1 locally modified (kept; use --force to overwrite)", out)
        self.assertEqual(self.read(b, ".claude/agents/reviewer.md"), "mine\n")
        self.ok(b, "pull", "--skills", "--scope", "user", "--force")
        self.assertEqual(self.read(b, ".claude/agents/reviewer.md"), "review v2\n")

        # Deleted on the server: removed on B by the next pull.
        out, _ = self.ok(a, "skills", "delete", "skills/pdf")
        self.assertEqual(out, "deleted claude/user/skills/pdf\n")
        out, _ = self.ok(b, "pull", "--skills", "--scope", "user")
        self.assertIn("removed    claude/user/skills/pdf  (deleted on server): 2 deleted\n", out)
        self.assertFalse(os.path.exists(os.path.join(b.path, ".claude/skills/pdf")))
        # On A, which deleted it, the unit is still as last synced: a push leaves it alone and
        # the next pull removes the local copy too.
        out, _ = self.ok(a, "push", "--skills", "--scope", "user")
        self.assertIn("unchanged  claude/user/skills/pdf  (v1, 2 files)\n", out)
        out, _ = self.ok(a, "pull", "--skills", "--scope", "user")
        self.assertIn("removed    claude/user/skills/pdf  (deleted on server): 2 deleted\n", out)
        self.assertFalse(os.path.exists(os.path.join(a.path, ".claude/skills/pdf")))

    def test_dry_run_without_login_and_flag_errors(self):
        a = self.a
        a.file(".claude/CLAUDE.md", "hi\n")
        status, out, err = a.run(["push", "--skills", "--scope", "user", "--dry-run"])
        self.assertEqual(status, 0, err)
        self.assertEqual(text(out), "would push  claude/user/CLAUDE.md  (1 files, parent v0)\n")

        status, out, err = self.kavel(a, "push", "--skills", "--scope", "user", "--name", "nope")
        self.assertEqual((status, err), (1, 'error: no local unit named "nope"\n'))

        status, _, err = self.kavel(a, "pull", "--skills", "--version", "3")
        self.assertEqual((status, err), (1, "error: --version needs --name: versions are per unit\n"))

        out, _ = self.ok(a, "pull", "--skills", "--scope", "user")
        self.assertEqual(out, "no claude/user units on the server\n")
        out, _ = self.ok(a, "pull", "--skills")
        self.assertEqual(out, "")

        # Removed locally after a push: "missing", and the server keeps it.
        self.ok(a, "push", "--skills", "--scope", "user")
        os.remove(os.path.join(a.path, ".claude/CLAUDE.md"))
        out, _ = self.ok(a, "push", "--skills", "--scope", "user")
        self.assertEqual(out, "missing    claude/user/CLAUDE.md  (removed locally; server keeps "
                              "v1, `kavel skills delete CLAUDE.md` to remove)\n")

    def test_project_scope_and_versions(self):
        a = self.a
        proj = self.scratch_dir("app")
        os.makedirs(os.path.join(proj, ".claude/commands"))
        with open(os.path.join(proj, ".claude/commands/fix.md"), "w") as f:
            f.write("fix v1\n")
        status, out, err = a.run(["push", "--skills", "--scope", "project"], cwd=proj,
                                 **self.env(a))
        self.assertEqual(status, 0, err)
        self.assertEqual(text(out), "pushed     claude/project/.claude/commands/fix (%s)  v1 "
                                    "(1 files)\n" % proj)
        with open(os.path.join(proj, ".claude/commands/fix.md"), "w") as f:
            f.write("fix v2\n")
        a.run(["push", "--skills", "--scope", "project"], cwd=proj, **self.env(a))

        status, out, err = a.run(["skills", "history", ".claude/commands/fix", "--scope",
                                  "project"], cwd=proj, **self.env(a))
        self.assertEqual(status, 0, err)
        lines = text(out).splitlines()
        self.assertEqual(len(lines), 2)
        self.assertTrue(lines[0].startswith("v2    parent v1   "), lines)

        status, out, err = a.run(["skills", "diff", ".claude/commands/fix", "1", "--scope",
                                  "project"], cwd=proj, **self.env(a))
        self.assertEqual(text(out), ".claude/commands/fix: local vs server v1:\n"
                                    "  ~ fix.md  (differs)\n")

        status, out, err = a.run(["skills", "rollback", ".claude/commands/fix", "1", "--scope",
                                  "project"], cwd=proj, **self.env(a))
        self.assertEqual(text(out), ".claude/commands/fix: published v1 as v3; run `kavel pull "
                                    "--skills --scope project` to apply it locally\n")
        status, out, err = a.run(["pull", "--skills", "--scope", "project", "--name",
                                  ".claude/commands/fix", "--version", "2"], cwd=proj,
                                 **self.env(a))
        self.assertEqual(status, 0, err)
        with open(os.path.join(proj, ".claude/commands/fix.md")) as f:
            self.assertEqual(f.read(), "fix v2\n")

    def test_skills_command(self):
        a = self.a
        status, _, err = a.run(["skills"])
        self.assertEqual(status, 2)
        self.assertIn("usage: kavel skills list [--scope S] [--agent A]", text(err))

        out, _ = self.ok(a, "skills", "list")
        self.assertEqual(out, "no units on the server\n")
        a.file(".claude/skills/pdf/SKILL.md", "---\nname: pdf\ndescription: PDFs\n---\n")
        self.ok(a, "push", "--skills", "--scope", "user")
        out, _ = self.ok(a, "skills", "ls")
        lines = out.splitlines()
        self.assertEqual(lines[0], "AGENT    SCOPE    NAME                         VER  FILES  "
                                   "UPDATED             PROJECT")
        self.assertTrue(lines[1].startswith("claude   user     skills/pdf                   "
                                            "v1   1      "), lines)
        self.assertEqual(lines[2], "    pdf                      PDFs")
        out, _ = self.ok(a, "skills", "list", "--scope", "org")
        self.assertEqual(out, "no units on the server\n")

        for args, msg in [
            (["diff", "skills/pdf", "x"], "version must be a number"),
            (["rollback", "skills/pdf", "0"], "version must be a positive number"),
            (["rollback", "skills/pdf"], "usage: kavel skills rollback NAME N"),
            (["history"], "usage: kavel skills history NAME"),
            (["history", "a/../b"], 'invalid unit name "a/../b"'),
            (["delete", "a/b/c/d"], 'invalid unit name "a/b/c/d"'),
        ]:
            status, _, err = self.kavel(a, "skills", *args)
            self.assertEqual((status, err), (1, "error: %s\n" % msg), args)
        status, _, _ = self.kavel(a, "skills", "frobnicate")
        self.assertEqual(status, 2)

        out, _ = self.ok(a, "skills", "diff", "skills/pdf")
        self.assertEqual(out, "skills/pdf: local files match server v1\n")
        a.file(".claude/skills/pdf/extra.md", "x")
        out, _ = self.ok(a, "skills", "diff", "skills/pdf")
        self.assertEqual(out, "skills/pdf: local vs server v1:\n  + extra.md  (local only)\n")


class OrgTest(SkillsCase):
    def test_org_unit_is_linked_and_the_users_own_unit_is_untouched(self):
        a, b = self.a, self.b
        token_b = self.user_token("b")
        a.file(".kavel/org/claude/skills/deploy/SKILL.md", "org deploy\n")
        a.file(".kavel/org/claude/agents/rev.md", "org rev\n")
        out, _ = self.ok(a, "push", "--skills", "--scope", "org")
        self.assertIn("pushed     claude/org/skills/deploy  v1 (1 files)", out)

        b.file(".claude/agents/rev.md", "my own rev\n")
        out, err = self.ok(b, "pull", "--skills", token=token_b)
        self.assertIn("pulled     claude/org/skills/deploy  v1: 1 written", out)
        self.assertIn("warning: %s exists and is not an org link; skipped"
                      % os.path.join(b.path, ".claude/agents/rev.md"), err)
        link = os.path.join(b.path, ".claude/skills/deploy")
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.readlink(link), os.path.join(b.path, ".kavel/org/claude/skills/deploy"))
        self.assertEqual(self.read(b, ".claude/skills/deploy/SKILL.md"), "org deploy\n")
        self.assertEqual(self.read(b, ".claude/agents/rev.md"), "my own rev\n")
        # The link is not pushed back as a user unit.
        out, _ = self.ok(b, "push", "--skills", "--scope", "user", token=token_b)
        self.assertEqual(out, "pushed     claude/user/agents/rev  v1 (1 files)\n")


class DaemonTest(SkillsCase):
    def daemon(self, home, host, token=None):
        d = Daemon(home, ("--interval", "%gs" % INTERVAL), **self.env(
            home, token, KAVEL_HOST=host, KAVEL_SKILLS_DEBOUNCE="0"))
        self.addCleanup(d.close)
        return d

    def test_two_homes_through_both_daemons(self):
        a, b = self.a, self.b
        token_b = self.user_token("b")
        a.file(".claude/skills/pdf/SKILL.md", "one\n")
        a.file(".claude/skills/gone/SKILL.md", "gone\n")
        da = self.daemon(a, "host-a")
        db = self.daemon(b, "host-b", token=token_b)
        pdf_b = os.path.join(b.path, ".claude/skills/pdf/SKILL.md")
        self.assertTrue(wait_for(lambda: os.path.exists(pdf_b), 10 * INTERVAL), db.log())
        self.assertIn("skills pushed claude/user/skills/pdf v1 (1 files)", da.lines())

        # Edited on A: reaches B.
        a.file(".claude/skills/pdf/SKILL.md", "two\n")
        self.assertTrue(wait_for(lambda: self.read(b, ".claude/skills/pdf/SKILL.md") == "two\n",
                                 10 * INTERVAL), db.log())

        # Edited on both: the conflict is logged once; B keeps its edit, A's is on the server.
        db.terminate()
        b.file(".claude/skills/pdf/SKILL.md", "b edit\n")
        a.file(".claude/skills/pdf/SKILL.md", "a edit\n")
        self.assertTrue(wait_for(lambda: "skills pushed claude/user/skills/pdf v3 (1 files)"
                                 in da.lines(), 10 * INTERVAL), da.log())
        db = self.daemon(b, "host-b", token=token_b)
        db.wait_passes(3)
        conflict = ("skills conflict claude/user/skills/pdf: server has v3, local files "
                    "modified; run `kavel pull --skills` to resolve")
        self.assertEqual(db.lines().count(conflict), 1, db.log())
        self.assertEqual(self.read(b, ".claude/skills/pdf/SKILL.md"), "b edit\n")
        status, _, body = self.server.request(
            "GET", "/v1/bundles/user/claude/skills/pdf")
        self.assertEqual(json.loads(body)["version"], 3)
        self.ok(b, "pull", "--skills", "--force", token=token_b)
        self.assertEqual(self.read(b, ".claude/skills/pdf/SKILL.md"), "a edit\n")

        # Deleted on the server: disappears from B unless B edited it.
        self.ok(a, "skills", "delete", "skills/gone")
        gone_b = os.path.join(b.path, ".claude/skills/gone")
        self.assertTrue(wait_for(lambda: not os.path.exists(gone_b), 10 * INTERVAL), db.log())

        # Through a server restart and a unit that cannot be applied.
        restart_on_same_port(self.server)
        a.file(".claude/skills/blocked/SKILL.md", "x\n")
        os.makedirs(os.path.join(b.path, ".claude/skills/blocked/SKILL.md"))
        a.file(".claude/skills/after/SKILL.md", "after\n")
        after_b = os.path.join(b.path, ".claude/skills/after/SKILL.md")
        self.assertTrue(wait_for(lambda: os.path.exists(after_b), 15 * INTERVAL), db.log())
        self.assertTrue(wait_for(lambda: any(
            l.startswith("skills: pull claude/user/skills/blocked: SKILL.md: is a directory")
            for l in db.lines()), 5 * INTERVAL), db.log())
        self.assertIsNone(db.proc.poll())
        self.assertIsNone(da.proc.poll())

    def test_org_unit_reaches_b_and_the_users_own_unit_stays(self):
        a, b = self.a, self.b
        token_b = self.user_token("b")
        b.file(".claude/skills/deploy/SKILL.md", "b's own\n")
        db = self.daemon(b, "host-b", token=token_b)
        a.file(".kavel/org/claude/skills/deploy/SKILL.md", "org\n")
        a.file(".kavel/org/claude/skills/lint/SKILL.md", "lint\n")
        self.ok(a, "push", "--skills", "--scope", "org")
        lint_b = os.path.join(b.path, ".claude/skills/lint")
        self.assertTrue(wait_for(lambda: os.path.islink(lint_b), 10 * INTERVAL), db.log())
        self.assertEqual(self.read(b, ".claude/skills/lint/SKILL.md"), "lint\n")
        self.assertEqual(self.read(b, ".claude/skills/deploy/SKILL.md"), "b's own\n")
        self.assertFalse(os.path.islink(os.path.join(b.path, ".claude/skills/deploy")))
        self.assertEqual(self.read(b, ".kavel/org/claude/skills/deploy/SKILL.md"), "org\n")


if __name__ == "__main__":
    unittest.main()
