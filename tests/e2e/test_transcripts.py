"""Stored sessions read as messages through the real binary: sessions of every agent pushed
from a temporary home come back from GET /v1/sessions/{id}/messages with their roles, texts
and tool names; a long transcript pages; bad paging parameters, unknown ids and missing
tokens are refused; `kavel show` prints a session as text and as the API's records."""

import json
import os
import unittest

from kavel_e2e import KavelTestCase, munge


def jsonl(records):
    return "".join(json.dumps(r) + "\n" for r in records)


class TranscriptTestCase(KavelTestCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.project = self.scratch_dir("proj")

    def push(self, *args):
        return self.assertRunOK(self.home.run(
            ["push"] + list(args), cwd=self.project, KAVEL_SERVER=self.server.url,
            KAVEL_TOKEN=self.server.admin_token, KAVEL_HOST="ws1"))

    def show(self, *args):
        return self.home.run(["show"] + list(args), KAVEL_SERVER=self.server.url,
                             KAVEL_TOKEN=self.server.admin_token)

    def stored(self):
        status, _, body = self.server.request("GET", "/v1/sessions")
        self.assertEqual(status, 200)
        return {s["agent"]: s for s in json.loads(body)}

    def messages(self, session_id, query="", token=None):
        status, _, body = self.server.request(
            "GET", "/v1/sessions/%s/messages%s" % (session_id, query), token=token)
        return status, json.loads(body)

    def claude(self, session_id, records):
        self.home.file(".claude/projects/%s/%s.jsonl" % (munge(self.project), session_id),
                       jsonl([{"type": "system", "cwd": self.project}] + records))


class EveryAgent(TranscriptTestCase):
    def populate(self):
        p = self.project
        self.claude("c1a4de00", [
            {"type": "user", "timestamp": "2025-06-01T10:00:00Z", "cwd": p,
             "message": {"role": "user", "content": "Why does the OAuth refresh fail?"}},
            {"type": "assistant", "timestamp": "2025-06-01T10:00:05Z", "message": {
                "role": "assistant", "content": [
                    {"type": "text", "text": "Let me grep."},
                    {"type": "tool_use", "id": "t1", "name": "Bash",
                     "input": {"command": "grep -r refreshToken"}}]}},
            {"type": "user", "timestamp": "2025-06-01T10:00:06Z", "message": {
                "role": "user", "content": [
                    {"type": "tool_result", "tool_use_id": "t1", "content": "auth.ts:3"}]}},
        ])
        self.home.file(".codex/sessions/2025/09/01/rollout-2025-09-01T08-00-00-0c0d.jsonl", jsonl([
            {"timestamp": "2025-09-01T08:00:00Z", "type": "session_meta",
             "payload": {"id": "0c0d", "cwd": p}},
            {"timestamp": "2025-09-01T08:00:01Z", "type": "response_item", "payload": {
                "type": "message", "role": "user",
                "content": [{"type": "input_text", "text": "rename parseConfig"}]}},
            {"timestamp": "2025-09-01T08:00:02Z", "type": "response_item", "payload": {
                "type": "function_call", "name": "shell", "call_id": "c1",
                "arguments": json.dumps({"command": ["rg", "parseConfig"]})}},
            {"timestamp": "2025-09-01T08:00:03Z", "type": "response_item", "payload": {
                "type": "function_call_output", "call_id": "c1", "output": "config.rs:12"}},
        ]))
        self.home.file(".gemini/tmp/proj/.project_root", p + "\n")
        self.home.file(".gemini/tmp/proj/chats/session-2025-07-01T09-00-a1b2.json", json.dumps({
            "sessionId": "a1b2", "messages": [
                {"id": "m1", "type": "user", "content": [{"text": "cache fetchUser"}],
                 "timestamp": "2025-07-01T09:00:01Z"},
                {"id": "m2", "type": "gemini", "content": "Caché añadida.",
                 "toolCalls": [{"id": "t", "name": "read_file", "args": {"path": "u.ts"},
                                "resultDisplay": "export {}"}]}]}))
        folder = munge(p[1:])
        self.home.file(".cursor/projects/%s/agent-transcripts/c9/c9.jsonl" % folder, jsonl([
            {"role": "user", "message": {"content": [
                {"type": "text", "text": "<user_query>\nspeed up the parser\n</user_query>"}]}},
            {"role": "assistant", "message": {"content": [{"type": "text", "text": "Profiling."}]}},
        ]))
        storage = ".local/share/opencode/storage/"
        self.home.file(storage + "session/prj/ses_01.json", json.dumps(
            {"id": "ses_01", "title": "flaky", "directory": p, "time": {"updated": 1735725600000}}))
        self.home.file(storage + "message/ses_01/msg_01.json", json.dumps(
            {"id": "msg_01", "sessionID": "ses_01", "role": "user",
             "time": {"created": 1735725600000}}))
        self.home.file(storage + "part/msg_01/prt_01.json", json.dumps(
            {"id": "prt_01", "messageID": "msg_01", "type": "text", "text": "why is TestRetry flaky"}))
        with open(os.path.join(p, ".aider.chat.history.md"), "w") as f:
            f.write("# aider chat started at 2025-03-01 09:15:02\n\n#### add a docstring\n\n"
                    "Done.\n")

    def test_every_agent_decodes(self):
        self.populate()
        self.push()
        stored = self.stored()
        want = {
            "claude": [("user", "", "Why does the OAuth refresh fail?"),
                       ("assistant", "", "Let me grep."),
                       ("assistant", "Bash", '{"command":"grep -r refreshToken"}'),
                       ("tool", "Bash", "auth.ts:3")],
            "codex": [("user", "", "rename parseConfig"),
                      ("assistant", "shell", '{"command": ["rg", "parseConfig"]}'),
                      ("tool", "shell", "config.rs:12")],
            "gemini": [("user", "", "cache fetchUser"), ("assistant", "", "Caché añadida."),
                       ("assistant", "read_file", '{"path":"u.ts"}'),
                       ("tool", "read_file", "export {}")],
            "cursor": [("user", "", "speed up the parser"), ("assistant", "", "Profiling.")],
            "opencode": [("user", "", "why is TestRetry flaky")],
            "aider": [("system", "", "aider chat started at 2025-03-01 09:15:02"),
                      ("user", "", "add a docstring"), ("assistant", "", "Done.")],
        }
        self.assertEqual(sorted(stored), sorted(want))
        for agent, expected in want.items():
            with self.subTest(agent=agent):
                status, page = self.messages(stored[agent]["id"])
                self.assertEqual(status, 200, page)
                self.assertEqual(page["session"]["id"], stored[agent]["id"])
                self.assertEqual(page["total"], len(expected))
                got = [(m["role"], m["tool"], m["text"]) for m in page["messages"]]
                self.assertEqual(got, expected)
                self.assertEqual([m["index"] for m in page["messages"]],
                                 list(range(len(expected))))
                self.assertFalse(any(m["truncated"] for m in page["messages"]))
        _, page = self.messages(stored["claude"]["id"])
        self.assertEqual(page["messages"][0]["time"], "2025-06-01T10:00:00Z")

    def test_show_prints_text_and_json(self):
        self.populate()
        self.push("--agent", "claude")
        sid = self.stored()["claude"]["id"]
        out, _ = self.assertRunOK(self.show(sid[:8]))
        text = out.decode()
        self.assertIn("session %s · claude · ws1" % sid, text)
        self.assertIn("\n[user] 2025-06-01T10:00:00Z\nWhy does the OAuth refresh fail?\n", text)
        self.assertIn("\n[assistant] 2025-06-01T10:00:05Z\nLet me grep.\n", text)
        self.assertIn('\n  -> Bash: {"command":"grep -r refreshToken"}\n', text)
        self.assertIn("\n  <- Bash: auth.ts:3\n", text)

        out, _ = self.assertRunOK(self.show(sid, "--json"))
        doc = json.loads(out)
        _, page = self.messages(sid)
        self.assertEqual(doc, page)

        status, out, err = self.show("ffffffffffff")
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err, b"error: server: no such session\n")


class DescribedAgents(TranscriptTestCase):
    """The agents described as data, through the real binary: their transcripts pushed and
    read back as messages, tool calls with their tools' answers."""

    def test_transcripts_decode_with_their_tool_calls(self):
        p = self.project
        self.home.file(".pi/agent/sessions/--%s--/2026-12-01T10-00-00-000Z_p1.jsonl"
                       % p[1:].replace("/", "-"), jsonl([
                           {"type": "session", "version": 3, "id": "p1",
                            "timestamp": "2026-12-01T10:00:00.000Z", "cwd": p},
                           {"type": "message", "id": "a", "parentId": None,
                            "timestamp": "2026-12-01T10:00:01.000Z",
                            "message": {"role": "user", "content": "list the tests"}},
                           {"type": "message", "id": "b", "parentId": "a",
                            "timestamp": "2026-12-01T10:00:02.000Z",
                            "message": {"role": "assistant", "content": [
                                {"type": "thinking", "thinking": "ls"},
                                {"type": "toolCall", "id": "t1", "name": "bash",
                                 "arguments": {"command": "ls"}}]}},
                           {"type": "message", "id": "c", "parentId": "b",
                            "timestamp": "2026-12-01T10:00:03.000Z",
                            "message": {"role": "toolResult", "toolCallId": "t1",
                                        "toolName": "bash", "isError": False,
                                        "content": [{"type": "text", "text": "a_test.ts"}]}}]))
        self.home.file(".copilot/session-state/c1/events.jsonl", jsonl([
            {"type": "session.start", "id": "e1", "parentId": None,
             "timestamp": "2026-12-01T11:00:00.000Z",
             "data": {"sessionId": "c1", "context": {"cwd": p}}},
            {"type": "user.message", "id": "e2", "parentId": "e1",
             "timestamp": "2026-12-01T11:00:01.000Z", "data": {"content": "why does CI fail?"}},
            {"type": "assistant.message", "id": "e3", "parentId": "e2",
             "timestamp": "2026-12-01T11:00:02.000Z",
             "data": {"messageId": "m1", "content": "Looking.", "toolRequests": [
                 {"toolCallId": "r1", "name": "bash", "arguments": {"command": "gh run view"}}]}},
            {"type": "tool.execution_complete", "id": "e4", "parentId": "e3",
             "timestamp": "2026-12-01T11:00:03.000Z",
             "data": {"toolCallId": "r1", "success": True, "result": {"content": "exit 1"}}}]))
        self.push()
        stored = self.stored()
        want = {
            "pi": [("user", "", "list the tests"), ("assistant", "bash", '{"command":"ls"}'),
                   ("tool", "bash", "a_test.ts")],
            "copilot": [("user", "", "why does CI fail?"), ("assistant", "", "Looking."),
                        ("assistant", "bash", '{"command":"gh run view"}'),
                        ("tool", "bash", "exit 1")],
        }
        self.assertEqual(sorted(stored), sorted(want))
        for agent, expected in want.items():
            with self.subTest(agent=agent):
                status, page = self.messages(stored[agent]["id"])
                self.assertEqual(status, 200, page)
                got = [(m["role"], m["tool"], m["text"]) for m in page["messages"]]
                self.assertEqual(got, expected)
        out, _ = self.assertRunOK(self.show(stored["copilot"]["id"]))
        self.assertIn(b"exit 1", out)


class Paging(TranscriptTestCase):
    def test_long_transcript_pages_and_long_text_is_cut(self):
        n = 2500
        huge = "é" * 40000  # 80,000 bytes: cut at 64 KiB on a character boundary
        records = []
        for i in range(n):
            text = huge if i == 7 else "message %d" % i
            role = "user" if i % 2 == 0 else "assistant"
            content = text if role == "user" else [{"type": "text", "text": text}]
            records.append({"type": role, "message": {"role": role, "content": content}})
        self.claude("1a2e0000", records)
        self.push()
        sid = self.stored()["claude"]["id"]

        status, page = self.messages(sid)
        self.assertEqual(status, 200)
        self.assertEqual((page["total"], len(page["messages"])), (n, 200))
        cut = page["messages"][7]
        self.assertTrue(cut["truncated"])
        self.assertEqual(cut["text"], "é" * 32768)
        self.assertFalse(page["messages"][8]["truncated"])

        seen = []
        offset = 0
        while offset < n:
            status, page = self.messages(sid, "?offset=%d&limit=1000" % offset)
            self.assertEqual(status, 200)
            self.assertLessEqual(len(page["messages"]), 1000)
            seen += page["messages"]
            offset += len(page["messages"])
        self.assertEqual([m["index"] for m in seen], list(range(n)))
        self.assertEqual(seen[2499]["text"], "message 2499")
        self.assertEqual(seen[2499]["role"], "user" if 2499 % 2 == 0 else "assistant")

        status, page = self.messages(sid, "?offset=%d" % (n + 5))
        self.assertEqual((status, page["total"], page["messages"]), (200, n, []))

        out, _ = self.assertRunOK(self.show(sid, "--json"))
        self.assertEqual([m["index"] for m in json.loads(out)["messages"]], list(range(n)))

    def test_refusals(self):
        self.claude("5e5e0000", [{"type": "user", "message": {"content": "hello"}}])
        self.push()
        sid = self.stored()["claude"]["id"]
        for query, message in (
                ("?offset=-1", "offset must be a non-negative integer"),
                ("?offset=abc", "offset must be a non-negative integer"),
                ("?offset=1.5", "offset must be a non-negative integer"),
                ("?limit=0", "limit must be an integer from 1 to 1000"),
                ("?limit=1001", "limit must be an integer from 1 to 1000"),
                ("?limit=ten", "limit must be an integer from 1 to 1000"),
                ("?limit=99999999999999999999", "limit must be an integer from 1 to 1000")):
            with self.subTest(query=query):
                self.assertEqual(self.messages(sid, query), (400, {"error": message}))
        self.assertEqual(self.messages("0123456789abcdef"), (404, {"error": "no such session"}))
        self.assertEqual(self.messages(sid, token=""), (401, {"error": "missing bearer token"}))
        self.assertEqual(self.messages(sid, token="wrong"), (401, {"error": "invalid token"}))
        status, page = self.messages(sid[:6], "?limit=1")
        self.assertEqual((status, page["session"]["id"], page["total"]), (200, sid, 1))


if __name__ == "__main__":
    unittest.main()
