#!/usr/bin/env python3
"""A benchmark's smoke run, for ctest: runs it once with a short take and fails when it does not
run to its end or leaves out a figure it prints at the end. It asserts no time: the figures of one
short run on a shared machine mean nothing, only that they are there.

    bench/smoke.py --expect REGEX [--expect REGEX ...] -- COMMAND [ARG ...]

Each REGEX must match somewhere in the benchmark's output.
"""
import argparse
import re
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--expect", action="append", required=True, help="a figure the output must hold")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        ap.error("no benchmark to run")
    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(proc.stdout)
    failed = []
    if proc.returncode != 0:
        failed.append("the benchmark ended with status %d" % proc.returncode)
    failed += ["no figure matching %r in its output" % e for e in args.expect
               if not re.search(e, proc.stdout, re.MULTILINE)]
    for f in failed:
        print("smoke: " + f, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
