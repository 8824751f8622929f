#!/bin/sh
# One directory entry of every kind, made with coreutils (and python3 for
# the socket and the random file) in the new folder DIR:
#
#   make_entry_tree.sh DIR
#
# Run as root: it makes device nodes and gives files other owners.
set -e
mkdir "$1"
cd "$1"
python3 -c "import random; r=random.Random(7); open('regular','wb').write(bytes(r.getrandbits(8) for _ in range(70000)))"
: > empty
truncate -s 3M sparse
printf middle | dd of=sparse bs=1 seek=1048576 conv=notrunc status=none
mkdir folder
ln -s regular link
ln -s nowhere/at/all dangling
mkfifo fifo
python3 -c "import socket; s=socket.socket(socket.AF_UNIX); s.bind('socket')"
printf 'setuid\n' > setuid
chmod 4755 setuid
mkdir sticky
chmod 1777 sticky
mknod null c 1 3
mknod loop b 7 200
chown 1234:5678 regular folder
chown -h 1234:5678 link
for f in *; do touch -h -d '2021-03-04 05:06:07.891' "$f"; done
