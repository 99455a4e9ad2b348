"""Runs the real program for end-to-end tests: fresh per-user folders, the Xvfb display of the
test run, and helpers that read X11 window state back."""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

BIN = os.environ.get("VZ_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=30, **kw)


def wait_for(predicate, timeout=30.0, step=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


class Window:
    def __init__(self, wid):
        self.wid = wid

    def info(self):
        out = run("xwininfo", "-id", str(self.wid)).stdout
        get = lambda key: re.search(key + r":\s+(-?\d+)", out)
        return {
            "x": int(get("Absolute upper-left X").group(1)),
            "y": int(get("Absolute upper-left Y").group(1)),
            "width": int(get("Width").group(1)),
            "height": int(get("Height").group(1)),
            "mapped": "IsViewable" in out,
        }


def windows_named(name):
    out = run("xdotool", "search", "--name", "^%s$" % re.escape(name)).stdout
    return [Window(int(w)) for w in out.split()]


class Program:
    """One run of the program with folders of its own; settings are written before the start."""

    def __init__(self, settings=None, env=None, home=None, exe=None):
        self.exe = exe or os.path.join(BIN, "vozelle")
        self.home = home or tempfile.mkdtemp(prefix="vz-e2e-")
        self.data = os.path.join(self.home, "data")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": self.data,
            "XDG_STATE_HOME": os.path.join(self.home, "state"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "run"),
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
        })
        for k in ("DBUS_SESSION_BUS_ADDRESS", "OPENROUTER_API_KEY", "OPENROUTER_MODEL"):
            self.env.pop(k, None)
        if env:
            self.env.update(env)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        if settings is not None:
            store = os.path.join(self.data, "app.vozelle")
            os.makedirs(store, mode=0o700, exist_ok=True)
            with open(os.path.join(store, "settings.json"), "w") as f:
                json.dump(settings, f)
        self.proc = None
        self.log_path = os.path.join(self.home, "stdout.log")

    def start(self, *args):
        self.log = open(self.log_path, "w")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([self.exe, *args], env=self.env,
                                     stdout=self.log, stderr=subprocess.STDOUT, cwd=self.home)
        return self

    def launch_again(self, *args):
        return subprocess.run([self.exe, *args], env=self.env,
                              capture_output=True, text=True, timeout=60, cwd=self.home)

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_output(self, pattern, timeout=60):
        return wait_for(lambda: re.search(pattern, self.output()), timeout, what=pattern)

    def window(self, name, timeout=60):
        """The mapped-or-not top-level window of that title belonging to this run."""
        def find():
            for w in windows_named(name):
                pid = run("xdotool", "getwindowpid", str(w.wid)).stdout.strip()
                if pid == str(self.proc.pid):
                    return w
            return None
        return wait_for(find, timeout, what="window " + name)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "log", None):
            self.log.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)


def spoken_take(path):
    """A short Portuguese sentence spoken by espeak-ng, as the page sends a take: 16 kHz mono WAV."""
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-v", "pt", "-w", raw, "bom dia, isto é um teste de ditado"], check=True)
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", path], check=True)
    with open(path, "rb") as f:
        return f.read()


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def program_with_pages(testcase, settings, env=None, model_phrase=None, home=None, exe=None):
    """Starts the program with DevTools on a loopback port and returns it with its two pages,
    each recording the events named for it in window.__seen as [event, payload] pairs.
    settings None writes no settings file (a first run, or the file a run in `home` left)."""
    import cdp
    port = free_port()
    env = dict(env or {}, QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:%d" % port)
    p = Program(settings=None if settings is None else dict({"onboarded": True}, **settings), env=env,
                home=home, exe=exe)
    settings = settings or {}
    if model_phrase:
        import sys
        models = os.path.join(p.data, "vozelle", "models")
        os.makedirs(models, exist_ok=True)
        fixtures = os.path.join(os.environ.get("VZ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                                "tests", "fixtures")
        subprocess.run([sys.executable, os.path.join(fixtures, "make_test_model.py"),
                        os.path.join(models, "ggml-%s.bin" % settings.get("model", "tiny")),
                        "--phrase", model_phrase], check=True, capture_output=True)
    p.start()
    testcase.addCleanup(p.cleanup)
    main = wait_for(lambda: cdp.page_for(port, "/index.html"), what="settings page").wait_loaded()
    overlay = wait_for(lambda: cdp.page_for(port, "/overlay-visualizer.html"),
                       what="overlay page").wait_loaded()
    main_events = ["transcription", "history-changed", "start-recording", "stop-recording",
                   "cancel-recording", "config-changed", "navigate"]
    for page, events in ((main, main_events), (overlay, ["overlay-state"])):
        page.evaluate("(window.__seen = [], Promise.all(%s.map(e => window.__VOZELLE__.listen(e, "
                      "ev => window.__seen.push([e, ev.payload])))))" % json.dumps(events))
    return p, main, overlay


def seen(page, event=None):
    return [e for e in page.evaluate("window.__seen") if event is None or e[0] == event]


def close_request(window):
    run(os.path.join(BIN, "vz_x11_close"), str(window.wid))


def display_for_benchmarks():
    """The display in $DISPLAY, or a private Xvfb started here (returned, to be killed at the end)
    when there is none; also the environment the web engine needs as root."""
    xvfb = None
    if not os.environ.get("DISPLAY"):
        n = next(n for n in range(150, 200) if not os.path.exists("/tmp/.X11-unix/X%d" % n))
        xvfb = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.environ["DISPLAY"] = ":%d" % n
        wait_for(lambda: os.path.exists("/tmp/.X11-unix/X%d" % n), 10, what="Xvfb")
    os.environ.setdefault("QTWEBENGINE_DISABLE_SANDBOX", "1")
    os.environ.setdefault("QT_QPA_PLATFORM", "xcb")
    return xvfb
