#!/usr/bin/env bash
# Whole-disk backup and restore of an ext4 through kestrom-host, against the
# tools people pipe together for the same job (partclone with zstd or pigz,
# e2image), on the same file system in one run:
#   bench/host/disk_road_e2e.sh [--runs=N] [--size-mib=N] [--dirs=A:B] [--work=DIR] [--build=DIR]
# Defaults: 3 runs, a 4096 MiB file system filled from /usr (mkfs.ext4 -d),
# work on /dev/shm so that the disk under the machine is not what is measured.
# Each row prints the best and the median wall time of its runs, MB/s of the
# file system's used bytes, the output size and the peak resident memory
# (/usr/bin/time -v). Tools: scripts/install-deps --bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=3
size_mib=4096
dirs=/usr
work=/dev/shm/kestrom-e2e
build=$root/build/release
for a in "$@"; do
  case $a in
    --runs=*) runs=${a#*=} ;;
    --size-mib=*) size_mib=${a#*=} ;;
    --dirs=*) dirs=${a#*=} ;;
    --work=*) work=${a#*=} ;;
    --build=*) build=${a#*=} ;;
    *) echo "usage: $0 [--runs=N] [--size-mib=N] [--dirs=A:B] [--work=DIR] [--build=DIR]" >&2; exit 2 ;;
  esac
done

"$root/scripts/install-deps" --bench
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_TESTS=OFF >/dev/null
cmake --build "$build" --target kestrom_host >/dev/null
tool=$build/examples/kestrom-host

rm -rf "$work"
mkdir -p "$work/src"
trap 'rm -rf "$work"' EXIT

# The file system: a copy of the chosen folders, put into a new ext4 by
# mkfs.ext4 -d. metadata_csum is off because the ext processor stores such a
# file system sector by sector, which would measure another road.
IFS=: read -r -a folders <<<"$dirs"
for d in "${folders[@]}"; do
  mkdir -p "$work/src$d"
  cp -a "$d/." "$work/src$d/" 2>/dev/null || true
done
fs=$work/fs.img
truncate -s "${size_mib}M" "$fs"
mkfs.ext4 -q -F -O ^metadata_csum -d "$work/src" "$fs"
rm -rf "$work/src"
used_blocks=$(dumpe2fs -h "$fs" 2>/dev/null | awk -F: '/^Block count/ {c=$2} /^Free blocks/ {f=$2} /^Block size/ {b=$2} END {print (c - f) * b}')

# The VM disk: an MBR with the file system as its one partition at 1 MiB.
disk=$work/disk.img
truncate -s 1M "$disk"
cat "$fs" >>"$disk"
truncate -s +1M "$disk"
printf 'label: dos\nstart=2048, size=%d, type=83\n' $((size_mib * 2048)) | sfdisk -q "$disk"

timed() { # timed NAME OUTPUT COMMAND...: one run, prints "seconds kib"
  local name=$1 out=$2
  shift 2
  local log=$work/time.log
  sync
  /usr/bin/time -v -o "$log" "$@" >/dev/null 2>"$work/$name.err" || {
    echo "$name failed:" >&2; cat "$work/$name.err" >&2; exit 1; }
  local wall kib
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i]; print s}' "$log")
  kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  local bytes=0
  if [ -n "$out" ]; then bytes=$(du -c -B1 $out 2>/dev/null | tail -1 | cut -f1); fi
  echo "$wall $kib $bytes"
}

declare -A best median peak outsize
row() { # row NAME OUTPUT-GLOB COMMAND...
  local name=$1 out=$2
  shift 2
  local times=() mem=0 bytes=0
  for ((r = 0; r < runs; ++r)); do
    rm -f $out
    local res
    res=$(timed "$name" "$out" "$@") || exit 1
    read -r t k b <<<"$res"
    times+=("$t")
    [ "$k" -gt "$mem" ] && mem=$k
    bytes=$b
  done
  local sorted
  sorted=$(printf '%s\n' "${times[@]}" | sort -g)
  best[$name]=$(head -1 <<<"$sorted")
  median[$name]=$(sed -n "$(((runs + 1) / 2))p" <<<"$sorted")
  peak[$name]=$mem
  outsize[$name]=$bytes
}



row "kestrom-host backup, fast code" "$work/k1*.kst" "$tool" backup "$work/k1.kst" "$disk"
row "kestrom-host backup, no compression" "$work/k0*.kst" "$tool" backup --compression 0 "$work/k0.kst" "$disk"
row "partclone.ext4 -c | zstd -1 -T8" "$work/pc.zst" bash -c \
  "partclone.ext4 -c -q -L $work/pc.log -s $fs -o - | zstd -q -1 -T8 -o $work/pc.zst"
row "partclone.ext4 -c | pigz -1 -p8" "$work/pc.gz" bash -c \
  "partclone.ext4 -c -q -L $work/pc.log -s $fs -o - | pigz -1 -p8 > $work/pc.gz"
row "partclone.ext4 -c" "$work/pc.img" partclone.ext4 -c -q -L "$work/pc.log" -s "$fs" -o "$work/pc.img"
row "e2image -ra" "$work/e2.img" e2image -ra "$fs" "$work/e2.img"
rm -f "$work/e2.img" "$work"/k0*.kst "$work/pc.gz"

row "kestrom-host restore, fast code" "" bash -c \
  "rm -f $work/restored.img && $tool restore $work/k1.kst $work/restored.img"
row "partclone.restore" "" bash -c \
  "rm -f $work/pc-back.img && truncate -s ${size_mib}M $work/pc-back.img && partclone.restore -q -L $work/pc.log -s $work/pc.img -O $work/pc-back.img"
row "zstd -d | partclone.restore" "" bash -c \
  "rm -f $work/pc-back.img && truncate -s ${size_mib}M $work/pc-back.img && zstd -q -dc $work/pc.zst | partclone.restore -q -L $work/pc.log -s - -O $work/pc-back.img"

# The restored disks must hold the same file system, or the times mean nothing.
e2fsck -fn "$work/pc-back.img" >/dev/null
dd if="$work/restored.img" of="$work/part.img" bs=1M skip=1 count="$size_mib" conv=sparse status=none
e2fsck -fn "$work/part.img" >/dev/null || { echo "the restored disk's file system is not clean" >&2; exit 1; }
rm -f "$work/part.img"

printf 'ext4 of %d MiB, %d MB used, from %s; %d runs; work on %s; load %s\n\n' \
  "$size_mib" $((used_blocks / 1000000)) "$dirs" "$runs" "$work" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '| what | best s | median s | used MB/s | output MB | peak MiB |\n|---|---:|---:|---:|---:|---:|\n'
for name in "kestrom-host backup, fast code" "kestrom-host backup, no compression" \
            "partclone.ext4 -c | zstd -1 -T8" "partclone.ext4 -c | pigz -1 -p8" "partclone.ext4 -c" "e2image -ra" \
            "kestrom-host restore, fast code" "partclone.restore" "zstd -d | partclone.restore"; do
  awk -v n="$name" -v b="${best[$name]}" -v m="${median[$name]}" -v u="$used_blocks" -v o="${outsize[$name]}" \
      -v p="${peak[$name]}" 'BEGIN {
        gsub(/\|/, "\\|", n)
        printf "| %s | %.2f | %.2f | %.0f | %s | %.0f |\n", n, b, m, u / 1e6 / b, (o > 0 ? sprintf("%.0f", o / 1e6) : ""), p / 1024 }'
done
ratio() { awk -v a="${best[$1]}" -v b="${best[$2]}" 'BEGIN { printf "%.2f", b / a }'; }
printf '\nbackup, fast code: %sx the time of partclone.ext4 -c | zstd -1 -T8 (best over best, larger is faster)\n' \
  "$(ratio "kestrom-host backup, fast code" "partclone.ext4 -c | zstd -1 -T8")"
printf 'backup, no compression: %sx e2image -ra\n' "$(ratio "kestrom-host backup, no compression" "e2image -ra")"
printf 'restore, fast code: %sx partclone.restore\n' "$(ratio "kestrom-host restore, fast code" "partclone.restore")"
