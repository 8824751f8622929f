#!/bin/sh
# Builds the chunk compression benchmark from the codec and job-queue sources
# and the foundation library of a configured build directory (a release
# build gives meaningful numbers):
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target common
#   bench/resizer/build.sh build/release
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?build directory}
mkdir -p "$build/bench"
g++ -std=c++20 -O2 -DNDEBUG -I"$root" "$root/bench/resizer/chunk_compression_bench.cpp" \
  "$root/resizer/compressor.cpp" "$root/resizer/job_queue.cpp" "$root/resizer/errors.cpp" \
  "$root/resizer/bitmap.cpp" "$build/common/libcommon.a" \
  -licui18n -licuuc -licudata -lbenchmark -lz -lpthread -o "$build/bench/chunk_compression_bench"
echo "$build/bench/chunk_compression_bench"
