"""A take handed to the dictation command through the real page channel, recognised by the real
whisper.cpp companions with a generated model, pasted into another application's text field."""
import base64
import http.server
import json
import os
import subprocess
import threading
import time
import unittest

import cdp
from vzharness import BIN, spoken_take, program_with_pages, run, wait_for

PHRASE = "olá mundo teste"


class TextField:
    def __init__(self, title, clipboard=None):
        self.proc = subprocess.Popen([os.path.join(BIN, "vz_textfield"), title] + ([clipboard] if clipboard else []),
                                     stdout=subprocess.PIPE,
                                     text=True, env=dict(os.environ, QT_QPA_PLATFORM="xcb"))
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_for(lambda: "ready" in self.lines, what="text field")
        wid = wait_for(lambda: run("xdotool", "search", "--name", "^%s$" % title).stdout.split(),
                       what="text field window")[0]
        self.wid = wid
        self.focus()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def focus(self):
        run("xdotool", "windowfocus", "--sync", self.wid)

    def text(self):
        texts = [l[5:] for l in self.lines if l.startswith("text:")]
        return texts[-1] if texts else ""

    def close(self):
        self.proc.kill()
        self.proc.wait()


class ChatServer(http.server.BaseHTTPRequestHandler):
    answer = "Olá, mundo teste."
    received = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        ChatServer.received.append((self.path, dict(self.headers), json.loads(body)))
        out = json.dumps({"choices": [{"message": {"content": ChatServer.answer}}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


class Dictation(unittest.TestCase):
    def start(self, settings, env=None):
        return program_with_pages(self, dict({"model": "tiny"}, **settings), env, model_phrase=PHRASE)

    def dictate(self, main, take, mode="transcribe"):
        return main.evaluate(
            "window.__VOZELLE__.invoke('transcribe_audio_command', "
            "Uint8Array.from(atob('%s'), c => c.charCodeAt(0)), {headers: {mode: '%s'}})"
            % (base64.b64encode(take).decode(), mode))

    def setUp(self):
        self.take = spoken_take(os.path.join(os.environ.get("VZ_TEST_TMP", "/tmp"), "take-%d.wav" % os.getpid()))

    def check_delivered(self, p, main, overlay, field, result, text, kind):
        self.assertEqual(result["text"], text, result)
        wait_for(lambda: field.text() == text, what="pasted text, got %r" % field.text())
        seen = wait_for(lambda: [e for e in main.evaluate("window.__seen") if e[0] == "history-changed"]
                        and main.evaluate("window.__seen"), what="history-changed")
        self.assertEqual([e[0] for e in seen], ["transcription", "history-changed"])
        self.assertEqual(seen[0][1]["text"], text)
        states = wait_for(lambda: [s for s in overlay.evaluate("window.__seen") if s[1]["state"] == "pasted"],
                          what="overlay pasted")
        self.assertEqual(states[0][1]["text"], text)
        history = main.evaluate("window.__VOZELLE__.invoke('get_history')")
        self.assertEqual((history[0]["text"], history[0]["kind"], history[0]["model"]), (text, kind, "tiny"))

    def test_server_paste_and_clipboard_restore(self):
        p, main, overlay = self.start({"keepModelLoaded": True})
        p.wait_output(r"\[whisper-server\] preloaded")
        # The user's clipboard holds a text copied in another application.
        field = TextField("vz-field-server", clipboard="text: antes")
        self.addCleanup(field.close)
        result = self.dictate(main, self.take)
        self.check_delivered(p, main, overlay, field, result, PHRASE, "local")
        self.assertRegex(p.output(), r"\[timing\] audio=\d+\.\ds stt=\d+ms llm=0ms total=\d+ms model=tiny")
        self.assertEqual(run("pgrep", "-c", "-P", str(p.proc.pid), "whisper-server").stdout.strip(), "1")
        # The user's clipboard text is back shortly after the paste.
        time.sleep(1.0)
        run("xdotool", "key", "--clearmodifiers", "ctrl+v")
        wait_for(lambda: field.text() == PHRASE + " antes", what="restored clipboard, got %r" % field.text())
        # Quitting stops the recognition server with the program.
        server_pid = run("pgrep", "-P", str(p.proc.pid), "whisper-server").stdout.strip()
        p.stop()
        self.assertEqual(p.proc.returncode, 0)
        self.assertFalse(os.path.exists("/proc/%s" % server_pid), "whisper-server outlived the program")

    def test_an_image_on_the_clipboard_gives_way_to_the_text(self):
        p, main, overlay = self.start({"keepModelLoaded": True})
        p.wait_output(r"\[whisper-server\] preloaded")
        field = TextField("vz-field-image", clipboard="image")
        self.addCleanup(field.close)
        result = self.dictate(main, self.take)
        self.check_delivered(p, main, overlay, field, result, PHRASE, "local")
        # Nothing textual to put back: the dictated text stays on the clipboard.
        time.sleep(1.0)
        run("xdotool", "key", "--clearmodifiers", "ctrl+v")
        wait_for(lambda: field.text() == PHRASE + PHRASE, what="text kept on the clipboard, got %r" % field.text())

    def test_room_noise_is_nothing_with_voice_detection(self):
        # The test model hears its phrase in any audio, so only the detector can keep noise out.
        p, main, overlay = self.start({"keepModelLoaded": True})
        p.wait_output(r"\[whisper-server\] preloaded")
        self.assertNotIn("VAD model not found", p.output())
        noise = os.path.join(os.environ.get("VZ_TEST_TMP", "/tmp"), "noise-%d.wav" % os.getpid())
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", noise, "synth", "3",
                        "whitenoise", "vol", "0.02"], check=True)
        with open(noise, "rb") as f:
            result = self.dictate(main, f.read())
        self.assertEqual((result["text"], result.get("isNoise")), ("", True), result)
        history = main.evaluate("window.__VOZELLE__.invoke('get_history')")
        self.assertEqual(history[0]["kind"], "nothing")
        # The spoken take still comes through the same server.
        self.assertEqual(self.dictate(main, self.take)["text"], PHRASE)

    def test_command_line_recogniser_and_refinement(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ChatServer)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        p, main, overlay = self.start(
            {"keepModelLoaded": False, "refinementEnabled": True, "openrouterApiKey": "sk-test-key"},
            env={"VOZELLE_TEST_OPENROUTER_BASE": "http://127.0.0.1:%d" % server.server_address[1]})
        field = TextField("vz-field-cli")
        self.addCleanup(field.close)
        result = self.dictate(main, self.take)
        self.check_delivered(p, main, overlay, field, result, ChatServer.answer, "refined")
        self.assertEqual(result["originalText"], PHRASE)
        self.assertNotIn("whisper-server", run("pgrep", "-a", "-P", str(p.proc.pid)).stdout)
        path, headers, body = ChatServer.received[-1]
        self.assertEqual(path, "/api/v1/chat/completions")
        self.assertEqual(headers["Authorization"], "Bearer sk-test-key")
        self.assertEqual(body["messages"][-1]["content"], PHRASE)
        self.assertNotIn("sk-test-key", p.output())


if __name__ == "__main__":
    unittest.main()
