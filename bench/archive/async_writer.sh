#!/bin/sh
# The asynchronous chunk writer on 1, 2, 4 and 8 processors (taskset over
# the first of those the shell may use) over the files of /usr/share/doc,
# beside pigz -p N over the same bytes (one tar of them on tmpfs), with
# wall time and peak memory from /usr/bin/time -v. Nothing is asserted.
#   bench/archive/async_writer.sh [build-dir] [level: 4]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
level=${2:-4}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROM_TESTS=OFF -DKESTROM_BENCH=ON >/dev/null
cmake --build "$build" --target async_writer_bench >/dev/null
work=$(mktemp -d /dev/shm/kestrom-async-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
find /usr/share/doc -type f -print0 > "$work/list"
tar --null -T "$work/list" -cf "$work/input.tar" 2>/dev/null
export KESTROM_ARCHIVE_BENCH_LIST="$work/list"
# pigz's level for the archive's: the level stored is zlib's plus one.
pigzlevel=$((level > 1 ? level - 1 : 1))
cpus=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read a b; do seq "$a" "${b:-$a}"; done)
printf '%-28s %10s %10s\n' what wall_s peak_MiB
for n in 1 2 4 8; do
  set -- $(echo "$cpus" | head -n "$n")
  [ "$#" -eq "$n" ] || break
  mask=$(echo "$*" | tr ' ' ',')
  /usr/bin/time -v -o "$work/time" taskset -c "$mask" "$build/bench/async_writer_bench" \
    --benchmark_filter="^Asynchronous/$level/" >"$work/out" 2>/dev/null
  printf '%-28s %10s %10s\n' "async writer, $n cpus" \
    "$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")" \
    "$(($(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time") / 1024))"
  grep "^Asynchronous" "$work/out" || true
  /usr/bin/time -v -o "$work/time" taskset -c "$mask" pigz -"$pigzlevel" -p "$n" -c "$work/input.tar" >/dev/null
  printf '%-28s %10s %10s\n' "pigz -$pigzlevel -p $n" \
    "$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")" \
    "$(($(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time") / 1024))"
done
/usr/bin/time -v -o "$work/time" "$build/bench/async_writer_bench" --benchmark_filter="^Synchronous/$level/" >"$work/out" 2>/dev/null
grep "^Synchronous" "$work/out" || true
