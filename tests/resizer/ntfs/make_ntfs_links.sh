#!/bin/bash
# Makes a small NTFS volume whose files hold more names than their base
# records can: make_ntfs_links.sh IMAGE SECTOR_BYTES CLUSTER_BYTES
# Written through an ntfs-3g mount, which puts the names that do not fit
# into extension records and lists every attribute in an attribute list:
#   /keep/many.bin  first linked 12 times in /keep, then 12 times in /gone
#                   (its names in /gone lie in extension records)
#   /gone/first.bin first linked 12 times in /gone, then 12 times in /keep
#                   (names in /gone in its base record, in /keep beyond it)
#   /keep/few.bin   linked 3 times in /keep, then twice in /gone (a
#                   shorter list, which may stay in the base record)
#   /keep/plain.txt, /gone/only.txt: files of one name each
set -euo pipefail
img=$1
ss=$2
cs=$3
work=$(dirname "$img")
rm -f "$img"
truncate -s $(( 24 * 1024 * 1024 )) "$img"
mkntfs -q -F -f -T -s "$ss" -c "$cs" -L "Links $ss $cs" "$img" >/dev/null 2>&1

mnt="$work/mnt-links"
mkdir -p "$mnt"
ntfs-3g "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true' EXIT
mkdir -p "$mnt/keep" "$mnt/gone"
long=a_name_long_enough_that_few_of_them_fit_into_one_file_record
head -c 20000 /dev/urandom >"$mnt/keep/many.bin"
for i in $(seq -w 1 12); do ln "$mnt/keep/many.bin" "$mnt/keep/$long-$i"; done
for i in $(seq -w 1 12); do ln "$mnt/keep/many.bin" "$mnt/gone/$long-$i"; done
head -c 3000 /dev/urandom >"$mnt/gone/first.bin"
for i in $(seq -w 1 12); do ln "$mnt/gone/first.bin" "$mnt/gone/first-$long-$i"; done
for i in $(seq -w 1 12); do ln "$mnt/gone/first.bin" "$mnt/keep/first-$long-$i"; done
head -c 900 /dev/urandom >"$mnt/keep/few.bin"
for i in 1 2 3; do ln "$mnt/keep/few.bin" "$mnt/keep/few-$long-$i"; done
for i in 1 2; do ln "$mnt/keep/few.bin" "$mnt/gone/few-$long-$i"; done
head -c 500 /dev/urandom >"$mnt/keep/plain.txt"
head -c 700 /dev/urandom >"$mnt/gone/only.txt"
sync
umount "$mnt"
trap - EXIT
