"""Credentials in agents' sessions never leave the machine: sessions of several agents with
a planted credential of every kind (a user prompt, tool output, a zstd-compressed Codex
rollout, an opencode database export) are listed by `kavel secrets` without their values,
and pushed masked: no planted value reaches the server's data directory (searched byte-wise,
also inside the archives and the compressed files in them), the local files stay as they
were, a restore on another home gives transcripts whose JSON lines all parse,
KAVEL_REDACT=off sends the bytes unchanged, and an allow rule keeps one value."""

import gzip
import io
import json
import os
import shutil
import sqlite3
import subprocess
import tarfile
import time
import unittest

from kavel_e2e import Home, KavelTestCase, codex_transcript, munge

AZURE = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
JWT = ("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwia"
       "WF0IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c")
PEM_LINE = "MIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu"

# kind -> (the value, the text it is planted in)
PLANTED = {
    "aws-access-key": ("AKIAIOSFODNN7EXAMPLE", "export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE"),
    "aws-secret-key": ("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                       "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
    "google-api-key": ("AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe",
                       "maps key=AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe"),
    "azure-storage-key": (AZURE, "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey="
                          + AZURE + ";EndpointSuffix=core.windows.net"),
    "github-token": ("ghp_16C7e42F292c6912E7710c838347Ae178B4a",
                     "gh auth with ghp_16C7e42F292c6912E7710c838347Ae178B4a"),
    "gitlab-token": ("glpat-Xy7kQ2mN9pR4sT6vW8zA", "GITLAB_TOKEN: glpat-Xy7kQ2mN9pR4sT6vW8zA"),
    "openai-key": ("sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z_Q7rS0tU3vW6",
                   "OPENAI_API_KEY=sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z_Q7rS0tU3vW6"),
    "anthropic-key": ("sk-ant-api03-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z-Q7rS0tU3vW6AA",
                      "x-api-key: sk-ant-api03-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z-Q7rS0tU3vW6AA"),
    "slack-token": ("xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx",
                    "SLACK_BOT_TOKEN=xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx"),
    "stripe-key": ("sk_live_4eC39HqLyjWDarjtT1zdp7dc", "stripe.api_key = 'sk_live_4eC39HqLyjWDarjtT1zdp7dc'"),
    "private-key": (PEM_LINE, "-----BEGIN RSA PRIVATE KEY-----\n" + PEM_LINE +
                    "\nKUpRKfFLfRYC9AIKjbJTWit+CqvjWYzvQwECAwEAAQ==\n-----END RSA PRIVATE KEY-----\n"),
    "jwt": (JWT, "Authorization: Bearer " + JWT),
    "url-password": ("Sup3rS3cret!", "DATABASE_URL=postgres://admin:Sup3rS3cret!@db.example.com/app"),
    "secret-assignment": ("Xq9#mK2vL8pZ", "DB_PASSWORD=Xq9#mK2vL8pZ"),
}
VALUES = [v for v, _ in PLANTED.values()]
ALL_TEXT = "\n".join(t for _, t in PLANTED.values())


def zstd_compress(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout


def zstd_decompress(data):
    return subprocess.run(["zstd", "-q", "-d", "-c"], input=data, capture_output=True,
                          check=True).stdout


def opencode_db(home, sid, project, text):
    path = os.path.join(home.data, "opencode", "opencode.db")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    db = sqlite3.connect(path, isolation_level=None)
    db.executescript("""
CREATE TABLE project (id text PRIMARY KEY NOT NULL, worktree text NOT NULL, vcs text,
  name text, time_created integer NOT NULL, time_updated integer NOT NULL,
  sandboxes text NOT NULL);
CREATE TABLE session (id text PRIMARY KEY NOT NULL, project_id text NOT NULL, parent_id text,
  slug text NOT NULL, directory text NOT NULL, title text NOT NULL, version text NOT NULL,
  time_created integer NOT NULL, time_updated integer NOT NULL);
CREATE TABLE message (id text PRIMARY KEY NOT NULL, session_id text NOT NULL,
  time_created integer NOT NULL, time_updated integer NOT NULL, data text NOT NULL);
CREATE TABLE part (id text PRIMARY KEY NOT NULL, message_id text NOT NULL,
  session_id text NOT NULL, time_created integer NOT NULL, time_updated integer NOT NULL,
  data text NOT NULL);
""")
    db.execute("INSERT INTO project VALUES ('repo', ?, 'git', NULL, 1, 2, '[]')", (project,))
    db.execute("INSERT INTO session VALUES (?, 'repo', NULL, 's', ?, 'db session', '1.2.0', 1, ?)",
               (sid, project, int(time.time() * 1000) - 5000))
    db.execute("INSERT INTO message VALUES ('m1', ?, 10, 20, ?)",
               (sid, json.dumps({"role": "user"})))
    db.execute("INSERT INTO part VALUES ('p1', 'm1', ?, 30, 40, ?)",
               (sid, json.dumps({"type": "text", "text": text})))
    db.close()


class Secrets(KavelTestCase):
    def setUp(self):
        super().setUp()
        self.project = self.scratch_dir("src/app")
        age = time.time() - 120
        h = self.home
        # Claude Code: the first prompt begins with a key (it becomes the title), tool output
        # holds the rest, one of them inside nested JSON with escapes.
        records = [
            {"type": "system", "cwd": self.project},
            {"type": "user", "message": {"role": "user", "content":
                PLANTED["github-token"][0] + " is my token, please set up CI"}},
            {"type": "user", "message": {"role": "user", "content": [
                {"type": "tool_result", "content": ALL_TEXT}]}},
            {"type": "assistant", "message": {"role": "assistant", "content": json.dumps(
                {"env": {"password": "S3cr3t-P4ssw0rd!"}})}},
        ]
        body = "".join(json.dumps(r) + "\n" for r in records)
        self.claude = h.file(".claude/projects/%s/5ec7e75.jsonl" % munge(self.project), body, age)
        # Codex CLI: a zstd-compressed rollout.
        rollout = "".join(json.dumps(r) + "\n" for r in [
            {"type": "session_meta", "payload": {"id": "c0dex", "cwd": self.project}},
            {"type": "event_msg", "payload": {"type": "user_message", "message": "deploy it"}},
            {"type": "response_item", "payload": {"type": "function_call_output",
                                                  "output": ALL_TEXT}},
        ]).encode()
        self.rollout = h.file(".codex/sessions/2025/01/02/rollout-2025-01-02T10-00-00-c0dex.jsonl.zst",
                              zstd_compress(rollout), age)
        # opencode: a session kept in its database.
        opencode_db(h, "ses_secret", self.project, ALL_TEXT)
        self.local = {p: self.read(p) for p in self.local_files()}

    def local_files(self):
        out = []
        for d in (".claude", ".codex", ".local/share/opencode"):
            for root, _, files in os.walk(os.path.join(self.home.path, d)):
                out += [os.path.join(root, f) for f in files]
        return sorted(out)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def kavel(self, *args, home=None, **env):
        home = home or self.home
        return home.run(list(args), cwd=self.project, **env)

    def test_secrets_lists_where_values_are_but_never_the_values(self):
        out, err = self.assertRunOK(self.kavel("secrets", "--json"))
        rows = json.loads(out)
        for v in VALUES:
            self.assertNotIn(v.encode(), out + err)
        kinds = {(r["agent"], r["kind"]) for r in rows}
        for agent in ("claude", "codex", "opencode"):
            for kind in PLANTED:
                self.assertIn((agent, kind), kinds)
        claude = [r for r in rows if r["agent"] == "claude"]
        self.assertEqual({r["line"] for r in claude}, {2, 3, 4})
        self.assertTrue(all(len(r["fingerprint"]) == 8 for r in rows))
        # One value, one fingerprint, wherever it is.
        fps = {r["fingerprint"] for r in rows if r["kind"] == "aws-access-key"}
        self.assertEqual(len(fps), 1)

        out, err = self.assertRunOK(self.kavel("secrets"))
        text = out.decode()
        self.assertIn("AGENT", text.splitlines()[0])
        self.assertIn("FINGERPRINT", text.splitlines()[0])
        self.assertRegex(text, r"\d+ values in 3 sessions would be masked\n$")
        for v in VALUES:
            self.assertNotIn(v.encode(), out + err)
        # The key that keys the fingerprints is private to this installation.
        key = os.path.join(self.home.config, "kavel", "redact.key")
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)

        # An allow rule drops what it allows from the list.
        self.home.file(".config/kavel/config.json", json.dumps({"redact_allow": ["kind:jwt"]}))
        rows = json.loads(self.assertRunOK(self.kavel("secrets", "--json"))[0])
        self.assertNotIn("jwt", {r["kind"] for r in rows})
        self.assertEqual({p: self.read(p) for p in self.local_files()}, self.local)

    def test_a_skill_with_a_credential_is_not_published_even_with_force(self):
        server = self.start_server()
        env = {"KAVEL_SERVER": server.url, "KAVEL_TOKEN": server.admin_token}
        self.home.file(".claude/skills/deploy/SKILL.md",
                       "---\nname: deploy\ndescription: d\n---\nuse " + PLANTED["github-token"][0] + "\n")
        self.home.file(".claude/skills/clean/SKILL.md", "---\nname: clean\ndescription: c\n---\nok\n")
        for extra in ([], ["--force"]):
            status, out, err = self.kavel("push", "--skills", "--scope", "user", *extra, **env)
            self.assertNotEqual(status, 0)
            self.assertIn(b"claude/user/skills/clean", out)
            self.assertIn(b"claude/user/skills/deploy: not published: credentials found in "
                          b"SKILL.md (github-token)", err)
            self.assertNotIn(PLANTED["github-token"][0].encode(), out + err)
        status, _, body = server.request("GET", "/v1/bundles")
        self.assertNotIn(b"deploy", body)
        # Allowed, it goes.
        self.home.file(".config/kavel/config.json", json.dumps({"redact_allow": ["kind:github-token"]}))
        out, _ = self.assertRunOK(self.kavel("push", "--skills", "--scope", "user", **env))
        self.assertIn(b"pushed     claude/user/skills/deploy", out)

    def test_usage_lists_the_command(self):
        out, _ = self.assertRunOK(self.kavel("help"))
        self.assertIn("kavel secrets [flags]", out.decode())
        self.assertIn("kavel agents [flags]", out.decode())

    def push_env(self, server, **extra):
        env = {"KAVEL_SERVER": server.url, "KAVEL_TOKEN": server.admin_token, "KAVEL_HOST": "ws-a"}
        env.update(extra)
        return env

    def stored_bytes(self, data_dir):
        """Every file of the server's data directory, with the members of each archive and
        the decompressed content of each zstd member beside it."""
        blobs = []
        for root, _, files in os.walk(data_dir):
            for f in files:
                data = self.read(os.path.join(root, f))
                blobs.append(data)
                if data[:2] == b"\x1f\x8b":
                    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
                        for m in tar.getmembers():
                            content = tar.extractfile(m).read()
                            blobs.append(content)
                            if m.name.endswith(".zst") and shutil.which("zstd"):
                                blobs.append(zstd_decompress(content))
        return blobs

    def test_push_masks_every_value_and_keeps_files_well_formed(self):
        server = self.start_server()
        out, err = self.assertRunOK(self.kavel("push", **self.push_env(server)))
        # The title began with a key: masked in the output as on the server.
        self.assertNotIn(PLANTED["github-token"][0].encode(), out + err)
        self.assertIn(b"[REDACTED:github-token:", out)
        self.assertRegex(out.decode(), r"masked \d+ secrets in 3 sessions; kavel secrets shows where\n")
        stored = self.stored_bytes(server.data_dir)
        for v in VALUES + ["S3cr3t-P4ssw0rd!"]:
            for blob in stored:
                self.assertNotIn(v.encode(), blob, v)
        self.assertTrue(any(b"[REDACTED:private-key:" in b for b in stored))
        # The local files are as they were.
        self.assertEqual({p: self.read(p) for p in self.local_files()}, self.local)

        # Pushed again unchanged: the same masked bytes, so the server says "unchanged".
        out, _ = self.assertRunOK(self.kavel("push", **self.push_env(server)))
        self.assertEqual(out.count(b"unchanged"), 3, out)

        # Restored on another machine: every JSON line of every transcript parses.
        other = Home()
        self.addCleanup(other.close)
        project_b = self.scratch_dir("b/app")
        status, _, body = server.request("GET", "/v1/sessions")
        self.assertEqual(status, 200)
        pulled = 0
        for s in json.loads(body):
            self.assertNotIn(PLANTED["github-token"][0], json.dumps(s))
            # An opencode session goes into opencode's own database, which this fresh home
            # does not have; its masked rows were checked on the server above.
            if s["agent"] == "opencode":
                continue
            self.assertRunOK(other.run(["pull", s["id"]], cwd=project_b,
                                       **self.push_env(server, KAVEL_HOST="ws-b")))
            pulled += 1
        self.assertEqual(pulled, 2)
        restored = 0
        for root, _, files in os.walk(other.path):
            for f in files:
                path = os.path.join(root, f)
                if f.endswith(".jsonl") or f.endswith(".jsonl.zst"):
                    data = self.read(path)
                    if f.endswith(".zst"):
                        if not shutil.which("zstd"):
                            continue
                        data = zstd_decompress(data)
                    for line in data.decode().splitlines():
                        json.loads(line)
                    restored += 1
        self.assertGreaterEqual(restored, 2)

    def test_redact_off_sends_the_bytes_and_an_allow_rule_keeps_one_value(self):
        server = self.start_server()
        self.assertRunOK(self.kavel("push", "--agent", "claude", **self.push_env(server, KAVEL_REDACT="off")))
        stored = self.stored_bytes(server.data_dir)
        self.assertIn(self.local[self.claude], stored)

        aws = PLANTED["aws-access-key"][0]
        rows = json.loads(self.assertRunOK(self.kavel("secrets", "--json", "--agent", "claude"))[0])
        fp = [r["fingerprint"] for r in rows if r["kind"] == "aws-access-key"][0]
        self.home.file(".config/kavel/config.json", json.dumps({"redact_allow": ["fp:" + fp]}))
        out, _ = self.assertRunOK(self.kavel("push", "--agent", "claude", **self.push_env(server)))
        self.assertIn(b"updated", out)
        stored = self.stored_bytes(server.data_dir)
        self.assertTrue(any(aws.encode() in b for b in stored))
        self.assertFalse(any(PLANTED["jwt"][0].encode() in b for b in stored))

if __name__ == "__main__":
    unittest.main()
