#!/usr/bin/env python3
"""The whole road of a microphone dictation in the running program, from the second press of the
shortcut to the text in another application's field, against a bare request of the same take (the
WAV the page sent, in the pipeline's own form, voice-activity fields included) to the same warm
whisper-server on its Unix-domain socket, alternating, as medians and their ratio.

The microphone is Chromium's fake capture device playing a spoken file; the recogniser is the
generated test model. The road is split into: the stop reaching the page and the WAV being ready
there (with the page's own encoding time apart), the WAV crossing the page channel (timed as a
round trip of the same body to a command that does not exist), the pipeline up to the
"transcription" event (with the recognition time from the "[timing]" line), and the paste until
the field shows the text (which includes the paste's fixed 80 ms wait).

    bench/capture/stop_to_text.py [--takes 5,60] [--runs N]

Runs on the display in $DISPLAY, or on a private Xvfb when there is none.
"""
import argparse
import base64
import http.client
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("VZ_BIN_DIR", os.path.join(ROOT, "build", "bin"))
os.environ.setdefault("VZ_SOURCE_DIR", ROOT)

PHRASE = "olá mundo teste"
now_ms = lambda: time.time() * 1000.0

# Runs in the settings page: notes when the take is handed to the command and keeps its bytes,
# and when the outcome comes back.
PAGE_HOOK = r"""(() => {
  const b = window.__bench = { sends: [], outcomes: [], stops: [], wav: null };
  const send = window.api.sendAudioForTranscription;
  window.api.sendAudioForTranscription = (audio, mode) => {
    b.sends.push(Date.now());
    b.wav = new Uint8Array(audio.slice(0));
    return send(audio, mode);
  };
  // Registered after the page's own handler, so it runs once that handler has encoded the take.
  window.__VOZELLE__.listen('stop-recording', () => b.stops.push(Date.now()));
  return window.__VOZELLE__.listen('transcription', () => b.outcomes.push(Date.now())).then(() => true);
})()"""

# The channel's cost for a body of that size: a round trip to a command that does not exist.
CHANNEL_PROBE = r"""(async () => {
  const body = window.__bench.wav;
  const t0 = performance.now();
  try { await window.__VOZELLE__.invoke('bench_no_such_command', body); } catch (_) {}
  return performance.now() - t0;
})()"""

# The page's own work at the stop for a take of that length at the capture rate.
ENCODE_PROBE = r"""(async (seconds, rate) => {
  const wav = await import(location.origin + '/renderer/wav.js');
  const blocks = [];
  for (let n = 0; n < seconds * rate; n += 4096) blocks.push(new Float32Array(4096).map(() => Math.random() - 0.5));
  const t0 = performance.now();
  wav.encodeWav(wav.resampleTo16k(blocks, rate));
  return performance.now() - t0;
})(%f, %d)"""


class TimedField:
    """A text field in a process of its own that notes when each text arrives."""

    def __init__(self, title):
        self.proc = subprocess.Popen([os.path.join(os.environ["VZ_BIN_DIR"], "vz_textfield"), title],
                                     stdout=subprocess.PIPE, text=True)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 30
        while not any(l[1] == "ready" for l in self.lines) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.wid = subprocess.run(["xdotool", "search", "--sync", "--name", "^%s$" % title],
                                  capture_output=True, text=True, timeout=30).stdout.split()[0]

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append((now_ms(), line.rstrip("\n")))

    def focus(self):
        subprocess.run(["xdotool", "windowfocus", "--sync", self.wid], timeout=30)

    def clear(self):
        self.focus()
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"], timeout=30)
        time.sleep(0.3)

    def text_after(self, t):
        hits = [(at, text[5:]) for at, text in self.lines if at >= t and text.startswith("text:") and text[5:]]
        return hits[0] if hits else None

    def close(self):
        self.proc.kill()
        self.proc.wait()


class UnixHTTPConnection(http.client.HTTPConnection):
    """HTTP to the recognition server, which listens on a Unix-domain socket, not a TCP port."""

    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def server_address(program_pid):
    """The socket of the program's whisper-server and whether it was given the voice-activity
    model, from its command line."""
    out = subprocess.run(["pgrep", "-P", str(program_pid), "whisper-server"], capture_output=True, text=True).stdout
    if not out.split():
        raise SystemExit("the program has no whisper-server")
    with open("/proc/%s/cmdline" % out.split()[0], "rb") as f:
        args = [a.decode() for a in f.read().split(b"\0")]
    host = args[args.index("--host") + 1]
    if not host.startswith("unix:"):
        raise SystemExit("whisper-server listens on %r, not on a Unix-domain socket" % host)
    return host[len("unix:"):], "--vad-model" in args


def inference_fields(config, server_has_vad):
    """The fields of the pipeline's "/inference" form (inference_form in
    src/transcription/server.cpp), the voice-activity ones when the setting and the server have them."""
    if (config.get("refinementGlossary") or "").strip():
        raise SystemExit("a glossary changes the pipeline's prompt; the bare request would differ")
    fields = [("language", config["language"]), ("prompt", config["prompt"] or ""), ("response_format", "json"),
              ("no_timestamps", "true"), ("beam_size", "5"), ("best_of", "5")]
    if server_has_vad and config["voiceDetection"]:
        fields += [("vad", "true"), ("vad_threshold", "0.35"), ("vad_min_speech_duration_ms", "100"),
                   ("vad_speech_pad_ms", "200")]
    return fields


def bare_request(socket_path, wav, fields):
    """The same multipart request the pipeline sends, timed from the first byte to the answer."""
    boundary = uuid.uuid4().hex
    body = b"--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n" \
           b"Content-Type: audio/wav\r\n\r\n" % boundary.encode() + wav + b"\r\n"
    for k, v in fields:
        body += b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (
            boundary.encode(), k.encode(), v.encode())
    body += b"--%s--\r\n" % boundary.encode()
    t0 = now_ms()
    conn = UnixHTTPConnection(socket_path, timeout=300)
    conn.request("POST", "/inference", body, {"Content-Type": "multipart/form-data; boundary=" + boundary})
    answer = json.loads(conn.getresponse().read())
    elapsed = now_ms() - t0
    conn.close()
    if not answer.get("text", "").strip():
        raise SystemExit("bare request: no text in %r" % answer)
    return elapsed


def capture_file(folder):
    raw = os.path.join(folder, "spoken.raw.wav")
    out = os.path.join(folder, "spoken-48k.wav")
    subprocess.run(["espeak-ng", "-v", "pt", "-w", raw, "bom dia, isto é um teste de ditado pelo microfone"],
                   check=True)
    subprocess.run(["sox", raw, "-r", "48000", "-c", "1", "-b", "16", out], check=True)
    return out


def bench_take(seconds, runs, folder):
    from vzharness import program_with_pages, wait_for

    class Holder(unittest.TestCase):
        def runTest(self):
            pass

    holder = Holder()
    env = {"QTWEBENGINE_CHROMIUM_FLAGS": "--use-fake-device-for-media-stream --use-fake-ui-for-media-stream "
                                         "--use-file-for-fake-audio-capture=" + capture_file(folder)}
    try:
        p, main, overlay = program_with_pages(holder, {"model": "tiny", "keepModelLoaded": True, "sounds": False},
                                              env, model_phrase=PHRASE)
        field = TimedField("vz-bench-field")
        holder.addCleanup(field.close)
        p.wait_output(r"\[whisper-server\] preloaded", timeout=120)
        p.wait_output(r"Microfone pronto para gravação instantânea!", timeout=60)
        rate = int(re.search(r"AudioContext sampleRate=(\d+)", p.output()).group(1))
        main.evaluate(PAGE_HOOK)
        config = main.evaluate("window.__VOZELLE__.invoke('get_config')")
        socket_path, server_has_vad = server_address(p.proc.pid)
        fields = inference_fields(config, server_has_vad)
        rows = []
        bares = []
        wav = None
        for i in range(runs):
            # The bare request goes both before and after each dictation, so neither side always
            # meets a server that has just been idle.
            if wav is not None:
                bares.append(bare_request(socket_path, wav, fields))
            field.clear()
            sends = len(main.evaluate("window.__bench.sends"))
            timings = len(re.findall(r"\[timing\]", p.output()))
            subprocess.run(["xdotool", "key", "ctrl+shift+space"], timeout=30)
            time.sleep(seconds)
            t_stop = now_ms()
            subprocess.run(["xdotool", "key", "ctrl+shift+space"], timeout=30)
            t_sent_key = now_ms()
            got = wait_for(lambda: field.text_after(t_stop), timeout=300, what="text in the field")
            wait_for(lambda: len(re.findall(r"\[timing\]", p.output())) > timings, what="timing line")
            bench = main.evaluate("window.__bench")
            t_send, t_outcome = bench["sends"][sends], bench["outcomes"][-1]
            t_encoded = bench["stops"][-1]
            stt = int(re.findall(r"\[timing\] audio=\S+ stt=(\d+)ms", p.output())[-1])
            wav = base64.b64decode(main.evaluate(
                "(() => { let s = ''; const b = window.__bench.wav; for (let i = 0; i < b.length; i += 0x8000) "
                "s += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000)); return btoa(s); })()"))
            channel = main.evaluate(CHANNEL_PROBE)
            bares.append(bare_request(socket_path, wav, fields))
            rows.append({"road": got[0] - t_stop, "to_wav": t_send - t_stop,
                         "xdotool": t_sent_key - t_stop, "to_page_done": t_encoded - t_stop,
                         "channel": channel, "pipeline": t_outcome - t_send, "stt": stt,
                         "paste": got[0] - t_outcome, "bytes": len(wav)})
        encode = main.evaluate(ENCODE_PROBE % (seconds, rate))
        return rows, bares, rate, encode
    finally:
        holder.doCleanups()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--takes", default="5,60")
    ap.add_argument("--runs", type=int, default=0, help="runs per take (default 7 for short takes, 3 for long)")
    args = ap.parse_args()
    from vzharness import display_for_benchmarks
    xvfb = display_for_benchmarks()
    folder = tempfile.mkdtemp(prefix="vz-bench-capture-")
    try:
        for seconds in [float(s) for s in args.takes.split(",")]:
            runs = args.runs or (7 if seconds <= 10 else 3)
            rows, bares, rate, encode = bench_take(seconds, runs, folder)
            med = lambda k: statistics.median(r[k] for r in rows)
            road, bare = med("road"), statistics.median(bares)
            print("take: %.0f s from the fake microphone at %d Hz (%d-byte WAV), %d runs, medians"
                  % (seconds, rate, rows[0]["bytes"], runs))
            print("  bare request to the warm server:     %8.1f ms (%d requests)" % (bare, len(bares)))
            print("  stop press to text in the field:     %8.1f ms" % road)
            print("  ratio road / bare request: %.3f, difference %.1f ms (of which the paste's fixed wait 80 ms)"
                  % (road / bare, road - bare))
            print("  split: stop to WAV in the page %.1f ms (xdotool until it returned %.1f ms, page handler done "
                  "%.1f ms, encoding alone %.1f ms), page to native %.1f ms (round trip of the body), "
                  "pipeline %.1f ms (recognition %.0f ms), paste to text %.1f ms"
                  % (med("to_wav"), med("xdotool"), med("to_page_done"), encode, med("channel"), med("pipeline"),
                     med("stt"), med("paste")))
    finally:
        if xvfb:
            xvfb.kill()
        subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
