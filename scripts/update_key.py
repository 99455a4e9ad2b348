#!/usr/bin/env python3
"""The updater's public key as a build setting: the Base64 of a minisign public-key file.

  update_key.py encode PUBFILE   prints the setting for a minisign public-key file
  update_key.py check SETTING    exits non-zero, with the reason, unless SETTING is well formed
"""
import base64
import binascii
import sys


def check(setting):
    if len(setting) != 152:
        return "expected 152 Base64 characters, got %d" % len(setting)
    try:
        text = base64.b64decode(setting, validate=True).decode("ascii")
    except (binascii.Error, UnicodeDecodeError):
        return "not the Base64 of a text file"
    lines = text.split("\n")
    if len(lines) < 2 or not lines[0].startswith("untrusted comment:"):
        return "the first line is not an untrusted comment"
    try:
        key = base64.b64decode(lines[1].strip(), validate=True)
    except binascii.Error:
        return "the key line is not Base64"
    if len(key) != 42 or key[:2] != b"Ed":
        return "the key line is not an Ed25519 minisign key"
    return None


def main(argv):
    if len(argv) == 3 and argv[1] == "encode":
        with open(argv[2], "rb") as f:
            setting = base64.b64encode(f.read()).decode("ascii")
        why = check(setting)
        if why:
            sys.exit("%s: %s" % (argv[2], why))
        print(setting)
    elif len(argv) == 3 and argv[1] == "check":
        why = check(argv[2])
        if why:
            sys.exit(why)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
