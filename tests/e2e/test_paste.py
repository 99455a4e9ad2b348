"""The paste against applications that are slow to read the clipboard: the real program dictates
a spoken take (real whisper.cpp companions with a generated model) into a Qt field or a Tk entry
whose UI thread may be busy when Ctrl+V arrives, and the user's own copy, made in another
application, must come back only after the target has fetched the dictated text."""
import base64
import os
import signal
import subprocess
import threading
import time
import unittest

from vzharness import BIN, spoken_take, program_with_pages, run, wait_for

PHRASE = "olá mundo teste"
BEFORE = "copiado antes, com acentuação"
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools")
# Longer than the paste ever waits before it puts the user's text back.
RESTORE_SETTLED = 2.5


class Target:
    """A field in a process of its own: "qt" (QLineEdit) or "tk" (a Tk entry), busy for `busy` ms
    when Ctrl+V arrives."""

    def __init__(self, kind, title, busy=0):
        tool = {"qt": [os.path.join(BIN, "vz_textfield")],
                "tk": ["wish", os.path.join(TOOLS, "tk_entry.tcl")]}[kind]
        self.proc = subprocess.Popen(tool + [title, "busy:%d" % busy], stdout=subprocess.PIPE, text=True,
                                     env=dict(os.environ, QT_QPA_PLATFORM="xcb"))
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        wait_for(lambda: "ready" in self.lines, what="%s field" % kind)
        self.wid = wait_for(lambda: run("xdotool", "search", "--name", "^%s$" % title).stdout.split(),
                            what="%s field window" % kind)[0]
        run("xdotool", "windowfocus", "--sync", self.wid)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def text(self):
        texts = [l[5:] for l in self.lines if l.startswith("text:")]
        return texts[-1] if texts else ""

    def wait_text(self, expected):
        try:
            wait_for(lambda: self.text() == expected, timeout=15)
        except AssertionError:
            raise AssertionError("the field holds %r, not %r" % (self.text(), expected)) from None

    def close(self):
        self.proc.kill()
        self.proc.wait()


def clipboard_text():
    """What another application gets from the clipboard now; None when it holds no text."""
    out = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"],
                         capture_output=True, timeout=30)
    return out.stdout.decode() if out.returncode == 0 else None


class UserCopy:
    """A text the user copied in another application, which holds it until someone else copies."""

    def __init__(self, text):
        self.proc = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i", "-t", "UTF8_STRING"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.proc.stdin.write(text.encode())
        self.proc.stdin.close()
        wait_for(lambda: clipboard_text() == text, what="the user's copy on the clipboard")

    def close(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            self.proc.kill()
        self.proc.wait()


def empty_clipboard():
    # An owner that goes away leaves the clipboard with no owner at all.
    UserCopy("-").close()
    wait_for(lambda: clipboard_text() is None, what="an empty clipboard")


class Paste(unittest.TestCase):
    def setUp(self):
        self.take = spoken_take(os.path.join(os.environ.get("VZ_TEST_TMP", "/tmp"), "paste-%d.wav" % os.getpid()))
        self.p, self.main, _ = program_with_pages(self, {"model": "tiny", "keepModelLoaded": True},
                                                  model_phrase=PHRASE)
        self.p.wait_output(r"\[whisper-server\] preloaded")

    def dictate(self):
        result = self.main.evaluate(
            "window.__VOZELLE__.invoke('transcribe_audio_command', "
            "Uint8Array.from(atob('%s'), c => c.charCodeAt(0)), {headers: {mode: 'transcribe'}})"
            % base64.b64encode(self.take).decode())
        self.assertEqual(result["text"], PHRASE, result)

    def settled_clipboard(self, expected):
        try:
            wait_for(lambda: clipboard_text() == expected, timeout=15)
        except AssertionError:
            raise AssertionError("the clipboard holds %r, not %r" % (clipboard_text(), expected)) from None
        time.sleep(RESTORE_SETTLED)
        self.assertEqual(clipboard_text(), expected, "the clipboard changed again afterwards")

    def test_busy_targets_get_the_text_and_the_user_keeps_the_copy(self):
        for kind in ("qt", "tk"):
            for busy in (0, 300, 1000):
                for copied in (True, False):
                    with self.subTest(target=kind, busy_ms=busy, copied_before=copied):
                        self.one_paste(kind, busy, copied)

    def one_paste(self, kind, busy, copied):
        copy = UserCopy(BEFORE) if copied else None
        if not copied:
            empty_clipboard()
        target = Target(kind, "vz-paste-%s-%d-%d" % (kind, busy, copied), busy)
        try:
            self.dictate()
            target.wait_text(PHRASE)
            # With nothing textual to put back, the dictated text stays for the user.
            self.settled_clipboard(BEFORE if copied else PHRASE)
            self.assertEqual(target.text(), PHRASE)
        finally:
            target.close()
            if copy:
                copy.close()

    def test_paste_last_right_after_a_dictation(self):
        copy = UserCopy(BEFORE)
        self.addCleanup(copy.close)
        target = Target("qt", "vz-paste-last", 300)
        self.addCleanup(target.close)
        self.dictate()
        self.main.evaluate("window.__VOZELLE__.invoke('paste_last_transcription')")
        target.wait_text(PHRASE + PHRASE)
        self.settled_clipboard(BEFORE)
        self.assertEqual(target.text(), PHRASE + PHRASE)

    def test_a_copy_source_that_stops_answering(self):
        copy = UserCopy(BEFORE)
        self.addCleanup(copy.close)
        os.kill(copy.proc.pid, signal.SIGSTOP)
        target = Target("qt", "vz-paste-hung-source")
        self.addCleanup(target.close)
        # The dictation runs while the page keeps asking the program for something small: every
        # answer needs the program's main thread.
        self.main.evaluate(
            "(window.__dictation = window.__VOZELLE__.invoke('transcribe_audio_command', "
            "Uint8Array.from(atob('%s'), c => c.charCodeAt(0)), {headers: {mode: 'transcribe'}}), true)"
            % base64.b64encode(self.take).decode())
        slowest = 0.0
        deadline = time.monotonic() + 30
        while target.text() != PHRASE and time.monotonic() < deadline:
            t0 = time.monotonic()
            self.main.evaluate("window.__VOZELLE__.invoke('get_config').then(() => true)")
            slowest = max(slowest, time.monotonic() - t0)
            time.sleep(0.05)
        self.assertEqual(target.text(), PHRASE)
        self.assertEqual(self.main.evaluate("window.__dictation.then(r => r.text)"), PHRASE)
        # An unanswered clipboard request takes seconds; the windows never wait for one.
        self.assertLess(slowest, 2.5, "the program's main thread was blocked")
        # The user's copy could not be read: the dictated text stays on the clipboard, and the log says so.
        self.settled_clipboard(PHRASE)
        self.assertRegex(self.p.output(), r"\[vozelle_lib\] \[WARN\] \[paste\] the clipboard's text could not be read")


if __name__ == "__main__":
    unittest.main()
