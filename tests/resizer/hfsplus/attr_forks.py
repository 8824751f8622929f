#!/usr/bin/env python3
"""Gives a file of an HFS+ volume a named fork kept in the attributes tree.

The kernel writes only inline attribute values; this adds the other two
kinds of record: a fork-data record (0x20) holding the fork's first eight
extents and an extents record (0x30) holding the rest. The data goes into
free blocks taken from the top of the volume in one-block-apart pieces (so
the fork needs both records), marked in the allocation file, with the free
count of both headers lowered to match. The attributes tree must be one
leaf (the kernel's, for a few attributes).

  attr_forks.py IMAGE OWNER_ID NAME DATA_FILE [--pieces N]

Prints the fork's extents as "start count" lines.
"""
import argparse
import struct
import sys


def fail(text):
    print("attr_forks.py: " + text, file=sys.stderr)
    sys.exit(1)


def extents_of(fork):
    out = []
    for i in range(8):
        start, count = struct.unpack_from(">II", fork, 16 + 8 * i)
        if count == 0:
            break
        out.append((start, count))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("owner", type=int)
    ap.add_argument("name")
    ap.add_argument("data")
    ap.add_argument("--pieces", type=int, default=10)
    args = ap.parse_args()
    img = bytearray(open(args.image, "rb").read())
    data = open(args.data, "rb").read()
    h = 1024
    block = struct.unpack_from(">I", img, h + 40)[0]
    total = struct.unpack_from(">I", img, h + 44)[0]
    free = struct.unpack_from(">I", img, h + 48)[0]
    alloc = extents_of(img[h + 112:h + 192])
    attr = extents_of(img[h + 352:h + 432])
    if not attr or len(attr) != 1:
        fail("the attributes tree must lie in one extent")

    bitmap = bytearray()
    for start, count in alloc:
        bitmap += img[start * block:(start + count) * block]

    def used(b):
        return bitmap[b // 8] & (0x80 >> (b % 8)) != 0

    def take(b):
        bitmap[b // 8] |= 0x80 >> (b % 8)

    blocks = (len(data) + block - 1) // block
    per = (blocks + args.pieces - 1) // args.pieces
    pieces = []
    b = total - 3
    left = blocks
    while left > 0 and b > 16:
        n = min(per, left)
        if all(not used(x) for x in range(b - n + 1, b + 1)) and not used(b + 1):
            pieces.append((b - n + 1, n))
            left -= n
            b -= n + 1
        else:
            b -= 1
    if left:
        fail("no room")
    pieces.sort()
    if len(pieces) <= 8:
        fail("the fork needs more than eight pieces")
    at = 0
    for start, count in pieces:
        for x in range(start, start + count):
            take(x)
        chunk = data[at:at + count * block]
        img[start * block:start * block + len(chunk)] = chunk
        at += count * block
    o = 0
    for start, count in alloc:
        img[start * block:(start + count) * block] = bitmap[o:o + count * block]
        o += count * block
    for hh in (h, len(img) - 1024):
        struct.pack_into(">I", img, hh + 48, free - blocks)

    tree = attr[0][0] * block
    node_size = struct.unpack_from(">H", img, tree + 14 + 18)[0]
    depth, root = struct.unpack_from(">HI", img, tree + 14)
    if depth != 1:
        fail("the attributes tree is not one leaf")
    leaf = tree + root * node_size
    n = struct.unpack_from(">H", img, leaf + 10)[0]
    offsets = [struct.unpack_from(">H", img, leaf + node_size - 2 - 2 * i)[0] for i in range(n + 1)]
    records = [bytes(img[leaf + offsets[i]:leaf + offsets[i + 1]]) for i in range(n)]

    name = args.name.encode("utf-16-be")
    units = len(name) // 2

    def key(start):
        return struct.pack(">HHIIH", 12 + 2 * units, 0, args.owner, start, units) + name

    def order(record):
        length = struct.unpack_from(">H", record, 0)[0]
        fid, start, nl = struct.unpack_from(">IIH", record, 4)
        return (fid, record[14:14 + 2 * nl], start)

    first8 = pieces[:8]
    rest = pieces[8:]
    fork = struct.pack(">QII", len(data), 0, blocks)
    for start, count in first8 + [(0, 0)] * (8 - len(first8)):
        fork += struct.pack(">II", start, count)
    ext = b""
    for start, count in rest + [(0, 0)] * (8 - len(rest)):
        ext += struct.pack(">II", start, count)
    if len(rest) > 8:
        fail("too many pieces")
    new = [key(0) + struct.pack(">II", 0x20, 0) + fork,
           key(sum(c for _, c in first8)) + struct.pack(">II", 0x30, 0) + ext]
    records = sorted(records + new, key=order)
    body = b"".join(records)
    if 14 + len(body) + 2 * (len(records) + 1) > node_size:
        fail("the leaf is full")
    img[leaf + 14:leaf + node_size] = bytes(node_size - 14)
    img[leaf + 14:leaf + 14 + len(body)] = body
    struct.pack_into(">H", img, leaf + 10, len(records))
    o = 14
    for i, r in enumerate(records):
        struct.pack_into(">H", img, leaf + node_size - 2 - 2 * i, o)
        o += len(r)
    struct.pack_into(">H", img, leaf + node_size - 2 - 2 * len(records), o)
    leaf_records = struct.unpack_from(">I", img, tree + 14 + 6)[0]
    struct.pack_into(">I", img, tree + 14 + 6, leaf_records + 2)
    open(args.image, "wb").write(img)
    for start, count in pieces:
        print(start, count)


if __name__ == "__main__":
    main()
