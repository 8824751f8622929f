#!/usr/bin/env bash
# Whole-disk backup, restore and read-back of an ext4 or an XFS through
# kestrom-host, against the tools people pipe together for the same job
# (partclone with zstd or pigz, zstd over the partition, e2image or
# xfs_copy, qemu-img convert), on the same file system in one run:
#   bench/host/disk_road_e2e.sh [--runs=N] [--size-mib=N] [--dirs=A:B] [--work=DIR] [--build=DIR]
#                               [--cores=LIST] [--jobs=N] [--before=TOOL] [--fs=ext4|ext4-old|xfs]
#                               [--lock=FILE]
# Defaults: 3 runs, a 4096 MiB ext4 as mkfs.ext4 makes it by default
# (metadata_csum on; ext4-old: without it; xfs: mkfs.xfs's defaults, filled
# through a loop mount, root) filled from /usr/share, /usr/bin and
# /usr/include (mkfs.ext4 -d; /usr as a whole outgrew 4 GiB, and these
# three are what the earlier figures were measured on): folders that will
# not fit the file system are refused before anything is built,
# work on /dev/shm so that the disk under the machine is not what is measured
# (on a disk, --work holds the disk image, the archive and one more output
# of the disk's size at a time: each run's output goes once it is timed, the
# reference tools read the partition through a read-only loop device over
# the disk image, and the last lines say what the folder held at most),
# every measured command (ours and the reference) pinned with taskset to the
# same cores: the first 8 the script may use (--cores=0-7 style lists too).
# The fast code's backup is also timed on the first 2 and 4 of them. Each
# --before names another build's kestrom-host, whose backups of the same
# disk and read-back of the same archive are timed beside ours (a change's
# gain, in one run). Rows whose times are compared (the backup on all, 2
# and 4 cores; our backups, the build before's and the tools set against
# them; the restore and the read-backs) run in turn, one run of each per
# round, so that a machine whose speed drifts weighs on them alike. Each
# row prints the best and the median wall time of its runs, the CPU time of
# the median run (user and system, all threads), MB/s of the file
# system's used bytes, the output size and the peak resident memory
# (/usr/bin/time -v); the spread (the slowest run over the best, the worst
# row) says how noisy the run was. Beside the backups and beside the
# restores a row times the floor under them: one thread writing as many
# bytes from memory into a new file of the work folder. Each timed run
# (with the sync before it) holds an exclusive flock on --lock
# (/tmp/bench.lock), the wait not timed, so that benches of a shared
# machine never overlap. Tools: scripts/install-deps --bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=3
size_mib=4096
dirs=/usr/share:/usr/bin:/usr/include
work=/dev/shm/kestrom-e2e
build=$root/build/release
cores=
jobs=3
before=
kind=ext4
lock=/tmp/bench.lock
for a in "$@"; do
  case $a in
    --cores=*) cores=${a#*=} ;;
    --jobs=*) jobs=${a#*=} ;;
    --before=*) before=${a#*=} ;;
    --runs=*) runs=${a#*=} ;;
    --size-mib=*) size_mib=${a#*=} ;;
    --dirs=*) dirs=${a#*=} ;;
    --work=*) work=${a#*=} ;;
    --build=*) build=${a#*=} ;;
    --fs=ext4 | --fs=ext4-old | --fs=xfs) kind=${a#*=} ;;
    --lock=*) lock=${a#*=} ;;
    *) echo "usage: $0 [--runs=N] [--size-mib=N] [--dirs=A:B] [--work=DIR] [--build=DIR] [--cores=LIST] [--jobs=N] [--before=TOOL] [--fs=ext4|ext4-old|xfs] [--lock=FILE]" >&2; exit 2 ;;
  esac
done

# The folders must fit the file system, which is told before the build and
# the fixture take their minutes. What they take on the disk (one file
# system each, as the binds below see them) and the file system's own
# room, for ext4 by mkfs.ext4's defaults: a 256-byte inode per 16 KiB
# (a 64th), a journal of up to 128 MiB, and 2% more for the directories'
# and extent trees' blocks of another layout; XFS needs less of its own.
IFS=: read -r -a folders <<<"$dirs"
taken=0
for d in "${folders[@]}"; do
  [ -d "$d" ] || { echo "$0: --dirs: $d is not a folder" >&2; exit 2; }
  taken=$((taken + $(du -sx -B1 "$d" 2>/dev/null | cut -f1)))
done
room=$(((size_mib << 20) - (size_mib << 20) / 64 - (128 << 20)))
if [ $((taken + taken / 50)) -gt "$room" ]; then
  printf '%s: %s take %d MB, and a %d MiB file system holds about %d MB of files: name fewer folders (--dirs) or a larger file system (--size-mib)\n' \
    "$0" "$dirs" $((taken / 1000000)) "$size_mib" $((room * 50 / 51 / 1000000)) >&2
  exit 2
fi

"$root/scripts/install-deps" --bench
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target kestrom_host >/dev/null
tool=$build/examples/kestrom-host

# The cores every measured command runs on: the first 8 of this process's
# affinity mask unless named; the scaling rows take the first 2 and 4 of them.
allowed=$(python3 -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))))')
if [ -z "$cores" ]; then cores=$(cut -d, -f1-8 <<<"$allowed"); fi
cores=$(python3 -c '
import sys
out = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    out += list(range(int(a), int(b or a) + 1))
print(",".join(map(str, out)))' "$cores")
ncores=$(tr , '\n' <<<"$cores" | wc -l)
pin=$cores

rm -rf "$work"
mkdir -p "$work"
cleanup() {
  local l
  # The loop devices made in command substitutions are listed in a file.
  for l in $(cat "$work/loops" 2>/dev/null); do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$work" /dev/shm/kestrom-e2e-$$
}
trap cleanup EXIT

# The file system: the chosen folders, put into a new ext4 by mkfs.ext4 -d
# (with the distribution's defaults, or without metadata_csum for the older
# format), or into a new XFS through a loop mount. The folders are bound
# into a tree of the namespace's own rather than copied: the work folder
# holds the file system once, not twice. Each kind's partclone, its own
# used-block copier and checker.
binds=
for d in "${folders[@]}"; do binds+="mkdir -p $work/src$d; mount --bind $d $work/src$d; "; done
fs=$work/fs.img
truncate -s "${size_mib}M" "$fs"
case $kind in
  ext4 | ext4-old)
    features=
    if [ "$kind" = ext4-old ]; then features="-O ^metadata_csum"; fi
    unshare -m --propagation private sh -ec "$binds mkfs.ext4 -q -F $features -d $work/src $fs"
    used_blocks=$(dumpe2fs -h "$fs" 2>/dev/null | awk -F: '/^Block count/ {c=$2} /^Free blocks/ {f=$2} /^Block size/ {b=$2} END {printf "%.0f\n", (c - f) * b}')
    partclone=partclone.ext4
    copier="e2image -ra"
    check() { e2fsck -fn "$1" >/dev/null; } ;;
  xfs)
    mkfs.xfs -q -f "$fs"
    mkdir -p "$work/mnt"
    unshare -m --propagation private sh -ec "$binds mount -o loop $fs $work/mnt; cp -a $work/src/. $work/mnt/ 2>/dev/null || true; umount $work/mnt"
    used_blocks=$(xfs_db -r -c 'sb 0' -c 'p dblocks' -c 'p fdblocks' -c 'p blocksize' "$fs" | awk '{v[NR] = $3} END {printf "%.0f\n", (v[1] - v[2]) * v[3]}')
    partclone=partclone.xfs
    copier="xfs_copy"
    check() { xfs_repair -n "$1" >/dev/null 2>&1; } ;;
esac
rm -rf "$work/src" "$work/mnt"

# The VM disk: an MBR with the file system as its one partition at 1 MiB.
disk=$work/disk.img
# Copied sparse: the file system's free space takes no room in the work folder.
truncate -s 1M "$disk"
dd if="$fs" of="$disk" bs=1M seek=1 conv=sparse,notrunc status=none
truncate -s +1M "$disk"
printf 'label: dos\nstart=2048, size=%d, type=83\n' $((size_mib * 2048)) | sfdisk -q "$disk"
rm -f "$fs"
# The reference tools read the same partition through a read-only loop
# device over the disk: the data is on the disk once, and every tool reads
# it from memory once the first run has read it.
partition() { # partition IMAGE [OFFSET]: a read-only loop device over its partition at 1 MiB (or OFFSET)
  local l
  l=$(losetup -f --show -r -o "${2:-$((1 << 20))}" --sizelimit $((size_mib << 20)) "$1")
  echo "$l" >>"$work/loops"
  echo "$l"
}
fs=$(partition "$disk")
copy_command="e2image -ra $fs $work/copy.img"
if [ "$kind" = xfs ]; then copy_command="xfs_copy -d $fs $work/copy.img"; fi
# What the work folder holds at most, sampled at the end of every run
# (the runs' subshells keep it in a file).
echo 0 >"$work/peak"
note_work() {
  local now
  now=$(du -s -B1 "$work" | cut -f1)
  [ "$now" -gt "$(cat "$work/peak")" ] && echo "$now" >"$work/peak"
  return 0
}
note_work

timed() { # timed NAME OUTPUT COMMAND...: one run, prints "seconds kib"
  local name=$1 out=$2
  shift 2
  local log=$work/time.log
  flock "$lock" bash -c 'sync && exec "$@"' timed /usr/bin/time -v -o "$log" taskset -c "$pin" "$@" >/dev/null 2>"$work/$name.err" || {
    echo "$name failed:" >&2; cat "$work/$name.err" >&2; exit 1; }
  local wall kib
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i]; print s}' "$log")
  kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  local cpu
  cpu=$(awk -F': ' '/User time \(seconds\)/ {u = $2} /System time \(seconds\)/ {s = $2} END {print u + s}' "$log")
  local bytes=0
  if [ -n "$out" ]; then bytes=$(du -c -B1 $out 2>/dev/null | tail -1 | cut -f1); fi
  note_work
  echo "$wall $kib $bytes $cpu"
}

declare -A best median peak outsize spread cpus runtimes runcpus exact
add_run() { # add_run NAME SECONDS KIB BYTES CPU: one run's result
  runtimes[$1]+="$2 "
  runcpus[$1]+="$5 "
  [ "$3" -gt "${peak[$1]:-0}" ] && peak[$1]=$3
  outsize[$1]=$4
}
finish_row() { # finish_row NAME: the best, median and spread of its runs
  local name=$1 sorted
  sorted=$(tr ' ' '\n' <<<"${runtimes[$name]}" | grep . | sort -g)
  best[$name]=$(head -1 <<<"$sorted")
  median[$name]=$(sed -n "$(((runs + 1) / 2))p" <<<"$sorted")
  spread[$name]=$(awk -v a="$(head -1 <<<"$sorted")" -v b="$(tail -1 <<<"$sorted")" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 1) }')
  # The CPU time (user and system, every thread) of the median run.
  cpus[$name]=$(tr ' ' '\n' <<<"${runcpus[$name]}" | grep . | sort -g | sed -n "$(((runs + 1) / 2))p")
}
row() { # row NAME OUTPUT-GLOB COMMAND...
  local name=$1 out=$2
  shift 2
  for ((r = 0; r < runs; ++r)); do
    rm -f $out
    local res
    res=$(timed "$name" "$out" "$@") || exit 1
    add_run "$name" $res
  done
  finish_row "$name"
}
in_turn() { # in_turn "NAME|OUTPUT-GLOB|COMMAND" ...: the rows' runs in turn
  # One run of each row per round: rows whose times are compared then see
  # the machine alike, where its speed drifts during the benchmark (other
  # tenants, memory it is handed back). Each round starts one row later, so
  # that no row always runs in the same place of a round: the same build
  # in two places of one round took 0.81 s and 0.97 s to restore, each
  # after what the row before it left the machine to clear. Outputs go
  # after each run.
  local specs=("$@") spec name out cmd res i
  for ((r = 0; r < runs; ++r)); do
    for ((i = 0; i < ${#specs[@]}; ++i)); do
      spec=${specs[(r + i) % ${#specs[@]}]}
      IFS='|' read -r name out cmd <<<"$spec"
      res=$(timed "$name" "$out" bash -c "$cmd") || exit 1
      add_run "$name" $res
      [ -z "$out" ] || rm -f $out
    done
  done
  for spec in "$@"; do finish_row "${spec%%|*}"; done
}

# The backup on all the cores and on the first 2 and 4 of them runs in
# turn, one run of each per round: a machine whose speed drifts during the
# benchmark (other tenants, memory it is handed back) then weighs on every
# core count alike, and their ratios compare like with like.
scaling=("kestrom-host backup, fast code|$cores|$work/k1")
for n in 2 4; do
  if [ "$ncores" -gt "$n" ]; then scaling+=("kestrom-host backup, fast code, $n cores|$(cut -d, -f1-$n <<<"$cores")|$work/k2"); fi
done
for ((r = 0; r < runs; ++r)); do
  for spec in "${scaling[@]}"; do
    IFS='|' read -r name pin out <<<"$spec"
    rm -f "$out"*.kst
    res=$(timed "$name" "$out*.kst" "$tool" backup "$out.kst" "$disk") || exit 1
    add_run "$name" $res
    exact[$name]=$(stat -c %s "$out"*.kst | awk '{ n += $1 } END { print n }')
  done
done
for spec in "${scaling[@]}"; do finish_row "${spec%%|*}"; done
rm -f "$work"/k2*.kst
pin=$cores
# The rows the backup is compared with, in turn with it.
compared=("kestrom-host backup, no compression|$work/k0*.kst|$tool backup --compression 0 $work/k0.kst $disk")
if [ -n "$before" ]; then
  compared+=("kestrom-host backup, fast code, before|$work/kb*.kst|$before backup $work/kb.kst $disk"
             "kestrom-host backup, no compression, before|$work/kb*.kst|$before backup --compression 0 $work/kb.kst $disk")
fi
# The floor under the rows that write a disk's data into one new file: one
# thread writing as many bytes from memory, in 4 MiB writes, into a new
# file in the work folder (the no-compression archive's bytes beside the
# backups, from one run of ours not timed; the disk image's allocated bytes,
# which a restore writes, beside the restores). On tmpfs its time is the
# kernel's, a page at a time (allocating and charging a page takes about
# twice copying it), and writes to one file do not overlap: no writer of
# that file, ours or a peer's, goes below it.
floor() { # floor BYTES: the command of the floor for BYTES
  printf '%s' "perl -e 'open(my \$f, \">\", \$ARGV[0]) or die; my \$b = \"\\0\" x 4194304; my \$n = \$ARGV[1]; while (\$n > 0) { my \$w = syswrite(\$f, \$b, \$n < 4194304 ? \$n : 4194304); die unless \$w; \$n -= \$w }' $work/floor.img $1"
}
"$tool" backup --compression 0 "$work/k0.kst" "$disk" >/dev/null 2>&1
archive_bytes=$(stat -c %s "$work"/k0*.kst | awk '{ n += $1 } END { print n }')
rm -f "$work"/k0*.kst
restore_bytes=$(du -B1 "$disk" | cut -f1)
compared+=("the floor: one writer, beside the backups|$work/floor.img|$(floor "$archive_bytes")")
# e2image and xfs_copy end with their copy still in the page cache, and
# our backup with its archive synced: the synced row compares like with
# like.
compared+=("zstd -1 -T8 over the partition|$work/fs.zst|zstd -q -f -1 -T8 $fs -o $work/fs.zst"
           "$copier|$work/copy.img|$copy_command"
           "$copier, synced|$work/copy.img|$copy_command && sync $work/copy.img")
in_turn "${compared[@]}"
row "$partclone -c | zstd -1 -T8" "$work/pc.zst" bash -c \
  "$partclone -c -q -L $work/pc.log -s $fs -o - | zstd -q -1 -T8 -o $work/pc.zst"
rm -f "$work/pc.zst"
row "$partclone -c | pigz -1 -p8" "$work/pc.gz" bash -c \
  "$partclone -c -q -L $work/pc.log -s $fs -o - | pigz -1 -p8 > $work/pc.gz"
rm -f "$work/pc.gz"
# The qcow2 is read back at once, into memory: with the disk, the archive
# and the qcow2 on it, the work folder holds no room for a raw copy too.
row "qemu-img convert -O qcow2" "$work/q.qcow2" qemu-img convert -O qcow2 "$disk" "$work/q.qcow2"
mkdir -p /dev/shm/kestrom-e2e-$$
row "qemu-img convert qcow2 -O raw (to tmpfs)" "" bash -c \
  "rm -f /dev/shm/kestrom-e2e-$$/q.raw && qemu-img convert -O raw $work/q.qcow2 /dev/shm/kestrom-e2e-$$/q.raw"
rm -rf "$work/q.qcow2" /dev/shm/kestrom-e2e-$$
# The last output kept is partclone's image, for its restore; the disk goes
# after it.
row "$partclone -c" "$work/pc.img" $partclone -c -q -L "$work/pc.log" -s "$fs" -o "$work/pc.img"
losetup -d "$fs"
rm -f "$disk"

# The restores and the read-backs of the same archive, and partclone's
# restore, in turn; each run's output goes once it is timed (the check
# below makes its own). partclone.restore ends with an fsync of its target
# and ours with a data sync of its own: the synced row (a sync of the
# restored file after it) compares like with like.
restoring=("kestrom-host restore, fast code|$work/restored.img|$tool restore $work/k1.kst $work/restored.img"
           "kestrom-host restore, fast code, synced|$work/restored.img|$tool restore $work/k1.kst $work/restored.img && sync $work/restored.img"
           "partclone.restore|$work/pc-back.img|truncate -s ${size_mib}M $work/pc-back.img && partclone.restore -q -L $work/pc.log -s $work/pc.img -O $work/pc-back.img")
if [ -n "$before" ]; then
  restoring+=("kestrom-host restore, fast code, before|$work/restored.img|$before restore $work/k1.kst $work/restored.img"
              "kestrom-host read, fast code, before|$work/read.img|$before read $work/k1.kst $work/read.img")
fi
restoring+=("kestrom-host read, fast code|$work/read.img|$tool read $work/k1.kst $work/read.img"
            "the floor: one writer, beside the restores|$work/floor.img|$(floor "$restore_bytes")")
in_turn "${restoring[@]}"
zstd -q -1 -T8 "$work/pc.img" -o "$work/pc.zst"
rm -f "$work/pc.img"
row "zstd -d | partclone.restore" "" bash -c \
  "rm -f $work/pc-back.img && truncate -s ${size_mib}M $work/pc-back.img && zstd -q -dc $work/pc.zst | partclone.restore -q -L $work/pc.log -s - -O $work/pc-back.img"
l=$(partition "$work/pc-back.img" 0)
check "$l" || { echo "partclone's restored file system is not clean" >&2; exit 1; }
losetup -d "$l"
rm -f "$work/pc-back.img" "$work/pc.zst"

# Checked once more, outside the timed runs, one output at a time: the
# read-back is the restored disk byte for byte, and the restored disk holds
# a clean file system, or the times mean nothing.
"$tool" read "$work/k1.kst" "$work/read.img" >/dev/null 2>&1
read_sum=$(sha256sum <"$work/read.img")
note_work
rm -f "$work/read.img"
"$tool" restore "$work/k1.kst" "$work/restored.img" >/dev/null 2>&1
[ "$(sha256sum <"$work/restored.img")" = "$read_sum" ] || { echo "the read-back differs from the restore" >&2; exit 1; }
l=$(partition "$work/restored.img")
check "$l" || { echo "the restored disk's file system is not clean" >&2; exit 1; }
losetup -d "$l"
note_work
rm -f "$work/restored.img"

printf '%s of %d MiB, %d MB used, from %s; %d runs; work on %s; pinned to cores %s; load %s\n\n' \
  "$kind" "$size_mib" $((used_blocks / 1000000)) "$dirs" "$runs" "$work" "$cores" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '| what | best s | median s | CPU s | spread | used MB/s | output MB | peak MiB |\n|---|---:|---:|---:|---:|---:|---:|---:|\n'
worst=1
for name in "kestrom-host backup, fast code" "kestrom-host backup, fast code, 2 cores" \
            "kestrom-host backup, fast code, 4 cores" "kestrom-host backup, no compression" \
            "kestrom-host backup, fast code, before" "kestrom-host backup, no compression, before" \
            "$partclone -c | zstd -1 -T8" "$partclone -c | pigz -1 -p8" "$partclone -c" \
            "zstd -1 -T8 over the partition" "$copier" "$copier, synced" "qemu-img convert -O qcow2" \
            "kestrom-host restore, fast code" "kestrom-host restore, fast code, synced" \
            "kestrom-host restore, fast code, before" \
            "partclone.restore" "zstd -d | partclone.restore" \
            "kestrom-host read, fast code" "kestrom-host read, fast code, before" \
            "qemu-img convert qcow2 -O raw (to tmpfs)" \
            "the floor: one writer, beside the backups" \
            "the floor: one writer, beside the restores"; do
  [ -n "${best[$name]:-}" ] || continue
  worst=$(awk -v a="$worst" -v b="${spread[$name]}" 'BEGIN { print (b > a ? b : a) }')
  awk -v n="$name" -v b="${best[$name]}" -v m="${median[$name]}" -v u="$used_blocks" -v o="${outsize[$name]}" \
      -v p="${peak[$name]}" -v s="${spread[$name]}" -v c="${cpus[$name]}" 'BEGIN {
        gsub(/\|/, "\\|", n)
        printf "| %s | %.2f | %.2f | %.2f | %.2f | %.0f | %s | %.0f |\n", n, b, m, c, s, u / 1e6 / b, (o > 0 ? sprintf("%.0f", o / 1e6) : ""), p / 1024 }'
done
printf '\nthe work folder held at most %.1f GB\n' "$(awk -v b="$(cat "$work/peak")" 'BEGIN { print b / 1e9 }')"
printf '\nnoise: the slowest run of a row took at most %sx its best\n' "$worst"
# Best over best, and the medians' ratio beside it: one lucky run of a
# row that spreads widely moves the first, not the second.
ratio() {
  awk -v a="${best[$1]}" -v b="${best[$2]}" -v c="${median[$1]}" -v d="${median[$2]}" \
    'BEGIN { printf "%.2fx (medians %.2fx)", b / a, d / c }'
}
printf '\nbackup, fast code: %s the time of %s -c | zstd -1 -T8 (best over best, larger is faster)\n' \
  "$(ratio "kestrom-host backup, fast code" "$partclone -c | zstd -1 -T8")" "$partclone"
printf 'backup, no compression: %s %s\n' "$(ratio "kestrom-host backup, no compression" "$copier")" "$copier"
printf 'backup, no compression: %s %s with a sync of its copy (the archive is synced)\n' \
  "$(ratio "kestrom-host backup, no compression" "$copier, synced")" "$copier"
printf 'backup, no compression: %s %s -c\n' "$(ratio "kestrom-host backup, no compression" "$partclone -c")" "$partclone"
printf 'backup, fast code: %s zstd -1 -T8 over the partition\n' \
  "$(ratio "kestrom-host backup, fast code" "zstd -1 -T8 over the partition")"
printf 'restore, fast code: %s partclone.restore\n' "$(ratio "kestrom-host restore, fast code" "partclone.restore")"
printf 'restore, fast code, synced: %s partclone.restore, which syncs its target\n' \
  "$(ratio "kestrom-host restore, fast code, synced" "partclone.restore")"
# Against the floor (its time over ours: 1.00x is the floor itself): what
# is left above it is ours to take away; what a peer's ratio asks below it,
# no writer of one file reaches.
printf 'backup, no compression: %s the floor beside it\n' \
  "$(ratio "kestrom-host backup, no compression" "the floor: one writer, beside the backups")"
printf '%s: %s the floor beside the backups\n' "$copier" \
  "$(ratio "$copier" "the floor: one writer, beside the backups")"
printf 'restore, fast code: %s the floor beside it\n' \
  "$(ratio "kestrom-host restore, fast code" "the floor: one writer, beside the restores")"
# The archive depends on the data and the options, never on the core
# count: the scaling rows' archives have the same size to the byte.
for spec in "${scaling[@]}"; do
  name=${spec%%|*}
  printf 'archive bytes, %s: %s\n' "$name" "${exact[$name]}"
done
printf 'read-back, fast code: %s the time of the restore of the same archive\n' \
  "$(ratio "kestrom-host restore, fast code" "kestrom-host read, fast code")"
if [ -n "$before" ]; then
  printf 'restore, fast code: %s the time of the restore before\n' \
    "$(ratio "kestrom-host restore, fast code, before" "kestrom-host restore, fast code")"
  printf 'read-back, fast code: %s the time of the read-back before\n' \
    "$(ratio "kestrom-host read, fast code, before" "kestrom-host read, fast code")"
  printf 'backup, fast code: %s the time of the backup before\n' \
    "$(ratio "kestrom-host backup, fast code, before" "kestrom-host backup, fast code")"
  printf 'backup, no compression: %s the time of the backup before\n' \
    "$(ratio "kestrom-host backup, no compression, before" "kestrom-host backup, no compression")"
fi
for n in 2 4; do
  [ -n "${best["kestrom-host backup, fast code, $n cores"]:-}" ] &&
    printf 'backup, fast code: %s faster on %s cores than on %s\n' \
      "$(ratio "kestrom-host backup, fast code" "kestrom-host backup, fast code, $n cores")" "$ncores" "$n"
done
true
