#!/usr/bin/env python3
"""Prints "name NID" for every export of the given X-macro tables, computed here with
hashlib: an independent check of the runtime's own NID code."""
import base64
import hashlib
import re
import sys

SUFFIX = bytes.fromhex("518D64A635DED8C1E6B039B1C3E55230")


def nid(name: str) -> str:
    unnamed = re.fullmatch(r"Func_([0-9A-F]{16})", name)
    if unnamed:
        raw = bytes.fromhex(unnamed.group(1))
    else:
        raw = hashlib.sha1(name.encode() + SUFFIX).digest()[:8][::-1]
    return base64.b64encode(raw).decode().replace("/", "-").rstrip("=")


for path in sys.argv[1:]:
    with open(path, encoding="utf-8") as table:
        for line in table:
            match = re.match(r"\s*[A-Z_]+_EXPORT\(([A-Za-z0-9_]+)", line)
            if match:
                print(match.group(1), nid(match.group(1)))
