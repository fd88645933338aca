"""The command-line front end through the real binary: usage, version, dispatch, the exit
statuses, and the agents command's table."""

import json
import os
import re
import socket
import subprocess
import time
import unittest

import kavel_e2e as k


def usage_words(usage):
    """The command words that the usage text offers: the word after "kavel" on each of its
    command lines, and every word of an "a | b | c" list there."""
    words = []
    for line in usage.decode().splitlines():
        m = re.match(r"  kavel (\w+)((?: \| \w+)*)", line)
        if m:
            words.append(m.group(1))
            words += re.findall(r"\w+", m.group(2))
    return words


NO_SESSIONS = (b"no sessions found (agents scanned: claude, codex, gemini, cursor, opencode, aider, "
               b"pi, qwen, kimi, copilot, droid)\n")
HEADER = ["AGENT", "SESSION", "PROJECT", "TITLE", "FILES", "MODIFIED"]


def munge(path):
    """Claude Code's project directory name: every non-alphanumeric character becomes '-'."""
    return "".join(c if c.isascii() and c.isalnum() else "-" for c in path)


def table(rows):
    """Rows aligned as the CLI aligns them: each column but the last as wide as its widest
    cell (in characters) plus two spaces."""
    widths = [max(len(r[i]) for r in rows) + 2 for i in range(len(rows[0]) - 1)]
    lines = []
    for r in rows:
        lines.append("".join(c.ljust(w) for c, w in zip(r, widths)) + r[-1] + "\n")
    return "".join(lines).encode()


class Fixture:
    """Writes agent transcripts into a temporary home."""

    def __init__(self, home):
        self.home = home

    def claude(self, session_id, cwd=None, prompt=None, age=60, munged=None, todos=()):
        records = []
        if cwd is not None:
            records.append({"type": "system", "cwd": cwd})
        if prompt is not None:
            records.append({"type": "user", "message": {"role": "user", "content": prompt}})
        body = "".join(json.dumps(r) + "\n" for r in records) or "\n"
        directory = munged if munged is not None else munge(cwd or "/none")
        mtime = time.time() - age
        self.home.file(".claude/projects/%s/%s.jsonl" % (directory, session_id), body, mtime)
        for t in todos:
            self.home.file(".claude/todos/%s" % t, "[]", mtime)

    def codex(self, name, session_id=None, cwd=None, prompt=None, age=60):
        records = []
        payload = {}
        if session_id is not None:
            payload["id"] = session_id
        if cwd is not None:
            payload["cwd"] = cwd
        records.append({"type": "session_meta", "payload": payload})
        if prompt is not None:
            records.append(
                {"type": "event_msg", "payload": {"type": "user_message", "message": prompt}}
            )
        body = "".join(json.dumps(r) + "\n" for r in records)
        self.home.file(".codex/sessions/2025/01/02/%s" % name, body, time.time() - age)


class UsageAndDispatch(k.KavelTestCase):
    def usage(self):
        status, out, err = k.run(["help"])
        self.assertEqual((status, err), (0, b""))
        return out

    def test_every_way_to_ask_prints_the_same_usage_once(self):
        usage = self.usage()
        self.assertTrue(usage.startswith("kavel \u2014 ".encode()), usage)
        # The text ends with its own last line, without a blank line after it.
        self.assertTrue(usage.endswith(b' for command flags.\n'), usage)
        self.assertFalse(usage.endswith(b"\n\n"))
        self.assertEqual(k.run([]), (2, usage, b""))
        for word in ("-h", "--help"):
            with self.subTest(word=word):
                self.assertEqual(k.run([word]), (0, usage, b""))

    def test_every_command_word_of_the_usage_dispatches_and_answers_help(self):
        words = usage_words(self.usage())
        # The first and the last command of the text: the words are read through to the end.
        self.assertIn("serve", words)
        self.assertIn("links", words)
        for word in words:
            for flag in ("-h", "--help"):
                with self.subTest(word=word, flag=flag):
                    # Help runs nothing: no result on standard output (start would print
                    # that the service started, status the service's state), no error line.
                    status, out, err = self.home.run([word, flag])
                    self.assertEqual((status, out), (0, b""), err)
                    self.assertIn(b"usage", err.lower())
                    self.assertNotIn(b"unknown command", err)
                    self.assertNotIn(b"error:", err)

    def test_version_line(self):
        for word in ("version", "-v", "--version"):
            with self.subTest(word=word):
                self.assertEqual(k.run([word]), (0, b"kavel v0.4.0\n", b""))

    def test_unknown_commands(self):
        usage = self.usage()
        cases = [
            ("frobnicate", b'unknown command "frobnicate"\n\n'),
            ("-help", b'unknown command "-help"\n\n'),
            ("--v", b'unknown command "--v"\n\n'),
            ("Help", b'unknown command "Help"\n\n'),
            ("LIST", b'unknown command "LIST"\n\n'),
            ('sa"y\\\t\x01', b'unknown command "sa\\"y\\\\\\t\\x01"\n\n'),
            ("", b'unknown command ""\n\n'),
        ]
        for word, want_err in cases:
            with self.subTest(word=word):
                self.assertEqual(k.run([word, "extra"]), (2, usage, want_err))


class Aliases(k.KavelTestCase):
    def test_aliases_behave_like_their_commands(self):
        # Without a server configuration list and delete fail the same way under both names;
        # -h shows the same flag set.
        Fixture(self.home).codex("a.jsonl", "sess-1", "/p", "hi")
        pairs = [
            (["list"], ["ls"]),
            (["list", "-h"], ["ls", "-h"]),
            (["delete", "abc"], ["rm", "abc"]),
            (["delete", "--bogus"], ["rm", "--bogus"]),
            (["agents", "--all-projects"], ["detect", "--all-projects"]),
            (["agents", "-h"], ["detect", "-h"]),
        ]
        for canonical, alias in pairs:
            with self.subTest(alias=alias):
                want = self.home.run(canonical)
                got = self.home.run(alias)
                # Relative ages may tick over between the two runs only at a minute
                # boundary; the fixture is 60 s old, well inside "1m ago".
                self.assertEqual(got, want)
                self.assertNotIn(b"unknown command", got[2])


class AgentsCommand(k.KavelTestCase):
    def setUp(self):
        super().setUp()
        self.fx = Fixture(self.home)

    def agents(self, *args, cwd=None, **env):
        return self.home.run(["agents"] + list(args), cwd=cwd, **env)

    def test_table_truncates_and_fills_empty_cells(self):
        long_id = "0123456789abcdef-long-session"
        title = "\u00e9" * 5 + "x" * 65  # 70 characters, 75 bytes
        self.fx.claude(long_id, prompt=title, age=2 * 3600 + 30, munged="-orphan",
                       todos=[long_id + "-agent-1.json", long_id + "-agent-2.json"])
        self.fx.codex("rollout-x.jsonl", "0f8fad5b-d9cb-469f-a165-70867728950e",
                      age=3 * 86400 + 60)
        status, out, err = self.agents("--all-projects")
        self.assertEqual((status, err), (0, b""), out)
        want = (
            "AGENT   SESSION       PROJECT  TITLE" + " " * 57 + "FILES  MODIFIED\n"
            "claude  0123456789ab  -        " + "\u00e9" * 5 + "x" * 55 + "  3      2h ago\n"
            "codex   0f8fad5b-d9c  -        -" + " " * 61 + "1      3d ago\n"
        ).encode()
        self.assertEqual(out, want)

    def test_sessions_of_the_working_directory_by_default(self):
        app = self.home.mkdir("work/app")
        other = self.home.mkdir("work/other")
        self.fx.claude("c-app", cwd=app, prompt="fix the build", age=120)
        self.fx.claude("c-other", cwd=other, prompt="other work", age=60)
        self.fx.codex("x-app.jsonl", "x-app", cwd=app, prompt="add tests", age=7200)
        self.fx.codex("x-sub.jsonl", "x-sub", cwd=app + "/sub", prompt="not here", age=30)

        status, out, err = self.agents(cwd=app)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, table([
            HEADER,
            ["claude", "c-app", app, "fix the build", "1", "2m ago"],
            ["codex", "x-app", app, "add tests", "1", "2h ago"],
        ]))

        # --all-projects with a relative --project scans just that project, made absolute.
        status, out2, err = self.agents("--all-projects", "--project", "work/app/.",
                                        cwd=self.home.path)
        self.assertEqual((status, out2, err), (0, out, b""))

        # --all-projects alone lists every project, newest first.
        status, out, _ = self.agents("--all-projects", cwd=app)
        ids = [line.split()[1] for line in out.decode().splitlines()[1:]]
        self.assertEqual(ids, ["x-sub", "c-other", "c-app", "x-app"])

    def test_agent_filter_is_trimmed_and_lowered(self):
        self.fx.claude("c1", prompt="claude work", munged="-x", age=60)
        self.fx.codex("x1.jsonl", "x1", prompt="codex work", age=120)
        cases = [
            (" Claude , codex", ["c1", "x1"]),
            (" Claude ", ["c1"]),
            ("CODEX", ["x1"]),
            ("gemini,aider", []),
        ]
        for value, want in cases:
            with self.subTest(agent=value):
                status, out, err = self.agents("--all-projects", "--agent", value)
                self.assertEqual((status, err), (0, b""))
                if not want:
                    self.assertEqual(out, NO_SESSIONS)
                    continue
                ids = [line.split()[1] for line in out.decode().splitlines()[1:]]
                self.assertEqual(ids, want)

    def test_unknown_agent_prints_no_warning_and_names_every_agent(self):
        self.fx.claude("c1", prompt="work", munged="-x")
        self.assertEqual(self.agents("--all-projects", "--agent=nosuch"), (0, NO_SESSIONS, b""))
        # An empty home finds nothing either.
        with k.Home() as empty:
            self.assertEqual(empty.run(["agents", "--all-projects"]), (0, NO_SESSIONS, b""))

    def test_leftover_arguments_are_ignored(self):
        self.assertEqual(self.agents("--all-projects", "extra", "--agent=x"),
                         (0, NO_SESSIONS, b""))

    def test_flag_usage_and_errors(self):
        for word in ("agents", "detect"):
            with self.subTest(word=word):
                status, out, err = self.home.run([word, "-h"])
                self.assertEqual((status, out), (0, b""))
                self.assertTrue(err.startswith(b"Usage of agents:\n  -agent string\n"), err)
                self.assertIn(b"\tscan sessions from every project\n", err)
                status, out, err = self.home.run([word, "--bogus"])
                self.assertEqual((status, out), (2, b""))
                self.assertTrue(
                    err.startswith(b"flag provided but not defined: -bogus\nUsage of agents:\n"),
                    err)
                self.assertNotIn(b"error:", err)

    @unittest.skipIf(os.geteuid() == 0, "root reads every directory")
    def test_unreadable_storage_is_a_warning_before_the_table(self):
        self.fx.codex("x1.jsonl", "x1", prompt="codex work", age=60)
        projects = self.home.mkdir(".claude/projects")
        os.chmod(projects, 0)
        self.addCleanup(os.chmod, projects, 0o755)
        proc = subprocess.run([k.KAVEL_BIN, "agents", "--all-projects"], env=self.home.env(),
                              cwd=self.home.path, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=30)
        self.assertEqual(proc.returncode, 0)
        lines = proc.stdout.decode().splitlines()
        self.assertTrue(lines[0].startswith("warning: claude: "), lines)
        self.assertTrue(lines[1].startswith("AGENT"), lines)
        self.assertIn("x1", lines[2])


class Failures(k.KavelTestCase):
    def test_a_failing_command_prints_one_error_line(self):
        # The working directory vanishes before the command reads it.
        gone = self.home.mkdir("gone")
        proc = subprocess.run(
            ["sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2" agents', "sh", gone, k.KAVEL_BIN],
            env=self.home.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"")
        lines = proc.stderr.decode().splitlines(keepends=True)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("error: ") and lines[0].endswith("\n"), lines)
        self.assertIn("no such file or directory", lines[0])


class HostName(k.KavelTestCase):
    """KAVEL_HOST names the pushing machine; set but empty, the system host name is used."""

    def test_empty_kavel_host_uses_the_host_name(self):
        server = self.start_server()
        app = self.home.mkdir("work/app")
        fx = Fixture(self.home)
        cases = [("box7", "first", "box7"), ("", "second", socket.gethostname())]
        for value, sid, want in cases:
            with self.subTest(kavel_host=value):
                fx.claude(sid, cwd=app, prompt="prompt " + sid, age=60)
                status, out, err = self.home.run(
                    ["push"], cwd=app, KAVEL_SERVER=server.url, KAVEL_TOKEN=server.admin_token,
                    KAVEL_HOST=value)
                self.assertEqual(status, 0, err)
                code, _, body = server.request("GET", "/v1/sessions?agent=claude")
                self.assertEqual(code, 200, body)
                hosts = {s["session_id"]: s["host"] for s in json.loads(body)
                         if s["session_id"] == sid}
                self.assertEqual(hosts, {sid: want})


if __name__ == "__main__":
    unittest.main()
