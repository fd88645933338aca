"""Codex CLI threads through the real binary and a real server: a rollout pushed from a home
that CODEX_HOME moves, restored on another machine where the project has another path, and
registered in that machine's Codex state database so that `codex resume` lists it there."""

import json
import os
import sqlite3
import time
import unittest

from kavel_e2e import Home, KavelTestCase

THREAD = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"
OTHER = "0000aaaa-0000-7000-8000-000000000001"
ROLLOUT = "sessions/2026/12/01/rollout-2026-12-01T10-00-00-%s.jsonl" % THREAD

# Codex's state migrations that shape the threads table, and sqlx's migration record.
SCHEMA = """
CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL,
  installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL,
  checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);
CREATE TABLE threads (
    id TEXT PRIMARY KEY,
    rollout_path TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    source TEXT NOT NULL,
    model_provider TEXT NOT NULL,
    cwd TEXT NOT NULL,
    title TEXT NOT NULL,
    sandbox_policy TEXT NOT NULL,
    approval_mode TEXT NOT NULL,
    tokens_used INTEGER NOT NULL DEFAULT 0,
    archived INTEGER NOT NULL DEFAULT 0,
    archived_at INTEGER,
    git_sha TEXT,
    git_branch TEXT,
    git_origin_url TEXT
);
ALTER TABLE threads ADD COLUMN has_user_event INTEGER NOT NULL DEFAULT 0;
ALTER TABLE threads ADD COLUMN cli_version TEXT NOT NULL DEFAULT '';
ALTER TABLE threads ADD COLUMN first_user_message TEXT NOT NULL DEFAULT '';
ALTER TABLE threads ADD COLUMN preview TEXT NOT NULL DEFAULT '';
ALTER TABLE threads ADD COLUMN name TEXT;
"""

LISTED = ("SELECT id, rollout_path, cwd, title, name, preview, archived, sandbox_policy, "
          "approval_mode FROM threads ORDER BY id")


def state_database(path, rows=()):
    """A Codex state database at path with its migrations up to 62 recorded, in WAL mode."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode = WAL")
    db.executescript(SCHEMA)
    for v in range(1, 63):
        db.execute("INSERT INTO _sqlx_migrations (version, description, success, checksum, "
                   "execution_time) VALUES (?, ?, 1, x'00', 1)", (v, "migration %d" % v))
    for r in rows:
        db.execute("INSERT INTO threads (id, rollout_path, created_at, updated_at, source, "
                   "model_provider, cwd, title, sandbox_policy, approval_mode, name, preview) "
                   "VALUES (?, ?, 5, 6, 'cli', 'openai', ?, ?, 'workspace-write', 'never', ?, ?)",
                   r)
    return db


def rollout(cwd):
    records = [
        {"type": "session_meta", "payload": {
            "id": THREAD, "timestamp": "2026-12-01T10:00:00.000Z", "cwd": cwd,
            "originator": "codex_cli_rs", "cli_version": "0.80.0", "source": "cli",
            "model_provider": "openai"}},
        {"type": "turn_context", "payload": {
            "cwd": cwd, "approval_policy": "never",
            "sandbox_policy": {"type": "danger-full-access"}, "model": "gpt-5.2-codex"}},
        {"type": "event_msg", "payload": {"type": "user_message",
                                          "message": "speed up the parser", "images": []}},
    ]
    return "".join(json.dumps(r) + "\n" for r in records)


class CodexStateTest(KavelTestCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.project_a = self.scratch_dir("a/src/app")
        self.project_b = self.scratch_dir("b/work/clones/app")
        # The first machine keeps Codex's home outside its home directory.
        self.codex_a = self.scratch_dir("codex-a")
        path = os.path.join(self.codex_a, ROLLOUT)
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write(rollout(self.project_a))
        db = state_database(os.path.join(self.codex_a, "state_5.sqlite"),
                            [(THREAD, path, self.project_a, "Parser speed-up", "parser work",
                              "speed up the parser")])
        db.close()
        self.other = Home()
        self.addCleanup(self.other.close)

    def on(self, home, host, args, cwd, **env):
        env.setdefault("CODEX_HOME", "")
        return home.run(args, cwd=cwd, **{"KAVEL_SERVER": self.server.url,
                                           "KAVEL_TOKEN": self.server.admin_token,
                                           "KAVEL_HOST": host}, **env)

    def push_from_a(self):
        out, _ = self.assertRunOK(self.on(self.home, "ws-a", ["push"], self.project_a,
                                          CODEX_HOME=self.codex_a))
        self.assertTrue(out.decode().startswith("created "), out)
        return json.loads(self.server.request("GET", "/v1/sessions")[2])[0]["id"]

    def test_round_trip_registers_the_thread_under_local_paths(self):
        self.push_from_a()
        b_path = os.path.join(self.other.path, ".codex", "state_5.sqlite")
        b = state_database(b_path, [(OTHER, "/elsewhere/r.jsonl", "/elsewhere", "other work",
                                     "mine", "other work")])
        self.addCleanup(b.close)
        other_before = b.execute("SELECT * FROM threads WHERE id = ?", (OTHER,)).fetchall()

        out, err = self.assertRunOK(self.on(self.other, "ws-b", ["pull", "--project-id", "app"],
                                            self.project_b))
        self.assertIn("pulled 1 session(s) for app into %s" % self.project_b, out.decode())
        local_rollout = os.path.join(self.other.path, ".codex", ROLLOUT)
        with open(local_rollout) as f:
            self.assertEqual(f.read(), rollout(self.project_a))
        self.assertEqual(b.execute(LISTED).fetchall(), [
            (OTHER, "/elsewhere/r.jsonl", "/elsewhere", "other work", "mine", "other work", 0,
             "workspace-write", "never"),
            (THREAD, local_rollout, self.project_b, "Parser speed-up", "parser work",
             "speed up the parser", 0, "read-only", "on-request"),
        ])
        self.assertEqual(b.execute("SELECT * FROM threads WHERE id = ?", (OTHER,)).fetchall(),
                         other_before)

        # The known schema draws no word from `kavel agents`.
        status, out, err = self.other.run(["agents", "--all-projects", "--agent", "codex"],
                                          CODEX_HOME="")
        self.assertEqual((status, err), (0, b""))
        self.assertIn(THREAD[:12], out.decode())

    def test_force_unknown_schema_and_missing_database(self):
        sid = self.push_from_a()
        b_path = os.path.join(self.other.path, ".codex", "state_5.sqlite")
        b = state_database(b_path, [(OTHER, "/elsewhere/r.jsonl", "/elsewhere", "other work",
                                     "mine", "other work"),
                                    (THREAD, "/old/r.jsonl", "/old", "old title", None, "old")])
        self.addCleanup(b.close)
        before = b.execute("SELECT * FROM threads ORDER BY id").fetchall()

        # Present already: a plain pull leaves the row; --force rewrites that row alone.
        self.assertRunOK(self.on(self.other, "ws-b", ["pull", sid], self.project_b))
        self.assertEqual(b.execute("SELECT * FROM threads ORDER BY id").fetchall(), before)
        self.assertRunOK(self.on(self.other, "ws-b", ["pull", "--force", sid], self.project_b))
        now = b.execute("SELECT * FROM threads ORDER BY id").fetchall()
        self.assertEqual(now[0], before[0])
        self.assertEqual(b.execute("SELECT rollout_path, title, name FROM threads WHERE id = ?",
                                   (THREAD,)).fetchall(),
                         [(os.path.join(self.other.path, ".codex", ROLLOUT), "Parser speed-up",
                           "parser work")])

        # A migration newer than kavel knows: named once by `kavel agents` and once by a
        # restore, which writes nothing to the database.
        b.execute("INSERT INTO _sqlx_migrations (version, description, success, checksum, "
                  "execution_time) VALUES (63, 'threads pinned order', 1, x'00', 1)")
        b.execute("UPDATE threads SET title = 'changed here' WHERE id = ?", (THREAD,))
        changed = b.execute("SELECT * FROM threads ORDER BY id").fetchall()
        status, out, err = self.other.run(["agents", "--all-projects", "--agent", "codex"],
                                          CODEX_HOME="")
        self.assertEqual(status, 0, err)
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("warning: codex: Codex's state database %s" % b_path),
                        lines)
        self.assertIn("migration 63 (threads pinned order)", lines[0])
        status, out, err = self.on(self.other, "ws-b", ["pull", "--force", sid], self.project_b)
        self.assertEqual(status, 0, err)
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("warning: "), lines)
        self.assertIn("migration 63 (threads pinned order)", lines[0])
        self.assertEqual(b.execute("SELECT * FROM threads ORDER BY id").fetchall(), changed)

        # Codex never ran on a third machine: the rollout, a note, and no database.
        with Home() as third:
            status, out, err = self.on(third, "ws-c", ["pull", sid], third.path)
            self.assertEqual(status, 0, err)
            self.assertTrue(os.path.exists(os.path.join(third.path, ".codex", ROLLOUT)))
            self.assertIn(b"note: Codex has no state database at", err)
            self.assertEqual(os.listdir(os.path.join(third.path, ".codex")), ["sessions"])

    def test_locked_database_fails_cleanly(self):
        sid = self.push_from_a()
        b = state_database(os.path.join(self.other.path, ".codex", "state_5.sqlite"))
        self.addCleanup(b.close)
        b.execute("BEGIN IMMEDIATE")
        status, out, err = self.on(self.other, "ws-b", ["pull", sid], self.project_b)
        b.execute("ROLLBACK")
        self.assertEqual(status, 1, (out, err))
        self.assertIn(b"locked by another program", err)
        self.assertIn(THREAD.encode(), err)
        self.assertEqual(b.execute("SELECT id FROM threads").fetchall(), [])
        # Once Codex lets go the same pull registers the thread (the rollout is already there).
        self.assertRunOK(self.on(self.other, "ws-b", ["pull", sid], self.project_b))
        self.assertEqual(b.execute("SELECT id FROM threads").fetchall(), [(THREAD,)])


if __name__ == "__main__":
    unittest.main()
