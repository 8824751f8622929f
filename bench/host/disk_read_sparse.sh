#!/usr/bin/env bash
# The read-back of a large disk that is nearly all free space: an MBR disk
# of SIZE (sparse) whose one FAT16 partition of 32 MiB holds a file is
# backed up once, then read back with `kestrom-host read` (and an older
# build's, --base) beside `dd conv=sparse` of the source image, which reads
# the same zeros from the page cache and leaves the same holes. Every run is
# pinned with taskset under an exclusive flock (the wait is not timed); each
# row gives the wall time and user + system CPU from /usr/bin/time, with the
# machine's load as the run began. The read-back's table is compared with
# the source's by `sfdisk -d` and its partition by `cmp` (not timed).
#   bench/host/disk_read_sparse.sh [--size=2T] [--cpus=5-12] [--work=/tmp/kestrom-sparse]
#       [--tool=BINARY] [--base=BINARY] [--lock=/tmp/bench.lock] [--runs=N]
# --tool: the kestrom-host to measure (default build/release's, which
#   scripts/example builds).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size=2T
cpus=5-12
work=/tmp/kestrom-sparse
tool=$root/build/release/examples/kestrom-host
base=
lock=/tmp/bench.lock
runs=1
for a in "$@"; do
  case $a in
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
for t in sfdisk mkfs.fat mcopy dd cmp flock taskset; do
  command -v "$t" >/dev/null || { echo "$t is missing (scripts/install-deps)" >&2; exit 2; }
done
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

# Past 2 TiB an MBR's partition still starts below its reach; sfdisk warns.
truncate -s "$size" disk.img
printf 'label: dos\n2048,65536,e\n' | sfdisk -q disk.img 2>/dev/null
truncate -s 32M part
mkfs.fat -F 16 part >/dev/null 2>&1
head -c 4M /dev/urandom >file
mcopy -i part file ::file
dd if=part of=disk.img bs=1M seek=1 conv=notrunc status=none
rm -f part file
"$tool" backup disk.kst disk.img >/dev/null 2>&1

# One timed run: the label, then the command.
timed() {
  local label=$1
  shift
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  flock "$lock" taskset -c "$cpus" /usr/bin/time -f "%e %U %S" -o time.txt "$@" >/dev/null 2>&1
  read -r wall user sys <time.txt
  printf '%-14s wall %7.2f s  cpu %7.2f s  load %s\n' "$label" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$load"
}

for ((r = 1; r <= runs; r++)); do
  rm -f back.img
  timed kestrom-host "$tool" read disk.kst back.img
  if [ "$r" = 1 ]; then
    [ "$(sfdisk -d back.img 2>/dev/null | grep start= | cut -d: -f2)" = \
      "$(sfdisk -d disk.img 2>/dev/null | grep start= | cut -d: -f2)" ] ||
      { echo "the read-back's table differs" >&2; exit 1; }
    cmp -i $((2048 * 512)) -n $((65536 * 512)) disk.img back.img || { echo "the read-back's partition differs" >&2; exit 1; }
  fi
  rm -f back.img
  if [ -n "$base" ]; then
    timed base "$base" read disk.kst back.img
    rm -f back.img
  fi
  timed "dd conv=sparse" dd if=disk.img of=back.img bs=2M conv=sparse status=none
  rm -f back.img
done
