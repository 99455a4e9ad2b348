"""The first-run onboarding and the models pane in the real program: Chromium's fake capture plays
a spoken take as the microphone, the real companions recognise it with a generated model, and a
model is downloaded from a loopback repository."""
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from vzharness import program_with_pages, run, wait_for

PHRASE = "olá mundo teste"
OTHER_PHRASE = "modelo novo baixado"
SOURCE = os.environ.get("VZ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURES = os.path.join(SOURCE, "tests", "fixtures")
with open(os.path.join(SOURCE, "web", "renderer", "audio.js")) as f:
    NO_CAPTURE = "PLACEHOLDER" in f.read()


def spoken_take(folder, rate):
    raw = os.path.join(folder, "take.raw.wav")
    out = os.path.join(folder, "take-%d.wav" % rate)
    subprocess.run(["espeak-ng", "-v", "pt", "-w", raw, "bom dia, isto é um teste de ditado"], check=True)
    # a second of quiet on both sides, so a take that starts mid-file still hears the whole phrase
    subprocess.run(["sox", raw, "-r", str(rate), "-c", "1", "-b", "16", out, "pad", "1", "1"], check=True)
    return out


def fake_capture(path):
    return {"QTWEBENGINE_CHROMIUM_FLAGS": "--use-fake-device-for-media-stream --use-fake-ui-for-media-stream "
                                          "--use-file-for-fake-audio-capture=" + path}


def js(expression):
    return json.dumps(expression)


@unittest.skipIf(NO_CAPTURE, "the capture module is still a placeholder")
class FirstRun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vz-panes-")
        self.take = spoken_take(self.tmp, 48000)

    def text_of(self, main, element_id, prop="textContent"):
        return main.evaluate("document.getElementById(%s).%s" % (js(element_id), prop))

    def wait_text(self, main, element_id, expected, prop="textContent", timeout=60):
        try:
            wait_for(lambda: self.text_of(main, element_id, prop) == expected, timeout=timeout, what=element_id)
        except AssertionError:
            self.assertEqual(self.text_of(main, element_id, prop), expected)

    def click(self, main, element_id):
        main.evaluate("document.getElementById(%s).click()" % js(element_id))

    def test_onboarding_voice_test_shortcut_try_and_finish(self):
        p, main, _ = program_with_pages(self, None, fake_capture(self.take), model_phrase=PHRASE)
        window = p.window("Vozelle")
        wait_for(lambda: window.info()["mapped"], what="settings window shown on the first run")
        wait_for(lambda: "settings window ready" in p.output(), what="page start-up")
        self.assertEqual(main.evaluate("document.getElementById('onboarding').hidden"), False)
        self.assertEqual(self.text_of(main, "onb-step"), "1 de 3")
        self.assertNotIn("pré-aquecido", p.output())

        self.click(main, "onb-next-1")
        self.assertEqual(self.text_of(main, "onb-step"), "2 de 3")
        self.click(main, "onb-record")
        self.wait_text(main, "onb-test-result", '"%s"' % PHRASE)
        self.assertEqual(self.text_of(main, "onb-record"), "Gravar de novo")
        # a test take is neither pasted nor kept
        self.assertEqual(main.evaluate("window.__VOZELLE__.invoke('get_history')"), [])

        self.click(main, "onb-next-2")
        self.assertEqual(main.evaluate("document.activeElement.id"), "onb-field")
        run("xdotool", "windowfocus", "--sync", str(window.wid))
        run("xdotool", "key", "ctrl+shift+space")
        wait_for(lambda: any(e[0] == "start-recording" for e in main.evaluate("window.__seen")), what="start-recording")
        time.sleep(3)
        run("xdotool", "key", "ctrl+shift+space")
        self.wait_text(main, "onb-field", PHRASE, prop="value")
        self.wait_text(main, "onb-try-result", "Colado. Está tudo pronto.")

        self.click(main, "onb-finish")
        settings_file = os.path.join(p.data, "app.vozelle", "settings.json")

        def stored():
            try:
                with open(settings_file) as f:
                    return json.load(f).get("onboarded")
            except (OSError, ValueError):
                return None
        wait_for(lambda: stored() is True, what="onboarded stored")
        self.assertEqual(main.evaluate("document.getElementById('onboarding').hidden"), True)
        self.assertEqual(main.evaluate("document.querySelector('[data-pane]:not([hidden])').dataset.pane"), "inicio")
        p.stop()

        again, main2, _ = program_with_pages(self, None, fake_capture(self.take), home=p.home)
        wait_for(lambda: "settings window ready" in again.output(), what="second start-up")
        out = again.output()
        self.assertIn("pré-aquecido", out)
        self.assertLess(out.index("pré-aquecido"), out.index("settings window ready"))
        self.assertEqual(main2.evaluate("document.getElementById('onboarding').hidden"), True)
        self.assertFalse(again.window("Vozelle").info()["mapped"])


class Repository(http.server.BaseHTTPRequestHandler):
    """Serves one model file with its length, in slow pieces, so the page sees progress."""
    body = b""
    requests = []

    def do_GET(self):
        Repository.requests.append(self.path)
        if self.path != "/resolve/main/ggml-base.bin":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        step = len(self.body) // 8 + 1
        for i in range(0, len(self.body), step):
            self.wfile.write(self.body[i:i + step])
            self.wfile.flush()
            time.sleep(0.15)

    def log_message(self, *args):
        pass


class ModelsPane(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vz-models-")
        model = os.path.join(self.tmp, "ggml-base.bin")
        subprocess.run([sys.executable, os.path.join(FIXTURES, "make_test_model.py"), model,
                        "--phrase", OTHER_PHRASE], check=True, capture_output=True)
        with open(model, "rb") as f:
            Repository.body = f.read()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Repository)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.shutdown)
        self.take = spoken_take(self.tmp, 16000)

    def test_download_then_use_switches_the_recognition_server(self):
        env = {"VOZELLE_TEST_MODEL_REPOSITORY": "http://127.0.0.1:%d" % self.server.server_address[1]}
        p, main, _ = program_with_pages(self, {"model": "tiny"}, env, model_phrase=PHRASE)
        wait_for(lambda: "settings window ready" in p.output(), what="page start-up")
        row = "document.querySelector('#models-rows [data-model=\"base\"]')"
        main.evaluate("(window.__notes = [], new MutationObserver(() => window.__notes.push("
                      "document.getElementById('models-note').textContent)).observe("
                      "document.getElementById('models-note'), {childList: true, characterData: true, subtree: true}))")
        main.evaluate("document.querySelector('[data-nav=\"transcricao\"]').click()")
        wait_for(lambda: main.evaluate(row + "?.textContent") == "base148 MB—Baixar", what="base row to download")
        main.evaluate(row + ".querySelector('button').click()")

        done = 'base baixado. Clique em "Usar" para trocar.'
        wait_for(lambda: main.evaluate("document.getElementById('models-note').textContent") == done, timeout=60,
                 what="download end note")
        notes = main.evaluate("window.__notes")
        self.assertEqual(notes[0], "Baixando base…")
        progress = [n for n in notes if n.startswith("Baixando base · ")]
        self.assertTrue(progress, notes)
        self.assertTrue(all(n.endswith("% de 1 MB") for n in progress), progress)
        self.assertEqual(notes[-1], done)
        wait_for(lambda: main.evaluate(row + ".querySelector('button')?.textContent") == "Usar", what="Usar")
        self.assertTrue(main.evaluate("document.getElementById('models-progress').hidden"))
        path = os.path.join(p.data, "vozelle", "models", "ggml-base.bin")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), Repository.body)

        main.evaluate(row + ".querySelector('button').click()")
        wait_for(lambda: main.evaluate(row + ".textContent").endswith("Em uso"), what="Em uso")
        with open(self.take, "rb") as f:
            take = f.read()
        import base64
        result = main.evaluate(
            "window.__VOZELLE__.invoke('transcribe_audio_command', Uint8Array.from(atob('%s'), c => c.charCodeAt(0)),"
            " {headers: {mode: 'test'}})" % base64.b64encode(take).decode())
        self.assertEqual(result["text"], OTHER_PHRASE)
        self.assertRegex(p.output(), r"\[whisper-server\] .*base")


if __name__ == "__main__":
    unittest.main()
