#!/usr/bin/env bash
# An append with nothing changed, ours against `tar -g` (GNU tar's
# incremental listing, `tar -g snar -cf - | zstd -1 -T<N>`) and, with
# --base, an older build of ours, in interleaved rounds on the same cores:
# each round runs every tool once, in turn, each timed run holding the
# bench lock. Every append starts from the same full backup (its
# later volumes and the lock file's record taken away), so each adds one
# point to the same archive; the bytes it adds are printed per tool.
#   bench/host/file_road_append.sh --tree=DIR --work=DIR [--tool=BINARY] [--base=BINARY]
#       [--runs=N] [--cpus=LIST] [--lock=FILE]
# --tree: the tree to back up (read-only bind mounts of /usr/share and
#   /usr/lib under one folder are the issue's tree: an ext4, not tmpfs).
# --work: where the archives go (about a third of the tree's bytes each).
# --base: a kestrom-host of another build, its folder holding that build's
#   libkestrom.so and libvntcommon.so.1 (a copied tool alone would run
#   today's library through its RUNPATH).
# --lock: the file each timed run holds an exclusive flock on (default
#   /tmp/bench.lock, which the other benches of the machine share).
# Prints each row's median, best and worst wall time, the median run's CPU
# seconds, the largest peak RSS of its runs (of a pipeline, its largest
# process), the bytes each append added, each row's walls round by round,
# then the ratios median over median.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tree= work= tool=$root/build/rel/examples/kestrom-host base= runs=5 cpus=5-12 lock=/tmp/bench.lock
for a in "$@"; do
  case $a in
    --tree=*) tree=${a#*=} ;;
    --work=*) work=${a#*=} ;;
    --tool=*) tool=${a#*=} ;;
    --base=*) base=${a#*=} ;;
    --runs=*) runs=${a#*=} ;;
    --cpus=*) cpus=${a#*=} ;;
    --lock=*) lock=${a#*=} ;;
    *) sed -n '2,22p' "$0" >&2; exit 2 ;;
  esac
done
[ -n "$tree" ] && [ -n "$work" ] || { sed -n '2,22p' "$0" >&2; exit 2; }
tree=$(cd "$tree" && pwd)
ncpu=$(taskset -c "$cpus" nproc)
tools=(ours tar)
[ -z "$base" ] || tools=(base ours tar)
base_dir=
[ -z "$base" ] || base_dir=$(cd "$(dirname "$base")" && pwd)
mkdir -p "$work"
declare -A walls cpu bytes rss
# run ROW COMMAND...: one timed run, pinned and under the bench lock.
run() {
  local row=$1
  shift
  local start end
  exec 9>>"$lock"
  flock 9
  start=$(date +%s.%N)
  taskset -c "$cpus" /usr/bin/time -f '%U %S %M' -o "$work/time.txt" "$@" >"$work/cmd.log" 2>&1 ||
    { echo "$row failed: $*" >&2; tail -5 "$work/cmd.log" >&2; exit 1; }
  end=$(date +%s.%N)
  flock -u 9
  walls[$row]+="$(echo "$end - $start" | bc) "
  cpu[$row]+="$(awk '{printf "%.2f", $1 + $2}' "$work/time.txt") "
  rss[$row]+="$(awk '{printf "%.1f", $3 / 1024}' "$work/time.txt") "
}
ours_cmd() {
  case $1 in
    ours) echo "$tool" ;;
    base) echo "env LD_LIBRARY_PATH=$base_dir $base" ;;
  esac
}
# The full backups (not timed) the appends start from.
for who in "${tools[@]}"; do
  rm -rf "$work/$who"
  mkdir -p "$work/$who"
  case $who in
    tar) taskset -c "$cpus" sh -c "tar -C '$(dirname "$tree")' -g '$work/tar/snar.0' -cf - '$(basename "$tree")' 2>/dev/null |
           zstd -q -1 -T$ncpu -o '$work/tar/0.tar.zst'" ;;
    *) taskset -c "$cpus" $(ours_cmd "$who") file-backup "$work/$who/A.kst" "$tree/" >"$work/full-$who.log" 2>&1 ;;
  esac
done
reset_point() {
  case $1 in
    tar) cp "$work/tar/snar.0" "$work/tar/snar"; rm -f "$work/tar/1.tar.zst" ;;
    *) rm -f "$work/$1"/A[0-9]*.kst "$work/$1"/~kestrom-lock-* ;;
  esac
}
for r in $(seq "$runs"); do
  for who in "${tools[@]}"; do
    reset_point "$who"
    before=$(du -sb "$work/$who" | cut -f1)
    case $who in
      tar) run "$who" sh -c "tar -C '$(dirname "$tree")' -g '$work/tar/snar' -cf - '$(basename "$tree")' 2>/dev/null |
             zstd -q -1 -T$ncpu -o '$work/tar/1.tar.zst'" ;;
      *) run "$who" $(ours_cmd "$who") file-backup --append "$work/$who/A.kst" "$tree/" ;;
    esac
    [ -n "${bytes[$who]:-}" ] || bytes[$who]=$(($(du -sb "$work/$who" | cut -f1) - before))
  done
done
sorted() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g; }
median() { sorted "$1" | awk '{a[NR]=$1} END {print NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
median_cpu() {
  python3 -c "
import sys
w = [float(x) for x in sys.argv[1].split()]
c = [float(x) for x in sys.argv[2].split()]
print('%.2f' % c[sorted(range(len(w)), key=lambda k: w[k])[(len(w) - 1) // 2]])" "$1" "$2"
}
echo "tree: $tree, $(find "$tree" | wc -l) entries; cores $cpus ($ncpu); $runs rounds; load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %8s %8s %8s %8s %9s %12s\n' tool median best worst CPU-s peak-MiB bytes
for who in "${tools[@]}"; do
  printf '%-6s %8.3f %8.3f %8.3f %8s %9s %12s\n' "$who" "$(median "${walls[$who]}")" "$(sorted "${walls[$who]}" | head -1)" \
    "$(sorted "${walls[$who]}" | tail -1)" \
    "$(median_cpu "${walls[$who]}" "${cpu[$who]}")" "$(sorted "${rss[$who]}" | tail -1)" "${bytes[$who]}"
done
for who in "${tools[@]}"; do echo "$who rounds: ${walls[$who]}"; done
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
echo "ours / tar -g: $(ratio "$(median "${walls[ours]}")" "$(median "${walls[tar]}")")"
[ -z "$base" ] || echo "ours / base: $(ratio "$(median "${walls[ours]}")" "$(median "${walls[base]}")"); base / tar -g: $(ratio "$(median "${walls[base]}")" "$(median "${walls[tar]}")")"
rm -rf "${tools[@]/#/$work/}"
