#!/usr/bin/env python3
"""Turns the HFS+ partition of an xorriso hybrid image into a volume of its own.

xorriso's HFS+ volume shares its file data with the ISO 9660 tree: the
volume header counts only the blocks of its own structures, the files' data
lies after them, and no block is free. This cuts the partition out from its
APM start, takes every block that a fork names, appends a new allocation
file and free space, zeroes the blocks no fork names, and writes a header
(and its alternate copy) that counts them all: a volume the kernel mounts
read-write, with room to fill.

  normalise.py ISO START_SECTOR OUTPUT [--free BLOCKS | --grow-to BLOCKS] [--hfsx]
               [--split-allocation [--overflow-owner ID]]

START_SECTOR is the partition's first 512-byte sector ("APM start and
size" of xorriso -report_system_area plain). --hfsx makes the volume HFSX:
signature HX, version 5 and a binary-ordered catalog. --split-allocation
gives the allocation file eight one-block extents in the header and the
rest in a record of a new extents overflow tree (a volume of at least 64
blocks of bitmap); --overflow-owner files that record under another file
ID, as a damaged tree would. --grow-to makes the volume exactly that many
blocks (8192 blocks of 2 KiB fit one allocation block): the free space is
what the data and the allocation file leave.
"""
import argparse
import struct
import sys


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
    ap.add_argument("iso")
    ap.add_argument("start", type=int)
    ap.add_argument("output")
    ap.add_argument("--free", type=int, default=256)
    ap.add_argument("--grow-to", type=int, default=0)
    ap.add_argument("--hfsx", action="store_true")
    ap.add_argument("--split-allocation", action="store_true")
    ap.add_argument("--overflow-owner", type=int, default=6)
    a = ap.parse_args()

    with open(a.iso, "rb") as f:
        f.seek(a.start * 512)
        src = f.read()
    header = bytearray(src[1024:1536])
    if header[0:2] != b"H+":
        sys.exit("normalise: no HFS+ header at sector %d" % a.start)
    bs = struct.unpack_from(">I", header, 40)[0]

    def block(n, count=1):
        data = src[n * bs:(n + count) * bs]
        return data + bytes(count * bs - len(data))

    forks = {}
    names = ["allocation", "extents", "catalog", "attributes", "startup"]
    for i, name in enumerate(names):
        forks[name] = header[112 + 80 * i:192 + 80 * i]

    used = []
    # A split allocation file comes with a new extents overflow file: the
    # old one's blocks are no fork's any more, and stay free.
    kept = ("catalog", "attributes", "startup") if a.split_allocation else ("extents", "catalog", "attributes", "startup")
    for name in kept:
        used += extents_of(forks[name])
    # The catalog's file records name the data of every file.
    cat = b"".join(block(s, c) for s, c in extents_of(forks["catalog"]))
    node_size = struct.unpack_from(">H", cat, 14 + 18)[0]
    total_nodes = struct.unpack_from(">I", cat, 14 + 22)[0]
    for n in range(1, total_nodes):
        node = cat[n * node_size:(n + 1) * node_size]
        if len(node) < node_size or struct.unpack_from(">b", node, 8)[0] != -1:
            continue
        records = struct.unpack_from(">H", node, 10)[0]
        for r in range(records):
            off = struct.unpack_from(">H", node, node_size - 2 * (r + 1))[0]
            key_len = struct.unpack_from(">H", node, off)[0]
            data = off + 2 + key_len + (key_len & 1)
            if struct.unpack_from(">H", node, data)[0] == 2:
                for fork_at in (88, 168):
                    used += extents_of(node[data + fork_at:data + fork_at + 80])

    reserved = (1536 + bs - 1) // bs
    data_end = max([reserved] + [s + c for s, c in used])
    ext_node = struct.unpack_from(">H", block(extents_of(forks["extents"])[0][0]), 14 + 18)[0]
    ext_blocks = 0
    if a.split_allocation:
        # A new extents overflow file of two nodes (header and one leaf)
        # before the allocation file.
        ext_blocks = (2 * ext_node + bs - 1) // bs
        ext_at = data_end
        data_end += ext_blocks
        used.append((ext_at, ext_blocks))
    alloc_blocks = 1
    while True:
        total = data_end + alloc_blocks + a.free
        if a.grow_to:
            total = a.grow_to
            if total < data_end + alloc_blocks + 8:
                sys.exit("normalise: %d blocks leave no room" % total)
        if a.split_allocation and alloc_blocks < 9:
            alloc_blocks += 1
            continue
        # The alternate header's block is the last one.
        if (total + 7) // 8 <= alloc_blocks * bs:
            break
        alloc_blocks += 1
    used.append((data_end, alloc_blocks))
    used.append((0, reserved))
    tail_first = (total * bs - 1024) // bs
    used.append((tail_first, total - tail_first))

    bitmap = bytearray(alloc_blocks * bs)
    marked = set()
    for s, c in used:
        for b in range(s, s + c):
            marked.add(b)
            bitmap[b // 8] |= 0x80 >> (b % 8)
    out = bytearray(total * bs)
    for b in sorted(marked):
        if b < data_end:
            out[b * bs:(b + 1) * bs] = block(b)
    out[data_end * bs:(data_end + alloc_blocks) * bs] = bitmap

    struct.pack_into(">I", header, 44, total)
    struct.pack_into(">I", header, 48, total - len(marked))
    struct.pack_into(">I", header, 52, data_end + alloc_blocks)
    # Not locked: the kernel mounts it read-write.
    attributes = struct.unpack_from(">I", header, 4)[0] & ~0x8000
    struct.pack_into(">I", header, 4, attributes)
    alloc = bytearray(80)
    struct.pack_into(">QIIII", alloc, 0, alloc_blocks * bs, bs, alloc_blocks, data_end, alloc_blocks)
    header[112:192] = alloc
    if a.split_allocation:
        alloc = bytearray(80)
        struct.pack_into(">QII", alloc, 0, alloc_blocks * bs, bs, alloc_blocks)
        for i in range(8):
            struct.pack_into(">II", alloc, 16 + 8 * i, data_end + i, 1)
        header[112:192] = alloc
        tree = bytearray(ext_blocks * bs)
        struct.pack_into(">IIbBHH", tree, 0, 0, 0, 1, 0, 3, 0)
        struct.pack_into(">HIIIIHHII", tree, 14, 1, 1, 1, 1, 1, ext_node, 10, 2, 0)
        struct.pack_into(">I", tree, 14 + 32, bs)
        struct.pack_into(">I", tree, 14 + 38, 0x2)
        tree[248] = 0xC0
        for i, off in enumerate((14, 120, 248, ext_node - 8)):
            struct.pack_into(">H", tree, ext_node - 2 * (i + 1), off)
        leaf = bytearray(ext_node)
        struct.pack_into(">IIbBHH", leaf, 0, 0, 0, -1, 1, 1, 0)
        struct.pack_into(">HBBII", leaf, 14, 10, 0, 0, a.overflow_owner, 8)
        struct.pack_into(">II", leaf, 26, data_end + 8, alloc_blocks - 8)
        struct.pack_into(">H", leaf, ext_node - 2, 14)
        struct.pack_into(">H", leaf, ext_node - 4, 90)
        tree[ext_node:2 * ext_node] = leaf
        out[ext_at * bs:(ext_at + ext_blocks) * bs] = tree
        ext = bytearray(80)
        struct.pack_into(">QIIII", ext, 0, 2 * ext_node, bs, ext_blocks, ext_at, ext_blocks)
        header[192:272] = ext
    if a.hfsx:
        header[0:4] = b"HX\x00\x05"
        s, _ = extents_of(forks["catalog"])[0]
        out[s * bs + 14 + 37] = 0xBC
    out[1024:1536] = header
    out[total * bs - 1024:total * bs - 512] = header
    with open(a.output, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
