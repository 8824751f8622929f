#!/usr/bin/env python3
"""Writes Win32 backup streams (the records of a kind-2 chunk) made without
the library, each beside the file it stands for:

  make_win32_streams.py OUT_DIR

For every case NAME it writes OUT_DIR/NAME.stream and OUT_DIR/NAME.expected.
"""
import os
import struct
import sys


def rec(sid, content, name=""):
    n = name.encode("utf-16-le")
    return struct.pack("<IIQI", sid, 0, len(content), len(n)) + n + content


def sparse(offset, data):
    return rec(9, struct.pack("<q", offset) + data)


def main(out):
    data = bytes(range(256)) * 300
    cases = {
        "data-only": (rec(1, data), data),
        "named-and-others": (rec(1, b"named stream", ":alt") + rec(4, b"\x01" * 77) + rec(5, b"") + rec(1, data)
                             + rec(3, b"security bytes"), data),
        "sparse": (sparse(0, b"A" * 5000) + sparse(1 << 20, b"B" * 7000) + sparse(3 << 20, b""),
                   b"A" * 5000 + bytes((1 << 20) - 5000) + b"B" * 7000 + bytes((3 << 20) - (1 << 20) - 7000)),
    }
    for name, (stream, expected) in cases.items():
        with open(os.path.join(out, name + ".stream"), "wb") as f:
            f.write(stream)
        with open(os.path.join(out, name + ".expected"), "wb") as f:
            f.write(expected)


if __name__ == "__main__":
    main(sys.argv[1])
