"""Background sync through the real binary: the detached child with its pid and log files,
and the systemd user unit through a stand-in systemctl that records its calls."""

import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kavel_e2e import KAVEL_BIN, KavelTestCase  # noqa: E402


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is dead for our purposes.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def wait_for(cond, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def write_systemctl(bindir, calls, show_rc=0, fail_verb="none"):
    """A systemctl stand-in: records "$*" per call, answers show-environment with show_rc,
    prints "active" for is-active and fails fail_verb with the output "boom"."""
    path = os.path.join(bindir, "systemctl")
    with open(path, "w") as f:
        f.write(
            "#!/bin/sh\n"
            "echo \"$*\" >> '%s'\n"
            "case \"$2\" in\n"
            "  show-environment) exit %d ;;\n"
            "  is-active) echo active; exit 0 ;;\n"
            "  %s) echo boom; exit 4 ;;\n"
            "esac\n"
            "exit 0\n" % (calls, show_rc, fail_verb)
        )
    os.chmod(path, 0o755)


class ServiceCase(KavelTestCase):
    def setUp(self):
        super().setUp()
        self.bindir = self.home.mkdir("bin")
        self.calls = os.path.join(self.home.path, "calls.log")
        self.state_dir = os.path.join(self.home.cache, "kavel")
        self.pid_file = os.path.join(self.state_dir, "daemon.pid")
        self.log_file = os.path.join(self.state_dir, "daemon.log")
        self.unit = os.path.join(self.home.config, "systemd", "user", "kavel.service")
        self.addCleanup(self.kill_daemon)

    def kill_daemon(self):
        try:
            with open(self.pid_file) as f:
                os.kill(int(f.read()), signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def kavel(self, *args, **env):
        # Only bindir is searched: the machine's own systemctl (and git) are not seen.
        # The daemon it may start talks to an address where nothing listens.
        env.setdefault("PATH", self.bindir)
        env.setdefault("KAVEL_SERVER", "http://127.0.0.1:9")
        env.setdefault("KAVEL_TOKEN", "t")
        return self.home.run(list(args), **env)

    def recorded(self):
        try:
            with open(self.calls) as f:
                return [l for l in f.read().splitlines() if l != "--user show-environment"]
        except FileNotFoundError:
            return []

    def log(self):
        with open(self.log_file, "rb") as f:
            return f.read()

    def pid(self):
        with open(self.pid_file) as f:
            return int(f.read())


class DetachedTest(ServiceCase):
    def test_start_status_restart_stop(self):
        out, _ = self.assertRunOK(self.kavel("start"))
        self.assertEqual(out, b"kavel background sync started\n")
        pid = self.pid()
        with open(self.pid_file) as f:
            self.assertEqual(f.read(), str(pid))
        self.assertEqual(stat.S_IMODE(os.stat(self.pid_file).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.log_file).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.state_dir).st_mode), 0o700)
        self.assertTrue(alive(pid))
        self.assertEqual(os.getsid(pid), pid, "the daemon leads its own session")
        self.assertTrue(wait_for(lambda: b"kavel daemon started" in self.log()),
                        self.log())

        out, _ = self.assertRunOK(self.kavel("status"))
        self.assertEqual(out, b"background process: running (pid %d)\n" % pid)

        # A second start finds the daemon running and starts no other.
        self.assertRunOK(self.kavel("start"))
        self.assertEqual(self.pid(), pid)

        out, _ = self.assertRunOK(self.kavel("restart"))
        self.assertEqual(out, b"kavel background sync restarted\n")
        new_pid = self.pid()
        self.assertNotEqual(new_pid, pid)
        self.assertTrue(wait_for(lambda: not alive(pid)))
        self.assertTrue(alive(new_pid))

        out, _ = self.assertRunOK(self.kavel("stop"))
        self.assertEqual(out, b"kavel background sync stopped\n")
        self.assertFalse(os.path.exists(self.pid_file))
        self.assertTrue(wait_for(lambda: not alive(new_pid)))
        # The daemon finished its pass and said so on SIGTERM.
        self.assertTrue(wait_for(lambda: self.log().rstrip().endswith(
            b"kavel daemon stopping")), self.log())
        out, _ = self.assertRunOK(self.kavel("status"))
        self.assertEqual(out, b"background process: not running\n")

    def test_unusable_pid_files_count_as_not_running(self):
        os.makedirs(self.state_dir, exist_ok=True)
        gone = os.fork()
        if gone == 0:
            os._exit(0)
        os.waitpid(gone, 0)
        for text in ["", "garbage", "0", "-1", str(gone), " %d\n" % os.getpid()]:
            with open(self.pid_file, "w") as f:
                f.write(text)
            out, _ = self.assertRunOK(self.kavel("status"))
            self.assertEqual(out, b"background process: not running\n", text)
        # stop still succeeds and clears the file; a start replaces it.
        out, _ = self.assertRunOK(self.kavel("stop"))
        self.assertEqual(out, b"kavel background sync stopped\n")
        self.assertFalse(os.path.exists(self.pid_file))

    def test_systemctl_without_user_manager_falls_back(self):
        write_systemctl(self.bindir, self.calls, show_rc=1)
        self.assertRunOK(self.kavel("start"))
        self.assertTrue(alive(self.pid()))
        self.assertFalse(os.path.exists(self.unit))
        self.assertEqual(self.recorded(), [])
        self.assertRunOK(self.kavel("stop"))


class SystemdTest(ServiceCase):
    def test_start_status_restart_stop(self):
        write_systemctl(self.bindir, self.calls)
        out, _ = self.assertRunOK(self.kavel("start"))
        self.assertEqual(out, b"kavel background sync started\n")
        exe = os.path.realpath(KAVEL_BIN)
        with open(self.unit) as f:
            self.assertEqual(
                f.read(),
                "[Unit]\nDescription=kavel session sync\nAfter=network-online.target\n\n"
                "[Service]\nExecStart=%s daemon\nRestart=always\nRestartSec=5\n\n"
                "[Install]\nWantedBy=default.target\n" % exe,
            )
        self.assertEqual(stat.S_IMODE(os.stat(self.unit).st_mode), 0o644)
        self.assertEqual(self.recorded(),
                         ["--user daemon-reload", "--user enable --now kavel.service"])

        out, _ = self.assertRunOK(self.kavel("status"))
        self.assertEqual(out, b"systemd (user): active\n")
        out, _ = self.assertRunOK(self.kavel("restart"))
        self.assertEqual(out, b"kavel background sync restarted\n")
        out, _ = self.assertRunOK(self.kavel("stop"))
        self.assertEqual(out, b"kavel background sync stopped\n")
        self.assertFalse(os.path.exists(self.unit))
        self.assertEqual(self.recorded()[2:], [
            "--user is-active kavel.service",
            "--user restart kavel.service",
            "--user disable --now kavel.service",
            "--user daemon-reload",
        ])
        self.assertFalse(os.path.exists(self.pid_file))

    def test_failures(self):
        write_systemctl(self.bindir, self.calls, fail_verb="enable")
        status, out, err = self.kavel("start")
        self.assertEqual(status, 1)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"error: systemctl --user enable --now kavel.service: exit status 4: boom\n")

        write_systemctl(self.bindir, self.calls, fail_verb="restart")
        status, _, err = self.kavel("restart")
        self.assertEqual(status, 1)
        self.assertIn(b"systemctl --user restart kavel.service: exit status 4: boom", err)

        # Stopping through systemd ignores failures and still removes the unit.
        write_systemctl(self.bindir, self.calls, fail_verb="disable")
        out, _ = self.assertRunOK(self.kavel("stop"))
        self.assertEqual(out, b"kavel background sync stopped\n")
        self.assertFalse(os.path.exists(self.unit))

    def test_without_unit_the_pid_file_way_answers(self):
        write_systemctl(self.bindir, self.calls)
        out, _ = self.assertRunOK(self.kavel("status"))
        self.assertEqual(out, b"background process: not running\n")
        out, _ = self.assertRunOK(self.kavel("stop"))
        self.assertEqual(out, b"kavel background sync stopped\n")
        self.assertEqual(self.recorded(), [])

    def test_executable_path_with_spaces_is_quoted(self):
        # systemd splits ExecStart at spaces and expands "%": the path is written in the
        # form that systemd reads back as the same path.
        d = os.path.join(self.home.path, "my tools", "50% off")
        os.makedirs(d)
        exe = os.path.join(d, "kavel")
        shutil.copy(KAVEL_BIN, exe)
        write_systemctl(self.bindir, self.calls)
        proc = subprocess.run([exe, "start"], env=self.home.env(PATH=self.bindir),
                              cwd=self.home.path, capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(self.unit) as f:
            unit = f.read().splitlines()
        self.assertIn('ExecStart="%s" daemon' % exe.replace("%", "%%"), unit)

if __name__ == "__main__":
    unittest.main()
