#!/bin/bash
# Makes an XFS volume with mkfs.xfs and fills it through the kernel (a loop
# device in a mount namespace of its own): files that share extents
# (cp --reflink) and one that left its share by a write, a directory whose
# block map is a B-tree, a file of hundreds of extents, times past 2038 and
# before 1970. Writes beside the image IMAGE.listing, the kernel's view of
# every entry: kind|links|size|sha256|mtime seconds|path.
# usage: make_xfs_features_volume.sh IMAGE MKFS-OPTION...
set -euo pipefail
image=$1
shift
truncate -s 320M "$image"
mkfs.xfs -q -f "$@" "$image"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/mnt"
cat >"$work/fill" <<'EOF'
set -euo pipefail
node=$(losetup -f --show "$1")
trap 'cd /; umount "$2" 2>/dev/null || true; losetup -d "$node"' EXIT
mount "$node" "$2"
cd "$2"
head -c 3000000 /dev/urandom >big
cp --reflink=always big shared
dd if=/dev/urandom of=shared bs=4096 count=3 seek=100 conv=notrunc status=none
cp --reflink=always big shared-grown
truncate -s 5000000 shared-grown
# Names of 200 bytes, each block of them taken between two files' blocks,
# so that the directory's map is too long for its inode.
mkdir btree
long=$(printf 'n%.0s' $(seq 1 200))
for i in $(seq 1 600); do
  : >"btree/$long-$i"
  head -c 4096 /dev/urandom >"pad-$i"
done
rm -f pad-*[02468]
for i in $(seq 1 400); do
  dd if=/dev/urandom of=frag bs=4096 count=1 seek=$((i * 2)) conv=notrunc status=none
done
touch -d '2100-03-04 05:06:07' late
touch -d '1905-01-02 03:04:05' early
sync
find . -mindepth 1 -printf '%y|%n|%s|%T@|%P\n' >"$3.list"
find . -type f -printf '%P\0' | xargs -0 sha256sum >"$3.sums"
EOF
unshare -m --propagation private bash "$work/fill" "$image" "$work/mnt" "$work/out"
# The device's last writes reach the file only once it is detached.
for _ in $(seq 300); do
  losetup -j "$image" | grep -q . || break
  sleep 0.1
done
! losetup -j "$image" | grep -q .
awk -F'|' 'NR == FNR { sum[substr($0, 67)] = substr($0, 1, 64); next }
  { split($4, t, "."); print $1 "|" $2 "|" $3 "|" sum[$5] "|" t[1] "|" $5 }' \
  "$work/out.sums" "$work/out.list" >"$image.listing"
