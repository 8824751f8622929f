#!/usr/bin/env python3
"""Fragments files of the root folder of an HFS+ volume, as interleaved appends would.

  fragment.py IMAGE SEED NAME...

IMAGE is a volume of normalise.py (its files' data contiguous, free space
behind the allocation file). Each named file's data fork is moved into the
free space in up to eight runs, the runs of all files laid out in turn
(a run of the first file, then of the second, ...), as files grown side by
side take their blocks. Sometimes a free block is left between two runs. The
catalog records and the allocation file are rewritten; the old blocks are
freed and zeroed, so the free count stays as it was. Every fork keeps to its
eight extents in the catalog record.
"""
import random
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
    path, seed, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    rng = random.Random(seed)
    with open(path, "rb") as f:
        img = bytearray(f.read())
    header = img[1024:1536]
    bs, total = struct.unpack_from(">II", header, 40)

    def fork_bytes(fork):
        return b"".join(bytes(img[s * bs:(s + c) * bs]) for s, c in extents_of(fork))

    def fork_offset(fork, at):
        # Image offset of byte `at` of a special file.
        for s, c in extents_of(fork):
            if at < c * bs:
                return s * bs + at
            at -= c * bs
        sys.exit("fragment: offset past the fork")

    alloc_fork = header[112:192]
    cat_fork = header[272:352]
    bitmap_at = [fork_offset(alloc_fork, 0)]
    assert len(extents_of(alloc_fork)) == 1, "fragment: the allocation file must be one extent"

    def used(b):
        return img[bitmap_at[0] + b // 8] & (0x80 >> (b % 8)) != 0

    def mark(b, on):
        if on:
            img[bitmap_at[0] + b // 8] |= 0x80 >> (b % 8)
        else:
            img[bitmap_at[0] + b // 8] &= ~(0x80 >> (b % 8)) & 0xFF

    cat = fork_bytes(cat_fork)
    node_size = struct.unpack_from(">H", cat, 14 + 18)[0]
    total_nodes = struct.unpack_from(">I", cat, 14 + 22)[0]
    records = {}
    for n in range(1, total_nodes):
        node = cat[n * node_size:(n + 1) * node_size]
        if len(node) < node_size or struct.unpack_from(">b", node, 8)[0] != -1:
            continue
        for r in range(struct.unpack_from(">H", node, 10)[0]):
            off = struct.unpack_from(">H", node, node_size - 2 * (r + 1))[0]
            key_len, parent, length = struct.unpack_from(">HIH", node, off)
            name = node[off + 8:off + 8 + 2 * length].decode("utf-16-be")
            data = off + 2 + key_len + (key_len & 1)
            if parent == 2 and name in names and struct.unpack_from(">H", node, data)[0] == 2:
                records[name] = n * node_size + data + 88
    missing = [n for n in names if n not in records]
    if missing:
        sys.exit("fragment: no file record for %s" % missing)

    # Each file's data and its run lengths (at most eight runs).
    plans = []
    for name in names:
        fork = cat[records[name]:records[name] + 80]
        blocks = b"".join(bytes(img[s * bs:(s + c) * bs]) for s, c in extents_of(fork))
        count = len(blocks) // bs
        runs = min(8, count)
        cuts = sorted(rng.sample(range(1, count), runs - 1)) if runs > 1 else []
        lengths = [b - a for a, b in zip([0] + cuts, cuts + [count])]
        plans.append([name, fork, blocks, lengths, []])
        for s, c in extents_of(fork):
            for b in range(s, s + c):
                mark(b, False)
                img[b * bs:(b + 1) * bs] = bytes(bs)

    # normalise.py leaves the free space behind the allocation file.
    cursor = sum(extents_of(alloc_fork)[0])
    for turn in range(8):
        for plan in plans:
            if turn >= len(plan[3]):
                continue
            if rng.random() < 0.3:
                cursor += 1
            length = plan[3][turn]
            if cursor + length > total - 1:
                sys.exit("fragment: not enough free space")
            for b in range(cursor, cursor + length):
                assert not used(b)
                mark(b, True)
            plan[4].append((cursor, length))
            cursor += length

    for name, fork, blocks, lengths, runs in plans:
        new = bytearray(fork)
        new[16:80] = bytes(64)
        done = 0
        for i, (s, c) in enumerate(runs):
            struct.pack_into(">II", new, 16 + 8 * i, s, c)
            img[s * bs:(s + c) * bs] = blocks[done * bs:(done + c) * bs]
            done += c
        at = fork_offset(cat_fork, records[name])
        img[at:at + 80] = new

    with open(path, "wb") as f:
        f.write(img)


if __name__ == "__main__":
    main()
