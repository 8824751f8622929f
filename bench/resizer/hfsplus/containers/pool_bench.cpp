// Insert and delete in the middle of a pool against std::vector and
// std::deque, over the extent-pair element the buffered arrays keep and the
// capacities the HFS+ code passes (64 per array), for a few list lengths.
//
//   bench/run.sh pool_bench

#include <benchmark/benchmark.h>

#include <deque>
#include <random>
#include <vector>

#include "resizer/hfsplus/containers/pool.h"

namespace {

using Pair = resizer::hfsplus::ArrayAndItemIndexPair<unsigned int, unsigned int>;

template <typename Container>
void MiddleInsertDeleteStd(benchmark::State& state) {
  const auto length = static_cast<unsigned int>(state.range(0));
  Container c(length, Pair{1, 2});
  std::mt19937 random(1);
  for (auto _ : state) {
    const unsigned int at = length / 4 + random() % (length / 2);
    c.insert(c.begin() + at, Pair{at, at});
    c.erase(c.begin() + (length - at));
    benchmark::DoNotOptimize(c.data_or_front());
  }
}

template <typename T>
struct StdAdapter : T {
  using T::T;
  const void* data_or_front() const { return &this->front(); }
};

void VectorMiddle(benchmark::State& state) { MiddleInsertDeleteStd<StdAdapter<std::vector<Pair>>>(state); }
void DequeMiddle(benchmark::State& state) { MiddleInsertDeleteStd<StdAdapter<std::deque<Pair>>>(state); }

void PoolMiddle(benchmark::State& state) {
  const auto length = static_cast<unsigned int>(state.range(0));
  const auto perArray = static_cast<unsigned int>(state.range(1));
  resizer::hfsplus::DataPool<Pair, unsigned int> pool(perArray);
  for (unsigned int k = 0; k < length; ++k) pool.Add(Pair{1, 2});
  std::mt19937 random(1);
  for (auto _ : state) {
    const unsigned int at = length / 4 + random() % (length / 2);
    pool.Split(at, Pair{at, at});
    pool.Delete(length - at);
    benchmark::DoNotOptimize(&pool.At(0));
  }
}

BENCHMARK(VectorMiddle)->Arg(1000)->Arg(60000);
BENCHMARK(DequeMiddle)->Arg(1000)->Arg(60000);
BENCHMARK(PoolMiddle)->Args({1000, 64})->Args({60000, 64})->Args({60000, 1024});

}  // namespace

BENCHMARK_MAIN();
