"""kavel serve under load: wrk fetches one session record as fast as it can while a thousand idle
keep-alive connections and two hundred clients that send their header one byte a second are
connected. wrk sees no error and its rate stays within a fifth of the rate without them, and
the slow clients are closed by the header deadline (shortened through KAVEL_HTTP_*), after
which they come back, as such clients do.

The runs alternate and their median rates are compared, so that what the other processes on
the machine do at the time weighs on both sides alike."""

import os
import re
import select
import shutil
import socket
from statistics import median
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kavel_e2e import (  # noqa: E402
    SANITIZE, Server, push_raw, raise_fd_limit, tar_gz)

IDLE = 1000
SLOW = 200
HEADER_TIMEOUT = 3
# A slow client may go up to this long after its header deadline: the server reads what the
# client still sends for a moment before it closes.
SLACK = 4
# Rounds of one run without and one with the extra connections: at least MIN_ROUNDS, more
# while the median rates still differ by more than allowed (the machine's other work makes
# single runs vary by half, so one lucky run must not set the bar), at most MAX_ROUNDS.
MIN_ROUNDS = 3
MAX_ROUNDS = 6
WRK_SECONDS = 3
# The loaded rate must reach this share of the rate without the extra connections. Under
# AddressSanitizer every connection the server holds costs it several times more, and the
# rates swing further from run to run; the goal itself is the release build's.
MIN_SHARE = 0.7 if SANITIZE == "address" else 0.8


def wrk(url, token):
    """Runs wrk -c64 against url; returns (requests per second, error lines)."""
    out = subprocess.run(
        ["wrk", "-t2", "-c64", "-d%ds" % WRK_SECONDS, "--timeout", "5s",
         "-H", "Authorization: Bearer " + token, url],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=WRK_SECONDS + 60,
    ).stdout.decode()
    m = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    if not m:
        raise AssertionError("no rate in wrk's output:\n" + out)
    errors = [line.strip() for line in out.splitlines()
              if "Socket errors" in line or "Non-2xx" in line]
    return float(m.group(1)), errors


def idle_connections(server, n):
    """n keep-alive connections that each had one answer and now wait."""
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        socks.append(s)
    for s in socks:
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                raise AssertionError("an idle connection was closed before its answer")
            got += chunk
        if not got.startswith(b"HTTP/1.1 200"):
            raise AssertionError("healthz answered %r" % got[:40])
    return socks


def closed_by_server(s):
    """Whether the server has closed the connection (without reading what it may have sent).
    Never waits: the socket is made non-blocking first (a socket with a time-out would wait
    that long for data that an idle connection never gets)."""
    s.setblocking(False)
    try:
        return s.recv(1, socket.MSG_PEEK) == b""
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        return True


class SlowHeaders(threading.Thread):
    """Keeps n connections that send a header one byte a second and never finish it; each one
    the server closes is noted with how long it lived, and replaced."""

    HEADER = b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 4096

    def __init__(self, server, n):
        super().__init__(daemon=True)
        self.server, self.n = server, n
        self.stop = threading.Event()
        self.lifetimes = []
        self.failures = []
        self.socks = {}  # descriptor -> [socket, opened at, bytes sent]

    def open_one(self):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        s.setblocking(False)
        self.socks[s.fileno()] = [s, time.monotonic(), 0]
        self.poll.register(s, select.POLLIN)

    def run(self):
        # poll, not select: the descriptors of this process go past select's 1024.
        self.poll = select.poll()
        try:
            for _ in range(self.n):
                self.open_one()
            while not self.stop.is_set():
                for fd, _ in self.poll.poll(0):
                    s, opened, _ = self.socks[fd]
                    if self._closed(s):
                        self.lifetimes.append(time.monotonic() - opened)
                        self.poll.unregister(fd)
                        del self.socks[fd]
                        s.close()
                        self.open_one()
                for state in self.socks.values():
                    try:
                        state[0].send(self.HEADER[state[2] % len(self.HEADER):][:1])
                        state[2] += 1
                    except OSError:
                        pass  # full, or closed by the server: seen by poll on the next turn
                self.stop.wait(1)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failures.append(repr(e))

    @staticmethod
    def _closed(s):
        """Reads what the server sent; true once it has closed the connection."""
        try:
            while True:
                if not s.recv(65536):
                    return True
        except (BlockingIOError, InterruptedError):
            return False
        except OSError:
            return True

    def close(self):
        self.stop.set()
        self.join(30)
        for s, _, _ in self.socks.values():
            s.close()


@unittest.skipUnless(shutil.which("wrk"), "wrk is not installed (scripts/install-deps adds it)")
class LoadWithIdleAndSlowClients(unittest.TestCase):
    def test_rate_holds_and_slow_clients_are_closed(self):
        self.assertGreaterEqual(raise_fd_limit(IDLE + SLOW + 200), IDLE + SLOW + 100,
                                "too few file descriptors for the test")
        server = Server(
            extra_args=["--max-connections", str(IDLE + SLOW + 500)],
            env={"KAVEL_HTTP_HEADER_TIMEOUT": "%ds" % HEADER_TIMEOUT,
                 # The idle connections stay for the whole test.
                 "KAVEL_HTTP_IDLE_TIMEOUT": "600s"})
        self.addCleanup(server.close)
        status, _, body = push_raw(server, {"key": "load", "agent": "claude", "session_id": "s",
                                            "host": "h", "base": "home", "files": 1},
                                   tar_gz([("a.jsonl", "{}\n")]))
        self.assertEqual(status, 201, body)
        sid = re.search(rb'"id":"([^"]+)"', body).group(1).decode()
        url = "%s/v1/sessions/%s" % (server.url, sid)
        wrk(url, server.admin_token)  # warm-up

        plain, loaded, lifetimes = [], [], []
        for round_ in range(MAX_ROUNDS):
            if round_ >= MIN_ROUNDS and median(loaded) >= MIN_SHARE * median(plain):
                break
            rate, errors = wrk(url, server.admin_token)
            self.assertEqual(errors, [], "wrk without extra connections")
            plain.append(rate)

            idle = idle_connections(server, IDLE)
            slow = SlowHeaders(server, SLOW)
            slow.start()
            try:
                time.sleep(1)
                rate, errors = wrk(url, server.admin_token)
                self.assertEqual(errors, [], "wrk beside idle and slow connections")
                loaded.append(rate)
                # The idle ones, each answered once (so accepted), were kept all along. Seen
                # from the client: a count of the server's sockets also holds wrk's connections
                # of the run before until the server has noticed that they went away.
                self.assertEqual(sum(closed_by_server(s) for s in idle), 0,
                                 "idle keep-alive connections closed by the server")
                # Every slow client opened so far has had its header deadline go by.
                time.sleep(HEADER_TIMEOUT + SLACK - WRK_SECONDS)
            finally:
                slow.close()
                for s in idle:
                    s.close()
            self.assertEqual(slow.failures, [])
            lifetimes += slow.lifetimes

        share = median(loaded) / median(plain)
        print("requests/s without the extra connections %s, with them %s (%.0f%%); slow "
              "clients closed after %.1f-%.1f s" % (plain, loaded, 100 * share, min(lifetimes),
                                                   max(lifetimes)), file=sys.stderr)
        self.assertGreaterEqual(share, MIN_SHARE, "requests/s without %s, with %s" %
                                (plain, loaded))
        self.assertGreaterEqual(len(lifetimes), MIN_ROUNDS * SLOW, "slow clients closed")
        self.assertGreaterEqual(min(lifetimes), HEADER_TIMEOUT - 1)
        self.assertLessEqual(max(lifetimes), HEADER_TIMEOUT + SLACK)


if __name__ == "__main__":
    unittest.main()
