// Insert and delete in the middle of a buffered array (values stay in their
// slots; places and pointers move) against std::vector, over the area with
// fork offset and the 64 slots per buffer that the fork parts use. The
// counter "buffers" shows the memory held: it follows the largest length.
//
//   bench/run.sh buffered_array_bench

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "resizer/errors.h"
#include "resizer/hfsplus/area_limits.h"
#include "resizer/hfsplus/containers/buffered_array.h"

namespace {

using resizer::hfsplus::AreaWithOffset;

AreaWithOffset Part(unsigned int at) {
  AreaWithOffset a;
  a.limits = {at + 1, at + 2};
  a.offset = at;
  return a;
}

void VectorMiddle(benchmark::State& state) {
  const auto length = static_cast<unsigned int>(state.range(0));
  std::vector<AreaWithOffset> v(length, Part(0));
  std::mt19937 random(1);
  for (auto _ : state) {
    const unsigned int at = length / 4 + random() % (length / 2);
    v.insert(v.begin() + at, Part(at));
    v.erase(v.begin() + (length - at));
    benchmark::DoNotOptimize(v.data());
  }
}

void BufferedMiddle(benchmark::State& state) {
  resizer::NewHandler scope;
  const auto length = static_cast<unsigned int>(state.range(0));
  resizer::hfsplus::BufferedArray<AreaWithOffset, unsigned int, unsigned int> array(64);
  for (unsigned int k = 0; k < length; ++k) array.Add(Part(k));
  std::mt19937 random(1);
  for (auto _ : state) {
    const unsigned int at = length / 4 + random() % (length / 2);
    array.Split(at, Part(at));
    array.Delete(length - at);
    benchmark::DoNotOptimize(&array[0]);
  }
  state.counters["buffers"] = static_cast<double>(array.StorageOf().BufferCount());
}

BENCHMARK(VectorMiddle)->Arg(1000)->Arg(60000);
BENCHMARK(BufferedMiddle)->Arg(1000)->Arg(60000);

}  // namespace

BENCHMARK_MAIN();
