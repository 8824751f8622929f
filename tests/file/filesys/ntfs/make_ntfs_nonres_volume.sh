#!/bin/bash
# Makes an NTFS volume for the non-resident value tests:
#   make_ntfs_nonres_volume.sh IMAGE SECTOR_BYTES CLUSTER_BYTES
# mkntfs lays it out; an ntfs-3g mount then writes an empty file, a file of
# one cluster, a file of several clusters, a small resident file, a file
# with many hard links (its names overflow the record into an attribute
# list) and, after the space is
# filled up with one file and a row of one-cluster files of which every
# other one is deleted, a file laid into the holes (hundreds of runs, its
# $DATA in extents of several records).
set -euo pipefail
img=$1
ss=$2
cs=$3
work=$(dirname "$img")
rm -f "$img"
truncate -s $(( 16 * 1024 * 1024 )) "$img"
mkntfs -q -F -Q -s "$ss" -c "$cs" -L Nonres "$img" >/dev/null 2>&1
mnt=$(mktemp -d "$work/mnt.XXXXXX")
ntfs-3g "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true; rmdir "$mnt" 2>/dev/null || true' EXIT
: >"$mnt/empty.bin"
head -c "$cs" /dev/urandom >"$mnt/one.bin"
head -c $(( cs * 7 + 123 )) /dev/urandom >"$mnt/seven.bin"
echo "linked" >"$mnt/linked.txt"
printf "resident" >"$mnt/small.txt"
for i in $(seq 1 40); do ln "$mnt/linked.txt" "$mnt/a-rather-long-name-for-hard-link-number-$i.txt"; done
mkdir "$mnt/row"
sync
free=$(( $(stat -f -c '%a' "$mnt") * $(stat -f -c '%S' "$mnt") / cs ))
holes=700
# The row's records grow the MFT by about a kilobyte each.
head -c $(( (free - 2 * holes - 2 * holes * 1024 / cs - 200) * cs )) /dev/zero >"$mnt/filler.bin"
for i in $(seq 1 $(( 2 * holes ))); do head -c "$cs" /dev/urandom >"$mnt/row/$i"; done
sync
for i in $(seq 1 2 $(( 2 * holes ))); do rm "$mnt/row/$i"; done
sync
head -c $(( (holes - 20) * cs )) /dev/urandom >"$mnt/holes.bin"
sync
umount "$mnt"
rmdir "$mnt"
trap - EXIT
