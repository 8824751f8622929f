#!/bin/sh
# Builds and runs the EBR chain benchmark in a release tree.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROM_TESTS=OFF -DKESTROM_BENCH=ON >/dev/null
cmake --build "$build" --target chain_load_bench
"$build/bench/chain_load_bench"
