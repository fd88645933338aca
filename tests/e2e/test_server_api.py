"""The HTTP API of kavel serve through real HTTP: routing, authentication, the session
endpoints with every status code and error text, the token endpoints and the request log."""

import hashlib
import http.client
import json
import os
import secrets
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kavel_e2e import Server, push_raw  # noqa: E402


def meta(key="k1", **kw):
    m = {"key": key, "agent": "claude", "session_id": "s-" + key, "host": "h1",
         "project": "/p", "title": "a title", "base": "home", "files": 2}
    m.update(kw)
    return m


def multipart(parts, boundary="bnd"):
    """A multipart/form-data body of (name, bytes) parts, in order."""
    out = b""
    for name, data in parts:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n"
                % (boundary, name)).encode() + data + b"\r\n"
    return out + ("--%s--\r\n" % boundary).encode()


class ServerAPITest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(extra_args=["--max-upload-mb", "1"])

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def req(self, method, path, **kw):
        return self.server.request(method, path, **kw)

    def err(self, result):
        status, headers, body = result
        self.assertEqual(headers.get("Content-Type"), "application/json")
        return status, json.loads(body)["error"]

    def push(self, m, archive, boundary="bnd"):
        return self.req("POST", "/v1/sessions", body=multipart(
            [("meta", json.dumps(m).encode()), ("archive", archive)], boundary),
            headers={"Content-Type": "multipart/form-data; boundary=" + boundary})

    def upload_files(self):
        d = os.path.join(self.server.data_dir, "sessions")
        return [n for n in os.listdir(d) if n.startswith(".upload-")]

    # -- routing and open routes

    def test_open_routes_and_router_answers(self):
        status, headers, body = self.req("GET", "/healthz", token="")
        self.assertEqual((status, body), (200, b"ok\n"))
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        status, headers, body = self.req("GET", "/", token="")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        self.assertIn(b"<title>kavel</title>", body)
        for path in ("/index.html", "/v1/nothing", "/v1/sessions/abc/more", "/healthz/"):
            status, headers, body = self.req("GET", path, token="")
            self.assertEqual((status, body), (404, b"404 page not found\n"), path)
            self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        for method, path, allow in (("PUT", "/v1/sessions/x", "DELETE, GET, HEAD"),
                                    ("DELETE", "/v1/sessions", "GET, HEAD, POST"),
                                    ("POST", "/healthz", "GET, HEAD"),
                                    ("PATCH", "/v1/tokens/x", "DELETE")):
            status, headers, _ = self.req(method, path, token="")
            self.assertEqual(status, 405, path)
            self.assertEqual(headers["Allow"], allow)
        status, headers, body = self.req("HEAD", "/healthz", token="")
        self.assertEqual((status, body, headers["Content-Length"]), (200, b"", "3"))

    def test_authentication(self):
        for header in (None, "", "Bearer ", "Bearer", "bearer " + self.server.admin_token,
                       self.server.admin_token, "Basic " + self.server.admin_token):
            h = {} if header is None else {"Authorization": header}
            self.assertEqual(self.err(self.req("GET", "/v1/whoami", token="", headers=h)),
                             (401, "missing bearer token"), header)
        for tok in ("nope", self.server.admin_token + "x", self.server.admin_token[:-1]):
            self.assertEqual(self.err(self.req("GET", "/v1/whoami", token=tok)),
                             (401, "invalid token"))
        status, _, body = self.req("GET", "/v1/whoami")
        self.assertEqual((status, json.loads(body)), (200, {"name": "env-admin", "admin": True}))

    # -- push

    def test_push_create_update_unchanged(self):
        a1, a2 = secrets.token_bytes(5000), secrets.token_bytes(7000)
        status, _, body = self.push(meta("pu", id="ffffffffffffffff", size=1), a1)
        self.assertEqual(status, 201)
        first = json.loads(body)
        self.assertEqual(first["status"], "created")
        s = first["session"]
        self.assertNotEqual(s["id"], "ffffffffffffffff")
        self.assertEqual((s["size"], s["sha256"]), (5000, hashlib.sha256(a1).hexdigest()))

        status, _, body = self.push(meta("pu", title="changed"), a1)
        self.assertEqual(status, 200)
        again = json.loads(body)
        self.assertEqual(again, {"session": s, "status": "unchanged"})

        status, _, body = self.push(meta("pu", title="new"), a2)
        self.assertEqual(status, 200)
        upd = json.loads(body)
        self.assertEqual(upd["status"], "updated")
        self.assertEqual((upd["session"]["id"], upd["session"]["created_at"]),
                         (s["id"], s["created_at"]))
        self.assertEqual(upd["session"]["title"], "new")
        path = os.path.join(self.server.data_dir, "sessions", s["id"] + ".tar.gz")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), a2)

    def test_push_errors(self):
        good = json.dumps(meta("pe")).encode()
        ct = {"Content-Type": "multipart/form-data; boundary=bnd"}
        cases = [
            ("not multipart", b"{}", {"Content-Type": "application/json"},
             "expected multipart/form-data: request Content-Type isn't multipart/form-data"),
            ("no content type", b"x", {},
             "expected multipart/form-data: request Content-Type isn't multipart/form-data"),
            ("no boundary", b"x", {"Content-Type": "multipart/form-data"},
             "expected multipart/form-data: no multipart boundary param in Content-Type"),
            ("archive first", multipart([("archive", b"x"), ("meta", good)]), ct,
             "meta field must precede archive field"),
            ("only meta", multipart([("meta", good)]), ct, "missing archive field"),
            ("empty body", b"", ct, "multipart: NextPart: EOF"),
            ("missing key", multipart([("meta", json.dumps(meta("")).encode()),
                                       ("archive", b"x")]), ct,
             "meta requires key, agent and session_id"),
            ("missing session id", multipart([("meta", json.dumps(meta("x", session_id="")).encode()),
                                              ("archive", b"x")]), ct,
             "meta requires key, agent and session_id"),
            ("base Home", multipart([("meta", json.dumps(meta("x", base="Home")).encode()),
                                     ("archive", b"x")]), ct,
             'meta.base must be "home" or "project"'),
            ("no base", multipart([("meta", json.dumps(meta("x", base="")).encode()),
                                   ("archive", b"x")]), ct,
             'meta.base must be "home" or "project"'),
        ]
        for name, body, headers, want in cases:
            with self.subTest(name):
                self.assertEqual(self.err(self.req("POST", "/v1/sessions", body=body,
                                                   headers=headers)), (400, want))
        # The decoder's reason follows "bad meta: ".
        for bad in (b"{not json", b"", b'{"files": "many"}'):
            with self.subTest(bad):
                status, msg = self.err(self.req("POST", "/v1/sessions", headers=ct,
                                                body=multipart([("meta", bad), ("archive", b"x")])))
                self.assertEqual(status, 400)
                self.assertTrue(msg.startswith("bad meta: "), msg)
        # A meta part over 1 MiB is cut there; the value does not fit and fails to decode.
        big = json.dumps(meta("big", title="t" * (1 << 20))).encode()
        status, msg = self.err(self.req("POST", "/v1/sessions", headers=ct,
                                        body=multipart([("meta", big), ("archive", b"x")])))
        self.assertEqual(status, 400)
        self.assertTrue(msg.startswith("bad meta: "), msg)
        self.assertEqual(self.upload_files(), [])

    def test_push_parts_merge_skip_and_trailing_text(self):
        # Other parts are skipped, a later meta merges into the earlier one, text after the
        # first JSON value is not read.
        body = multipart([
            ("note", b"ignored"),
            ("meta", json.dumps(meta("mg", title="first")).encode() + b" trailing {garbage"),
            ("meta", b'{"title": "second"}'),
            ("archive", b"ARCHIVE"),
        ])
        status, _, out = self.req("POST", "/v1/sessions", body=body,
                                  headers={"Content-Type": "multipart/form-data; boundary=bnd"})
        self.assertEqual(status, 201, out)
        s = json.loads(out)["session"]
        self.assertEqual((s["title"], s["key"], s["size"]), ("second", "mg", 7))

    def test_push_over_the_limit(self):
        # --max-upload-mb 1: the body may not pass 1,048,576 bytes.
        status, msg = self.err(self.push(meta("big"), b"x" * (1 << 20)))
        self.assertEqual((status, msg), (413, "archive exceeds limit of 1048576 bytes"))
        self.assertEqual(self.upload_files(), [])
        status, _, _ = self.req("GET", "/v1/sessions?q=s-big")
        self.assertEqual(json.loads(self.req("GET", "/v1/sessions?q=s-big")[2]), [])
        # Just under the limit fits.
        archive = b"y" * ((1 << 20) - 400)
        status, _, _ = self.push(meta("fits"), archive)
        self.assertEqual(status, 201)

    def test_client_leaving_mid_upload_leaves_nothing(self):
        status, _, body = self.push(meta("mid"), b"original")
        self.assertEqual(status, 201)
        sid = json.loads(body)["session"]["id"]
        head = multipart([("meta", json.dumps(meta("mid")).encode())])[:-len("--bnd--\r\n")]
        head += b'--bnd\r\nContent-Disposition: form-data; name="archive"\r\n\r\n'
        conn = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        conn.sendall(("POST /v1/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                      "Content-Type: multipart/form-data; boundary=bnd\r\n"
                      "Content-Length: 900000\r\n\r\n" % self.server.admin_token).encode())
        conn.sendall(head + b"z" * 300000)
        # The upload is in progress: its temporary file exists.
        deadline = time.monotonic() + 10
        while not self.upload_files() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertTrue(self.upload_files())
        conn.close()
        deadline = time.monotonic() + 10
        while self.upload_files() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.upload_files(), [])
        status, _, body = self.req("GET", "/v1/sessions/%s/archive" % sid)
        self.assertEqual((status, body), (200, b"original"))

    # -- list, get, download, delete

    def test_list_filters(self):
        self.push(meta("l1", agent="codex", host="hostA", title="Fix the Parser", project="/w/a"), b"1")
        time.sleep(0.01)
        self.push(meta("l2", agent="codex", host="hostB", title="other", project="/w/b"), b"2")
        def keys(q):
            status, _, body = self.req("GET", "/v1/sessions" + q)
            self.assertEqual(status, 200)
            return [s["key"] for s in json.loads(body)]
        self.assertEqual(keys("?agent=codex"), ["l2", "l1"])
        self.assertEqual(keys("?agent=Codex"), [])
        self.assertEqual(keys("?agent=codex&host=hostA"), ["l1"])
        self.assertEqual(keys("?project=/w/b&agent=codex"), ["l2"])
        self.assertEqual(keys("?agent=codex&q=PARSER"), ["l1"])
        self.assertEqual(keys("?q=s-l2"), ["l2"])
        status, _, body = self.req("GET", "/v1/sessions?q=nothing-matches-this")
        self.assertEqual(body, b"[]\n")

    def test_get_download_delete_by_id_and_prefix(self):
        archive = secrets.token_bytes(4096)
        s = json.loads(self.push(meta("g1", agent="my agent\r\nX-Evil: 1"), archive)[2])["session"]
        sid = s["id"]
        for ref in (sid, sid[:6]):
            status, _, body = self.req("GET", "/v1/sessions/" + ref)
            self.assertEqual((status, json.loads(body)), (200, s))
        status, headers, body = self.req("GET", "/v1/sessions/%s/archive" % sid[:6])
        self.assertEqual((status, body), (200, archive))
        self.assertEqual(headers["Content-Type"], "application/gzip")
        self.assertEqual(headers["Content-Length"], "4096")
        # The agent name cannot add a header; the file name keeps the full id.
        self.assertEqual(headers["Content-Disposition"],
                         'attachment; filename="my_agent__X-Evil__1-%s.tar.gz"' % sid)
        self.assertNotIn("X-Evil", headers)
        last_mod = headers["Last-Modified"]
        status, headers, body = self.req("GET", "/v1/sessions/%s/archive" % sid,
                                         headers={"Range": "bytes=10-19"})
        self.assertEqual((status, body, headers["Content-Range"]),
                         (206, archive[10:20], "bytes 10-19/4096"))
        status, headers, body = self.req("GET", "/v1/sessions/%s/archive" % sid,
                                         headers={"Range": "bytes=5000-"})
        self.assertEqual((status, headers["Content-Range"]), (416, "bytes */4096"))
        status, _, body = self.req("GET", "/v1/sessions/%s/archive" % sid,
                                   headers={"If-Modified-Since": last_mod})
        self.assertEqual((status, body), (304, b""))
        status, _, _ = self.req("GET", "/v1/sessions/%s/archive" % sid,
                                headers={"If-Unmodified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"})
        self.assertEqual(status, 412)
        status, headers, body = self.req("HEAD", "/v1/sessions/%s/archive" % sid)
        self.assertEqual((status, body, headers["Content-Length"]), (200, b"", "4096"))

        status, _, body = self.req("DELETE", "/v1/sessions/" + sid[:7])
        self.assertEqual((status, body), (204, b""))
        for method, path in (("GET", sid), ("GET", sid + "/archive"), ("DELETE", sid)):
            self.assertEqual(self.err(self.req(method, "/v1/sessions/" + path)),
                             (404, "no such session"))
        self.assertFalse(os.path.exists(os.path.join(self.server.data_dir, "sessions",
                                                     sid + ".tar.gz")))

    def test_ambiguous_and_odd_ids(self):
        ids = set()
        for i in range(40):  # 40 random ids: some share a first hex digit
            ids.add(json.loads(self.push(meta("amb%d" % i), b"a%d" % i)[2])["session"]["id"])
        shared = next(c for c in "0123456789abcdef" if sum(i.startswith(c) for i in ids) > 1)
        self.assertEqual(self.err(self.req("GET", "/v1/sessions/" + shared)),
                         (400, 'ambiguous id prefix "%s"' % shared))
        for odd in ("zzzz", "%2e%2e", "..%2Fx", "%00", "ffffffffffffffffff"):
            status, _, _ = self.req("GET", "/v1/sessions/" + odd)
            self.assertIn(status, (404,), odd)

    # -- tokens

    def test_tokens(self):
        status, _, body = self.req("POST", "/v1/tokens", body={"name": "ci"})
        self.assertEqual(status, 201)
        created = json.loads(body)
        self.assertEqual(list(created), ["id", "name", "admin", "created_at", "token"])
        self.assertEqual((created["name"], created["admin"]), ("ci", False))
        user = created["token"]
        self.assertEqual(self.err(self.req("GET", "/v1/tokens", token=user)),
                         (403, "admin token required"))
        self.assertEqual(self.err(self.req("POST", "/v1/tokens", token=user, body={"name": "x"})),
                         (403, "admin token required"))
        status, _, body = self.req("GET", "/v1/whoami", token=user)
        self.assertEqual(json.loads(body), {"name": "ci", "admin": False})
        listed = json.loads(self.req("GET", "/v1/tokens")[2])
        self.assertIn({k: created[k] for k in ("id", "name", "admin", "created_at")}, listed)
        for body, want in ((b"{", "bad request body: "), (b"", "bad request body: "),
                           (b'{"name": 5}', "bad request body: "),
                           (b'{"admin": true}', "name is required"),
                           (b'{"name": ""}', "name is required")):
            status, msg = self.err(self.req("POST", "/v1/tokens", body=body))
            self.assertEqual(status, 400)
            self.assertTrue(msg.startswith(want), msg)
        # An admin token created through the API can manage tokens.
        adm = json.loads(self.req("POST", "/v1/tokens", body={"name": "ops", "admin": True})[2])
        self.assertEqual(self.req("GET", "/v1/tokens", token=adm["token"])[0], 200)
        # Revoking one's own token is refused and the token stays valid.
        self.assertEqual(self.err(self.req("DELETE", "/v1/tokens/" + adm["id"], token=adm["token"])),
                         (400, "refusing to revoke the token used for this request"))
        self.assertEqual(self.req("GET", "/v1/whoami", token=adm["token"])[0], 200)
        self.assertEqual(self.req("DELETE", "/v1/tokens/" + created["id"])[:3:2], (204, b""))
        self.assertEqual(self.err(self.req("GET", "/v1/whoami", token=user)), (401, "invalid token"))
        self.assertEqual(self.err(self.req("DELETE", "/v1/tokens/" + created["id"])),
                         (404, "no such token"))
        with open(os.path.join(self.server.data_dir, "tokens.json")) as f:
            stored = f.read()
        self.assertNotIn(adm["token"], stored)
        self.assertNotIn(self.server.admin_token, stored)

    # -- the request log

    def test_request_log_lines(self):
        self.req("GET", "/v1/sessions?agent=secret-query", token="tok_in_header")
        self.req("GET", "/no%0Aline", token="")
        deadline = time.monotonic() + 5
        while "/no%0Aline" not in self.server.log() and time.monotonic() < deadline:
            time.sleep(0.02)
        log = self.server.log()
        self.assertRegex(log, r"(?m)^127\.0\.0\.1:\d+ GET /v1/sessions$")
        self.assertRegex(log, r"(?m)^127\.0\.0\.1:\d+ GET /no%0Aline$")
        for secret in ("secret-query", "tok_in_header", self.server.admin_token):
            self.assertNotIn(secret, log)


if __name__ == "__main__":
    unittest.main()
