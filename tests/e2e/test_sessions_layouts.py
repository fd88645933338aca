"""The agents' current on-disk layouts through the real binary: a push on one machine and a
pull --project-id on another whose project lives at a different path restores every file
byte for byte where that machine's agent looks; --dry-run writes nothing."""

import hashlib
import json
import os
import struct
import unittest

from kavel_e2e import claude_transcript, munge
from test_sessions_pull import PullTestCase


def zstd_raw(data):
    """A zstd frame holding data in stored (uncompressed) blocks: a valid .zst file made
    without a compressor."""
    out = struct.pack("<I", 0xFD2FB528) + bytes([0xA0]) + struct.pack("<I", len(data))
    blocks = [data[i:i + 65536] for i in range(0, len(data), 65536)] or [b""]
    for i, block in enumerate(blocks):
        last = 1 if i == len(blocks) - 1 else 0
        out += struct.pack("<I", last | (len(block) << 3))[:3] + block
    return out


def cursor_folder(path):
    """Cursor CLI's folder name of a project path under .cursor/projects."""
    return munge(path[1:] if path.startswith("/") else path)


class CurrentLayouts(PullTestCase):
    def write(self, home, rel, data):
        return home.file(rel, data.encode() if isinstance(data, str) else data)

    def populate(self):
        """Sessions of every current layout for project_a in the first home; returns the
        files by the path (relative to the home) each must have on the second machine."""
        a, b = self.project_a, self.project_b
        h = self.home
        moved = {}
        # Claude Code: the session folder (sub-agents, tool results), an older sub-agent
        # transcript beside it, the rewind backups.
        claude_transcript(h, "5e55", a, "plan the release")
        src = ".claude/projects/%s/" % munge(a)
        dst = ".claude/projects/%s/" % munge(b)
        for rel, data in (("5e55/subagents/agent-a1.jsonl", '{"isSidechain":true}\n'),
                          ("5e55/subagents/agent-a1.meta.json", '{"agentType":"x"}'),
                          ("5e55/tool-results/r1.txt", "long output"),
                          ("agent-old.jsonl",
                           '{"isSidechain":true,"sessionId":"5e55","type":"user",'
                           '"message":{"content":"Warmup"}}\n')):
            moved[dst + rel] = self.write(h, src + rel, data)
        moved[".claude/file-history/5e55/f1@v1"] = self.write(
            h, ".claude/file-history/5e55/f1@v1", "before the edit")
        # Codex CLI: a compressed rollout keeps its place and its bytes.
        rollout = ".codex/sessions/2025/01/02/rollout-2025-01-02T10-00-00-c0de.jsonl.zst"
        moved[rollout] = self.write(h, rollout, zstd_raw(
            (json.dumps({"type": "session_meta", "payload": {"id": "c0de", "cwd": a}}) + "\n"
             + json.dumps({"type": "event_msg", "payload": {"type": "user_message",
                                                            "message": "tidy up"}}) + "\n")
            .encode()))
        # Gemini CLI, named folder: the chats move, the project path is recorded anew.
        self.write(h, ".gemini/tmp/proj/.project_root", a)
        moved[".gemini/tmp/proj/chats/session-2025-01-02T10-00-abcd.json"] = self.write(
            h, ".gemini/tmp/proj/chats/session-2025-01-02T10-00-abcd.json",
            json.dumps({"messages": [{"type": "user", "content": "draw a chart"}]}))
        # Cursor CLI: the chat database and the transcript. The chat lies where older
        # versions kept it; the second machine's Cursor CLI keeps its chats in its
        # configuration directory below XDG_CONFIG_HOME, which every test home sets.
        md5a = hashlib.md5(a.encode()).hexdigest()
        md5b = hashlib.md5(b.encode()).hexdigest()
        for name in ("store.db", "store.db-wal"):
            moved[".config/cursor/chats/%s/c1/%s" % (md5b, name)] = self.write(
                h, ".cursor/chats/%s/c1/%s" % (md5a, name), "sqlite bytes " + name)
        moved[".cursor/projects/%s/agent-transcripts/c1/c1.jsonl" % cursor_folder(b)] = \
            self.write(h, ".cursor/projects/%s/agent-transcripts/c1/c1.jsonl" % cursor_folder(a),
                       '{"role":"user","message":{"content":[{"type":"text",'
                       '"text":"<user_query>\\nwhy\\n</user_query>"}]}}\n')
        return moved

    def test_every_file_lands_where_the_agent_looks(self):
        moved = self.populate()
        out, _ = self.assertRunOK(self.on_a("push"))
        titles = {s["agent"]: s["title"] for s in self.stored().values()}
        self.assertEqual(titles, {"claude": "plan the release", "codex": "tidy up",
                                  "gemini": "draw a chart", "cursor": "why"}, out)

        out, _ = self.assertRunOK(self.on_b("pull", "--project-id", "proj"))
        self.assertTrue(out.decode().endswith(
            "pulled 4 session(s) for proj into %s\n" % self.project_b), out)
        # Only Codex CLI keeps its project path inside the transcript.
        verbatim = [l for l in out.decode().splitlines() if "verbatim" in l]
        self.assertEqual([l.split()[1] for l in verbatim], ["codex"], out)
        for rel, original in moved.items():
            self.assertEqual(self.read(os.path.join(self.other.path, rel)), self.read(original),
                             rel)
        with open(os.path.join(self.other.path, ".gemini/tmp/proj/.project_root")) as f:
            self.assertEqual(f.read(), self.project_b)
        with open(os.path.join(self.other.path, ".gemini/projects.json")) as f:
            self.assertEqual(json.load(f)["projects"], {self.project_b: "proj"})

        # The second machine's agents find them as sessions of its own project path.
        out, _ = self.assertRunOK(self.on_b("agents"))
        for agent in (b"claude", b"gemini", b"cursor"):
            self.assertIn(agent, out)

    def test_dry_run_of_a_project_writes_nothing(self):
        self.populate()
        self.assertRunOK(self.on_a("push"))
        before = sorted(os.walk(self.other.path))
        out, _ = self.assertRunOK(self.on_b("pull", "--project-id", "proj", "--dry-run"))
        text = out.decode()
        self.assertIn("would restore claude 5e55 (plan the release) into %s" % self.project_b,
                      text)
        self.assertIn(".claude/projects/%s/5e55/subagents/agent-a1.jsonl" % munge(self.project_b),
                      text)
        self.assertTrue(text.endswith("would pull 4 session(s) for proj into %s\n"
                                      % self.project_b), text)
        self.assertEqual(sorted(os.walk(self.other.path)), before)


if __name__ == "__main__":
    unittest.main()
