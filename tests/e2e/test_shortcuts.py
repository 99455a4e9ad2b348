"""The dictation shortcut on the real X server drives the recording events to the settings page
and the overlay's states, without taking the focus from the user's application."""
import os
import subprocess
import time
import unittest

from test_dictation import TextField
from vzharness import BIN, program_with_pages, run, seen, wait_for, windows_named


def overlay_states(overlay):
    return [(s[1]["state"], s[1].get("mode")) for s in seen(overlay)]


class Shortcuts(unittest.TestCase):
    def test_toggle_dictation_overlay_and_escape(self):
        p, main, overlay = program_with_pages(self, {"keepModelLoaded": False})
        p.wait_output(r"\[hotkey:transcribe\] registered 'CommandOrControl\+Shift\+Space'")
        field = TextField("vz-field-shortcut")
        self.addCleanup(field.close)
        focused = run("xdotool", "getwindowfocus").stdout.strip()

        run("xdotool", "key", "ctrl+shift+space")
        wait_for(lambda: seen(main, "start-recording"), what="start-recording")
        self.assertEqual(seen(main, "start-recording")[0][1], {"mode": "transcribe"})
        wait_for(lambda: ("listening", "transcribe") in overlay_states(overlay), what="listening")
        strip = wait_for(lambda: [w for w in windows_named("Overlay") if w.info()["mapped"]],
                         what="overlay shown")[0].info()
        # Top right of the 1920 x 1080 screen with a 12 px margin.
        self.assertEqual((strip["x"], strip["y"], strip["width"], strip["height"]), (1468, 12, 440, 48))
        self.assertEqual(run("xdotool", "getwindowfocus").stdout.strip(), focused,
                         "showing the overlay keeps the focus where it was")
        # Clicks fall through the strip to whatever is below it.
        run("xdotool", "mousemove", "1600", "30")
        self.assertNotEqual(run("xdotool", "getmouselocation", "--shell").stdout.split("WINDOW=")[1].strip(),
                            str(windows_named("Overlay")[0].wid))

        run("xdotool", "key", "ctrl+shift+space")
        wait_for(lambda: seen(main, "stop-recording"), what="stop-recording")
        self.assertEqual(seen(main, "stop-recording")[0][1], {"mode": "transcribe"})
        wait_for(lambda: ("transcribing", "transcribe") in overlay_states(overlay), what="transcribing")

        # Escape cancels only while a dictation runs.
        run("xdotool", "key", "ctrl+shift+t")
        wait_for(lambda: [e for e in seen(main, "start-recording") if e[1]["mode"] == "translate"],
                 what="translate start")
        time.sleep(0.3)
        run("xdotool", "key", "Escape")
        wait_for(lambda: seen(main, "cancel-recording"), what="cancel-recording")
        wait_for(lambda: ("cancelled", None) in overlay_states(overlay), what="cancelled")
        wait_for(lambda: ("hidden", None) in overlay_states(overlay), what="hidden after cancel")

    def test_taken_shortcut_then_hold_mode_after_a_settings_change(self):
        grab = subprocess.Popen([os.path.join(BIN, "vz_x11_grab")], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (grab.kill(), grab.wait()))
        self.assertEqual(grab.stdout.readline().strip(), "grabbed")
        p, main, overlay = program_with_pages(self, {"triggerMode": "hold", "keepModelLoaded": False})
        # Another application owns Control+Shift+Space: the program says so and goes on.
        p.wait_output(r"\[hotkey:transcribe\] failed to register 'CommandOrControl\+Shift\+Space': ")
        self.assertTrue(p.alive())

        config = main.evaluate("window.__VOZELLE__.invoke('set_setting', {key: 'hotkey', value: 'Ctrl+Alt+H'})")
        self.assertEqual(config["hotkey"], "Ctrl+Alt+H")
        wait_for(lambda: seen(main, "config-changed"), what="config-changed")
        p.wait_output(r"\[hotkey:transcribe\] registered 'Ctrl\+Alt\+H'")

        run("xdotool", "keydown", "ctrl+alt+h")
        wait_for(lambda: seen(main, "start-recording"), what="start on press")
        time.sleep(0.8)
        self.assertFalse(seen(main, "stop-recording"), "holding the key does not toggle")
        run("xdotool", "keyup", "ctrl+alt+h")
        wait_for(lambda: seen(main, "stop-recording"), what="stop on release")
        self.assertEqual(len(seen(main, "start-recording")), 1)


if __name__ == "__main__":
    unittest.main()
