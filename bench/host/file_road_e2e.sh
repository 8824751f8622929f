#!/usr/bin/env bash
# The file road end to end: the tree of tests/archive/make_tree.sh (20,000
# small files beside sizes, links, xattrs and odd names) backed up by
# kestrom-host file-backup, changed a little and backed up again with
# --append, and restored whole, beside restic and borg doing the same on
# the same tree:
#   bench/host/file_road_e2e.sh [--runs=N] [--files=N] [--work=DIR] [--build=DIR] [--jobs=N]
# Defaults: 3 runs, 20000 small files, work below /dev/shm. The tree lives
# on an ext4 with ea_inode on a loop device (its 60 KiB xattrs need it, and
# the file road leaves tmpfs out), so the script runs as root. Each row
# prints the best and the median wall time of its runs, the archive's size
# after the step, and both as ratios to restic's and borg's rows (ours over
# theirs). Tools: scripts/install-deps --bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=3
files=20000
work=/dev/shm/kestrom-file-e2e
build=$root/build/release
jobs=3
for a in "$@"; do
  case $a in
    --runs=*) runs=${a#*=} ;;
    --files=*) files=${a#*=} ;;
    --work=*) work=${a#*=} ;;
    --build=*) build=${a#*=} ;;
    --jobs=*) jobs=${a#*=} ;;
    *) echo "usage: $0 [--runs=N] [--files=N] [--work=DIR] [--build=DIR] [--jobs=N]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "$0: the tree's file system is mounted from a loop device: run as root" >&2; exit 1; }

"$root/scripts/install-deps" --bench
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target kestrom_host >/dev/null
tool=$build/examples/kestrom-host

rm -rf "$work"
mkdir -p "$work/mnt"
cleanup() {
  umount "$work/mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
truncate -s 2G "$work/fs.img"
mkfs.ext4 -q -O ea_inode -N $((files * 3 + 10000)) "$work/fs.img"
mount -o loop "$work/fs.img" "$work/mnt"
tree=$work/mnt/T
bash "$root/tests/archive/make_tree.sh" "$tree" "$files" 2>/dev/null
# The same small change before every second point.
change() { printf more >> "$tree/sizes/one"; head -c 5000 /dev/urandom > "$tree/many/d000/added-$1"; }

export RESTIC_PASSWORD=bench BORG_PASSPHRASE=bench BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
declare -A times sizes
# time_row NAME COMMAND...: one run's wall time (seconds) appended to NAME.
time_row() {
  local name=$1
  shift
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  times[$name]+="$(echo "$end - $start" | bc) "
}
du_bytes() { du -sb "$1" | cut -f1; }

for run in $(seq "$runs"); do
  rm -rf "$work/ours" "$work/restic" "$work/borg" "$work/back"
  mkdir -p "$work/ours" "$work/back"
  time_row ours-full "$tool" file-backup "$work/ours/A.kst" "$tree/"
  sizes[ours-full]=$(du_bytes "$work/ours")
  change "$run-o"
  time_row ours-append "$tool" file-backup --append "$work/ours/A.kst" "$tree/"
  sizes[ours-append]=$(du_bytes "$work/ours")
  time_row ours-restore "$tool" file-restore "$work/ours/A.kst" "$work/back/ours"

  restic init -q -r "$work/restic"
  time_row restic-full restic -q -r "$work/restic" backup "$tree"
  sizes[restic-full]=$(du_bytes "$work/restic")
  change "$run-r"
  time_row restic-append restic -q -r "$work/restic" backup "$tree"
  sizes[restic-append]=$(du_bytes "$work/restic")
  time_row restic-restore restic -q -r "$work/restic" restore latest --target "$work/back/restic"

  borg init -e none "$work/borg"
  time_row borg-full borg create "$work/borg::one" "$tree"
  sizes[borg-full]=$(du_bytes "$work/borg")
  change "$run-b"
  time_row borg-append borg create "$work/borg::two" "$tree"
  sizes[borg-append]=$(du_bytes "$work/borg")
  mkdir -p "$work/back/borg"
  # borg ends with 1 for warnings, such as the 60 KiB attributes the restore
  # folder's file system cannot hold; only 2 and more are failures.
  time_row borg-restore sh -c "cd '$work/back/borg' && borg extract '$work/borg::two'; [ \$? -le 1 ]"
  rm -rf "$work/back"
done

best() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | head -1; }
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print('%.2f' % (a / b) if b else '-')" "$1" "$2"; }
printf '%-16s %9s %9s %12s %10s %10s %10s %10s\n' row best median bytes t/restic t/borg b/restic b/borg
for step in full append restore; do
  for who in ours restic borg; do
    row=$who-$step
    b=$(best "${times[$row]}")
    printf '%-16s %9.2f %9.2f %12s' "$row" "$b" "$(median "${times[$row]}")" "${sizes[$row]:--}"
    if [ "$who" = ours ]; then
      printf ' %10s %10s' "$(ratio "$b" "$(best "${times[restic-$step]}")")" "$(ratio "$b" "$(best "${times[borg-$step]}")")"
      if [ -n "${sizes[$row]:-}" ]; then
        printf ' %10s %10s' "$(ratio "${sizes[$row]}" "${sizes[restic-$step]}")" "$(ratio "${sizes[$row]}" "${sizes[borg-$step]}")"
      fi
    fi
    printf '\n'
  done
done
