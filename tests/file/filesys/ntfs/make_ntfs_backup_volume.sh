#!/bin/bash
# Makes the volume of the compressed-read and backup tests:
#   make_ntfs_backup_volume.sh IMAGE CLUSTER_BYTES
# 24 MiB, kept sparse on the host. The directory /c gets the compressed
# attribute (system.ntfs_attrib_be 0x810) through an ntfs-3g mount, so the
# files written into it there are compressed: text.txt compresses well,
# mixed.bin has units of 0 to 16 clusters of random bytes (compressed,
# stored and sparse units), tail.bin ends inside a unit, pair-a.bin and
# pair-b.bin interleave (pair-a.bin needs an attribute list). ntfs-3g compresses
# only on clusters up to 4 KiB; on larger ones /c stays empty. In the root:
# sparse.bin and hole-end.bin are made by seeking past the end (the latter
# ends in a hole), plain.bin holds 100,000 random bytes, streams.bin has
# the named streams x and big, the directory d a named stream y, ids.bin
# reparse data and an object id, old.bin times before 1970, bigsd.bin a
# security descriptor of about 40 KB (an extended attribute holds at most
# 64 KiB), empty.bin nothing.
set -euo pipefail
img=$1
cs=$2
work=$(dirname "$img")
rm -f "$img"
truncate -s 24M "$img"
mkntfs -q -F -f -c "$cs" -L "Backup" "$img" >/dev/null 2>&1
mnt="$work/mnt-backup"
mkdir -p "$mnt"
ntfs-3g -o streams_interface=xattr "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true' EXIT
mkdir "$mnt/c" "$mnt/d"
python3 - "$mnt" "$cs" <<'PY'
import os, random, struct, sys
root, cluster = sys.argv[1], int(sys.argv[2])
rng = random.Random(11)
if cluster <= 4096:
    os.setxattr(os.path.join(root, "c"), "system.ntfs_attrib_be", (0x810).to_bytes(4, "big"))
    unit = 16 * cluster
    with open(os.path.join(root, "c", "text.txt"), "w") as f:
        for i in range(6000):
            f.write("a line of compressible text %d\n" % (i % 13))
    with open(os.path.join(root, "c", "mixed.bin"), "wb") as f:
        for k in [0, 16, 5, 1, 15, 0, 8, 16]:
            f.write(rng.randbytes(k * cluster) + bytes(unit - k * cluster))
    with open(os.path.join(root, "c", "tail.bin"), "wb") as f:
        f.write(b"xyz" * 20000)
    # Written a unit at a time in turn: their runs interleave, so pair-a.bin
    # has many extents and an attribute list.
    with open(os.path.join(root, "c", "pair-a.bin"), "wb") as a, open(os.path.join(root, "c", "pair-b.bin"), "wb") as b:
        for k in range(300):
            n = cluster * 2 + cluster // 2
            a.write(rng.randbytes(n) + bytes(unit - n))
            a.flush()
            b.write(rng.randbytes(cluster) + bytes(unit - cluster))
            b.flush()
with open(os.path.join(root, "sparse.bin"), "wb") as f:
    f.write(rng.randbytes(65536))
    f.seek(1 << 20)
    f.write(rng.randbytes(65536 + 100))
    f.seek(3 << 20)
    f.write(b"end")
with open(os.path.join(root, "hole-end.bin"), "wb") as f:
    f.seek(200000)
    f.write(rng.randbytes(5000))
    f.truncate(2 << 20)
with open(os.path.join(root, "plain.bin"), "wb") as f:
    f.write(rng.randbytes(100000))
open(os.path.join(root, "empty.bin"), "wb").close()
with open(os.path.join(root, "streams.bin"), "wb") as f:
    f.write(b"unnamed data\n")
os.setxattr(os.path.join(root, "streams.bin"), "user.x", b"stream x")
os.setxattr(os.path.join(root, "streams.bin"), "user.big", rng.randbytes(60000))
os.setxattr(os.path.join(root, "d"), "user.y", b"directory stream y")
with open(os.path.join(root, "ids.bin"), "wb") as f:
    f.write(b"ids\n")
os.setxattr(os.path.join(root, "ids.bin"), "system.ntfs_object_id", bytes(range(1, 17)))
os.setxattr(os.path.join(root, "ids.bin"), "system.ntfs_reparse_data",
            struct.pack("<IHH", 0x80000005, 8, 0) + bytes(range(8)))
with open(os.path.join(root, "old.bin"), "wb") as f:
    f.write(b"old\n")
# creation, change, MFT change, access: 1917 and 1950, in 100 ns since 1601.
old = [100000000000000000, 110000000000000000, 110000000000000000, 110000000000000000]
os.setxattr(os.path.join(root, "old.bin"), "system.ntfs_times", struct.pack("<4Q", *old))
with open(os.path.join(root, "bigsd.bin"), "wb") as f:
    f.write(b"big descriptor\n")
def sid(*subs):
    return struct.pack("<BB", 1, len(subs) - 1) + (5).to_bytes(6, "big") + struct.pack("<%dI" % (len(subs) - 1), *subs[1:])
def acl(count, kind):
    aces = b""
    for i in range(count):
        s = sid(5, 21, 1000, 2000, 3000, 10000 + i)
        aces += struct.pack("<BBHI", kind, 0, 8 + len(s), 0x1F01FF) + s
    return struct.pack("<BBHHH", 2, 0, 8 + len(aces), count, 0) + aces
owner = sid(5, 32, 544)
group = sid(5, 18)
dacl = acl(1000, 0)
sacl = acl(100, 2)
head = 20
o = head; g = o + len(owner); s = g + len(group); d = s + len(sacl)
sd = struct.pack("<BBHIIII", 1, 0, 0x8014, o, g, s, d) + owner + group + sacl + dacl
os.setxattr(os.path.join(root, "bigsd.bin"), "system.ntfs_acl", sd)
PY
umount "$mnt"
trap - EXIT
rmdir "$mnt"
