#!/usr/bin/env bash
# The file road's speed and memory goals, each against tar | zstd, restic
# and borg on the same 8 cores, one run after another (file_road_e2e.sh
# does the measuring; its table ends each log):
#   1. /usr/share and /usr/lib (about 150,000 entries) with four 600 MiB
#      files of random bytes: full backup, an append with nothing changed
#      (the bytes it writes), an append after 1% changed, the restore;
#   2. a million small files, backup and restore; ten large files, the
#      backup's peak memory;
#   3. /usr/share alone, three rounds.
#   bench/host/file_road_goals.sh [--tool=BINARY] [--work=DIR] [--large=COUNT:MIB]
# The trees and outputs go to --work (default /work/bench-data/file-road,
# on disk: the trees of small and of large files do not fit a tmpfs); run
# 2 needs about 15 GB there with --large=10:1024, 30 GB with the default
# ten 2 GiB files. Logs: file-road-goals-{1,2,3}.log in the current folder,
# each with `uptime` before and after.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=/work/bench-data/file-road
large=10:2048
tool=()
for a in "$@"; do
  case $a in
    --tool=*) tool=("$a") ;;
    --work=*) work=${a#*=} ;;
    --large=*) large=${a#*=} ;;
    *) sed -n '2,16p' "$0" >&2; exit 2 ;;
  esac
done
run() {
  local log=$1
  shift
  uptime >"$log"
  "$here/file_road_e2e.sh" --cpus=0-7 --work="$work" "${tool[@]}" "$@" >>"$log" 2>&1
  uptime >>"$log"
}
run file-road-goals-1.log --runs=1 --dirs=/usr/share:/usr/lib --noise=4:600 --small=0
run file-road-goals-2.log --runs=1 --dirs=none --small=1000000 --large="$large"
run file-road-goals-3.log --runs=3 --dirs=/usr/share --small=0
