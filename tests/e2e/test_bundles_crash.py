"""kavel serve killed with SIGKILL again and again while bundles are pushed: after each
restart every acknowledged version is readable with the files it was acknowledged with,
HEAD names a version that exists, and no temporary file is left in the blob area."""

import hashlib
import json
import os
import random
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kavel_e2e import Server  # noqa: E402

PUSHERS = 4
KILLS = 6


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Pusher(threading.Thread):
    """Pushes new versions of one unit until told to stop, each with a fresh blob; records
    the versions the server acknowledged with 201."""

    def __init__(self, server, unit, acked):
        super().__init__(daemon=True)
        self.server, self.unit, self.acked = server, unit, acked
        self.stop = threading.Event()
        self.parent = 0

    def run(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            data = ("%s %d %s" % (self.unit, n, os.urandom(8).hex())).encode() * 50
            try:
                status, _, _ = self.server.request("PUT", "/v1/blobs/" + sha(data), data,
                                                   timeout=5)
                if status != 200:
                    continue
                body = {"parent": self.parent, "files": [
                    {"path": "SKILL.md", "sha256": sha(data), "size": len(data), "mode": 420}]}
                status, _, reply = self.server.request(
                    "PUT", "/v1/bundles/user/claude/" + self.unit, body, timeout=5)
                if status == 201:
                    version = json.loads(reply)["version"]
                    self.acked.append((self.unit, version, sha(data)))
                    self.parent = version
                elif status == 409:
                    status, _, reply = self.server.request(
                        "GET", "/v1/bundles/user/claude/" + self.unit, timeout=5)
                    self.parent = json.loads(reply)["version"] if status == 200 else 0
            except (OSError, ValueError):
                time.sleep(0.01)  # the server is down; the test restarts it


class KillLoopTest(unittest.TestCase):
    def test_acknowledged_versions_survive_sigkill(self):
        rng = random.Random(7)
        acked = []
        with Server() as server:
            for round_ in range(KILLS):
                pushers = [Pusher(server, "unit%d" % i, acked) for i in range(PUSHERS)]
                for p in pushers:
                    p.parent = self.head(server, p.unit)
                    p.start()
                time.sleep(rng.uniform(0.3, 0.9))
                server.stop()  # SIGKILL
                for p in pushers:
                    p.stop.set()
                for p in pushers:
                    p.join(10)
                server.start()
                self.check(server, acked, round_)
        self.assertGreater(len(acked), KILLS, "too few pushes got through to test anything")

    def head(self, server, unit):
        status, _, reply = server.request("GET", "/v1/bundles/user/claude/" + unit)
        return json.loads(reply)["version"] if status == 200 else 0

    def check(self, server, acked, round_):
        newest = {}
        for unit, version, digest in list(acked):
            newest[unit] = max(newest.get(unit, 0), version)
            status, _, reply = server.request(
                "GET", "/v1/bundles/user/claude/%s?version=%d" % (unit, version))
            self.assertEqual(status, 200, "round %d: %s v%d lost" % (round_, unit, version))
            self.assertEqual(json.loads(reply)["files"][0]["sha256"], digest)
            status, _, blob = server.request("GET", "/v1/blobs/" + digest)
            self.assertEqual((status, sha(blob)), (200, digest))
        for unit, top in newest.items():
            unit_dir = os.path.join(server.data_dir, "bundles/user/claude", unit)
            with open(os.path.join(unit_dir, "HEAD")) as f:
                head = int(f.read())
            self.assertGreaterEqual(head, top)
            self.assertTrue(os.path.exists(os.path.join(unit_dir, "v%d.json" % head)))
            self.assertEqual(self.head(server, unit), head)
            self.assertEqual([n for n in os.listdir(unit_dir) if n.endswith(".tmp")], [])
        for root, _, files in os.walk(os.path.join(server.data_dir, "blobs")):
            self.assertEqual([f for f in files if f.startswith(".blob-")], [], root)


if __name__ == "__main__":
    unittest.main()
