#!/bin/sh
# Builds one benchmark program in a release tree and runs it:
#   bench/run.sh chain_load_bench [build-dir]
set -eu
target=$1
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROM_TESTS=OFF -DKESTROM_BENCH=ON >/dev/null
cmake --build "$build" --target "$target"
"$build/bench/$target"
