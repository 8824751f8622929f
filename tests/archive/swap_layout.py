#!/usr/bin/env python3
"""Reads a swap file of pending renames from its description alone.

  swap_layout.py FILE CAPACITY

A block is CAPACITY records, oldest first, then a little-endian u64 holding
the offset at which the block begins; blocks follow each other from offset
0. A record is four strings (u32 byte length, UTF-16LE units) and then a
u32 of flags and an i64 position: 28 bytes plus twice its units.

Prints "blocks N" and then one line per record, in file order:
"<position> <flags> <target name>", or "bad <reason>" and exits 1.
"""

import struct
import sys


def main():
    data = open(sys.argv[1], "rb").read()
    capacity = int(sys.argv[2])
    at = 0
    blocks = 0
    lines = []
    while at < len(data):
        start = at
        for _ in range(capacity):
            first = at
            texts = []
            for _ in range(4):
                if at + 4 > len(data):
                    print("bad cut length at %d" % at)
                    return 1
                (length,) = struct.unpack_from("<I", data, at)
                at += 4
                if length % 2 or at + length > len(data):
                    print("bad string length %d at %d" % (length, at - 4))
                    return 1
                texts.append(data[at:at + length].decode("utf-16-le"))
                at += length
            if at + 12 > len(data):
                print("bad cut record at %d" % at)
                return 1
            flags, position = struct.unpack_from("<Iq", data, at)
            at += 12
            units = sum(len(t.encode("utf-16-le")) // 2 for t in texts)
            if at - first != 28 + 2 * units:
                print("bad record size at %d" % first)
                return 1
            lines.append("%d %d %s" % (position, flags, texts[2]))
        if at + 8 > len(data):
            print("bad missing trailer at %d" % at)
            return 1
        (trailer,) = struct.unpack_from("<Q", data, at)
        at += 8
        if trailer != start:
            print("bad trailer %d for a block at %d" % (trailer, start))
            return 1
        blocks += 1
    print("blocks %d" % blocks)
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
