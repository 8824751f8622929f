#!/bin/bash
# Makes a small NTFS volume for the file-filter tests with the ntfs-3g tools:
#   make_ntfs_tree.sh IMAGE SECTOR_BYTES CLUSTER_BYTES [PAGEFILES(1|0)]
# A tree of directories with files of random content and a hard link
# (written through an ntfs-3g mount), then page, hibernation and swap files written with ntfscp
# into the root and into /sub, which stays small enough for its index to
# fit in its record.
set -euo pipefail
img=$1
ss=$2
cs=$3
paging=${4:-1}
work=$(dirname "$img")
rm -f "$img"
truncate -s $(( 24 * 1024 * 1024 )) "$img"
mkntfs -q -F -f -T -s "$ss" -c "$cs" -L "Tree $ss $cs" "$img" >/dev/null 2>&1

mnt="$work/mnt-tree"
mkdir -p "$mnt"
ntfs-3g "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true' EXIT
mkdir -p "$mnt/sub" "$mnt/keep2/in" "$mnt/d4/e4/f4" "$mnt/zero/under" "$mnt/x3"
head -c 5000 /dev/urandom >"$mnt/root.bin"
head -c 300 /dev/urandom >"$mnt/sub/one.txt"
head -c 9000 /dev/urandom >"$mnt/sub/two.bin"
head -c 700 /dev/urandom >"$mnt/sub/gone.txt"
head -c 12000 /dev/urandom >"$mnt/keep2/in/a.bin"
head -c 100 /dev/urandom >"$mnt/keep2/b.txt"
ln "$mnt/keep2/b.txt" "$mnt/keep2/in/b-link.txt"
head -c 6000 /dev/urandom >"$mnt/d4/e4/f4/deep.txt"
head -c 8000 /dev/urandom >"$mnt/d4/e4/gone.bin"
head -c 50 /dev/urandom >"$mnt/d4/file4.txt"
head -c 4000 /dev/urandom >"$mnt/zero/under/z.bin"
head -c 7000 /dev/urandom >"$mnt/x3/x.bin"
sync
umount "$mnt"
trap - EXIT

if [ "$paging" = 1 ]; then
  head -c 20000 /dev/urandom >"$work/paging"
  for name in pagefile.sys hiberfil.sys swapfile.sys; do
    ntfscp -q "$img" "$work/paging" "/$name"
    ntfscp -q "$img" "$work/paging" "/sub/$name"
  done
  # Outside the root only the last names of the table count.
  ntfscp -q "$img" "$work/paging" /sub/win386.swp
fi
