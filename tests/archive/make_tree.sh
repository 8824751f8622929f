#!/bin/bash
# Makes the file tree the backup and restore tests archive, with coreutils
# and attr only, so every property can be checked back with stat, cmp,
# getfattr and readlink.
#
# Usage: make_tree.sh DIR [SMALL_FILES [SPARSE_MIB]]
#   DIR          created (must not exist); its file system must take user
#                xattrs of 60 KiB (tmpfs does, ext4 without ea_inode not)
#   SMALL_FILES  how many small files go into the 200 folders of many/
#                (default 20000; rounded down to a multiple of 200)
#   SPARSE_MIB   the sparse file's length in MiB (default 1024, at least 4):
#                every tool that reads the tree back reads its holes too
#
# Owners are set by number (chown needs root); as another user the owners
# stay the caller's and the script says so on stderr.
#
# What it makes, below DIR:
#   sizes/       empty, one, 4095, 262145 bytes, 10 MiB (random), and
#                sparse (1 GiB, data at 0, 300 MiB and its last byte; of
#                SPARSE_MIB, the middle data at 300/1024 of it)
#   links/       a hard-link trio (trio1..3) and a pair (pair1, pair2)
#   symlinks/    to a file, to a folder, to nothing; a fifo
#   xattrs/      user xattrs from 1 byte to 60 KiB, on a file and a folder
#   names/       non-ASCII names and a 255-byte name
#   modes/       modes 0400, 0755, 4755, 1777; owners 1234:5678
#   many/        SMALL_FILES small files in d000..d199
# and fixed times (touch -d) on everything but the many/ files.
set -euo pipefail

dir=${1:?usage: make_tree.sh DIR [SMALL_FILES [SPARSE_MIB]]}
small=${2:-20000}
sparse=${3:-1024}
[ "$sparse" -ge 4 ] || { echo "make_tree.sh: SPARSE_MIB must be at least 4" >&2; exit 2; }
[ -e "$dir" ] && { echo "make_tree.sh: $dir exists" >&2; exit 2; }
mkdir -p "$dir"
cd "$dir"

stamp='2021-06-15 10:20:30 UTC'

mkdir sizes links symlinks xattrs names modes many

# Sizes around the 262,144-byte block of block mode and the zero/one edges.
: > sizes/empty
printf x > sizes/one
head -c 4095 /dev/urandom > sizes/4095
head -c 262145 /dev/urandom > sizes/262145
head -c 10485760 /dev/urandom > sizes/10MiB
truncate -s "${sparse}M" sizes/sparse
printf 'start' | dd of=sizes/sparse conv=notrunc status=none
printf 'middle' | dd of=sizes/sparse bs=1M seek=$((sparse * 300 / 1024)) conv=notrunc status=none
printf 'e' | dd of=sizes/sparse bs=1 seek=$((sparse * 1024 * 1024 - 1)) conv=notrunc status=none

printf 'trio' > links/trio1
ln links/trio1 links/trio2
ln links/trio1 links/trio3
printf 'pair' > links/pair1
ln links/pair1 links/pair2

printf 'target' > symlinks/file
mkdir symlinks/folder
printf 'in' > symlinks/folder/inside
ln -s file symlinks/to-file
ln -s folder symlinks/to-folder
ln -s nowhere symlinks/dangling
mkfifo symlinks/fifo

# Values in hex, so any byte can be stored.
hexof() { head -c "$1" /dev/urandom | od -An -v -tx1 | tr -d ' \n'; }
printf 'x' > xattrs/file
mkdir xattrs/folder
setfattr -n user.one -v 0x"$(hexof 1)" xattrs/file
setfattr -n user.text -v 'plain words' xattrs/file
setfattr -n user.k4 -v 0x"$(hexof 4000)" xattrs/file
setfattr -n user.k60 -v 0x"$(hexof 61440)" xattrs/file
setfattr -n user.dir -v 'on a folder' xattrs/folder

printf 'n' > 'names/naïve café'
printf 'n' > 'names/Ωμέγα-日本語'
mkdir 'names/папка'
printf 'n' > 'names/папка/файл'
long=$(printf 'L%.0s' $(seq 255))
printf 'n' > "names/$long"

for m in 0400 0755 4755; do printf 'm' > "modes/m$m"; chmod "$m" "modes/m$m"; done
mkdir modes/sticky
chmod 1777 modes/sticky
if [ "$(id -u)" = 0 ]; then
  chown 1234:5678 modes/m0755 modes/sticky
else
  echo "make_tree.sh: not root, owners left as they are" >&2
fi

per=$((small / 200))
for d in $(seq -f '%03g' 0 199); do
  mkdir "many/d$d"
  for ((i = 0; i < per; i++)); do printf '%s' "$d-$i" > "many/d$d/f$i"; done
done

# Times last, children before their folders, so nothing moves them again.
find . -depth -mindepth 1 -not -path './many/*' -not -path ./many -print0 | xargs -0 touch -h -d "$stamp"
touch -h -d '2009-02-13 23:31:30 UTC' sizes/one symlinks/to-file
touch -h -d "$stamp" many .
