"""Tray hosts for end-to-end tests: Debian's trayer as the XEmbed tray, and a private D-Bus session
with a small StatusNotifierItem panel (tools/sni_host.py) read as a desktop panel reads it."""
import json
import os
import queue
import re
import signal
import subprocess
import threading
import time

from vzharness import run, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VZ_SOURCE_DIR", os.path.join(HERE, "..", ".."))
ICONS = os.path.join(SOURCE, "icons", "tray")


class Trayer:
    """An XEmbed tray along the bottom edge of the screen."""

    def __init__(self):
        self.proc = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                                      "--width", "120", "--heighttype", "pixel", "--height", "32",
                                      "--SetDockType", "false"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: run("xdotool", "search", "--pid", str(self.proc.pid)).stdout.split(), what="trayer")

    def icons(self):
        """Geometry of every window docked in the tray, as (x, y, width, height)."""
        out = []
        for wid in run("xdotool", "search", "--pid", str(self.proc.pid)).stdout.split():
            tree = run("xwininfo", "-children", "-id", wid).stdout
            for child in re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M):
                inner = run("xwininfo", "-children", "-id", child).stdout
                for docked in re.findall(r"^\s+(0x[0-9a-f]+) ", inner, re.M) or [child]:
                    info = run("xwininfo", "-id", docked).stdout
                    if "IsViewable" not in info:
                        continue
                    get = lambda k: int(re.search(k + r":\s+(-?\d+)", info).group(1))
                    geometry = (get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height"))
                    if geometry[2] > 4 and geometry[3] > 4:
                        out.append(geometry)
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def click_at(x, y, button):
    run("xdotool", "mousemove", "--sync", str(x), str(y))
    run("xdotool", "click", str(button))


class SniPanel:
    """A private session bus with a StatusNotifierWatcher and host on it."""

    def __init__(self):
        out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, check=True).stdout.split()
        self.address, self.daemon_pid = out[0], int(out[1])
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "tools", "sni_host.py"), ICONS],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.answers = queue.Queue()
        self.icons = []
        self.registered = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_for(lambda: self.ready, what="StatusNotifierWatcher")

    ready = False

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if "ready" in msg:
                self.ready = True
            elif "registered" in msg:
                self.registered.append(msg["registered"])
            elif "icon" in msg:
                self.icons.append(msg["icon"])
            else:
                self.answers.put(msg)

    def ask(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        answer = self.answers.get(timeout=20)
        if "error" in answer:
            raise AssertionError(answer["error"])
        return answer

    def layout(self):
        return self.ask(cmd="layout")["layout"]

    def props(self):
        return self.ask(cmd="props")["props"]

    def click(self, *labels):
        self.ask(cmd="click", path=list(labels))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        try:
            os.kill(self.daemon_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


def entries(layout):
    """The layout without separators, as (label, enabled, toggle-type, toggle-state) rows."""
    return [(i["label"], i["enabled"], i["toggle-type"], i["toggle-state"]) for i in layout if i["type"] != "separator"]


def find(layout, label):
    for i in layout:
        if i["label"] == label:
            return i
    raise AssertionError("no %r among %r" % (label, [i["label"] for i in layout]))


def find_prefix(layout, prefix):
    for i in layout:
        if i["label"].startswith(prefix):
            return i
    raise AssertionError("no label starting %r among %r" % (prefix, [i["label"] for i in layout]))


def settled(read, what, timeout=20.0):
    """Waits until `read` gives the same truthy value twice in a row, half a second apart."""
    last = [None]

    def check():
        value = read()
        same = value == last[0]
        last[0] = value
        return value if same and value else None
    return wait_for(check, timeout, step=0.5, what=what)


def local_clock(epoch_seconds):
    return time.strftime("%H:%M", time.localtime(epoch_seconds))
