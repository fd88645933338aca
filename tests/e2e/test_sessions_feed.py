"""The session list's change feed through the real server: cursors and entity tags on the
list, `?since=CURSOR`, and a daemon that follows the feed across deletions and restarts."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kavel_e2e import KavelTestCase, push_raw, tar_gz  # noqa: E402
from test_sync_daemon import INTERVAL, DaemonCase, restart_on_same_port, wait_for  # noqa: E402


def meta(session_id, project_id="app", host="host-a", title=""):
    m = {"key": "aider|%s|/src/%s|%s" % (host, project_id, session_id), "agent": "aider",
         "session_id": session_id, "project": "/src/" + project_id, "project_id": project_id,
         "host": host, "base": "project", "files": 1}
    if title:
        m["title"] = title
    return m


def push(server, session_id, content="# chat\n", **kw):
    archive = tar_gz([(".aider.chat.history.md", content)])
    status, _, body = push_raw(server, meta(session_id, **kw), archive)
    assert status in (200, 201), body
    return json.loads(body)["session"]["id"]


def header(headers, name):
    for k, v in headers.items():
        if k.lower() == name.lower():
            return v
    return None


class FeedAPITest(KavelTestCase):
    def test_cursor_etag_and_changes_since(self):
        server = self.start_server()
        status, h, body = server.request("GET", "/v1/sessions")
        self.assertEqual((status, body), (200, b"[]\n"))
        c0 = header(h, "Kavel-Cursor")
        self.assertTrue(c0)
        self.assertEqual(header(h, "ETag"), '"%s"' % c0)

        # Unchanged: 304 without a body; any other tag, or a list of tags, compares as HTTP says.
        for inm, want in [(header(h, "ETag"), 304), ('"other"', 200),
                          ('"x", W/' + header(h, "ETag"), 304), ("*", 304)]:
            with self.subTest(if_none_match=inm):
                st, h2, b2 = server.request("GET", "/v1/sessions", headers={"If-None-Match": inm})
                self.assertEqual(st, want)
                if want == 304:
                    self.assertEqual(b2, b"")
                    self.assertEqual(header(h2, "Kavel-Cursor"), c0)

        a = push(server, "one", title="first")
        b = push(server, "two", project_id="other")
        st, h, body = server.request("GET", "/v1/sessions?since=" + c0)
        self.assertEqual(st, 200)
        changes = json.loads(body)
        self.assertEqual(changes["full"], False)
        self.assertEqual([s["id"] for s in changes["sessions"]], [b, a])
        self.assertEqual(changes["deleted"], [])
        c1 = header(h, "Kavel-Cursor")
        self.assertEqual(changes["cursor"], c1)
        self.assertNotEqual(c1, c0)

        # The plain list is exactly as before, and its tag moved on.
        st, h, body = server.request("GET", "/v1/sessions",
                                     headers={"If-None-Match": '"%s"' % c0})
        self.assertEqual(st, 200)
        self.assertEqual([s["id"] for s in json.loads(body)], [b, a])
        self.assertEqual(header(h, "Kavel-Cursor"), c1)

        # Nothing new: an empty answer that keeps the cursor.
        st, h, body = server.request("GET", "/v1/sessions?since=" + c1)
        self.assertEqual(json.loads(body),
                         {"cursor": c1, "full": False, "sessions": [], "deleted": []})

        # An update, a deletion, and a filter the updated session no longer matches.
        push(server, "one", content="# more\n", title="renamed")
        self.assertEqual(server.request("DELETE", "/v1/sessions/" + b)[0], 204)
        changes = json.loads(server.request("GET", "/v1/sessions?since=" + c1)[2])
        self.assertEqual(([s["id"] for s in changes["sessions"]], changes["deleted"]), ([a], [b]))
        changes = json.loads(server.request("GET", "/v1/sessions?q=first&since=" + c1)[2])
        self.assertEqual((changes["sessions"], sorted(changes["deleted"])), ([], sorted([a, b])))

        # The feed follows the same rules of access as the list.
        self.assertEqual(server.request("GET", "/v1/sessions?since=" + c1, token="")[0], 401)
        st, _, body = server.request("GET", "/v1/sessions?since=nonsense")
        self.assertEqual((st, json.loads(body)), (400, {"error": 'invalid cursor "nonsense"'}))

    def test_a_cursor_from_an_earlier_server_process_gets_the_whole_list(self):
        server = self.start_server()
        a = push(server, "one")
        _, h, _ = server.request("GET", "/v1/sessions")
        cursor = header(h, "Kavel-Cursor")
        restart_on_same_port(server)
        st, h, body = server.request("GET", "/v1/sessions?since=" + cursor)
        self.assertEqual(st, 200)
        changes = json.loads(body)
        self.assertTrue(changes["full"])
        self.assertEqual([s["id"] for s in changes["sessions"]], [a])
        self.assertNotEqual(header(h, "Kavel-Cursor"), cursor)
        # Its tag is no longer current either.
        st, _, _ = server.request("GET", "/v1/sessions", headers={"If-None-Match": '"%s"' % cursor})
        self.assertEqual(st, 200)


def stored_record(i):
    """A session record as the server stores it, for a data directory made before start."""
    sid = "%016x" % ((i * 2654435761) & 0xFFFFFFFFFFFFFFFF)
    project = "/home/user/projects/project-%d" % (i % 50)
    return {"id": sid, "key": "claude|host%d|%s|s%06d" % (i % 4, project, i), "agent": "claude",
            "session_id": "s%06d" % i, "project": project, "host": "host%d" % (i % 4),
            "title": "Session number %d, long enough to make the list large" % i,
            "base": "home", "files": 1, "size": 100, "sha256": "%064x" % i,
            "created_at": "2025-01-02T03:04:05Z",
            "updated_at": "2025-01-%02dT03:04:%02dZ" % (1 + i % 28, i % 60)}


class LargeListTest(KavelTestCase):
    """A list of some MB, which the server sends from a body it keeps ready: every answer is
    the list as it stands, before and after each change, filtered or not."""

    COUNT = 3000

    def test_a_large_list_follows_every_change(self):
        server = self.start_server()
        server.stop()
        sessions = os.path.join(server.data_dir, "sessions")
        os.makedirs(sessions, exist_ok=True)
        for i in range(self.COUNT):
            rec = stored_record(i)
            with open(os.path.join(sessions, rec["id"] + ".json"), "w") as f:
                json.dump(rec, f)
        server.start()
        entries = sorted(os.listdir(server.data_dir))

        def list_sessions(query=""):
            # The first answer after a change is written from the records while the server
            # writes the body it keeps; the later ones come from that body. All agree.
            answers = []
            for _ in range(3):
                status, h, body = server.request("GET", "/v1/sessions" + query)
                self.assertEqual(status, 200)
                answers.append((body, header(h, "ETag")))
                time.sleep(0.1)
            self.assertEqual(answers[1:], answers[:1] * 2)
            return answers[0]

        first, etag = list_sessions()
        self.assertGreater(len(first), 1 << 20)
        listed = json.loads(first)
        # Newest first; equal times by id.
        want = sorted((stored_record(i) for i in range(self.COUNT)), key=lambda r: r["id"])
        want.sort(key=lambda r: r["updated_at"], reverse=True)
        self.assertEqual([s["id"] for s in listed], [r["id"] for r in want])

        new_id = push(server, "fresh-one", title="Fresh")
        body, etag_after_push = list_sessions()
        self.assertNotEqual(etag_after_push, etag)
        after_push = json.loads(body)
        self.assertEqual(after_push[0]["id"], new_id)
        self.assertEqual(after_push[1:], listed)

        gone = listed[7]["id"]
        status, _, _ = server.request("DELETE", "/v1/sessions/" + gone)
        self.assertEqual(status, 204)
        body, _ = list_sessions()
        after_delete = json.loads(body)
        self.assertEqual(after_delete, [s for s in after_push if s["id"] != gone])

        body, _ = list_sessions("?host=host1")
        self.assertEqual(json.loads(body), [s for s in after_delete if s["host"] == "host1"])
        self.assertEqual(sorted(os.listdir(server.data_dir)), entries,
                         "the kept bodies leave no file in the data directory")


class FeedDaemonTest(DaemonCase):
    def env(self, server):
        return dict(KAVEL_SERVER=server.url, KAVEL_TOKEN=server.admin_token, KAVEL_HOST="host-b")

    def test_a_session_deleted_on_the_server_is_not_restored_from_an_older_list(self):
        server = self.start_server()
        b = self.home
        env = self.env(server)
        # The daemon serves a project ("app") and lists; "gone" belongs to a project this
        # machine does not know yet, so it stays in the daemon's list, unrestored.
        app = b.mkdir("code/app")
        self.assertRunOK(b.run(["link", "app"], cwd=app, **env))
        gone = push(server, "gone", project_id="later")
        d = self.daemon(b, **env)
        d.wait_passes(2)
        self.assertEqual(server.request("DELETE", "/v1/sessions/" + gone)[0], 204)
        d.wait_passes(2)
        # Now the project becomes known here; the deleted session must not be asked for.
        later = b.mkdir("code/later")
        self.assertRunOK(b.run(["link", "later"], cwd=later, **env))
        d.wait_passes(3)
        self.assertNotIn("/v1/sessions/%s/archive" % gone, server.log())
        self.assertFalse([l for l in d.lines() if l.startswith("reconcile")], d.log())
        self.assertEqual(d.terminate(), 0)

    def test_after_a_server_restart_a_stale_cursor_misses_nothing(self):
        server = self.start_server()
        b = self.home
        env = self.env(server)
        app = b.mkdir("code/app")
        self.assertRunOK(b.run(["link", "app"], cwd=app, **env))
        push(server, "before")
        d = self.daemon(b, **env)
        self.assertTrue(wait_for(lambda: os.path.exists(
            os.path.join(app, ".aider.chat.history.md")), 2 * INTERVAL + 10), d.log())
        d.wait_passes(2)

        # The restarted server counts its changes from the beginning again: a cursor of the
        # old process must not hide the session pushed now.
        restart_on_same_port(server)
        os.remove(os.path.join(app, ".aider.chat.history.md"))
        push(server, "after", content="# after\n")
        self.assertTrue(wait_for(lambda: os.path.exists(
            os.path.join(app, ".aider.chat.history.md")), 2 * INTERVAL + 10), d.log())
        with open(os.path.join(app, ".aider.chat.history.md")) as f:
            self.assertEqual(f.read(), "# after\n")
        self.assertEqual(d.terminate(), 0)

    def test_a_restarted_daemon_goes_on_from_the_list_it_kept(self):
        server = self.start_server()
        b = self.home
        env = self.env(server)
        app = b.mkdir("code/app")
        self.assertRunOK(b.run(["link", "app"], cwd=app, **env))
        chat = os.path.join(app, ".aider.chat.history.md")
        push(server, "first", content="# first\n")
        gone = push(server, "gone", project_id="later")
        d = self.daemon(b, **env)
        self.assertTrue(wait_for(lambda: os.path.exists(chat), 2 * INTERVAL + 10), d.log())
        self.assertEqual(d.terminate(), 0)
        kept = os.path.join(os.path.dirname(d.state), "server-listing.json")
        self.assertTrue(os.path.exists(kept), "the stopped daemon kept the server's list")

        # While no daemon runs: a listed session is deleted and a new one arrives. The next
        # daemon goes on from the kept list and sees both.
        self.assertEqual(server.request("DELETE", "/v1/sessions/" + gone)[0], 204)
        os.remove(chat)
        push(server, "second", content="# second\n")
        d = self.daemon(b, **env)
        self.assertTrue(wait_for(lambda: os.path.exists(chat), 2 * INTERVAL + 10), d.log())
        with open(chat) as f:
            self.assertEqual(f.read(), "# second\n")
        later = b.mkdir("code/later")
        self.assertRunOK(b.run(["link", "later"], cwd=later, **env))
        d.wait_passes(3)
        self.assertNotIn("/v1/sessions/%s/archive" % gone, server.log())
        self.assertEqual(d.terminate(), 0)

        # The server restarted while no daemon ran: the kept cursor is of its earlier process,
        # and the whole list comes instead.
        restart_on_same_port(server)
        os.remove(chat)
        push(server, "third", content="# third\n")
        d = self.daemon(b, **env)
        self.assertTrue(wait_for(lambda: os.path.exists(chat), 2 * INTERVAL + 10), d.log())
        with open(chat) as f:
            self.assertEqual(f.read(), "# third\n")
        self.assertEqual(d.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
