#!/bin/bash
# Makes a small NTFS volume for the placement tests:
#   make_ntfs_place_volume.sh IMAGE
# f.txt: a small file; abc and ABC: two POSIX links of one file;
# longfilename.txt: a Win32 name with its DOS partner LONGFI~1.TXT.
set -euo pipefail
img=$1
work=$(dirname "$img")
rm -f "$img"
truncate -s 16M "$img"
mkntfs -q -F -Q -s 512 -c 4096 -L Place "$img" >/dev/null 2>&1
mnt=$(mktemp -d "$work/mnt.XXXXXX")
ntfs-3g "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true; rmdir "$mnt" 2>/dev/null || true' EXIT
echo "small file" >"$mnt/f.txt"
echo "linked" >"$mnt/abc"
ln "$mnt/abc" "$mnt/ABC"
echo "long" >"$mnt/longfilename.txt"
setfattr -n system.ntfs_dos_name -v "LONGFI~1.TXT" "$mnt/longfilename.txt"
sync
umount "$mnt"
