"""The tray icon and its menu with real tray hosts: Debian's trayer (XEmbed) and a panel that reads
the StatusNotifierItem and its DBusMenu over a private session bus."""
import base64
import json
import os
import signal
import subprocess
import time
import unittest

from test_dictation import PHRASE, spoken_take
from trayhost import SniPanel, Trayer, click_at, entries, find, find_prefix, local_clock, settled
from vzharness import Program, program_with_pages, run, seen, wait_for

STATUS = "Pronto · toque Shift+Ctrl+Espaço para ditar"


def stored_settings(p):
    with open(os.path.join(p.data, "app.vozelle", "settings.json")) as f:
        return json.load(f)


def setting_becomes(p, key, value):
    wait_for(lambda: os.path.exists(os.path.join(p.data, "app.vozelle", "settings.json"))
             and stored_settings(p).get(key) == value, what="%s = %r in settings.json" % (key, value))


class XEmbedTray(unittest.TestCase):
    def start(self):
        tray = Trayer()
        self.addCleanup(tray.stop)
        p, main, overlay = program_with_pages(self, {"keepModelLoaded": False})
        p.wait_output(r"\[hotkey:transcribe\] registered")
        icon = wait_for(lambda: tray.icons(), what="icon docked in trayer")[0]
        return p, main, icon

    def menu_choose(self, icon, *keys):
        """Opens the menu with the right button and walks it with the keyboard."""
        x, y, w, h = icon
        click_at(x + w // 2, y + h // 2, 3)
        time.sleep(0.6)
        for key in keys:
            run("xdotool", "key", key)
            time.sleep(0.15)

    def test_clicks_open_the_window_or_the_menu(self):
        p, main, icon = self.start()
        window = p.window("Vozelle")
        x, y, w, h = icon
        click_at(x + w // 2, y + h // 2, 3)
        time.sleep(1.0)
        self.assertFalse(window.info()["mapped"], "the right button opens no window")
        self.assertFalse(seen(main, "navigate"))
        run("xdotool", "key", "Escape")
        time.sleep(0.3)
        click_at(x + w // 2, y + h // 2, 1)
        wait_for(lambda: window.info()["mapped"], what="settings window shown by a left click")
        wait_for(lambda: seen(main, "navigate") == [["navigate", {"pane": "inicio"}]], what="navigate to inicio")

    def test_pause_and_quick_settings_from_the_open_menu(self):
        p, main, icon = self.start()
        # Enabled items with an empty history: recent, refine, lang, mic, model, pause, settings, ...
        self.menu_choose(icon, *["Down"] * 6, "Return")
        time.sleep(0.5)
        run("xdotool", "key", "ctrl+shift+space")
        time.sleep(1.5)
        self.assertFalse(seen(main, "start-recording"), "the paused shortcut does nothing")
        # The same place now holds the resume item: choosing it gives the shortcut back.
        self.menu_choose(icon, *["Down"] * 6, "Return")
        time.sleep(0.5)
        run("xdotool", "key", "ctrl+shift+space")
        wait_for(lambda: seen(main, "start-recording"), what="start-recording after resume")
        run("xdotool", "key", "Escape")
        wait_for(lambda: seen(main, "cancel-recording"), what="cancelled")

        self.menu_choose(icon, "Down", "Down", "Return")
        setting_becomes(p, "refinementEnabled", True)
        # Traduzir para -> its fourth language, "Francês".
        self.menu_choose(icon, "Down", "Down", "Down", "Right", "Down", "Down", "Down", "Return")
        setting_becomes(p, "targetLanguage", "fr")

    def test_a_tray_that_starts_later_gets_the_icon(self):
        p = Program(settings={"onboarded": True, "keepModelLoaded": False}).start()
        self.addCleanup(p.cleanup)
        p.wait_output(r"\[tray\] no system tray on this desktop")
        tray = Trayer()
        self.addCleanup(tray.stop)
        wait_for(lambda: tray.icons(), what="icon docked once the tray started")
        self.assertTrue(p.alive())
        self.assertEqual(p.output().count("no system tray"), 1)


class StatusNotifierTray(unittest.TestCase):
    def start(self, settings, model_phrase=None, env=None):
        panel = SniPanel()
        self.addCleanup(panel.stop)
        env = dict(env or {}, DBUS_SESSION_BUS_ADDRESS=panel.address)
        p, main, overlay = program_with_pages(self, settings, env=env, model_phrase=model_phrase)
        wait_for(lambda: panel.registered, what="item registered with the watcher")
        return panel, p, main

    def test_menu_read_over_dbusmenu_and_its_items(self):
        panel, p, main = self.start({"keepModelLoaded": False, "selectedMicrophone": "usb"})
        # The settings page reports its own devices once it has loaded; ours come after them.
        settled(panel.layout, what="menu at rest")
        main.evaluate("window.__VOZELLE__.invoke('set_microphones', {microphones: ["
                      "{deviceId: 'usb', label: 'USB & Co_mic'}, {deviceId: 'b', label: 'Built-in'}]})")
        layout = settled(lambda: (lambda l: l if find_prefix(l, "Microfone:")["label"] == "Microfone: USB & Co_mic"
                                  else None)(panel.layout()), what="microphones in the menu")
        self.assertEqual(entries(layout), [
            (STATUS, False, "", -1),
            ("Colar a última transcrição", False, "", -1),
            ("Últimas transcrições", True, "", -1),
            ("Refinar com IA", True, "checkmark", 0),
            ("Traduzir para: Inglês", True, "", -1),
            ("Microfone: USB & Co_mic", True, "", -1),
            ("Modelo: tiny", True, "", -1),
            ("Pausar atalhos por 1 hora", True, "", -1),
            ("Configurações…", True, "", -1),
            ("Verificar atualizações", True, "", -1),
            ("Sobre o Vozelle", True, "", -1),
            ("Sair", True, "", -1),
        ])
        self.assertEqual([i["type"] for i in layout].count("separator"), 5)
        self.assertEqual(find(layout, "Colar a última transcrição")["shortcut"], ["Control+Alt+V"])
        self.assertEqual(find(layout, "Sair")["shortcut"], ["Control+Q"])
        self.assertEqual(entries(find(layout, "Últimas transcrições")["children"]), [("Nenhuma ainda", False, "", -1)])
        self.assertEqual(entries(find(layout, "Microfone: USB & Co_mic")["children"]), [
            ("Padrão do sistema", True, "checkmark", 0),
            ("USB & Co_mic", True, "checkmark", 1),
            ("Built-in", True, "checkmark", 0),
        ])
        languages = entries(find(layout, "Traduzir para: Inglês")["children"])
        self.assertEqual([l[0] for l in languages], ["Inglês", "Português", "Espanhol", "Francês", "Alemão",
                                                    "Italiano", "Japonês", "Coreano", "Chinês", "Russo"])
        self.assertEqual([l[3] for l in languages], [1] + [0] * 9)
        self.assertEqual(find(layout, "Modelo: tiny")["children"], [])
        props = panel.props()
        self.assertEqual(props["ToolTip"][2], "Vozelle · " + STATUS)
        self.assertEqual(props["icon"], "idle-black")

        # Items activated from the panel have their effect.
        panel.click("Refinar com IA")
        setting_becomes(p, "refinementEnabled", True)
        settled(lambda: find(panel.layout(), "Refinar com IA")["toggle-state"] == 1, what="refine marked")
        panel.click("Traduzir para: Inglês", "Francês")
        setting_becomes(p, "targetLanguage", "fr")
        settled(lambda: [i for i in panel.layout() if i["label"] == "Traduzir para: Francês"], what="lang title")
        panel.click("Microfone: USB & Co_mic", "Padrão do sistema")
        setting_becomes(p, "selectedMicrophone", "")

        before = time.time()
        panel.click("Pausar atalhos por 1 hora")
        resume = settled(lambda: [i["label"] for i in panel.layout() if i["label"].startswith("Retomar atalhos")],
                         what="resume item")[0]
        after = time.time()
        self.assertIn(resume, {"Retomar atalhos (pausado até %s)" % local_clock(t + 3600) for t in (before, after)})
        self.assertEqual(panel.layout()[0]["label"], resume.replace("Retomar atalhos (pausado", "Pausado")[:-1])
        wait_for(lambda: panel.icons and panel.icons[-1] == "paused-black", what="paused image")
        run("xdotool", "key", "ctrl+shift+space")
        time.sleep(1.5)
        self.assertFalse(seen(main, "start-recording"), "the paused shortcut does nothing")
        panel.click(resume)
        settled(lambda: [i for i in panel.layout() if i["label"] == "Pausar atalhos por 1 hora"], what="pause back")

        # The panel's activation is the left click: the settings window on "inicio".
        panel.ask(cmd="activate")
        wait_for(lambda: p.window("Vozelle").info()["mapped"], what="settings window")
        wait_for(lambda: seen(main, "navigate") == [["navigate", {"pane": "inicio"}]], what="navigate inicio")

        panel.click("Sair")
        p.proc.wait(timeout=30)
        self.assertEqual(p.proc.returncode, 0)

    def test_icon_follows_a_dictation_and_the_text_joins_the_recent_menu(self):
        # The microphone plays a spoken take, and the server is held while it has the stop's take,
        # so the processing image lasts until the panel has read it: the panel reads an image only
        # after it was told of the change, and a dictation can be over by then.
        capture = os.path.join(os.environ.get("VZ_TEST_TMP", "/tmp"), "tray-capture-%d.wav" % os.getpid())
        spoken_take(capture)
        flags = "--use-fake-device-for-media-stream --use-fake-ui-for-media-stream " \
                "--use-file-for-fake-audio-capture=" + capture
        panel, p, main = self.start({"keepModelLoaded": True, "model": "tiny"}, model_phrase=PHRASE,
                                    env={"QTWEBENGINE_CHROMIUM_FLAGS": flags})
        p.wait_output(r"\[whisper-server\] preloaded")
        p.wait_output(r"\[hotkey:transcribe\] registered")
        p.wait_output(r"Microfone pronto para gravação instantânea!")
        wait_for(lambda: panel.icons == ["idle-black"], what="idle icon")
        server = int(subprocess.run(["pgrep", "-P", str(p.proc.pid), "whisper-server"], capture_output=True,
                                    text=True).stdout.split()[0])
        run("xdotool", "key", "ctrl+shift+space")
        wait_for(lambda: seen(main, "start-recording"), what="start-recording")
        wait_for(lambda: panel.icons[-1:] == ["listening-black"], what="listening icon")
        time.sleep(1.5)
        os.kill(server, signal.SIGSTOP)
        self.addCleanup(lambda: subprocess.run(["kill", "-CONT", str(server)], capture_output=True))
        run("xdotool", "key", "ctrl+shift+space")
        wait_for(lambda: seen(main, "stop-recording"), what="stop-recording")
        wait_for(lambda: "processing-black" in panel.icons, what="processing icon")
        os.kill(server, signal.SIGCONT)
        wait_for(lambda: panel.icons[-1:] == ["idle-black"], what="idle after the dictation")
        take = spoken_take(os.path.join(os.environ.get("VZ_TEST_TMP", "/tmp"), "tray-take-%d.wav" % os.getpid()))
        result = main.evaluate(
            "window.__VOZELLE__.invoke('transcribe_audio_command', "
            "Uint8Array.from(atob('%s'), c => c.charCodeAt(0)), {headers: {mode: 'transcribe'}})"
            % base64.b64encode(take).decode())
        self.assertEqual(result["text"], PHRASE)
        wait_for(lambda: panel.icons[-1:] == ["idle-black"], what="idle again")
        order = [i for n, i in enumerate(panel.icons) if n == 0 or panel.icons[n - 1] != i]
        self.assertEqual(order[:4], ["idle-black", "listening-black", "processing-black", "idle-black"], panel.icons)
        recent = settled(lambda: entries(find(panel.layout(), "Últimas transcrições")["children"]), what="recent")
        self.assertEqual(recent[0], (PHRASE, True, "", -1))
        self.assertTrue(find(panel.layout(), "Colar a última transcrição")["enabled"])


if __name__ == "__main__":
    unittest.main()
