"""Runs each benchmark with a mark in its environment, which every process it starts inherits,
and looks for marked processes once it has ended: none may be left, whether the benchmark
finished or was killed in the middle."""
import os
import signal
import subprocess
import time
import unittest
import uuid

BENCHES = {
    "dictation": (os.environ["BENCH_DICTATION"], ["--seconds", "1", "--runs", "2"]),
    "recognition": (os.environ["BENCH_RECOGNITION"], ["--seconds", "1", "--runs", "2", "--vad-takes", "2",
                                                      "--vad-runs", "1"]),
    "downloads": (os.environ["BENCH_DOWNLOADS"], ["2", "4", "1"]),
}
LONG = {
    "dictation": ["--seconds", "1", "--runs", "100000"],
    "recognition": ["--seconds", "1", "--runs", "100000"],
    "downloads": ["2", "4000", "50"],
}


def marked(mark):
    """Live processes (zombies waiting to be reaped do not count) carrying the mark."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if ("VZ_BENCH_MARK=" + mark).encode() not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z":
            try:
                exe = os.readlink("/proc/%s/exe" % pid)
            except OSError:
                exe = "?"
            found.append((int(pid), exe))
    return found


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()


class BenchmarksLeaveNothingBehind(unittest.TestCase):
    def start(self, name, args):
        mark = uuid.uuid4().hex
        exe, _ = BENCHES[name]
        proc = subprocess.Popen([exe, *args], env=dict(os.environ, VZ_BENCH_MARK=mark),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid, _ in marked(mark)])
        return proc, mark

    def test_a_finished_run(self):
        for name, (_, args) in BENCHES.items():
            with self.subTest(name):
                proc, mark = self.start(name, args)
                out, _ = proc.communicate(timeout=300)
                self.assertEqual(proc.returncode, 0, out)
                self.assertIn("ratio", out)
                wait_until(lambda: not marked(mark), 1.0)
                self.assertEqual(marked(mark), [])

    def test_a_run_killed_halfway(self):
        helpers = {"dictation": "whisper-server", "recognition": "whisper-server", "downloads": None}
        for name, helper in helpers.items():
            with self.subTest(name):
                proc, mark = self.start(name, LONG[name])
                # Halfway: the benchmark has started what it needs (its server, or its first download).
                wanted = (lambda: [p for p in marked(mark) if os.path.basename(p[1]) == helper]) if helper \
                    else (lambda: [p for p in marked(mark) if p[0] != proc.pid])
                self.assertTrue(wait_until(wanted, 120), "%s never started its helper" % name)
                proc.kill()
                proc.communicate()
                wait_until(lambda: not marked(mark), 1.0)
                self.assertEqual(marked(mark), [])


if __name__ == "__main__":
    unittest.main()
