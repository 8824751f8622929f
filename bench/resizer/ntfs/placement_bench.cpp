// Cost of the resize placement queries over a carried map of 2^24 clusters
// (a 64 GiB volume of 4 KiB clusters) filled to about 60 %: RemapBlock of
// every carried piece in source order and at random, with a window and with
// halved clusters, and the FastBitmap queries under it.
//
//   bench/run.sh placement_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"

namespace {

constexpr unsigned long long kClusters = 1ull << 24;

class BenchVolume : public resizer::NTFSProcessor {
 public:
  BenchVolume(unsigned int sectorsPerCluster, unsigned long long clusters) {
    SetGeometry(512, sectorsPerCluster, clusters, 2, 16);
    m_usedClusters.Init(clusters, 0);
  }
  resizer::Bitmap& Carried() { return m_usedClusters; }
};

struct Plan {
  explicit Plan(unsigned int factor) : source(8, kClusters), destination(8 / factor, kClusters * factor) {
    std::mt19937_64 random(1);
    // Runs of used and free clusters, as a used volume has them.
    unsigned long long c = 0;
    while (c < kClusters) {
      const unsigned long long used = 1 + random() % 64, free = 1 + random() % 40;
      source.Carried().SetRange(c, std::min(kClusters, c + used), true);
      c += used + free;
    }
    source.SetRedirect(&destination, false);
    source.SetClusterFactors(factor, 1);
    source.BuildCarriedRanks();
    const unsigned long long pieces = kClusters * factor;
    source.Plan().windowStart = pieces / 4;
    source.Plan().windowEnd = pieces / 2;
    source.Plan().placedBelow = source.CarriedPieces().Count(0, pieces / 4);
    destination.Plan().destWindowStart = pieces / 4;
    destination.Plan().destWindowEnd = pieces / 2;
    for (unsigned long long u = 0; u < pieces && carried.size() < 4000000; u += 1 + random() % 8)
      if (source.CarriedPieces().Test(u)) carried.push_back(u);
  }
  BenchVolume source;
  BenchVolume destination;
  std::vector<unsigned long long> carried;
};

void RemapInOrder(benchmark::State& state) {
  Plan plan(static_cast<unsigned int>(state.range(0)));
  for (auto _ : state) {
    unsigned long long sum = 0;
    for (unsigned long long u : plan.carried) sum += plan.source.RemapBlock(u);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<long long>(state.iterations() * plan.carried.size()));
}
BENCHMARK(RemapInOrder)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void RemapAtRandom(benchmark::State& state) {
  Plan plan(static_cast<unsigned int>(state.range(0)));
  std::shuffle(plan.carried.begin(), plan.carried.end(), std::mt19937_64(2));
  for (auto _ : state) {
    unsigned long long sum = 0;
    for (unsigned long long u : plan.carried) sum += plan.source.RemapBlock(u);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<long long>(state.iterations() * plan.carried.size()));
}
BENCHMARK(RemapAtRandom)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void FindAndFindZero(benchmark::State& state) {
  Plan plan(1);
  const resizer::FastBitmap<resizer::Bitmap>& rank = plan.source.CarriedRank();
  std::mt19937_64 random(3);
  std::vector<unsigned long long> starts(1 << 20);
  for (auto& s : starts) s = random() % kClusters;
  for (auto _ : state) {
    unsigned long long sum = 0;
    for (unsigned long long s : starts) sum += rank.Find(s, 1000, kClusters) + rank.FindZero(s, 1000);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<long long>(state.iterations() * starts.size() * 2));
}
BENCHMARK(FindAndFindZero)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
