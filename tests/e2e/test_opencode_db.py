"""opencode sessions kept in opencode.db, through the real binary and a real server: found
beside the storage/ tree, pushed as an export of their rows, and restored into another
machine's database with the project at another path."""

import json
import os
import sqlite3
import unittest

from kavel_e2e import Home, KavelTestCase

# The tables as opencode 1.2 defines them (with a few of its other columns).
SCHEMA = """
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
"""

MESSAGES = "SELECT id, session_id, time_created, data FROM message ORDER BY id"
PARTS = "SELECT id, message_id, session_id, data FROM part ORDER BY id"


def database(home):
    """opencode.db of the home, created with opencode's schema in WAL mode."""
    path = os.path.join(home.data, "opencode", "opencode.db")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode = WAL")
    db.executescript(SCHEMA)
    return path, db


def add_session(db, sid, project_dir, title, updated, messages=2, parts=2):
    db.execute("INSERT OR IGNORE INTO project VALUES ('repo', ?, 'git', NULL, 1, 2, '[]')",
               (project_dir,))
    db.execute("INSERT INTO session VALUES (?, 'repo', NULL, 's', ?, ?, '1.2.0', 1, ?)",
               (sid, project_dir, title, updated))
    for m in range(messages):
        mid = "%s_msg%d" % (sid, m)
        db.execute("INSERT INTO message VALUES (?, ?, ?, ?, ?)",
                   (mid, sid, 10 + m, 20, json.dumps({"role": "user", "n": m})))
        for p in range(parts):
            db.execute("INSERT INTO part VALUES (?, ?, ?, 30, 40, ?)",
                       ("%s_prt%d" % (mid, p), mid, sid,
                        json.dumps({"type": "text", "text": "line %d\nwith ünïcode" % p})))


class OpencodeDatabaseTest(KavelTestCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.other = Home()
        self.addCleanup(self.other.close)
        self.project_a = self.scratch_dir("a/src/app")
        self.project_b = self.scratch_dir("b/work/clones/app")
        self.db_a, self.conn_a = database(self.home)
        self.addCleanup(self.conn_a.close)
        add_session(self.conn_a, "ses_db1", self.project_a, "Port the parser", 1700000000000)
        # Also left in storage/ by an older opencode: reported once, from the database.
        self.home.file(".local/share/opencode/storage/session/global/ses_db1.json",
                       json.dumps({"id": "ses_db1", "directory": self.project_a,
                                   "title": "stale copy", "time": {"updated": 5}}))

    def on(self, home, host, args, cwd):
        return home.run(args, cwd=cwd, **{"KAVEL_SERVER": self.server.url,
                                           "KAVEL_TOKEN": self.server.admin_token,
                                           "KAVEL_HOST": host})

    def test_round_trip_between_two_homes(self):
        out, err = self.assertRunOK(self.home.run(["agents", "--agent", "opencode"],
                                                  cwd=self.project_a))
        self.assertEqual(err, b"")
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertIn("ses_db1", lines[1])
        self.assertIn("Port the parser", lines[1])

        out, _ = self.assertRunOK(self.on(self.home, "ws-a", ["push"], self.project_a))
        self.assertTrue(out.decode().startswith("created "), out)
        # Pushed again unchanged: the export packs to the same bytes.
        out, _ = self.assertRunOK(self.on(self.home, "ws-a", ["push"], self.project_a))
        self.assertTrue(out.decode().startswith("unchanged "), out)

        db_b, conn_b = database(self.other)
        self.addCleanup(conn_b.close)
        out, _ = self.assertRunOK(self.on(self.other, "ws-b", ["pull", "--project-id", "app"],
                                          self.project_b))
        self.assertIn("restored opencode ses_db1 (Port the parser) into %s" % self.project_b,
                      out.decode())
        self.assertTrue(out.decode().endswith(
            "pulled 1 session(s) for app into %s\n" % self.project_b), out)

        self.assertEqual(conn_b.execute("SELECT s.directory, p.worktree, s.title FROM session s "
                                        "JOIN project p ON p.id = s.project_id").fetchall(),
                         [(self.project_b, self.project_b, "Port the parser")])
        self.assertEqual(conn_b.execute(MESSAGES).fetchall(),
                         self.conn_a.execute(MESSAGES).fetchall())
        self.assertEqual(conn_b.execute(PARTS).fetchall(), self.conn_a.execute(PARTS).fetchall())

        # The second machine now reports the session under its own path.
        out, _ = self.assertRunOK(self.other.run(["agents", "--agent", "opencode"],
                                                 cwd=self.project_b))
        self.assertIn("ses_db1", out.decode())

    def test_locked_database_fails_cleanly_and_writes_nothing(self):
        self.assertRunOK(self.on(self.home, "ws-a", ["push"], self.project_a))
        stored = json.loads(self.server.request("GET", "/v1/sessions")[2])
        db_b, conn_b = database(self.other)
        self.addCleanup(conn_b.close)
        add_session(conn_b, "ses_db1", self.project_b, "local", 1, messages=1, parts=0)
        conn_b.execute("BEGIN IMMEDIATE")
        status, out, err = self.on(self.other, "ws-b", ["pull", "--force", stored[0]["id"]],
                                   self.project_b)
        conn_b.execute("ROLLBACK")
        self.assertEqual(status, 1, (out, err))
        self.assertIn(b"locked by another program", err)
        self.assertEqual(conn_b.execute("SELECT title FROM session").fetchall(), [("local",)])

        # Without the lock, --force replaces the session's own rows.
        out, _ = self.assertRunOK(self.on(self.other, "ws-b", ["pull", "--force",
                                                               stored[0]["id"]], self.project_b))
        self.assertIn(b"1 files extracted", out)
        self.assertEqual(conn_b.execute("SELECT title FROM session").fetchall(),
                         [("Port the parser",)])
        self.assertEqual(conn_b.execute(MESSAGES).fetchall(),
                         self.conn_a.execute(MESSAGES).fetchall())

    def test_schema_kavel_cannot_read_is_one_warning(self):
        self.conn_a.execute("ALTER TABLE session DROP COLUMN directory")
        status, out, err = self.home.run(["agents", "--all-projects", "--agent", "opencode"])
        self.assertEqual(status, 0, err)
        self.assertEqual(err.decode(),
                         "warning: opencode: %s lacks column session.directory (written by "
                         "another opencode version?); its sessions are skipped\n" % self.db_a)
        # The storage/ copy is still found.
        self.assertIn("stale copy", out.decode())


if __name__ == "__main__":
    unittest.main()
