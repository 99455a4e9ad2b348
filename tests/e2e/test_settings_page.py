"""The settings page in the real program, clicked and typed into through the X server: a change
made with the mouse lands in settings.json, and a shortcut captured from real key events is
registered natively, while the old one stays silent during the capture."""
import json
import os
import time
import unittest

from vzharness import close_request, program_with_pages, run, seen, wait_for, windows_named


def settings_file(p):
    path = os.path.join(p.data, "app.vozelle", "settings.json")
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def open_settings_window(p, main):
    p.wait_output(r"\[Renderer Log\] \[info\] settings window ready")
    p.launch_again()
    window = p.window("Vozelle")
    wait_for(lambda: window.info()["mapped"] and main.evaluate("document.visibilityState") == "visible",
             what="settings window shown")
    run("xdotool", "windowfocus", "--sync", str(window.wid))
    return window


def click(window, main, selector):
    """A real pointer click on the middle of the element."""
    box = main.evaluate("(() => { const r = document.querySelector(%s).getBoundingClientRect(); "
                        "return [r.x + r.width / 2, r.y + r.height / 2]; })()" % json.dumps(selector))
    at = window.info()
    run("xdotool", "mousemove", "--sync", str(at["x"] + int(box[0])), str(at["y"] + int(box[1])))
    run("xdotool", "click", "1")


def overlay_mapped():
    return any(w.info()["mapped"] for w in windows_named("Overlay"))


class SettingsPage(unittest.TestCase):
    def test_clicked_controls_are_stored(self):
        p, main, _ = program_with_pages(self, {"keepModelLoaded": False})
        window = open_settings_window(p, main)
        click(window, main, '[data-nav="ditado"]')
        wait_for(lambda: main.evaluate("!document.getElementById('pane-ditado').hidden"), what="pane ditado")

        click(window, main, '[data-switch="sounds"]')
        wait_for(lambda: settings_file(p).get("sounds") is True, what="sounds in settings.json")
        self.assertEqual(main.evaluate("document.querySelector('[data-switch=\"sounds\"]').getAttribute('aria-checked')"),
                         "true")

        # The language select: opened with the pointer, the next option chosen with the keys.
        click(window, main, 'select[data-select="language"]')
        time.sleep(0.5)
        run("xdotool", "key", "Down")
        run("xdotool", "key", "Return")
        wait_for(lambda: settings_file(p).get("language") == "en", what="language in settings.json")
        self.assertEqual(main.evaluate("document.querySelector('select[data-select=\"language\"]').value"), "en")
        self.assertEqual(seen(main, "config-changed")[-1][1]["language"], "en")

    def test_captured_shortcut_is_registered_and_the_old_one_is_off_meanwhile(self):
        p, main, _ = program_with_pages(self, {"keepModelLoaded": False})
        p.wait_output(r"\[hotkey:transcribe\] registered 'CommandOrControl\+Shift\+Space'")
        window = open_settings_window(p, main)
        click(window, main, '[data-nav="ditado"]')
        click(window, main, '#hk-transcribe .hk-edit')
        box = "document.querySelector('#hk-transcribe .hk-capture')"
        wait_for(lambda: main.evaluate("!%s.hidden" % box), what="capture box")

        run("xdotool", "key", "ctrl+shift+space")
        time.sleep(1.0)
        self.assertEqual(seen(main, "start-recording"), [], "the old shortcut does nothing during a capture")
        self.assertFalse(overlay_mapped())

        run("xdotool", "keydown", "ctrl+alt+j")
        run("xdotool", "keyup", "j", "alt", "ctrl")
        wait_for(lambda: main.evaluate("%s.textContent" % box) == "Ctrl+Alt+J", what="capture box text")
        click(window, main, '#hk-transcribe .hk-edit')
        p.wait_output(r"\[hotkey:transcribe\] registered 'Control\+Option\+J'")
        self.assertEqual(settings_file(p).get("hotkey"), "Control+Option+J")

        run("xdotool", "key", "ctrl+alt+j")
        wait_for(lambda: seen(main, "start-recording"), what="start-recording from the new shortcut")
        self.assertEqual(seen(main, "start-recording")[0][1], {"mode": "transcribe"})
        run("xdotool", "key", "ctrl+alt+j")
        wait_for(lambda: seen(main, "stop-recording"), what="stop-recording")

        # A capture left open when the window is closed to the tray ends there, unsaved.
        click(window, main, '#hk-transcribe .hk-edit')
        wait_for(lambda: main.evaluate("!%s.hidden" % box), what="second capture box")
        run("xdotool", "keydown", "ctrl+shift+k")
        run("xdotool", "keyup", "k", "shift", "ctrl")
        close_request(window)
        wait_for(lambda: main.evaluate("document.visibilityState") == "hidden", what="window hidden")
        run("xdotool", "key", "ctrl+alt+j")
        wait_for(lambda: len(seen(main, "start-recording")) == 2, what="the shortcut works after the close")
        self.assertEqual(settings_file(p).get("hotkey"), "Control+Option+J")
        self.assertTrue(main.evaluate("%s.hidden" % box))

    def test_a_dead_settings_page_does_not_leave_the_shortcuts_off(self):
        p, main, _ = program_with_pages(self, {"keepModelLoaded": False})
        p.wait_output(r"\[hotkey:transcribe\] registered 'CommandOrControl\+Shift\+Space'")
        p.wait_output(r"\[Renderer Log\] \[info\] settings window ready")
        main.evaluate("window.__VOZELLE__.invoke('set_recording_hotkey', {isRecording: true})")
        run("xdotool", "key", "ctrl+shift+space")
        time.sleep(1.0)
        self.assertFalse(overlay_mapped(), "a capture is under way")

        # The settings page's renderer ends without a word to the native side.
        try:
            main.call("Page.crash")
        except (ConnectionError, OSError, RuntimeError):
            pass
        time.sleep(1.0)
        run("xdotool", "key", "ctrl+shift+space")
        wait_for(overlay_mapped, what="overlay shown: the shortcut works again")


if __name__ == "__main__":
    unittest.main()
