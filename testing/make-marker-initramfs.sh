#!/usr/bin/env bash
# Puts Debian's kernel from the guest cache (guest-vm.sh prepare) and a
# marker initramfs into OUT, as OUT/vmlinuz and OUT/marker-initrd.gz, for
# disks that are to boot through their own boot loader (guest-vm.sh boot).
# The initramfs is busybox alone: its /init prints the marker and the
# kernel's command line on the console, then powers off.
#
#   make-marker-initramfs.sh CACHE OUT
set -euo pipefail

die() { echo "make-marker-initramfs: $*" >&2; exit 1; }
[ $# -eq 2 ] || die "usage: $0 CACHE OUT"
cache=$1 out=$2
here=$(dirname "$(readlink -f "$0")")
"$here/guest-vm.sh" prepare "$cache"
[ -f "$cache/vmlinuz" ] || die "no kernel in $cache"
[ -x /bin/busybox ] || die "busybox-static is missing (scripts/install-deps)"
command -v cpio >/dev/null || die "cpio is missing (scripts/install-deps)"
mkdir -p "$out"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,dev,proc}
cp /bin/busybox "$root/bin/busybox"
cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t devtmpfs dev /dev 2>/dev/null
for out in /dev/ttyS0 /dev/console; do
  [ -c "$out" ] || continue
  echo "KESTROM-BOOT-MARKER" >"$out"
  echo "KESTROM-CMDLINE: $(/bin/busybox cat /proc/cmdline)" >"$out"
  break
done
/bin/busybox poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc 2>/dev/null | gzip -9) >"$out/marker-initrd.gz"
cp "$cache/vmlinuz" "$out/vmlinuz"
