"""The program as another local user, a missing display and exit signals would meet it: its
temporary folder, its start-up failures, what its children inherit and how it ends."""
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

from vzharness import BIN, Program, wait_for

NOBODY = 65534
SIGTERM_BIT = 1 << (signal.SIGTERM - 1)


def log_text(p):
    path = os.path.join(p.home, "state", "app.vozelle", "logs", "vozelle.log")
    with open(path, errors="replace") as f:
        return f.read()


def processes_of(home, but=None):
    """Every process whose environment names this run's home folder (the program's own children,
    and helpers such as a D-Bus daemon that left the process tree)."""
    marker = ("HOME=" + home).encode() + b"\0"
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if pid == str(but):
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read()
        except OSError:
            continue
        if marker in env:
            found.append((int(pid), env))
    return found


def blocked_mask(status_path):
    with open(status_path) as f:
        return int(re.search(r"^SigBlk:\s+([0-9a-f]+)$", f.read(), re.M).group(1), 16)


def blocks_exit_signal(mask):
    """SIGTERM blocked as an inherited exit-signal block would leave it. Worker threads of some
    libraries (the software renderer's) block every signal for themselves and start no process;
    they are told apart by blocking nearly everything."""
    return bool(mask & SIGTERM_BIT) and bin(mask).count("1") < 20


class NoDisplay(unittest.TestCase):
    def test_ends_with_the_build_failure_and_the_framework_text(self):
        p = Program(env={"QT_QPA_PLATFORM": "xcb"})
        self.addCleanup(p.cleanup)
        p.env.pop("DISPLAY", None)
        done = subprocess.run([os.path.join(BIN, "vozelle")], env=p.env, cwd=p.home,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("building the application failed: could not connect to display", done.stderr)
        self.assertIn("no Qt platform plugin could be initialized", done.stderr)
        log = log_text(p)
        self.assertIn("[ERROR] building the application failed: could not connect to display", log)


class PrivateFolder(unittest.TestCase):
    def planted(self):
        """A shared runtime folder where another user made our folder first, writable by all."""
        shared = tempfile.mkdtemp(prefix="vz-shared-run-")
        self.addCleanup(subprocess.run, ["rm", "-rf", shared])
        os.chmod(shared, 0o1777)
        theirs = os.path.join(shared, "vozelle")
        os.mkdir(theirs)
        os.chmod(theirs, 0o777)
        os.chown(theirs, NOBODY, NOBODY)
        return shared, theirs

    def test_a_planted_runtime_folder_is_passed_over_for_a_private_one(self):
        if os.geteuid() != 0:
            self.skipTest("planting another user's folder needs root")
        shared, theirs = self.planted()
        p = Program(settings={"onboarded": True}, env={"XDG_RUNTIME_DIR": shared}).start()
        self.addCleanup(p.cleanup)
        p.wait_output(r"event loop ready")
        self.assertIn("refusing the temporary folder " + theirs, p.output())
        ours = os.path.join(p.home, "cache", "vozelle", "tmp")
        self.assertEqual(os.stat(ours).st_mode & 0o777, 0o700)
        self.assertIn("app.vozelle.instance.sock", os.listdir(ours))
        self.assertEqual(os.listdir(theirs), [])

        # The guard works: a second launch hands over and ends.
        again = p.launch_again()
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertTrue(p.alive())
        self.assertLessEqual(set(os.listdir(p.home)), {"cache", "data", "state", "stdout.log", ".dbus"},
                             "nothing is written relative to the working folder (the home folder)")

    def test_without_any_private_folder_start_up_ends(self):
        if os.geteuid() != 0:
            self.skipTest("planting another user's folder needs root")
        shared, _ = self.planted()
        p = Program(env={"XDG_RUNTIME_DIR": shared})
        self.addCleanup(p.cleanup)
        cache = os.path.join(p.home, "cache", "vozelle")
        os.makedirs(cache)
        os.symlink(tempfile.gettempdir(), os.path.join(cache, "tmp"))
        done = subprocess.run([os.path.join(BIN, "vozelle")], env=p.env, cwd=p.home,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("no private temporary folder could be made for this user", done.stderr)
        self.assertIn("[ERROR] no private temporary folder could be made for this user", log_text(p))


def folder_of_length(parent, length):
    """A folder below `parent` whose path is exactly `length` characters long."""
    path = os.path.join(parent, "r")
    path += "x" * (length - len(path))
    assert len(path) == length, (parent, length)
    return path


def launch_and_wait(p, timeout=30):
    """Launches p's program (again, when p runs) and waits for it to end; one still running after
    `timeout` is ended and reported with the exit code None."""
    again = subprocess.Popen([p.exe], env=p.env, cwd=p.home, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    try:
        out, _ = again.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        again.kill()
        again.communicate()
        return None, ""
    return again.returncode, out


class LongRuntimeFolder(unittest.TestCase):
    # A Unix-domain socket's whole path has 107 bytes. At 72 characters the recognition server's
    # socket no longer fits below the runtime folder, from 74 on the instance socket does not either.
    def test_sockets_that_do_not_fit_the_runtime_folder_move_to_the_cache_folder(self):
        for length in (72, 74, 90):
            with self.subTest(length=length):
                p = Program(settings={"onboarded": True})
                self.addCleanup(p.cleanup)
                p.env["XDG_RUNTIME_DIR"] = folder_of_length(p.home, length)
                os.makedirs(p.env["XDG_RUNTIME_DIR"], mode=0o700)
                p.start()
                p.wait_output(r"event loop ready")
                code, out = launch_and_wait(p)
                self.assertEqual(code, 0, "the second launch must hand over and end: " + out)
                self.assertTrue(p.alive())
                self.assertNotIn("no single-instance guard", p.output())
                ours = os.path.join(p.home, "cache", "vozelle", "tmp")
                self.assertIn("app.vozelle.instance.sock", os.listdir(ours))
                self.assertFalse(os.path.exists(os.path.join(p.env["XDG_RUNTIME_DIR"], "vozelle")))
                self.assertIn("too long for a socket", p.output())
                p.stop()

    def test_without_a_folder_short_enough_start_up_ends(self):
        p = Program()
        self.addCleanup(p.cleanup)
        p.env["XDG_RUNTIME_DIR"] = folder_of_length(p.home, 100)
        p.env["XDG_CACHE_HOME"] = folder_of_length(p.home, 90)
        os.makedirs(p.env["XDG_RUNTIME_DIR"], mode=0o700)
        code, out = launch_and_wait(p, timeout=60)
        self.assertEqual(code, 1, "the program must not run without its guard: " + out)
        self.assertIn("no private temporary folder could be made for this user", out)
        for folder in (p.env["XDG_RUNTIME_DIR"], p.env["XDG_CACHE_HOME"]):
            self.assertIn("passing over the temporary folder " + folder, out)
        self.assertIn("[ERROR] no private temporary folder could be made for this user", log_text(p))


class ChildrenAndSignals(unittest.TestCase):
    def test_children_inherit_neither_the_key_nor_a_blocked_exit_signal(self):
        canary = "sk-or-canary-%d" % os.getpid()
        p = Program(settings={"onboarded": True},
                    env={"OPENROUTER_API_KEY": canary, "OPENROUTER_MODEL": "vendor/canary"}).start()
        self.addCleanup(p.cleanup)
        p.wait_output(r"event loop ready")
        p.window("Vozelle")
        # The pages run in the web engine's helper processes, started once the windows load.
        others = wait_for(lambda: (lambda o: o if len(o) >= 2 else None)(processes_of(p.home, p.proc.pid)),
                          what="the web engine's helper processes")
        time.sleep(2)
        others = processes_of(p.home, p.proc.pid)
        for pid, env in others:
            self.assertNotIn(canary.encode(), env, "process %d" % pid)
            self.assertNotIn(b"vendor/canary", env, "process %d" % pid)
            try:
                self.assertFalse(blocked_mask("/proc/%d/status" % pid) & SIGTERM_BIT, "process %d" % pid)
            except FileNotFoundError:
                pass
        self.assertFalse(blocked_mask("/proc/%d/status" % p.proc.pid) & SIGTERM_BIT, "main thread")
        for task in os.listdir("/proc/%d/task" % p.proc.pid):
            try:
                mask = blocked_mask("/proc/%d/task/%s/status" % (p.proc.pid, task))
            except FileNotFoundError:
                continue
            self.assertFalse(blocks_exit_signal(mask), "thread %s: %x" % (task, mask))

        p.proc.send_signal(signal.SIGTERM)
        self.assertEqual(p.proc.wait(timeout=30), 0)
        self.assertIn("[exit] signal 15, quitting", p.output())
        # A helper that outlives the run (a D-Bus daemon started for it) still ends on SIGTERM.
        for pid, _ in processes_of(p.home, p.proc.pid):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            wait_for(lambda: not os.path.exists("/proc/%d/environ" % pid) or
                     " Z " in open("/proc/%d/stat" % pid).read(), timeout=10, what="helper %d ends" % pid)


if __name__ == "__main__":
    unittest.main()
