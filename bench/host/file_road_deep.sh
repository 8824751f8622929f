#!/usr/bin/env bash
# Deep trees on the file road: a chain of D folders, each holding one small
# file, backed up, listed, appended to (one file changed at the bottom) and
# restored with kestrom-host, beside `tar -c` and `tar -x` of the same tree.
# Every command runs pinned with taskset under an exclusive flock (the wait
# is not timed); each row gives the wall time, user + system CPU and the
# peak RSS from /usr/bin/time -v, with the machine's load as the run began.
#   bench/host/file_road_deep.sh [--depths=1000,3000,6000] [--cpus=5-12]
#       [--work=/dev/shm/kestrom-deep] [--tool=BINARY] [--lock=/tmp/bench.lock]
#       [--runs=N]
# --tool: the kestrom-host to measure (default build/release's, which
#   scripts/example builds). Folder names are one letter, so 6,000 levels
#   stay below the 32,767 characters a stored path may hold. The restored
#   tree is compared with the source by `diff -r` once per depth (not
#   timed). Run as root (the tree's owners are restored).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
depths=1000,3000,6000
cpus=5-12
work=/dev/shm/kestrom-deep
tool=$root/build/release/examples/kestrom-host
lock=/tmp/bench.lock
runs=1
for a in "$@"; do
  case $a in
    --depths=*) depths=${a#*=} ;;
    --cpus=*) cpus=${a#*=} ;;
    --work=*) work=${a#*=} ;;
    --tool=*) tool=${a#*=} ;;
    --lock=*) lock=${a#*=} ;;
    --runs=*) runs=${a#*=} ;;
    *) echo "unknown option $a" >&2; exit 2 ;;
  esac
done
[ -x "$tool" ] || { echo "no tool at $tool" >&2; exit 2; }
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# The chain is made through descriptors: its paths pass PATH_MAX.
make_chain() {
  python3 - "$1" "$2" <<'EOF'
import os, sys
top, depth = sys.argv[1], int(sys.argv[2])
os.makedirs(top)
fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
for level in range(depth):
    f = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(f, b"level %d\n" % level)
    os.close(f)
    os.mkdir("d", dir_fd=fd)
    sub = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = sub
os.close(fd)
EOF
}

# Changes the file at the chain's bottom, for the append.
touch_bottom() {
  python3 - "$1" "$2" <<'EOF'
import os, sys
top, depth = sys.argv[1], int(sys.argv[2])
fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
for level in range(depth - 1):
    sub = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = sub
f = os.open("f", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
os.write(f, b"changed\n")
os.close(f)
os.close(fd)
EOF
}

# Removes a tree whose paths pass PATH_MAX (rm -rf walks it by descriptors).
drop() { rm -rf "$@"; }

measure() {
  local name=$1 depth=$2
  shift 2
  local out=$work/time.txt load
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  flock "$lock" taskset -c "$cpus" /usr/bin/time -v -o "$out" "$@" >/dev/null 2>"$work/err.txt" || {
    printf '%-14s %6d  failed: %s\n' "$name" "$depth" "$(tail -n 2 "$work/err.txt" | head -n 1 | cut -c1-60)..."
    return 1
  }
  awk -v name="$name" -v depth="$depth" -v load="$load" '
    /Elapsed \(wall clock\)/ { n = split($NF, t, ":"); wall = (n == 3) ? t[1] * 3600 + t[2] * 60 + t[3] : t[1] * 60 + t[2] }
    /User time/ { user = $NF } /System time/ { sys = $NF }
    /Maximum resident set size/ { rss = $NF }
    END { printf "%-14s %6d  %9.2f s  cpu %8.2f s  peak %8.1f MiB  load %s\n", name, depth, wall, user + sys, rss / 1024, load }' "$out"
}

printf '%-14s %6s  %11s  %14s  %15s\n' step depth wall cpu rss
IFS=, read -r -a list <<<"$depths"
for depth in "${list[@]}"; do
  for ((run = 0; run < runs; run++)); do
    src=$work/src
    drop "$src" "$work/out" "$work/tar-out" "$work/arch"* "$work/tree.tar"
    make_chain "$src" "$depth"
    measure file-backup "$depth" "$tool" file-backup "$work/arch.tib" "$src/"
    measure info "$depth" "$tool" info "$work/arch.tib"
    mkdir "$work/out"
    measure file-restore "$depth" "$tool" file-restore "$work/arch.tib" "$work/out"
    if [ "$run" = 0 ]; then
      if diff -r "$src" "$work/out" >/dev/null 2>&1; then echo "   depth $depth: the restored tree equals the source (diff -r)"
      else echo "   depth $depth: diff -r finds a difference or cannot compare (it stops at PATH_MAX)"; fi
    fi
    touch_bottom "$src" "$depth"
    measure append "$depth" "$tool" file-backup --append "$work/arch.tib" "$src/"
    # GNU tar stops at PATH_MAX: past it a row says so in place of a figure.
    measure tar-c "$depth" tar -C "$src" -cf "$work/tree.tar" . || true
    mkdir "$work/tar-out"
    measure tar-x "$depth" tar -C "$work/tar-out" -xf "$work/tree.tar" || true
  done
done
