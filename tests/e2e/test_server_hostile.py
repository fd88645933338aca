"""kavel serve under slow, stalled and hostile clients, as a table of cases. While hundreds of
such clients are connected, the server's memory and thread count stay bounded, a normal
client still gets a session and pushes one, and every stalled connection is closed within
its deadline. The deadlines are shortened through the KAVEL_HTTP_* variables so that the
cases take seconds, not minutes.

Uploads from token holders that stall take no thread: while hundreds of them wait, ordinary
pushes and reads made every 100 ms are each answered within a second, the server's thread
count does not grow, and each stalled upload is closed within its body deadline (counted from
its own stall) plus a few seconds."""

import json
import os
import resource
import secrets
import select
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
# Stalled uploads from token holders, each a header and 64 KiB of its archive.
STALLED_UPLOADS = 500
STALLED_PREFIX = 64 << 10
# Ordinary requests made meanwhile, and how long each may take.
ORDINARY_EVERY = 0.1
# The instrumented server under AddressSanitizer pays several times more per request, so
# its ordinary requests get twice the time; the release build keeps 1 s.
ORDINARY_WITHIN = 2.0 if SANITIZE == "address" else 1.0
# A stalled upload is closed within its deadline plus this much.
STALL_SLACK = 3
# Threads the server may add while the uploads wait: none for them, a worker or two for the
# ordinary pushes.
THREAD_ROOM = 3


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


def server_fd_room(want):
    """Lets the server, which inherits this process's limits and raises its soft limit to the
    hard one, hold `want` more descriptors where the hard limit allows; returns how many
    stalled uploads it can take (a socket and a file each, plus what the other clients use)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        return max(0, (hard - 512) // 2)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return STALLED_UPLOADS


class Ordinary(threading.Thread):
    """Pushes and reads a session every ORDINARY_EVERY seconds until stopped, recording how
    long each answer took and any that failed."""

    def __init__(self, server, sid):
        super().__init__(daemon=True)
        self.server, self.sid = server, sid
        self.stopping = threading.Event()
        self.times, self.failures = [], []

    def run(self):
        i = 0
        while not self.stopping.is_set():
            i += 1
            started = time.monotonic()
            try:
                if i % 2:
                    status, _, body = push_raw(self.server, meta("ordinary-%d" % (i % 8)),
                                               tar_gz([("o.jsonl", "{}\n" * i)]))
                else:
                    status, _, body = self.server.request(
                        "GET", "/v1/sessions/" + self.sid, timeout=10)
                if status not in (200, 201):
                    self.failures.append("status %d: %r" % (status, body[:200]))
            except OSError as e:
                self.failures.append(repr(e))
            self.times.append(time.monotonic() - started)
            self.stopping.wait(ORDINARY_EVERY)


class CloseWatch(threading.Thread):
    """Notes when the server closes each socket (it answers nothing a stalled client waits
    for, or an error before closing)."""

    def __init__(self, socks):
        super().__init__(daemon=True)
        self.closed_at = {}
        self.socks = {s.fileno(): s for s in socks}
        self.stopping = threading.Event()

    def run(self):
        poller = select.poll()
        for fd in self.socks:
            poller.register(fd, select.POLLIN | select.POLLHUP | select.POLLERR)
        while len(self.closed_at) < len(self.socks) and not self.stopping.is_set():
            for fd, _ in poller.poll(100):
                try:
                    data = self.socks[fd].recv(65536)
                except OSError:
                    data = b""
                if not data:
                    self.closed_at[fd] = time.monotonic()
                    poller.unregister(fd)


class HostileClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upload_room = server_fd_room(2 * STALLED_UPLOADS + 2600)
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

    def stalled_uploads_of_token_holders(self):
        n = min(STALLED_UPLOADS, self.upload_room, self.fd_room)
        ordinary = Ordinary(self.server, self.sid)
        ordinary.start()
        time.sleep(5 * ORDINARY_EVERY)
        _, threads_before = proc_status(self.pid)
        socks, stalled_at = [], []
        for i in range(n):
            s = connect(self.server)
            head = multipart_head("b", "held-%d" % i)
            s.sendall(("POST /v1/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                       "Content-Type: multipart/form-data; boundary=b\r\n"
                       "Content-Length: 1048576\r\n\r\n" % self.token).encode()
                      + head + b"u" * (STALLED_PREFIX - len(head)))
            socks.append(s)
            stalled_at.append(time.monotonic())
        watch = CloseWatch(socks)
        watch.start()
        most_threads = most_rss = 0
        while (len(watch.closed_at) < len(socks)
               and time.monotonic() < stalled_at[-1] + BODY_TIMEOUT):
            rss, threads = proc_status(self.pid)
            most_threads, most_rss = max(most_threads, threads), max(most_rss, rss)
            time.sleep(0.2)

        def after():
            watch.join(BODY_TIMEOUT + STALL_SLACK + 5)
            watch.stopping.set()
            ordinary.stopping.set()
            ordinary.join(10)
            self.assertEqual(ordinary.failures, [])
            self.assertGreater(len(ordinary.times), 10)
            self.assertLess(max(ordinary.times), ORDINARY_WITHIN, "slowest ordinary request")
            self.assertLess(most_rss, MAX_RSS_MIB, "RSS in MiB while the uploads stall")
            self.assertLessEqual(most_threads, threads_before + THREAD_ROOM,
                                 "threads while %d uploads stall" % len(socks))
            late = [i for i, s in enumerate(socks)
                    if watch.closed_at.get(s.fileno(), float("inf"))
                    > stalled_at[i] + BODY_TIMEOUT + STALL_SLACK]
            self.assertEqual(late, [], "stalled uploads not closed within the deadline + %d s"
                             % STALL_SLACK)
        return socks, BODY_TIMEOUT, after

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
            self.stalled_uploads_of_token_holders,
        ]
        for case in cases:
            with self.subTest(case.__name__):
                baseline = open_sockets(self.pid)
                opened = time.monotonic()
                socks, deadline, *after = case()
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
                    for check in after:
                        check()
                finally:
                    for s in socks:
                        s.close()


if __name__ == "__main__":
    unittest.main()
