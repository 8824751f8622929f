#!/usr/bin/env python3
"""Encrypted files on an NTFS volume, for the tests of raw encrypted backups.

No Debian tool encrypts, and nothing here does either: the $EFS values are
built from the layout the driver reads (header, DDF and DRF arrays of key
entries with a type-3 credential and a key identifier), and the "ciphertext"
is random bytes. Two ways in:
  * through an ntfs-3g -o efs_raw mount: system.ntfs_efsinfo set on an empty
    file or directory, then the raw bytes written (ntfs-3g marks the $DATA
    with flag 0x4000);
  * by patching the FILE record of a file ntfs-3g wrote plainly: flag 0x4000
    on every $DATA and a resident $LOGGED_UTILITY_STREAM "$EFS" appended (for
    named streams, resident values and damaged values, which ntfs-3g
    refuses).

  ntfs_efs_fixture.py IMAGE      makes the 16 MiB volume (4 KiB clusters)
"""
import os
import random
import re
import struct
import subprocess
import sys


def efs_value(ddf_entries=1, drf_entries=1):
    def entry(seed):
        fek = bytes((seed * 7 + i) & 0xFF for i in range(32))
        keyid = bytes((seed * 3 + i) & 0xFF for i in range(20))
        cred = bytearray(0x14)
        struct.pack_into("<III", cred, 0, 0x14 + 8 + len(keyid), 0, 3)
        struct.pack_into("<I", cred, 0x10, 0x14)  # key-info header behind the credential
        cred = bytes(cred) + struct.pack("<II", 8, len(keyid)) + keyid
        total = (0x10 + len(cred) + len(fek) + 3) & ~3
        head = struct.pack("<IIII", total, 0x10, len(fek), 0x10 + len(cred))
        out = head + cred + fek
        return out + bytes(total - len(out))

    def array(n, seed):
        return struct.pack("<I", n) + b"".join(entry(seed + i) for i in range(n))

    ddf = array(ddf_entries, 1) if ddf_entries else b""
    drf = array(drf_entries, 9) if drf_entries else b""
    head = bytearray(0x4C)
    struct.pack_into("<III", head, 0, 0x4C + len(ddf) + len(drf), 0, 2)
    struct.pack_into("<II", head, 0x40, 0x4C if ddf else 0, 0x4C + len(ddf) if drf else 0)
    return bytes(head) + ddf + drf


def damaged_values():
    """name -> a $EFS value the driver must refuse with 0x4000D."""
    v = efs_value()
    size = len(v)
    ddf = struct.unpack_from("<I", v, 0x40)[0]
    out = {}
    b = bytearray(v); struct.pack_into("<I", b, 0, size + 8); out["length"] = bytes(b)
    b = bytearray(v); struct.pack_into("<II", b, 0x40, 0, 0); out["none"] = bytes(b)
    b = bytearray(v); struct.pack_into("<I", b, 0x44, size + 64); out["offset"] = bytes(b)
    b = bytearray(v); struct.pack_into("<I", b, ddf, 0xFFFFFFFF); out["count"] = bytes(b)
    b = bytearray(v); struct.pack_into("<I", b, ddf + 4, 0x10000); out["entry"] = bytes(b)
    cred = ddf + 4 + struct.unpack_from("<I", v, ddf + 8)[0]
    b = bytearray(v); struct.pack_into("<I", b, cred + 0x10, 0x7FFFFF00); out["keyinfo"] = bytes(b)
    return out


def record_number(image, path):
    text = subprocess.run(["ntfsinfo", "-F", path, image], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"mft record (\d+)", text).group(1))


def patch_record(image, number, change):
    with open(image, "r+b") as f:
        boot = f.read(512)
        cluster = struct.unpack_from("<H", boot, 11)[0] * boot[13]
        mft = struct.unpack_from("<Q", boot, 0x30)[0] * cluster
        f.seek(mft + 1024 * number)
        rec = bytearray(f.read(1024))
        usa, count = struct.unpack_from("<HH", rec, 4)
        for i in range(1, count):
            rec[512 * i - 2:512 * i] = rec[usa + 2 * i:usa + 2 * i + 2]
        change(rec)
        usn = rec[usa:usa + 2]
        for i in range(1, count):
            rec[usa + 2 * i:usa + 2 * i + 2] = rec[512 * i - 2:512 * i]
            rec[512 * i - 2:512 * i] = usn
        f.seek(mft + 1024 * number)
        f.write(rec)


def attributes(rec):
    at = struct.unpack_from("<H", rec, 0x14)[0]
    while struct.unpack_from("<I", rec, at)[0] != 0xFFFFFFFF:
        yield at
        at += struct.unpack_from("<I", rec, at + 4)[0]


def encrypt_by_patch(image, path, value):
    """Flag 0x4000 on every $DATA; `value` (None: none) as a resident $EFS."""
    def change(rec):
        end = None
        for at in attributes(rec):
            kind = struct.unpack_from("<I", rec, at)[0]
            if kind == 0x80:
                rec[at + 13] |= 0x40
            if kind == 0x10:
                # the file attribute word of $STANDARD_INFORMATION
                rec[at + struct.unpack_from("<H", rec, at + 0x14)[0] + 0x21] |= 0x40
        end = struct.unpack_from("<I", rec, 0x18)[0] - 8
        if value is None:
            return
        length = (0x20 + len(value) + 7) & ~7
        instance = struct.unpack_from("<H", rec, 0x28)[0]
        attr = bytearray(length)
        struct.pack_into("<IIBBHHH", attr, 0, 0x100, length, 0, 4, 0x18, 0, instance)
        struct.pack_into("<IHH", attr, 0x10, len(value), 0x20, 0)
        attr[0x18:0x20] = "$EFS".encode("utf-16-le")
        attr[0x20:0x20 + len(value)] = value
        if end + length + 8 > struct.unpack_from("<I", rec, 0x1C)[0]:
            raise SystemExit("no room for $EFS in " + path)
        rec[end:end + length] = attr
        struct.pack_into("<I", rec, end + length, 0xFFFFFFFF)
        struct.pack_into("<I", rec, end + length + 4, 0)
        struct.pack_into("<I", rec, 0x18, end + length + 8)
        struct.pack_into("<H", rec, 0x28, instance + 1)
    patch_record(image, record_number(image, path), change)


def make(image):
    work = os.path.dirname(os.path.abspath(image))
    if os.path.exists(image):
        os.remove(image)
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    subprocess.run(["mkntfs", "-q", "-F", "-f", "-c", "4096", "-L", "Efs", image], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mnt = os.path.join(work, "mnt-efs")
    os.makedirs(mnt, exist_ok=True)
    rng = random.Random(142)
    value = efs_value()
    subprocess.run(["ntfs-3g", "-o", "efs_raw,streams_interface=xattr", image, mnt], check=True)
    try:
        for name, size in [("one.bin", 1000), ("empty.bin", 0), ("big.bin", 3000000), ("noefs.bin", 1000)]:
            p = os.path.join(mnt, name)
            open(p, "wb").close()
            os.setxattr(p, "system.ntfs_efsinfo", value)
            if size:
                with open(p, "r+b") as f:
                    f.write(rng.randbytes(size))
        os.mkdir(os.path.join(mnt, "d"))
        os.setxattr(os.path.join(mnt, "d"), "system.ntfs_efsinfo", value)
        # Small enough to stay resident in its FILE record.
        with open(os.path.join(mnt, "resident.bin"), "wb") as f:
            f.write(rng.randbytes(200))
        with open(os.path.join(mnt, "streams.bin"), "wb") as f:
            f.write(rng.randbytes(3000))
        os.setxattr(os.path.join(mnt, "streams.bin"), "user.x", rng.randbytes(5000))
        os.setxattr(os.path.join(mnt, "streams.bin"), "user.big", rng.randbytes(60000))
        # Sparse: data at 0 and at 300 KiB, ending in a hole.
        with open(os.path.join(mnt, "sparse.bin"), "wb") as f:
            f.write(rng.randbytes(8192))
            f.seek(300 * 1024)
            f.write(rng.randbytes(5000))
            f.truncate(400000)
        for name in damaged_values():
            with open(os.path.join(mnt, "bad-" + name + ".bin"), "wb") as f:
                f.write(rng.randbytes(2000))
    finally:
        subprocess.run(["umount", mnt], check=True)
    # A $EFS of 1 MiB: written as a named stream "$EFS", then retyped.
    subprocess.run(["ntfs-3g", "-o", "streams_interface=windows", image, mnt], check=True)
    try:
        with open(os.path.join(mnt, "huge.bin"), "wb") as f:
            f.write(rng.randbytes(2000))
        with open(os.path.join(mnt, "huge.bin:$EFS"), "wb") as f:
            f.write(struct.pack("<I", 1 << 20) + bytes((1 << 20) - 4))
    finally:
        subprocess.run(["umount", mnt], check=True)

    def retype(rec):
        for at in attributes(rec):
            if struct.unpack_from("<I", rec, at)[0] != 0x80:
                continue
            if rec[at + 9] == 0:
                rec[at + 13] |= 0x40
            else:
                struct.pack_into("<I", rec, at, 0x100)
    patch_record(image, record_number(image, "/huge.bin"), retype)
    encrypt_by_patch(image, "/streams.bin", value)
    encrypt_by_patch(image, "/resident.bin", value)
    encrypt_by_patch(image, "/sparse.bin", value)
    for name, bad in damaged_values().items():
        encrypt_by_patch(image, "/bad-" + name + ".bin", bad)

    # noefs.bin keeps flag 0x4000 and loses its $EFS: the name no longer matches.
    def rename(rec):
        for at in attributes(rec):
            if struct.unpack_from("<I", rec, at)[0] == 0x100:
                name = at + struct.unpack_from("<H", rec, at + 10)[0]
                rec[name + 6:name + 8] = "X".encode("utf-16-le")
    patch_record(image, record_number(image, "/noefs.bin"), rename)


if __name__ == "__main__":
    make(sys.argv[1])
