#!/bin/sh
# Builds the disk road benchmark in a release tree and runs it; the options
# after the build directory go to the program (see disk_road_bench.cpp).
#   bench/resizer/backup/disk_road.sh [build-dir] [--runs=N] [--codes=1,3,8] ...
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$root/build/bench
case "${1:-}" in --*|"") ;; *) build=$1; shift ;; esac
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROM_TESTS=OFF -DKESTROM_BENCH=ON >/dev/null
cmake --build "$build" --target disk_road_bench
exec "$build/bench/disk_road_bench" "$@"
