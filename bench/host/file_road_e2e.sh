#!/usr/bin/env bash
# The file road end to end beside the tools a user would pick instead:
# kestrom-host file-backup, an append with nothing changed, an append after
# 1% of the files were rewritten, and file-restore of the newest point,
# against `tar -g | zstd -1 -T<N>` (and `zstd -d | tar -x`), restic and
# borg (-C zstd,1), every command pinned with taskset to the same cores,
# the outputs on tmpfs, the tools run in turn in every round.
#   bench/host/file_road_e2e.sh [--runs=N] [--cpus=LIST] [--dirs=D1:D2] [--copies=N]
#       [--make-tree=N] [--small=N1,N2] [--scale=C1,C2] [--work=DIR] [--build=DIR]
#       [--jobs=N] [--base=BINARY] [--noise=COUNT:MIB] [--large=COUNT:MIB] [--tool=BINARY]
#       [--peers=LIST] [--small-runs=N] [--small-keep=DIR] [--lock=FILE]
# --dirs/--copies: the tree is that many cp -a copies of those folders
#   (default /usr/share, one copy; the issue's tree is /usr/share:/usr/lib;
#   none: no such tree, for --large or --small alone);
#   --make-tree=N takes tests/archive/make_tree.sh's tree of N small files
#   (xattrs, links, odd names, a sparse file) instead.
# --noise: COUNT files of MIB MiB of random bytes each added to the large
#   tree, as photos, videos, packed archives and encrypted files would be
#   (data that does not compress; written out, not sparse).
# --large: a tree of COUNT files of MIB MiB each (a quarter random bytes,
#   the rest text that compresses), backed up once by every tool (not
#   restored: that takes the tree's size again), for the peak memory with
#   large files (ten 2 GiB files: --large=10:2048, about 30 GB of disk in
#   --work); 0:0, the default, leaves it out.
# --tool: the kestrom-host to measure, used as it is (no build); by default
#   the script builds one in --build.
# --small: trees of N generated small files (0 to 4 KiB, 1,000 a folder),
#   backed up and restored once each by every tool, for the peak memory
#   (default 100000; 0 leaves them out).
# --small-runs: rounds over each tree of small files, the tools in turn in
#   every round (default 1).
# --small-keep: the trees of small files are made in DIR once (an ext4
#   image each, with its tree) and mounted from there by later runs, never
#   removed (a million files take minutes to write; remove DIR yourself).
# --peers: the other tools measured, of tar, restic and borg (default all
#   three; none for ours and the base alone).
# --lock: each measured command waits for an exclusive flock on FILE first
#   (machines shared by several people's benches); the wait is not timed.
# --scale: our full backup again on the first C cores of --cpus (default 1),
#   for the scaling from 1 to all of them.
# --cpus: the cores every measured command is pinned to (default 0-7).
# --base: another kestrom-host (an older build) run as the tool "base" in
#   the same rounds, for a before-and-after table on the same cores. Its
#   folder must hold that build's libkestrom.so and libvntcommon.so.1 too:
#   a build's tool finds its library through a RUNPATH into its build
#   folder, so a copied tool alone would run today's library.
# Each source tree lives on an ext4 on a loop device (the file road leaves
# tmpfs out as a source), so the script runs as root. Each row prints the
# best and median wall time, the median run's CPU time (user + system, all
# threads) and cores used, the largest peak RSS (/usr/bin/time -v) and the
# archive's size (for an append: the bytes it added); then the ratios the
# file road's goals name, median over median. Tools: scripts/install-deps
# --bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=3
cpus=0-7
dirs=/usr/share
copies=1
make_tree=0
small=100000
scale=1
work=/dev/shm/kestrom-file-e2e
build=$root/build/release
jobs=3
base=
noise=0:0
large=0:0
given_tool=
peers=tar,restic,borg
small_runs=1
small_keep=
lock=
for a in "$@"; do
  case $a in
    --runs=*) runs=${a#*=} ;;
    --cpus=*) cpus=${a#*=} ;;
    --dirs=*) dirs=${a#*=} ;;
    --copies=*) copies=${a#*=} ;;
    --make-tree=*) make_tree=${a#*=} ;;
    --small=*) small=${a#*=} ;;
    --scale=*) scale=${a#*=} ;;
    --work=*) work=${a#*=} ;;
    --build=*) build=${a#*=} ;;
    --jobs=*) jobs=${a#*=} ;;
    --base=*) base=${a#*=} ;;
    --noise=*) noise=${a#*=} ;;
    --large=*) large=${a#*=} ;;
    --tool=*) given_tool=${a#*=} ;;
    --peers=*) peers=${a#*=} ;;
    --small-runs=*) small_runs=${a#*=} ;;
    --small-keep=*) small_keep=${a#*=} ;;
    --lock=*) lock=${a#*=} ;;
    *) sed -n '8,12p' "$0" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "$0: the trees' file systems are mounted from loop devices: run as root" >&2; exit 1; }

"$root/scripts/install-deps" --bench
if [ -n "$given_tool" ]; then
  tool=$(cd "$(dirname "$given_tool")" && pwd)/$(basename "$given_tool")
else
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target kestrom_host >/dev/null
  tool=$build/examples/kestrom-host
fi
peer_list=()
for t in ${peers//,/ }; do
  case $t in
    tar|restic|borg) peer_list+=("$t") ;;
    none) ;;
    *) echo "$0: --peers: $t is none of tar, restic and borg" >&2; exit 2 ;;
  esac
done
tools=(ours "${peer_list[@]}")
[ -z "$base" ] || tools=(base ours "${peer_list[@]}")
base_dir=
if [ -n "$base" ]; then
  base_dir=$(cd "$(dirname "$base")" && pwd)
  for lib in libkestrom.so libvntcommon.so.1; do
    [ -e "$base_dir/$lib" ] || { echo "$0: --base: $base_dir has no $lib beside the tool: copy the older build's one there, or the base runs today's library" >&2; exit 2; }
  done
fi
# Each tool and its libraries read whole into the page cache first: a
# fault maps the cached pages around it too, so a library just built or
# copied showed a megabyte or more of peak RSS above one only partly
# cached, for the same code.
warm_tool() {
  cat "$1" $(ldd "$1" | awk '/libkestrom|libvntcommon/ {print $3}') >/dev/null
}
warm_tool "$tool"
[ -z "$base" ] || LD_LIBRARY_PATH=$base_dir warm_tool "$base"

# The cores: "0-7" or "0,2,4" into a list; the first C of them for --scale.
cpu_list=$(python3 -c "
import sys
out = []
for p in sys.argv[1].split(','):
    a, _, b = p.partition('-')
    out += range(int(a), int(b or a) + 1)
print(' '.join(map(str, out)))" "$cpus")
ncpu=$(wc -w <<<"$cpu_list")
first_cpus() { tr ' ' '\n' <<<"$cpu_list" | head -"$1" | paste -sd, -; }

rm -rf "$work"
mkdir -p "$work"
mounts=()
cleanup() {
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# mount_ext4 NAME BYTES INODES: an empty ext4 of that size at $work/NAME.
mount_ext4() {
  mkdir -p "$work/$1"
  truncate -s "$2" "$work/$1.img"
  mkfs.ext4 -q -O ea_inode -N "$3" "$work/$1.img"
  mount -o loop "$work/$1.img" "$work/$1"
  mounts+=("$work/$1")
}

export RESTIC_PASSWORD=bench BORG_PASSPHRASE=bench BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
export BORG_BASE_DIR=$work/borg-home RESTIC_CACHE_DIR=$work/restic-cache
declare -A walls cpu rss bytes
out=$work/out
# measure ROW CPUS COMMAND...: one run of COMMAND on those cores; its wall
# time, CPU time and peak RSS appended to ROW. A failing command stops the
# bench (borg's 1, a warning, is taken as success by the callers' sh -c).
measure() {
  local row=$1 on=$2
  shift 2
  local start end held=
  if [ -n "$lock" ]; then
    exec {held}>>"$lock"
    flock "$held"
  fi
  start=$(date +%s.%N)
  if ! taskset -c "$on" /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/cmd.log" 2>&1; then
    echo "$row failed: $*" >&2
    tail -20 "$work/cmd.log" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  if [ -n "$held" ]; then
    flock -u "$held"
    exec {held}>&-
  fi
  walls[$row]+="$(echo "$end - $start" | bc) "
  cpu[$row]+="$(awk -F': ' '/User time|System time/ {s += $2} END {printf "%.2f", s}' "$work/time.txt") "
  rss[$row]+="$(awk -F': ' '/Maximum resident/ {printf "%d", $2 / 1024}' "$work/time.txt") "
}
du_bytes() { du -sb "$1" | cut -f1; }
# The bytes a step added to a tool's output, kept from its first run.
note_bytes() { [ -n "${bytes[$1]:-}" ] || bytes[$1]=$2; }

# same_tree SOURCE RESTORED: diff -rq --no-dereference, except that the
# special files diff cannot compare (fifos, sockets, devices), which it
# names as different whatever they are, are compared by their type, mode
# and device number instead; a line for each real difference, 0 when none.
same_tree() {
  local said=0
  diff -rq --no-dereference "$1" "$2" >"$work/diff.raw" 2>&1 || said=$?
  [ "$said" -le 1 ] || { cat "$work/diff.raw"; return "$said"; }
  python3 - "$1" "$2" "$work/diff.raw" <<'EOF'
import os, re, stat, sys
src, dst, raw = sys.argv[1:4]
kinds = 'fifo|socket|character special file|block special file'
special = re.compile(r'^File %s(/.*) is a (%s) while file %s\1 is a \2$' % (re.escape(src), kinds, re.escape(dst)))
def what(path):
    st = os.lstat(path)
    rdev = '%d:%d' % (os.major(st.st_rdev), os.minor(st.st_rdev)) if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode) else ''
    return stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), rdev
left = 0
for line in open(raw, encoding='utf-8', errors='surrogateescape'):
    line = line.rstrip('\n')
    m = special.match(line)
    if m:
        a, b = what(src + m.group(1)), what(dst + m.group(1))
        if a == b:
            continue
        line = '%s %s: mode %o%s, restored %o%s' % (m.group(2), src + m.group(1), a[1], ' device ' + a[2] if a[2] else '',
                                                   b[1], ' device ' + b[2] if b[2] else '')
    print(line)
    left += 1
sys.exit(1 if left else 0)
EOF
}

# The tools' lineage over one tree: full, append (nothing changed), append
# (after CHANGE_CMD), restore of the newest point. BACK is checked against
# the tree by diff -r in the first round.
# run_tool WHO TREE_PARENT TREE_NAME PREFIX STEPS
run_tool() {
  local who=$1 parent=$2 name=$3 p=$4 steps=$5 on
  on=$(first_cpus "$ncpu")
  local o=$out/$who back=$out/back
  rm -rf "$o" "$back"
  mkdir -p "$o" "$back"
  local before
  case $who in
    ours|base)
      local bin=("$tool")
      [ "$who" = ours ] || bin=(env "LD_LIBRARY_PATH=$base_dir" "$base")
      measure "$p-full-$who" "$on" "${bin[@]}" file-backup "$o/A.kst" "$parent/$name/"
      note_bytes "$p-full-$who" "$(du_bytes "$o")"
      if [[ $steps == *append* ]]; then
        before=$(du_bytes "$o")
        measure "$p-same-$who" "$on" "${bin[@]}" file-backup --append "$o/A.kst" "$parent/$name/"
        note_bytes "$p-same-$who" $(($(du_bytes "$o") - before))
        change_tree "$parent/$name"
        before=$(du_bytes "$o")
        measure "$p-1pct-$who" "$on" "${bin[@]}" file-backup --append "$o/A.kst" "$parent/$name/"
        note_bytes "$p-1pct-$who" $(($(du_bytes "$o") - before))
      fi
      [[ $steps == *norestore* ]] || measure "$p-restore-$who" "$on" "${bin[@]}" file-restore "$o/A.kst" "$back/$name"
      ;;
    tar)
      # tar -g: the full backup makes the snapshot file the appends use.
      measure "$p-full-tar" "$on" sh -c "tar -C '$parent' -g '$o/snar' -cf - '$name' | zstd -q -1 -T$ncpu -o '$o/0.tar.zst'"
      note_bytes "$p-full-tar" "$(du_bytes "$o")"
      if [[ $steps == *append* ]]; then
        before=$(du_bytes "$o")
        measure "$p-same-tar" "$on" sh -c "tar -C '$parent' -g '$o/snar' -cf - '$name' | zstd -q -1 -T$ncpu -o '$o/1.tar.zst'"
        note_bytes "$p-same-tar" $(($(du_bytes "$o") - before))
        change_tree "$parent/$name"
        before=$(du_bytes "$o")
        measure "$p-1pct-tar" "$on" sh -c "tar -C '$parent' -g '$o/snar' -cf - '$name' | zstd -q -1 -T$ncpu -o '$o/2.tar.zst'"
        note_bytes "$p-1pct-tar" $(($(du_bytes "$o") - before))
      fi
      # The newest point: the full archive, then the appends over it.
      [[ $steps == *norestore* ]] || measure "$p-restore-tar" "$on" sh -c "for a in '$o'/*.tar.zst; do zstd -q -d -c \"\$a\" | tar -C '$back' -g /dev/null -xf - || exit 1; done"
      ;;
    restic)
      restic init -q -r "$o/repo" >/dev/null
      measure "$p-full-restic" "$on" restic -q -r "$o/repo" backup "$parent/$name"
      note_bytes "$p-full-restic" "$(du_bytes "$o")"
      if [[ $steps == *append* ]]; then
        before=$(du_bytes "$o")
        measure "$p-same-restic" "$on" restic -q -r "$o/repo" backup "$parent/$name"
        note_bytes "$p-same-restic" $(($(du_bytes "$o") - before))
        change_tree "$parent/$name"
        before=$(du_bytes "$o")
        measure "$p-1pct-restic" "$on" restic -q -r "$o/repo" backup "$parent/$name"
        note_bytes "$p-1pct-restic" $(($(du_bytes "$o") - before))
      fi
      [[ $steps == *norestore* ]] || measure "$p-restore-restic" "$on" restic -q -r "$o/repo" restore latest --target "$back"
      ;;
    borg)
      borg init -e none "$o/repo" >/dev/null
      # borg ends with 1 for warnings; only 2 and more are failures.
      measure "$p-full-borg" "$on" sh -c "cd '$parent' && borg create -C zstd,1 '$o/repo::a' '$name'; [ \$? -le 1 ]"
      note_bytes "$p-full-borg" "$(du_bytes "$o")"
      local last=a
      if [[ $steps == *append* ]]; then
        before=$(du_bytes "$o")
        measure "$p-same-borg" "$on" sh -c "cd '$parent' && borg create -C zstd,1 '$o/repo::b' '$name'; [ \$? -le 1 ]"
        note_bytes "$p-same-borg" $(($(du_bytes "$o") - before))
        change_tree "$parent/$name"
        before=$(du_bytes "$o")
        measure "$p-1pct-borg" "$on" sh -c "cd '$parent' && borg create -C zstd,1 '$o/repo::c' '$name'; [ \$? -le 1 ]"
        note_bytes "$p-1pct-borg" $(($(du_bytes "$o") - before))
        last=c
      fi
      [[ $steps == *norestore* ]] || measure "$p-restore-borg" "$on" sh -c "cd '$back' && borg extract '$o/repo::$last'; [ \$? -le 1 ]"
      ;;
  esac
  if [ "${checked[$p-$who]:-}" != yes ] && [[ $steps != *norestore* ]]; then
    checked[$p-$who]=yes
    # restic restores below the source's whole path.
    local restored=$back/$name
    [ "$who" != restic ] || restored=$back$parent/$name
    if same_tree "$parent/$name" "$restored" >"$work/diff.txt" 2>&1; then
      verdict[$p-$who]=equal
    else
      verdict[$p-$who]="DIFFERS ($(wc -l <"$work/diff.txt") lines, e.g. $(head -1 "$work/diff.txt"))"
    fi
  fi
  rm -rf "$o" "$back"
}
declare -A checked verdict

# 1% of the regular files (every hundredth by path), rewritten with their
# own bytes and a line more: a new size and mtime for every tool to see.
change_list=$work/change.list
round_tag=0
change_tree() {
  round_tag=$((round_tag + 1))
  python3 - "$change_list" "$round_tag" <<'EOF'
import sys
tag = ('rewritten %s\n' % sys.argv[2]).encode()
for path in open(sys.argv[1], encoding='utf-8', errors='surrogateescape'):
    path = path.rstrip('\n')
    with open(path, 'rb') as f:
        data = f.read()
    with open(path, 'wb') as f:
        f.write(data + tag)
EOF
}

# ---- the large tree -----------------------------------------------------
# --dirs=none leaves the tree of folders out (for --large or --small alone).
if [ "$dirs" = none ]; then
  :
elif [ "$make_tree" -gt 0 ]; then
  mount_ext4 big 4G $((make_tree * 3 + 10000))
  bash "$root/tests/archive/make_tree.sh" "$work/big/T" "$make_tree" 2>/dev/null
  tree_what="make_tree.sh, $make_tree small files"
else
  IFS=: read -r -a dir_list <<<"$dirs"
  used=0
  entries=0
  for d in "${dir_list[@]}"; do
    used=$((used + $(du -sb "$d" | cut -f1)))
    entries=$((entries + $(find "$d" | wc -l)))
  done
  noise_files=${noise%%:*} noise_mib=${noise#*:}
  mount_ext4 big $((used * copies * 13 / 10 + (entries * copies * 4096) + 512 * 1024 * 1024 + noise_files * noise_mib * 1048576)) $((entries * copies * 12 / 10 + 10000))
  for c in $(seq "$copies"); do
    for d in "${dir_list[@]}"; do
      mkdir -p "$work/big/T/$c$(dirname "$d")"
      cp -a "$d" "$work/big/T/$c$(dirname "$d")/"
    done
  done
  tree_what="$copies cp -a cop(y/ies) of $dirs"
  for i in $(seq "$noise_files"); do
    head -c $((noise_mib * 1048576)) /dev/urandom >"$work/big/T/noise$i"
  done
  [ "$noise_files" -eq 0 ] || tree_what="$tree_what and $noise_files files of $noise_mib MiB of random bytes"
fi
tree_what=${tree_what:-none}
tree_bytes=0 tree_entries=0
if [ "$dirs" != none ]; then
  # A file beside the copies: file-restore drops the folders every item
  # shares, and the tree's own folder must stay the one they share.
  echo bench >"$work/big/T/.bench"
  find "$work/big/T" -type f | LC_ALL=C sort | awk 'NR % 100 == 0' >"$change_list"
  tree_bytes=$(du -sb "$work/big/T" | cut -f1)
  tree_entries=$(find "$work/big/T" | wc -l)
  sync

  for run in $(seq "$runs"); do
    for who in "${tools[@]}"; do
      run_tool "$who" "$work/big" T big append
    done
  done
  for c in ${scale//,/ }; do
    [ "$c" -lt "$ncpu" ] || continue
    for run in $(seq "$runs"); do
      rm -rf "$out/scale"
      mkdir -p "$out/scale"
      measure "big-full-ours-$c" "$(first_cpus "$c")" "$tool" file-backup "$out/scale/A.kst" "$work/big/T/"
    done
    rm -rf "$out/scale"
  done
  umount "$work/big"
  rm -f "$work/big.img"
fi

# ---- the trees of small files -------------------------------------------
small_sizes=()
for n in ${small//,/ }; do
  [ "$n" -gt 0 ] || continue
  small_sizes+=("$n")
  if [ -n "$small_keep" ]; then
    mkdir -p "$small_keep" "$work/s$n"
    made=yes
    [ -e "$small_keep/s$n.done" ] || {
      made=no
      rm -f "$small_keep/s$n.img"
      truncate -s $((n * 8192 + 256 * 1024 * 1024)) "$small_keep/s$n.img"
      mkfs.ext4 -q -O ea_inode -N $((n + n / 1000 + 10000)) "$small_keep/s$n.img"
    }
    mount -o loop "$small_keep/s$n.img" "$work/s$n"
    mounts+=("$work/s$n")
  else
    made=no
    mount_ext4 "s$n" $((n * 8192 + 256 * 1024 * 1024)) $((n + n / 1000 + 10000))
  fi
  [ "$made" = yes ] || python3 - "$work/s$n/T" "$n" <<'EOF'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(n)
words = [b'alpha', b'beta', b'gamma', b'delta', b'kestrom', b'file', b'road', b'0123456789']
for i in range(n):
    d = os.path.join(root, 'd%04d' % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d)
    size = rnd.randrange(0, 4097)
    body = b' '.join(rnd.choice(words) for _ in range(size // 5 + 1))[:size]
    with open(os.path.join(d, 'f%06d' % i), 'wb') as f:
        f.write(body)
EOF
  sync
  [ -z "$small_keep" ] || touch "$small_keep/s$n.done"
  for run in $(seq "$small_runs"); do
    for who in "${tools[@]}"; do
      run_tool "$who" "$work/s$n" T "s$n" full
    done
  done
  umount "$work/s$n"
  rm -f "$work/s$n.img"
done

# ---- the tree of large files ---------------------------------------------
large_files=${large%%:*} large_mib=${large#*:}
if [ "$large_files" -gt 0 ]; then
  mount_ext4 large $((large_files * large_mib * 1048576 * 11 / 10 + 256 * 1024 * 1024)) 10000
  mkdir -p "$work/large/T"
  for i in $(seq "$large_files"); do
    # Random bytes and text: both of the compressor's roads.
    # (yes ends on the pipe head closes: not in a pipeline pipefail sees.)
    { head -c $((large_mib * 262144)) /dev/urandom
      head -c $((large_mib * 786432)) < <(yes "kestrom large file $i, a line of text that compresses"); } >"$work/large/T/f$i"
  done
  echo bench >"$work/large/T/.bench"
  sync
  for who in "${tools[@]}"; do
    run_tool "$who" "$work/large" T large norestore
  done
  umount "$work/large"
  rm -f "$work/large.img"
fi

# ---- the table -----------------------------------------------------------
sorted() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g; }
best() { sorted "$1" | head -1; }
median() { sorted "$1" | awk '{a[NR]=$1} END {print NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# The CPU time of the run whose wall time is the median.
median_cpu() {
  python3 -c "
import sys
w = [float(x) for x in sys.argv[1].split()]
c = [float(x) for x in sys.argv[2].split()]
i = sorted(range(len(w)), key=lambda k: w[k])[(len(w) - 1) // 2]
print('%.2f' % c[i])" "$1" "$2"
}
ratio() { python3 -c "
import sys
try:
    a, b = float(sys.argv[1]), float(sys.argv[2])
    print('%.2f' % (a / b) if b else '-')
except ValueError:
    print('-')" "${1:-}" "${2:-}"; }
max_of() { sorted "$1" | tail -1; }

echo
echo "tree: $tree_what; $tree_bytes bytes, $tree_entries entries; cores $cpus ($ncpu); $runs round(s), $small_runs over each tree of small files; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-24s %8s %8s %8s %6s %8s %14s\n' row best median CPU-s cores RSS-MiB bytes
for row in $(printf '%s\n' "${!walls[@]}" | sort -t- -k1,1 -k2,2 -k3,3); do
  m=$(median "${walls[$row]}")
  c=$(median_cpu "${walls[$row]}" "${cpu[$row]}")
  printf '%-24s %8.2f %8.2f %8.2f %6.2f %8s %14s\n' "$row" "$(best "${walls[$row]}")" "$m" "$c" \
    "$(ratio "$c" "$m")" "$(max_of "${rss[$row]}")" "${bytes[$row]:--}"
done
echo
echo "restored trees (diff -rq --no-dereference against the source; fifos, sockets and devices by type, mode and device number):"
for k in $(printf '%s\n' "${!verdict[@]}" | sort); do echo "  $k: ${verdict[$k]}"; done

med() { median "${walls[$1]:-}"; }
# The CPU seconds of a row's median run.
medcpu() { [ -n "${walls[$1]:-}" ] && median_cpu "${walls[$1]}" "${cpu[$1]}" || echo -; }
goal() { printf '  %-46s %8s   goal %s\n' "$1" "$2" "$3"; }
echo
echo "ratios (median wall over median wall; bytes over bytes):"
if [ "$dirs" != none ]; then
goal "full backup / tar|zstd -1 -T$ncpu" "$(ratio "$(med big-full-ours)" "$(med big-full-tar)")" "<= 1.5"
goal "full backup / restic backup" "$(ratio "$(med big-full-ours)" "$(med big-full-restic)")" "<= 0.5"
goal "full backup / borg create -C zstd,1" "$(ratio "$(med big-full-ours)" "$(med big-full-borg)")" "<= 0.5"
for t in "${peer_list[@]}"; do
  goal "archive bytes / $t's" "$(ratio "${bytes[big-full-ours]}" "${bytes[big-full-$t]:-}")" "<= 1.05"
done
goal "append, nothing changed / tar -g" "$(ratio "$(med big-same-ours)" "$(med big-same-tar)")" "<= 1.0"
goal "append, nothing changed: bytes written" "${bytes[big-same-ours]:--}" "<= 1 MB at 140,000 entries"
goal "peak RSS MiB, full backup" "$(max_of "${rss[big-full-ours]:-}")" "<= 256"
goal "append, nothing changed / restic's second" "$(ratio "$(med big-same-ours)" "$(med big-same-restic)")" "<= 0.5"
goal "append, nothing changed / borg's second" "$(ratio "$(med big-same-ours)" "$(med big-same-borg)")" "<= 0.5"
goal "append, 1% rewritten / tar -g" "$(ratio "$(med big-1pct-ours)" "$(med big-1pct-tar)")" "-"
goal "append, 1% rewritten / restic's" "$(ratio "$(med big-1pct-ours)" "$(med big-1pct-restic)")" "<= 0.5"
goal "append, 1% rewritten / borg's" "$(ratio "$(med big-1pct-ours)" "$(med big-1pct-borg)")" "<= 0.5"
goal "restore / zstd -d | tar -x" "$(ratio "$(med big-restore-ours)" "$(med big-restore-tar)")" "<= 1.2"
goal "restore / restic restore" "$(ratio "$(med big-restore-ours)" "$(med big-restore-restic)")" "<= 0.5"
goal "restore / borg extract" "$(ratio "$(med big-restore-ours)" "$(med big-restore-borg)")" "-"
fi
if [ -n "$base" ]; then
  if [ "$dirs" != none ]; then
    for step in full same 1pct restore; do
      goal "$step: ours / base" "$(ratio "$(med big-$step-ours)" "$(med big-$step-base)")" "-"
    done
    goal "archive bytes: ours / base" "$(ratio "${bytes[big-full-ours]:-}" "${bytes[big-full-base]:-}")" "-"
  fi
  for n in "${small_sizes[@]}"; do
    goal "$n small files, backup / restore: ours / base" "$(ratio "$(med s$n-full-ours)" "$(med s$n-full-base)") / $(ratio "$(med s$n-restore-ours)" "$(med s$n-restore-base)")" "-"
    goal "  peak RSS MiB of base, backup / restore" "$(max_of "${rss[s$n-full-base]}") / $(max_of "${rss[s$n-restore-base]}")" "-"
  done
fi
for c in ${scale//,/ }; do
  [ -n "${walls[big-full-ours-$c]:-}" ] || continue
  goal "full backup on $c core(s) / on $ncpu" "$(ratio "$(med big-full-ours-$c)" "$(med big-full-ours)")" ">= 5 (1 to 8)"
done
for n in "${small_sizes[@]}"; do
  goal "peak RSS MiB, backup / restore of $n small files" "$(max_of "${rss[s$n-full-ours]}") / $(max_of "${rss[s$n-restore-ours]}")" "<= 256"
  for t in "${peer_list[@]}"; do
    goal "  $n: backup / $t's, restore / $t's (wall)" "$(ratio "$(med s$n-full-ours)" "$(med s$n-full-$t)") / $(ratio "$(med s$n-restore-ours)" "$(med s$n-restore-$t)")" "-"
  done
  goal "  $n: backup / tar|zstd, restore / tar -x (wall)" "$(ratio "$(med s$n-full-ours)" "$(med s$n-full-tar)") / $(ratio "$(med s$n-restore-ours)" "$(med s$n-restore-tar)")" "<= 1.5 / <= 1.0"
  goal "  $n: restore CPU-s / tar -x's" "$(ratio "$(medcpu s$n-restore-ours)" "$(medcpu s$n-restore-tar)")" "<= 2.0"
done
if [ "$large_files" -gt 0 ]; then
  goal "peak RSS MiB, backup of $large_files files of $large_mib MiB" "$(max_of "${rss[large-full-ours]}")" "<= 256"
  for t in "${peer_list[@]}"; do
    goal "  large: backup / $t's (wall), $t's peak RSS MiB" "$(ratio "$(med large-full-ours)" "$(med large-full-$t)"), $(max_of "${rss[large-full-$t]:-}")" "-"
  done
fi
if [ "${#small_sizes[@]}" -ge 2 ]; then
  lo=${small_sizes[0]} hi=${small_sizes[-1]}
  goal "peak RSS backup at $hi / at $lo" "$(ratio "$(max_of "${rss[s$hi-full-ours]}")" "$(max_of "${rss[s$lo-full-ours]}")")" "<= 1.2"
  goal "peak RSS restore at $hi / at $lo" "$(ratio "$(max_of "${rss[s$hi-restore-ours]}")" "$(max_of "${rss[s$lo-restore-ours]}")")" "<= 1.2"
fi
