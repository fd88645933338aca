"""Agent homes moved through the environment, through the real binary: a second machine
whose Claude Code home is CLAUDE_CONFIG_DIR and whose Gemini CLI home is below
GEMINI_CLI_HOME, both outside the home directory, and whose copy of the project lives at a
path so long that Claude Code cuts its folder name and appends a hash. Sessions pushed from
the first machine land in the moved homes under the folder names the second machine's agents
use, sub-agent files, .meta.json and file history with them, byte for byte; and sessions the
second machine's agents wrote there travel back to the first machine's default homes."""

import json
import os
import unittest

from kavel_e2e import munge
from test_sessions_pull import PullTestCase


class MovedHomes(PullTestCase):
    def setUp(self):
        super().setUp()
        # Deep enough that Claude Code's folder name is cut at 200 characters.
        self.project_b = self.scratch_dir(
            "b/" + "/".join(["monorepo-services-payments-worktree-%02d" % i for i in range(6)])
            + "/proj")
        self.assertGreater(len(self.project_b), 200)
        moved = self.scratch_dir("profiles")
        self.claude_b = os.path.join(moved, "claude-work")
        self.gemini_b = os.path.join(moved, "gemini-root")
        self.moved_env = {"CLAUDE_CONFIG_DIR": self.claude_b, "GEMINI_CLI_HOME": self.gemini_b}

    def on_b(self, *args, cwd=None):
        return self.other.run(list(args), cwd=cwd or self.project_b,
                              KAVEL_SERVER=self.server.url, KAVEL_TOKEN=self.server.admin_token,
                              KAVEL_HOST="ws-b", **self.moved_env)

    def write(self, path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        return path

    def claude_files(self, claude_home, project, sid, prompt):
        """A Claude Code session with its sub-agent folder, to-do list and file history;
        returns its files by their path relative to the Claude home."""
        folder = "projects/%s/" % munge(project)
        files = {
            folder + sid + ".jsonl":
                json.dumps({"type": "user", "cwd": project,
                            "message": {"role": "user", "content": prompt}}) + "\n",
            folder + sid + "/subagents/agent-a1.jsonl": '{"isSidechain":true}\n',
            folder + sid + "/subagents/agent-a1.meta.json": '{"agentType":"Explore"}',
            "todos/%s-agent-%s.json" % (sid, sid): "[]",
            "file-history/%s/f1@v1" % sid: "before the edit",
        }
        for rel, data in files.items():
            self.write(os.path.join(claude_home, rel), data)
        return files

    def assertFilesAt(self, claude_home, files, project_from, project_to):
        for rel, data in files.items():
            rel = rel.replace(munge(project_from), munge(project_to))
            self.assertEqual(self.read(os.path.join(claude_home, rel)), data.encode(), rel)

    def test_sessions_land_in_the_moved_homes_under_the_long_path_and_travel_back(self):
        a, b = self.project_a, self.project_b
        sent = self.claude_files(os.path.join(self.home.path, ".claude"), a, "5e55",
                                 "plan the release")
        chat = ".gemini/tmp/proj/chats/session-2026-01-02T10-00-abcd.jsonl"
        self.write(os.path.join(self.home.path, ".gemini/tmp/proj/.project_root"), a)
        chat_data = ('{"sessionId":"g1","projectHash":"x"}\n'
                     '{"id":"m1","type":"user","content":[{"text":"draw a chart"}]}\n'
                     '{"$set":{"summary":"Chart of monthly signups"}}\n')
        self.write(os.path.join(self.home.path, chat), chat_data)
        out, _ = self.assertRunOK(self.on_a("push"))
        titles = {s["agent"]: s["title"] for s in self.stored().values()}
        self.assertEqual(titles, {"claude": "plan the release",
                                  "gemini": "Chart of monthly signups"}, out)

        out, _ = self.assertRunOK(self.on_b("pull", "--project-id", "proj"))
        self.assertTrue(out.decode().endswith(
            "pulled 2 session(s) for proj into %s\n" % b), out)
        self.assertNotIn("verbatim", out.decode())
        self.assertFilesAt(self.claude_b, sent, a, b)
        self.assertEqual(self.read(os.path.join(self.gemini_b, chat)), chat_data.encode())
        with open(os.path.join(self.gemini_b, ".gemini/tmp/proj/.project_root")) as f:
            self.assertEqual(f.read(), b)
        with open(os.path.join(self.gemini_b, ".gemini/projects.json")) as f:
            self.assertEqual(json.load(f)["projects"], {b: "proj"})
        # Nothing went to the default homes.
        for d in (".claude", ".gemini"):
            self.assertFalse(os.path.exists(os.path.join(self.other.path, d)), d)

        # The second machine's agents find them as sessions of its own long project path.
        out, _ = self.assertRunOK(self.on_b("agents"))
        self.assertIn(b"plan the release", out)
        self.assertIn(b"Chart of monthly signups", out)

        # A session the second machine's Claude Code wrote in its moved home, under the long
        # path, goes back to the first machine's default home under the short one.
        back = self.claude_files(self.claude_b, b, "7b7b", "review the diff")
        self.assertRunOK(self.on_b("push"))
        out, _ = self.assertRunOK(self.on_a("pull", "--project-id", "proj"))
        self.assertIn("restored claude 7b7b", out.decode())
        self.assertFilesAt(os.path.join(self.home.path, ".claude"), back, b, a)


if __name__ == "__main__":
    unittest.main()
