#!/bin/bash
# Makes the NTFS volume of the cluster-enlargement tests with the ntfs-3g
# tools:
#   make_ntfs_compressed.sh IMAGE CLUSTER_BYTES [plain]
# ntfscp cannot compress, so the directory /c gets the compressed attribute
# through an ntfs-3g mount (its system.ntfs_attrib_be extended attribute)
# and the files written into it there are compressed in units of 16
# clusters: text.txt compresses well; mixed.bin has units whose data are 0
# to 64 KiB of random bytes (units of every compressed length, stored and
# sparse ones); pair-a.bin and pair-b.bin are written a unit at a time in
# turn, so that their runs interleave and pair-a.bin needs an attribute
# list; alt.bin (in the root) has data in every other cluster. In the root, after the mount: sparse.bin and holes.bin get sparse
# runs from ntfsfallocate, and frag.bin and sep.bin are interleaved by
# ntfsfallocate calls in turn. With "plain" /c is not compressed.
set -euo pipefail
img=$1
cs=$2
plain=${3:-}
work=$(dirname "$img")
rm -f "$img"
truncate -s 64M "$img"
mkntfs -q -F -f -c "$cs" -L "Compressed" "$img" >/dev/null 2>&1

mnt="$work/mnt-compressed"
mkdir -p "$mnt"
ntfs-3g "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true' EXIT
mkdir "$mnt/c"
python3 - "$mnt" "$cs" "$plain" <<'PY'
import os, random, sys
root, cluster, plain = sys.argv[1], int(sys.argv[2]), sys.argv[3]
# FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_COMPRESSED: new files inherit it.
if plain != "plain":
    os.setxattr(os.path.join(root, "c"), "system.ntfs_attrib_be", (0x810).to_bytes(4, "big"))
unit = 16 * cluster
rng = random.Random(7)
with open(os.path.join(root, "c", "text.txt"), "w") as f:
    for i in range(20000):
        f.write("a line of compressible text %d\n" % (i % 13))
with open(os.path.join(root, "c", "mixed.bin"), "wb") as f:
    sizes = [k * cluster for k in range(17)] + [unit * 55 // 64, unit * 57 // 64, unit * 7 // 32, unit // 3]
    for size in sizes:
        f.write(rng.randbytes(size) + bytes(unit - size))
# Every other cluster, in the root: many extents, some of them ending
# with a hole in the middle of a larger cluster whose other half holds
# data of the next extent.
with open(os.path.join(root, "alt.bin"), "wb") as f:
    for k in range(700):
        f.seek((2 * k + 1) * cluster)
        f.write(rng.randbytes(cluster))
        f.flush()
with open(os.path.join(root, "c", "pair-a.bin"), "wb") as a, open(os.path.join(root, "c", "pair-b.bin"), "wb") as b:
    for k in range(400):
        # Odd lengths of data: blocks of two clusters hold them unevenly.
        n = cluster * 2 + cluster // 2
        a.write(rng.randbytes(n) + bytes(unit - n))
        a.flush()
        b.write(rng.randbytes(cluster) + bytes(unit - cluster))
        b.flush()
PY
sync
umount "$mnt"
trap - EXIT

: >"$work/empty"
for f in sparse.bin holes.bin frag.bin sep.bin; do ntfscp -q "$img" "$work/empty" /$f; done
ntfsfallocate -o $((cs * 37)) -l $((cs * 5)) "$img" /sparse.bin >/dev/null 2>&1
for k in 0 3 4 9 17; do ntfsfallocate -o $((k * cs)) -l "$cs" "$img" /holes.bin >/dev/null 2>&1; done
for k in $(seq 0 29); do
  ntfsfallocate -o $((k * 2 * cs)) -l $((2 * cs)) "$img" /frag.bin >/dev/null 2>&1
  ntfsfallocate -o $((k * cs)) -l "$cs" "$img" /sep.bin >/dev/null 2>&1
done
