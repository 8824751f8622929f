#!/usr/bin/env python3
"""Where to patch a volume image to make it hostile, read from the on-disk
layouts of FAT and ext4 themselves. Each command prints one line,
"OFFSET HEX": the byte offset in the image and the bytes to write there
(the tests write them with dd conv=notrunc).

  fat-loop IMAGE A B C   the folder entry C in A/B points back at A's cluster
  find-utf16 IMAGE TEXT CHAR   the first TEXT as UTF-16LE (a long name's
                         piece), its first CHAR as the byte offset, and CHAR
                         replaced by "/"
  ext-rename IMAGE DIR OLD NEW   the entry OLD of the folder DIR (first block
                         given by debugfs's bmap on stdin) renamed to NEW of
                         the same length
"""

import struct
import sys


def fat_layout(data):
    bps = struct.unpack_from("<H", data, 11)[0]
    spc = data[13]
    reserved = struct.unpack_from("<H", data, 14)[0]
    fats = data[16]
    root_entries = struct.unpack_from("<H", data, 17)[0]
    fat16 = struct.unpack_from("<H", data, 22)[0]
    fat_size = fat16 if fat16 else struct.unpack_from("<I", data, 36)[0]
    root_sectors = (root_entries * 32 + bps - 1) // bps
    root_start = (reserved + fats * fat_size) * bps
    data_start = root_start + root_sectors * bps
    root_cluster = 0 if fat16 else struct.unpack_from("<I", data, 44)[0]
    return bps, spc, root_start, root_sectors * bps, data_start, root_cluster


def fat_cluster_offset(layout, cluster):
    bps, spc, _, _, data_start, _ = layout
    return data_start + (cluster - 2) * spc * bps


def fat_entries(data, layout, cluster):
    """(offset, 11-byte name, first cluster) of one cluster's worth of entries."""
    bps, spc, root_start, root_size, _, root_cluster = layout
    if cluster == 0 and root_cluster == 0:
        start, size = root_start, root_size
    else:
        start, size = fat_cluster_offset(layout, cluster or root_cluster), spc * bps
    for at in range(start, start + size, 32):
        entry = data[at:at + 32]
        if entry[0] == 0:
            break
        if entry[0] == 0xE5 or entry[11] == 0x0F:
            continue
        first = struct.unpack_from("<H", entry, 20)[0] << 16 | struct.unpack_from("<H", entry, 26)[0]
        yield at, entry[:11], first


def fat_find(data, layout, cluster, name):
    short = name.upper().ljust(11).encode()
    for at, found, first in fat_entries(data, layout, cluster):
        if found == short:
            return at, first
    sys.exit("no entry " + name)


def fat_loop(image, a, b, c):
    data = open(image, "rb").read()
    layout = fat_layout(data)
    _, a_cluster = fat_find(data, layout, 0, a)
    _, b_cluster = fat_find(data, layout, a_cluster, b)
    c_at, _ = fat_find(data, layout, b_cluster, c)
    # The high word at 20 and the low word at 26: write from 20 to 28.
    patch = bytearray(data[c_at + 20:c_at + 28])
    struct.pack_into("<H", patch, 0, a_cluster >> 16)
    struct.pack_into("<H", patch, 6, a_cluster & 0xFFFF)
    print(c_at + 20, patch.hex())


def find_utf16(image, text, char):
    data = open(image, "rb").read()
    needle = text.encode("utf-16-le")
    at = data.find(needle)
    if at < 0:
        sys.exit("not found")
    print(at + text.index(char) * 2, "/".encode("utf-16-le").hex())


def ext_rename(image, old, new, block):
    data = open(image, "rb").read()
    block_size = 1024 << struct.unpack_from("<I", data, 1024 + 24)[0]
    start = block * block_size
    at = start
    while at < start + block_size:
        inode, rec_len, name_len = struct.unpack_from("<IHB", data, at)
        if rec_len < 8:
            break
        name = data[at + 8:at + 8 + name_len].decode("latin-1")
        if inode and name == old:
            if len(new) != len(old):
                sys.exit("the names differ in length")
            print(at + 8, new.encode("latin-1").hex())
            return
        at += rec_len
    sys.exit("no entry " + old)


def main():
    command = sys.argv[1]
    if command == "fat-loop":
        fat_loop(*sys.argv[2:6])
    elif command == "find-utf16":
        find_utf16(*sys.argv[2:5])
    elif command == "ext-rename":
        ext_rename(sys.argv[2], sys.argv[4], sys.argv[5], int(sys.stdin.read().split()[0]))
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
