"""Dictation from the microphone in the real program: Chromium's fake capture device plays a spoken
take into the hidden settings page, the shortcut is pressed with xdotool, and the recognised text
lands in another application's text field."""
import os
import re
import subprocess
import time
import unittest

from test_dictation import TextField
from vzharness import program_with_pages, run, seen, wait_for, windows_named

PHRASE = "olá mundo teste"
SPOKEN = "bom dia, isto é um teste de ditado pelo microfone"


def spoken_capture(rate):
    """A spoken take at the given rate, as the file the fake capture device plays (in a loop)."""
    folder = os.environ.get("VZ_TEST_TMP", "/tmp")
    raw = os.path.join(folder, "mic-%d-raw.wav" % os.getpid())
    out = os.path.join(folder, "mic-%d-%d.wav" % (os.getpid(), rate))
    subprocess.run(["espeak-ng", "-v", "pt", "-w", raw, SPOKEN], check=True)
    subprocess.run(["sox", raw, "-r", str(rate), "-c", "1", "-b", "16", out], check=True)
    return out


class Microphone(unittest.TestCase):
    def start(self, rate, settings=None):
        capture = spoken_capture(rate)
        env = {"QTWEBENGINE_CHROMIUM_FLAGS": "--use-fake-device-for-media-stream --use-fake-ui-for-media-stream "
                                             "--use-file-for-fake-audio-capture=" + capture}
        settings = dict({"model": "tiny", "keepModelLoaded": True, "sounds": True}, **(settings or {}))
        p, main, overlay = program_with_pages(self, settings, env, model_phrase=PHRASE)
        p.wait_output(r"\[hotkey:transcribe\] registered 'CommandOrControl\+Shift\+Space'")
        p.wait_output(r"\[whisper-server\] preloaded")
        # The page warms the microphone by itself at start, in its hidden window.
        p.wait_output(r"\[Renderer Log\] .*Microfone pronto para gravação instantânea!")
        self.assertFalse(any(w.info()["mapped"] for w in windows_named("Vozelle")), "settings window is hidden")
        overlay.evaluate("(window.__levels = [], window.__VOZELLE__.listen('audio-level', "
                         "(e) => window.__levels.push(e.payload)))")
        field = TextField("vz-field-mic-%d" % rate)
        self.addCleanup(field.close)
        return p, main, overlay, field

    def assert_dictated(self, p, main, field, held):
        wait_for(lambda: field.text() == PHRASE, timeout=60, what="pasted text, got %r" % field.text())
        timing = p.wait_output(r"\[timing\] audio=(\d+\.\d)s stt=\d+ms")
        # The take is the audio of the press: about as long as the key was held, never empty.
        audio = float(timing.group(1))
        self.assertGreater(audio, held - 0.5, p.output())
        self.assertLess(audio, held + 1.5, p.output())
        volume = float(re.search(r"📊 Volume Médio: (\d+\.\d{4})", p.output()).group(1))
        self.assertGreater(volume, 0.001, "the spoken file reached the take")
        history = main.evaluate("window.__VOZELLE__.invoke('get_history')")
        self.assertEqual((history[0]["text"], history[0]["kind"]), (PHRASE, "local"))

    def context_rate(self, p):
        return int(re.search(r"AudioContext sampleRate=(\d+)", p.output()).group(1))

    def test_toggle_at_48_khz(self):
        p, main, overlay, field = self.start(48000)
        run("xdotool", "key", "ctrl+shift+space")
        wait_for(lambda: seen(main, "start-recording"), what="start-recording")
        p.wait_output(r"\[Renderer Log\] .*recording started \(transcribe\)")
        time.sleep(3.0)
        run("xdotool", "key", "ctrl+shift+space")
        self.assert_dictated(p, main, field, 3.0)
        # The overlay got the levels of the take's blocks (about 10 a second), from the page
        # through the native side, and they follow the voice rather than digital silence.
        levels = overlay.evaluate("window.__levels")
        self.assertGreater(len(levels), 20, levels)
        self.assertGreater(max(levels), 0.05, levels)
        self.assertGreater(self.context_rate(p), 16000)

    def test_hold_at_44_1_khz(self):
        p, main, overlay, field = self.start(44100, {"triggerMode": "hold"})
        run("xdotool", "keydown", "ctrl+shift+space")
        wait_for(lambda: seen(main, "start-recording"), what="start on press")
        time.sleep(2.5)
        self.assertFalse(seen(main, "stop-recording"), "holding the key does not stop")
        run("xdotool", "keyup", "ctrl+shift+space")
        self.assert_dictated(p, main, field, 2.5)

    def test_escape_cancels_and_the_next_take_works(self):
        p, main, overlay, field = self.start(48000, {"escCancels": True})
        run("xdotool", "key", "ctrl+shift+space")
        wait_for(lambda: seen(main, "start-recording"), what="start-recording")
        time.sleep(1.5)
        run("xdotool", "key", "Escape")
        wait_for(lambda: [s for s in seen(overlay) if s[1]["state"] == "cancelled"], what="cancelled")
        p.wait_output(r"\[Renderer Log\] .*recording cancelled")
        time.sleep(2.0)
        self.assertEqual(field.text(), "")
        self.assertFalse(seen(main, "transcription"), "a cancelled take is never sent")
        self.assertNotIn("[timing]", p.output())
        # Nothing of the cancelled take is left over for the next one.
        run("xdotool", "key", "ctrl+shift+space")
        wait_for(lambda: len(seen(main, "start-recording")) == 2, what="second start")
        time.sleep(2.0)
        run("xdotool", "key", "ctrl+shift+space")
        self.assert_dictated(p, main, field, 2.0)


if __name__ == "__main__":
    unittest.main()
