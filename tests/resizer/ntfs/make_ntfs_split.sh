#!/bin/bash
# Makes the NTFS volume of the resize record tests with the ntfs-3g tools:
#   make_ntfs_split.sh IMAGE [SECTOR_BYTES]
# 4 KiB clusters and 1 KiB records (one sector with 4096-byte sectors). ntfsfallocate calls on two files in turn
# interleave their clusters: frag.bin gets a resident stream "pad" and 130
# two-cluster fragments, which need an attribute list, between the single clusters of sep.bin, which
# is then truncated so that the fragments lie between free clusters;
# grow.bin gets 20 fragments between the clusters of sep2.bin and a resident
# stream "pad"; streams.bin gets 40 named streams and so a non-resident
# attribute list.
set -euo pipefail
img=$1
ss=${2:-512}
work=$(dirname "$img")
rm -f "$img"
truncate -s 64M "$img"
mkntfs -q -F -f -s "$ss" -c 4096 -L "Split fixture" "$img" >/dev/null 2>&1
: >"$work/empty"
head -c 3000 /dev/urandom >"$work/small"
ntfscp -q "$img" "$work/small" /small.txt
for f in frag.bin sep.bin grow.bin sep2.bin streams.bin; do ntfscp -q "$img" "$work/empty" /$f; done
head -c 300 /dev/zero >"$work/pad"
ntfscp -q -N pad "$img" "$work/pad" /frag.bin
for k in $(seq 0 129); do
  ntfsfallocate -o $((k * 8192)) -l 8192 "$img" /frag.bin >/dev/null
  ntfsfallocate -o $((k * 4096)) -l 4096 "$img" /sep.bin >/dev/null
done
for k in $(seq 0 19); do
  ntfsfallocate -o $((k * 163840)) -l 163840 "$img" /grow.bin >/dev/null
  ntfsfallocate -o $((k * 4096)) -l 4096 "$img" /sep2.bin >/dev/null
done
ntfscp -q -N pad "$img" "$work/pad" /grow.bin
head -c 5000 /dev/urandom >"$work/stream"
for k in $(seq 1 40); do ntfscp -q -N "s$k" "$img" "$work/stream" /streams.bin; done
inode=$(ntfsls -i "$img" | awk '$2 == "sep.bin" { print $1 }')
ntfstruncate -q "$img" "$inode" 0
