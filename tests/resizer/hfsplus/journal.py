#!/usr/bin/env python3
"""Gives a normalised HFS+ volume a journal with committed transactions.

The source tree of the volume holds a `.journal` of 8 MiB and a one-block
`.journal_info_block` in its root; xorriso lays both out contiguously. This
patches their catalog records (type jrnl, creator hfs+, flags 0x5000), sets
the header's journaled bit and journalInfoBlock (both copies), writes the
journal info block, a journal header and one block list per transaction,
with the journal checksums. The volume itself keeps its home state: only the
journal holds the committed metadata.

  journal.py IMAGE [--txn OP[+MOD...]]... [--wrap] [--list-size BYTES]
             [--sector BYTES]

Operations, applied in order, each over the state the ones before commit:
  rename:OLD:NEW   renames a file of the root (same length, same place in
                   the order); its leaf node and its thread's are journaled
  grow:NAME:FILE   gives the empty root file NAME the bytes of FILE in free
                   blocks: the data is written home at once (data is never
                   journaled), the catalog node, the allocation block and
                   the header block are journaled
  raw:SECTOR:FILE  journals the bytes of FILE (whole sectors) for home
                   sector SECTOR, as one block
Modifiers:
  +sums     the block list carries block checksums
  +bad      the same, with the first block's checksum wrong
  +cancel   a cancelled entry (its bytes are passed over) leads the list
--sector is the volume's sector size (512 by default): the journal header's
size and the unit of the block numbers.
--wrap puts the journal's start so that the third block list begins 2,048
bytes before the ring's end, its header and data wrapping to the ring's
start. Prints the journal's byte offset, size, start and end.
"""
import argparse
import struct
import sys

SECTOR = 512
JOURNAL_SIZE = 8 << 20


def checksum(data):
    s = 0
    for b in data:
        s = ((s << 8) ^ (s + b)) & 0xFFFFFFFF
    return (~s) & 0xFFFFFFFF


def extents_of(fork):
    out = []
    for i in range(8):
        start, count = struct.unpack_from(">II", fork, 16 + 8 * i)
        if count == 0:
            break
        out.append((start, count))
    return out


class Volume:
    def __init__(self, img):
        self.img = img
        self.bs = struct.unpack_from(">I", img, 1024 + 40)[0]
        self.total = struct.unpack_from(">I", img, 1024 + 44)[0]
        cat = extents_of(img[1024 + 272:1024 + 352])
        self.cat_blocks = [b for s, c in cat for b in range(s, s + c)]
        head = self.node_offset(0)
        self.node_size = struct.unpack_from(">H", img, head + 14 + 18)[0]
        self.total_nodes = struct.unpack_from(">I", img, head + 14 + 22)[0]

    def node_offset(self, n, node_size=None):
        size = node_size or getattr(self, "node_size", 512)
        byte = n * size
        return self.cat_blocks[byte // self.bs] * self.bs + byte % self.bs

    def records(self):
        """(node, record offset in image, key parent, key name, data offset) of every leaf record."""
        for n in range(1, self.total_nodes):
            at = self.node_offset(n)
            if self.img[at + 8] != 0xFF:
                continue
            count = struct.unpack_from(">H", self.img, at + 10)[0]
            for i in range(count):
                off = struct.unpack_from(">H", self.img, at + self.node_size - 2 * (i + 1))[0]
                klen, parent, nlen = struct.unpack_from(">HIH", self.img, at + off)
                name = self.img[at + off + 8:at + off + 8 + 2 * nlen].decode("utf-16-be")
                yield n, i, at + off, parent, name, at + off + 2 + klen

    def file_record(self, name, parent=2):
        for n, i, key, p, nm, data in self.records():
            if p == parent and nm == name and struct.unpack_from(">H", self.img, data)[0] == 2:
                return n, i, key, data
        sys.exit("journal.py: no file %r in the root" % name)

    def thread_of(self, file_id):
        for n, i, key, p, nm, data in self.records():
            if p == file_id and nm == "" and struct.unpack_from(">H", self.img, data)[0] == 4:
                return n, data
        sys.exit("journal.py: no thread for file %d" % file_id)

    def node_region(self, n):
        return (self.node_offset(n), self.node_size)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--txn", action="append", default=[])
    ap.add_argument("--wrap", action="store_true")
    ap.add_argument("--list-size", type=int, default=4096)
    ap.add_argument("--sector", type=int, default=512)
    a = ap.parse_args()
    global SECTOR
    SECTOR = a.sector

    with open(a.image, "rb") as f:
        img = bytearray(f.read())
    vol = Volume(img)
    bs = vol.bs

    # The journal files and the header, in the home state and the committed one.
    _, _, _, info_rec = vol.file_record(".journal_info_block")
    _, _, _, jrnl_rec = vol.file_record(".journal")
    for rec in (info_rec, jrnl_rec):
        img[rec + 48:rec + 58] = b"jrnlhfs+" + struct.pack(">H", 0x5000)
    info_start, info_count = struct.unpack_from(">II", img, info_rec + 88 + 16)
    j_start, j_count = struct.unpack_from(">II", img, jrnl_rec + 88 + 16)
    j_size = struct.unpack_from(">Q", img, jrnl_rec + 88)[0]
    if info_count != 1 or j_size != JOURNAL_SIZE or j_count * bs != JOURNAL_SIZE:
        sys.exit("journal.py: the journal files are not one block and 8 MiB in one extent")
    for at in (1024, len(img) - 1024):
        if img[at:at + 2] in (b"H+", b"HX"):
            attrs = struct.unpack_from(">I", img, at + 4)[0]
            struct.pack_into(">II", img, at + 4, attrs | 0x2000, struct.unpack_from(">I", img, at + 8)[0])
            struct.pack_into(">I", img, at + 12, info_start)
    jo = j_start * bs
    info = bytearray(bs)
    struct.pack_into(">I", info, 0, 1)
    struct.pack_into(">QQ", info, 36, jo, JOURNAL_SIZE)
    img[info_start * bs:(info_start + 1) * bs] = info

    work = bytearray(img)
    wvol = Volume(work)
    txns = []
    for step in a.txn:
        op, *mods = step.split("+")
        kind, *args = op.split(":")
        regions = []
        if kind == "rename":
            old, new = args
            if len(old) != len(new):
                sys.exit("journal.py: a rename keeps the name's length")
            n, i, key, data = wvol.file_record(old)
            if i == 0:
                sys.exit("journal.py: %r leads its node; its index key would change" % old)
            fid = struct.unpack_from(">I", work, data + 8)[0]
            work[key + 8:key + 8 + 2 * len(new)] = new.encode("utf-16-be")
            tn, tdata = wvol.thread_of(fid)
            work[tdata + 10:tdata + 10 + 2 * len(new)] = new.encode("utf-16-be")
            regions += [wvol.node_region(n)]
            if tn != n:
                regions += [wvol.node_region(tn)]
        elif kind == "grow":
            name, path = args
            with open(path, "rb") as f:
                content = f.read()
            n, i, key, data = wvol.file_record(name)
            fork = data + 88
            if struct.unpack_from(">Q", work, fork)[0] != 0:
                sys.exit("journal.py: %r is not empty" % name)
            count = (len(content) + bs - 1) // bs
            alloc = extents_of(work[1024 + 112:1024 + 192])
            alloc_blocks = [b for s, c in alloc for b in range(s, s + c)]

            def used(b):
                byte = work[alloc_blocks[b // 8 // bs] * bs + (b // 8) % bs]
                return byte & (0x80 >> (b % 8))

            start = next(s for s in range(vol.total - count - 2, 0, -1)
                         if not any(used(b) for b in range(s, s + count)))
            for b in range(start, start + count):
                at = alloc_blocks[b // 8 // bs] * bs + (b // 8) % bs
                work[at] |= 0x80 >> (b % 8)
                regions.append((alloc_blocks[b // 8 // bs] * bs, bs))
            padded = content + bytes(count * bs - len(content))
            # Data goes home at once, in both states.
            img[start * bs:(start + count) * bs] = padded
            work[start * bs:(start + count) * bs] = padded
            struct.pack_into(">QII", work, fork, len(content), 0, count)
            struct.pack_into(">II", work, fork + 16, start, count)
            free = struct.unpack_from(">I", work, 1024 + 48)[0]
            struct.pack_into(">I", work, 1024 + 48, free - count)
            regions += [wvol.node_region(n), (0, bs)]
        elif kind == "raw":
            sector, path = int(args[0]), args[1]
            with open(path, "rb") as f:
                content = f.read()
            if len(content) % SECTOR != 0 or (sector * SECTOR + len(content)) > len(work):
                sys.exit("journal.py: raw bytes are whole sectors inside the volume")
            work[sector * SECTOR:sector * SECTOR + len(content)] = content
            regions.append((sector * SECTOR, len(content)))
        else:
            sys.exit("journal.py: unknown operation %r" % kind)
        blocks = []
        for off, length in sorted(set(regions)):
            blocks.append((off // SECTOR, bytes(work[off:off + length])))
        txns.append((blocks, mods))

    # The block lists.
    lists = []
    for blocks, mods in txns:
        entries = []
        if "cancel" in mods:
            entries.append((0xFFFFFFFFFFFFFFFF, b"\xCC" * 1024))
        entries += blocks
        flags = 1 if ("sums" in mods or "bad" in mods) else 0
        if 16 * (len(entries) + 2) > a.list_size:
            sys.exit("journal.py: too many blocks for one list")
        head = bytearray(a.list_size)
        used = a.list_size + sum(len(d) for _, d in entries)
        struct.pack_into("<HHIII", head, 0, len(entries) + 1, len(entries) + 1, used, 0, flags)
        first = True
        for k, (num, d) in enumerate(entries):
            sum_ = checksum(d) if flags else 0
            if "bad" in mods and first and num != 0xFFFFFFFFFFFFFFFF:
                sum_ ^= 1
                first = False
            struct.pack_into("<QII", head, 32 + 16 * k, num, len(d), sum_)
        struct.pack_into("<I", head, 8, checksum(head[:32]))
        lists.append(bytes(head) + b"".join(d for _, d in entries))

    ring_begin, ring_end = SECTOR, JOURNAL_SIZE
    start = SECTOR
    if a.wrap:
        if len(lists) < 3:
            sys.exit("journal.py: --wrap needs three block lists")
        start = ring_end - 2048 - len(lists[0]) - len(lists[1])
        if start < ring_begin:
            sys.exit("journal.py: the lists are too long to wrap")
    pos = start
    for data in lists:
        first = min(len(data), ring_end - pos)
        img[jo + pos:jo + pos + first] = data[:first]
        rest = data[first:]
        if rest:
            img[jo + ring_begin:jo + ring_begin + len(rest)] = rest
            pos = ring_begin + len(rest)
        else:
            pos += first
            if pos == ring_end:
                pos = ring_begin
    end = pos
    jh = bytearray(44)
    struct.pack_into("<IIQQQIII", jh, 0, 0x4A4E4C78, 0x12345678, start, end, JOURNAL_SIZE, a.list_size, 0, SECTOR)
    struct.pack_into("<I", jh, 36, checksum(jh))
    img[jo:jo + SECTOR] = bytes(jh) + bytes(SECTOR - 44)

    with open(a.image, "wb") as f:
        f.write(img)
    print(jo, JOURNAL_SIZE, start, end)


if __name__ == "__main__":
    main()
