#!/usr/bin/env bash
# The grow of an ext4 of 1 KiB blocks, whose groups are small (8 MiB) and
# so many on a large target: an MBR disk whose one partition (SOURCE, made
# by mke2fs -d from a tree of files) is backed up once, then restored with
# `kestrom-host restore --partition 1=SIZE` onto a sparse target (and an
# older build's, --base) beside `resize2fs` of the same partition restored
# at its stored size; the plain restore at the stored size is timed too,
# since the grow's share is what the restore with the new size costs past
# it. Every run is pinned with taskset under an exclusive flock (the wait
# is not timed); each row gives the wall time and user + system CPU from
# /usr/bin/time, with the machine's load as the run began. Not timed: the
# grown partitions are checked with `e2fsck -fn`, and with --base the two
# builds' partitions are compared byte for byte, where only the
# superblocks' times (s_mtime, s_wtime, s_lastcheck) and their checksum may
# differ.
#   bench/host/ext_grow.sh [--source=64M] [--size=4G] [--cpus=7-12] [--work=/dev/shm/kestrom-ext-grow]
#       [--tool=BINARY] [--base=BINARY] [--lock=/tmp/bench.lock] [--runs=N]
# --tool: the kestrom-host to measure (default build/release's, which
#   scripts/example builds).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source_size=64M
size=4G
cpus=7-12
work=/dev/shm/kestrom-ext-grow
tool=$root/build/release/examples/kestrom-host
base=
lock=/tmp/bench.lock
runs=1
for a in "$@"; do
  case $a in
    --source=*) source_size=${a#*=} ;;
    --size=*) size=${a#*=} ;;
    --cpus=*) cpus=${a#*=} ;;
    --work=*) work=${a#*=} ;;
    --tool=*) tool=${a#*=} ;;
    --base=*) base=${a#*=} ;;
    --lock=*) lock=${a#*=} ;;
    --runs=*) runs=${a#*=} ;;
    *) echo "unknown option $a" >&2; exit 2 ;;
  esac
done
[ -x "$tool" ] || { echo "no tool at $tool" >&2; exit 2; }
[ -z "$base" ] || [ -x "$base" ] || { echo "no tool at $base" >&2; exit 2; }
for t in sfdisk mke2fs resize2fs e2fsck dd cmp flock taskset numfmt; do
  command -v "$t" >/dev/null || { echo "$t is missing (scripts/install-deps)" >&2; exit 2; }
done
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

start=2048
source_bytes=$(numfmt --from=iec "$source_size")
size_bytes=$(numfmt --from=iec "$size")
# A tree of about half the source: folders of small files and a few large.
mkdir tree
for d in $(seq 1 20); do
  mkdir "tree/d$d"
  for f in $(seq 1 50); do head -c $((RANDOM % 8192 + 1)) /dev/urandom >"tree/d$d/f$f"; done
done
head -c $((source_bytes / 4)) /dev/urandom >tree/large1
head -c $((source_bytes / 8)) /dev/urandom >tree/large2
truncate -s "$source_bytes" part
mke2fs -q -t ext4 -b 1024 -d tree part
rm -rf tree
truncate -s $((start * 512 + source_bytes)) disk.img
printf 'label: dos\n%d,%d,83\n' "$start" $((source_bytes / 512)) | sfdisk -q disk.img
dd if=part of=disk.img bs=1M seek=$((start * 512 / 1048576)) conv=notrunc,sparse status=none
rm -f part
"$tool" backup disk.kst disk.img >/dev/null 2>&1
rm -f disk.img

# One timed run: the label, then the command.
timed() {
  local label=$1
  shift
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  flock "$lock" taskset -c "$cpus" /usr/bin/time -f "%e %U %S" -o time.txt "$@" >/dev/null 2>&1
  read -r wall user sys <time.txt
  printf '%-22s wall %7.2f s  cpu %7.2f s  load %s\n' "$label" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$load"
}

# The partition of a restored disk, alone (sparse; not timed).
partition_of() {
  dd if="$1" of="$2" bs=1M skip=$((start * 512 / 1048576)) conv=sparse status=none
}
check() {
  e2fsck -fn "$1" >check.txt 2>&1 || { cat check.txt >&2; echo "e2fsck found faults in $1" >&2; exit 1; }
}

grown_size=$((size_bytes + start * 512))
for ((r = 1; r <= runs; r++)); do
  rm -f plain.img grown.img
  timed "restore (stored size)" "$tool" restore disk.kst plain.img
  truncate -s "$grown_size" grown.img
  timed "restore --partition" "$tool" restore --partition "1=$size" disk.kst grown.img
  if [ "$r" = 1 ]; then
    partition_of grown.img grown.part
    check grown.part
  fi
  rm -f grown.img
  if [ -n "$base" ]; then
    truncate -s "$grown_size" base.img
    timed "base --partition" "$base" restore --partition "1=$size" disk.kst base.img
    if [ "$r" = 1 ]; then
      partition_of base.img base.part
      # Offsets within 1 KiB blocks: the times and the checksum of the
      # superblock and its copies are all the two builds may differ in.
      other=$(cmp -l grown.part base.part | awk '{ f = ($1 - 1) % 1024
        if (!((f >= 44 && f < 52) || (f >= 64 && f < 68) || f >= 1020)) n++ } END { print n + 0 }') || true
      [ "$other" = 0 ] || { echo "the two builds' partitions differ in $other bytes past the superblocks' times" >&2; exit 1; }
      echo "the two builds' grown partitions match (past the superblocks' times)"
      rm -f base.part
    fi
    rm -f base.img
  fi
  partition_of plain.img fs.part
  rm -f plain.img
  truncate -s "$size_bytes" fs.part
  timed "resize2fs" resize2fs -f fs.part "$size"
  if [ "$r" = 1 ]; then check fs.part; fi
  rm -f fs.part grown.part
done
