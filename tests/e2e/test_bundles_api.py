"""The blob and bundle endpoints of kavel serve through real HTTP: uploads, checks, pushes,
versions, history, listing and deletion, every refusal with its status and text, and the
promise that a refused request writes nothing."""

import concurrent.futures
import hashlib
import json
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kavel_e2e import Server  # noqa: E402


def sha(data):
    return hashlib.sha256(data).hexdigest()


def raw_request(server, head, body=b"", read_timeout=10):
    """Sends head (request line and headers, without the blank line) and body on a fresh
    connection, half-closes it, and returns (status, body text) of the reply, or (None, "")
    when the server closed without answering."""
    conn = socket.create_connection(("127.0.0.1", server.port), timeout=read_timeout)
    try:
        conn.sendall(head.encode() + b"\r\n\r\n" + body)
        reply = b""
        while True:
            try:
                chunk = conn.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            reply += chunk
            if b"\r\n\r\n" in reply:
                head_end = reply.index(b"\r\n\r\n")
                headers = reply[:head_end].decode(errors="replace").lower()
                for line in headers.split("\r\n"):
                    if line.startswith("content-length:"):
                        if len(reply) - head_end - 4 >= int(line.split(":")[1]):
                            return int(reply.split(b" ")[1]), reply[head_end + 4:].decode()
        if not reply:
            return None, ""
        return int(reply.split(b" ")[1]), reply.split(b"\r\n\r\n", 1)[-1].decode()
    finally:
        conn.close()


class BundleAPITest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        status, _, body = cls.server.request("POST", "/v1/tokens", {"name": "bob"})
        assert status == 201, body
        cls.bob = json.loads(body)["token"]

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def req(self, method, path, body=None, token=None, headers=None):
        return self.server.request(method, path, body=body, token=token, headers=headers)

    def err(self, result):
        status, _, body = result
        try:
            return status, json.loads(body)["error"]
        except (ValueError, KeyError):
            return status, body

    def put_blob(self, data, token=None):
        status, _, body = self.req("PUT", "/v1/blobs/" + sha(data), data, token=token,
                                   headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(status, 200, body)
        return sha(data)

    def bundle(self, files, parent=0, **kw):
        """A bundle body of (path, bytes) files, each uploaded first."""
        out = {"parent": parent, "host": "h1", "files": [
            {"path": p, "sha256": self.put_blob(d), "size": len(d), "mode": 420}
            for p, d in files]}
        out.update(kw)
        return out

    def put_bundle(self, path, body, token=None):
        return self.req("PUT", "/v1/bundles/" + path, body, token=token)

    def files_under(self, sub):
        top = os.path.join(self.server.data_dir, sub)
        out = []
        for root, _, files in os.walk(top):
            out += [os.path.relpath(os.path.join(root, f), top) for f in files]
        return sorted(out)

    # -- blobs

    def test_blob_round_trip_and_check(self):
        data = os.urandom(3000)
        stored = self.put_blob(data, token=self.bob)
        status, headers, body = self.req("GET", "/v1/blobs/" + stored, token=self.bob)
        self.assertEqual((status, body), (200, data))
        self.assertEqual(headers["Content-Type"], "application/octet-stream")
        # Uploading stored content again answers the same without looking at the bytes.
        status, _, body = self.req("PUT", "/v1/blobs/" + stored, b"whatever")
        self.assertEqual((status, json.loads(body)), (200, {"sha": stored}))

        absent = sha(b"absent")
        status, _, body = self.req("POST", "/v1/blobs/check", {"shas": [absent, stored, absent]})
        self.assertEqual((status, json.loads(body)), (200, {"missing": [absent, absent]}))
        status, _, body = self.req("POST", "/v1/blobs/check", {"shas": [stored]})
        self.assertEqual(body, b'{"missing":[]}\n')
        many = [sha(str(i).encode()) for i in range(10000)]
        status, _, body = self.req("POST", "/v1/blobs/check", {"shas": many})
        self.assertEqual(status, 200)
        self.assertEqual(len(json.loads(body)["missing"]), 10000)
        self.assertEqual(self.err(self.req("POST", "/v1/blobs/check", {"shas": many + [absent]})),
                         (400, "at most 10000 shas per check"))

    def test_blob_refusals_write_nothing(self):
        data = b"twelve bytes"
        upper = sha(data).upper()
        cases = [
            ("upper-case digest", "PUT", "/v1/blobs/" + upper, data,
             (400, "invalid sha256 in path")),
            ("short digest", "PUT", "/v1/blobs/abc", data, (400, "invalid sha256 in path")),
            ("lying digest", "PUT", "/v1/blobs/" + sha(b"other"), data,
             (400, "blob hash mismatch: got %s, want %s" % (sha(data), sha(b"other")))),
            ("get upper-case", "GET", "/v1/blobs/" + upper, None,
             (400, "invalid sha256 in path")),
            ("get missing", "GET", "/v1/blobs/" + sha(b"nope"), None, (404, "no such blob")),
            ("check wrong shape", "POST", "/v1/blobs/check", {"shas": "x"}, None),
            ("check not json", "POST", "/v1/blobs/check", b"{", None),
            ("check upper-case", "POST", "/v1/blobs/check", {"shas": [upper]},
             (400, 'invalid sha256 "%s"' % upper)),
        ]
        for what, method, path, body, want in cases:
            with self.subTest(what):
                status, message = self.err(self.req(method, path, body))
                if want is None:
                    self.assertEqual(status, 400)
                    self.assertTrue(message.startswith("bad request body: "), message)
                else:
                    self.assertEqual((status, message), want)
        self.assertNotIn(sha(b"other"), " ".join(self.files_under("blobs")))
        self.assertEqual([f for f in self.files_under("blobs") if ".blob-" in f], [])

    def test_blob_length_is_decided_before_the_body(self):
        auth = "Authorization: Bearer %s" % self.server.admin_token
        digest = sha(b"tiny")
        # Chunked: refused even for a tiny body.
        status, body = raw_request(self.server, "PUT /v1/blobs/%s HTTP/1.1\r\nHost: x\r\n%s\r\n"
                                   "Transfer-Encoding: chunked" % (digest, auth),
                                   b"4\r\ntiny\r\n0\r\n\r\n")
        self.assertEqual((status, json.loads(body)["error"]), (411, "Content-Length is required"))
        # One byte over the limit is stated and nothing is sent: the answer comes anyway.
        status, body = raw_request(self.server, "PUT /v1/blobs/%s HTTP/1.1\r\nHost: x\r\n%s\r\n"
                                   "Content-Length: 5242881" % (digest, auth))
        self.assertEqual((status, json.loads(body)["error"]),
                         (413, "blob exceeds limit of 5242880 bytes"))
        # Fewer bytes than stated, then the client stops sending: nothing is stored.
        conn = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        conn.sendall(("PUT /v1/blobs/%s HTTP/1.1\r\nHost: x\r\n%s\r\nContent-Length: 10\r\n\r\n"
                      % (digest, auth)).encode() + b"tiny")
        conn.shutdown(socket.SHUT_WR)
        try:
            conn.recv(4096)
        except (ConnectionResetError, socket.timeout):
            pass
        conn.close()
        status, _, _ = self.req("GET", "/v1/blobs/" + digest)
        self.assertEqual(status, 404)
        self.assertEqual([f for f in self.files_under("blobs") if ".blob-" in f], [])

    # -- bundles

    def test_push_read_history_list_delete(self):
        body = self.bundle([("skills/deploy/SKILL.md",
                             b"---\nname: deploy\ndescription: >-\n  Ships\n  it\n---\n"),
                            ("a.md", b"a")], scope="org", agent="x", name="y", project="p")
        status, _, reply = self.put_bundle("user/claude/skills/deploy", body, token=self.bob)
        self.assertEqual(status, 201, reply)
        v1 = json.loads(reply)
        self.assertEqual((v1["scope"], v1["agent"], v1["name"], v1["version"]),
                         ("user", "claude", "skills/deploy", 1))
        self.assertNotIn("project", v1)
        self.assertEqual(v1["author"], "bob")
        self.assertEqual([f["path"] for f in v1["files"]], ["a.md", "skills/deploy/SKILL.md"])
        self.assertEqual(v1["skills"], [{"path": "skills/deploy/SKILL.md", "name": "deploy",
                                         "description": "Ships it"}])

        status, _, reply = self.put_bundle("user/claude/skills/deploy",
                                           self.bundle([("a.md", b"b")], parent=1, author="al"))
        self.assertEqual((status, json.loads(reply)["author"]), (201, "al"))
        stale = self.bundle([("a.md", b"c")], parent=1)
        self.assertEqual(self.err(self.put_bundle("user/claude/skills/deploy", stale)),
                         (409, "stale: current head is version 2, bundle parent is 1"))
        status, _, reply = self.put_bundle("user/claude/skills/deploy?force=1", stale)
        self.assertEqual((status, json.loads(reply)["version"], json.loads(reply)["parent"]),
                         (201, 3, 1))

        unit = "/v1/bundles/user/claude/skills/deploy"
        for query, want in [("", 3), ("?version=0", 3), ("?version=", 3), ("?version=2", 2),
                            ("?version=%2B1", 1), ("?version=3", 3)]:
            status, _, reply = self.req("GET", unit + query, token=self.bob)
            self.assertEqual((status, json.loads(reply)["version"]), (200, want), query)
        for query, want in [("?version=-1", (400, "version must be a non-negative integer")),
                            ("?version=abc", (400, "version must be a non-negative integer")),
                            ("?version=1.5", (400, "version must be a non-negative integer")),
                            ("?version=4", (404, "no such bundle"))]:
            self.assertEqual(self.err(self.req("GET", unit + query)), want, query)
        status, _, reply = self.req("GET", unit + "?history=1")
        self.assertEqual([b["version"] for b in json.loads(reply)], [3, 2, 1])
        self.assertEqual(self.err(self.req("GET", "/v1/bundles/user/claude/none?history=1")),
                         (404, "no such bundle"))

        self.put_bundle("project/claude/CLAUDE.md?project=github.com%2Fo%2Fr",
                        self.bundle([("CLAUDE.md", b"be nice")]))
        status, _, reply = self.req("GET", "/v1/bundles?agent=claude", token=self.bob)
        listed = [(b["scope"], b.get("project", ""), b["name"], b["version"])
                  for b in json.loads(reply)]
        self.assertIn(("project", "github.com/o/r", "CLAUDE.md", 1), listed)
        self.assertIn(("user", "", "skills/deploy", 3), listed)
        self.assertEqual(listed, sorted(listed, key=lambda t: (t[0], t[1], t[2])))
        status, _, reply = self.req("GET", "/v1/bundles?scope=nothing")
        self.assertEqual(reply, b"[]\n")

        status, _, _ = self.req("DELETE", unit, token=self.bob)
        self.assertEqual(status, 204)
        self.assertEqual(self.err(self.req("GET", unit)), (404, "no such bundle"))
        self.assertEqual(self.err(self.req("DELETE", unit)), (404, "no such bundle"))
        self.assertFalse(os.path.exists(os.path.join(self.server.data_dir,
                                                     "bundles/user/claude/skills/deploy")))
        status, _, reply = self.put_bundle("user/claude/skills/deploy", self.bundle([]))
        self.assertEqual((status, json.loads(reply)["version"]), (201, 1))

    def test_org_units_need_an_admin_token_to_write(self):
        body = self.bundle([("x.md", b"x")])
        self.assertEqual(self.err(self.put_bundle("org/claude/rules", body, token=self.bob)),
                         (403, "org scope requires an admin token"))
        status, _, _ = self.put_bundle("org/claude/rules", body)
        self.assertEqual(status, 201)
        status, _, reply = self.req("GET", "/v1/bundles/org/claude/rules", token=self.bob)
        self.assertEqual((status, json.loads(reply)["author"]), (200, "env-admin"))
        self.assertEqual(self.err(self.req("DELETE", "/v1/bundles/org/claude/rules",
                                           token=self.bob)),
                         (403, "org scope requires an admin token"))
        for method in ("GET", "PUT", "DELETE"):
            self.assertEqual(self.err(self.req(method, "/v1/bundles/org/claude/rules", token="")),
                             (401, "missing bearer token"))
        for method, path in (("POST", "/v1/blobs/check"), ("GET", "/v1/bundles"),
                             ("PUT", "/v1/blobs/" + sha(b"x"))):
            self.assertEqual(self.err(self.req(method, path, b"{}", token="nope")),
                             (401, "invalid token"))

    def test_bundle_refusals_write_nothing(self):
        good = self.put_blob(b"content")
        absent = sha(b"never uploaded")
        f = lambda path, digest=good: {"path": path, "sha256": digest, "size": 7, "mode": 420}  # noqa: E731
        big = {"parent": 0, "files": [f("a")], "host": "x" * (2 * 1024 * 1024)}
        cases = [
            ("duplicate paths", "user/claude/bad", {"files": [f("a"), f("b"), f("a")]},
             (400, 'duplicate file path "a"')),
            ("parent segment", "user/claude/bad", {"files": [f("../x")]},
             (400, 'invalid file path "../x"')),
            ("empty segment", "user/claude/bad", {"files": [f("a//b")]},
             (400, 'invalid file path "a//b"')),
            ("upper-case digest", "user/claude/bad", {"files": [f("a", good.upper())]},
             (400, 'invalid sha256 "%s" for a' % good.upper())),
            ("missing blob", "user/claude/bad", {"files": [f("a"), f("b", absent)]},
             (412, "bundle references a missing blob: " + absent)),
            ("four segments", "user/claude/a/b/c/d", {"files": []},
             (400, 'invalid bundle name "a/b/c/d" (want 1-3 clean path segments)')),
            ("dot-dot name", "user/claude/%2E%2E", {"files": []},
             (400, 'invalid bundle name ".." (want 1-3 clean path segments)')),
            ("bad scope", "team/claude/x", {"files": []}, (400, 'invalid scope "team"')),
            ("bad agent", "user/a%20b/x", {"files": []}, (400, 'invalid agent "a b"')),
            ("project without project scope", "user/claude/x?project=p", {"files": []},
             (400, "project must be set exactly when scope=project")),
            ("project scope without project", "project/claude/x", {"files": []},
             (400, "project must be set exactly when scope=project")),
            ("wrong shape", "user/claude/bad", {"files": {"a": 1}}, None),
            ("not json", "user/claude/bad", b"{\"files\": [", None),
            ("over 2 MiB", "user/claude/bad", json.dumps(big).encode(), None),
        ]
        before = self.files_under("bundles")
        for what, path, body, want in cases:
            with self.subTest(what):
                status, message = self.err(self.put_bundle(path, body))
                if want is None:
                    self.assertEqual(status, 400)
                    self.assertTrue(message.startswith("bad bundle: "), message)
                else:
                    self.assertEqual((status, message), want)
        self.assertEqual(self.files_under("bundles"), before)

        # Reads of malformed units.
        self.assertEqual(self.err(self.req("GET", "/v1/bundles/user/claude/a/b/c/d")),
                         (400, "invalid bundle name"))
        self.assertEqual(self.err(self.req("GET", "/v1/bundles/team/claude/x")),
                         (404, "no such bundle"))
        self.assertEqual(self.err(self.req("DELETE", "/v1/bundles/team/claude/x")),
                         (400, 'invalid scope "team"'))

    def test_odd_skill_files_are_listed_without_metadata(self):
        cases = [("binary", os.urandom(2048) + b"\x00\xff"),
                 ("one long line", b"x" * (60 * 1024)),
                 ("marker then a long line", b"---\nname: n\ndescription: " + b"d" * 70000)]
        for what, data in cases:
            with self.subTest(what):
                status, _, reply = self.put_bundle("user/claude/odd-" + what.replace(" ", "-"),
                                                   self.bundle([("SKILL.md", data)]))
                self.assertEqual(status, 201, reply)
                skills = json.loads(reply)["skills"]
                self.assertEqual(len(skills), 1)
                self.assertEqual(skills[0]["path"], "SKILL.md")
        # The frontmatter is read from the first 64 KiB only: the description is cut there.
        self.assertEqual(skills[0]["name"], "n")
        self.assertEqual(len(skills[0]["description"]), 65536 - len("---\nname: n\ndescription: "))

    def test_racing_pushes(self):
        files = self.bundle([("a.md", b"race")])["files"]

        def push(parent):
            return self.put_bundle("user/claude/race-one", {"parent": parent, "files": files})

        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            statuses = sorted(s for s, _, _ in pool.map(push, [0] * 20))
        self.assertEqual(statuses, [201] + [409] * 19)
        status, _, reply = self.req("GET", "/v1/bundles/user/claude/race-one?history=1")
        self.assertEqual([b["version"] for b in json.loads(reply)], [1])

        def push_until_accepted(_):
            for _ in range(200):
                status, _, reply = self.req("GET", "/v1/bundles/user/claude/race-all")
                head = json.loads(reply)["version"] if status == 200 else 0
                status, _, reply = self.put_bundle("user/claude/race-all",
                                                   {"parent": head, "files": files})
                if status == 201:
                    return json.loads(reply)["version"]
                assert status == 409, reply
            return None

        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            won = sorted(pool.map(push_until_accepted, range(20)))
        self.assertEqual(won, list(range(1, 21)))
        status, _, reply = self.req("GET", "/v1/bundles/user/claude/race-all?history=1")
        self.assertEqual([b["version"] for b in json.loads(reply)], list(range(20, 0, -1)))


class BundleRestartTest(unittest.TestCase):
    def test_heads_reload_and_leftovers_are_settled(self):
        with Server() as server:
            data = b"payload"
            server.request("PUT", "/v1/blobs/" + sha(data), data)
            body = {"parent": 0, "files": [{"path": "a", "sha256": sha(data), "size": 7,
                                            "mode": 420}]}
            self.assertEqual(server.request("PUT", "/v1/bundles/user/claude/u", body)[0], 201)
            body["parent"] = 1
            self.assertEqual(server.request("PUT", "/v1/bundles/user/claude/u", body)[0], 201)
            server.stop()
            unit = os.path.join(server.data_dir, "bundles/user/claude/u")
            with open(os.path.join(unit, "v2.json")) as f:
                v2 = f.read()
            # What a server killed mid-push leaves: a version HEAD does not name, and
            # temporary files of blobs and versions.
            with open(os.path.join(unit, "v3.json"), "w") as f:
                f.write(v2)
            with open(os.path.join(unit, "HEAD.tmp"), "w") as f:
                f.write("3\n")
            shard = os.path.join(server.data_dir, "blobs", sha(data)[:2])
            with open(os.path.join(shard, ".blob-deadbeef"), "wb") as f:
                f.write(b"half")
            server.start()
            status, _, reply = server.request("GET", "/v1/bundles/user/claude/u")
            self.assertEqual((status, json.loads(reply)["version"]), (200, 2))
            self.assertEqual(sorted(os.listdir(unit)), ["HEAD", "v1.json", "v2.json"])
            self.assertEqual(os.listdir(shard), [sha(data)])
            status, _, reply = server.request("PUT", "/v1/bundles/user/claude/u", body | {"parent": 2})
            self.assertEqual((status, json.loads(reply)["version"]), (201, 3))


if __name__ == "__main__":
    unittest.main()
