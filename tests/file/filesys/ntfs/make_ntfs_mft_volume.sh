#!/bin/bash
# Makes a small NTFS volume whose free clusters lie in short pieces, so that
# every cluster $MFT takes becomes a run of its own:
#   make_ntfs_mft_volume.sh IMAGE CLUSTER FREE [SIZE]
# IMAGE is SIZE (4M when not given; 512-byte sectors, clusters of CLUSTER bytes). A file
# "fill" takes all but about FREE clusters; "a" and "b" are then written
# one cluster pair at a time in turn until the volume is full, and "b" is
# deleted, leaving FREE clusters in pieces of two between the pieces of
# "a". keep.txt is a small file that nothing touches.
set -euo pipefail
img=$1
cluster=$2
free=$3
size=${4:-4M}
work=$(dirname "$img")
rm -f "$img"
truncate -s "$size" "$img"
mkntfs -q -F -Q -s 512 -c "$cluster" -L Mft "$img" >/dev/null 2>&1
mnt=$(mktemp -d "$work/mnt.XXXXXX")
ntfs-3g "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true; rmdir "$mnt" 2>/dev/null || true' EXIT
echo "kept as it is" >"$mnt/keep.txt"
avail=$(df -B1 --output=avail "$mnt" | tail -1)
head -c $((avail - free * cluster)) /dev/zero >"$mnt/fill"
piece=$((2 * cluster))
exec 3>"$mnt/a" 4>"$mnt/b"
while printf "%${piece}s" a >&3 2>/dev/null && printf "%${piece}s" b >&4 2>/dev/null; do :; done
exec 3>&- 4>&-
rm "$mnt/b"
sync
umount "$mnt"
