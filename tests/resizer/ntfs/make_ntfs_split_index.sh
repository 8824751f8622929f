#!/bin/bash
# Makes an NTFS volume of 512-byte clusters whose folder index has a buffer
# in two runs: make_ntfs_split_index.sh IMAGE
# ntfs-3g fills 16 MiB with 1,000 files of 6,000 to 18,288 bytes in folders
# of 100, made as they fill; an index buffer (8 clusters) that the folder
# takes while the files' clusters are being given out gets the pieces left
# between them. Where ntfs-3g places what is the same every time, and
# frag3's index is in two runs with its third buffer across the cut
# (ntfsinfo -v -F /frag3 shows it).
set -euo pipefail
img=$1
rm -f "$img"
truncate -s 16M "$img"
mkntfs -q -F -Q -s 512 -c 512 "$img" >/dev/null 2>&1
mnt=$(mktemp -d)
ntfs-3g "$img" "$mnt"
trap 'umount "$mnt"; rmdir "$mnt"' EXIT
python3 - "$mnt" <<"PY"
import os, sys
m = sys.argv[1]
data = os.urandom(20000)
for i in range(1000):
    d = f'{m}/frag{i // 100}'
    os.makedirs(d, exist_ok=True)
    with open(f'{d}/f{i}', 'wb') as f: f.write(data[:6000 + (i % 7) * 2048])
PY
