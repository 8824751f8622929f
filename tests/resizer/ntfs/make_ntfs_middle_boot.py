#!/usr/bin/env python3
"""Makes an NTFS volume whose backup boot sector lies on its middle cluster,
as early NTFS versions placed it:

    make_ntfs_middle_boot.py IMAGE BYTES

mkntfs always puts $MFTMirr on the middle cluster. This script starts from a
mkntfs volume (with two files written by ntfscp), moves $MFTMirr to a free
cluster (its record's run list, the mirror copy itself and the boot sector's
mirror LCN) and writes a copy of the boot sector on the middle cluster, which
stays marked used in $Bitmap while no file claims it. It prints the middle
cluster's number and the mirror's new and old LCNs.
"""
import os
import struct
import subprocess
import sys

STRIDE = 512  # update sequence stride of NTFS records


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def unfix(record):
    """The record with its update sequence undone (each stride's last two
    bytes back from the array)."""
    rec = bytearray(record)
    offset, count = struct.unpack_from("<HH", rec, 4)
    usn = rec[offset:offset + 2]
    for i in range(1, count):
        end = i * STRIDE
        if rec[end - 2:end] != usn:
            raise SystemExit("record update sequence mismatch")
        rec[end - 2:end] = rec[offset + 2 * i:offset + 2 * i + 2]
    return rec


def fix(record):
    rec = bytearray(record)
    offset, count = struct.unpack_from("<HH", rec, 4)
    usn = rec[offset:offset + 2]
    for i in range(1, count):
        end = i * STRIDE
        rec[offset + 2 * i:offset + 2 * i + 2] = rec[end - 2:end]
        rec[end - 2:end] = usn
    return rec


def unnamed_data(rec):
    """Offset of the record's unnamed non-resident $DATA attribute."""
    at = struct.unpack_from("<H", rec, 0x14)[0]
    while at + 8 <= len(rec):
        kind, length = struct.unpack_from("<II", rec, at)
        if kind == 0xFFFFFFFF or length == 0:
            break
        if kind == 0x80 and rec[at + 9] == 0 and rec[at + 8] == 1:
            return at
        at += length
    raise SystemExit("no unnamed non-resident $DATA")


def runs(rec, attr):
    """(lcn, length) of each run of a non-resident attribute."""
    at = attr + struct.unpack_from("<H", rec, attr + 0x20)[0]
    lcn = 0
    out = []
    while rec[at] != 0:
        ls, os_ = rec[at] & 15, rec[at] >> 4
        length = int.from_bytes(rec[at + 1:at + 1 + ls], "little")
        delta = int.from_bytes(rec[at + 1 + ls:at + 1 + ls + os_], "little", signed=True)
        lcn += delta
        out.append((lcn, length))
        at += 1 + ls + os_
    return out


def encode(value, signed):
    n = 1
    while True:
        try:
            return value.to_bytes(n, "little", signed=signed)
        except OverflowError:
            n += 1


def main():
    image, size = sys.argv[1], int(sys.argv[2])
    work = os.path.dirname(os.path.abspath(image))
    with open(image, "wb") as f:
        f.truncate(size)
    run("mkntfs", "-q", "-F", "-f", "-s", "512", "-c", "4096", "-L", "Middle", image)
    for name, count in (("one.bin", 50000), ("two.bin", 300000)):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(os.urandom(count))
        run("ntfscp", "-q", image, path, name)

    with open(image, "r+b") as f:
        boot = bytearray(f.read(512))
        sector = struct.unpack_from("<H", boot, 0x0B)[0]
        cluster = sector * boot[0x0D]
        total = struct.unpack_from("<Q", boot, 0x28)[0]
        mft, mirror = struct.unpack_from("<QQ", boot, 0x30)
        code = struct.unpack_from("<b", boot, 0x40)[0]
        record = cluster * code if code > 0 else 1 << -code
        clusters = total * sector // cluster
        middle = clusters // 2
        if mirror != middle:
            raise SystemExit("mkntfs placed $MFTMirr at %d, not on the middle cluster %d" % (mirror, middle))

        def load(n):
            f.seek(mft * cluster + n * record)
            return unfix(f.read(record))

        def store(n, rec):
            f.seek(mft * cluster + n * record)
            f.write(fix(rec))

        # The cluster bitmap, through $Bitmap's runs.
        bitmap_record = load(6)
        bitmap_runs = runs(bitmap_record, unnamed_data(bitmap_record))

        def bitmap_byte(k):
            vcn = k // 8 // cluster
            for lcn, length in bitmap_runs:
                if vcn < length:
                    return (lcn + vcn) * cluster + k // 8 % cluster
                vcn -= length
            raise SystemExit("cluster %d beyond $Bitmap" % k)

        def used(k):
            f.seek(bitmap_byte(k))
            return f.read(1)[0] >> (k % 8) & 1

        def mark(k):
            at = bitmap_byte(k)
            f.seek(at)
            value = f.read(1)[0] | 1 << (k % 8)
            f.seek(at)
            f.write(bytes([value]))

        # $MFTMirr's new place: the lowest free run of its length.
        rec = load(1)
        attr = unnamed_data(rec)
        (old, length), = runs(rec, attr)
        if length != 1:
            raise SystemExit("$MFTMirr takes %d clusters, not one" % length)
        new = next(k for k in range(clusters - length)
                   if all(not used(k + i) for i in range(length)))
        pairs = attr + struct.unpack_from("<H", rec, attr + 0x20)[0]
        room = attr + struct.unpack_from("<I", rec, attr + 4)[0] - pairs
        ls, os_ = encode(length, False), encode(new, True)
        text = bytes([len(os_) << 4 | len(ls)]) + ls + os_ + b"\0"
        if len(text) > room:
            raise SystemExit("new run list does not fit")
        rec[pairs:pairs + room] = text + bytes(room - len(text))
        store(1, rec)
        for i in range(length):
            mark(new + i)
        # The mirror holds the first records as they now stand.
        mirrored = struct.unpack_from("<Q", rec, attr + 0x30)[0]
        f.seek(mft * cluster)
        head = f.read(mirrored)
        f.seek(new * cluster)
        f.write(head)

        # Both boot sectors name the new mirror; a third copy goes on the
        # middle cluster, which $Bitmap keeps as used.
        struct.pack_into("<Q", boot, 0x38, new)
        f.seek(0)
        f.write(boot)
        f.seek(total * sector)
        f.write(boot)
        f.seek(middle * cluster)
        f.write(bytes(boot) + bytes(cluster - len(boot)))
        if not used(middle):
            raise SystemExit("the middle cluster is not marked used")
    print(middle, new, old)


if __name__ == "__main__":
    main()
