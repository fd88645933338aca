"""kavel serve under slow, stalled and hostile clients, as a table of cases. While hundreds of
such clients are connected, the server's memory and thread count stay bounded, a normal
client still gets a session and pushes one, and every stalled connection is closed within
its deadline. The deadlines are shortened through the KAVEL_HTTP_* variables so that the
cases take seconds, not minutes."""

import json
import os
import secrets
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kavel_e2e import (  # noqa: E402
    SANITIZE, Server, open_sockets, proc_status, push_raw, raise_fd_limit, tar_gz)

HEADER_TIMEOUT = 2
BODY_TIMEOUT = 3
WRITE_TIMEOUT = 3
# Beyond a deadline a connection may take this long to go: the answer is written and the
# server reads what the client still sends for two seconds before it closes.
SLACK = 6
# AddressSanitizer's shadow memory, red zones and quarantine add to every allocation.
MAX_RSS_MIB = 400 if SANITIZE == "address" else 200
MAX_THREADS = 64
DOWNLOAD_MIB = 32


def meta(key):
    return {"key": key, "agent": "claude", "session_id": "s-" + key, "host": "h",
            "base": "home", "files": 1}


def connect(server):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    return s


def send_forever(sock, first, filler):
    """Sends first, then filler again and again until the server stops taking it."""
    try:
        sock.settimeout(2)
        sock.sendall(first)
        while True:
            sock.sendall(filler)
    except OSError:
        pass


def multipart_head(boundary, key):
    return (("--%s\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n" % boundary)
            + json.dumps(meta(key))
            + ("\r\n--%s\r\nContent-Disposition: form-data; name=\"archive\"; "
               "filename=\"s.tar.gz\"\r\n\r\n" % boundary)).encode()


class HostileClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={
            "KAVEL_HTTP_HEADER_TIMEOUT": "%ds" % HEADER_TIMEOUT,
            "KAVEL_HTTP_IDLE_TIMEOUT": "%ds" % HEADER_TIMEOUT,
            "KAVEL_HTTP_BODY_TIMEOUT": "%ds" % BODY_TIMEOUT,
            "KAVEL_HTTP_WRITE_TIMEOUT": "%ds" % WRITE_TIMEOUT,
        })
        cls.pid = cls.server.proc.pid
        cls.token = cls.server.admin_token
        status, _, body = push_raw(cls.server, meta("normal"), tar_gz([("a.jsonl", "{}\n")]))
        assert status == 201, body
        cls.sid = json.loads(body)["session"]["id"]
        # A large archive for the clients that never read their download.
        big = secrets.token_bytes(DOWNLOAD_MIB << 20)
        status, _, body = push_raw(cls.server, meta("big"), big)
        assert status == 201, body
        cls.big_id = json.loads(body)["session"]["id"]
        cls.fd_room = raise_fd_limit(2200)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def normal_client_is_served(self):
        status, _, body = self.server.request("GET", "/v1/sessions/" + self.sid, timeout=10)
        self.assertEqual(status, 200, body)
        status, _, body = push_raw(self.server, meta("normal-%s" % secrets.token_hex(4)),
                                   tar_gz([("b.jsonl", "{}\n")]))
        self.assertIn(status, (200, 201), body)

    # Each case opens its clients and returns them with the deadline that must close them.
    def stalled_header(self):
        socks = [connect(self.server) for _ in range(300)]
        for s in socks:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
        return socks, HEADER_TIMEOUT

    def stalled_body_without_token(self):
        socks = [connect(self.server) for _ in range(200)]
        for s in socks:
            s.sendall(b"POST /v1/sessions HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n"
                      b"Content-Type: multipart/form-data; boundary=b\r\n\r\n" + b"x" * 1024)
        return socks, 0

    def stalled_uploads(self):
        socks = []
        for i in range(200):
            s = connect(self.server)
            head = multipart_head("b", "stalled-%d" % i)
            s.sendall(("POST /v1/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                       "Content-Type: multipart/form-data; boundary=b\r\n"
                       "Content-Length: 10485760\r\n\r\n" % self.token).encode()
                      + head + b"y" * 4096)
            socks.append(s)
        return socks, BODY_TIMEOUT

    def stalled_uploads_past_read_ahead(self):
        # These reach a worker thread before they stall; fewer than the workers there are.
        socks = []
        for i in range(12):
            s = connect(self.server)
            s.sendall(("POST /v1/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                       "Content-Type: multipart/form-data; boundary=b\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n" % self.token).encode())
            payload = multipart_head("b", "deep-%d" % i) + b"z" * (256 << 10)
            s.sendall(b"%x\r\n" % len(payload) + payload + b"\r\n")
            socks.append(s)
        return socks, BODY_TIMEOUT

    def stalled_download_readers(self):
        socks = []
        for _ in range(20):
            s = connect(self.server)
            s.sendall(("GET /v1/sessions/%s/archive HTTP/1.1\r\nHost: x\r\n"
                       "Authorization: Bearer %s\r\n\r\n" % (self.big_id, self.token)).encode())
            socks.append(s)
        return socks, WRITE_TIMEOUT

    def huge_chunk_size_line(self):
        socks, threads = [], []
        targets = [("POST /v1/sessions", True), ("POST /v1/sessions", True),
                   ("POST /v1/sessions", True), ("GET /healthz", False)]
        for line, auth in targets:
            s = connect(self.server)
            head = "%s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" % line
            if auth:
                head += ("Authorization: Bearer %s\r\nContent-Type: multipart/form-data; "
                         "boundary=b\r\n" % self.token)
            t = threading.Thread(target=send_forever,
                                 args=(s, (head + "\r\n1;ext=").encode(), b"a" * 65536),
                                 daemon=True)
            t.start()
            socks.append(s)
            threads.append(t)
        return socks, 0

    def huge_stated_length_without_body(self):
        socks = []
        for i in range(100):
            s = connect(self.server)
            if i % 2:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n")
            else:
                s.sendall(("POST /v1/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                           "Content-Type: multipart/form-data; boundary=b\r\n"
                           "Content-Length: 209715200\r\n\r\n" % self.token).encode())
            socks.append(s)
        return socks, BODY_TIMEOUT

    def body_on_healthz(self):
        socks = []
        for _ in range(50):
            s = connect(self.server)
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello")
            socks.append(s)
        for s in socks:
            self.assertIn(b" 413 ", s.recv(4096))
        return socks, 0

    def connections_opened_and_held(self):
        n = min(2000, self.fd_room)
        return [connect(self.server) for _ in range(n)], HEADER_TIMEOUT

    def test_hostile_clients(self):
        cases = [
            self.stalled_header,
            self.stalled_body_without_token,
            self.stalled_uploads,
            self.stalled_uploads_past_read_ahead,
            self.stalled_download_readers,
            self.huge_chunk_size_line,
            self.huge_stated_length_without_body,
            self.body_on_healthz,
            self.connections_opened_and_held,
        ]
        for case in cases:
            with self.subTest(case.__name__):
                baseline = open_sockets(self.pid)
                opened = time.monotonic()
                socks, deadline = case()
                # Measured once the server has taken the connections from its backlog.
                time.sleep(0.5)
                try:
                    # While they are connected: bounded memory and threads, and a normal
                    # client is served.
                    rss, threads = proc_status(self.pid)
                    self.normal_client_is_served()
                    rss2, threads2 = proc_status(self.pid)
                    self.assertLess(max(rss, rss2), MAX_RSS_MIB, "RSS in MiB")
                    self.assertLess(max(threads, threads2), MAX_THREADS, "threads")

                    # Then the server lets go of every one of them within its deadline.
                    limit = opened + deadline + SLACK
                    while open_sockets(self.pid) > baseline + 2 and time.monotonic() < limit:
                        time.sleep(0.1)
                    left = open_sockets(self.pid) - baseline
                    self.assertLessEqual(left, 2, "connections still open %.1f s after the "
                                         "%d s deadline" % (time.monotonic() - opened, deadline))
                finally:
                    for s in socks:
                        s.close()


if __name__ == "__main__":
    unittest.main()
