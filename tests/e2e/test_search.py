"""Full-text search through the real binary: sessions of several agents pushed from a
temporary home with planted words (a phrase, an identifier, a camelCase name, a non-ASCII
word, a word inside a tool call) are found by GET /v1/search and `kavel search`; a re-push
changes the hits, a delete removes them, a deleted or damaged index file is built again at
start, FTS5 syntax in a query is plain text, and bad parameters are refused."""

import json
import os
import time
import unittest
import urllib.parse

from kavel_e2e import KavelTestCase, munge


def jsonl(records):
    return "".join(json.dumps(r) + "\n" for r in records)


class SearchTestCase(KavelTestCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.project = self.scratch_dir("proj")

    def push(self, *args):
        return self.assertRunOK(self.home.run(
            ["push"] + list(args), cwd=self.project, KAVEL_SERVER=self.server.url,
            KAVEL_TOKEN=self.server.admin_token, KAVEL_HOST="ws1"))

    def search(self, q, token=None, **params):
        params["q"] = q
        status, _, body = self.server.request(
            "GET", "/v1/search?" + urllib.parse.urlencode(params), token=token)
        return status, json.loads(body)

    def found(self, q, **params):
        """The agents of the sessions a query finds."""
        status, reply = self.search(q, **params)
        self.assertEqual(status, 200, (q, reply))
        return {r["session"]["agent"] for r in reply["results"]}

    def wait_indexed(self):
        self.server.wait_indexed()

    def stored(self):
        status, _, body = self.server.request("GET", "/v1/sessions")
        self.assertEqual(status, 200)
        return {s["agent"]: s for s in json.loads(body)}

    def claude(self, session_id, records):
        self.home.file(".claude/projects/%s/%s.jsonl" % (munge(self.project), session_id),
                       jsonl([{"type": "system", "cwd": self.project}] + records))

    def populate(self):
        p = self.project
        self.claude("c1a4de00", [
            {"type": "user", "timestamp": "2025-06-01T10:00:00Z", "cwd": p,
             "message": {"role": "user", "content": "Why does the OAuth refresh fail?"}},
            {"type": "assistant", "timestamp": "2025-06-01T10:00:05Z", "message": {
                "role": "assistant", "content": [
                    {"type": "text", "text": "Let me grep."},
                    {"type": "tool_use", "id": "t1", "name": "Bash",
                     "input": {"command": "grep -r refreshToken src/"}}]}},
            {"type": "user", "timestamp": "2025-06-01T10:00:06Z", "message": {
                "role": "user", "content": [
                    {"type": "tool_result", "tool_use_id": "t1", "content": "auth.ts:3"}]}},
        ])
        self.home.file(".codex/sessions/2025/09/01/rollout-2025-09-01T08-00-00-0c0d.jsonl", jsonl([
            {"timestamp": "2025-09-01T08:00:00Z", "type": "session_meta",
             "payload": {"id": "0c0d", "cwd": p}},
            {"timestamp": "2025-09-01T08:00:01Z", "type": "response_item", "payload": {
                "type": "message", "role": "user",
                "content": [{"type": "input_text", "text": "rename parseConfig in std::vector code"}]}},
            {"timestamp": "2025-09-01T08:00:02Z", "type": "response_item", "payload": {
                "type": "function_call", "name": "shell", "call_id": "c1",
                "arguments": json.dumps({"command": ["rg", "parse_config"]})}},
        ]))
        self.home.file(".gemini/tmp/proj/.project_root", p + "\n")
        self.home.file(".gemini/tmp/proj/chats/session-2025-07-01T09-00-a1b2.json", json.dumps({
            "sessionId": "a1b2", "messages": [
                {"id": "m1", "type": "user", "content": [{"text": "cache fetchUser"}],
                 "timestamp": "2025-07-01T09:00:01Z"},
                {"id": "m2", "type": "gemini", "content": "Caché añadida.",
                 "toolCalls": [{"id": "t", "name": "read_file", "args": {"path": "u.ts"},
                                "resultDisplay": "export {}"}]}]}))
        with open(os.path.join(p, ".aider.chat.history.md"), "w") as f:
            f.write("# aider chat started at 2025-03-01 09:15:02\n\n#### add a docstring\n\n"
                    "Done, the Größe helper is documented.\n")


class Finding(SearchTestCase):
    def test_planted_words_find_their_sessions(self):
        self.populate()
        self.push()
        self.wait_indexed()
        cases = [
            ("oauth", {"claude"}),
            ('"oauth refresh"', {"claude"}),      # a phrase, in order
            ('"refresh oauth"', set()),
            ("OAUTH refre", {"claude"}),           # case and prefix
            ("refreshToken", {"claude"}),          # inside a tool call's input
            ("token", {"claude"}),                 # part of a camelCase name
            ("bash grep", {"claude"}),             # the tool's name with its input
            ("config", {"codex"}),                 # part of parseConfig and parse_config
            ("parse_config", {"codex"}),
            ("parseconf", {"codex"}),              # the camelCase name typed in lower case
            ("std::vector", {"codex"}),
            ("vector", {"codex"}),
            ("CACHÉ", {"gemini"}),                 # Unicode case folding
            ("añadida", {"gemini"}),
            ("read_file", {"gemini"}),
            ("größe", {"aider"}),
            ("docstring", {"aider"}),
            ("oauth docstring", set()),            # every term inside one message
            ("nothingplanted", set()),
        ]
        for q, want in cases:
            with self.subTest(q=q):
                self.assertEqual(self.found(q), want)

    def test_result_records_and_filters(self):
        self.populate()
        self.push()
        self.wait_indexed()
        stored = self.stored()
        status, reply = self.search("oauth refresh")
        self.assertEqual(status, 200)
        self.assertEqual((reply["total"], reply["complete"]), (1, True))
        r = reply["results"][0]
        self.assertEqual(sorted(r), ["highlights", "matches", "message", "role", "session",
                                     "snippet", "time"])
        self.assertEqual(r["session"], stored["claude"])
        self.assertEqual((r["matches"], r["message"], r["role"], r["time"]),
                         (1, 0, "user", "2025-06-01T10:00:00Z"))
        self.assertEqual(r["snippet"], "Why does the OAuth refresh fail?")
        self.assertEqual([r["snippet"][s:e] for s, e in r["highlights"]], ["OAuth", "refresh"])

        # Highlights count code points.
        _, reply = self.search("añadida")
        r = reply["results"][0]
        self.assertEqual([r["snippet"][s:e] for s, e in r["highlights"]], ["añadida"])

        self.assertEqual(self.found("refre"), {"claude"})
        self.assertEqual(self.found("refre", agent="codex"), set())
        self.assertEqual(self.found("config", agent="codex", host="ws1"), {"codex"})
        self.assertEqual(self.found("config", host="elsewhere"), set())
        self.assertEqual(self.found("config", project=self.project), {"codex"})
        self.assertEqual(self.found("config", project="/nowhere"), set())

        # Paging and ordering over several sessions that share a word.
        for i in range(5):
            self.claude("5a5e000%d" % i, [{"type": "user", "message": {
                "role": "user", "content": "shared word " + "padding " * i}}])
        self.push()
        self.wait_indexed()
        _, everything = self.search("shared", limit=100)
        self.assertEqual(everything["total"], 5)
        ids = [r["session"]["id"] for r in everything["results"]]
        _, page = self.search("shared", limit=2, offset=2)
        self.assertEqual((page["total"], [r["session"]["id"] for r in page["results"]]),
                         (5, ids[2:4]))
        _, recent = self.search("shared", sort="recent", limit=100)
        times = [r["session"]["updated_at"] for r in recent["results"]]
        self.assertEqual(times, sorted(times, reverse=True))

    def test_query_syntax_is_plain_text(self):
        self.populate()
        self.push()
        self.wait_indexed()
        cases = [
            ("oauth*", {"claude"}), ("^oauth", {"claude"}), ('"oauth', {"claude"}),
            ("oauth)", {"claude"}), ("(oauth", {"claude"}), ("oauth AND", set()),
            ("NEAR(oauth refresh)", set()), ("text:oauth", set()), ("oauth OR zzzz", set()),
            ("oauth NOT refresh", set()), ("'; DROP TABLE msg; --", set()),
            ('"" oauth """', {"claude"}), ("{text}:oauth", set()),
        ]
        for q, want in cases:
            with self.subTest(q=q):
                self.assertEqual(self.found(q), want)
        self.assertEqual(self.found("oauth"), {"claude"})  # the index is intact

    def test_bad_requests_are_refused(self):
        cases = [
            ("", {}, 400, "missing query parameter q"),
            ("a", {}, 400, "query needs a word of at least 2 characters"),
            ("a b c * :", {}, 400, "query needs a word of at least 2 characters"),
            ("x" * 1001, {}, 400, "query is longer than 1000 characters"),
            ("oauth", {"limit": "0"}, 400, 'invalid limit "0": want a whole number from 1 to 100'),
            ("oauth", {"limit": "101"}, 400,
             'invalid limit "101": want a whole number from 1 to 100'),
            ("oauth", {"limit": "ten"}, 400,
             'invalid limit "ten": want a whole number from 1 to 100'),
            ("oauth", {"offset": "-1"}, 400,
             'invalid offset "-1": want a whole number from 0 to 1000000000'),
            ("oauth", {"sort": "best"}, 400, 'invalid sort "best": want relevance or recent'),
        ]
        for q, params, want_status, want_error in cases:
            with self.subTest(q=q[:20], params=params):
                params = dict(params)
                if q:
                    params["q"] = q
                status, _, body = self.server.request(
                    "GET", "/v1/search?" + urllib.parse.urlencode(params))
                self.assertEqual((status, json.loads(body)), (want_status, {"error": want_error}))
        self.assertEqual(self.search("é" * 1000)[0], 200)  # characters, not bytes
        for token in ("", "wrong"):
            status, _ = self.search("oauth", token=token)
            self.assertEqual(status, 401)


class Lifecycle(SearchTestCase):
    @staticmethod
    def overwrite(path, data):
        with open(path, "r+b") as f:
            f.write(data)

    def test_repush_delete_and_rebuild(self):
        self.populate()
        self.push()
        self.wait_indexed()
        self.assertEqual(self.found("oauth"), {"claude"})

        # A re-push replaces the session's messages.
        self.claude("c1a4de00", [{"type": "user", "message": {
            "role": "user", "content": "now about kerberos tickets"}}])
        self.push()
        self.wait_indexed()
        self.assertEqual(self.found("oauth"), set())
        self.assertEqual(self.found("kerberos"), {"claude"})

        # A delete removes its hits at once.
        codex = self.stored()["codex"]["id"]
        status, _, _ = self.server.request("DELETE", "/v1/sessions/" + codex)
        self.assertEqual(status, 204)
        self.assertEqual(self.found("config"), set())
        self.wait_indexed()
        self.assertEqual(self.found("config"), set())

        index = os.path.join(self.server.data_dir, "search", "index.db")
        self.assertTrue(os.path.exists(index))
        spoilers = [
            ("deleted", lambda: [os.remove(index + s) for s in ("", "-wal", "-shm")
                                 if os.path.exists(index + s)]),
            ("damaged", lambda: self.overwrite(index, b"garbage" * 1000)),
        ]
        for name, spoil in spoilers:
            with self.subTest(index=name):
                self.server.stop()
                spoil()
                self.server.start()
                self.wait_indexed()
                self.assertEqual(self.found("kerberos"), {"claude"})
                self.assertEqual(self.found("config"), set())
                self.assertEqual(self.found("añadida"), {"gemini"})
                self.assertTrue(os.path.exists(index))


class Command(SearchTestCase):
    def run_search(self, *args, **env):
        return self.home.run(["search"] + list(args), KAVEL_SERVER=self.server.url,
                             KAVEL_TOKEN=self.server.admin_token, **env)

    def test_table_and_json(self):
        self.populate()
        self.push()
        self.wait_indexed()
        stored = self.stored()
        out, _ = self.assertRunOK(self.run_search("oauth", "--agent", "claude", "refresh",
                                                  COLUMNS="200"))
        lines = out.decode().splitlines()
        self.assertEqual(lines[0].split(), ["ID", "AGENT", "HOST", "PROJECT", "UPDATED",
                                            "SNIPPET"])
        self.assertEqual(len(lines), 2)
        self.assertEqual(lines[1].split()[:4],
                         [stored["claude"]["id"][:8], "claude", "ws1", self.project])
        self.assertTrue(lines[1].endswith("Why does the OAuth refresh fail?"), lines[1])

        # A narrow terminal cuts the snippet, keeping the hit in view.
        out, _ = self.assertRunOK(self.run_search("fail", COLUMNS=str(len(lines[1]) - 10)))
        row = out.decode().splitlines()[1]
        self.assertLessEqual(len(row), len(lines[1]) - 10)
        self.assertIn("fail", row)

        out, _ = self.assertRunOK(self.run_search("--json", "oauth"))
        _, reply = self.search("oauth")
        self.assertEqual(json.loads(out), reply)

        out, _ = self.assertRunOK(self.run_search("zzzznothing"))
        self.assertEqual(out, b"no matching sessions\n")

        status, out, err = self.run_search()
        self.assertEqual((status, out), (2, b""))
        self.assertIn(b"usage: kavel search QUERY...", err)

        status, out, err = self.run_search("a")
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err, b"error: server: query needs a word of at least 2 characters\n")


if __name__ == "__main__":
    unittest.main()
