#!/bin/bash
# Makes an NTFS volume whose $MFTMirr and $LogFile lie at its end:
#   make_ntfs_tail.sh IMAGE FILL
# mkntfs lays a 64 MiB volume out with both in its middle, ntfsresize cuts
# it down to 35,000 KiB, so they end up in its last clusters; an ntfs-3g
# mount then writes a few files and, with FILL "full", one that takes the
# rest of the space.
set -euo pipefail
img=$1
fill=$2
work=$(dirname "$img")
rm -f "$img"
truncate -s 64M "$img"
mkntfs -q -F -Q -c 4096 -L Tail "$img" >/dev/null 2>&1
echo y | ntfsresize -f -s 35000k "$img" >/dev/null 2>&1
truncate -s 35000k "$img"
ntfsfix -d "$img" >/dev/null
mnt=$(mktemp -d "$work/mnt.XXXXXX")
ntfs-3g "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true; rmdir "$mnt" 2>/dev/null || true' EXIT
mkdir "$mnt/dir"
for i in 1 2 3; do head -c $((i * 300000)) /dev/urandom >"$mnt/dir/file$i.bin"; done
printf small >"$mnt/small.txt"
if [ "$fill" = full ]; then
  sync
  head -c $(( $(stat -f -c '%a' "$mnt") * $(stat -f -c '%S' "$mnt") )) /dev/urandom >"$mnt/rest.bin" || true
fi
umount "$mnt"
rmdir "$mnt"
trap - EXIT
