#!/bin/bash
# Makes an NTFS volume for the driver tests:
#   make_ntfs_volume.sh IMAGE SECTOR_BYTES CLUSTER_BYTES LABEL
# mkntfs lays it out; an ntfs-3g mount then fills it with small files
# (resident data), a text file, a sparse file with holes, and a file made
# fragmented by deleting every other file of a row before writing it.
set -euo pipefail
img=$1
ss=$2
cs=$3
label=$4
work=$(dirname "$img")
size=$(( cs >= 16384 ? 96 * 1024 * 1024 : 24 * 1024 * 1024 ))
rm -f "$img"
truncate -s "$size" "$img"
mkntfs -q -F -Q -s "$ss" -c "$cs" -L "$label" "$img" >/dev/null 2>&1
mnt=$(mktemp -d "$work/mnt.XXXXXX")
ntfs-3g "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true; rmdir "$mnt" 2>/dev/null || true' EXIT
echo "resident text" >"$mnt/small.txt"
printf 'tiny' >"$mnt/tiny.bin"
mkdir -p "$mnt/dir/sub"
echo "deep" >"$mnt/dir/sub/leaf.txt"
for i in $(seq 1 24); do head -c $(( cs * 2 )) /dev/urandom >"$mnt/row-$i.bin"; done
sync
for i in $(seq 1 2 24); do rm "$mnt/row-$i.bin"; done
sync
head -c $(( cs * 20 )) /dev/urandom >"$mnt/fragmented.bin"
python3 - "$mnt/sparse.bin" "$cs" <<'PY'
import os, sys
path, cluster = sys.argv[1], int(sys.argv[2])
with open(path, "wb") as f:
    for k in range(6):
        f.seek(k * 16 * cluster)
        f.write(os.urandom(cluster))
PY
sync
umount "$mnt"
rmdir "$mnt"
trap - EXIT
