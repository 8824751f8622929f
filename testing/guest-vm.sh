#!/usr/bin/env bash
# Boots Debian's own kernel under qemu-system-x86_64 (TCG) with a busybox
# initramfs and a file-system image as its virtual disk, to let the real
# kernel write, crash-stop, replay or list a volume for the tests.
#
#   guest-vm.sh prepare CACHE
#   guest-vm.sh run CACHE FSTYPE IMAGE MODE [TAR [LATE-TAR]]
#   guest-vm.sh boot IMAGE [bios|ovmf]
#   guest-vm.sh run CACHE FSTYPE[@N] DISK grub-setup
#
# FSTYPE may end in :OPTIONS, mount options for every mount of the guest
# ("hfsplus:force": the kernel writes a journaled HFS+ volume only with
# force). IMAGE may name several volumes, separated by commas, each
# [SECTOR:]PATH with the disk's logical sector size (512 by default): one
# boot then fills (with the same TAR), mounts or lists each of them in turn
# (modes fill, fill-list, mount, fill-mount and list only). The first volume is /dev/vda, the TAR
# /dev/vdb, the others /dev/vdc on.
#
# MODE: fill   - mount, extract TAR into the root, run the tree's own
#                ./.guest-run (busybox sh, then removed) when it has one,
#                unmount
#       crash  - mount, extract TAR, fsync everything, then stop without
#                unmounting:
#                committed transactions stay in the journal, unreplayed
#       fill-crash - mount, extract TAR and unmount (no ./.guest-run), then
#                mount again and crash with LATE-TAR (/dev/vdc) as crash
#                does: one boot where a test needs a clean volume whose
#                journal holds only the late transactions, unreplayed
#       crash-list - as crash, but every file and directory is fsynced and
#                the volume (mounted noatime) is listed as in list before the
#                stop: what a replay of its journal must give back, file by
#                file
#       mount  - mount read-only and unmount: the kernel replays the
#                journal and writes nothing else (not JFS: its kernel never
#                replays the log, jfs_fsck does)
#       list   - mount read-only, print "kind|links|size|inode|path" for every
#                file, "sha256  path" for every regular file and
#                "L<tab>path<tab>target" for every symbolic link; with
#                several volumes, each in turn after a line "V<tab>N"
#       fill-mount - fill the first volume as fill does and mount each
#                other one as mount does: one boot where a test needs both
#       fill-list - fill, then list the volume as list does before the
#                unmount: one boot where a test needs both; with several
#                volumes, each listed in turn after a line "V<tab>N"
#       list-parts - IMAGE is a whole disk and FSTYPE names its partitions
#                ("hfsplus@1,2"): each is listed as in list, after a line
#                "P<tab>N"; one boot lists several volumes
#       grub-setup - DISK is a whole disk: mount its partition N (default
#                1) and run grub-pc-bin's grub-bios-setup with that file
#                system's boot/grub/i386-pc on /dev/vda, as grub-install
#                does (on the host it refuses image files: it resolves the
#                device of its directory)
# boot: qemu starts IMAGE from its own boot code (SeaBIOS, or OVMF's UEFI
#        firmware), with a serial console and no kernel of its own, on a
#        snapshot: the image is never written. It prints "marker" and the
#        command line the marker initramfs (make-marker-initramfs.sh) printed,
#        then each line of its check mode, and exits 0, or prints "no marker"
#        and the same lines and exits 3 when the marker did not appear within
#        GUEST_VM_BOOT_TIMEOUT seconds of the emulator's CPU time (default
#        120; see watch). The disk is the guest's
#        /dev/sda (q35's AHCI controller).
# The guest's answer goes to stdout, between nothing else. The kernel and
# modules come from the linux-image package (apt-get download, dpkg-deb -x)
# into CACHE; nothing touches the host's boot path. A missing piece fails.
set -euo pipefail

die() { echo "guest-vm: $*" >&2; exit 1; }
SELF=$(readlink -f "$0")

# The kernel modules the guest loads, in dependency order.
MODULES=(virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk reiserfs jfs
  crc32c_generic libcrc32c xfs cdrom nls_utf8 hfsplus crc16 mbcache jbd2 ext4)
# The modules the marker initramfs loads in its check mode (the disk on
# q35's AHCI controller as /dev/sda, ext4 and XFS), kept in
# CACHE/marker-modules.
MARKER_MODULES=(scsi_common scsi_mod libata libahci ahci crc64 crc64-rocksoft crct10dif_common crc-t10dif t10-pi
  sd_mod crc32c_generic crc16 mbcache jbd2 ext4 libcrc32c xfs)

prepare() {
  local cache=$1
  mkdir -p "$cache"
  # One test builds the cache while the others wait; the lock is not held
  # while a guest runs.
  (
    flock 9
    prepare_locked "$cache"
  ) 9>"$cache/.lock"
}

prepare_locked() {
  local cache=$1
  # The initramfs is rebuilt whenever this script changes; the kernel and
  # its modules are fetched once.
  local stamp
  stamp=$(sha256sum "$SELF" | cut -d' ' -f1)
  [ -f "$cache/ready" ] && [ "$(cat "$cache/ready")" = "$stamp" ] && return 0
  rm -f "$cache/ready"
  for tool in apt-get dpkg-deb qemu-system-x86_64 cpio gzip objcopy; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps)"
  done
  [ -x /bin/busybox ] || die "busybox-static is missing (scripts/install-deps)"
  [[ "$(ldd /bin/busybox 2>&1 || true)" == *"not a dynamic"* ]] ||
    die "/bin/busybox is not static (install busybox-static)"
  local package
  package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  [ -n "$package" ] || die "no linux-image package known to apt (apt-get update?)"
  rm -rf "$cache/pkg" "$cache/root"
  mkdir -p "$cache/pkg"
  (cd "$cache/pkg" && apt-get download "$package" >/dev/null 2>&1) || die "apt-get download $package failed"
  dpkg-deb -x "$cache"/pkg/*.deb "$cache/pkg/x"
  local kernel
  kernel=$(ls "$cache"/pkg/x/boot/vmlinuz-* | head -n 1)
  [ -f "$kernel" ] || die "no kernel in $package"
  local mods
  mods=$(ls -d "$cache"/pkg/x/lib/modules/*)
  local root=$cache/root
  mkdir -p "$root"/{bin,dev,proc,sys,mnt,lib/modules}
  cp /bin/busybox "$root/bin/busybox"
  # grub-bios-setup with the libraries it links, for the grub-setup mode.
  local setup=/usr/lib/grub/i386-pc/grub-bios-setup
  if [ -x "$setup" ]; then
    mkdir -p "$root/grub" "$root/lib64" "$root/lib/x86_64-linux-gnu"
    cp "$setup" "$root/grub/grub-bios-setup"
    local lib
    for lib in $(ldd "$setup" | awk '/=> \// {print $3} /^\t\/lib64/ {print $1}'); do
      cp -L "$lib" "$root$lib"
    done
  fi
  for m in "${MODULES[@]}"; do module "$mods" "$m" "$root/lib/modules"; done
  rm -rf "$cache/marker-modules"
  mkdir -p "$cache/marker-modules"
  for m in "${MARKER_MODULES[@]}"; do module "$mods" "$m" "$cache/marker-modules"; done
  printf '%s\n' "${MARKER_MODULES[@]}" >"$cache/marker-modules/order"
  cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mode=; fs=; part=1; opts=; disks=1
for word in $(cat /proc/cmdline); do
  case $word in
    guest.mode=*) mode=${word#guest.mode=} ;;
    guest.fs=*) fs=${word#guest.fs=} ;;
    guest.opts=*) opts=${word#guest.opts=} ;;
    guest.disks=*) disks=${word#guest.disks=} ;;
  esac
done
case $fs in *@*) part=${fs#*@}; fs=${fs%@*} ;; esac
# Only the modules of this file system (under emulation the big ones cost
# seconds a boot), in the order of /modules; all of them for any other.
case $fs in
  ext2|ext3|ext4) need="crc32c_generic crc16 mbcache jbd2 ext4" ;;
  xfs) need="crc32c_generic libcrc32c xfs" ;;
  jfs) need="jfs" ;;
  reiserfs) need="reiserfs" ;;
  hfsplus) need="cdrom nls_utf8 hfsplus" ;;
  *) need=all ;;
esac
for m in $(cat /modules); do
  case "$m" in virtio*) ;; *) [ "$need" = all ] || case " $need " in *" $m "*) ;; *) continue ;; esac ;; esac
  insmod /lib/modules/$m.ko || echo "GUEST-FAIL insmod $m" >/dev/ttyS1
done
# The volumes: vda, then vdc on (vdb is the tar).
volumes=/dev/vda
if [ "$disks" -gt 1 ]; then
  for letter in c d e f g h i j; do
    [ "$disks" -gt 1 ] || break
    volumes="$volumes /dev/vd$letter"
    disks=$((disks-1))
  done
fi
for v in $volumes; do
  i=0
  while [ ! -b $v ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
done
# The answer is gathered in the initramfs and handed over at the end in
# one write to the answer disk (serial kestrom-answer): a serial port takes
# it a byte and an interrupt at a time under emulation (nearly five of the
# six seconds of guest time a listing of 4,000 files took) and loses bytes
# on a loaded machine. Failures also go to the second serial port, which
# still works when the disk does not.
out=/answer
: >$out
answer=
i=0
while [ -z "$answer" ] && [ $i -lt 100 ]; do
  for s in /sys/block/vd*/serial; do
    [ "$(cat "$s" 2>/dev/null)" = kestrom-answer ] || continue
    d=${s%/serial}
    [ -b "/dev/${d#/sys/block/}" ] && answer=/dev/${d#/sys/block/}
  done
  [ -n "$answer" ] || sleep 0.1
  i=$((i+1))
done
# fsync of the answer disk alone: a crash stop must not sync the volume.
hand_over() {
  if [ -z "$answer" ]; then
    echo "GUEST-FAIL no answer disk" >/dev/ttyS1
  elif ! dd if=$out of=$answer bs=1M conv=fsync 2>/dev/null; then
    echo "GUEST-FAIL the answer does not fit its disk" >/dev/ttyS1
  fi
}
fail() { echo "GUEST-FAIL $*" >>$out; echo "GUEST-FAIL $*" >/dev/ttyS1; hand_over; reboot -f; }
finish() { echo "GUEST-OK" >>$out; hand_over; }
# mount [-o EXTRA] DEVICE: with the mount options of the command line.
mount_fs() {
  local extra=
  if [ "$1" = -o ]; then extra=$2; shift 2; fi
  local all=$extra
  [ -z "$opts" ] || all=${all:+$all,}$opts
  if [ -n "$all" ]; then mount -t $fs -o $all "$1" /mnt; else mount -t $fs "$1" /mnt; fi
}
list_files() {
  cd /mnt
  find . -xdev -exec stat -c '%F|%h|%s|%i|%n' {} + >>$out || fail stat
  find . -xdev -type f -exec sha256sum {} + >>$out || fail sha256sum
  find . -xdev -type l | while IFS= read -r l; do printf 'L\t%s\t%s\n' "$l" "$(readlink "$l")"; done >>$out ||
    fail readlink
  cd /
}
if [ "$mode" = grub-setup ]; then
  [ -x /grub/grub-bios-setup ] || fail "no grub-bios-setup (grub-pc-bin)"
  i=0
  while [ ! -b /dev/vda$part ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
  mount_fs /dev/vda$part || fail mount
  /grub/grub-bios-setup -d /mnt/boot/grub/i386-pc /dev/vda >>$out 2>&1 || fail grub-bios-setup
  umount /mnt || fail umount
  finish
  reboot -f
fi
if [ "$mode" = list-parts ]; then
  for n in $(echo "$part" | tr ',' ' '); do
    i=0
    while [ ! -b /dev/vda$n ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
    mount_fs -o ro /dev/vda$n || fail "mount $n"
    printf 'P\t%s\n' "$n" >>$out
    list_files
    umount /mnt || fail umount
  done
  finish
  reboot -f
fi
# Several volumes listed in one boot: each after a line "V<tab>N", N
# counting from 0 in the order given.
set -- $volumes
if [ "$mode" = list ] && [ $# -gt 1 ]; then
  n=0
  for v in $volumes; do
    mount_fs -o ro $v || fail "mount $v"
    printf 'V\t%s\n' "$n" >>$out
    list_files
    umount /mnt || fail "umount $v"
    n=$((n+1))
  done
  finish
  reboot -f
fi
if [ "$mode" = fill ] || [ "$mode" = fill-list ] || [ "$mode" = mount ] || [ "$mode" = fill-mount ]; then
  # Each volume in turn, the last one left to the common ending below.
  last=
  for v in $volumes; do last=$v; done
  n=0
  for v in $volumes; do
    each=$mode
    [ "$mode" != fill-mount ] || { [ $v = /dev/vda ] && each=fill || each=mount; }
    if [ "$each" = mount ]; then mount_fs -o ro $v || fail mount $v; else mount_fs $v || fail mount $v; fi
    if [ "$each" != mount ]; then
      tar -x -f /dev/vdb -C /mnt || fail tar $v
      if [ -f /mnt/.guest-run ]; then
        (cd /mnt && sh ./.guest-run) || fail run $v
        rm -f /mnt/.guest-run
      fi
    fi
    # Several volumes filled and listed: each listed before its unmount.
    if [ "$mode" = fill-list ] && [ $# -gt 1 ]; then
      printf 'V\t%s\n' "$n" >>$out
      list_files
    fi
    n=$((n+1))
    [ $v = $last ] || umount /mnt || fail umount $v
  done
else
  case $mode in
    list) mount_fs -o ro /dev/vda || fail mount ;;
    crash-list) mount_fs -o noatime /dev/vda || fail mount ;;
    *) mount_fs /dev/vda || fail mount ;;
  esac
  late=/dev/vdb
  if [ "$mode" = fill-crash ]; then
    # The fill's unmount leaves the volume clean; only the late tar's
    # transactions are left in the journal by the crash that follows.
    tar -x -f /dev/vdb -C /mnt || fail tar
    umount /mnt || fail umount
    mount_fs /dev/vda || fail "mount again"
    mode=crash late=/dev/vdc
  fi
  case $mode in
    crash|crash-list) tar -x -f $late -C /mnt || fail tar ;;
  esac
fi
case $mode in
  crash)
    # fsync, not sync: the transactions are committed to the journal, but
    # nothing forces them to their home blocks before the stop.
    for f in /mnt /mnt/*; do if [ -f "$f" ] || [ -d "$f" ]; then sync "$f" || fail fsync; fi; done
    finish
    echo b >/proc/sysrq-trigger ;;
  crash-list)
    # Every file's data and inode committed, so that the listing is what
    # the journal holds; the reads change nothing (noatime).
    find /mnt -xdev \( -type f -o -type d \) -exec sync {} + || fail fsync
    list_files
    finish
    echo b >/proc/sysrq-trigger ;;
  list|fill-list)
    [ "$mode" = fill-list ] && [ $# -gt 1 ] || list_files
    umount /mnt || fail umount
    finish ;;
  *)
    umount /mnt || fail umount
    finish ;;
esac
reboot -f
EOF
  chmod +x "$root/init"
  printf '%s\n' "${MODULES[@]}" >"$root/modules"
  # Left uncompressed: inflating it costs the emulated kernel two seconds
  # of every boot; loading its 16 MiB costs nothing.
  (cd "$root" && find . | cpio -o -H newc 2>/dev/null) >"$cache/initrd.cpio"
  rm -f "$cache/initrd.gz"
  cp "$kernel" "$cache/vmlinuz"
  rm -f "$cache/vmlinux"
  unpack_kernel "$cache/vmlinuz" "$cache/vmlinux"
  rm -rf "$cache/pkg"
  echo "$stamp" >"$cache/ready"
}

# Unpacks the kernel image inside the packed kernel $1 into $2, when it is
# an ELF image with a PVH entry point (Debian's kernels have one): qemu
# starts that directly, where the packed kernel spends four of the seven
# seconds of CPU a short boot costs inflating itself under emulation. With
# no such image (another packing, no PVH entry), the guests boot $1.
unpack_kernel() {
  python3 - "$1" "$2.new" <<'PY' && mv "$2.new" "$2" || rm -f "$2.new"
import lzma, re, sys, zlib
packed = open(sys.argv[1], "rb").read()
for magic, unpack in ((b"\xfd7zXZ\x00", lambda data: lzma.LZMADecompressor().decompress(data)),
                      (b"\x1f\x8b\x08", lambda data: zlib.decompressobj(31).decompress(data))):
    at = packed.find(magic)
    if at < 0:
        continue
    try:
        image = unpack(packed[at:])
    except (lzma.LZMAError, zlib.error):
        continue
    # ELF, 64-bit, with the Xen note of type 18 (XEN_ELFNOTE_PHYS32_ENTRY):
    # name size 4, a 4- or 8-byte value, the type, "Xen".
    if image[:5] == b"\x7fELF\x02" and re.search(rb"\x04\0\0\0[\x04\x08]\0\0\0\x12\0\0\0Xen\0", image):
        open(sys.argv[2], "wb").write(image)
        sys.exit(0)
sys.exit(1)
PY
}

# Copies module $2 of the module tree $1 into the folder $3, uncompressed,
# without its BTF type data and its appended signature: the emulated kernel
# would check both at every load (a third of a second of a boot that loads
# xfs) for BPF tools and a trust the guests need neither of. The code and
# data the kernel runs are the module's own.
module() {
  local ko
  ko=$(find "$1/kernel" -name "$2.ko" -o -name "$2.ko.xz" | head -n 1)
  [ -n "$ko" ] || die "module $2 is not in the kernel package"
  case "$ko" in
    *.xz) xz -dc "$ko" >"$3/$2.ko.full" ;;
    *) cp "$ko" "$3/$2.ko.full" ;;
  esac
  objcopy --remove-section=.BTF "$3/$2.ko.full" "$3/$2.ko" || die "objcopy failed on module $2"
  rm -f "$3/$2.ko.full"
}

# The test that started this guest: the --gtest_filter of the nearest
# process above this one that has one, "-" when none has.
test_name() {
  local pid=$PPID i arg
  for ((i = 0; i < 8 && pid > 1; i++)); do
    [ -r "/proc/$pid/cmdline" ] || break
    while IFS= read -r -d '' arg; do
      case $arg in --gtest_filter=*) echo "${arg#--gtest_filter=}"; return 0 ;; esac
    done <"/proc/$pid/cmdline"
    pid=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f2)
    [ -n "$pid" ] || break
  done
  echo -
}

# Runs "$@" (a qemu); with GUEST_VM_LOG set, appends a line there with the
# boot's mode and volumes, the test that asked for it, its wall time and
# qemu's user and system CPU seconds, to see which boots a suite's guest
# time goes to.
boot_log() {
  if [ -z "${GUEST_VM_LOG:-}" ]; then
    "$@"
    return
  fi
  /usr/bin/time -a -o "$GUEST_VM_LOG" -f "$BOOT_WHAT $(test_name) %e %U %S" "$@"
}

run() {
  local cache=$1 fs=$2 images=$3 mode=$4 tar=${5:-} late=${6:-}
  prepare "$cache"
  local opts=
  case $fs in *:*) opts=${fs#*:}; fs=${fs%%:*} ;; esac
  case $opts in *[!A-Za-z0-9=,._-]*) die "mount options may hold letters, digits and =,._- only: $opts" ;; esac
  # The volumes and their sector sizes.
  local -a paths=() sectors=()
  local item
  IFS=, read -r -a items <<<"$images"
  for item in "${items[@]}"; do
    if [[ "$item" =~ ^([0-9]+):(.*)$ ]]; then
      sectors+=("${BASH_REMATCH[1]}")
      paths+=("${BASH_REMATCH[2]}")
    else
      sectors+=(512)
      paths+=("$item")
    fi
  done
  [ ${#paths[@]} -ge 1 ] || die "no image"
  [ ${#paths[@]} -le 9 ] || die "at most 9 volumes in one boot"
  [ ${#paths[@]} -eq 1 ] || [ "$mode" = fill ] || [ "$mode" = fill-list ] || [ "$mode" = mount ] ||
    [ "$mode" = list ] || [ "$mode" = fill-mount ] ||
    die "several volumes only for fill, fill-list, mount, fill-mount and list"
  if [ "$mode" = fill-crash ]; then
    [ -n "$tar" ] && [ -n "$late" ] || die "fill-crash takes a tar and a late tar"
  else
    [ -z "$late" ] || die "a late tar only for fill-crash"
  fi
  local image
  for image in "${paths[@]}"; do [ -f "$image" ] || die "no image $image"; done
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  [ -z "${GUEST_VM_KEEP:-}" ] || trap 'echo "guest-vm: kept $work" >&2' EXIT
  local input=$work/input.tar
  if [ -n "$tar" ]; then cp "$tar" "$input"; else truncate -s 1M "$input"; fi
  truncate -s %512 "$input"
  if [ -n "$late" ]; then
    cp "$late" "$work/late.tar"
    truncate -s %512 "$work/late.tar"
  fi
  # Under software emulation on a loaded machine a guest now and then stalls
  # in the kernel (a mount blocked on I/O that never completes). Each
  # attempt runs on a fresh copy of the image, so a stalled one leaves the
  # caller's image untouched and the next starts from the same state; only
  # a finished guest's image replaces the caller's.
  # Disks in PCI order: the first volume, the tar, the other volumes.
  local -a drives=()
  disk_args() {
    local n=$1 file=$2 sector=$3 readonly=${4:-} serial=${5:-}
    drives+=(-drive "file=$file,format=raw,if=none,id=d$n,cache=writeback${readonly:+,readonly=on}"
      -device "virtio-blk-pci,drive=d$n,logical_block_size=$sector,physical_block_size=$sector${serial:+,serial=$serial}")
  }
  disk_args 0 "$work/disk0.img" "${sectors[0]}"
  disk_args t "$input" 512 ro
  # fill-crash has one volume, so its late tar is /dev/vdc.
  [ -z "$late" ] || disk_args l "$work/late.tar" 512 ro
  local i
  for ((i = 1; i < ${#paths[@]}; i++)); do disk_args $i "$work/disk$i.img" "${sectors[$i]}"; done
  # Last, so that the volumes keep their names; the guest finds it by its
  # serial and writes its answer there, up to the first zero byte.
  disk_args a "$work/answer.img" 512 "" kestrom-answer
  # No crypto self-tests (a third of a second of the emulated kernel's
  # start) and no default devices beyond the disks and serial ports below.
  # Pages are not zeroed when allocated (Debian's hardening, upstream's
  # default is off): a fill's page cache cost the emulated kernel that
  # again; the file systems zero what they do not write, as they must on a
  # kernel without it. No check of the timer's interrupt at start: on a
  # loaded host the emulated kernel's busy wait for it ends before the
  # emulated timer ticks, and the kernel panics ("IO-APIC + timer doesn't
  # work").
  local append="console=ttyS0 quiet panic=-1 mitigations=off cryptomgr.notests no_timer_check guest.mode=$mode guest.fs=$fs guest.disks=${#paths[@]}"
  [ -z "$opts" ] || append="$append guest.opts=$opts"
  # Each further volume gets a minute more.
  local limit=$((${GUEST_VM_TIMEOUT:-150} + 60 * (${#paths[@]} - 1)))
  BOOT_WHAT="run $mode $fs$([ -z "$opts" ] || echo ":$opts") ${images//[[:space:]]/_}"
  local kernel=$cache/vmlinuz
  [ ! -f "$cache/vmlinux" ] || kernel=$cache/vmlinux
  # qboot, not SeaBIOS: a guest started at the kernel's entry needs no disk
  # or option ROM services, and SeaBIOS's start (its PCI, SMM and boot
  # menu set-up) cost a tenth of such a boot under emulation. The disks'
  # own boots (boot below) keep SeaBIOS and OVMF, which are what they judge.
  local firmware=/usr/share/qemu/qboot.rom
  [ -f "$firmware" ] || die "$firmware is missing (qemu-system-data, scripts/install-deps)"
  local attempt status
  for attempt in 1 2 3; do
    for ((i = 0; i < ${#paths[@]}; i++)); do cp --sparse=always "${paths[$i]}" "$work/disk$i.img"; done
    rm -f "$work/console.log" "$work/answer.log" "$work/answer.img"
    truncate -s 16M "$work/answer.img"
    status=0
    boot_log timeout "$limit" qemu-system-x86_64 -machine q35 -accel tcg -m 256 -smp 1 -nographic -nodefaults -vga none -no-reboot \
      -bios "$firmware" -kernel "$kernel" -initrd "$cache/initrd.cpio" \
      -append "$append" "${drives[@]}" \
      -serial "file:$work/console.log" -serial "file:$work/answer.log" -monitor none -nic none \
      >/dev/null 2>"$work/qemu.err" || status=$?
    # 124 is timeout's own code: the guest stalled, so it is tried again.
    [ "$status" -eq 124 ] || break
    # Kept aside, not printed: the caller reads this script's output as the
    # guest's answer.
    echo "attempt $attempt stalled: $(tail -n 5 "$work/console.log" 2>/dev/null | tr -d '\r')" >>"$work/stalls"
  done
  [ "$status" -eq 0 ] || die "qemu failed ($status): $(cat "$work/stalls" 2>/dev/null) $(cat "$work/qemu.err") $(tail -n 20 "$work/console.log")"
  tr -d '\000' <"$work/answer.img" >"$work/answer"
  grep -q "^GUEST-OK" "$work/answer" ||
    die "the guest did not finish $mode: $(grep -h GUEST-FAIL "$work/answer.log" 2>/dev/null) $(tail -n 30 "$work/console.log")"
  for ((i = 0; i < ${#paths[@]}; i++)); do cp --sparse=always "$work/disk$i.img" "${paths[$i]}"; done
  { grep -v "^GUEST-OK" "$work/answer" || true; } | tr -d '\r'
}

# Runs "$@" (a qemu) until it exits, as timeout does, but bounded by its
# own CPU time: it is ended (and 124 returned, timeout's code) once it has
# spent $1 seconds of user and system time, or once its console $2 has
# not grown for GUEST_VM_SILENCE wall seconds (default 600). The second
# ends a guest that idles (halted, waiting for a device) and so spends
# almost no CPU; a booting guest writes to its console well within that
# on any load.
watch() {
  local budget=$1 console=$2
  shift 2
  "$@" &
  local pid=$! tick silence=${GUEST_VM_SILENCE:-600}
  trap 'kill "$pid" 2>/dev/null' EXIT INT TERM
  tick=$(getconf CLK_TCK)
  # Builtins only in the loop but for sleep and a touch when the console
  # grew: the watch shares the guest's core.
  local seen=$console.seen grew=$SECONDS line used
  local -a fields
  : >"$seen"
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    # utime and stime, the 14th and 15th fields, of all its threads; the
    # command's name (the second, in parentheses) may hold spaces.
    read -r line 2>/dev/null <"/proc/$pid/stat" || break
    read -r -a fields <<<"${line##*) }"
    used=$(((fields[11] + fields[12]) / tick))
    if [ "$console" -nt "$seen" ]; then
      touch "$seen"
      grew=$SECONDS
    fi
    if [ "$used" -ge "$budget" ] || [ $((SECONDS - grew)) -ge "$silence" ]; then
      kill "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null || true
      trap - EXIT INT TERM
      return 124
    fi
  done
  local status=0
  wait "$pid" || status=$?
  trap - EXIT INT TERM
  return "$status"
}

# The marker initramfs prints these two lines on the console.
MARKER="KESTROM-BOOT-MARKER"
CMDLINE_TAG="KESTROM-CMDLINE:"
CHECK_TAG="KESTROM-CHECK:"

boot() {
  local image=$1 firmware=${2:-bios}
  [ -f "$image" ] || die "no image $image"
  command -v qemu-system-x86_64 >/dev/null || die "qemu-system-x86_64 is missing (scripts/install-deps)"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  local -a fw=()
  case $firmware in
    bios) ;;
    ovmf)
      local code=/usr/share/OVMF/OVMF_CODE.fd vars=/usr/share/OVMF/OVMF_VARS.fd
      [ -f "$code" ] && [ -f "$vars" ] || die "OVMF is missing (ovmf, scripts/install-deps)"
      cp "$vars" "$work/vars.fd"
      fw=(-drive "if=pflash,format=raw,unit=0,readonly=on,file=$code" -drive "if=pflash,format=raw,unit=1,file=$work/vars.fd")
      ;;
    *) die "unknown firmware $firmware (bios or ovmf)" ;;
  esac
  local status=0
  BOOT_WHAT="boot $firmware $image"
  # The marker initramfs powers the guest off; a boot that never reaches it
  # waits at a boot loader prompt until the watch ends it. The limit counts
  # the emulator's CPU time, not the wall's: on a machine loaded several
  # times over its cores a sound boot got a tenth of a core and outlived a
  # limit of wall seconds.
  boot_log "$SELF" watch "${GUEST_VM_BOOT_TIMEOUT:-120}" "$work/console.log" \
    qemu-system-x86_64 -machine q35 -accel tcg -m 512 -smp 1 -nographic \
    -no-reboot "${fw[@]}" -drive "file=$image,format=raw,if=ide,snapshot=on" \
    -serial "file:$work/console.log" -monitor none -nic none >/dev/null 2>"$work/qemu.err" || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 124 ] || die "qemu failed ($status): $(cat "$work/qemu.err")"
  local found=3
  if grep -q "$MARKER" "$work/console.log"; then echo "marker"; found=0; else echo "no marker"; fi
  { grep -a "$CMDLINE_TAG" "$work/console.log" | head -n 1 | sed "s/.*$CMDLINE_TAG *//" || true; } | tr -d '\r'
  # What the check mode found, a line each, also when it stopped early.
  { grep -a "$CHECK_TAG" "$work/console.log" | sed "s/.*$CHECK_TAG *//" || true; } | tr -d '\r'
  # Where a missed boot stopped, on stderr (the answer is stdout's).
  if [ "$found" -ne 0 ]; then
    if [ "$status" -eq 124 ]; then echo "guest-vm: no marker: the watch ended the guest; its console's end:"; else
      echo "guest-vm: no marker: the guest stopped; its console's end:"; fi
    tail -c 2000 "$work/console.log" | tr -d '\r'
    echo
  fi >&2
  return "$found"
}

case "${1:-}" in
  prepare) [ $# -eq 2 ] || die "usage: $0 prepare CACHE"; prepare "$2" ;;
  run) [ $# -ge 5 ] || die "usage: $0 run CACHE FSTYPE[:OPTS] IMAGE[,IMAGE...] MODE [TAR [LATE-TAR]]"; run "$2" "$3" "$4" "$5" "${6:-}" "${7:-}" ;;
  boot) [ $# -ge 2 ] || die "usage: $0 boot IMAGE [bios|ovmf]"; boot "$2" "${3:-bios}" ;;
  watch) [ $# -ge 4 ] || die "usage: $0 watch CPU-SECONDS CONSOLE COMMAND..."; shift; watch "$@" ;;
  *) die "usage: $0 prepare CACHE | run CACHE FSTYPE IMAGE MODE [TAR [LATE-TAR]] | boot IMAGE [bios|ovmf]" ;;
esac
