#!/bin/bash
# Makes an NTFS test volume with the ntfs-3g tools:
#   make_ntfs.sh IMAGE SECTOR_BYTES CLUSTER_BYTES COMPRESS(0|1)
# It holds a small and a large file written with ntfscp, pagefile.sys and
# hiberfil.sys, a sparse file
# (ntfsfallocate at an offset), a file grown with a hole (ntfstruncate),
# compressible text, a file of alternating clusters and holes long enough to
# need an attribute list, 150 more files in the root and a small tree with a
# hard and a symbolic link, the last ones written through an ntfs-3g mount.
set -euo pipefail
img=$1
ss=$2
cs=$3
comp=$4
work=$(dirname "$img")
record=$(( ss > 1024 ? ss : 1024 ))
pairs=$(( record / 4 + 60 ))
size=$(( 48 * 1024 * 1024 + pairs * cs * 2 ))
rm -f "$img"
truncate -s "$size" "$img"
opts=(-q -F -f -T -s "$ss" -c "$cs" -L "Fixture $ss $cs")
if [ "$comp" = 1 ]; then opts+=(-C); fi
mkntfs "${opts[@]}" "$img" >/dev/null 2>&1

head -c 3000 /dev/urandom >"$work/small"
head -c 700000 /dev/urandom >"$work/big"
: >"$work/empty"
ntfscp -q "$img" "$work/small" /small.txt
ntfscp -q "$img" "$work/big" /big.bin
ntfscp -q "$img" "$work/empty" /sparse.bin
ntfsfallocate -o 1048576 -l 65536 "$img" /sparse.bin
ntfscp -q "$img" "$work/small" /grown.bin
# A page file and a hibernation file, whose clusters a backup may leave out.
head -c 20000 /dev/urandom >"$work/paging"
ntfscp -q "$img" "$work/paging" /pagefile.sys
ntfscp -q "$img" "$work/paging" /hiberfil.sys
inode=$(ntfsls -i "$img" | awk '$2 == "grown.bin" { print $1 }')
ntfstruncate -q "$img" "$inode" 4000000

mnt="$work/mnt"
mkdir -p "$mnt"
ntfs-3g "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true' EXIT
awk 'BEGIN { for (i = 0; i < 11000; i++) print "a line of compressible text" }' >"$mnt/text.txt"
python3 - "$mnt/fragments.bin" "$cs" "$pairs" <<'PY'
import os, sys
path, cluster, pairs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "wb") as f:
    for k in range(pairs + 1):
        f.seek(2 * k * cluster)
        f.write(os.urandom(cluster))
        f.flush()
PY
# A root directory with index buffers, a nested tree, a hard link and a
# symbolic link.
for i in $(seq 1 150); do : >"$mnt/file-$i.dat"; done
mkdir -p "$mnt/tree/a/b/c"
echo deep >"$mnt/tree/a/b/c/leaf.txt"
ln "$mnt/tree/a/b/c/leaf.txt" "$mnt/tree/hard.txt"
ln -s a/b/c/leaf.txt "$mnt/tree/link"
sync
umount "$mnt"
trap - EXIT
