#!/bin/sh
# Builds the chunk compression benchmark against the static libraries of a
# configured build directory (a release build gives meaningful numbers):
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target resizer common
#   bench/resizer/build.sh build/release
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?build directory}
mkdir -p "$build/bench"
g++ -std=c++20 -O2 -I"$root" "$root/bench/resizer/chunk_compression_bench.cpp" \
  "$build/resizer/libresizer.a" "$build/common/libcommon.a" \
  $(pkg-config --libs icu-i18n icu-uc 2>/dev/null || echo -licui18n -licuuc -licudata) \
  -lbenchmark -lz -lpthread -o "$build/bench/chunk_compression_bench"
echo "$build/bench/chunk_compression_bench"
