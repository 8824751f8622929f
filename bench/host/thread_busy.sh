#!/usr/bin/env bash
# What paces a run: each thread's share of one processor, slice by slice,
# from perf's samples at a fixed rate. A stage whose thread is busy in
# every slice while the others wait is what a run is bound by; threads that
# are all partly busy wait for each other or for buffers.
#   bench/host/thread_busy.sh [--cores=LIST] [--slice-ms=N] [--top=N] -- COMMAND...
# Defaults: cores 7-14, slices of 100 ms, every thread. The command runs
# pinned with taskset under `perf record` (no call graphs: the samples cost
# next to nothing); each row is a thread (its id and name, its busiest
# symbol), each column a slice in percent of one processor, then the
# thread's whole CPU time. Needs perf (linux-perf) and root or
# kernel.perf_event_paranoid <= 1.
set -euo pipefail
cores=7-14
slice=100
top=0
while [ $# -gt 0 ]; do
  case $1 in
    --cores=*) cores=${1#*=} ;;
    --slice-ms=*) slice=${1#*=} ;;
    --top=*) top=${1#*=} ;;
    --) shift; break ;;
    *) echo "usage: $0 [--cores=LIST] [--slice-ms=N] [--top=N] -- COMMAND..." >&2; exit 2 ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "usage: $0 [--cores=LIST] [--slice-ms=N] [--top=N] -- COMMAND..." >&2; exit 2; }
command -v perf >/dev/null || { echo "perf is missing: apt-get install linux-perf" >&2; exit 1; }

rate=1000
data=$(mktemp /tmp/thread-busy.XXXXXX)
trap 'rm -f "$data"' EXIT
perf record -q -F "$rate" -e cpu-clock -o "$data" -- taskset -c "$cores" "$@" >/dev/null
perf script -i "$data" -F tid,comm,time,ip,sym 2>/dev/null | awk -v rate="$rate" -v slice="$slice" -v top="$top" '
  {
    # comm may hold spaces: the thread id is the first number, the time the
    # field that ends in a colon, then the address and the symbol.
    tid = ""; t = ""; sym = ""; ip = 0
    for (i = 1; i <= NF; ++i) {
      if (tid == "" && $i ~ /^[0-9]+$/) { tid = $i; name = ""; for (j = 1; j < i; ++j) name = name (j > 1 ? " " : "") $j; names[tid] = name; continue }
      if (tid != "" && t == "" && $i ~ /^[0-9.]+:$/) { t = substr($i, 1, length($i) - 1) + 0; continue }
      if (t != "" && !ip) { ip = 1; continue }
      if (t != "") sym = sym (sym == "" ? "" : " ") $i
    }
    if (t == "") next
    if (start == "") start = t
    s = int((t - start) * 1000 / slice)
    if (s > last) last = s
    n[tid, s]++
    total[tid]++
    syms[tid, sym]++
    if (syms[tid, sym] > best[tid]) { best[tid] = syms[tid, sym]; bestsym[tid] = sym }
  }
  END {
    per = rate * slice / 1000  # samples of a slice in which a thread never rested
    printf "slices of %d ms, %% of one processor; last column: CPU seconds\n", slice
    count = 0
    for (tid in total) order[++count] = tid
    # Busiest first.
    for (i = 1; i <= count; ++i)
      for (j = i + 1; j <= count; ++j)
        if (total[order[j]] > total[order[i]]) { x = order[i]; order[i] = order[j]; order[j] = x }
    shown = top > 0 && top < count ? top : count
    for (i = 1; i <= shown; ++i) {
      tid = order[i]
      printf "%7s %-15.15s", tid, names[tid]
      for (s = 0; s <= last; ++s) printf " %3.0f", 100 * n[tid, s] / per
      printf "  %6.2f  %s\n", total[tid] / rate, substr(bestsym[tid], 1, 40)
    }
    wall = (last + 1) * slice / 1000
    all = 0
    for (tid in total) all += total[tid]
    printf "about %.1f s, %.2f CPU s, %.1f processors busy on average\n", wall, all / rate, all / rate / wall
  }'
