"""The program's companions never outlive it, however it ends, a child gets none of the program's
descriptors, and the recognition server is warmed only for a model name that stays inside the
models folder."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import proctree
from vzharness import BIN, Program, free_port, program_with_pages, run, wait_for

FIXTURES = os.path.join(os.environ.get("VZ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                        "tests", "fixtures")


def make_model(path, phrase):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([sys.executable, os.path.join(FIXTURES, "make_test_model.py"), path, "--phrase", phrase],
                   check=True, capture_output=True)


def children_named(pid, name):
    return [int(p) for p in run("pgrep", "-P", str(pid), "-x", name).stdout.split()]


def ended(pid):
    """Gone, or a zombie that only waits for its new parent to reap it."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def silent_take(seconds=1):
    import struct
    n = 16000 * seconds
    return (b"RIFF" + struct.pack("<I", 36 + 2 * n) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", 2 * n) +
            b"\x00\x01" * n)


class ChildrenEndWithTheProgram(unittest.TestCase):
    def kill_program_and_check(self, p, child, what):
        # If the check fails, the child must still not outlive the test.
        self.addCleanup(lambda: ended(child) or os.kill(child, signal.SIGKILL))
        os.kill(p.proc.pid, signal.SIGKILL)
        p.proc.wait()
        killed_at = time.monotonic()
        while not ended(child) and time.monotonic() - killed_at < 1.0:
            time.sleep(0.02)
        self.assertTrue(ended(child), "%s %d outlived the killed program by a second" % (what, child))

    def test_a_warm_server_ends_with_a_killed_program(self):
        p = Program(settings={"onboarded": True, "keepModelLoaded": True, "model": "tiny"})
        make_model(os.path.join(p.data, "vozelle", "models", "ggml-tiny.bin"), "olá mundo teste")
        p.start()
        self.addCleanup(p.cleanup)
        p.wait_output(r"\[whisper-server\] preloaded")
        servers = children_named(p.proc.pid, "whisper-server")
        self.assertEqual(len(servers), 1)
        self.kill_program_and_check(p, servers[0], "whisper-server")

    def test_a_command_line_run_in_progress_ends_with_a_killed_program(self):
        p, main, _ = program_with_pages(self, {"keepModelLoaded": False, "model": "tiny"})
        # whisper-cli blocks reading a model file that is a pipe nobody writes: a run in progress
        # for as long as the test needs.
        models = os.path.join(p.data, "vozelle", "models")
        os.makedirs(models, exist_ok=True)
        os.mkfifo(os.path.join(models, "ggml-tiny.bin"))
        import base64
        main.evaluate("(window.__VOZELLE__.invoke('transcribe_audio_command', "
                      "Uint8Array.from(atob('%s'), c => c.charCodeAt(0)), {headers: {mode: 'test'}}), 0)"
                      % base64.b64encode(silent_take()).decode())
        cli = wait_for(lambda: children_named(p.proc.pid, "whisper-cli"), what="whisper-cli running")
        self.assertEqual(len(cli), 1)
        self.kill_program_and_check(p, cli[0], "whisper-cli")


class ChildrenGetOnlyTheStandardDescriptors(unittest.TestCase):
    def test_the_file_manager_of_the_log_folder_gets_nothing_of_the_program(self):
        # The desktop's file manager for folders is a probe that lists what it was given; by the
        # time the page can ask, the program holds its log, Chromium's sockets and shared memory
        # and the DevTools listener.
        home = tempfile.mkdtemp(prefix="vz-e2e-")
        report = os.path.join(home, "descriptors")
        config, data = os.path.join(home, "config"), os.path.join(home, "data")
        os.makedirs(config)
        os.makedirs(os.path.join(data, "applications"))
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=vz-probe.desktop\n")
        with open(os.path.join(data, "applications", "vz-probe.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Probe\nMimeType=inode/directory;\n"
                    "Exec=%s %s %%f\n" % (os.path.abspath(os.path.join(BIN, "vz_fd_probe")), report))
        env = {"XDG_CONFIG_HOME": config, "XDG_DATA_DIRS": data, "XDG_CURRENT_DESKTOP": "", "BROWSER": ""}
        p, main, _ = program_with_pages(self, {}, env=env, home=home)
        main.evaluate("window.__VOZELLE__.invoke('open_log_folder')")
        wait_for(lambda: os.path.exists(report), what="the file manager started by xdg-open")
        with open(report) as f:
            lines = f.read().splitlines()
        self.assertEqual([int(line.split(" -> ")[0]) for line in lines], [0, 1, 2], "\n".join(lines))

    def test_no_helper_or_companion_holds_the_programs_log_or_listeners(self):
        # Chromium's helpers keep the IPC descriptors Chromium maps for them on purpose; what they
        # and the recognition server must never hold is the program's own: its log file and the
        # sockets it listens on (DevTools here, the single-instance socket).
        p = Program(settings={"onboarded": True, "keepModelLoaded": True, "model": "tiny"},
                    env={"QTWEBENGINE_REMOTE_DEBUGGING": "127.0.0.1:%d" % free_port()})
        make_model(os.path.join(p.data, "vozelle", "models", "ggml-tiny.bin"), "olá mundo teste")
        p.start()
        self.addCleanup(p.cleanup)
        p.wait_output(r"\[whisper-server\] preloaded")
        log = os.path.join(p.home, "state", "app.vozelle", "logs", "vozelle.log")
        listeners = listening_sockets() & {t for t in descriptors(p.proc.pid).values()}
        self.assertTrue(listeners, "the program should be listening on something")
        helpers = wait_for(lambda: [c for c in proctree.tree(p.proc.pid) if c != p.proc.pid and role(c)],
                           what="the web engine's helpers")
        helpers += children_named(p.proc.pid, "whisper-server")
        for c in helpers:
            held = descriptors(c)
            leaked = {fd: t for fd, t in held.items() if fd > 2 and (t == log or t in listeners)}
            self.assertEqual(leaked, {}, "%d %s" % (c, role(c) or "companion"))


def descriptors(pid):
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return out


def listening_sockets():
    """Every listening socket of the machine, as "socket:[INODE]" the way /proc/PID/fd names it."""
    out = set()
    for name in ("tcp", "tcp6"):
        with open("/proc/net/" + name) as f:
            out |= {"socket:[%s]" % l.split()[9] for l in f.readlines()[1:] if l.split()[3] == "0A"}
    with open("/proc/net/unix") as f:
        # Flags 00010000: accepting connections.
        out |= {"socket:[%s]" % l.split()[6] for l in f.readlines()[1:] if l.split()[3] == "00010000"}
    return out


def role(pid):
    with open("/proc/%d/cmdline" % pid) as f:
        args = f.read().split("\0")
    return next((a for a in args if a.startswith("--type=")), None)


class StartupPreload(unittest.TestCase):
    def test_a_model_name_leaving_the_models_folder_is_not_preloaded(self):
        name = "a/../../escape"
        p = Program(settings={"onboarded": True, "keepModelLoaded": True, "model": name})
        # A real model where the name would lead, so that a preload would start and succeed.
        models = os.path.join(p.data, "vozelle", "models")
        os.makedirs(os.path.join(models, "ggml-a"))
        make_model(os.path.join(p.data, "vozelle", "escape.bin"), "olá mundo teste")
        p.start()
        self.addCleanup(p.cleanup)
        p.wait_output(r"not preloading model with unusable name: a/\.\./\.\./escape")
        time.sleep(2)
        self.assertNotIn("[whisper-server]", p.output())
        self.assertEqual(children_named(p.proc.pid, "whisper-server"), [])


if __name__ == "__main__":
    unittest.main()
