#!/usr/bin/env python3
"""Idle memory of the running program: both pages loaded, the microphone warm (Chromium's fake
capture device), no recognition server. Sums the PSS of the program and every process below it
from /proc/<pid>/smaps_rollup, names each helper by its role, and splits the main process into
its largest mappings, so a change can be judged by where the memory went.

    bench/memory/idle_memory.py [--runs N] [--settle S] [--env NAME=VALUE ...] [--flag=--chromium-flag ...]

Runs on the display in $DISPLAY, or on a private Xvfb when there is none. The build's program is
taken from build/bin (or $VZ_BIN_DIR).
"""
import argparse
import os
import re
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("VZ_BIN_DIR", os.path.join(ROOT, "build", "bin"))
os.environ.setdefault("VZ_SOURCE_DIR", ROOT)

from proctree import pss_kb, role, tree, uss_kb  # noqa: E402


def mapping_split(pid, top=6):
    """PSS of the main process by mapped file, the largest first; anonymous memory as one row."""
    sizes = {}
    current = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$", line)
            if head:
                current = head.group(1) or "[anonymous]"
                if current.startswith("[") and current not in ("[heap]", "[stack]"):
                    current = "[anonymous]"
                current = os.path.basename(current) if current.startswith("/") else current
                continue
            m = re.match(r"^Pss:\s+(\d+) kB", line)
            if m and current:
                sizes[current] = sizes.get(current, 0) + int(m.group(1))
    rows = sorted(sizes.items(), key=lambda kv: -kv[1])
    return rows[:top], sum(v for _, v in rows[top:])


def measure(settle, env, flags):
    import unittest
    from vzharness import program_with_pages

    class Holder(unittest.TestCase):
        def runTest(self):
            pass

    holder = Holder()
    fake = "--use-fake-device-for-media-stream --use-fake-ui-for-media-stream"
    env = dict({"QTWEBENGINE_CHROMIUM_FLAGS": " ".join([fake] + flags)}, **env)
    try:
        p, main, overlay = program_with_pages(holder, {"keepModelLoaded": False}, env)
        # The page warms the microphone at start; asking again for the default reuses that stream
        # (and warms it when the page has not).
        warm = main.evaluate("import(location.origin + '/renderer/audio.js')"
                             ".then((a) => a.warmUpMicrophone(null))")
        if warm is not True:
            raise SystemExit("the microphone did not warm up")
        time.sleep(settle)
        pids = tree(p.proc.pid)
        rows = [(pid, role(pid), pss_kb(pid), uss_kb(pid)) for pid in pids]
        split = mapping_split(p.proc.pid)
        return rows, split
    finally:
        holder.doCleanups()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--settle", type=float, default=10.0)
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the program")
    ap.add_argument("--flag", action="append", default=[], help="a further Chromium flag")
    args = ap.parse_args()
    env = dict(e.split("=", 1) for e in args.env)

    from vzharness import display_for_benchmarks
    xvfb = display_for_benchmarks()
    try:
        for run in range(args.runs):
            rows, (top, rest) = measure(args.settle, env, args.flag)
            total = sum(r[2] for r in rows)
            private = sum(r[3] for r in rows)
            print("run %d: summed PSS %.1f MB over %d processes (private memory %.1f MB)"
                  % (run + 1, total / 1024, len(rows), private / 1024))
            for pid, name, kb, own in rows:
                print("  %-28s %7.1f MB PSS %7.1f MB private" % (name, kb / 1024, own / 1024))
            print("  main process by mapping:")
            for name, kb in top:
                print("    %-26s %7.1f MB" % (name, kb / 1024))
            print("    %-26s %7.1f MB" % ("(everything else)", rest / 1024))
    finally:
        if xvfb:
            xvfb.kill()


if __name__ == "__main__":
    main()
