"""kavel list and kavel delete through the real binary against a real server."""

import json
import os
import shutil
import tempfile
import unittest

from kavel_e2e import KavelTestCase, claude_transcript, codex_transcript, free_port, table

HEADER = ["ID", "AGENT", "HOST", "PROJECT", "TITLE", "FILES", "SIZE", "UPDATED"]


def human_size(n):
    if n < 1024:
        return "%dB" % n
    div, exp = 1024, 0
    while n // div >= 1024:
        div *= 1024
        exp += 1
    return "%.1f%sB" % (n / div, "KMGTPE"[exp])


class ListAndDelete(KavelTestCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        top = os.path.realpath(tempfile.mkdtemp(prefix="kavel-list-"))
        self.addCleanup(shutil.rmtree, top, True)
        self.project = os.path.join(top, "app")
        os.makedirs(self.project)

    def kavel(self, *args, cwd=None, host="ws1"):
        return self.home.run(list(args), cwd=cwd or self.project, KAVEL_SERVER=self.server.url,
                             KAVEL_TOKEN=self.server.admin_token, KAVEL_HOST=host)

    def stored(self):
        status, _, body = self.server.request("GET", "/v1/sessions")
        self.assertEqual(status, 200)
        return json.loads(body)

    def test_nothing_stored(self):
        self.assertEqual(self.assertRunOK(self.kavel("list"))[0], b"no sessions stored\n")
        claude_transcript(self.home, "c-1", self.project, "fix the build")
        self.assertRunOK(self.kavel("push"))
        out, _ = self.assertRunOK(self.kavel("ls", "--agent", "codex"))
        self.assertEqual(out, b"no sessions stored\n")

    def test_table(self):
        long_title = "t" * 20 + "\u00e9" * 50 + "x" * 10  # 80 characters
        claude_transcript(self.home, "c-1", self.project, long_title, age=60)
        codex_transcript(self.home, "x.jsonl", "x-1", "", "no project", age=120)
        self.assertRunOK(self.kavel("push", "--all-projects"))

        out, _ = self.assertRunOK(self.kavel("list"))
        rows = [HEADER]
        for s in self.stored():
            rows.append([s["id"][:8], s["agent"], s["host"], s.get("project") or "-",
                         (s.get("title") or "-")[:60], str(s["files"]), human_size(s["size"]),
                         "just now"])
        self.assertEqual(out.decode(), table(rows))
        self.assertIn(long_title[:60] + "  ", out.decode())
        self.assertNotIn(long_title[:61], out.decode())

    def test_filters(self):
        other = os.path.join(os.path.dirname(self.project), "other")
        os.makedirs(other)
        claude_transcript(self.home, "c-app", self.project, "inapp", age=60)
        claude_transcript(self.home, "c-other", other, "inother", age=60)
        codex_transcript(self.home, "x.jsonl", "x-app", self.project, "codexapp", age=60)
        self.assertRunOK(self.kavel("push", "--all-projects", host="ws1"))
        self.assertRunOK(self.kavel("push", "--project", other, host="ws2"))

        def listed(*args):
            out, _ = self.assertRunOK(self.kavel("list", *args))
            return sorted(line.split()[4] for line in out.decode().splitlines()[1:])

        # --here filters by the working directory and wins over --project.
        self.assertEqual(listed("--here", "--project", other), ["codexapp", "inapp"])
        self.assertEqual(listed("--project", other), ["inother", "inother"])
        self.assertEqual(listed("--agent", "codex"), ["codexapp"])
        self.assertEqual(listed("--host", "ws2"), ["inother"])
        self.assertEqual(listed("--q", "OTHER", "--host", "ws1"), ["inother"])

    def test_delete(self):
        for i in range(3):
            claude_transcript(self.home, "c-%d" % i, self.project, "s%d" % i, age=60 + i)
        self.assertRunOK(self.kavel("push"))
        ids = {s["session_id"]: s["id"] for s in self.stored()}
        a, c = ids["c-0"], ids["c-2"]

        status, out, err = self.kavel("delete", a[:6], "0000000000000000", c)
        self.assertEqual(status, 1)
        self.assertEqual(out.decode(), "deleted %s\n" % a[:6])
        self.assertEqual(err, b"error: delete 0000000000000000: server: no such session\n")
        self.assertEqual(sorted(s["id"] for s in self.stored()), sorted([ids["c-1"], c]))

        out, _ = self.assertRunOK(self.kavel("rm", c, ids["c-1"]))
        self.assertEqual(out.decode(), "deleted %s\ndeleted %s\n" % (c, ids["c-1"]))
        self.assertEqual(self.stored(), [])

    def test_usage_and_errors(self):
        status, out, err = self.kavel("delete")
        self.assertEqual((status, out, err), (2, b"", b"usage: kavel delete <session-id>...\n"))
        status, _, err = self.kavel("list", "--bogus")
        self.assertEqual(status, 2)
        self.assertIn(b"substring search in title, project and session id", err)

        url = "http://127.0.0.1:%d" % free_port()
        status, out, err = self.home.run(["list"], KAVEL_SERVER=url, KAVEL_TOKEN="t")
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith(b"error: ") and url.encode() in err, err)
        self.assertEqual(len(err.splitlines()), 1)

        status, _, err = self.home.run(["list"], KAVEL_SERVER=self.server.url,
                                       KAVEL_TOKEN="wrong")
        self.assertEqual((status, err), (1, b"error: server: invalid token\n"))
        status, _, err = self.home.run(["delete", "abc"])
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith(b"error: not logged in: "), err)


if __name__ == "__main__":
    unittest.main()
