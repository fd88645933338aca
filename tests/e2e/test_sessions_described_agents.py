"""The agents kavel knows by description (Pi, Qwen Code, Kimi CLI, GitHub Copilot CLI,
Factory Droid) through the real binary: one session of each, pushed on a machine whose
project lives at one path and pulled with --project-id on a machine where it lives at
another, lands where that machine's agent looks for the local project: the folder named
after the project is renamed, the project path the transcript records is the local one
(every other byte as pushed), and Kimi CLI's work directory list names the project."""

import hashlib
import json
import os
import unittest

from kavel_e2e import munge
from test_sessions_pull import PullTestCase


def dashed(path):
    return path.replace("/", "-").replace("\\", "-").replace(":", "-")


def lines(*records):
    return "".join(json.dumps(r, separators=(",", ":")) + "\n" for r in records)


class DescribedAgents(PullTestCase):
    def write(self, rel, data):
        return self.home.file(rel, data.encode())

    def populate(self):
        """One session of each agent for project_a; returns, by agent, the files (relative
        to the home) each must have on the second machine and their expected content."""
        a, b = self.project_a, self.project_b
        want = {}

        pi = "0b7f3c1e-1111-4222-8333-944455556666"
        pi_name = "2026-12-01T10-00-00-000Z_%s.jsonl" % pi
        body = lines({"type": "message", "id": "m1", "parentId": None,
                      "timestamp": "2026-12-01T10:00:01.000Z",
                      "message": {"role": "user", "content": [
                          {"type": "text", "text": "fix the flaky test in %s" % a}]}})
        self.write(".pi/agent/sessions/--%s--/%s" % (dashed(a[1:]), pi_name),
                   lines({"type": "session", "version": 3, "id": pi,
                          "timestamp": "2026-12-01T10:00:00.000Z", "cwd": a}) + body)
        want["pi"] = {".pi/agent/sessions/--%s--/%s" % (dashed(b[1:]), pi_name):
                      lines({"type": "session", "version": 3, "id": pi,
                             "timestamp": "2026-12-01T10:00:00.000Z", "cwd": b}) + body}

        qwen = "5d1c6a52-2222-4333-8444-a55566667777"
        rec = {"uuid": "u1", "parentUuid": None, "sessionId": qwen,
               "timestamp": "2026-12-01T10:00:00.000Z", "type": "user", "cwd": a,
               "version": "0.9.0", "message": {"role": "user", "parts": [{"text": "add a cache"}]}}
        second = dict(rec, uuid="u2", parentUuid="u1", type="assistant",
                      message={"role": "model", "parts": [{"text": "done"}]})
        self.write(".qwen/projects/%s/chats/%s.jsonl" % (munge(a), qwen), lines(rec, second))
        want["qwen"] = {".qwen/projects/%s/chats/%s.jsonl" % (munge(b), qwen):
                        lines(dict(rec, cwd=b), dict(second, cwd=b))}

        kimi = "7e9a0b1c-3333-4444-8555-b66677778888"
        md5a = hashlib.md5(a.encode()).hexdigest()
        md5b = hashlib.md5(b.encode()).hexdigest()
        kimi_files = {
            "context.jsonl": lines({"role": "user", "content": "rename the module"}),
            "wire.jsonl": lines({"type": "metadata", "protocol_version": "1.3"},
                                {"timestamp": 1765000000.0, "message": {
                                    "type": "TurnBegin", "payload": {"user_input": [
                                        {"type": "text", "text": "rename the module"}]}}}),
            "state.json": json.dumps({"version": 1, "custom_title": None}),
        }
        want["kimi"] = {}
        for name, data in kimi_files.items():
            self.write(".kimi/sessions/%s/%s/%s" % (md5a, kimi, name), data)
            want["kimi"][".kimi/sessions/%s/%s/%s" % (md5b, kimi, name)] = data
        self.write(".kimi/kimi.json", json.dumps({"work_dirs": [
            {"path": a, "kaos": "local", "last_session_id": kimi}]}))

        copilot = "9c2d4e6f-4444-4555-8666-c77788889999"
        event = {"type": "session.start", "id": "e1", "parentId": None,
                 "timestamp": "2026-12-01T10:00:00.000Z",
                 "data": {"sessionId": copilot, "version": 1, "producer": "copilot-agent",
                          "copilotVersion": "1.0.9", "startTime": "2026-12-01T10:00:00.000Z",
                          "context": {"cwd": a, "branch": "main"}}}
        prompt = {"type": "user.message", "id": "e2", "parentId": "e1",
                  "timestamp": "2026-12-01T10:00:02.000Z", "data": {"content": "write docs"}}
        self.write(".copilot/session-state/%s/events.jsonl" % copilot, lines(event, prompt))
        self.write(".copilot/session-state/%s/plan.md" % copilot, "# plan\n")
        moved_event = dict(event, data=dict(event["data"], context={"cwd": b, "branch": "main"}))
        want["copilot"] = {
            ".copilot/session-state/%s/events.jsonl" % copilot: lines(moved_event, prompt),
            ".copilot/session-state/%s/plan.md" % copilot: "# plan\n"}

        droid = "ab12cd34-5555-4666-8777-d88899990000"
        start = {"type": "session_start", "id": droid, "title": "review the patch",
                 "sessionTitle": "review the patch", "owner": "u", "version": 2, "cwd": a}
        msg = {"type": "message", "id": "m1", "timestamp": "2026-12-01T10:00:03.000Z",
               "message": {"role": "user", "content": [{"type": "text", "text": "review"}]}}
        self.write(".factory/sessions/%s/%s.jsonl" % (dashed(a), droid), lines(start, msg))
        want["droid"] = {".factory/sessions/%s/%s.jsonl" % (dashed(b), droid):
                         lines(dict(start, cwd=b), msg)}
        return want

    def test_round_trip_lands_where_each_agent_looks_for_the_local_project(self):
        want = self.populate()
        out, _ = self.assertRunOK(self.on_a("agents"))
        for agent in want:
            self.assertIn(agent.encode(), out)
        out, _ = self.assertRunOK(self.on_a("push"))
        titles = {s["agent"]: s["title"] for s in self.stored().values()}
        self.assertEqual(titles, {"pi": "fix the flaky test in %s" % self.project_a,
                                  "qwen": "add a cache", "kimi": "rename the module",
                                  "copilot": "write docs", "droid": "review the patch"}, out)

        out, _ = self.assertRunOK(self.on_b("pull", "--project-id", "proj"))
        self.assertTrue(out.decode().endswith(
            "pulled 5 session(s) for proj into %s\n" % self.project_b), out)
        self.assertNotIn(b"verbatim", out)
        for agent, files in want.items():
            for rel, data in files.items():
                self.assertEqual(self.read(os.path.join(self.other.path, rel)).decode(), data,
                                 "%s: %s" % (agent, rel))
        with open(os.path.join(self.other.path, ".kimi/kimi.json")) as f:
            self.assertEqual([(d["path"], d["kaos"]) for d in json.load(f)["work_dirs"]],
                             [(self.project_b, "local")])

        # The second machine finds each as a session of its own project path, with the ids
        # the agents gave them.
        out, _ = self.assertRunOK(self.on_b("agents"))
        found = {l.split()[0] for l in out.decode().splitlines()[1:]}
        self.assertEqual(found, set(want), out)
        # A second pull restores nothing again.
        out, _ = self.assertRunOK(self.on_b("pull", "--project-id", "proj"))
        self.assertTrue(out.decode().endswith("pulled 0 session(s) for proj into %s\n"
                                              % self.project_b), out)


class MovedHomes(PullTestCase):
    """Agent folders that environment variables move, outside the home directory on the
    first machine and inside it on the second: the files travel under the folders' usual
    names and land in the moved folder where the second machine has one."""

    env_a = {}
    env_b = {}

    def on(self, home, host, args, cwd):
        extra = self.env_a if home is self.home else self.env_b
        return home.run(args, cwd=cwd, KAVEL_SERVER=self.server.url,
                        KAVEL_TOKEN=self.server.admin_token, KAVEL_HOST=host, **extra)

    def test_moved_folders_travel_under_their_usual_names(self):
        a, b = self.project_a, self.project_b
        pi_a = self.scratch_dir("outside/pi-agent")
        self.env_a = {"PI_CODING_AGENT_DIR": pi_a}
        self.env_b = {"QWEN_RUNTIME_DIR": os.path.join(self.other.path, "runtime/qwen")}
        pi = "0b7f3c1e-1111-4222-8333-944455556666"
        name = "2026-12-01T10-00-00-000Z_%s.jsonl" % pi
        header = {"type": "session", "version": 3, "id": pi, "cwd": a}
        path = os.path.join(pi_a, "sessions/--%s--" % dashed(a[1:]), name)
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write(lines(header))
        qwen = "5d1c6a52-2222-4333-8444-a55566667777"
        rec = {"sessionId": qwen, "type": "user", "cwd": a,
               "message": {"role": "user", "parts": [{"text": "add a cache"}]}}
        self.home.file(".qwen/projects/%s/chats/%s.jsonl" % (munge(a), qwen),
                       lines(rec).encode())

        out, _ = self.assertRunOK(self.on_a("push"))
        self.assertEqual(sorted(s["agent"] for s in self.stored().values()), ["pi", "qwen"], out)
        out, _ = self.assertRunOK(self.on_b("pull", "--project-id", "proj"))
        self.assertTrue(out.decode().endswith(
            "pulled 2 session(s) for proj into %s\n" % self.project_b), out)
        pi_b = os.path.join(self.other.path, ".pi/agent/sessions/--%s--" % dashed(b[1:]), name)
        self.assertEqual(self.read(pi_b).decode(), lines(dict(header, cwd=b)))
        qwen_b = os.path.join(self.other.path, "runtime/qwen/projects/%s/chats/%s.jsonl"
                              % (munge(b), qwen))
        self.assertEqual(self.read(qwen_b).decode(), lines(dict(rec, cwd=b)))
        self.assertFalse(os.path.exists(os.path.join(self.other.path, ".qwen")))


if __name__ == "__main__":
    unittest.main()
