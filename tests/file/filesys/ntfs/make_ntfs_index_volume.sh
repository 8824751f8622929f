#!/bin/bash
# Makes an NTFS volume for the index tests:
#   make_ntfs_index_volume.sh IMAGE
# mkntfs lays it out; an ntfs-3g mount then makes directories of 0, 10,
# 1,000 and 20,000 names (long, mixed-case, accented and non-Latin ones,
# and a POSIX pair equal under folding), a directory of long names whose
# tree has three levels, and files carrying object ids and reparse data.
set -euo pipefail
img=$1
work=$(dirname "$img")
rm -f "$img"
truncate -s $(( 64 * 1024 * 1024 )) "$img"
mkntfs -q -F -Q -s 512 -c 4096 -L Index "$img" >/dev/null 2>&1
mnt=$(mktemp -d "$work/mnt.XXXXXX")
ntfs-3g "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true; rmdir "$mnt" 2>/dev/null || true' EXIT
python3 - "$mnt" <<'PY'
import os, sys
mnt = sys.argv[1]
def make(d, names):
    os.mkdir(os.path.join(mnt, d))
    for n in names:
        os.close(os.open(os.path.join(mnt, d, n), os.O_CREAT | os.O_WRONLY, 0o644))
make("empty", [])
make("ten", ["zeta", "Alpha", "\u00e9t\u00e9", "\u00c9tage", "beta", "Zulu", "\u0436\u0443\u043a", "\u03b1\u03b2",
             "\u65e5\u672c", "abc"])
letters = "aBcDeFgHiJkLmNoPqRsTuVwXyZ\u00e9\u00c9\u0436\u0416\u03b1\u0391\u65e5_-~0123456789"
def name(i, width):
    s = ""
    x = i * 7919 + 17
    for _ in range(width):
        s += letters[x % len(letters)]
        x = x // len(letters) + i + 3
    return s + "." + str(i)
make("thousand", [name(i, 4 + i % 40) for i in range(1000)] + ["posix", "POSIX"])
make("many", ["f%05d-%s" % (i, name(i, 3)) for i in range(20000)])
make("long", [name(i, 200) for i in range(1500)])
PY
mkdir "$mnt/ids"
for i in $(seq 1 500); do
  : >"$mnt/ids/o$i"
  setfattr -h -n system.ntfs_object_id -v "0x$(printf '%08x' $(( i * 2654435761 % 4294967296 )))0000000000000000$(printf '%08x' "$i")" "$mnt/ids/o$i"
  : >"$mnt/ids/r$i"
  setfattr -h -n system.ntfs_reparse_data -v "0x$(printf '%02x' $(( i % 30 + 1 )))000080080000000102030405060708" "$mnt/ids/r$i"
done
sync
umount "$mnt"
rmdir "$mnt"
trap - EXIT
