"""A client that stops reading halfway through a 256 MiB archive download. The server holds no
worker thread for it (a push still gets the only one there is), its memory grows by no more
than a small buffer (the rest waits in the kernel's socket buffers), and the connection is
dropped once the write deadline, shortened through KAVEL_HTTP_WRITE_TIMEOUT, has passed."""

import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kavel_e2e import Server, connection_open, proc_status, push_raw, tar_gz  # noqa: E402

ARCHIVE_MIB = 256
WRITE_TIMEOUT = 3
# After the deadline the server may take this long to go: the kernel's buffers must fill
# before the server's writes stop moving.
SLACK = 5
MAX_GROWTH_MIB = 32


def meta(key):
    return {"key": key, "agent": "claude", "session_id": "s-" + key, "host": "h",
            "base": "home", "files": 1}


class StalledDownload(unittest.TestCase):
    def test_reader_that_stops_halfway_is_dropped_and_holds_nothing(self):
        server = Server(extra_args=["--max-upload-mb", str(ARCHIVE_MIB + 16)],
                        env={"KAVEL_HTTP_WRITE_TIMEOUT": "%ds" % WRITE_TIMEOUT,
                             "KAVEL_HTTP_WORKERS": "1"})
        self.addCleanup(server.close)
        pid = server.proc.pid
        status, _, body = push_raw(server, meta("big"), bytes(range(256)) * (ARCHIVE_MIB << 12))
        self.assertEqual(status, 201, body)
        big = json.loads(body)["session"]["id"]
        rss_before, _ = proc_status(pid)

        s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        s.sendall(("GET /v1/sessions/%s/archive HTTP/1.1\r\nHost: x\r\n"
                   "Authorization: Bearer %s\r\n\r\n" % (big, server.admin_token)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(65536)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:200])
        received = len(head) - head.index(b"\r\n\r\n") - 4
        while received < (ARCHIVE_MIB << 20) // 2:
            chunk = s.recv(1 << 20)
            self.assertTrue(chunk, "the download ended early")
            received += len(chunk)
        stopped = time.monotonic()

        # While it is stalled: another push is served by the only worker, and memory stays.
        status, _, body = push_raw(server, meta("small"), tar_gz([("a.jsonl", "{}\n")]))
        self.assertEqual(status, 201, body)
        rss_during, _ = proc_status(pid)
        self.assertLess(rss_during - rss_before, MAX_GROWTH_MIB, "RSS growth in MiB")

        # Then the server lets go of it within the write deadline.
        client_port = s.getsockname()[1]
        self.assertTrue(connection_open(server.port, client_port))
        while (connection_open(server.port, client_port)
               and time.monotonic() < stopped + WRITE_TIMEOUT + SLACK):
            time.sleep(0.1)
        waited = time.monotonic() - stopped
        self.assertFalse(connection_open(server.port, client_port),
                         "still connected %.1f s after the client stopped" % waited)
        self.assertGreaterEqual(waited, WRITE_TIMEOUT - 1, "dropped before its deadline")
        # What the client still finds is the rest of its buffers, then the end: never the
        # whole archive.
        s.settimeout(10)
        try:
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                received += len(chunk)
        except ConnectionResetError:
            pass
        self.assertLess(received, ARCHIVE_MIB << 20)


if __name__ == "__main__":
    unittest.main()
