#!/usr/bin/env bash
# Puts Debian's kernel from the guest cache (guest-vm.sh prepare) and a
# marker initramfs into OUT, as OUT/vmlinuz and OUT/marker-initrd.gz, for
# disks that are to boot through their own boot loader (guest-vm.sh boot).
# The initramfs is busybox alone: its /init prints the marker and the
# kernel's command line on the console, then powers off.
#
# Given root= on its command line, /init first checks the system the boot
# loader meant to start, each finding a "KESTROM-CHECK:" line:
#   root SPEC DEVICE ROLE   root= (UUID=, LABEL= or a device, resolved by
#                           busybox findfs, or an MBR disk's PARTUUID=
#                           SSSSSSSS-PP as the kernel forms it) mounted read-only as
#                           rootfstype= (ext4 when none is given); it must hold
#                           bin/sh and etc/issue, or the boot stops there
#   mount DIR DEVICE ROLE   each etc/fstab entry mounted at DIR in that root
#   swap SPEC DEVICE        each swap entry, its SWAPSPACE2 signature checked
#                           and swapon'ed
#   resume SPEC DEVICE      resume= names a swap (its signature)
#   FAIL WHAT               a check that failed
# ROLE is the first line of the file kestrom-role at the root of the
# volume. The marker follows only when every check passed.
#
#   make-marker-initramfs.sh CACHE OUT
set -euo pipefail

die() { echo "make-marker-initramfs: $*" >&2; exit 1; }
[ $# -eq 2 ] || die "usage: $0 CACHE OUT"
cache=$1 out=$2
here=$(dirname "$(readlink -f "$0")")
"$here/guest-vm.sh" prepare "$cache"
[ -f "$cache/vmlinuz" ] || die "no kernel in $cache"
[ -f "$cache/marker-modules/order" ] || die "no marker modules in $cache"
[ -x /bin/busybox ] || die "busybox-static is missing (scripts/install-deps)"
command -v cpio >/dev/null || die "cpio is missing (scripts/install-deps)"
mkdir -p "$out"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,dev,proc,sys,sysroot,lib/modules}
cp /bin/busybox "$root/bin/busybox"
cp "$cache"/marker-modules/*.ko "$root/lib/modules/"
cp "$cache/marker-modules/order" "$root/lib/modules/order"
cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t devtmpfs dev /dev 2>/dev/null
mount -t sysfs sys /sys
out=/dev/null
for o in /dev/ttyS0 /dev/console; do
  [ -c "$o" ] || continue
  out=$o
  break
done
say() { echo "$*" >"$out"; }
say "KESTROM-CMDLINE: $(cat /proc/cmdline)"
root= resume= rootfstype=ext4
for word in $(cat /proc/cmdline); do
  case $word in
    root=*) root=${word#root=} ;;
    resume=*) resume=${word#resume=} ;;
    rootfstype=*) rootfstype=${word#rootfstype=} ;;
  esac
done
if [ -z "$root" ]; then
  say "KESTROM-BOOT-MARKER"
  poweroff -f
fi

failed=
check() { say "KESTROM-CHECK: $*"; }
fail() { check "FAIL $*"; failed=1; }
stop() { fail "$*"; poweroff -f; }
# The partition whose MBR PARTUUID (disk signature, a dash, the number in
# hex) is $1, in either case.
partuuid() {
  want=$(echo "$1" | tr A-F a-f)
  for disk in /sys/block/sd* /sys/block/vd*; do
    [ -e "$disk" ] || continue
    d=/dev/${disk##*/}
    sig=$(dd if="$d" bs=1 skip=440 count=4 2>/dev/null | od -A n -t x4 | tr -d ' \n')
    [ "$sig" = "${want%-*}" ] || continue
    p=$d$((0x${want#*-}))
    [ -b "$p" ] && echo "$p" && return 0
  done
  return 1
}
# A UUID=, LABEL= or PARTUUID= spec as the device that holds it; a device
# as itself.
device() {
  case $1 in
    UUID=*|LABEL=*) findfs "$1" 2>/dev/null ;;
    PARTUUID=*) partuuid "${1#PARTUUID=}" ;;
    *) [ -b "$1" ] && echo "$1" ;;
  esac
}
role() { head -n 1 "$1/kestrom-role" 2>/dev/null || echo none; }
is_swap() { [ "$(dd if="$1" bs=1 skip=4086 count=10 2>/dev/null)" = SWAPSPACE2 ]; }

for m in $(cat /lib/modules/order); do insmod "/lib/modules/$m.ko" || fail "insmod $m"; done
# The disk, then the partition table read.
i=0
while [ ! -b /dev/sda1 ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
sleep 0.5
dev=$(device "$root") || dev=
[ -n "$dev" ] || stop "root $root names no device"
mount -t "$rootfstype" -o ro "$dev" /sysroot || stop "root $root ($dev) does not mount"
[ -f /sysroot/bin/sh ] && [ -f /sysroot/etc/issue ] || stop "root $root ($dev) holds no bin/sh and etc/issue"
check "root $root $dev $(role /sysroot)"
[ -f /sysroot/etc/fstab ] || stop "root $root ($dev) holds no etc/fstab"
while read -r spec dir type rest; do
  case $spec in ''|'#'*) continue ;; esac
  case $type in
    proc)
      mount -t proc proc "/sysroot$dir" 2>/dev/null || mount -t proc proc /proc 2>/dev/null
      check "mount $dir proc proc" ;;
    swap)
      d=$(device "$spec") || d=
      if [ -z "$d" ]; then fail "swap $spec names no device"; continue; fi
      if ! is_swap "$d"; then fail "swap $spec ($d) holds no swap signature"; continue; fi
      swapon "$d" || { fail "swapon $spec ($d)"; continue; }
      check "swap $spec $d" ;;
    *)
      [ "$dir" = / ] && { check "mount / $dev $(role /sysroot)"; continue; }
      d=$(device "$spec") || d=
      if [ -z "$d" ]; then fail "mount $dir: $spec names no device"; continue; fi
      mount -t "$type" -o ro "$d" "/sysroot$dir" || { fail "mount $dir: $spec ($d) does not mount"; continue; }
      check "mount $dir $d $(role "/sysroot$dir")" ;;
  esac
done </sysroot/etc/fstab
if [ -n "$resume" ]; then
  d=$(device "$resume") || d=
  if [ -z "$d" ]; then
    fail "resume $resume names no device"
  elif is_swap "$d"; then
    check "resume $resume $d"
  else
    fail "resume $resume ($d) is no swap"
  fi
fi
[ -n "$failed" ] || say "KESTROM-BOOT-MARKER"
poweroff -f
INIT
chmod +x "$root/init"
# gzip's default level: -9 took 5.3 s of CPU for under 1 % less (2.79 MB
# against 2.81 MB), and every root disk a test makes packs it again; the
# kernel inflates either at the same speed.
(cd "$root" && find . | cpio -o -H newc 2>/dev/null | gzip) >"$out/marker-initrd.gz"
cp "$cache/vmlinuz" "$out/vmlinuz"
