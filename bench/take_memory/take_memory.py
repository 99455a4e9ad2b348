#!/usr/bin/env python3
"""Peak resident memory of the program's main process while one take crosses from the settings
page into the dictation command, against the take's size. Each take is a WAV the page builds
itself (a quiet tone) and sends as the raw body of transcribe_audio_command in test mode, the way
the page sends a recorded take. No model is installed, so the command takes the body over and then
refuses it ("Modelo tiny não encontrado"): recognising an hour-long take would take the
recogniser many minutes, its memory is the recogniser's own process's, and the recognition
request reads the take from the command's memory without copying it. The peak is read from VmHWM
after resetting it (/proc/PID/clear_refs) just before the call, and printed as its rise over the
resident memory before the call, and as a multiple of the body.

    bench/take_memory/take_memory.py [--sizes MB,MB,...] [--limit X]

--limit makes the run fail when a take's peak rise exceeds X times its size. Runs on the display
in $DISPLAY, or on a private Xvfb when there is none. The build's program is taken from build/bin
(or $VZ_BIN_DIR).
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("VZ_BIN_DIR", os.path.join(ROOT, "build", "bin"))
os.environ.setdefault("VZ_SOURCE_DIR", ROOT)

MB = 1 << 20

# A WAV of `bytes` bytes in all (16 kHz mono 16-bit), built in the page so that only the page
# channel carries it, then sent as the dictation command's raw body.
SEND_TAKE = r"""(async () => {
  const size = %d;
  const wav = new Uint8Array(size);
  const v = new DataView(wav.buffer);
  const text = (at, s) => { for (let i = 0; i < s.length; i++) wav[at + i] = s.charCodeAt(i); };
  text(0, 'RIFF'); v.setUint32(4, size - 8, true); text(8, 'WAVE'); text(12, 'fmt ');
  v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
  v.setUint32(24, 16000, true); v.setUint32(28, 32000, true); v.setUint16(32, 2, true);
  v.setUint16(34, 16, true); text(36, 'data'); v.setUint32(40, size - 44, true);
  for (let i = 44; i + 1 < size; i += 2) v.setInt16(i, Math.round(300 * Math.sin(i / 20)), true);
  await new Promise((r) => setTimeout(r, 500));
  window.__takeSent = performance.now();
  try {
    const reply = await window.__VOZELLE__.invoke('transcribe_audio_command', wav,
                                                  {headers: {mode: 'test'}});
    return {ok: JSON.stringify(reply)};
  } catch (e) {
    return {refused: String(e)};
  }
})()"""


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def measure(sizes, limit):
    import unittest
    from vzharness import display_for_benchmarks, program_with_pages

    class Holder(unittest.TestCase):
        def runTest(self):
            pass

    xvfb = display_for_benchmarks()
    holder = Holder()
    worst = 0.0
    try:
        p, main, _ = program_with_pages(holder, {"keepModelLoaded": True})
        pid = p.proc.pid
        # A first small take, so that each measured one finds the command path warm.
        main.evaluate(SEND_TAKE % (64 * 1024))
        for size_mb in sizes:
            size = int(size_mb * MB)
            time.sleep(1)
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")  # VmHWM starts again from the present resident size
            before = status_kb(pid, "VmRSS")
            out = main.evaluate(SEND_TAKE % size)
            peak = status_kb(pid, "VmHWM")
            rise_mb = (peak - before) / 1024.0
            ratio = rise_mb / size_mb
            worst = max(worst, ratio)
            outcome = ("reply " + out["ok"]) if "ok" in out else ("refused: " + out["refused"])
            print("body %6.1f MB: peak resident %7.1f MB, %+7.1f MB over the %.1f MB before it "
                  "= %.2fx the body (%s)" % (size_mb, peak / 1024.0, rise_mb, before / 1024.0,
                                             ratio, outcome[:120]), flush=True)
            if not p.alive():
                print("the program ended during the take", flush=True)
                return 1
    finally:
        holder.doCleanups()
        if xvfb:
            xvfb.kill()
            xvfb.wait()
    if limit is not None and worst > limit:
        print("a take's peak rise was %.2fx its size, more than the %.2fx allowed" % (worst, limit))
        return 1
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="50,200", help="body sizes in MB, comma-separated")
    ap.add_argument("--limit", type=float, default=None)
    args = ap.parse_args()
    return measure([float(s) for s in args.sizes.split(",")], args.limit)


if __name__ == "__main__":
    sys.exit(main())
