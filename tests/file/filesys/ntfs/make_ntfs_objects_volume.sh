#!/bin/bash
# Makes an NTFS volume for the object tests:
#   make_ntfs_objects_volume.sh IMAGE
# mkntfs lays it out; an ntfs-3g mount then fills it with a nested tree, a
# directory of 20,000 names, hard links, Win32 names with DOS partners
# (system.ntfs_dos_name), files of 0 bytes to 100 MB, two fragmented files
# files with the read-only, hidden and system attributes, and a file with
# an object id and reparse data.
set -euo pipefail
img=$1
work=$(dirname "$img")
rm -f "$img"
truncate -s $(( 192 * 1024 * 1024 )) "$img"
mkntfs -q -F -Q -s 512 -c 4096 -L Objects "$img" >/dev/null 2>&1
mnt=$(mktemp -d "$work/mnt.XXXXXX")
ntfs-3g "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true; rmdir "$mnt" 2>/dev/null || true' EXIT
mkdir -p "$mnt/tree/a/b/c/d" "$mnt/tree/x" "$mnt/empty" "$mnt/sizes" "$mnt/links" "$mnt/dos" "$mnt/attrs" "$mnt/frag"
echo "deep file" >"$mnt/tree/a/b/c/d/leaf.txt"
echo "in a" >"$mnt/tree/a/one"
printf 'x%.0s' $(seq 1 3000) >"$mnt/tree/x/three-thousand"
: >"$mnt/sizes/zero"
printf 'a' >"$mnt/sizes/one"
head -c 700 /dev/urandom >"$mnt/sizes/resident"
head -c 4096 /dev/urandom >"$mnt/sizes/cluster"
head -c 100001 /dev/urandom >"$mnt/sizes/odd"
head -c $(( 3 * 1024 * 1024 + 17 )) /dev/urandom >"$mnt/sizes/three-mb"
# 100 MiB of zeros (the image stays sparse on the host) with a random mark
# in every MiB.
python3 - "$mnt/sizes/hundred-mb" <<'PY'
import os, sys
with open(sys.argv[1], "wb") as f:
    for i in range(100):
        block = bytearray(1 << 20)
        block[4093:4093 + 16] = os.urandom(16)
        f.write(block)
PY
echo "shared contents" >"$mnt/links/first"
ln "$mnt/links/first" "$mnt/links/second"
mkdir "$mnt/links/other"
ln "$mnt/links/first" "$mnt/links/other/third"
echo "long" >"$mnt/dos/Long File Name.txt"
setfattr -h -v 0x4c4f4e4746497e312e545854 -n system.ntfs_dos_name "$mnt/dos/Long File Name.txt"
echo "another" >"$mnt/dos/another long name"
setfattr -h -v 0x414e4f5448457e31 -n system.ntfs_dos_name "$mnt/dos/another long name"
for a in ro:01 hidden:02 system:04 all:07; do
  name=${a%%:*}
  echo "$name" >"$mnt/attrs/$name"
  setfattr -h -v "0x000000${a##*:}" -n system.ntfs_attrib_be "$mnt/attrs/$name"
done
mkdir "$mnt/ids"
echo "tagged" >"$mnt/ids/both"
setfattr -h -n system.ntfs_object_id -v 0x0102030405060708090a0b0c0d0e0f10 "$mnt/ids/both"
setfattr -h -n system.ntfs_reparse_data -v 0x05000080080000000102030405060708 "$mnt/ids/both"
# One entry per kind of reparse point the listing tells apart: a mount
# point, file and directory symbolic links, a deduplicated file and other
# tags on a file and a directory.
mkdir "$mnt/reparse" "$mnt/reparse/mount" "$mnt/reparse/dirlink" "$mnt/reparse/dirother"
for f in filelink dedup other plain; do echo "$f" >"$mnt/reparse/$f"; done
python3 - "$mnt/reparse" <<'PY'
import os, struct, sys
d = sys.argv[1]
def u16(s):
    return s.encode("utf-16-le")
def reparse(tag, body):
    return struct.pack("<IHH", tag, len(body), 0) + body
sub, pr = u16("\\??\\C:\\x"), u16("C:\\x")
mount = reparse(0xA0000003, struct.pack("<HHHH", 0, len(sub), len(sub) + 2, len(pr)) + sub + b"\0\0" + pr + b"\0\0")
t = u16("target")
link = reparse(0xA000000C, struct.pack("<HHHHI", 0, len(t), len(t), len(t), 1) + t + t)
other = bytes.fromhex("0102030405060708")
for name, value in (("mount", mount), ("filelink", link), ("dirlink", link),
                    ("dedup", reparse(0x80000009, other)), ("other", reparse(0x80000005, other)),
                    ("dirother", reparse(0x80000005, other))):
    os.setxattr(os.path.join(d, name), "system.ntfs_reparse_data", value, follow_symlinks=False)
PY
mkdir "$mnt/many"
python3 - "$mnt/many" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(20000):
    os.close(os.open(os.path.join(d, "name-%05d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
PY
# Fragmented files: with the volume full, every other one-cluster file
# goes again and the new files take the holes.
for i in $(seq 1 80); do head -c 4096 /dev/zero >"$mnt/frag/hole$i"; done
dd if=/dev/zero of="$mnt/filler" bs=1M status=none 2>/dev/null || true
sync
for i in $(seq 1 2 80); do rm "$mnt/frag/hole$i"; done
sync
head -c $(( 24 * 4096 + 100 )) /dev/urandom >"$mnt/frag/one"
head -c $(( 9 * 4096 )) /dev/urandom >"$mnt/frag/two"
sync
rm "$mnt/filler"
sync
umount "$mnt"
rmdir "$mnt"
trap - EXIT
# The zeros of the filler need no room on the host.
fallocate --dig-holes "$img" 2>/dev/null || true
