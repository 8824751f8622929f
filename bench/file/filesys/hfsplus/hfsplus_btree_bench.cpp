// Insertions and deletions of extent keys in random order through the
// B-tree engine, over the in-memory node file of the tests' owner.

#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <vector>

#include "common/endian.h"
#include "tests/file/filesys/hfsplus/hfsplus_btree_owner.h"

namespace {

using hfsplus::testing::TestTreeOwner;
using hfsplus::testing::TreeKeys;

void BM_HfsBTreeInsertDelete(benchmark::State& state) {
  const int operations = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TestTreeOwner tree(4096, 64, TreeKeys::kExtents, 256);
    std::mt19937 random(1);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> live;
    std::set<std::pair<std::uint32_t, std::uint32_t>> used;
    unsigned char key[12] = {};
    unsigned char data[64] = {};
    Common::StoreBE16(key, 10);
    for (int op = 0; op < operations; ++op) {
      if (live.empty() || random() % 3 != 0) {
        const std::pair<std::uint32_t, std::uint32_t> k{random() % 1000 + 16, random()};
        if (!used.insert(k).second) continue;
        Common::StoreBE32(key + 4, k.first);
        Common::StoreBE32(key + 8, k.second);
        tree.AddRecord(key, 12, data, 64, 1);
        live.push_back(k);
      } else {
        const std::size_t pick = random() % live.size();
        const auto k = live[pick];
        live[pick] = live.back();
        live.pop_back();
        used.erase(k);
        Common::StoreBE32(key + 4, k.first);
        Common::StoreBE32(key + 8, k.second);
        tree.DeleteRecord(key, 12, tree.FindPositionByKey(key, 12, 1));
      }
    }
    benchmark::DoNotOptimize(tree.HeaderRecord());
  }
  state.SetItemsProcessed(state.iterations() * operations);
}
BENCHMARK(BM_HfsBTreeInsertDelete)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
