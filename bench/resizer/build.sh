#!/bin/sh
# Builds and runs the chunk compression benchmark in a release tree.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROM_TESTS=OFF -DKESTROM_BENCH=ON >/dev/null
cmake --build "$build" --target chunk_compression_bench
"$build/bench/chunk_compression_bench"
