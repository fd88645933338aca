"""kavel serve on a full disk: the data directory is a small tmpfs, and a filler file takes the
rest of it before each write. A session push, a blob upload and a bundle publish then each
answer 500, leave no temporary file behind and change nothing that was stored before; once
space is freed the same request succeeds.

Mounting needs root and a kernel that allows it here; elsewhere the test is skipped."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kavel_e2e import Server, push_raw, tar_gz  # noqa: E402

FS_MIB = 16


def mount_tmpfs(path, mib):
    """Mounts a tmpfs of mib MiB at path; returns whether that worked."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        return False
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0700" % mib, "tmpfs",
                           path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return done.returncode == 0


def snapshot(top, skip):
    """Every file below top but skip, with its bytes."""
    out = {}
    for root, _, files in os.walk(top):
        for f in files:
            p = os.path.join(root, f)
            if p != skip:
                with open(p, "rb") as fh:
                    out[os.path.relpath(p, top)] = fh.read()
    return out


def sha(data):
    return hashlib.sha256(data).hexdigest()


def meta(key, title):
    return {"key": key, "agent": "claude", "session_id": "s-" + key, "host": "h",
            "base": "home", "files": 1, "title": title}


class DiskFull(unittest.TestCase):
    def setUp(self):
        self.mnt = tempfile.mkdtemp(prefix="kavel-diskfull-")
        self.addCleanup(os.rmdir, self.mnt)
        if not mount_tmpfs(self.mnt, FS_MIB):
            self.skipTest("cannot mount a size-limited tmpfs here")
        self.addCleanup(subprocess.run, ["umount", "-l", self.mnt], check=False)
        self.data = os.path.join(self.mnt, "data")
        self.filler = os.path.join(self.mnt, "filler")
        self.server = Server(data_dir=self.data)
        self.addCleanup(self.server.stop)

    def fill(self):
        """Takes every free byte of the filesystem."""
        with open(self.filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * (1 << 20))
                    f.flush()
            except OSError:
                pass
            # What is left is less than a buffer's worth: take it a page at a time.
            try:
                while True:
                    os.write(f.fileno(), b"\0" * 4096)
            except OSError:
                pass

    def free(self):
        os.unlink(self.filler)

    def refused_without_trace(self, request, what):
        """Runs request on the full disk: it must answer 500 and leave the files as they
        were, temporary ones included."""
        # The search index takes in what was stored before in the background; it must be
        # done before the files are compared.
        self.server.wait_indexed()
        before = snapshot(self.data, self.filler)
        self.fill()
        try:
            status, _, body = request()
            self.assertEqual(status, 500, "%s on a full disk: %r" % (what, body))
            self.assertEqual(snapshot(self.data, self.filler), before, what)
        finally:
            self.free()

    def test_session_push(self):
        status, _, body = push_raw(self.server, meta("k", "first"), tar_gz([("a", "old")]))
        self.assertEqual(status, 201, body)
        sid = json.loads(body)["session"]["id"]
        new_archive = os.urandom(256 << 10)

        self.refused_without_trace(
            lambda: push_raw(self.server, meta("k", "second"), new_archive), "push")
        status, _, body = self.server.request("GET", "/v1/sessions/" + sid)
        self.assertEqual((status, json.loads(body)["title"]), (200, "first"))

        status, _, body = push_raw(self.server, meta("k", "second"), new_archive)
        self.assertIn(status, (200, 201), body)
        sid = json.loads(body)["session"]["id"]
        status, _, body = self.server.request("GET", "/v1/sessions/%s/archive" % sid)
        self.assertEqual((status, body), (200, new_archive))

    def test_blob_upload(self):
        kept = b"kept blob"
        self.assertEqual(self.put_blob(kept)[0], 200)
        data = os.urandom(256 << 10)

        self.refused_without_trace(lambda: self.put_blob(data), "blob upload")
        self.assertEqual(self.server.request("GET", "/v1/blobs/" + sha(data))[0], 404)
        self.assertEqual(self.server.request("GET", "/v1/blobs/" + sha(kept))[2], kept)

        self.assertEqual(self.put_blob(data)[0], 200)
        self.assertEqual(self.server.request("GET", "/v1/blobs/" + sha(data))[2], data)

    def test_bundle_publish(self):
        unit = "/v1/bundles/user/claude/skills/deploy"
        first = self.bundle_body(b"first", parent=0)
        status, _, body = self.server.request("PUT", unit, first)
        self.assertEqual(status, 201, body)
        second = self.bundle_body(b"second", parent=1)

        self.refused_without_trace(lambda: self.server.request("PUT", unit, second),
                                   "bundle publish")
        status, _, body = self.server.request("GET", unit)
        self.assertEqual((status, json.loads(body)["version"]), (200, 1))

        status, _, body = self.server.request("PUT", unit, second)
        self.assertEqual((status, json.loads(body)["version"]), (201, 2), body)

    def put_blob(self, data):
        return self.server.request("PUT", "/v1/blobs/" + sha(data), data,
                                   headers={"Content-Type": "application/octet-stream"})

    def bundle_body(self, content, parent):
        status, _, body = self.put_blob(content)
        self.assertEqual(status, 200, body)
        # Enough files that the bundle's record needs more than the room a full disk leaves.
        files = [{"path": "skills/deploy/f%03d.md" % i, "sha256": sha(content),
                  "size": len(content), "mode": 420} for i in range(200)]
        return {"parent": parent, "host": "h1", "files": files}


if __name__ == "__main__":
    unittest.main()
