#!/usr/bin/env python3
"""Fills a folder of a FAT32 image to the 65,536 entries a FAT folder can
hold, writing the slots directly (mtools would take minutes for as many).

Usage: fill_fat_folder.py IMAGE NAME

NAME is an 8.3 folder of the root, made by mmd, still one cluster long. Its
chain is grown to hold 65,536 entries from the first free clusters, in
every FAT; "." and ".." stay, the other slots become empty files F0000002.TXT
and up. The FSInfo free count follows.
"""

import struct
import sys

SLOTS = 65536


def main():
    path, name = sys.argv[1], sys.argv[2].upper()
    with open(path, "r+b") as f:
        boot = f.read(512)
        sector = struct.unpack_from("<H", boot, 11)[0]
        per_cluster = boot[13]
        reserved = struct.unpack_from("<H", boot, 14)[0]
        fats = boot[16]
        fat_sectors = struct.unpack_from("<I", boot, 36)[0]
        root = struct.unpack_from("<I", boot, 44)[0]
        fsinfo = struct.unpack_from("<H", boot, 48)[0]
        if struct.unpack_from("<H", boot, 22)[0] != 0 or fat_sectors == 0:
            sys.exit("not a FAT32 volume")
        cluster_bytes = sector * per_cluster
        data = reserved + fats * fat_sectors

        def at(cluster):
            return (data + (cluster - 2) * per_cluster) * sector

        f.seek(reserved * sector)
        fat = bytearray(f.read(fat_sectors * sector))
        count = len(fat) // 4

        def next_of(cluster):
            return struct.unpack_from("<I", fat, cluster * 4)[0] & 0x0FFFFFFF

        # The folder's entry in the root (one cluster of the root is enough
        # for a fresh volume).
        f.seek(at(root))
        listing = f.read(cluster_bytes)
        base, ext = (name.split(".") + [""])[:2]
        want = base.ljust(8).encode() + ext.ljust(3).encode()
        first = None
        for i in range(0, len(listing), 32):
            if listing[i:i + 11] == want:
                hi, lo = struct.unpack_from("<H", listing, i + 20)[0], struct.unpack_from("<H", listing, i + 26)[0]
                first = hi << 16 | lo
        if first is None:
            sys.exit("no folder " + name)
        if next_of(first) < 0x0FFFFFF8:
            sys.exit("the folder is longer than one cluster")
        needed = SLOTS * 32 // cluster_bytes
        chain = [first]
        for c in range(2, count):
            if len(chain) == needed:
                break
            if next_of(c) == 0:
                chain.append(c)
        if len(chain) != needed:
            sys.exit("not enough free clusters")
        for a, b in zip(chain, chain[1:]):
            struct.pack_into("<I", fat, a * 4, b)
        struct.pack_into("<I", fat, chain[-1] * 4, 0x0FFFFFFF)
        for k in range(fats):
            f.seek((reserved + k * fat_sectors) * sector)
            f.write(fat)

        f.seek(at(first))
        head = f.read(64)  # "." and ".."
        slots = bytearray(SLOTS * 32)
        slots[0:64] = head
        for i in range(2, SLOTS):
            entry = ("F%07d" % i).encode() + b"TXT"
            slots[i * 32:i * 32 + 11] = entry
            slots[i * 32 + 11] = 0x20  # archive
            struct.pack_into("<HH", slots, i * 32 + 22, 0, 0x21)  # 1980-01-01 00:00
        for n, c in enumerate(chain):
            f.seek(at(c))
            f.write(slots[n * cluster_bytes:(n + 1) * cluster_bytes])

        total = struct.unpack_from("<I", boot, 32)[0]
        clusters = (total - data) // per_cluster
        free = sum(1 for c in range(2, clusters + 2) if next_of(c) == 0)
        f.seek(fsinfo * sector + 488)
        f.write(struct.pack("<II", free, chain[-1] + 1))


if __name__ == "__main__":
    main()
