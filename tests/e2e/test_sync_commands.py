"""kavel login, token, link, unlink, links and the status report through the real binary."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kavel_e2e import Home, KavelTestCase, munge  # noqa: E402


def claude_session(home, session_id, cwd, prompt="hello"):
    """A Claude Code transcript of a session in project cwd below the home."""
    body = json.dumps({"type": "user", "cwd": cwd, "message": {"content": prompt}}) + "\n"
    return home.file(".claude/projects/%s/%s.jsonl" % (munge(cwd), session_id), body)


def no_systemctl(home):
    """A search path with only a git, so that no systemctl answers."""
    bindir = home.mkdir("nobin")
    git = subprocess.run(["sh", "-c", "command -v git"], capture_output=True, text=True).stdout.strip()
    if git and not os.path.exists(os.path.join(bindir, "git")):
        os.symlink(git, os.path.join(bindir, "git"))
    return bindir


class LoginTest(KavelTestCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.config = os.path.join(self.home.config, "kavel", "config.json")

    def saved(self):
        with open(self.config) as f:
            return json.load(f)

    def test_flags_before_or_after_the_url_and_trailing_slash(self):
        for args in (["--no-daemon", "--token", self.server.admin_token, self.server.url + "//"],
                     [self.server.url + "/", "--token=" + self.server.admin_token, "-no-daemon"]):
            out, err = self.assertRunOK(self.home.run(["login"] + args))
            self.assertEqual(
                out.decode(),
                'logged in to %s as "env-admin" (admin token); saved to %s\n'
                % (self.server.url, self.config))
            self.assertEqual(err, b"")
            self.assertEqual(self.saved(), {"server": self.server.url,
                                            "token": self.server.admin_token})
            self.assertEqual(os.stat(self.config).st_mode & 0o777, 0o600)
            os.remove(self.config)

    def test_prompted_token_is_trimmed(self):
        out, err = self.assertRunOK(self.home.run(
            ["login", self.server.url, "--no-daemon"], input="  %s \t\n" % self.server.admin_token))
        self.assertEqual(err, b"Token: ")
        self.assertEqual(self.saved()["token"], self.server.admin_token)

    def test_refusals_save_nothing(self):
        cases = [
            (["ftp://host/x", "--token", "t"], 'error: server must be an http(s) URL, got "ftp://host/x"\n'),
            (["localhost:8580", "--token", "t"],
             'error: server must be an http(s) URL, got "localhost:8580"\n'),
            ([self.server.url, "--token", "wrong"],
             "error: could not verify token against %s: server: " % self.server.url),
            ([self.server.url], "Token: error: read token: EOF\n"),
        ]
        for args, want in cases:
            status, out, err = self.home.run(["login", "--no-daemon"] + args)
            self.assertEqual(status, 1, args)
            self.assertTrue(err.decode().startswith(want), (args, err))
            self.assertFalse(os.path.exists(self.config), args)
        status, out, err = self.home.run(["login", "--no-daemon", self.server.url], input="  \n")
        self.assertEqual(err, b"Token: error: no token provided\n")

    def test_usage(self):
        for args in ([], ["--no-daemon"], [self.server.url, "extra"]):
            status, out, err = self.home.run(["login"] + args)
            self.assertEqual(status, 2, args)
            self.assertTrue(err.startswith(b"usage: kavel login <server-url> [--token TOKEN]\n"), err)
            self.assertIn(b"access token (prompted for if omitted)", err)

    def test_starts_background_sync_or_warns(self):
        self.addCleanup(lambda: self.home.run(["stop"], PATH=bindir))
        bindir = no_systemctl(self.home)
        out, err = self.assertRunOK(self.home.run(
            ["login", self.server.url, "--token", self.server.admin_token], PATH=bindir))
        self.assertTrue(out.decode().endswith(
            "\nbackground auto-sync started \u2014 your sessions now sync automatically\n"), out)
        self.assertRunOK(self.home.run(["stop"], PATH=bindir))

        # A systemctl whose enable fails: login succeeds with two warning lines.
        with open(os.path.join(bindir, "systemctl"), "w") as f:
            f.write("#!/bin/sh\n[ \"$2\" = show-environment ] && exit 0\necho nope; exit 1\n")
        os.chmod(os.path.join(bindir, "systemctl"), 0o755)
        out, err = self.assertRunOK(self.home.run(
            ["login", self.server.url, "--token", self.server.admin_token], PATH=bindir))
        self.assertEqual(len(out.splitlines()), 1)
        self.assertEqual(
            err.decode(),
            "warning: could not start background sync: systemctl --user daemon-reload: "
            "exit status 1: nope\n"
            "retry with `kavel start`, or run `kavel daemon` in the foreground\n")


class TokenTest(KavelTestCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()

    def kavel(self, *args):
        return self.home.run(list(args), KAVEL_SERVER=self.server.url,
                             KAVEL_TOKEN=self.server.admin_token)

    def test_usage_errors(self):
        cases = [
            ([], b"usage: kavel token create|list|revoke ...\n"),
            (["create"], b"usage: kavel token create <name> [--admin]\n"),
            (["create", "ci", "--admin"], b"usage: kavel token create <name> [--admin]\n"),
            (["revoke"], b"usage: kavel token revoke <token-id>\n"),
            (["revoke", "a", "b"], b"usage: kavel token revoke <token-id>\n"),
        ]
        for args, want in cases:
            status, out, err = self.kavel("token", *args)
            self.assertEqual(status, 2, args)
            self.assertTrue(err.startswith(want), (args, err))

    def test_unknown_subcommand_needs_login_first(self):
        status, _, err = self.kavel("token", "frob")
        self.assertEqual((status, err), (1, b'error: unknown token subcommand "frob" '
                                            b'(want create, list or revoke)\n'))
        status, _, err = self.home.run(["token", "frob"])
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith(b"error: not logged in: run `kavel login"), err)

    def test_create_list_revoke(self):
        status, out, err = self.kavel("token", "create", "--admin", "ci")
        self.assertEqual(status, 0, err)
        lines = out.decode().split("\n")
        self.assertRegex(lines[0], r'^token "ci" created \(id [0-9a-f]{8}\)\. The secret is shown once:$')
        self.assertEqual(lines[1], "")
        self.assertTrue(lines[2].startswith("  ") and len(lines[2]) > 2)
        self.assertEqual(lines[3:], ["", ""])
        token_id = lines[0].split("(id ")[1][:8]

        out, _ = self.assertRunOK(self.kavel("token", "list"))
        rows = [l.split() for l in out.decode().splitlines()]
        self.assertEqual(rows[0], ["ID", "NAME", "ADMIN", "CREATED"])
        self.assertIn(token_id, [r[0] for r in rows])
        mine = [r for r in rows if r[0] == token_id][0]
        self.assertEqual(mine[1:3], ["ci", "true"])
        self.assertRegex(" ".join(mine[3:]), r"^\d{4}-\d\d-\d\d \d\d:\d\d$")

        out, _ = self.assertRunOK(self.kavel("token", "revoke", token_id))
        self.assertEqual(out.decode(), "token %s revoked\n" % token_id)


class LinkTest(KavelTestCase):
    def setUp(self):
        super().setUp()
        self.links = os.path.join(self.home.config, "kavel", "links.json")

    def load_links(self):
        with open(self.links) as f:
            return json.load(f)

    def test_link_in_clone_then_relink_unlink_and_list(self):
        server = self.start_server()
        env = dict(KAVEL_SERVER=server.url, KAVEL_TOKEN=server.admin_token)
        proj = self.home.mkdir("src/tool-clone")
        subprocess.run(["git", "init", "-q", proj], check=True)
        subprocess.run(["git", "-C", proj, "remote", "add", "origin", "git@Host.Name:team/Tool.git"],
                       check=True)

        out, _ = self.assertRunOK(self.home.run(["link"], cwd=proj, **env))
        self.assertEqual(out.decode(), "linked %s -> Tool\nno new sessions to pull "
                                       "(they'll sync as they appear)\n" % proj)
        other = self.home.mkdir("elsewhere")
        self.assertRunOK(self.home.run(["link", "zzz"], cwd=other, **env))
        # Linking again with another id replaces the directory's link.
        self.assertRunOK(self.home.run(["link", "renamed", "ignored"], cwd=proj, **env))
        self.assertEqual(self.load_links(), [{"dir": proj, "project_id": "renamed"},
                                             {"dir": other, "project_id": "zzz"}])

        out, _ = self.assertRunOK(self.home.run(["links"]))
        self.assertEqual(out.decode(), "%-30s %s\n%-30s %s\n" % ("renamed", proj, "zzz", other))

        out, _ = self.assertRunOK(self.home.run(["unlink"], cwd=proj))
        self.assertEqual(out.decode(), "unlinked %s\n" % proj)
        before = os.stat(self.links).st_mtime_ns
        out, _ = self.assertRunOK(self.home.run(["unlink"], cwd=proj))
        self.assertEqual(out.decode(), "no link for %s\n" % proj)
        self.assertEqual(os.stat(self.links).st_mtime_ns, before)
        self.assertRunOK(self.home.run(["unlink"], cwd=other))
        out, _ = self.assertRunOK(self.home.run(["links"]))
        self.assertEqual(out, b"no linked projects\n")

    def test_link_saves_before_needing_a_login(self):
        proj = self.home.mkdir("work/app")
        status, out, err = self.home.run(["link"], cwd=proj, PATH="/nonexistent")
        self.assertEqual(status, 1)
        self.assertEqual(out.decode(), "linked %s -> app\n" % proj)
        self.assertTrue(err.startswith(b"error: not logged in"), err)
        self.assertEqual(self.load_links(), [{"dir": proj, "project_id": "app"}])

    def test_damaged_links_file_is_an_error(self):
        self.home.file(".config/kavel/links.json", "{not json")
        for cmd in (["links"], ["unlink"], ["link", "x"]):
            status, _, err = self.home.run(cmd)
            self.assertEqual(status, 1, cmd)
            self.assertTrue(err.startswith(b"error: "), err)

    def test_usage(self):
        status, _, err = self.home.run(["link", "-h"])
        self.assertEqual(status, 0)
        self.assertEqual(err, b"usage: kavel link [project-id]\n  Links the current directory "
                              b"(default id: repo name) and pulls its sessions.\n")

    def test_link_pulls_the_projects_foreign_sessions(self):
        server = self.start_server()
        with Home() as a:
            env_a = server.client_env(a, KAVEL_HOST="host-a")
            claude_session(a, "sess-one", "/src/a/tool", prompt="first")
            claude_session(a, "sess-two", "/src/a/tool", prompt="second")
            self.assertRunOK(a.run(["push", "--all-projects"], **env_a))
        env_b = server.client_env(self.home, KAVEL_HOST="host-b")
        proj = self.home.mkdir("code/tool")
        out, _ = self.assertRunOK(self.home.run(["link"], cwd=proj, **env_b))
        lines = out.decode().splitlines()
        self.assertEqual(lines[0], "linked %s -> tool" % proj)
        self.assertEqual(lines[-1], "pulled 2 session(s)")
        self.assertIn("restored claude sess-one (first) into %s" % proj, lines)
        for sid in ("sess-one", "sess-two"):
            self.assertTrue(os.path.exists(os.path.join(
                self.home.path, ".claude/projects", munge(proj), sid + ".jsonl")))
        # Restored once: linking again pulls nothing, even after a local deletion.
        os.remove(os.path.join(self.home.path, ".claude/projects", munge(proj), "sess-one.jsonl"))
        out, _ = self.assertRunOK(self.home.run(["link"], cwd=proj, **env_b))
        self.assertTrue(out.decode().endswith("no new sessions to pull (they'll sync as they appear)\n"))


class StatusReportTest(KavelTestCase):
    def test_foreign_projects_unknown_here_are_reported(self):
        server = self.start_server()
        with Home() as a:
            for i in range(3):
                claude_session(a, "x-%d" % i, "/src/proj-x")
            claude_session(a, "known-1", "/src/known")
            self.assertRunOK(a.run(["push", "--all-projects"],
                                   **server.client_env(a, KAVEL_HOST="host-a")))
        # A local session makes "known" a project of this machine.
        claude_session(self.home, "mine", "/elsewhere/known")
        bindir = no_systemctl(self.home)
        out, _ = self.assertRunOK(self.home.run(
            ["status"], PATH=bindir, KAVEL_SERVER=server.url, KAVEL_TOKEN=server.admin_token,
            KAVEL_HOST="host-b"))
        self.assertEqual(
            out.decode(),
            "background process: not running\n"
            "\n"
            '  3 session(s) under "proj-x" are on the server but not here \u2014\n'
            "    cd into that project and run `kavel link` (or `kavel pull --project-id proj-x`)\n")
        # Without a login only the status line is printed.
        out, _ = self.assertRunOK(self.home.run(["status"], PATH=bindir))
        self.assertEqual(out, b"background process: not running\n")


if __name__ == "__main__":
    unittest.main()
